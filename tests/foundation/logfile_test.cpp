/*
 * Tests TLogFile, which keeps a size-limited ring of lines after a 16-byte header. The header
 * holds three marker bytes, the write position right-aligned in 11 columns, and CR LF. Each
 * message is cut at line breaks and into UTF-8-safe pieces of at most 220 bytes, then indented by
 * Begin/End nesting. Identical consecutive messages are folded into a repeat line. A line that
 * would reach the size limit is written again right behind the header, and the header position is
 * rewritten after each message. The free helpers normalize names, compute limits, format and parse
 * headers, and cut UTF-8. The fixture reads the file back from byte 16 up to the header position.
 */
#include "foundation/logfile.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/log_text.h"
#include "fixtures/temp_dir.h"
#include "platform/clock.h"

namespace {

// 10-12-2026 22:07:06.123 UTC; local time one hour ahead.
constexpr int64_t kUtcMs = 1796940426123;
const std::string kStamp = "10-12-2026 23:07:06.123";
// Continuation lines carry 23 blanks, the width of the stamp, in its place.
const std::string kBlanks(23, ' ');

std::string Header(int64_t position) {
  std::string digits = std::to_string(position);
  // 11 columns plus the 3 marker bytes and CR LF give 16 bytes. For example, position 16 becomes
  // nine spaces followed by "16".
  return "\xEF\xBB\xBF" + std::string(11 - digits.size(), ' ') + digits + "\r\n";
}

// The lines between two offsets of a log file, without their CR LF.
std::vector<std::string> Lines(const std::string& bytes, size_t from, size_t to) {
  // A trailing segment without CR LF before `to` is still returned, up to `to`.
  std::vector<std::string> out;
  size_t at = from;
  while (at < to) {
    size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos || end >= to) {
      out.push_back(bytes.substr(at, to - at));
      break;
    }
    out.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

int64_t HeaderPosition(const std::string& bytes) {
  auto pos = ParseLogHeader(bytes, 1LL << 40);
  return pos ? *pos : -1;
}

class LogFileTest : public ::testing::Test {
 protected:
  platform::ManualClock clock_{kUtcMs, 3600};
  platform::ScopedClock scoped_{&clock_};
  kxtest::TempDir dir_;

  std::string Bytes(const std::string& name) { return kxtest::ReadFile(name); }
  // The message lines written after the start line.
  std::vector<std::string> Written(const std::string& name) {
    std::string bytes = Bytes(name);
    int64_t end = HeaderPosition(bytes);
    // Reading starts right after the header and stops at the header position, so ring bytes beyond
    // it from before a wrap are not included.
    std::vector<std::string> lines = Lines(bytes, 16, static_cast<size_t>(end));
    if (!lines.empty()) lines.erase(lines.begin());  // start line
    return lines;
  }
};

// ".utf8" is inserted before a final ".log" extension in any case, and the extension keeps its
// case. Names already ending in ".utf8.log", other extensions, and names under 10 characters stay
// unchanged; for example, "12345.log" has 9 characters and is kept as is.
TEST(LogFileNames, Normalization) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/tmp/x_Velox.log", "/tmp/x_Velox.utf8.log"},
      {"/tmp/x_FarmClient.utf8.log", "/tmp/x_FarmClient.utf8.log"},
      {"/tmp/x_FarmClient.UTF8.LOG", "/tmp/x_FarmClient.UTF8.LOG"},
      {"/tmp/x.LOG.txt", "/tmp/x.LOG.txt"},
      {"a.log", "a.log"},
      {"123456789", "123456789"},
      {"12345.log", "12345.log"},    // 9 characters
      {"123456.log", "123456.utf8.log"},  // 10 characters
      {"/tmp/Gate.LOG", "/tmp/Gate.utf8.LOG"},
      {"/tmp/\xC3\xA9t\xC3\xA9.Log", "/tmp/\xC3\xA9t\xC3\xA9.utf8.Log"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeLogFileName(c.in), c.out) << c.in;
}

// KB values from 20 to 200000 are multiplied by 1024, for example 2000 gives 2048000. Anything
// outside that range, including 0 and negatives, falls back to 10485760 bytes.
TEST(LogFileNames, SizeLimit) {
  struct Case {
    int64_t kb;
    int64_t bytes;
  } cases[] = {{19, 10485760}, {20, 20480}, {2000, 2048000}, {200000, 204800000},
               {200001, 10485760}, {0, 10485760}, {-5, 10485760}};
  for (const Case& c : cases) EXPECT_EQ(LogSizeLimitBytes(c.kb), c.bytes) << c.kb;
}

TEST(LogFileHeader, FormatIsSixteenBytes) {
  EXPECT_EQ(FormatLogHeader(16), std::string("\xEF\xBB\xBF         16\r\n"));
  EXPECT_EQ(FormatLogHeader(2047999), std::string("\xEF\xBB\xBF    2047999\r\n"));
  // Eleven digits still fill exactly the 11 columns.
  EXPECT_EQ(FormatLogHeader(99999999999).size(), 16u);
}

// An accepted position lies between 16 and the limit, both included. Blanks and control characters
// around the digits are trimmed, and reading stops at a zero byte, so "  4" gives 4, which is
// below 16 and rejected. A short file with fewer than 16 bytes can still be accepted. A damaged
// marker, non-digits or a sign give no header.
TEST(LogFileHeader, ParseTable) {
  const int64_t limit = 2048000;
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string data;
    int64_t expected;  // -1: no usable header
  } cases[] = {
      {Header(16), 16},
      {Header(12345), 12345},
      {Header(limit), limit},                 // equal to the limit: accepted
      {Header(limit + 1), -1},
      {Header(15), -1},
      {bom + "99999999999\r\n", -1},          // eleven nines
      {bom + "       12a4\r\n", -1},
      {bom + "           \r\n", -1},
      {bom + "  \t 500 \x01\x02\r\n", 500},   // blanks and control characters trimmed
      {bom + "        500" + std::string("\0\0", 2) + "junk", 500},
      {bom + "  4" + std::string("\0", 1) + "00000000\r\n", -1},  // stops at the zero
      {"\xEF\xBB         16\r\n", -1},
      {"XYZ        16\r\n", -1},
      {"", -1},
      {"\xEF", -1},
      {bom, -1},
      {bom + "40", 40},                       // short file
      {bom + "       -100\r\n", -1},
      {bom + "9999999999999", -1},
      {Header(16) + "9999", 16},              // only the first 16 bytes count
  };
  for (const Case& c : cases) {
    auto got = ParseLogHeader(c.data, limit);
    EXPECT_EQ(got ? *got : -1, c.expected) << testing::PrintToString(c.data);
  }
}

