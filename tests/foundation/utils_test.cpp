/*
 * Tests the foundation utilities: path delimiters, Windows name checks, splitting farm-list lines,
 * short hex and text formats, moving and copying files with result codes, and the DirFindFirst,
 * DirFindNext and DirFindClose listing over a TSearchRec. Tests that depend on permissions run the
 * call in a forked child through RunUnprivileged, which drops root rights so access checks apply.
 * They compare the child's exit byte with the expected code. Helpers read and set file times, make
 * folders with exact modes, and list names through the listing API itself.
 */
#include "foundation/utils.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace {

using kxtest::FileExists;
using kxtest::ReadFile;
using kxtest::TempDir;

int64_t MtimeOf(const std::string& path) {
  struct stat st;
  // Returns -1 when stat fails, so a missing file never matches an expected time.
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

void SetTimes(const std::string& path, int64_t atime, int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(atime);
  // Nanoseconds are set to zero so the seconds read back by stat match exactly; a failing ASSERT
  // here returns only from this helper, not from the calling test.
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void MakeFolder(const std::string& path, mode_t mode) {
  // The folder is created private and then given its exact mode, because mkdir's mode would be
  // reduced by umask.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // chmod is not masked by umask
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  TSearchRec rec;
  // The listing API reports "." and "..", so every set built here contains them.
  for (int rc = DirFindFirst(folder, faAnyFile, rec); rc == 0; rc = DirFindNext(rec))
    names.insert(rec.Name);
  return names;
}

// Runs body in a child process without root rights, so that permission
// checks apply also when the tests run as root. The exit code is the low
// byte of body's result.
int RunUnprivileged(const std::function<int()>& body, bool dropRights = true) {
  pid_t pid = fork();
  if (pid == 0) {
    if (dropRights && geteuid() == 0) {
      // Exit code 200 marks a failure to drop rights; groups are cleared before the group and user
      // ids change.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
    }
    // Only the low byte survives as the exit status, so callers compare against the expected code
    // masked with 0xFF.
    _exit(body() & 0xFF);
  }
  int status = 0;
  // -1000 covers fork failure, wait failure and a child ended by a signal; it can never equal an
  // exit byte from 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1000;
  return WEXITSTATUS(status);
}

// A temp folder that a child without root rights may enter.
struct SharedTempDir : TempDir {
  // The mode is widened to 0755 so a child without root rights can reach files inside; the chmod
  // result is not checked.
  SharedTempDir() { chmod(path().c_str(), 0755); }
};

// --- path delimiters --------------------------------------------------------------

TEST(UtilsPath, AddPathDelimiter) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "a/"},
      {"a/", "a/"},
      {"/home/user", "/home/user/"},
      {"a\\b", "a/b/"},
      {"a\\", "a/"},
      {"C:\\Users\\x\\", "C:/Users/x/"},
      {"/home/J\xC3\xBCrgen", "/home/J\xC3\xBCrgen/"},  // ends in a two-byte character
      {"/tmp/\xE2\x82\xAC", "/tmp/\xE2\x82\xAC/"},      // ends in a three-byte character
  };
  // A "/" is always added except when one is already there; backslashes become "/", an empty path
  // becomes "/", and the last byte of a multi-byte character is never taken for a delimiter.
  for (const auto& row : rows) EXPECT_EQ(AddPathDelimiter(row.in), row.out) << row.in;
}

TEST(UtilsPath, StripPathDelimiter) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"\\\\", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"/home/user///", "/home/user"},
      {"a\\b\\", "a/b"},
      {"/h\xC3\xA9llo/w\xC3\xB6rld/", "/h\xC3\xA9llo/w\xC3\xB6rld"},
      {"/x/\xC3\xBC/", "/x/\xC3\xBC"},
      {"\xC3\xBC/\xC3\xBC", "\xC3\xBC/\xC3\xBC"},  // a "/" inside stays
  };
  // All trailing delimiters of either kind are removed, but a path made only of delimiters keeps a
  // single "/".
  for (const auto& row : rows) EXPECT_EQ(StripPathDelimiter(row.in), row.out) << row.in;
}

