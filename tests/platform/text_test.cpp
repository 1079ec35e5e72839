/*
 * Checks three helpers of platform/text.h through tables: escaping of network text, trimming of
 * both ends, and strict decimal parsing. Each failing row is reported by its name or its input.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: the label printed on failure, the raw input, and the exact escaped output
// expected.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(NetworkText, ControlsAndBrokenUtf8AreEscaped) {
  const EscapeCase cases[] = {
      {"plain text unchanged", "farm 3389 3391 TS02 CORP", "farm 3389 3391 TS02 CORP"},
      {"escape character", "a\x1B[31mred", "a\\x1B[31mred"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"tab and DEL", "a\tb\x7F", "a\\x09b\\x7F"},
      {"line breaks", "a\r\nb", "a\\x0D\\x0Ab"},
      {"valid UTF-8 kept", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"C1 control (NEL)", "a\xC2\x85" "b", "a\\xC2\\x85b"},
      {"stray continuation byte", "a\x80" "b", "a\\x80b"},
      {"invalid lead byte", "\xFF\xFE", "\\xFF\\xFE"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"cut sequence at the end", "ok\xE2\x82", "ok\\xE2\\x82"},
      {"cut sequence before ASCII", "\xE2\x82x", "\\xE2\\x82x"},
      {"backslash passes", "a\\x1B", "a\\x1B"},
      {"empty", "", ""},
  };
  // Invalid or cut UTF-8 escapes each of its bytes on its own. An ASCII byte after the cut stays
  // raw, and a backslash is never escaped.
  for (const EscapeCase& c : cases) EXPECT_EQ(platform::EscapeNetworkText(c.in), c.out) << c.name;
}

TEST(NetworkText, LineBreaksCanBeKept) {
  // Passing true keeps CR and LF raw, while other controls such as the escape byte are still
  // escaped.
  EXPECT_EQ(platform::EscapeNetworkText("\nline\r\x1B", true), "\nline\r\\x1B");
}

TEST(PlatformText, TrimTakesBlanksAndControlBytesOffBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \r\n\t", ""},
      {" \r\n\tLinux box\nsecond line\r\n\n", "Linux box\nsecond line"},
      {std::string("\0a b\x1f", 5), "a b"},
      {"\xC3\xA4 x \xC3\xA4", "\xC3\xA4 x \xC3\xA4"},  // UTF-8 bytes are above the blank
      {"x", "x"},
  };
  // Inner line breaks stay in place. Bytes above the blank stop the trim, which keeps UTF-8
  // letters at either end.
  for (const Case& c : cases) EXPECT_EQ(platform::Trim(c.in), c.out) << c.in;
}

TEST(PlatformText, ParseDecimalTakesOnlyWholeNumbers) {
  EXPECT_EQ(platform::ParseDecimal("3389"), 3389);
  EXPECT_EQ(platform::ParseDecimal("+7"), 7);
  EXPECT_EQ(platform::ParseDecimal("-12"), -12);
  // Blanks, trailing text, hex prefixes, a lone sign, empty input and overflow all give no value.
  for (const char* bad : {"", "+", " 1", "1 ", "1x", "0x10", "99999999999999999999"})
    EXPECT_FALSE(platform::ParseDecimal(bad).has_value()) << bad;
}

}  // namespace