TEST(LogFileHeader, ArbitraryBytesGiveAPositionInsideTheRing) {
  std::mt19937 rng(7);
  // The separate "a" literal keeps the hex escape "\xFF" from taking the letter as another hex
  // digit. Odd iterations start with the marker bytes.
  const char alphabet[] = "\xEF\xBB\xBF 0123456789\r\n\t+-\x00\xFF" "a";
  for (int i = 0; i < 5000; ++i) {
    std::string data = i % 2 ? "\xEF\xBB\xBF" : "";
    size_t n = rng() % 20;
    for (size_t k = 0; k < n; ++k) data += alphabet[rng() % (sizeof alphabet - 1)];
    int64_t limit = 16 + static_cast<int64_t>(rng() % 100000);
    auto pos = ParseLogHeader(data, limit);
    if (pos) {
      EXPECT_GE(*pos, 16);
      // Whatever the bytes, an accepted position always stays inside the ring.
      EXPECT_LE(*pos, limit);
    }
  }
}

// The cut moves back to the lead byte of a character that would be split. For example, in "a"
// followed by the 3-byte euro sign, max 3 gives 1. Stray continuation bytes with no lead byte
// leave the cut at max. The split literals keep "b" from being read as a hex digit.
TEST(LogFileUtf8, CutLengthKeepsCharactersWhole) {
  struct Case {
    std::string text;
    size_t max;
    size_t expected;
  } cases[] = {
      {"abc", 5, 3},
      {"abcdef", 3, 3},
      {"ab\xC3\xA9", 3, 2},           // 2-byte character across the cut
      {"ab\xC3\xA9", 4, 4},
      {"a\xE2\x82\xAC" "b", 2, 1},    // 3-byte character
      {"a\xE2\x82\xAC" "b", 3, 1},
      {"a\xE2\x82\xAC" "b", 4, 4},
      {"a\xF0\x9F\x98\x80" "b", 4, 1},  // 4-byte character
      {"a\xF0\x9F\x98\x80" "b", 5, 5},
      {"a\x80\x80\x80\x80\x80", 3, 3},   // stray continuation bytes
      {"\x80\x80\x80", 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8CutLength(c.text, c.max), c.expected) << testing::PrintToString(c.text) << " " << c.max;
}

TEST(LogFileUtf8, WrapLogText) {
  EXPECT_EQ(WrapLogText(""), "");
  EXPECT_EQ(WrapLogText("abc"), "abc");
  std::string text(216, 'a');
  text += "b";
  // The break goes after 216 bytes.
  EXPECT_EQ(WrapLogText(text), std::string(216, 'a') + "\r\nb");
  std::string wide = std::string(215, 'a') + "\xC3\xA9" + "z";
  // The 2-byte character would straddle byte 216, so the break moves before it, to byte 215.
  EXPECT_EQ(WrapLogText(wide), std::string(215, 'a') + "\r\n\xC3\xA9z");
}

TEST_F(LogFileTest, NewFileHeaderAndStartLine) {
  // Missing folders are created, and the name gets ".utf8" inserted as shown below.
  std::string asked = dir_.file("sub/deeper/x_Velox.log");
  TLogFile log(asked, 2000);
  ASSERT_TRUE(log.Active());
  std::string name = dir_.file("sub/deeper/x_Velox.utf8.log");
  EXPECT_EQ(log.FileName(), name);
  EXPECT_EQ(log.SizeLimit(), 2048000);

  // The start line records the position it was written at, 16 for a new file.
  std::string start = kStamp + " Log Started: " + name + " [UTC:10-12-2026 22:07:06]  16 [386: 4]\r\n";
  std::string bytes = Bytes(name);
  // The header is not rewritten after the start line.
  EXPECT_EQ(bytes, Header(16) + start);
  EXPECT_EQ(log.Position(), static_cast<int64_t>(16 + start.size()));

  EXPECT_EQ(log.Info("Connect"), kStamp + "|Info|Connect");
  std::string line = kStamp + "|Info|Connect\r\n";
  bytes = Bytes(name);
  // The header position advances only when a message is written, to the end of that message's
  // line.
  EXPECT_EQ(bytes, Header(16 + start.size() + line.size()) + start + line);
}

TEST_F(LogFileTest, LevelsAndIndentation) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  log.Info("Begin outer");
  log.Warning("begin inner");
  log.Error("Connect");
  log.Info("End inner");
  log.Info("END outer");
  log.Info("12:00:00.000|I|Begin load");
  log.Info("12:00:00.001|E|Failed");
  log.Info("12:00:00.002|I|End load");
  // Begin and End are matched in any case, and also after a component prefix "hh:mm:ss.mmm|X|". A
  // Begin line is written at the old level. An End line drops a level first, so "End inner" under
  // two levels gets one dot.
  EXPECT_EQ(Written(name), (std::vector<std::string>{
                               kStamp + "|Info|Begin outer",
                               kStamp + "|Warning|.begin inner",
                               kStamp + "|Error|..Connect",
                               kStamp + "|Info|.End inner",
                               kStamp + "|Info|END outer",
                               kStamp + "|Info|12:00:00.000|I|Begin load",
                               kStamp + "|Info|.12:00:00.001|E|Failed",
                               kStamp + "|Info|12:00:00.002|I|End load",
                           }));
}