TEST(UtilsPath, SlashConversions) {
  // Only delimiter bytes are replaced; the bytes of multi-byte characters pass through unchanged
  // in both directions.
  EXPECT_EQ(SlashToBackslash("/home/J\xC3\xBCrgen/\xE2\x82\xAC/x"),
            "\\home\\J\xC3\xBCrgen\\\xE2\x82\xAC\\x");
  EXPECT_EQ(SlashToBackslash("\xC3\xA4\xC3\xB6/"), "\xC3\xA4\xC3\xB6\\");
  EXPECT_EQ(SlashToBackslash(""), "");
  EXPECT_EQ(BackslashToSlash("C:\\a\\\xC3\xBC\\"), "C:/a/\xC3\xBC/");
  EXPECT_EQ(BackslashToSlash("no delimiters"), "no delimiters");
}

// --- Windows names ------------------------------------------------------------------

TEST(UtilsName, ValidateWindowsFileName) {
  const struct {
    std::string name;
    int32_t code;
  } rows[] = {
      {"", 1},
      {"a<b", 2},
      {"a>b", 2},
      {"a:b", 2},
      {"a\"b", 2},
      {"a/b", 2},
      {"a\\b", 2},
      {"a|b", 2},
      {"a?b", 2},
      {"a*b", 2},
      {"<\x01", 2},  // rule 2 comes before rule 3
      {std::string("a\x01"), 3},
      {std::string("tab\there"), 3},
      {std::string("\x1F."), 3},
      {"con", 4},
      {"CON", 4},
      {"Prn", 4},
      {"aux", 4},
      {"NUL", 4},
      {"com1", 4},
      {"COM9", 4},
      {"lpt1", 4},
      {"LPT9", 4},
      {"Com1.txt", 5},
      {"nul.tar.gz", 5},
      {"lpt9.x", 5},
      {"CON.", 5},  // rule 5 comes before rule 6
      {"aux.\x7F", 5},
      {"name.", 6},
      {".", 6},
      {"..", 6},
      {"a\x7F", 7},
      {"con\x7F", 7},
      {"COM10", 0},
      {"COM0", 0},
      {"CONSOLE", 0},
      {"xcon", 0},
      {"con_file.txt", 0},
      {".profile", 0},
      {"report 2015.pdf", 0},
      {"\xC3\xBC\xC3\xA4.txt", 0},  // bytes of multi-byte characters are fine
  };
  // Codes from the table: 1 empty, 2 one of the reserved punctuation marks, 3 a byte below 0x20, 4
  // a reserved device name in any case, 5 such a name followed by an extension, 6 a name ending in
  // ".", 7 a byte 0x7F, 0 valid. Lower codes win when several apply. COM0, COM10 and names that
  // only contain a device name are valid.
  for (const auto& row : rows) EXPECT_EQ(ValidateWindowsFileName(row.name), row.code) << row.name;
}

// --- farm-list lines --------------------------------------------------------------------

