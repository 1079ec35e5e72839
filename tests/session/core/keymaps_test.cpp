/*
 * Tests the checks that decide whether a folder is an rdesktop or freerdp keymaps folder, the
 * searches and root-by-root finds built on them, and the keyboard layout list read from such a
 * folder. Each test builds a small tree in a fresh temp dir and calls the function on it. TestLog
 * gives the function a real log file and reads it back, so tests can check the "Found", "no
 * result" and error lines. Searches run the real find over the tree; some tests pass in a
 * different find program or default folder instead.
 */
#include "session/core/keymaps.h"

#include <gtest/gtest.h>
#include <filesystem>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"

namespace {

// A log file in a temp folder whose text the test reads back.
class TestLog {
 public:
  // path_ is declared before log_, so it is set before the log is built from it; swapping the two
  // fields would open the log on an empty path.
  explicit TestLog(const kxtest::TempDir& dir) : path_(dir.file("keymaps.log")), log_(path_, 100) {}
  TLogFile* get() { return &log_; }
  // Reads the whole file on every call, so Has sees every line written up to that moment.
  std::string Text() { return kxtest::ReadFile(log_.FileName()); }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

 private:
  std::string path_;
  TLogFile log_;
};

void MakeFolder(const std::string& path) { std::filesystem::create_directories(path); }

// A keymaps folder at dir/rel holding the given files.
std::string MakeKeymaps(const kxtest::TempDir& dir, const std::string& rel, const std::vector<std::string>& files) {
  MakeFolder(dir.file(rel));
  // Every file gets the same short text: the checks below depend only on names and on whether an
  // entry is a plain file.
  for (const std::string& f : files) dir.write(rel + "/" + f, "map\n");
  return dir.file(rel);
}

}  // namespace

// ---- folder tests

struct FolderCase {
  const char* name;
  const char* rel;                  // folder below the temp dir
  std::vector<std::string> files;   // files to create in it (a trailing "/" makes a folder)
  bool rdesktop;                    // expected IsRdesktopKeymapsFolder
  bool freerdp;                     // expected IsFreerdpKeymapsFolder
};

// The rows show the rules. The path must hold the program word in any letter case, and "xfreerdp"
// counts because it contains "freerdp". Both marker files must exist as plain files. One folder
// can pass both tests when its path holds both words and it has all four files.
TEST(KeymapsFolder, ValidityTable) {
  const std::vector<FolderCase> cases = {
      {"rdesktop", "share/rdesktop/keymaps", {"common", "modifiers", "en-us"}, true, false},
      {"rdesktop upper case path", "share/RDesktop/KEYMAPS", {"common", "modifiers"}, true, false},
      {"rdesktop without modifiers", "a/rdesktop/keymaps", {"common"}, false, false},
      {"rdesktop without common", "b/rdesktop/keymaps", {"modifiers"}, false, false},
      {"common is a folder", "c/rdesktop/keymaps", {"common/", "modifiers"}, false, false},
      {"another program's keymaps", "share/otherprog/keymaps", {"common", "modifiers"}, false, false},
      {"freerdp", "share/freerdp/keymaps", {"xfree86", "aliases"}, false, true},
      {"xfreerdp has freerdp in it", "share/xfreerdp/keymaps", {"xfree86", "aliases", "evdev"}, false, true},
      {"freerdp without aliases", "d/freerdp/keymaps", {"xfree86"}, false, false},
      {"freerdp folder with rdesktop files", "e/freerdp/keymaps", {"common", "modifiers"}, false, false},
      {"both words, both file sets", "f/rdesktop-freerdp/keymaps", {"common", "modifiers", "xfree86", "aliases"},
       true, true},
  };
  for (const FolderCase& c : cases) {
    // Each row gets its own temp dir, so files made for one row can never satisfy another.
    kxtest::TempDir dir;
    MakeFolder(dir.file(c.rel));
    for (const std::string& f : c.files) {
      // A trailing "/" makes a folder named like a marker file, which must fail the check just
      // like a missing file.
      if (f.back() == '/')
        MakeFolder(dir.file(std::string(c.rel) + "/" + f));
      else
        dir.write(std::string(c.rel) + "/" + f, "x");
    }
    const std::string path = dir.file(c.rel);
    // A null log is accepted. The row name is streamed so a failure names its row.
    EXPECT_EQ(IsRdesktopKeymapsFolder(path, nullptr), c.rdesktop) << c.name;
    EXPECT_EQ(IsFreerdpKeymapsFolder(path, nullptr), c.freerdp) << c.name;
  }
}

