#include <gtest/gtest.h>

#include <string>

#include "foundation/scrambler.h"

namespace {

using namespace std::string_literals;

// Stored form of the password field and the reader's check, as the
// connection files use them.
std::string StoreField(const std::string& prefix, const std::string& password, const std::string& login) {
  return NibbleEncode(ScramblePassword(prefix + password, login));
}
bool ReadField(const std::string& prefix, const std::string& value, const std::string& login, std::string& password) {
  const std::string plain = UnscramblePassword(NibbleDecode(value), login);
  if (plain.compare(0, prefix.size(), prefix) != 0) return false;
  password = plain.substr(prefix.size());
  return true;
}

TEST(ScramblerNibble, EncodesLowNibbleThenHighNibble) {
  EXPECT_EQ(NibbleEncode("\x61"), "\x21\x26");
  EXPECT_EQ(NibbleEncode(""), "");
  EXPECT_EQ(NibbleEncode("\x00\xFF"s), "\x20\x20\x2F\x2F");
  EXPECT_EQ(NibbleDecode(""), "");
}

TEST(ScramblerNibble, EveryByteRoundTripsAsPrintable) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string encoded = NibbleEncode(all);
  ASSERT_EQ(encoded.size(), 512u);
  for (char c : encoded) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_LE(static_cast<unsigned char>(c), 0x2F);
  }
  EXPECT_EQ(NibbleDecode(encoded), all);
}

TEST(ScramblerNibble, DecodeIgnoresOddLastAndWrapsForeignCharacters) {
  EXPECT_EQ(NibbleDecode("\x21\x26\x2F"), "\x61");
  // (0x10 - 32) + 16 * (0x10 - 32) = -272, which is 0xF0 modulo 256.
  EXPECT_EQ(NibbleDecode("\x10\x10"), "\xF0");
  // (0xFF - 32) + 16 * (0xFF - 32) = 3791, which is 0xCF modulo 256.
  EXPECT_EQ(NibbleDecode("\xFF\xFF"), "\xCF");
}

TEST(ScramblerKey, Helpers) {
  EXPECT_EQ(ShiftKeyChars("ab\xFF", 3), "de\x02");
  EXPECT_EQ(RemoveRepeatedChars("abacba"), "abc");
  EXPECT_EQ(ToDecimalCodes("A\xFF"s + '\0'), "006502550000");
  EXPECT_EQ(ToDecimalCodes(""), "");
}

struct ExtendCase {
  const char* name;
  std::string key;
  std::string extended;
};

const ExtendCase kExtendCases[] = {
    {"TwoBytes", "cd", "cdgikmoqsu"},
    // 'A' + 2*2 is 'E', already present, and is skipped.
    {"SkipsPresentCandidate", "AE", "AEGIKMOQSU"},
    {"WrapsModulo256", "\xFF", "\xFF\x01\x02\x03\x04\x05\x06\x07\x08\x09"},
    {"TenBytesUnchanged", "0123456789", "0123456789"},
    {"LongKeyUnchanged", "abcdefghijklmnop", "abcdefghijklmnop"},
    // M = 8: candidates 0x10, 0x18, ... (32 distinct values before they repeat)
    {"EightBytes", "\x00\x01\x02\x03\x04\x05\x06\x08"s, "\x00\x01\x02\x03\x04\x05\x06\x08\x10\x18"s},
};

class ScramblerExtendTest : public testing::TestWithParam<ExtendCase> {};

TEST_P(ScramblerExtendTest, FillsUpToTen) {
  EXPECT_EQ(ExtendKeyAlphabet(GetParam().key), GetParam().extended);
}

INSTANTIATE_TEST_SUITE_P(Table, ScramblerExtendTest, testing::ValuesIn(kExtendCases),
                         [](const testing::TestParamInfo<ExtendCase>& info) { return info.param.name; });

struct ScrambleCase {
  const char* name;
  std::string plain;
  std::string key;
  std::string scrambled;
};

// Worked by hand from the key preparation: "A" is the digit text 0065, that
// is entries 00 and 65 of the code table.
std::string KeyOfBytes(int from, int to) {
  std::string key;
  for (int b = from; b <= to; ++b) key.push_back(static_cast<char>(b));
  return key;
}

