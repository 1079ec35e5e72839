/*
 * Tests the reader of LoFS command files: a 12-byte header followed by a UTF-16LE list of
 * backslash paths that ends at an empty string, returned as UTF-8 paths with slashes. Every
 * refusal reports a step number and a detail text and returns no paths. The tests build files from
 * the U32, U16, Header and Wide helpers. They cover the body parser alone, whole files including
 * size, type and permission refusals, and the header-only reader against the full read.
 */
#include "velox/lofs_command_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace {

using kxtest::TempDir;

// Writes the value little-endian, so 0x11223344 becomes the bytes 44 33 22 11.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Low byte first, matching U32.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The defaults give a valid delete header of 12 bytes, and tests change the command or the header
// size to reach particular refusals.
std::string Header(uint32_t command = kLoFSDeleteCommand, uint16_t headerSize = 12) {
  return U32(0x11223344) + U32(command) + U16(headerSize) + U16(0xBEEF);
}

// UTF-16LE of an ASCII or UTF-16 text, with its terminator.
std::string Wide(const std::u16string& text, bool terminate = true) {
  std::string out;
  for (char16_t c : text) out += U16(c);
  // Passing false leaves out the terminator so a case can end the data in the middle of a string.
  if (terminate) out += U16(0);
  return out;
}

TEST(LoFSCommandFile, BodyListsEndAtAnEmptyString) {
  const std::string body = Wide(u"\\home\\u\\a.txt") + Wide(u"\\home\\u\\dir") + Wide(u"") + Wide(u"\\ignored");
  // After the empty string the list ends, so "\\ignored" is never read.
  EXPECT_EQ(ParseLoFSDeleteList(body), (std::vector<std::string>{"/home/u/a.txt", "/home/u/dir"}));
}

TEST(LoFSCommandFile, BodyTable) {
  struct Case {
    std::string body;
    std::vector<std::string> paths;
  } cases[] = {
      {Wide(u"a"), {"a"}},
      {Wide(u"a", false), {"a"}},                  // the end of the data ends the last string
      {Wide(u"a") + "\x62", {"a"}},                // an odd last byte is no character
      {U16(0), {}},                                // an empty list
      {Wide(u"\u00e9t\u00e9"), {"\xc3\xa9t\xc3\xa9"}},
      {Wide(u"\xd83d\xde00"), {"\xf0\x9f\x98\x80"}},  // a surrogate pair
      {Wide(u"\xd83dx"), {"\xef\xbf\xbdx"}},       // an unpaired surrogate
  };
  // The body size is printed so a failing case can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(ParseLoFSDeleteList(c.body), c.paths) << c.body.size();
}

TEST(LoFSCommandFile, RefusalTable) {
  struct Case {
    std::string bytes;
    int step;
    std::string detail;
  } cases[] = {
      {"", 1, "Size = 0"},
      {Header().substr(0, 5), 6, "Success [0] 12 5"},
      {Header(kLoFSDeleteCommand, 13) + Wide(u"a"), 7, "Success [0] 12 13"},
      {Header(0x41) + Wide(u"a"), 8, "00000041"},
      {Header(), 10, "0 16777216"},
      {Header() + "x", 10, "1 16777216"},
  };
  for (const Case& c : cases) {
    // Step 6 comes from a 5-byte file against the expected 12, step 7 from a header size of 13,
    // step 8 from an unknown command shown as eight hex digits, and step 10 from a body that is
    // missing or too short.
    const LoFSCommandRead r = ParseLoFSCommandBytes(c.bytes);
    EXPECT_EQ(r.step, c.step) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_TRUE(r.paths.empty());
  }
  const LoFSCommandRead ok = ParseLoFSCommandBytes(Header() + Wide(u"\\x"));
  EXPECT_EQ(ok.step, 0);
  EXPECT_EQ(ok.paths, std::vector<std::string>{"/x"});
  // The error line puts the step in brackets before the file name.
  EXPECT_EQ(LoFSCommandErrorLine(8, "/f"), "Can not process LoFS CommandFile [8]: /f");
}

TEST(LoFSCommandFile, ReadsAFile) {
  TempDir dir;
  const std::string f = dir.write("qor_LoFS1.qor", Header() + Wide(u"\\home\\a") + Wide(u"\\home\\b") + U16(0));
  const LoFSCommandRead r = ReadLoFSCommandFile(f);
  EXPECT_EQ(r.step, 0) << r.detail;
  EXPECT_EQ(r.paths, (std::vector<std::string>{"/home/a", "/home/b"}));
}

