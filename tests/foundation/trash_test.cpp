/*
 * Tests locating the trash folder from XDG_DATA_HOME or HOME, moving files and folders into it
 * with a .trashinfo entry, and building unique names and deletion dates. The TrashTest fixture
 * replaces the process environment and the clock. It builds an empty Trash with files and info
 * subfolders under a temp data folder and points XDG_DATA_HOME at it. Most tests first call Find,
 * which runs GetTrashFolder and fills the global TrashFolder, and then call MoveFileToTrash.
 * Helpers split the appended message text into lines and read back the trash contents and info
 * files for comparison.
 */
#include "foundation/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/environment.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;
using kxtest::FileExists;
using kxtest::ReadFile;
using kxtest::TempDir;

// 2024-03-05 07:08:09 UTC; the local zone is one hour east.
constexpr int64_t kUtcMs = 1709622489000;

// Message lines of a text: "HH:MM:SS.zzz|E|text" joined with CR LF.
std::vector<std::string> Lines(const std::string& text) {
  // Splits on CR LF; an empty text gives no lines, and a text ending in CR LF yields a final empty
  // line because the loop stops only when no separator is found. Example: "a\r\n" gives {"a", ""}.
  std::vector<std::string> out;
  size_t pos = 0;
  while (!text.empty()) {
    const size_t end = text.find("\r\n", pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

// Tag and text of each line ("|W|folder missing").
std::vector<std::string> TagsAndTexts(const std::string& text) {
  std::vector<std::string> out;
  // Drops the first 12 characters, the "HH:MM:SS.zzz" stamp, so expectations do not depend on the
  // clock; a line shorter than 12 characters is kept whole.
  for (const std::string& line : Lines(text)) out.push_back(line.size() >= 12 ? line.substr(12) : line);
  return out;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder yield an empty set instead of
  // throwing, and iteration stops at the first error.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// Reverses percent encoding byte by byte, so multi-byte characters come back from their separate
// %XX pairs.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound i + 2 < size means a "%" in one of the last two positions is copied literally:
    // "%41" decodes, "%4" stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Parses a .trashinfo file: the group line and its keys in order.
struct TrashInfo {
  std::string group;
  std::vector<std::pair<std::string, std::string>> keys;
};
// Reads the file line by line on LF; the last line starting with "[" becomes group, and every
// other non-empty line is split at its first "=". A line without "=" becomes a key with an empty
// value, and keys keep file order and duplicates so tests can check both order and count.
TrashInfo ParseInfo(const std::string& path) {
  TrashInfo info;
  const std::string text = ReadFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      info.group = line;
      continue;
    }
    const size_t eq = line.find('=');
    info.keys.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return info;
}

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting first discards any environment snapshot taken by an earlier test before the empty
    // one is installed.
    ResetEnvSnapshotForTests();
    SetEnvSnapshotTextForTests("");  // no HOME from the shell either
    data_ = dir_.file("data");
    trash_ = data_ + "/Trash";
    // Both subfolders are made because a Trash without them is reported invalid, as
    // TrashWithoutFilesAndInfoIsInvalid shows.
    fs::create_directories(trash_ + "/files");
    fs::create_directories(trash_ + "/info");
    SetEnv({{"XDG_DATA_HOME", data_}});
  }
  void TearDown() override {
    // The environment override is removed before FinalizeTrash runs, so no state set up by this
    // test reaches the next one.
    SetProcessEnvForTests(std::nullopt);
    ResetEnvSnapshotForTests();
    FinalizeTrash();
  }
  void SetEnv(EnvEntries entries) { SetProcessEnvForTests(std::move(entries)); }
  // Runs GetTrashFolder with fresh buffers, checks that its out parameter agrees with the global
  // TrashFolder, and returns only the messages.
  std::string Find() {
    std::string messages;
    std::string folder;
    GetTrashFolder(messages, folder);
    EXPECT_EQ(folder, TrashFolder);
    return messages;
  }

  TempDir dir_;
  // The manual clock stands still at kUtcMs with a local offset of 3600 seconds; it moves only
  // through Advance.
  platform::ManualClock clock_{kUtcMs, 3600};
  // Declared after clock_, so it installs an already built clock and restores the previous one
  // when the fixture is destroyed.
  platform::ScopedClock scope_{&clock_};
  std::string data_;
  std::string trash_;
  const std::string pid_ = std::to_string(getpid());
  // Members are initialized in declaration order, so this NowMs call already reads the manual
  // clock; ms_ and pid_ are the two numbers that appear in every unique name below.
  const std::string ms_ = std::to_string(platform::NowMs());
};

// ---- finding the Trash ------------------------------------------------------

TEST_F(TrashTest, FromXdgDataHome) {
  // A valid Trash under XDG_DATA_HOME produces no message at all.
  EXPECT_EQ(Find(), "");
  EXPECT_EQ(TrashFolder, trash_);
}

TEST_F(TrashTest, FromHomeWhenXdgDataHomeIsUnset) {
  const std::string home = dir_.file("home");
  fs::create_directories(home + "/.local/share/Trash/files");
  fs::create_directories(home + "/.local/share/Trash/info");
  SetEnv({{"HOME", home}});
  // Without XDG_DATA_HOME the lookup warns and uses HOME plus "/.local/share/Trash".
  EXPECT_EQ(TagsAndTexts(Find()), std::vector<std::string>{"|W|XDG_DATA_HOME is not set"});
  EXPECT_EQ(TrashFolder, home + "/.local/share/Trash");
}

// A set XDG_DATA_HOME whose Trash does not exist is final: HOME is not tried even though a Trash
// exists there. Moving then returns kTrashNoFolder and leaves the file in place.
TEST_F(TrashTest, MissingXdgDataHomeFolderDoesNotFallBackToHome) {
  const std::string home = dir_.file("home");
  fs::create_directories(home + "/.local/share/Trash/files");
  const std::string missing = dir_.file("nowhere");
  SetEnv({{"XDG_DATA_HOME", missing}, {"HOME", home}});
  EXPECT_EQ(TagsAndTexts(Find()),
            std::vector<std::string>{"|E|Trash folder can not be determined [" + missing + "]. Unable to proceed."});
  EXPECT_EQ(TrashFolder, "");
  const std::string file = dir_.write("a.txt", "a");
  std::string messages;
  EXPECT_EQ(MoveFileToTrash(file, messages), kTrashNoFolder);
  EXPECT_EQ(TagsAndTexts(messages), std::vector<std::string>{"|E|Trash folder does not exist"});
  EXPECT_TRUE(FileExists(file));
}

TEST_F(TrashTest, NoHomeAtAll) {
  // An empty entry list leaves neither HOME nor XDG_DATA_HOME, which gives the warning and both
  // errors with empty brackets.
  SetEnv({});
  EXPECT_EQ(TagsAndTexts(Find()),
            (std::vector<std::string>{
                "|W|XDG_DATA_HOME is not set",
                "|E|Home folder is unknown. Unable to proceed. Trash folder can not be determined",
                "|E|Trash folder can not be determined []. Unable to proceed."}));
  EXPECT_EQ(TrashFolder, "");
}

TEST_F(TrashTest, MissingHomeFolderIsNamed) {
  // Compared with NoHomeAtAll, only the bracketed path in the last message changes; the middle
  // message is the same.
  const std::string home = dir_.file("gone");
  SetEnv({{"HOME", home}});
  EXPECT_EQ(TagsAndTexts(Find()),
            (std::vector<std::string>{
                "|W|XDG_DATA_HOME is not set",
                "|E|Home folder is unknown. Unable to proceed. Trash folder can not be determined",
                "|E|Trash folder can not be determined [" + home + "]. Unable to proceed."}));
  EXPECT_EQ(TrashFolder, "");
}

TEST_F(TrashTest, TrashFolderIsNeverCreated) {
  // Removing the whole Trash checks that lookup reports it and does not create the folder.
  fs::remove_all(trash_);
  EXPECT_EQ(TagsAndTexts(Find()), std::vector<std::string>{"|E|Trash folder has not been created [" + trash_ +
                                                           "]. Unable to proceed."});
  EXPECT_EQ(TrashFolder, "");
  EXPECT_FALSE(FileExists(trash_));
}

TEST_F(TrashTest, TrashWithoutFilesAndInfoIsInvalid) {
  fs::remove_all(trash_ + "/files");
  fs::remove_all(trash_ + "/info");
  const auto lines = TagsAndTexts(Find());
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a starts-with check.
  EXPECT_EQ(lines[0].rfind("|E|Trash folder is invalid. See ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" specifications for Trash folder [" + trash_ + "]. Unable to proceed."), std::string::npos);
  // The message names the specification but must carry no "http" text.
  EXPECT_EQ(lines[0].find("http"), std::string::npos);
  EXPECT_EQ(TrashFolder, "");
}

TEST_F(TrashTest, MessagesAreAppended) {
  // Checks that GetTrashFolder appends after earlier text with a CR LF and resets folder to empty
  // on failure instead of leaving "old".
  std::string messages = "earlier line";
  SetEnv({{"XDG_DATA_HOME", dir_.file("nowhere")}});
  std::string folder = "old";
  GetTrashFolder(messages, folder);
  EXPECT_EQ(folder, "");
  const auto lines = Lines(messages);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

// ---- moving -----------------------------------------------------------------

TEST_F(TrashTest, MovesFileAndWritesInfoEntry) {
  Find();
  // The unique name puts "_pid_ms" before the extension, and the info entry takes the same name
  // plus ".trashinfo".
  const std::string file = dir_.write("docs/report.pdf", "pdf bytes");
  std::string messages;
  ASSERT_EQ(MoveFileToTrash(file, messages), kTrashMoved) << messages;
  EXPECT_EQ(messages, "");
  EXPECT_FALSE(FileExists(file));
  const std::string unique = "report_" + pid_ + "_" + ms_ + ".pdf";
  EXPECT_EQ(Names(trash_ + "/files"), std::set<std::string>{unique});
  EXPECT_EQ(ReadFile(trash_ + "/files/" + unique), "pdf bytes");
  EXPECT_EQ(Names(trash_ + "/info"), std::set<std::string>{unique + ".trashinfo"});
  const TrashInfo info = ParseInfo(trash_ + "/info/" + unique + ".trashinfo");
  EXPECT_EQ(info.group, "[Trash Info]");
  // Exactly two keys in this order: Path, which is percent-encoded, and DeletionDate.
  ASSERT_EQ(info.keys.size(), 2u);
  EXPECT_EQ(info.keys[0].first, "Path");
  EXPECT_EQ(PercentDecode(info.keys[0].second), file);
  // The fixture clock is 3600 seconds east of UTC, so the recorded local time is one hour after
  // the instant in kUtcMs.
  EXPECT_EQ(info.keys[1], (std::pair<std::string, std::string>{"DeletionDate", "2024-03-05T08:08:09"}));
}

TEST_F(TrashTest, PathIsPercentEncoded) {
  Find();
  // The name holds a space, "%", a two-byte character, "#" and "?", and each is encoded while "/"
  // is kept.
  const std::string file = dir_.write("odd dir/a b%c ü#?.txt", "x");
  std::string messages;
  ASSERT_EQ(MoveFileToTrash(file, messages), kTrashMoved) << messages;
  const std::string info = trash_ + "/info/" + *Names(trash_ + "/info").begin();
  const std::string path = ParseInfo(info).keys.at(0).second;
  // The temp folder prefix is encoded with the same function, so the expectation does not depend
  // on where the temp folder lives.
  EXPECT_EQ(path, TrashEncodePath(dir_.path()) + "/odd%20dir/a%20b%25c%20%C3%BC%23%3F.txt");
  EXPECT_EQ(PercentDecode(path), file);
}

TEST(TrashEncode, KeepsUnreservedAndSlash) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/plain/Az09-_.!~*'()", "/plain/Az09-_.!~*'()"},
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"/é", "/%C3%A9"},
      {"/x\ny\tz", "/x%0Ay%09z"},
      {"/[]#?&=+;:@$,\"\\", "/%5B%5D%23%3F%26%3D%2B%3B%3A%40%24%2C%22%5C"},
  };
  // Unreserved characters and "/" pass through; every other byte, including each byte of a
  // multi-byte character, a newline and a tab, becomes uppercase %XX.
  for (const auto& c : cases) EXPECT_EQ(TrashEncodePath(c.in), c.out) << c.in;
}

TEST_F(TrashTest, SameNameInTheSameMillisecondKeepsBoth) {
  Find();
  // The test clock stands still: both moves see the same millisecond.
  std::string messages;
  ASSERT_EQ(MoveFileToTrash(dir_.write("one/notes.txt", "first"), messages), kTrashMoved) << messages;
  // The second name is already taken in the same millisecond, so a counter "_1" is added before
  // the extension and both files are kept.
  ASSERT_EQ(MoveFileToTrash(dir_.write("two/notes.txt", "second"), messages), kTrashMoved) << messages;
  const std::string a = "notes_" + pid_ + "_" + ms_ + ".txt";
  const std::string b = "notes_" + pid_ + "_" + ms_ + "_1.txt";
  EXPECT_EQ(Names(trash_ + "/files"), (std::set<std::string>{a, b}));
  EXPECT_EQ(ReadFile(trash_ + "/files/" + a), "first");
  EXPECT_EQ(ReadFile(trash_ + "/files/" + b), "second");
  // The info entry of the suffixed name records the second source path, not the first.
  EXPECT_EQ(PercentDecode(ParseInfo(trash_ + "/info/" + b + ".trashinfo").keys.at(0).second),
            dir_.file("two/notes.txt"));
}

TEST_F(TrashTest, LaterMillisecondGivesAnotherName) {
  Find();
  std::string messages;
  ASSERT_EQ(MoveFileToTrash(dir_.write("notes.txt", "1"), messages), kTrashMoved);
  // One millisecond later the time part differs, so the same base name needs no counter.
  clock_.Advance(1);
  ASSERT_EQ(MoveFileToTrash(dir_.write("notes.txt", "2"), messages), kTrashMoved);
  EXPECT_EQ(Names(trash_ + "/files"),
            (std::set<std::string>{"notes_" + pid_ + "_" + ms_ + ".txt",
                                   "notes_" + pid_ + "_" + std::to_string(std::stoll(ms_) + 1) + ".txt"}));
}

TEST_F(TrashTest, LeftoverInFilesIsNotOverwritten) {
  Find();
  const std::string taken = "x_" + pid_ + "_" + ms_ + ".bin";
  // The leftover occupies the first candidate name in files but has no info entry; the move still
  // moves on to "_1" and leaves the leftover untouched.
  dir_.write("data/Trash/files/" + taken, "older");
  std::string messages;
  ASSERT_EQ(MoveFileToTrash(dir_.write("x.bin", "newer"), messages), kTrashMoved) << messages;
  EXPECT_EQ(ReadFile(trash_ + "/files/" + taken), "older");
  // Only the "_1" entry appears in info, so no entry was written for the occupied name.
  EXPECT_EQ(Names(trash_ + "/info"), std::set<std::string>{"x_" + pid_ + "_" + ms_ + "_1.bin.trashinfo"});
}

TEST_F(TrashTest, FolderIsTrashedWithItsContent) {
  Find();
  dir_.write("project/src/main.c", "int main;");
  std::string messages;
  // A folder given with a trailing "/" is moved whole; with no extension, the unique name is just
  // the folder name plus "_pid_ms".
  ASSERT_EQ(MoveFileToTrash(dir_.file("project/"), messages), kTrashMoved) << messages;
  EXPECT_FALSE(FileExists(dir_.file("project")));
  const std::string unique = "project_" + pid_ + "_" + ms_;
  EXPECT_EQ(ReadFile(trash_ + "/files/" + unique + "/src/main.c"), "int main;");
  // The trailing "/" is not part of the recorded path.
  EXPECT_EQ(PercentDecode(ParseInfo(trash_ + "/info/" + unique + ".trashinfo").keys.at(0).second),
            dir_.file("project"));
}

TEST_F(TrashTest, MissingFile) {
  Find();
  std::string messages;
  const std::string missing = dir_.file("gone.txt");
  // A missing source gives kTrashFileMissing and creates no info entry.
  EXPECT_EQ(MoveFileToTrash(missing, messages), kTrashFileMissing);
  EXPECT_EQ(TagsAndTexts(messages), std::vector<std::string>{"|E|File [" + missing + "] does not exist"});
  EXPECT_TRUE(Names(trash_ + "/info").empty());
}

TEST_F(TrashTest, TrashWithFilesOnlyCannotTakeTheInfoEntry) {
  // Removing info before Find still passes lookup because files remains, as the assertion on
  // TrashFolder shows.
  fs::remove_all(trash_ + "/info");
  Find();
  ASSERT_EQ(TrashFolder, trash_);
  const std::string file = dir_.write("a.txt", "a");
  std::string messages;
  // The failure reports kTrashException with an "Err: " line, and neither the source nor the files
  // folder changes.
  EXPECT_EQ(MoveFileToTrash(file, messages), kTrashException);
  const auto lines = TagsAndTexts(messages);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("|E|Err: ", 0), 0u) << lines[0];
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(Names(trash_ + "/files").empty());
}