TEST(UtilsSplit, SixFields) {
  const struct {
    const char* line;
    bool result;
    const char* fields[6];
  } rows[] = {
      {"a b c", true, {"a", "b", "c", "p4", "p5", "p6"}},
      {"# comment line", false, {"p1", "p2", "p3", "p4", "p5", "p6"}},
      {"#", false, {"p1", "p2", "p3", "p4", "p5", "p6"}},
      {"EOF", false, {"p1", "p2", "p3", "p4", "p5", "p6"}},
      {"EOF and more", false, {"p1", "p2", "p3", "p4", "p5", "p6"}},
      {"EOFX", false, {"p1", "p2", "p3", "p4", "p5", "p6"}},
      {"single", false, {"single", "p2", "p3", "p4", "p5", "p6"}},
      {"", false, {"", "p2", "p3", "p4", "p5", "p6"}},
      {"a  b", true, {"a", "", "b", "p4", "p5", "p6"}},
      {"a b ", true, {"a", "b", "", "p4", "p5", "p6"}},
      {" x", true, {"", "x", "p3", "p4", "p5", "p6"}},
      {"a b c d e f", true, {"a", "b", "c", "d", "e", "f"}},
      {"1 2 3 4 5 6 7 8", true, {"1", "2", "3", "4", "5", "6 7 8"}},
      {"1 2 3 4 5 ", true, {"1", "2", "3", "4", "5", ""}},
      {"a\tb c", true, {"a\tb", "c", "p3", "p4", "p5", "p6"}},  // tabs do not separate
      {"x #y", true, {"x", "#y", "p3", "p4", "p5", "p6"}},
      {" EOF", true, {"", "EOF", "p3", "p4", "p5", "p6"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // The p-values show which fields the function writes and which it leaves alone.
    std::string f[6] = {"p1", "p2", "p3", "p4", "p5", "p6"};
    // Fields are split at single spaces only, so two spaces give an empty field and a tab stays
    // inside its field. The sixth field takes the rest of the line, and fields past those found
    // are untouched. Lines starting with "#" or "EOF" (even "EOFX") return false and write
    // nothing, while a line without a space returns false but still sets the first field.
    EXPECT_EQ(SplitLineSixFields(row.line, f[0], f[1], f[2], f[3], f[4], f[5]), row.result);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f[i], row.fields[i]) << "field " << i + 1;
  }
}

// --- short texts ---------------------------------------------------------------------------

TEST(UtilsText, HexAndBool) {
  EXPECT_EQ(ByteToHex(0), "00");
  EXPECT_EQ(ByteToHex(0xAB), "AB");
  EXPECT_EQ(ByteToHex(0x0F), "0F");
  EXPECT_EQ(WordToHex(0x00F3), "00F3");
  EXPECT_EQ(WordToHex(0xFFFF), "FFFF");
  EXPECT_EQ(LongToHex(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(LongToHex(0x1A), "0000001A");
  EXPECT_EQ(Int64ToDottedHex(0x0123456789ABCDEFULL), "01234567.89ABCDEF");
  EXPECT_EQ(Int64ToDottedHex(1), "00000000.00000001");
  // Hex digits are uppercase and padded to the full width; the 64-bit form prints the two 32-bit
  // halves joined by a dot.
  EXPECT_EQ(Int64ToDottedHex(static_cast<uint64_t>(int64_t{-1})), "FFFFFFFF.FFFFFFFF");
  EXPECT_EQ(LowByte(0x1234), 0x34);
  EXPECT_EQ(BoolToText(true), "true");
  EXPECT_EQ(BoolToText(false), "false");
}

TEST(UtilsText, MakeSafeName) {
  EXPECT_EQ(MakeSafeName("john.doe-1"), "john_doe_1");
  // Every byte that is not an ASCII letter or digit becomes "_", so each two-byte character gives
  // two of them.
  EXPECT_EQ(MakeSafeName("J\xC3\xB6rg M\xC3\xBCller"), "J__rg_M__ller");  // two "_" per character
  EXPECT_EQ(MakeSafeName("AZaz09"), "AZaz09");
  EXPECT_EQ(MakeSafeName(""), "");
  // The length-3 constructor keeps the inner NUL byte, which also becomes "_".
  EXPECT_EQ(MakeSafeName(std::string("a\0b", 3)), "a_b");
}

TEST(UtilsText, FormatMaxFileSize) {
  const struct {
    bool unlimited;
    uint16_t value, unit;
    const char* text;
  } rows[] = {
      {true, 5, 1, "unlimited"},
      {false, 5, 1, "5MB (5242880 bytes)"},
      {false, 100, 0, "100kB (102400 bytes)"},
      {false, 0, 0, "0kB (0 bytes)"},
      {false, 2, 2, "2GB (2147483648 bytes)"},
      {false, 65535, 2, "65535GB (70367670435840 bytes)"},  // needs 64 bits
      {false, 7, 9, "7MB (1073741824 bytes)"},              // unknown unit
  };
  // Units 0, 1 and 2 give kB, MB and GB in powers of 1024: 100 kB is 102400 bytes, and 65535 GB is
  // 70367670435840 bytes, which does not fit in 32 bits.
  for (const auto& row : rows)
    EXPECT_EQ(FormatMaxFileSize(row.unlimited, row.value, row.unit), row.text) << row.text;
}

TEST(UtilsText, OsErrors) {
  EXPECT_EQ(OsErrorText(2), "No such file or directory [2]");
  EXPECT_EQ(OsErrorText(13), "Permission denied [13]");
  // The code is taken as unsigned, so -1 appears in brackets as 4294967295; the 13 characters
  // checked are the space, both brackets and 10 digits.
  const std::string minusOne = OsErrorText(static_cast<uint32_t>(-1));
  EXPECT_EQ(minusOne.substr(minusOne.size() - 13), " [4294967295]") << minusOne;
  TempDir dir;
  EXPECT_LT(open(dir.file("missing").c_str(), O_RDONLY | O_CLOEXEC), 0);
  // LastOsError is read right after the failed open, before any other call can change errno.
  EXPECT_EQ(LastOsError(), ENOENT);
}

TEST(UtilsFile, GetFileSize64) {
  TempDir dir;
  EXPECT_EQ(GetFileSize64(dir.write("five", "12345")), 5);
  EXPECT_EQ(GetFileSize64(dir.write("empty", "")), 0);
  // A missing file gives -1, which keeps it distinct from an empty file's 0.
  EXPECT_EQ(GetFileSize64(dir.file("missing")), -1);
}

// --- moving files ------------------------------------------------------------------------

TEST(UtilsMove, RenamesInsideFolder) {
  TempDir dir;
  const std::string src = dir.write("a.txt", "alpha");
  SetTimes(src, 1000000000, 1100000000);
  // A move within one folder keeps the modification time set just before.
  EXPECT_EQ(MoveFileOrCopy(src, dir.file("b.txt")), kFileOk);
  EXPECT_FALSE(FileExists(src));
  EXPECT_EQ(ReadFile(dir.file("b.txt")), "alpha");
  EXPECT_EQ(MtimeOf(dir.file("b.txt")), 1100000000);
}

TEST(UtilsMove, FolderWithTrailingDelimiters) {
  TempDir dir;
  dir.write("d1/inner.txt", "x");
  // Trailing delimiters of either kind are dropped from both paths before the folder is moved.
  EXPECT_EQ(MoveFileOrCopy(dir.file("d1//"), dir.path() + "\\d2\\"), kFileOk);
  EXPECT_EQ(ReadFile(dir.file("d2/inner.txt")), "x");
  EXPECT_FALSE(FileExists(dir.file("d1")));
}

TEST(UtilsMove, MissingSource) {
  TempDir dir;
  EXPECT_EQ(MoveFileOrCopy(dir.file("missing"), dir.file("t")), kFileMissing);
  EXPECT_FALSE(FileExists(dir.file("t")));
}

TEST(UtilsMove, OntoExistingFileCopiesAndDeletesSource) {
  TempDir dir;
  const std::string src = dir.write("new.txt", "new content");
  const std::string dst = dir.write("old.txt", "old");
  SetTimes(src, 1200000000, 1300000000);
  EXPECT_EQ(MoveFileOrCopy(src, dst), kFileOk);
  EXPECT_FALSE(FileExists(src));
  EXPECT_EQ(ReadFile(dst), "new content");
  EXPECT_EQ(MtimeOf(dst), 1300000000);
  // Replacing an existing file keeps the source's time and removes the source, and no temporary
  // file remains in the folder.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".", "..", "old.txt"}));  // no work file left
}

TEST(UtilsMove, NamesDifferingOnlyInCaseAreNotMoved) {
  TempDir dir;
  const std::string src = dir.write("File.TXT", "x");
  // A target differing only in case, and the source itself, give kFileFailed; the source keeps its
  // content.
  EXPECT_EQ(MoveFileOrCopy(src, dir.file("file.txt")), kFileFailed);
  EXPECT_EQ(MoveFileOrCopy(src, src), kFileFailed);
  EXPECT_EQ(ReadFile(src), "x");
  EXPECT_FALSE(FileExists(dir.file("file.txt")));

  // Other spellings of the same file are refused the same way, never emptied or removed.
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  // Spellings through "/./", a doubled delimiter, and a symbolic link to the folder all name the
  // source, and each is refused without changing it.
  for (const std::string& other : {dir.path() + "/./File.TXT", dir.path() + "//File.TXT", dir.file("link/File.TXT")}) {
    EXPECT_EQ(MoveFileOrCopy(src, other), kFileFailed) << other;
    EXPECT_EQ(ReadFile(src), "x") << other;
  }
}

TEST(UtilsMove, FolderOntoExistingTarget) {
  TempDir dir;
  dir.write("src/f", "x");
  dir.write("dst/g", "y");
  // A folder onto an existing target gives kFileIsFolder, and neither tree changes.
  EXPECT_EQ(MoveFileOrCopy(dir.file("src"), dir.file("dst")), kFileIsFolder);
  EXPECT_EQ(ReadFile(dir.file("src/f")), "x");
  EXPECT_EQ(ReadFile(dir.file("dst/g")), "y");
}

TEST(UtilsMove, FileOntoExistingFolderFails) {
  TempDir dir;
  const std::string src = dir.write("f.txt", "x");
  dir.write("folder/keep", "k");
  // A file onto an existing folder fails, and nothing is moved into the folder or removed next to
  // it.
  EXPECT_EQ(MoveFileOrCopy(src, dir.file("folder")), kFileFailed);
  EXPECT_EQ(ReadFile(src), "x");
  EXPECT_EQ(Names(dir.file("folder")), (std::set<std::string>{".", "..", "keep"}));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".", "..", "f.txt", "folder"}));
}