TEST_F(LogFileTest, IndentationStopsAtTenDots) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  for (int i = 0; i < 11; ++i) log.Info("Begin " + std::to_string(i));
  EXPECT_EQ(log.Indent(), std::string(10, '.'));
  EXPECT_EQ(log.Info("x"), kStamp + "|Info|" + std::string(10, '.') + "x");
  for (int i = 0; i < 12; ++i) log.Info("End " + std::to_string(i));
  EXPECT_EQ(log.Indent(), "");
  std::vector<std::string> lines = Written(name);
  // The count is 11 Begin lines, one "x" line and 12 End lines. Begin 10 is written at the cap of
  // ten dots, and "End 0" drops to nine dots before it is written. The extra End keeps the indent
  // at zero.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[10], kStamp + "|Info|" + std::string(10, '.') + "Begin 10");
  EXPECT_EQ(lines[12], kStamp + "|Info|" + std::string(9, '.') + "End 0");
}

TEST_F(LogFileTest, LongMessageBecomesContinuationLines) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  log.Info("Begin x");
  std::string text;
  for (int i = 0; i < 500; ++i) text += static_cast<char>('a' + i % 26);
  // 500 bytes become pieces of 220, 220 and 60. The indent is repeated on each piece, and only the
  // first piece is returned for display.
  std::string shown = log.Warning(text);
  EXPECT_EQ(shown, kStamp + "|Warning|." + text.substr(0, 220));
  std::vector<std::string> lines = Written(name);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], kStamp + "|Warning|." + text.substr(0, 220));
  EXPECT_EQ(lines[2], kBlanks + "|Warning|." + text.substr(220, 220));
  EXPECT_EQ(lines[3], kBlanks + "|Warning|." + text.substr(440));
}