TEST_F(TrashTest, FailedMoveLeavesNothingBehind) {
  fs::remove_all(trash_ + "/files");
  Find();
  const std::string file = dir_.write("a.txt", "a");
  std::string messages;
  // With files missing, the move returns kTrashMoveFailed. The first line names the source
  // followed by a reason, the second names the intended target, and nothing remains in info.
  EXPECT_EQ(MoveFileToTrash(file, messages), kTrashMoveFailed);
  const auto lines = TagsAndTexts(messages);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("|E|can not move: " + file + " ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "|E|to trash    : " + trash_ + "/files/a_" + pid_ + "_" + ms_ + ".txt");
  EXPECT_TRUE(Names(trash_ + "/info").empty());
  EXPECT_EQ(ReadFile(file), "a");
}

TEST_F(TrashTest, NoFilesNorInfoAtMoveTime) {
  // Lookup succeeds first; removing both subfolders afterwards shows that MoveFileToTrash checks
  // the folder again and returns kTrashInvalidFolder.
  Find();
  fs::remove_all(trash_ + "/files");
  fs::remove_all(trash_ + "/info");
  std::string messages;
  const std::string file = dir_.write("a.txt", "a");
  EXPECT_EQ(MoveFileToTrash(file, messages), kTrashInvalidFolder);
  EXPECT_EQ(TagsAndTexts(messages), std::vector<std::string>{"|E|Trash folder is invalid."});
  EXPECT_TRUE(FileExists(file));
}

// ---- names and dates ----------------------------------------------------------

TEST(TrashNames, UniqueNames) {
  const struct {
    const char* name;
    const char* unique;
  } cases[] = {
      {"report.pdf", "report_4711_123.pdf"}, {".profile", "_4711_123.profile"}, {"README", "README_4711_123"},
      {"a.tar.gz", "a.tar_4711_123.gz"},     {".bash.rc", ".bash_4711_123.rc"}, {"dot.", "dot_4711_123."},
  };
  // "_pid_ms" goes before the last dot. A name without a dot gets it appended, a leading dot
  // counts as the extension start (".profile"), and a trailing dot keeps an empty extension.
  for (const auto& c : cases) EXPECT_EQ(TrashUniqueName(c.name, 4711, 123), c.unique) << c.name;
  // A fourth argument adds a counter after the time part, before the extension.
  EXPECT_EQ(TrashUniqueName("report.pdf", 4711, 123, 2), "report_4711_123_2.pdf");
}

TEST(TrashNames, LongNamesFitWithTheInfoExtension) {
  std::string longName;
  for (int i = 0; i < 80; ++i) longName += "\xE2\x82\xAC";  // 240 bytes of three-byte characters
  longName += ".txt";
  // 240 bytes of stem plus ".txt" must be cut: 255 minus the 10 bytes of ".trashinfo" leaves 245,
  // and the 25-byte suffix leaves at most 220 bytes of stem.
  const std::string unique = TrashUniqueName(longName, 4711, 1234567890123, 3);
  EXPECT_LE(unique.size() + 10, 255u);
  EXPECT_EQ(unique.substr(unique.size() - 25), "_4711_1234567890123_3.txt");
  const std::string stem = unique.substr(0, unique.size() - 25);
  // The stem is cut back to a whole character, so at most 219 of the 220 bytes remain.
  EXPECT_EQ(stem.size() % 3, 0u);  // no character cut apart
  EXPECT_EQ(stem, longName.substr(0, stem.size()));
}

TEST(TrashDate, FormatsLocalTimeZeroPadded) {
  // A negative offset gives a local time five hours before the UTC instant; every field is padded
  // to two digits.
  platform::ManualClock clock(kUtcMs, -5 * 3600);  // 02:08:09 local on the 5th
  platform::ScopedClock scope(&clock);
  EXPECT_EQ(TrashDeletionDate(), "2024-03-05T02:08:09");
}

TEST(TrashDate, FallsBackWhenTheDateCannotBeFormed) {
  // When the instant cannot be turned into a date, TrashDeletionDate returns a fixed fallback text
  // instead of failing.
  platform::ManualClock clock(400000000000000, 0);  // past the year 9999
  platform::ScopedClock scope(&clock);
  EXPECT_EQ(TrashDeletionDate(), "1980-02-03T04:05:06");
}

}  // namespace
