/*
 * Tests a punycode variant whose delimiter is "--" instead of a single dash, through the PunyCoder
 * object on UTF-16 text and the PunyEncode and PunyDecode wrappers on UTF-8. Valid cases must
 * encode to the given ASCII and decode back; invalid input must decode to empty, while PunyDecode
 * and PunyDisplayName then hand the input back unchanged. Further tests cover digits in upper
 * case, digit runs cut short, surrogate pairs carried as two units, overflow while encoding,
 * random input, display names and the handling of malformed sequences by the UTF-8 and UTF-16
 * converters.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/punycode.h"

namespace {

// Ascii narrows each unit by plain truncation and Wide widens each byte; both are meant for the
// ASCII text of encoded strings only.
std::string Ascii(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

struct EncodeCase {
  const char* name;
  std::u16string plain;
  std::string encoded;
};

// The variant's own examples, then the sample strings of the punycode
// standard that stay inside one UTF-16 unit per character, with "--" in
// place of the standard's single delimiter.
const EncodeCase kEncodeCases[] = {
    {"Empty", u"", ""},
    {"PlainAscii", u"abc", "abc"},
    {"AsciiWithDelimiter", u"a--b", "a--b--"},
    {"AsciiEndingInDash", u"a-", "a-"},
    {"AsciiEndingInDelimiter", u"a--", "a----"},
    {"Buecher", u"b\u00FCcher", "bcher--kva"},
    {"UmlautOnly", u"\u00FC", "--tda"},
    {"MuenchenOst", u"M\u00FCnchen-Ost", "Mnchen-Ost--9db"},
    {"FirstNonBasic", u"a\u0080", "a--ba"},
    {"LargestUnit", u"\uFFFF", "--1n7c"},
    {"RfcA", u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "--egbpdaj6bu4bxfgehfvwxn"},
    {"RfcB", u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "--ihqwcrb4cv8a8dqg056pqjye"},
    {"RfcC", u"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "--ihqwctvzc91f659drss3x8bo0yb"},
    {"RfcD", u"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky--uyb24dma41a"},
    {"RfcI",
     u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440"
     u"\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"RfcJ", u"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol--fmd56a"},
    {"RfcK", u"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit--kjcr8268qyxafd2f1b9g"},
    {"RfcL", u"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B--ww4c5e180e575a65lsy2b"},
    {"RfcM", u"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS--pc58ag80a8qai00g7n9n"},
    {"RfcN", u"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
     "Hello-Another-Way---fc4qua05auwb3674vfr0b"},
    {"RfcO", u"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2--u9tlzr9756bt3uc0v"},
    {"RfcP", u"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5--783gue6qz075azm5e"},
    {"RfcQ", u"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de--jg4avhby1noc0d"},
    {"RfcR", u"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "--d9juau41awczczp"},
    {"RfcS", u"-> $1.00 <-", "-> $1.00 <-"},
};

class PunycodeEncodeTest : public testing::TestWithParam<EncodeCase> {};

// All-basic text gets a trailing "--" only when it already contains "--": "a--" becomes "a----",
// while "a-" stays as it is.
TEST_P(PunycodeEncodeTest, EncodesAndDecodesBack) {
  const EncodeCase& c = GetParam();
  // Encode through the object and through the UTF-8 wrapper, then decode both ways.
  EXPECT_EQ(Ascii(PunyCoder.Encode(c.plain)), c.encoded);
  EXPECT_EQ(PunyEncode(c.plain), c.encoded);
  EXPECT_EQ(PunyCoder.Decode(Wide(c.encoded)), c.plain);
  EXPECT_EQ(PunyDecode(c.encoded), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Table, PunycodeEncodeTest, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

struct InvalidCase {
  const char* name;
  std::u16string input;
};

// Each input breaks one rule: a character that is no digit, a dash after the delimiter, a
// non-ASCII unit anywhere, a value that overflows, or a value beyond one UTF-16 unit.
const InvalidCase kInvalidCases[] = {
    {"BadDigit", u"bcher--kv!"},
    {"DashAfterDelimiter", u"--ab-c"},
    {"NonBasicWithoutDelimiter", u"b\u00FCcher"},
    {"NonBasicBeforeDelimiter", u"b\u00FCcher--kva"},
    {"NonBasicAfterDelimiter", u"bcher--k\u00FCa"},
    {"OverflowOfDigits", u"--99999999"},
    {"OverflowAfterBasicPart", u"abc--99999999999999999999"},
    {"AboveOneUnit", u"--2n7c"},
    {"FarAboveOneUnit", u"--a99999"},
};

class PunycodeInvalidTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(PunycodeInvalidTest, DecodesToEmptyAndPunyDecodeGivesInputBack) {
  const InvalidCase& c = GetParam();
  // Decode signals failure with an empty result; PunyDecode then falls back to the input itself
  // and PunyDisplayName shows the name unchanged.
  EXPECT_EQ(PunyCoder.Decode(c.input), u"");
  const std::string utf8 = puny::Utf16ToUtf8(c.input);
  EXPECT_EQ(PunyDecode(utf8), c.input);
  EXPECT_EQ(PunyDisplayName(utf8), utf8);
}

INSTANTIATE_TEST_SUITE_P(Table, PunycodeInvalidTest, testing::ValuesIn(kInvalidCases),
                         [](const testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

TEST(PunycodeCodec, EmptyTextDecodesToEmpty) {
  EXPECT_EQ(PunyCoder.Decode(u""), u"");
  EXPECT_EQ(PunyDecode(""), u"");
}

TEST(PunycodeCodec, DigitsAreCaseInsensitive) {
  // Digits read the same in either case: "KVA" decodes like "kva".
  EXPECT_EQ(PunyCoder.Decode(u"bcher--KVA"), u"b\u00FCcher");
}

TEST(PunycodeCodec, CutOffIntegerCountsWithDigitsReadSoFar) {
  // "b" is digit 1, which asks for more digits; the value 1 is used as read.
  EXPECT_EQ(PunyCoder.Decode(u"--b"), u"\u0081");
  // In the same way, a delta of 1 with one basic character splits as 1 / 2 = 0 added to the start
  // value 128 and position 1 % 2 = 1, so U+0080 goes after the "a"; with no basic part, 1 / 1
  // gives 129 at position 0.
  EXPECT_EQ(PunyCoder.Decode(u"a--b"), u"a\u0080");
}

TEST(PunycodeCodec, SurrogatePairTravelsAsTwoUnits) {
  // The emoji takes two UTF-16 units, so the string is four long; each surrogate is coded as its
  // own value and the basic part "xy--" comes first.
  const std::u16string face = u"x\U0001F600y";
  ASSERT_EQ(face.size(), 4u);
  const std::u16string encoded = PunyCoder.Encode(face);
  EXPECT_EQ(Ascii(encoded).substr(0, 4), "xy--");
  EXPECT_EQ(PunyCoder.Decode(encoded), face);
  // The UTF-8 wrappers carry the four-byte sequence through encode and decode unchanged.
  EXPECT_EQ(PunyDecodeUtf8(PunyEncodeUtf8("x\xF0\x9F\x98\x80y")), "x\xF0\x9F\x98\x80y");
}

TEST(PunycodeCodec, DeltaOverflowInEncodeGivesFailureText) {
  // (0xFFFF - 128) * (32899 + 1) is beyond the 31-bit limit.
  std::u16string text(32899, u'a');
  text.push_back(u'\uFFFF');
  // Overflow while encoding is not an empty result: Encode returns the text "EXCEPTION".
  EXPECT_EQ(PunyCoder.Encode(text), u"EXCEPTION");
}

TEST(PunycodeCodec, LongTextRoundTrips) {
  std::u16string text;
  // Every seventh unit is a lowercase letter and the rest spread over values from 0x100 upward,
  // wrapping in char16_t, so basic and non-basic units alternate over a long text.
  for (int i = 0; i < 2000; ++i) text.push_back(static_cast<char16_t>(i % 7 == 0 ? u'a' + i % 26 : 0x100 + i * 31));
  EXPECT_EQ(PunyCoder.Decode(PunyCoder.Encode(text)), text);
}

TEST(PunycodeCodec, ArbitraryInputNeverGrowsOrCrashes) {
  const std::u16string alphabet = u"ab9z0Z-!\u00FC\uFFFF";
  // A fixed seed keeps the random inputs the same on every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::u16string input;
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) input.push_back(alphabet[random() % alphabet.size()]);
    // About half the rounds insert "--" at a random place so the parsing after a delimiter is
    // reached.
    if (random() % 2) input.insert(random() % (input.size() + 1), u"--");
    const std::u16string decoded = PunyCoder.Decode(input);
    // Decoded output is never longer than the input, whether the input is valid or not.
    EXPECT_LE(decoded.size(), input.size()) << puny::Utf16ToUtf8(input);
  }
}

TEST(PunycodeDisplayName, DecodedNameWithPunycodeInBrackets) {
  // A name that decodes is shown decoded, with its punycode form in brackets; a plain name and the
  // empty name are shown as they are.
  EXPECT_EQ(PunyDisplayName("bcher--kva"), "b\xC3\xBC" "cher [bcher--kva]");
  EXPECT_EQ(PunyDisplayName("server01"), "server01");
  EXPECT_EQ(PunyDisplayName(""), "");
}

TEST(PunycodeDisplayName, OnlyNamesThatDecodeToThemselvesShowOnce) {
  // An all-basic name with its own "--" decodes to the copied part.
  EXPECT_EQ(PunyDisplayName("a--b--"), "a--b [a--b--]");
  // A non-ASCII name that is no punycode stays as it is.
  EXPECT_EQ(PunyDisplayName("M\xC3\xBCller"), "M\xC3\xBCller");
}

TEST(PunycodeUtf, MalformedUtf8BecomesReplacement) {
  // Each bad sequence becomes a single U+FFFD, whether it is a stray byte, a cut-off sequence, an
  // overlong form or an encoded surrogate.
  EXPECT_EQ(puny::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFD" "b");
  EXPECT_EQ(puny::Utf8ToUtf16("\xC3"), u"\uFFFD");                 // cut-off sequence
  EXPECT_EQ(puny::Utf8ToUtf16("\xE0\x80\x80"), u"\uFFFD");         // overlong
  EXPECT_EQ(puny::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD");         // encoded surrogate
  EXPECT_EQ(puny::Utf8ToUtf16("\xC3\xBC"), u"\u00FC");
  // Going the other way, an unpaired surrogate becomes the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(puny::Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");      // unpaired surrogate
}

}  // namespace
