/*
 * Tests IniFile, an ini reader and writer. Sections and keys match without regard to ASCII case,
 * untouched lines are saved byte for byte, and integers and yes/no values are parsed strictly. A
 * save replaces the file with a new one, leaves no temporary file behind, and is refused whenever
 * the file could not be read, is not a regular file or is too large.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "fixtures/file_size_limit.h"
#include "fixtures/temp_dir.h"

using platform::IniFile;

namespace {

// Masks with 07777 so only the permission and special bits are compared, without the file type.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counting the folder's entries shows whether a temporary file was left beside the ini.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

// A missing file reloads successfully as empty, and every read returns the default it was given.
TEST(IniFile, MissingFileReadsAsEmpty) {
  kxtest::TempDir dir;
  IniFile ini(dir.file("none.ini"));
  EXPECT_TRUE(ini.Reload());
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_FALSE(ini.SectionExists("settings"));
  EXPECT_EQ(ini.ReadString("settings", "Language", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("settings", "n", 7), 7);
  EXPECT_TRUE(ini.ReadBool("settings", "b", true));
  EXPECT_FALSE(kxtest::FileExists(dir.file("none.ini")));  // reading never creates it
}

// Sections are written in the order they were created, with a blank line between them, and
// booleans as yes/no. The error text starts as "stale" to show that a successful Save clears it.
TEST(IniFile, RoundTripThroughANewFile) {
  kxtest::TempDir dir;
  const std::string path = dir.file("user.ini");
  {
    IniFile ini(path);
    ini.WriteString("dialog settings", "font name", "Sans Serif");
    ini.WriteInteger("dialog settings", "font size", -12);
    ini.WriteBool("dialog settings", "Client does multiple connections", true);
    ini.WriteBool("dialog settings", "use the fontsetting from this ini file", false);
    ini.WriteString("Version", "Version", "6.1.119.1");
    std::string error = "stale";
    ASSERT_TRUE(ini.Save(&error)) << error;
    EXPECT_EQ(error, "");
  }
  EXPECT_EQ(kxtest::ReadFile(path),
            "[dialog settings]\n"
            "font name=Sans Serif\n"
            "font size=-12\n"
            "Client does multiple connections=yes\n"
            "use the fontsetting from this ini file=no\n"
            "\n"
            "[Version]\n"
            "Version=6.1.119.1\n");
  // A new file gets mode 0600 when Save is not given a mode.
  EXPECT_EQ(ModeOf(path), 0600u);

  IniFile back(path);
  EXPECT_EQ(back.ReadString("dialog settings", "font name", ""), "Sans Serif");
  EXPECT_EQ(back.ReadInteger("dialog settings", "font size", 0), -12);
  EXPECT_TRUE(back.ReadBool("dialog settings", "Client does multiple connections", false));
  EXPECT_FALSE(back.ReadBool("dialog settings", "use the fontsetting from this ini file", true));
  EXPECT_EQ(back.Sections(), (std::vector<std::string>{"dialog settings", "Version"}));
  EXPECT_EQ(back.Keys("Version"), std::vector<std::string>{"Version"});
}

TEST(IniFile, SectionsAndKeysIgnoreAsciiCase) {
  kxtest::TempDir dir;
  IniFile ini(dir.write("a.ini", "[Settings]\nDoSSL=YES\n"));
  EXPECT_TRUE(ini.SectionExists("settings"));
  EXPECT_TRUE(ini.ValueExists("SETTINGS", "dossl"));
  EXPECT_EQ(ini.ReadString("sEtTiNgS", "DOSSL", ""), "YES");
  // Writing with another case changes the existing key, keeping its spelling.
  ini.WriteString("settings", "dossl", "no");
  EXPECT_EQ(ini.Keys("Settings"), std::vector<std::string>{"DoSSL"});
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(kxtest::ReadFile(ini.Path()), "[Settings]\nDoSSL=no\n");
  // Only ASCII letters fold: a different non-ASCII letter is another key.
  ini.WriteString("settings", "\xC3\xA4", "1");
  EXPECT_FALSE(ini.ValueExists("settings", "\xC3\x84"));
}

// The text has no final newline and padded keys and values. Reads trim the padding, so " Mono "
// reads as Mono and "  Left = 10  " as 10.
TEST(IniFile, UntouchedLinesAndForeignSectionsKeptByteForByte) {
  kxtest::TempDir dir;
  const std::string original =
      "; written by hand\n"
      "[window]\n"
      "  Left = 10  \n"
      "Top=20\n"
      "\n"
      "# next comes the dialog\n"
      "[dialog settings]\n"
      "font name = Mono \n"
      "not a key line\n"
      "; trailing comment\n"
      "\n"
      "\n"
      "[Other]\n"
      "x=1";
  const std::string path = dir.write("u.ini", original);
  IniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("window", "Left", 0), 10);
  EXPECT_EQ(ini.ReadString("dialog settings", "font name", ""), "Mono");

  // Writing values that are already there changes nothing.
  ini.WriteInteger("window", "left", 10);
  ini.WriteString("dialog settings", "font name", "Mono");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(kxtest::ReadFile(path), original);

  // A new key goes after the section's last content line; a changed key is
  // rewritten without blanks; a new section goes to the end.
  ini.WriteString("dialog settings", "Last Connection chosen", "a.rdp");
  ini.WriteInteger("window", "Top", 25);
  ini.WriteString("New", "k", "v");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(kxtest::ReadFile(path),
            "; written by hand\n"
            "[window]\n"
            "  Left = 10  \n"
            "Top=25\n"
            "\n"
            "# next comes the dialog\n"
            "[dialog settings]\n"
            "font name = Mono \n"
            "not a key line\n"
            "Last Connection chosen=a.rdp\n"
            "; trailing comment\n"
            "\n"
            "\n"
            "[Other]\n"
            "x=1\n"
            "\n"
            "[New]\n"
            "k=v\n");
}

// The line ending is taken from the file, so the added key is written with \r\n like the others.
TEST(IniFile, CrLfInputReadAndKept) {
  kxtest::TempDir dir;
  const std::string path = dir.write("w.ini", "[settings]\r\nLanguage = de.utf.lang\r\nDoSSL=yes\r\n");
  IniFile ini(path);
  EXPECT_EQ(ini.ReadString("settings", "Language", ""), "de.utf.lang");
  EXPECT_TRUE(ini.ReadBool("settings", "DoSSL", false));
  ini.WriteString("settings", "Certificate", "c1");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(kxtest::ReadFile(path), "[settings]\r\nLanguage = de.utf.lang\r\nDoSSL=yes\r\nCertificate=c1\r\n");
}

// The three bytes before the first header are the UTF-8 byte order mark. They are skipped, so the
// section is still found.
TEST(IniFile, ByteOrderMarkBeforeFirstSection) {
  kxtest::TempDir dir;
  IniFile ini(dir.write("bom.ini", "\xEF\xBB\xBF[settings]\nLanguage=x\n"));
  EXPECT_EQ(ini.ReadString("settings", "Language", ""), "x");
}

// Only a whole decimal number, with an optional sign and surrounding blanks, parses. Hex, trailing
// text, inner blanks and values beyond int64 all give the default 99, and both int64 limits are
// accepted exactly.
TEST(IniFile, IntegerValues) {
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"12", 12},        {" 42 ", 42},         {"-7", -7},        {"+3", 3},
      {"", 99},          {"abc", 99},          {"12abc", 99},     {"1 2", 99},
      {"-", 99},         {"0x10", 99},         {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 99},             {"-9223372036854775808", INT64_MIN},
  };
  kxtest::TempDir dir;
  for (const auto& c : cases) {
    IniFile ini(dir.write("n.ini", std::string("[s]\nn=") + c.text + "\n"));
    EXPECT_EQ(ini.ReadInteger("s", "n", 99), c.expected) << "'" << c.text << "'";
  }
}

// Only "yes", in any case and trimmed, is true. The default is !expected, so a present but
// unrecognised value such as "" or "maybe" must read false, not the default.
TEST(IniFile, YesNoValues) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"yes", true}, {"Yes", true}, {"YES", true}, {" yes ", true}, {"no", false},
               {"1", false},  {"true", false}, {"maybe", false}, {"", false}, {"yess", false}};
  kxtest::TempDir dir;
  for (const auto& c : cases) {
    IniFile ini(dir.write("b.ini", std::string("[s]\nb=") + c.text + "\n"));
    EXPECT_EQ(ini.ReadBool("s", "b", !c.expected), c.expected) << "'" << c.text << "'";
  }
}

// The line breaks inside the value must not start lines in the file. After reloading, "s" is still
// the only section.
TEST(IniFile, ValueWithLineBreakCannotForgeLines) {
  kxtest::TempDir dir;
  const std::string path = dir.file("i.ini");
  IniFile ini(path);
  ini.WriteString("s", "k", "a\n[evil]\r\nx=1");
  ASSERT_TRUE(ini.Save());
  IniFile back(path);
  EXPECT_FALSE(back.SectionExists("evil"));
  EXPECT_EQ(back.Sections(), std::vector<std::string>{"s"});
}

// Both calls match names without case. Erasing [b] also drops its trailing blank line, leaving one
// blank between [a] and [c].
TEST(IniFile, DeleteKeyAndEraseSection) {
  kxtest::TempDir dir;
  const std::string path = dir.write("d.ini", "[a]\nx=1\ny=2\n\n[b]\nz=3\n\n[c]\nw=4\n");
  IniFile ini(path);
  ini.DeleteKey("A", "X");
  ini.EraseSection("B");
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(kxtest::ReadFile(path), "[a]\ny=2\n\n[c]\nw=4\n");
}

// The mode given to Save applies only to a new file. An existing file keeps its own mode, here
// 0640.
TEST(IniFile, SaveKeepsTheModeOfAnExistingFile) {
  kxtest::TempDir dir;
  const std::string path = dir.write("m.ini", "[s]\nk=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  IniFile ini(path);
  ini.WriteInteger("s", "k", 2);
  ASSERT_TRUE(ini.Save(nullptr, 0600));
  EXPECT_EQ(ModeOf(path), 0640u);

  const std::string fresh = dir.file("fresh.ini");
  IniFile other(fresh);
  other.WriteInteger("s", "k", 1);
  ASSERT_TRUE(other.Save(nullptr, 0644));
  EXPECT_EQ(ModeOf(fresh), 0644u);
  EXPECT_EQ(FilesIn(dir.path()), 2u);  // no temporary file left behind
}

// A save that would write the bytes the file holds leaves the file alone
// (same inode, no temporary file); any difference is written.
TEST(IniFile, SaveOfUnchangedContentLeavesTheFile) {
  kxtest::TempDir dir;
  const std::string path = dir.write("u.ini", "[s]\r\nk=1\r\n");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  IniFile ini(path);
  ini.WriteInteger("s", "k", 1);
  ASSERT_TRUE(ini.Save());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The same inode shows that the file was not rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(FilesIn(dir.path()), 1u);

  ini.WriteInteger("s", "k", 2);
  ASSERT_TRUE(ini.Save());
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A new inode shows the file was replaced by a fresh one, not written in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(kxtest::ReadFile(path), "[s]\r\nk=2\r\n");
}

// Save follows the link: the link stays a link and its target gets the new content.
TEST(IniFile, SaveThroughASymbolicLinkReplacesTheTarget) {
  kxtest::TempDir dir;
  const std::string target = dir.write("real.ini", "[s]\nk=1\n");
  const std::string link = dir.file("link.ini");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  IniFile ini(link);
  ini.WriteInteger("s", "k", 2);
  ASSERT_TRUE(ini.Save());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(kxtest::ReadFile(target), "[s]\nk=2\n");
}

// Both paths fail: the first because its folder is missing, the second because /proc does not
// allow creating files. The error names the file.
TEST(IniFile, SaveIntoAMissingOrUnusableFolderReported) {
  kxtest::TempDir dir;
  for (const std::string& path : {dir.file("missing-folder/u.ini"), std::string("/proc/kx-u.ini")}) {
    IniFile ini(path);
    ini.WriteString("s", "k", "v");
    std::string error;
    EXPECT_FALSE(ini.Save(&error)) << path;
    EXPECT_NE(error.find("u.ini"), std::string::npos) << error;
  }
}

TEST(IniFile, FailedWriteLeavesTheOldFileWhole) {
  kxtest::TempDir dir;
  const std::string path = dir.write("u.ini", "[s]\nk=old\n");
  IniFile ini(path);
  ini.WriteString("s", "k", std::string(100000, 'x'));
  // A file size limit makes the write fail half way.
  std::string error;
  bool saved = false;
  {
    // The limit holds only inside this block, so the reads after it work normally.
    kxtest::FileSizeLimit limit(4096);
    saved = ini.Save(&error);
  }
  EXPECT_FALSE(saved);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(kxtest::ReadFile(path), "[s]\nk=old\n");
  // The single entry shows the partly written temporary file was removed.
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST(IniFile, SaveIntoAReadOnlyFolderReported) {
  // Root is not stopped by folder permissions, so the test is skipped for it.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  kxtest::TempDir dir;
  const std::string ro = dir.path() + "/ro";
  ASSERT_TRUE(std::filesystem::create_directory(ro));
  const std::string path = dir.write("ro/u.ini", "[s]\nk=old\n");
  // Mode 0500 forbids creating any file in the folder, so no replacement can be written beside the
  // ini.
  ASSERT_EQ(chmod(ro.c_str(), 0500), 0);
  IniFile ini(path);
  ini.WriteString("s", "k", "new");
  std::string error;
  EXPECT_FALSE(ini.Save(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(kxtest::ReadFile(path), "[s]\nk=old\n");
  EXPECT_EQ(FilesIn(ro), 1u);
}

TEST(IniFile, UnreadableFileReportedByReload) {
  kxtest::TempDir dir;
  const std::string folder = dir.path() + "/sub";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  IniFile ini(folder);  // a folder cannot be read as a file
  // A folder fails Reload, and Save is refused, leaving the folder in place.
  EXPECT_FALSE(ini.Reload());
  std::string error;
  ini.WriteString("s", "k", "v");
  EXPECT_FALSE(ini.Save(&error));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// An ini that could not be read must not be saved: the save would write only
// what this program set and lose every other section of the file.
TEST(IniFile, FileThatCouldNotBeReadIsNeverOverwritten) {
  kxtest::TempDir dir;
  const std::string path = dir.path() + "/user.ini";
  ASSERT_EQ(symlink("user.ini", path.c_str()), 0);  // opening it fails (a loop), a rename would not
  IniFile ini(path);
  ini.WriteString("dialog settings", "k", "v");
  std::string error;
  EXPECT_FALSE(ini.Save(&error));
  // The link is still a link afterwards, so nothing was written through or over it.
  EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Once the file reads again, saving works.
  ASSERT_EQ(unlink(path.c_str()), 0);
  dir.write("user.ini", "[other]\na=1\n");
  // A successful Reload clears the unreadable state. The save then keeps [other] and adds the new
  // section after it.
  ASSERT_TRUE(ini.Reload());
  ini.WriteString("dialog settings", "k", "v");
  ASSERT_TRUE(ini.Save(&error)) << error;
  EXPECT_EQ(kxtest::ReadFile(path), "[other]\na=1\n\n[dialog settings]\nk=v\n");
}

namespace {

// Runs `read` while a writer waits to hand an ini text through the pipe at
// `path`, then lets the writer finish: with both ends open here its open and
// write never block.
void WithPipeWriter(const std::string& path, const std::function<void()>& read) {
  // The writer's open blocks until some reader opens the pipe, and it gives up quietly if the open
  // fails.
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string text = "[s]\nk=v\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
  read();
  // On Linux, opening a FIFO read-write with O_NONBLOCK does not block and counts as a reader,
  // which releases the writer's pending open so the join can finish.
  int both = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (both >= 0) ::close(both);
}

}  // namespace

// A settings path that is a named pipe must neither hang the start (a plain
// open waits for a writer) nor be read: only regular files are ini files.
TEST(IniFile, NamedPipeIsRefusedWithoutWaiting) {
  kxtest::TempDir dir;
  const std::string path = dir.file("user.ini");
  // This instance was loaded before the pipe existed, so its later Reload meets the pipe while the
  // fresh instance meets it at construction.
  IniFile later(path);  // loaded while there was no file
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  WithPipeWriter(path, [&] {
    IniFile ini(path);
    EXPECT_FALSE(ini.SectionExists("s"));
    ini.WriteString("s", "k", "new");
    std::string error;
    EXPECT_FALSE(ini.Save(&error));
    EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
  });
  WithPipeWriter(path, [&] {
    EXPECT_FALSE(later.Reload());
    EXPECT_FALSE(later.SectionExists("s"));
    later.WriteString("s", "k", "new");
    EXPECT_FALSE(later.Save());
  });
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The path is still a FIFO, so neither save replaced it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Links to character devices are refused on both Reload and Save, since only regular files count
// as ini files.
TEST(IniFile, DevicesAreRefused) {
  kxtest::TempDir dir;
  for (const char* device : {"/dev/null", "/dev/zero"}) {
    const std::string path = dir.file("user.ini");
    std::filesystem::remove(path);
    ASSERT_EQ(symlink(device, path.c_str()), 0);
    IniFile ini(path);
    EXPECT_FALSE(ini.Reload()) << device;
    ini.WriteString("s", "k", "v");
    EXPECT_FALSE(ini.Save()) << device;
  }
}

// A file beyond the size limit is not loaded (and so never saved over).
TEST(IniFile, OversizedFileIsRefused) {
  kxtest::TempDir dir;
  const std::string path = dir.write("user.ini", "[s]\nk=v\n");
  // Extending the file to one byte past kMaxFileSize makes Reload refuse it.
  ASSERT_EQ(truncate(path.c_str(), IniFile::kMaxFileSize + 1), 0);  // the rest reads as zero bytes
  IniFile ini(path);
  EXPECT_FALSE(ini.Reload());
  EXPECT_FALSE(ini.SectionExists("s"));
  ini.WriteString("t", "k", "v");
  EXPECT_FALSE(ini.Save());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The size is unchanged, so the refused save did not touch the file.
  EXPECT_EQ(st.st_size, IniFile::kMaxFileSize + 1);
}