const ScrambleCase kScrambleCases[] = {
    // "ab" shifted by 2 is "cd", extended to "cdgikmoqsu".
    {"ShortKey", "A", "ab", "ccom"},
    // "aaa" shifted by 3 (full length) is "ddd", then "d", extended to "dfghijklmn".
    {"RepeatedBytesCountInShift", "A", "aaa", "ddkj"},
    // "d" shifted by 1 is "e", extended to "eghijklmno".
    {"SingleByteKey", "A", "d", "eelk"},
    // Ten distinct bytes shifted by 10 are ":;<=>?@ABC", no extension.
    {"TenDistinctBytes", "A", "0123456789", "::@?"},
    // 120 distinct bytes shifted by 120: only row 0 of the table is used.
    {"MoreThanHundredBytes", "A", KeyOfBytes(1, 120), "yy\x79\xBA"},
    {"TwoBytesOfPlainText", "AB", "ab", "ccomccoo"},
};

class ScramblerScrambleTest : public testing::TestWithParam<ScrambleCase> {};

TEST_P(ScramblerScrambleTest, ScramblesAndUnscrambles) {
  const ScrambleCase& c = GetParam();
  EXPECT_EQ(ScramblePassword(c.plain, c.key), c.scrambled);
  EXPECT_EQ(UnscramblePassword(c.scrambled, c.key), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Table, ScramblerScrambleTest, testing::ValuesIn(kScrambleCases),
                         [](const testing::TestParamInfo<ScrambleCase>& info) { return info.param.name; });

TEST(ScramblerPassword, EmptyPasswordGivesTwelveBytesAndTwentyFourCharacters) {
  const std::string scrambled = ScramblePassword("qor", "jdoe");
  EXPECT_EQ(scrambled.size(), 12u);
  const std::string field = NibbleEncode(scrambled);
  EXPECT_EQ(field.size(), 24u);
  std::string password = "unchanged";
  ASSERT_TRUE(ReadField("qor", field, "jdoe", password));
  EXPECT_EQ(password, "");
}

TEST(ScramblerPassword, StoredFieldRoundTripsWithHighBytes) {
  const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd \x01\xFF!";
  const std::string field = StoreField("qor", secret, "j.doe");
  for (char c : field) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_LE(static_cast<unsigned char>(c), 0x2F);
  }
  std::string password;
  ASSERT_TRUE(ReadField("qor", field, "j.doe", password));
  EXPECT_EQ(password, secret);
}

TEST(ScramblerPassword, AnotherLoginDoesNotReadThePassword) {
  const std::string field = StoreField("qor", "secret", "alice");
  std::string password;
  EXPECT_FALSE(ReadField("qor", field, "bob", password));
  EXPECT_FALSE(ReadField("qor", field, "alicf", password));
}

TEST(ScramblerPassword, RemovedByteShiftsGroupsAndFailsThePrefixTest) {
  std::string scrambled = ScramblePassword("qorsecret", "alice");
  scrambled.erase(1, 1);
  EXPECT_NE(UnscramblePassword(scrambled, "alice").substr(0, 3), "qor");
}

TEST(ScramblerPassword, UnknownGroupsAddNothingAndLargeNumbersBecomeBlank) {
  // Table of "ab": alphabet "cdgikmoqsu"; "ZZ" is no entry, the odd "x" neither.
  EXPECT_EQ(UnscramblePassword("ccZZomx", "ab"), "A");
  // Entries 09 and 99 give the number 999, above 255.
  EXPECT_EQ(UnscramblePassword("cuuu", "ab"), " ");
  // A short last group of digits counts as it is: "00" "65" "06" gives 65, 6.
  EXPECT_EQ(UnscramblePassword("ccomco", "ab"), "A\x06");
}

TEST(ScramblerPassword, OnlyTheFirst255BytesOfTheKeyCount) {
  const std::string plain = "qorpw";
  EXPECT_EQ(ScramblePassword(plain, std::string(300, 'x')), ScramblePassword(plain, std::string(255, 'x')));
  EXPECT_NE(ScramblePassword(plain, std::string(255, 'x')), ScramblePassword(plain, std::string(254, 'x')));
  EXPECT_EQ(UnscramblePassword(ScramblePassword(plain, std::string(300, 'x')), std::string(300, 'x')), plain);
}

TEST(ScramblerPassword, EmptyLoginStillRoundTrips) {
  const std::string field = StoreField("qor", "pw", "");
  EXPECT_EQ(field.size(), 5u * 4u * 2u);
  std::string password;
  ASSERT_TRUE(ReadField("qor", field, "", password));
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(UnscramblePassword("", ""), "");
  EXPECT_EQ(ScramblePassword("", ""), "");
}

TEST(ScramblerPassword, CallersKeyIsNotChanged) {
  const std::string key = "alice";
  ScramblePassword("qor", key);
  EXPECT_EQ(key, "alice");
}

}  // namespace