TEST_F(LogFileTest, CutNeverSplitsAMultiByteCharacter) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  const std::string euro = "\xE2\x82\xAC";
  // A cut at 220 would fall inside the euro sign, so the first piece ends at 218 and the next one
  // starts with the whole character.
  std::string text = std::string(218, 'x') + euro + "tail";  // the euro sign spans bytes 218-220
  std::string shown = log.Info(text);
  EXPECT_EQ(shown, kStamp + "|Info|" + std::string(218, 'x'));
  std::vector<std::string> lines = Written(name);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStamp + "|Info|" + std::string(218, 'x'));
  EXPECT_EQ(lines[1], kBlanks + "|Info|" + euro + "tail");
}

// What tests read: a message written in pieces comes back whole on its
// line (indented, and with a character that did not fit a piece), while
// its own line breaks and the lines around it stay.
TEST_F(LogFileTest, JoinedPiecesGiveEachMessageBack) {
  std::string name = dir_.file("a.utf8.log");
  const std::string euro = "\xE2\x82\xAC";
  const std::string cutShort = std::string(218, 'x') + euro + "tail";
  std::string long3;
  for (int i = 0; i < 500; ++i) long3 += static_cast<char>('a' + i % 26);
  {
    TLogFile log(name, 20);
    log.Info("Begin x");
    log.Warning(long3);
    log.Info("End x");
    log.Error(cutShort);
    // The line break is kept, so "z" stays a line of its own with blanks instead of being joined
    // to the 219 q's.
    log.Info(std::string(219, 'q') + "\r\nz");
    log.Info("last");
  }
  // The log above has already been stopped by its destructor, so the file is complete.
  const std::string joined = kxtest::ReadJoinedLog(name);
  std::vector<std::string> lines = Lines(joined, 0, joined.size());
  ASSERT_GE(lines.size(), 8u);
  lines.erase(lines.begin(), lines.begin() + 2);  // the header and the start line
  EXPECT_EQ(lines[0], kStamp + "|Info|Begin x");
  EXPECT_EQ(lines[1], kStamp + "|Warning|." + long3);
  EXPECT_EQ(lines[2], kStamp + "|Info|End x");
  EXPECT_EQ(lines[3], kStamp + "|Error|" + cutShort);
  EXPECT_EQ(lines[4], kStamp + "|Info|" + std::string(219, 'q'));
  EXPECT_EQ(lines[5], kBlanks + "|Info|z");
  EXPECT_EQ(lines[6], kStamp + "|Info|last");
  EXPECT_EQ(joined.substr(joined.size() - 2), "\r\n");
}