TEST(KeymapsFolder, MissingPathsAndFilesAreNotFolders) {
  kxtest::TempDir dir;
  // A plain file sits where the folder should be, so the path words match but the check must still
  // fail.
  const std::string file = dir.write("rdesktop/keymaps", "not a folder");
  EXPECT_FALSE(IsRdesktopKeymapsFolder(file, nullptr));
  EXPECT_FALSE(IsRdesktopKeymapsFolder(dir.file("rdesktop/nothing/keymaps"), nullptr));
  EXPECT_FALSE(IsRdesktopKeymapsFolder("", nullptr));
  EXPECT_FALSE(IsFreerdpKeymapsFolder("", nullptr));
}

TEST(KeymapsFolder, SuccessWritesTheFoundLine) {
  kxtest::TempDir dir;
  TestLog log(dir);
  const std::string rd = MakeKeymaps(dir, "rdesktop/keymaps", {"common", "modifiers"});
  const std::string fr = MakeKeymaps(dir, "freerdp/keymaps", {"xfree86", "aliases"});
  const std::string bad = MakeKeymaps(dir, "other/keymaps", {"common", "modifiers"});
  EXPECT_TRUE(IsRdesktopKeymapsFolder(rd, log.get()));
  EXPECT_TRUE(IsFreerdpKeymapsFolder(fr, log.get()));
  EXPECT_FALSE(IsRdesktopKeymapsFolder(bad, log.get()));
  // "[1]" tags the line written by the folder check itself; the searches below also write a "[2]"
  // line on success.
  EXPECT_TRUE(log.Has("Found rdesktop keymaps folder: " + rd + " [1]"));
  EXPECT_TRUE(log.Has("Found xfreerdp keymaps folder: " + fr + " [1]"));
  // A failing check writes nothing that names its path.
  EXPECT_FALSE(log.Has(bad));
}

// ---- searches (the real "find" over temp trees)

TEST(KeymapsSearch, FindsNestedFolderAndSkipsInvalidOnes) {
  kxtest::TempDir dir;
  TestLog log(dir);
  MakeKeymaps(dir, "root/x/keymaps", {"common", "modifiers"});   // no "rdesktop" in the path
  MakeKeymaps(dir, "root/rdesktop/keymaps", {"common"});         // incomplete
  // The word sits in a parent folder and the last part is "KeyMaps" in mixed case, five levels
  // below the root. The two folders above fail, one for lack of the word and one for a missing
  // marker file.
  const std::string good = MakeKeymaps(dir, "root/a/b/rdesktop/share/KeyMaps", {"common", "modifiers"});
  std::string folder;
  SearchRdesktopKeymaps(dir.file("root"), folder, log.get());
  EXPECT_EQ(folder, good);
  EXPECT_TRUE(log.Has("Found rdesktop keymaps folder: " + good + " [1]"));
  // A successful search logs the check's "[1]" line and its own "[2]" line for the same folder.
  EXPECT_TRUE(log.Has("Found rdesktop keymaps folder: " + good + " [2]"));
}

TEST(KeymapsSearch, FreerdpSearchUsesItsOwnTestAndTexts) {
  kxtest::TempDir dir;
  TestLog log(dir);
  // This folder passes the rdesktop check but must not satisfy the freerdp search.
  MakeKeymaps(dir, "root/rdesktop/keymaps", {"common", "modifiers"});
  const std::string good = MakeKeymaps(dir, "root/lib/freerdp/keymaps", {"xfree86", "aliases"});
  std::string folder;
  SearchFreerdpKeymaps(dir.file("root"), folder, log.get());
  EXPECT_EQ(folder, good);
  EXPECT_TRUE(log.Has("Found freerdp keymaps folder: " + good + " [2]"));
}

TEST(KeymapsSearch, NothingFoundLeavesFolderAndWarns) {
  kxtest::TempDir dir;
  TestLog log(dir);
  MakeFolder(dir.file("root/empty"));
  std::string folder;
  SearchRdesktopKeymaps(dir.file("root"), folder, log.get());
  EXPECT_EQ(folder, "");
  // Each search has its own prefix, and "no result [2]" is written when find ran but matched
  // nothing.
  EXPECT_TRUE(log.Has("xSTF-rdesktop: no result [2]"));
  SearchFreerdpKeymaps(dir.file("root"), folder, log.get());
  EXPECT_EQ(folder, "");
  EXPECT_TRUE(log.Has("xSTF-freerdp: no result [2]"));
}

TEST(KeymapsSearch, FolderAlreadySetIsKept) {
  kxtest::TempDir dir;
  MakeKeymaps(dir, "root/rdesktop/keymaps", {"common", "modifiers"});
  // A folder that is already set makes the search skip its work and keep the value.
  std::string folder = "/given";
  SearchRdesktopKeymaps(dir.file("root"), folder, nullptr);
  EXPECT_EQ(folder, "/given");
}