TEST(UtilsMove, AcrossFileSystemsCopiesKeepingTimes) {
  char shm[] = "/dev/shm/kxtest-XXXXXX";
  // /dev/shm serves as a second file system; the test is skipped when it is missing or shares a
  // device with the temp folder.
  if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  struct stat a, b;
  if (stat(shm, &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    rmdir(shm);
    GTEST_SKIP() << "temp folders share one file system";
  }
  const std::string src = dir.write("cross.txt", std::string(300000, 'z'));
  SetTimes(src, 1400000000, 1500000000);
  const std::string dst = std::string(shm) + "/cross.txt";
  // Across file systems the data is copied, the modification time is kept and the source is
  // deleted.
  EXPECT_EQ(MoveFileOrCopy(src, dst), kFileOk);
  EXPECT_FALSE(FileExists(src));
  EXPECT_EQ(ReadFile(dst), std::string(300000, 'z'));
  EXPECT_EQ(MtimeOf(dst), 1500000000);
  // The target lives outside the temp folder, so it is removed by hand.
  unlink(dst.c_str());
  rmdir(shm);
}

TEST(UtilsMove, UnwritableDestination) {
  SharedTempDir dir;
  MakeFolder(dir.file("src"), 0777);
  MakeFolder(dir.file("locked"), 0555);
  const std::string src = dir.write("src/f.txt", "data");
  chmod(src.c_str(), 0666);
  const std::string dst = dir.file("locked/f.txt");
  // A folder with mode 0555 denies creation to the unprivileged child, so the move fails and
  // nothing appears at the target.
  EXPECT_EQ(RunUnprivileged([&] { return MoveFileOrCopy(src, dst); }), kFileFailed & 0xFF);
  EXPECT_EQ(ReadFile(src), "data");
  EXPECT_FALSE(FileExists(dst));
}

TEST(UtilsMove, CopyTakenBackWhenSourceCannotBeDeleted) {
  // The source folder is read-only: the rename fails, the copy succeeds, the
  // source stays, so the copy must not stay as well.
  SharedTempDir dir;
  // Mode 0755 lets the unprivileged child read the file but not remove it from the folder, while
  // "out" accepts the copy.
  MakeFolder(dir.file("ro"), 0755);
  MakeFolder(dir.file("out"), 0777);
  const std::string src = dir.write("ro/f.txt", "data");
  chmod(src.c_str(), 0644);
  const std::string dst = dir.file("out/f.txt");
  EXPECT_EQ(RunUnprivileged([&] { return MoveFileOrCopy(src, dst); }), kFileFailed & 0xFF);
  EXPECT_EQ(ReadFile(src), "data");
  // Only "." and ".." remain in "out", so the copy made before the failed delete was removed.
  EXPECT_EQ(Names(dir.file("out")), (std::set<std::string>{".", ".."}));
}

// --- copying files --------------------------------------------------------------------------

TEST(UtilsCopy, CopiesContentAndTimes) {
  TempDir dir;
  std::string big;
  // 400000 bytes of a varying pattern, so that a misplaced or repeated chunk would not compare
  // equal.
  for (int i = 0; i < 400000; ++i) big.push_back(static_cast<char>(i * 7 + i / 251));
  const std::string src = dir.write("big.bin", big);
  chmod(src.c_str(), 0640);
  SetTimes(src, 1234567890, 1334567890);
  const std::string dst = dir.file("copy.bin");
  EXPECT_EQ(CopyFileWithCode(src, dst), kFileOk);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);  // before reading moves the access time
  EXPECT_EQ(st.st_atime, 1234567890);
  EXPECT_EQ(st.st_mtime, 1334567890);
  // Besides content and both times, the permission bits 0640 are carried to the copy.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(dst), big);
  // Reading the source back confirms that the copy left it unchanged.
  EXPECT_EQ(ReadFile(src), big);
}