TEST_F(LogFileTest, LineBreaks) {
  struct Case {
    std::string message;
    std::vector<std::string> texts;
  } cases[] = {
      {"a\r\n\r\nb", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"a\nb\r\nc", {"a", "b", "c"}},  // mixed breaks: no bare LF inside a line
      {"\r\n\r\nonly", {"", "only"}},  // after a leading break the stamp has gone
      {"tail\r\n", {"tail"}},
      {std::string(220, 'q') + "\r\nz", {std::string(220, 'q'), "z"}},
      {std::string(219, 'q') + "\r\nz", {std::string(219, 'q'), "z"}},
  };
  for (const Case& c : cases) {
    kxtest::TempDir dir;
    std::string name = dir.file("b.utf8.log");
    {
      TLogFile log(name, 20);
      // The destructor at the end of the block adds the stop line, which the +1 below accounts
      // for.
      log.Error(c.message);
    }
    std::vector<std::string> lines = Written(name);
    std::vector<std::string> texts = c.texts;
    // An empty first expected text marks a message that starts with a break. Such a message has no
    // stamped line at all, and the empty text is removed before comparing.
    bool stamped = texts.front() != "";
    if (!stamped) texts.erase(texts.begin());
    ASSERT_EQ(lines.size(), texts.size() + 1) << testing::PrintToString(c.message);  // + stop line
    for (size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(lines[i], (i == 0 && stamped ? kStamp : kBlanks) + "|Error|" + texts[i]);
  }
}

// The lines a message is written as, built the plain way: the message cut at
// every line break (CR LF, CR or LF), each line cut into pieces of at most
// 220 bytes, empty lines left out; only a piece at the very start of the
// message carries the stamp.
std::vector<std::string> ExpectedLines(const std::string& message, const std::string& tag) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < message.size()) {
    // CR and LF are both break characters, and CR LF counts as a single break at the step below.
    // "\n\r" therefore gives an empty line, which the piece loop skips.
    size_t end = message.find_first_of("\r\n", at);
    if (end == std::string::npos) end = message.size();
    std::string_view line(message.data() + at, end - at);
    size_t start = at;
    while (!line.empty()) {
      const size_t n = Utf8CutLength(line, kLogLinePiece);
      // Only a piece starting at offset 0 of the whole message carries the stamp, which mirrors
      // the rule in LineBreaks.
      out.push_back((start == 0 ? kStamp : kBlanks) + tag + std::string(line.substr(0, n)));
      start += n;
      line.remove_prefix(n);
    }
    at = end;
    if (at < message.size()) at += message.compare(at, 2, "\r\n") == 0 ? 2 : 1;
  }
  return out;
}

// Text without "Begin"/"End" at any cut and with multi-byte characters.
std::string Filler(std::mt19937& rng, size_t bytes) {
  // None of the parts can spell Begin or End, so the indent stays at zero. The 2-, 3- and 4-byte
  // characters land at arbitrary offsets and can cross a piece boundary. The output may overrun
  // `bytes` by up to 3 bytes.
  static const char* const kParts[] = {"x", "y", "z", "0", "7", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string out;
  while (out.size() < bytes) out += kParts[rng() % std::size(kParts)];
  return out;
}

std::string Break(std::mt19937& rng) {
  // "\n\r", "\r\r\n" and "\n\n" each give an empty line, which must be dropped.
  static const char* const kBreaks[] = {"\n", "\r", "\r\n", "\n\r", "\r\r\n", "\n\n"};
  return kBreaks[rng() % std::size(kBreaks)];
}

// Line lengths around the piece size and breaks of every kind.
std::string MixedMessage(std::mt19937& rng, size_t bytes) {
  // Lengths sit just around one, two and three piece sizes of 220. One line in three instead gets
  // a random length below 1000.
  static const size_t kLengths[] = {0, 1, 217, 218, 219, 220, 221, 222, 439, 440, 441, 660};
  std::string out;
  while (out.size() < bytes) {
    const size_t n = rng() % 3 == 0 ? rng() % 1000 : kLengths[rng() % std::size(kLengths)];
    out += Filler(rng, n);
    out += Break(rng);
  }
  return out;
}

TEST_F(LogFileTest, MessagesWithBreaksAtAssortedPlaces) {
  std::mt19937 rng(20261210);
  std::string name = dir_.file("a.utf8.log");
  // A 4000 KB limit keeps the roughly 60 × 2000 bytes from wrapping, so Written() sees every line.
  TLogFile log(name, 4000);
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    // Every fifth message starts with a break, so that message has no stamped line.
    const std::string message = (i % 5 == 0 ? Break(rng) : "") + MixedMessage(rng, rng() % 2000);
    log.Error(message);
    for (std::string& l : ExpectedLines(message, "|Error|")) expected.push_back(std::move(l));
  }
  EXPECT_EQ(Written(name), expected);
}

