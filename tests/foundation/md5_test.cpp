/*
 * Checks the MD5 helpers against a table of text and digest pairs, running each text through the
 * string, buffer, file-path and incremental stream forms and requiring the same hex result from
 * every one. Further tests cover buffers holding zero bytes, a large file hashed through an open
 * descriptor without moving its offset, and failure on a missing file or a folder. No state is
 * shared between tests; every file test writes into its own temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fixtures/temp_dir.h"
#include "foundation/md5.h"

namespace {

using namespace std::string_literals;

// One table row: name becomes the gtest case suffix, so it must be unique and alphanumeric; digest
// is the lowercase hex that MD5Print is expected to produce for text.
struct DigestCase {
  const char* name;
  std::string text;
  std::string digest;
};

// The test suite of the MD5 standard.
const DigestCase kDigests[] = {
    {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5DigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(Md5DigestTest, TextBufferAndFileAgree) {
  const DigestCase& c = GetParam();
  EXPECT_EQ(MD5Print(MD5String(c.text)), c.digest);
  EXPECT_EQ(MD5Print(MD5Buffer(c.text.data(), c.text.size())), c.digest);
  // The file forms need a real file on disk; write returns the full path of the file it made
  // inside the temporary folder.
  kxtest::TempDir dir;
  const std::string path = dir.write("sample.bin", c.text);
  TMDDigest digest{};
  // ASSERT rather than EXPECT: if the file cannot be read, the checks of digest below would
  // compare an untouched value.
  ASSERT_TRUE(TryMD5File(path, digest));
  EXPECT_EQ(MD5Print(digest), c.digest);
  EXPECT_EQ(MD5Print(MD5File(path)), c.digest);
  // Piece by piece: one byte, then the rest.
  MD5Stream stream;
  // std::min makes the Empty row call Update with zero bytes, so an empty update must also
  // succeed; for "abc" this feeds "a", then "bc".
  ASSERT_TRUE(stream.Update(c.text.data(), std::min<size_t>(1, c.text.size())));
  if (c.text.size() > 1) ASSERT_TRUE(stream.Update(c.text.data() + 1, c.text.size() - 1));
  TMDDigest streamed{};
  // Final closes the stream, and the check below relies on that: a second Final must return false.
  ASSERT_TRUE(stream.Final(streamed));
  EXPECT_EQ(MD5Print(streamed), c.digest);
  // A stream gives one digest.
  EXPECT_FALSE(stream.Final(streamed));
}

// The generator returns the row's name, so each name in kDigests must be a valid and distinct test
// name.
INSTANTIATE_TEST_SUITE_P(Table, Md5DigestTest, testing::ValuesIn(kDigests),
                         [](const testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

TEST(Md5Buffer, CountsEmbeddedZeros) {
  // The s suffix keeps all four bytes; a plain literal would stop at the first zero and give just
  // "a".
  const std::string withZeros = "a\0b\0"s;
  EXPECT_FALSE(MD5Match(MD5Buffer(withZeros.data(), withZeros.size()), MD5String("a")));
  EXPECT_TRUE(MD5Match(MD5Buffer(withZeros.data(), withZeros.size()), MD5String(withZeros)));
  // A null pointer with length zero is accepted and hashes as empty input.
  EXPECT_EQ(MD5Print(MD5Buffer(nullptr, 0)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5File, LargeFileReadInManyChunksMatchesBuffer) {
  std::string content;
  // 300000 bytes, large enough to be read in many chunks; adding i / 256 shifts the byte pattern
  // after each 256 bytes so the content does not repeat with that period.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7 + i / 256));
  kxtest::TempDir dir;
  const std::string path = dir.write("big.bin", content);
  EXPECT_EQ(MD5Print(MD5File(path)), MD5Print(MD5String(content)));
  // From an open file: the whole file whatever its offset, and the offset stays.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The offset is moved away from the start to show that TryMD5Fd hashes from byte 0 and then puts
  // the offset back, as checked after the digest.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  TMDDigest digest{};
  EXPECT_TRUE(TryMD5Fd(fd, digest));
  EXPECT_EQ(MD5Print(digest), MD5Print(MD5String(content)));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);
  ::close(fd);
}

TEST(Md5File, MissingFileOrFolderFails) {
  kxtest::TempDir dir;
  // The digest starts as a known value so the test can see that a failed call leaves it as it was.
  TMDDigest digest = MD5String("kept");
  EXPECT_FALSE(TryMD5File(dir.file("missing.bin"), digest));
  EXPECT_EQ(digest, MD5String("kept"));
  // A folder also fails, not just a missing path.
  EXPECT_FALSE(TryMD5File(dir.path(), digest));
  // The plain form answers the digest of empty input.
  EXPECT_EQ(MD5Print(MD5File(dir.file("missing.bin"))), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