// A private key copied from a readable source is never readable by others,
// not even for a moment: the new file is made with the mode asked for.
TEST(UtilsCopy, WithModeGivesTheNewFileThatMode) {
  TempDir dir;
  // With umask 022, the 0600 mode checked below is the one passed in and not a masked default; the
  // existing target starts at 0666.
  const mode_t oldMask = umask(022);
  const std::string src = dir.write("k.key", "secret");
  chmod(src.c_str(), 0644);
  const std::string dst = dir.write("copy.key", "old");
  chmod(dst.c_str(), 0666);
  EXPECT_EQ(CopyFileWithMode(src, dst, 0600), kFileOk);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dst), "secret");
  // A missing source gives kFileMissing even with a mode given.
  EXPECT_EQ(CopyFileWithMode(dir.file("missing"), dst, 0600), kFileMissing);
  umask(oldMask);
}

TEST(UtilsCopy, EmptyFileAndExistingTarget) {
  TempDir dir;
  const std::string src = dir.write("empty", "");
  const std::string dst = dir.write("target", "previous content");
  // An empty source truncates an existing target to empty.
  EXPECT_EQ(CopyFileWithCode(src, dst), kFileOk);
  EXPECT_EQ(ReadFile(dst), "");
}

TEST(UtilsCopy, OntoItselfKeepsContent) {
  TempDir dir;
  const std::string src = dir.write("self", "keep me");
  // Copying a file onto itself returns kFileOk and must not truncate it.
  EXPECT_EQ(CopyFileWithCode(src, src), kFileOk);
  EXPECT_EQ(ReadFile(src), "keep me");
}