// About 1 MiB in one message, most of it without a line break: written in
// one pass over the text.
TEST_F(LogFileTest, VeryLongMessage) {
  std::mt19937 rng(7);
  const std::string message = Filler(rng, 600000) + Break(rng) + MixedMessage(rng, 450000) + Filler(rng, 1000);
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 4000);
  log.Info(message);
  const std::vector<std::string> expected = ExpectedLines(message, "|Info|");
  const std::vector<std::string> lines = Written(name);
  ASSERT_EQ(lines.size(), expected.size());
  // ASSERT stops at the first mismatch, so a shift in the lines does not report tens of thousands
  // of failures.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << i;
}

TEST_F(LogFileTest, RepeatsFoldIntoOneLine) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  for (int i = 0; i < 5; ++i) {
    // Each call returns a display line stamped with the current time. The seconds run from 06 to
    // 10, and the "0" pads the values below 10.
    EXPECT_EQ(log.Warning("Server busy"),
              "10-12-2026 23:07:" + std::string(i < 4 ? "0" : "") + std::to_string(6 + i) +
                  ".123|Warning|Server busy");
    clock_.Advance(1000);
  }
  // Nothing of the repeats is written until another message comes.
  EXPECT_EQ(Written(name).size(), 1u);
  // A different message first writes the repeat line, stamped with the time of the last repeat and
  // counting all five messages.
  log.Info("Connect");
  EXPECT_EQ(Written(name), (std::vector<std::string>{
                               kStamp + "|Warning|Server busy",
                               "10-12-2026 23:07:10.123|Warning|Server busy [5x]",
                               "10-12-2026 23:07:11.123|Info|Connect",
                           }));
}

TEST_F(LogFileTest, RepeatLineCutsLongText) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  std::string text(300, 'r');
  log.Info(text);
  log.Info(text);
  log.Info("next");
  std::vector<std::string> lines = Written(name);
  ASSERT_EQ(lines.size(), 4u);
  // The 300-byte text is cut to 210 bytes before the count is added. lines[1] is the 80-byte
  // continuation of the first message.
  EXPECT_EQ(lines[2], kStamp + "|Info|" + std::string(210, 'r') + " [2x]");
}

// Folding needs the same level as well as the same text, so Info and Warning lines that alternate
// are all written.
TEST_F(LogFileTest, AlternatingLevelsAreNotFolded) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  for (int i = 0; i < 3; ++i) {
    log.Info("same");
    log.Warning("same");
  }
  log.StopLog();
  std::vector<std::string> lines = Written(name);
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(lines[i], kStamp + (i % 2 ? "|Warning|same" : "|Info|same"));
  EXPECT_EQ(lines[6], kStamp + " Log stopped");
}

TEST_F(LogFileTest, StopWritesPendingRepeatAndStopLine) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  log.Error("lost");
  log.Error("lost");
  log.Error("lost");
  // StopLog writes the pending repeat and then the stop line, sets the header to the end of the
  // file and makes the log inactive.
  log.StopLog();
  EXPECT_FALSE(log.Active());
  std::string bytes = Bytes(name);
  std::vector<std::string> lines = Written(name);
  EXPECT_EQ(lines, (std::vector<std::string>{kStamp + "|Error|lost", kStamp + "|Error|lost [3x]",
                                             kStamp + " Log stopped"}));
  EXPECT_EQ(static_cast<size_t>(HeaderPosition(bytes)), bytes.size());
  // A stopped log writes nothing more.
  log.Info("after");
  log.StopLog();
  EXPECT_EQ(Bytes(name), bytes);
}

TEST_F(LogFileTest, EndRepeatsEachTakeADot) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  for (int i = 0; i < 3; ++i) log.Info("Begin " + std::to_string(i));
  // The second End is folded into a repeat but still removes a level, so three Begins minus two
  // Ends leave one dot.
  log.Info("End");
  log.Info("End");
  EXPECT_EQ(log.Indent(), ".");
}

TEST_F(LogFileTest, EmptyMessageWritesNothing) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  std::string before = Bytes(name);
  // An empty message returns empty and leaves the file unchanged, including its header.
  EXPECT_EQ(log.Info(""), "");
  EXPECT_EQ(log.Warning(""), "");
  EXPECT_EQ(Bytes(name), before);
}