TEST(LoFSCommandFile, FileRefusals) {
  TempDir dir;
  // A missing file and an empty one both stop at step 1.
  EXPECT_EQ(ReadLoFSCommandFile(dir.file("missing")).step, 1);
  EXPECT_EQ(ReadLoFSCommandFile(dir.write("empty", "")).step, 1);
  EXPECT_EQ(ReadLoFSCommandFile(dir.write("twelve", Header())).step, 10);
  const LoFSCommandRead code = ReadLoFSCommandFile(dir.write("code", Header(0x41) + Wide(u"a")));
  EXPECT_EQ(code.step, 8);
  EXPECT_EQ(code.detail, "00000041");
  EXPECT_EQ(ReadLoFSCommandFile(dir.write("short", "abc")).step, 6);
  // A folder in the file's place is not read.
  ::mkdir(dir.file("folder").c_str(), 0700);
  // A folder fails at step 3, before any size or header check.
  EXPECT_EQ(ReadLoFSCommandFile(dir.file("folder")).step, 3);
  // Unreadable (only when the tests do not run as root).
  if (::geteuid() != 0) {
    const std::string locked = dir.write("locked", Header() + Wide(u"a"));
    ::chmod(locked.c_str(), 0);
    const LoFSCommandRead r = ReadLoFSCommandFile(locked);
    EXPECT_EQ(r.step, 3);
    // The detail carries the system error number in brackets; 13 is the permission error.
    EXPECT_NE(r.detail.find("[13]"), std::string::npos) << r.detail;
  }
}

// The size limit counts the header: 16 MiB + 12 bytes pass, one more does not.
TEST(LoFSCommandFile, SizeLimitAtTheEdge) {
  TempDir dir;
  const std::string f = dir.write("big", Header() + Wide(u"a"));
  // Truncate pads the file with zero bytes, which read as empty strings, so the list still ends
  // after "a".
  ASSERT_EQ(::truncate(f.c_str(), kLoFSMaxFileSize), 0);
  const LoFSCommandRead atLimit = ReadLoFSCommandFile(f);
  EXPECT_EQ(atLimit.step, 0) << atLimit.detail;
  EXPECT_EQ(atLimit.paths, std::vector<std::string>{"a"});
  ASSERT_EQ(::truncate(f.c_str(), kLoFSMaxFileSize + 1), 0);
  const LoFSCommandRead over = ReadLoFSCommandFile(f);
  EXPECT_EQ(over.step, 2);
  // One byte past kLoFSMaxFileSize is refused at step 2, before any header check.
  EXPECT_EQ(over.detail, "Size > 16777216 Can not be OK");
}

// The tunnel's checks stop at the header: a body the work timer would
// refuse still passes them; both readers agree on every header refusal.
TEST(LoFSCommandFile, HeaderChecksAloneAndAsPartOfTheRead) {
  TempDir dir;
  ::mkdir(dir.file("folder").c_str(), 0700);
  struct Case {
    std::string file;
    int header, whole;
  } cases[] = {
      {dir.file("missing"), 1, 1},
      {dir.write("empty", ""), 1, 1},
      {dir.write("short", "abc"), 6, 6},
      {dir.write("eleven", Header().substr(0, 11)), 6, 6},
      {dir.write("length", Header(kLoFSDeleteCommand, 16) + Wide(u"a")), 7, 7},
      {dir.write("code", Header(0x41) + Wide(u"a")), 8, 8},
      {dir.file("folder"), 3, 3},
      {dir.write("twelve", Header()), 0, 10},
      {dir.write("good", Header() + Wide(u"a")), 0, 0},
  };
  for (const Case& c : cases) {
    // The header-only reader accepts the file holding only a header ("twelve"), which the full
    // read refuses at step 10; every other case gets the same step from both readers.
    EXPECT_EQ(ReadLoFSCommandHeader(c.file).step, c.header) << c.file;
    EXPECT_EQ(ReadLoFSCommandFile(c.file).step, c.whole) << c.file;
  }
  // A link in the file's place is not followed.
  ASSERT_EQ(::symlink(dir.file("good").c_str(), dir.file("link").c_str()), 0);
  // A symbolic link is refused at step 3 like a folder, even though it points at a good file.
  EXPECT_EQ(ReadLoFSCommandHeader(dir.file("link")).step, 3);
  EXPECT_EQ(ReadLoFSCommandFile(dir.file("link")).step, 3);
}

}  // namespace