TEST(UtilsCopy, ResultCodes) {
  TempDir dir;
  const std::string src = dir.write("f", "x");
  dir.write("folder/inner", "y");
  // Problems with the source give the module's codes, while a failure to open the target returns
  // the raw errno value.
  EXPECT_EQ(CopyFileWithCode(dir.file("missing"), dir.file("t")), kFileMissing);
  EXPECT_EQ(CopyFileWithCode(dir.file("folder"), dir.file("t")), kFileIsFolder);
  EXPECT_EQ(CopyFileWithCode(src, dir.file("no/such/folder/t")), ENOENT);
  EXPECT_EQ(CopyFileWithCode(src, dir.file("folder")), EISDIR);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A FIFO source is rejected with EINVAL instead of blocking while waiting for a writer.
  EXPECT_EQ(CopyFileWithCode(dir.file("fifo"), dir.file("t")), EINVAL);  // and does not hang
  EXPECT_FALSE(FileExists(dir.file("t")));
  // None of the failed calls leaves a file behind.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".", "..", "f", "folder", "fifo"}));
  EXPECT_EQ(Names(dir.file("folder")), (std::set<std::string>{".", "..", "inner"}));
}

TEST(UtilsCopy, UnwritableDestination) {
  SharedTempDir dir;
  MakeFolder(dir.file("locked"), 0555);
  const std::string src = dir.write("f", "x");
  chmod(src.c_str(), 0644);
  // The raw EACCES value comes back as the child's exit byte, and no target is created.
  EXPECT_EQ(RunUnprivileged([&] { return CopyFileWithCode(src, dir.file("locked/f")); }), EACCES);
  EXPECT_FALSE(FileExists(dir.file("locked/f")));
}

