/*
 * Tests for the support archive. Pressing the zip button, or calling CreateSupportZip, should pack
 * only the top-level .log files and qor.ini from the application folder, leave out every line
 * holding a password, and remove its private copies afterwards. The real unzip program reads each
 * archive back, so the checks see what a user would get. WriteAppFolder hides canary strings in
 * every place that must stay out. The filter tests call CopyWithoutPasswordLines directly to check
 * the line rules, the kept modification time and its refusal to write through a link.
 */
#include "session/support_zip.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "platform/child_process.h"
#include "window_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Runs "unzip" with the given arguments, with no stdin pipe and a limit of 20000 passed to
// RunAndCollect, and returns what the child printed.
std::string RunUnzip(const Lines& args) {
  platform::ChildOptions options;
  options.argv = {"unzip"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinPipe = false;
  return platform::ChildProcess::RunAndCollect(options, 20000);
}

// The entry names of an archive (real unzip), sorted.
Lines Entries(const std::string& archive) {
  // With -Z1, unzip prints one entry name per line and nothing else.
  const std::string out = RunUnzip({"-Z1", archive});
  Lines names;
  size_t start = 0;
  // Splits on '\n' and skips empty pieces. A last name with no line end still counts because end
  // falls back to out.size(). For example, "b\na\n" gives {"b","a"} before sorting.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) names.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  // Sorted so that the checks do not depend on the order of entries in the archive.
  std::sort(names.begin(), names.end());
  return names;
}

// Everything the archive holds, unpacked.
std::string AllContent(const std::string& archive) { return RunUnzip({"-p", archive}); }

// The order is whatever directory_iterator yields, so the tests only use this to check for
// emptiness.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

class SupportZipTest : public kxtest::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();  // TMP is the fixture's tmp_
    // The result is ignored, so a folder that already exists does no harm.
    mkdir(AppDir().c_str(), 0700);
  }
  // This is where the archive lands when no user-dirs desktop folder is set, as the desktop test
  // shows by checking that this path stays absent.
  std::string Archive() const { return home_.path() + "/Client_VerudiduZirazaSupport.zip"; }

  // An application folder with secrets in every place they could hide.
  void WriteAppFolder() {
    // Two of the four lines hold "password" in different letter cases, so the count logged below
    // is 2.
    home_.write("rdpAppDir/VerudiduZiraza_Velox.log",
                "12:00:00.000|I|tunnel started\r\n"
                "12:00:01.000|I|password 51:s:CANARY\r\n"
                "12:00:02.000|I|Some PassWord=CANARY_MIXED\r\n"
                "12:00:03.000|I|tunnel ended\r\n");
    home_.write("rdpAppDir/qor.ini",
                "[dialog settings]\nquery OS and files for versions=no\n[Client Update]\n"
                "ProxyPassword=CANARY_INI\nAccept=yes\n");
    home_.write("rdpAppDir/Client_alpha.key", "KEY_CANARY\n");
    home_.write("rdpAppDir/certs/Client_alpha.crt", "CERT_CANARY\n");
    home_.write("rdpAppDir/certs/inside.log", "SUBFOLDER_CANARY\n");
    home_.write("rdpAppDir/.hidden.log", "HIDDEN_CANARY\n");
    home_.write("rdpAppDir/notes.txt", "TXT_CANARY\n");
    // The link gets a .log name but points into a separate temp folder, so following it would leak
    // LINK_CANARY.
    const std::string outside = outside_.write("secret.txt", "LINK_CANARY\n");
    ASSERT_EQ(symlink(outside.c_str(), (AppDir() + "/link.log").c_str()), 0);
  }

  // Kept apart from home_ so that the symlink target lies outside the application folder.
  kxtest::TempDir outside_;
};

