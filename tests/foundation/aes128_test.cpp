/*
 * Tests TBTAES128's AES-128 against the standard's two examples, both in place and from a separate
 * input to a separate output, with binary keys and with hex keys. Further tests show that only
 * whole 16-byte blocks are enciphered, each on its own without chaining, and that a tail or a
 * length under one block is left alone. They also cover the hex helpers, which read only
 * lower-case digits and pad with zeros, and check that one const instance can serve several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aes128.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes two characters at a time and drops an odd last one; every string given here is
  // well-formed lower-case hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TBTAES128::TKey KeyFromHex(const std::string& hex) {
  const std::vector<uint8_t> bytes = FromHex(hex);
  // The key starts all zero, so a shorter string leaves the remaining key bytes zero.
  TBTAES128::TKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The class writes lower-case hex, so every expected string here is lower-case.
std::string ToHex(const std::vector<uint8_t>& bytes) { return TBTAES128::BytesToHex(bytes.data(), bytes.size()); }

struct VectorCase {
  const char* name;
  std::string key;
  std::string plain;
  std::string cipher;
};

// The AES-128 examples of the standard (appendix C.1 and appendix B).
const VectorCase kVectors[] = {
    {"AppendixC1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AppendixB", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

class Aes128VectorTest : public testing::TestWithParam<VectorCase> {};

TEST_P(Aes128VectorTest, EncryptsAndDecryptsInPlaceAndApart) {
  const VectorCase& c = GetParam();
  const TBTAES128 aes;
  const TBTAES128::TKey key = KeyFromHex(c.key);

  std::vector<uint8_t> data = FromHex(c.plain);
  // A length of 16 is exactly one block.
  ASSERT_TRUE(aes.Encrypt(key, data.data(), data.data(), 16));
  EXPECT_EQ(ToHex(data), c.cipher);
  ASSERT_TRUE(aes.Decrypt(key, data.data(), data.data(), 16));
  EXPECT_EQ(ToHex(data), c.plain);

  const std::vector<uint8_t> input = FromHex(c.cipher);
  std::vector<uint8_t> output(16, 0);
  ASSERT_TRUE(aes.Decrypt(key, input.data(), output.data(), 16));
  EXPECT_EQ(ToHex(output), c.plain);
  EXPECT_EQ(ToHex(input), c.cipher);  // input untouched
}

TEST_P(Aes128VectorTest, HexKeyFormsGiveTheSameResults) {
  const VectorCase& c = GetParam();
  const TBTAES128 aes;
  std::vector<uint8_t> data = FromHex(c.plain);
  ASSERT_TRUE(aes.EncryptHexKey(c.key, data.data(), data.data(), 16));
  EXPECT_EQ(ToHex(data), c.cipher);
  ASSERT_TRUE(aes.DecryptHexKey(c.key, data.data(), data.data(), 16));
  EXPECT_EQ(ToHex(data), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Table, Aes128VectorTest, testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

TEST(Aes128Blocks, ShortLengthLeavesOutputUntouched) {
  const TBTAES128 aes;
  const TBTAES128::TKey key = KeyFromHex(kVectors[0].key);
  // None of these lengths, 0 and negative ones included, holds a whole block, so Decrypt still
  // reports success and changes nothing.
  for (int32_t length : {0, 1, 15, -1, -16}) {
    std::vector<uint8_t> data = FromHex(kVectors[0].plain);
    ASSERT_TRUE(aes.Decrypt(key, data.data(), data.data(), length)) << length;
    EXPECT_EQ(ToHex(data), kVectors[0].plain) << length;
  }
}

TEST(Aes128Blocks, TailAfterLastWholeBlockIsNotTouched) {
  const TBTAES128 aes;
  const TBTAES128::TKey key = KeyFromHex(kVectors[0].key);
  const std::string block = kVectors[0].plain;
  const std::string cipher = kVectors[0].cipher;

  // In place: 33 bytes are two blocks and one byte that stays.
  std::vector<uint8_t> data = FromHex(block + block + "ab");
  ASSERT_TRUE(aes.Encrypt(key, data.data(), data.data(), 33));
  EXPECT_EQ(ToHex(data), cipher + cipher + "ab");
  ASSERT_TRUE(aes.Decrypt(key, data.data(), data.data(), 33));
  EXPECT_EQ(ToHex(data), block + block + "ab");

  // Apart: the output's tail keeps what it held.
  const std::vector<uint8_t> input = FromHex(cipher + cipher + "ab");
  // The 0xEE fill shows that the tail of a separate output is not written at all, not even copied
  // from the input.
  std::vector<uint8_t> output(33, 0xEE);
  ASSERT_TRUE(aes.Decrypt(key, input.data(), output.data(), 33));
  EXPECT_EQ(ToHex(output), block + block + "ee");
}

TEST(Aes128Blocks, BlocksAreNotChained) {
  const TBTAES128 aes;
  const TBTAES128::TKey key = KeyFromHex(kVectors[1].key);
  // Three different blocks enciphered at once equal each block enciphered alone.
  const std::string joined = kVectors[0].plain + kVectors[1].plain + kVectors[0].cipher;
  std::vector<uint8_t> all = FromHex(joined);
  ASSERT_TRUE(aes.Encrypt(key, all.data(), all.data(), 48));
  std::string expected;
  for (int b = 0; b < 3; ++b) {
    // 32 hex digits make one 16-byte block, so block b starts at digit b × 32.
    std::vector<uint8_t> one = FromHex(joined.substr(b * 32, 32));
    ASSERT_TRUE(aes.Encrypt(key, one.data(), one.data(), 16));
    expected += ToHex(one);
  }
  EXPECT_EQ(ToHex(all), expected);
  EXPECT_EQ(ToHex(all).substr(32, 32), kVectors[1].cipher);
}

TEST(Aes128Hex, LowerCaseDigitsOnly) {
  EXPECT_EQ(TBTAES128::ByteToHex(0xAB), "ab");
  EXPECT_EQ(TBTAES128::ByteToHex(0x05), "05");
  EXPECT_EQ(TBTAES128::HexToByte('f', '0'), 0xF0);
  // Upper-case letters are no hex digits and count as 0.
  EXPECT_EQ(TBTAES128::HexToByte('F', 'a'), 0x0A);
  // Upper-case A to F count as 0, so 0A through 0F all become 00.
  const TBTAES128::TKey upper = TBTAES128::HexToKey("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(TBTAES128::BytesToHex(upper.data(), upper.size()), "00010203040506070809000000000000");
  // An odd digit count: the lone 1 takes the high half of the third byte, its missing low half
  // counts as 0, and the result is 0x10 followed by zeros.
  const TBTAES128::TKey shortKey = TBTAES128::HexToKey("ff1");
  EXPECT_EQ(TBTAES128::BytesToHex(shortKey.data(), shortKey.size()), "ff100000000000000000000000000000");
}

TEST(Aes128Threads, SharedInstanceServesManyThreadsAtOnce) {
  const TBTAES128 shared;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Each thread has a key and data of its own; the expected results come
  // from a single-threaded run first.
  std::vector<TBTAES128::TKey> keys(kThreads);
  std::vector<std::vector<uint8_t>> plains(kThreads), ciphers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Byte i of thread t's key is t × 31 + i × 7, cut to 8 bits, so no two threads share a key.
    for (int i = 0; i < 16; ++i) keys[t][i] = static_cast<uint8_t>(t * 31 + i * 7);
    // 16 × 5 + 3 = 83 bytes: five whole blocks and a three-byte tail in each thread's data.
    for (int i = 0; i < 16 * 5 + 3; ++i) plains[t].push_back(static_cast<uint8_t>(t + i * 13));
    ciphers[t] = plains[t];
    ASSERT_TRUE(shared.Encrypt(keys[t], ciphers[t].data(), ciphers[t].data(), static_cast<int32_t>(ciphers[t].size())));
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<uint8_t> data = ciphers[t];
        const auto length = static_cast<int32_t>(data.size());
        // Each round decrypts a copy and enciphers it again. Every thread counts failures only in
        // its own slot, so the counts need no lock.
        if (!shared.Decrypt(keys[t], data.data(), data.data(), length) || data != plains[t]) ++failures[t];
        if (!shared.Encrypt(keys[t], data.data(), data.data(), length) || data != ciphers[t]) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