TEST(UtilsCopy, FailedWriteLeavesExistingTargetWhole) {
  // A file size limit makes the copy fail part way, as a full disk would.
  TempDir dir;
  const std::string src = dir.write("big", std::string(200000, 'b'));
  const std::string dst = dir.write("target", "precious");
  const int code = RunUnprivileged([&] {
    // SIGXFSZ is ignored so that writing past the limit fails with EFBIG instead of ending the
    // child; root rights are kept because only the size limit matters.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    return CopyFileWithCode(src, dst);
  }, /*dropRights=*/false);
  EXPECT_EQ(code, EFBIG);
  EXPECT_EQ(ReadFile(dst), "precious");
  // The target keeps its old content and no work file is left, even though the write failed part
  // way.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".", "..", "big", "target"}));
}

// --- directory listing ---------------------------------------------------------------------

struct Entry {
  int32_t attr;
  int64_t size;
  int64_t time;
};

// Collects every entry and reports any name listed twice. It also checks the end of the listing:
// kFileMissing at the end, the same code on another DirFindNext, and 22 after DirFindClose. The
// first call's code goes to firstCode when one is given.
std::map<std::string, Entry> List(const std::string& folder, int32_t* firstCode = nullptr) {
  std::map<std::string, Entry> entries;
  TSearchRec rec;
  int rc = DirFindFirst(folder, faAnyFile, rec);
  if (firstCode) *firstCode = rc;
  for (; rc == 0; rc = DirFindNext(rec)) {
    EXPECT_EQ(entries.count(rec.Name), 0u) << "listed twice: " << rec.Name;
    entries[rec.Name] = {rec.Attr, rec.Size, rec.Time};
  }
  EXPECT_EQ(rc, kFileMissing);
  EXPECT_EQ(DirFindNext(rec), kFileMissing);  // stays at the end
  DirFindClose(rec);
  EXPECT_EQ(DirFindNext(rec), 22);
  return entries;
}

TEST(UtilsDir, ListsEveryEntryWithAttributes) {
  TempDir dir;
  const std::string a = dir.write("a.txt", "12345");
  SetTimes(a, 1000, 1420070400);
  dir.write(".profile", "p");
  dir.write("sub/deeper.txt", "not listed");
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  auto entries = List(dir.path());
  // Six entries: ".", "..", a.txt, .profile, sub and dangling; files inside sub are not listed.
  EXPECT_EQ(entries.size(), 6u);
  ASSERT_EQ(entries.count("."), 1u);
  ASSERT_EQ(entries.count(".."), 1u);
  // "." and ".." are plain directories even though they start with a dot, while other dot names
  // get faHidden.
  EXPECT_EQ(entries["."].attr, faDirectory);  // not hidden
  EXPECT_EQ(entries[".."].attr, faDirectory);
  EXPECT_EQ(entries["a.txt"].attr, 0);
  EXPECT_EQ(entries["a.txt"].size, 5);
  // The time field is the modification time; the access time set to 1000 is ignored.
  EXPECT_EQ(entries["a.txt"].time, 1420070400);
  EXPECT_EQ(entries[".profile"].attr, faHidden);
  EXPECT_EQ(entries[".profile"].size, 1);
  EXPECT_EQ(entries["sub"].attr, faDirectory);
  // A dangling link cannot be followed, so it is listed with zero attributes, size and time.
  EXPECT_EQ(entries["dangling"].attr, 0);  // status unreadable: no time, no size
  EXPECT_EQ(entries["dangling"].size, 0);
  EXPECT_EQ(entries["dangling"].time, 0);
  EXPECT_EQ(entries.count("deeper.txt"), 0u);
}