TEST_F(SupportZipTest, PacksLogsAndInisWithoutAnySecret) {
  WriteAppFolder();
  Tform_XClient& w = Make();
  w.bn_ZipClick();

  ASSERT_TRUE(kxtest::FileExists(Archive()));
  EXPECT_EQ(Entries(Archive()), (Lines{"VerudiduZiraza_Velox.log", "qor.ini"}));
  const std::string content = AllContent(Archive());
  EXPECT_NE(content.find("tunnel started\r\n"), std::string::npos);
  EXPECT_NE(content.find("tunnel ended"), std::string::npos);
  EXPECT_NE(content.find("[Client Update]\nAccept=yes"), std::string::npos);
  // The canary is checked in both the unpacked text and the raw archive bytes.
  EXPECT_EQ(content.find("CANARY"), std::string::npos) << content;
  EXPECT_EQ(kxtest::ReadFile(Archive()).find("CANARY"), std::string::npos);
  // The originals are untouched.
  EXPECT_NE(kxtest::ReadFile(AppDir() + "/qor.ini").find("CANARY_INI"), std::string::npos);

  // Counts the two dropped log lines from WriteAppFolder: "password 51:s:CANARY" and "Some
  // PassWord=CANARY_MIXED".
  EXPECT_EQ(CountLog("ZIP: VerudiduZiraza_Velox.log: 2 line(s) holding a password left out"), 1);
  EXPECT_EQ(CountLog("ZIP: qor.ini: 1 line(s) holding a password left out"), 1);
  // The wrapper's lines are logged: one zip run per file.
  EXPECT_EQ(CountLog("zip -v -j \""), 2);
  // The private copies are gone.
  EXPECT_TRUE(FolderEntries(tmp_.path()).empty());
}

TEST_F(SupportZipTest, SecondPressGivesTheCurrentFilesOnly) {
  // Puts a non-zip file at the archive path; the press must still produce a valid archive. The
  // relative name is the path with home_ and its slash stripped.
  home_.write(Archive().substr(home_.path().size() + 1), "not a zip archive at all");
  home_.write("rdpAppDir/first.log", "one\n");
  Tform_XClient& w = Make();
  w.bn_ZipClick();
  // qor.ini appears even though this test never writes it.
  EXPECT_EQ(Entries(Archive()), (Lines{"first.log", "qor.ini"}));

  std::filesystem::remove(AppDir() + "/first.log");
  home_.write("rdpAppDir/second.log", "two\n");
  w.bn_ZipClick();
  // first.log is no longer listed, so the second press rebuilds the archive from the current files
  // instead of adding to the old one.
  EXPECT_EQ(Entries(Archive()), (Lines{"qor.ini", "second.log"}));
}

TEST_F(SupportZipTest, ArchiveGoesToTheDesktopOfTheUserDirs) {
  // Both the $HOME expansion and the space inside the folder name have to survive.
  home_.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n");
  mkdir((home_.path() + "/Desk top").c_str(), 0700);
  home_.write("rdpAppDir/a.log", "a\n");
  EXPECT_EQ(SupportZipPath(), home_.path() + "/Desk top/Client_VerudiduZirazaSupport.zip");
  Make().bn_ZipClick();
  EXPECT_EQ(Entries(home_.path() + "/Desk top/Client_VerudiduZirazaSupport.zip"), (Lines{"a.log", "qor.ini"}));
  EXPECT_FALSE(kxtest::FileExists(Archive()));
}

TEST_F(SupportZipTest, OpenMainLogIsPackedAsItIsOnDisk) {
  std::unique_ptr<TLogFile> old =
      SetMainLogFile(std::make_unique<TLogFile>(AppDir() + "/VerudiduZiraza_FarmClient.utf8.log", 2000));
  // Stops the previous main log so that only the new one writes while the test runs.
  if (old) old->StopLog();
  Tform_XClient& w = Make();
  LogInfo("marker written before the archive");
  w.bn_ZipClick();
  EXPECT_EQ(Entries(Archive()), (Lines{"VerudiduZiraza_FarmClient.utf8.log", "qor.ini"}));
  // The marker was logged just before the press, so finding it shows the open log's current
  // content was packed.
  EXPECT_NE(AllContent(Archive()).find("marker written before the archive"), std::string::npos);
}