TEST(KeymapsSearch, FindThatCannotStartLogsAnError) {
  kxtest::TempDir dir;
  TestLog log(dir);
  std::string folder;
  // The fourth argument replaces the find program. A path that does not exist cannot start, which
  // logs an error under the search prefix but never "no result".
  SearchRdesktopKeymaps(dir.path(), folder, log.get(), dir.file("no-such-find"));
  EXPECT_EQ(folder, "");
  EXPECT_TRUE(log.Has("xSTF-rdesktop: "));
  EXPECT_FALSE(log.Has("no result"));
}

TEST(KeymapsSearch, RootNamesWithBlanksAndQuotesStayOneArgument) {
  kxtest::TempDir dir;
  // The root holds a blank, a semicolon and single quotes; the folder is found only if the root
  // reaches find unchanged.
  const std::string good = MakeKeymaps(dir, "a b;'x'/rdesktop/keymaps", {"common", "modifiers"});
  std::string folder;
  SearchRdesktopKeymaps(dir.file("a b;'x'"), folder, nullptr);
  EXPECT_EQ(folder, good);
}

TEST(KeymapsFind, FirstRootWithValidFolderWins) {
  kxtest::TempDir dir;
  MakeFolder(dir.file("r1/nothing"));
  const std::string second = MakeKeymaps(dir, "r2/rdesktop/keymaps", {"common", "modifiers"});
  MakeKeymaps(dir, "r3/rdesktop/keymaps", {"common", "modifiers"});
  std::string folder;
  // Roots are tried in order: r1 has no match, r2 gives the result, and r3, though also valid, is
  // never used.
  FindRdesktopKeymaps(nullptr, folder, {dir.file("r1"), dir.file("r2"), dir.file("r3")});
  EXPECT_EQ(folder, second);
}

TEST(KeymapsFind, DefaultFolderWhenNoRootGivesOne) {
  kxtest::TempDir dir;
  // All four marker files are present, but the path holds neither program word, so neither check
  // passes.
  MakeKeymaps(dir, "r1/otherprog/keymaps", {"common", "modifiers", "xfree86", "aliases"});
  std::string folder = "stale";
  // Unlike the search, the find overwrites a value that is already set. A missing root is passed
  // over without failing.
  FindRdesktopKeymaps(nullptr, folder, {dir.file("r1"), dir.file("missing")});
  EXPECT_EQ(folder, kRdesktopKeymapsDefault);
  folder = "stale";
  FindFreerdpKeymaps(nullptr, folder, {dir.file("r1")});
  EXPECT_EQ(folder, kFreerdpKeymapsDefault);
  // The default is returned untested, so an injected one comes back as given.
  FindFreerdpKeymaps(nullptr, folder, {}, dir.file("nowhere/keymaps"));
  EXPECT_EQ(folder, dir.file("nowhere/keymaps"));
}

TEST(KeymapsFind, InstalledRdesktopKeymapsAreFound) {
  const std::string installed = kRdesktopKeymapsDefault;
  // Depends on the host; the test is skipped unless the default folder really passes the check.
  if (!IsRdesktopKeymapsFolder(installed, nullptr)) GTEST_SKIP() << "rdesktop keymaps not installed";
  std::string folder;
  FindRdesktopKeymaps(nullptr, folder, {"/usr/share/rdesktop"});
  EXPECT_EQ(folder, installed);
}

// ---- keyboard combo

TEST(KeymapsLayouts, RdesktopItemsAreSortedFileNames) {
  kxtest::TempDir dir;
  const std::string folder =
      MakeKeymaps(dir, "rdesktop/keymaps", {"en-us", "common", "de", "Fr", "modifiers", "commonx", "be"});
  MakeFolder(folder + "/sub");
  // The expected list puts "(default)" first, then file names sorted without regard to case
  // ("en-us" before "Fr"). It leaves out "common", "modifiers" and the "sub" folder but keeps
  // "commonx", so only those exact names are dropped.
  const std::vector<std::string> items = KeyboardLayoutItems(0, folder, nullptr);
  EXPECT_EQ(items, (std::vector<std::string>{"(default)", "be", "commonx", "de", "en-us", "Fr"}));
}

TEST(KeymapsLayouts, InvalidRdesktopFolderGivesOnlyDefault) {
  kxtest::TempDir dir;
  const std::string folder = MakeKeymaps(dir, "other/keymaps", {"en-us", "common", "modifiers"});
  // The folder has the right files but no "rdesktop" in its path, so, like an empty path, it
  // yields only the default item.
  EXPECT_EQ(KeyboardLayoutItems(0, folder, nullptr), std::vector<std::string>{"(default)"});
  EXPECT_EQ(KeyboardLayoutItems(0, "", nullptr), std::vector<std::string>{"(default)"});
}