TEST_F(LogFileTest, WrapsAtTheLimit) {
  std::string name = dir_.file("ring.utf8.log");
  TLogFile log(name, 20);
  const int64_t limit = 20480;
  std::string text(100, 'w');
  // A line is the 23-byte stamp, "|Info|", 4 digits, 100 bytes of text and CR LF, 135 bytes in
  // all.
  const int64_t lineSize = static_cast<int64_t>(kStamp.size() + 6 + 4 + text.size() + 2);
  int64_t lastEnd = log.Position();
  bool wrapped = false;
  for (int i = 0; i < 400 && !wrapped; ++i) {
    int64_t before = log.Position();
    log.Info(std::to_string(1000 + i) + text);
    int64_t after = log.Position();
    ASSERT_GE(after, 16);
    ASSERT_LT(after, limit);
    // A line that would end at the limit or beyond it is written at byte 16 instead. For example,
    // position 20400 + 135 ≥ 20480, so the new position is 16 + 135 = 151.
    if (after < before) {
      wrapped = true;
      // The line that would have reached the limit went right behind the header.
      EXPECT_GE(before + lineSize, limit);
      EXPECT_EQ(after, 16 + lineSize);
      std::string bytes = Bytes(name);
      EXPECT_EQ(bytes.substr(0, 16), Header(after));
      EXPECT_EQ(bytes.substr(16, lineSize),
                kStamp + "|Info|" + std::to_string(1000 + i) + text + "\r\n");
      // The file keeps its older lines behind the write position.
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), lastEnd);
      EXPECT_LE(static_cast<int64_t>(bytes.size()), limit);
    } else {
      EXPECT_EQ(before + lineSize, after);
      EXPECT_LT(after, limit);
    }
    lastEnd = std::max(lastEnd, after);
  }
  EXPECT_TRUE(wrapped);
}

TEST_F(LogFileTest, ReopenContinuesAtHeaderPosition) {
  std::string name = dir_.file("a.utf8.log");
  int64_t end;
  {
    TLogFile log(name, 20);
    log.Info("first run");
    log.StopLog();
    end = static_cast<int64_t>(Bytes(name).size());
  }
  TLogFile again(name, 20);
  ASSERT_TRUE(again.Active());
  std::string bytes = Bytes(name);
  // The start line is written at the stopped end of the first run and records that position.
  std::string start = kStamp + " Log Started: " + name + " [UTC:10-12-2026 22:07:06]  " +
                      std::to_string(end) + " [386: 4]\r\n";
  EXPECT_EQ(bytes.substr(end), start);
  // The header still shows the old end until the first message.
  EXPECT_EQ(HeaderPosition(bytes), end);
  again.Info("second run");
  EXPECT_EQ(HeaderPosition(Bytes(name)), static_cast<int64_t>(Bytes(name).size()));
}

TEST_F(LogFileTest, SecondOpenOfALockedLogFails) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile first(name, 20);
  ASSERT_TRUE(first.Active());
  first.Info("held");
  std::string before = Bytes(name);
  {
    TLogFile second(name, 20);
    EXPECT_FALSE(second.Active());
    // An inactive log answers display copies, writes nothing and never indents.
    EXPECT_EQ(second.Info("Begin x"), kStamp + "|Info|Begin x");
    EXPECT_EQ(second.Info("y"), kStamp + "|Info|y");
    EXPECT_EQ(second.Indent(), "");
    second.StopLog();
  }
  EXPECT_EQ(Bytes(name), before);
  first.StopLog();
  // StopLog releases the file even though `first` is still alive.
  TLogFile third(name, 20);
  EXPECT_TRUE(third.Active());
}

TEST_F(LogFileTest, UnusableFolderLeavesLogInactive) {
  std::string blocker = dir_.write("plain", "x");
  // The parent path is a plain file, so the folder cannot be created. Opening a directory as the
  // log fails as well.
  TLogFile log(blocker + "/sub/a.utf8.log", 20);
  EXPECT_FALSE(log.Active());
  TLogFile onDir(dir_.path(), 20);
  EXPECT_FALSE(onDir.Active());
}