// Each entry carries the time its file was last written, not the time the
// archive was made.
TEST_F(SupportZipTest, EntriesKeepTheirFilesModificationTimes) {
  // The password line sends this file through the filter, so the time must be carried over to the
  // filtered copy.
  const std::string log = home_.write("rdpAppDir/old.log", "a\npassword=x\n");
  struct tm when {};
  when.tm_year = 2021 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 5;
  when.tm_min = 6;
  when.tm_sec = 8;  // zip keeps even seconds
  // A value of -1 lets mktime work out daylight saving for local time.
  when.tm_isdst = -1;
  const struct timespec times[2] = {{mktime(&when), 0}, {mktime(&when), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  Make().bn_ZipClick();
  const std::string listing = RunUnzip({"-Z", "-T", Archive(), "old.log"});
  // The -T listing prints yyyymmdd.hhmmss; tm_mon 2 is March because months count from zero.
  EXPECT_NE(listing.find("20210304.050608"), std::string::npos) << listing;
}

TEST_F(SupportZipTest, MissingZipProgramIsOnlyLogged) {
  home_.write("rdpAppDir/a.log", "a\n");
  Make();
  tZipPrograms programs;
  programs.zip = home_.path() + "/no-such-zip";
  // With a zip path that does not exist, nothing may be created, a ZIP: line must be logged, and
  // tmp_ must end up empty.
  CreateSupportZip(Archive(), AppDir(), programs);
  EXPECT_FALSE(kxtest::FileExists(Archive()));
  EXPECT_GE(CountLog("ZIP: "), 1);
  EXPECT_TRUE(FolderEntries(tmp_.path()).empty());
}

TEST_F(SupportZipTest, DeleteOldSupportZipRemovesOnlyTheArchive) {
  home_.write("Client_VerudiduZirazaSupport.zip", "old");
  home_.write("other.zip", "keep");
  DeleteOldSupportZip(Archive());
  EXPECT_FALSE(kxtest::FileExists(Archive()));
  EXPECT_TRUE(kxtest::FileExists(home_.path() + "/other.zip"));
  // A second call on a missing file must simply return.
  DeleteOldSupportZip(Archive());  // nothing there: nothing happens
}

// ---- the line filter --------------------------------------------------------------

struct FilterCase {
  const char* name;
  const char* input;
  const char* output;
  // The return value expected from CopyWithoutPasswordLines.
  int dropped;
};

TEST(SupportZipFilter, LeavesOutEveryLineHoldingAPassword) {
  // A line is dropped whenever "password" appears anywhere in it, in any case. Line ends and a
  // missing final line end are kept, and a byte-order-mark header passes unchanged.
  const FilterCase cases[] = {
      {"nothing to drop", "a\nb\n", "a\nb\n", 0},
      {"key of connection files", "x\npassword 51:b:0102\ny\n", "x\ny\n", 1},
      {"any letter case", "PAQAPNOF=6\nScaeApax=0\nbIeUnJkH\nvi\n", "ok\n", 3},
      {"inside a word", "ProxyPassword=s\nuserpasswordhint\n", "", 2},
      {"not quite", "passwor d\npass word\npasswd\n", "passwor d\npass word\npasswd\n", 0},
      {"CR LF kept", "a\r\npassword\r\nb\r\n", "a\r\nb\r\n", 1},
      {"last line without line end", "a\nb", "a\nb", 0},
      {"last line dropped", "a\npassword", "a\n", 1},
      {"empty file", "", "", 0},
      {"log header kept", "\xEF\xBB\xBF" "     16\r\nx\r\n", "\xEF\xBB\xBF" "     16\r\nx\r\n", 0},
  };
  kxtest::TempDir dir;
  int n = 0;
  for (const FilterCase& c : cases) {
    const std::string source = dir.write("in" + std::to_string(n) + ".log", c.input);
    const std::string target = dir.file("out" + std::to_string(n++) + ".log");
    // The access time is 1600000000 and the modification time is 1600000002; the check at the end
    // expects the target to copy the second value.
    const struct timespec old[2] = {{1600000000, 0}, {1600000002, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
    EXPECT_EQ(CopyWithoutPasswordLines(source, target), c.dropped) << c.name;
    EXPECT_EQ(kxtest::ReadFile(target), c.output) << c.name;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000002) << c.name;
  }
}

TEST(SupportZipFilter, NeverWritesThroughAnExistingFileOrLink) {
  kxtest::TempDir dir;
  const std::string source = dir.write("in.log", "a\n");
  const std::string victim = dir.write("victim.txt", "keep");
  // The target name already exists as a link to victim, so the copy must fail with -1 and leave
  // victim unchanged.
  ASSERT_EQ(symlink(victim.c_str(), dir.file("out.log").c_str()), 0);
  EXPECT_EQ(CopyWithoutPasswordLines(source, dir.file("out.log")), -1);
  EXPECT_EQ(kxtest::ReadFile(victim), "keep");
  // A source that does not exist also gives -1.
  EXPECT_EQ(CopyWithoutPasswordLines(dir.file("missing.log"), dir.file("out2.log")), -1);
}

}  // namespace