TEST(UtilsDir, PathWithDelimiterAndRecordFields) {
  TempDir dir;
  dir.write("only", "x");
  TSearchRec rec;
  const std::string path = dir.path() + "/";
  // The mask 0 still lists the file, and Path keeps the delimiter exactly as passed.
  ASSERT_EQ(DirFindFirst(path, 0, rec), 0);  // the mask is ignored
  EXPECT_EQ(rec.Path, path);
  EXPECT_NE(rec.FindHandle, nullptr);
  DirFindClose(rec);
  // Closing clears FindHandle, so a second close does nothing and DirFindNext then returns 22.
  EXPECT_EQ(rec.FindHandle, nullptr);
  DirFindClose(rec);  // closing twice is harmless
  EXPECT_EQ(DirFindNext(rec), 22);
}

TEST(UtilsDir, ManyEntriesNeedSeveralReads) {
  TempDir dir;
  std::set<std::string> want = {".", ".."};
  for (int i = 0; i < 700; ++i) {
    // 700 names of more than 120 bytes each; List also fails the test if any of them is reported
    // twice.
    const std::string name = "entry_" + std::to_string(i) + "_" + std::string(120, 'n');
    dir.write(name, "");
    want.insert(name);
  }
  auto entries = List(dir.path());
  std::set<std::string> got;
  for (const auto& [name, e] : entries) got.insert(name);
  EXPECT_EQ(got, want);
}

TEST(UtilsDir, FirstResultCodes) {
  SharedTempDir dir;
  const std::string file = dir.write("file", "x");
  TSearchRec rec;
  rec.Name = "stale";
  // A missing folder gives 2 and clears the record first, so the stale name is gone even on
  // failure.
  EXPECT_EQ(DirFindFirst(dir.file("missing"), faAnyFile, rec), 2);
  EXPECT_EQ(rec.Name, "");  // the record is cleared first
  // A file path instead of a folder gives 20, and DirFindNext after a failed first call gives 22.
  EXPECT_EQ(DirFindFirst(file, faAnyFile, rec), 20);
  EXPECT_EQ(DirFindNext(rec), 22);
  // Mode 0311 lets others enter the folder but not read it, so the unprivileged child gets 13 from
  // DirFindFirst.
  MakeFolder(dir.file("closed"), 0311);
  const std::string closed = dir.file("closed");
  EXPECT_EQ(RunUnprivileged([&] {
              TSearchRec r;
              return DirFindFirst(closed, faAnyFile, r);
            }),
            13);
}

TEST(UtilsDir, ReadOnlyBit) {
  SharedTempDir dir;
  MakeFolder(dir.file("list"), 0755);
  const std::string ro = dir.write("list/readonly", "r");
  const std::string rw = dir.write("list/writable", "w");
  const std::string none = dir.write("list/unreadable", "n");
  chmod(ro.c_str(), 0444);
  chmod(rw.c_str(), 0666);
  chmod(none.c_str(), 0000);
  const std::string folder = dir.file("list");
  // Bit 0: readonly has the bit; bit 1: writable lacks it; bit 2: unreadable lacks it.
  const int flags = RunUnprivileged([&] {
    int result = 0;
    TSearchRec rec;
    for (int rc = DirFindFirst(folder, faAnyFile, rec); rc == 0; rc = DirFindNext(rec)) {
      const bool readOnly = (rec.Attr & faReadOnly) != 0;
      if (rec.Name == "readonly" && readOnly) result |= 1;
      if (rec.Name == "writable" && !readOnly) result |= 2;
      if (rec.Name == "unreadable" && !readOnly) result |= 4;
    }
    return result;
  });
  EXPECT_EQ(flags, 7);
}

}  // namespace