TEST_F(LogFileTest, DamagedHeaderStartsAfterTheHeader) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string content;
    int64_t expected;
  } cases[] = {
      {bom + "99999999999\r\n" + std::string(5000, 'o'), 16},
      {"garbage garbage garbage garbage garbage", 16},
      {bom + "    2048001\r\n" + std::string(100, 'o'), 16},  // beyond a 2000 KB limit
      {"", 16},
      {bom + "\r\n", 16},
      {Header(3000) + std::string(5000, 'o'), 3000},
  };
  for (const Case& c : cases) {
    kxtest::TempDir dir;
    std::string name = dir.write("d.utf8.log", c.content);
    TLogFile log(name, 2000);
    ASSERT_TRUE(log.Active());
    std::string bytes = Bytes(name);
    std::string start = kStamp + " Log Started: " + name + " [UTC:10-12-2026 22:07:06]  " +
                        std::to_string(c.expected) + " [386: 4]\r\n";
    EXPECT_EQ(bytes.substr(c.expected, start.size()), start) << testing::PrintToString(c.content);
    log.Info("m");
    bytes = Bytes(name);
    // The message line "|Info|m" plus CR LF adds 9 bytes to the stamp. For a new start at 16, the
    // header becomes 16 + start line + 23 + 9.
    EXPECT_EQ(bytes.substr(0, 16), Header(c.expected + start.size() + kStamp.size() + 9));
  }
}

TEST_F(LogFileTest, PositionAtTheLimitWrapsNextLine) {
  // A position equal to the limit is accepted by the parse, but the start line cannot fit there.
  // It wraps to byte 16, and the file size stays at 20480.
  std::string name = dir_.write("e.utf8.log", Header(20480) + std::string(20480 - 16, 'o'));
  TLogFile log(name, 20);
  ASSERT_TRUE(log.Active());
  std::string bytes = Bytes(name);
  EXPECT_EQ(bytes.size(), 20480u);
  EXPECT_EQ(bytes.substr(16, kStamp.size() + 14), kStamp + " Log Started: ");
  EXPECT_LT(log.Position(), 20480);
}

TEST_F(LogFileTest, HexDump) {
  std::string name = dir_.file("a.utf8.log");
  TLogFile log(name, 20);
  log.Info("Begin dump");
  std::string data = "ABC\x01\x7F\x80xyz0123456789-=";
  log.HexDump(data.data(), data.size(), true);
  log.HexDump(data.data(), 3, false);
  std::vector<std::string> lines = Written(name);
  ASSERT_EQ(lines.size(), 4u);
  // Each row holds 16 hex columns of "XX ", a 4-digit hex offset and the bytes as text. Bytes 0x01
  // and 0x80 appear as dots, while 0x7F is shown as is. The row uses "|$|" instead of a level and
  // keeps the indent.
  EXPECT_EQ(lines[1], kStamp + "|$|." + "41 42 43 01 7F 80 78 79 7A 30 31 32 33 34 35 36 " + "0000 ABC.\x7F.xyz0123456");
  // A short row is padded to 48 hex columns, for example 5 × 3 = 15 characters plus 33 spaces.
  // With the stamp flag set, the second row is stamped too.
  EXPECT_EQ(lines[2], kStamp + "|$|." + std::string("37 38 39 2D 3D ") + std::string(33, ' ') + "0010 789-=");
  // With the flag cleared, the row has neither a stamp nor blanks in front.
  EXPECT_EQ(lines[3], "|$|.41 42 43 " + std::string(39, ' ') + "0000 ABC");

  std::vector<unsigned char> big(1000, 0x41);
  log.HexDump(big.data(), big.size(), false);
  // Only the first 256 of the 1000 bytes are dumped, which gives 16 rows.
  EXPECT_EQ(Written(name).size(), 4u + 16u);  // at most 256 bytes
}

TEST_F(LogFileTest, ThreadsShareOneLog) {
  std::string name = dir_.file("t.utf8.log");
  TLogFile log(name, 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Info("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  log.StopLog();
  std::vector<std::string> lines = Written(name);
  // 4 threads × 50 distinct messages plus the stop line make 201 lines. Each line must start whole
  // with the stamp, so lines from different threads never interleave.
  ASSERT_EQ(lines.size(), 201u);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind(kStamp + "|Info|thread ", 0), 0u) << lines[i];
}

TEST_F(LogFileTest, DestructorStops) {
  std::string name = dir_.file("a.utf8.log");
  {
    TLogFile log(name, 20);
    log.Info("x");
    log.Info("x");
  }
  // The destructor flushes the pending "[2x]" repeat and writes the stop line, as StopLog does.
  EXPECT_EQ(Written(name), (std::vector<std::string>{kStamp + "|Info|x", kStamp + "|Info|x [2x]",
                                                     kStamp + " Log stopped"}));
}

}  // namespace
