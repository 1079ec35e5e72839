/*
 * Tests tZipMaster, a wrapper that finds the zip and unzip programs with whereis, runs them as
 * child processes and records every step as a tagged message line. Most tests share a fixture that
 * activates a default tZipMaster and works inside a fresh temporary folder. Checks read the logged
 * command lines and what the programs leave on disk. Some tests pass a tZipPrograms with small
 * shell scripts in place of whereis, zip or unzip. These scripts record their runs, arguments,
 * typed input or session, or stand in for a program that is missing, cannot start or keeps asking
 * for a password.
 */
#include "foundation/zipmaster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures/stored_zip.h"
#include "fixtures/temp_dir.h"
#include "platform/child_process.h"

namespace {

using kxtest::FileExists;
using kxtest::ReadFile;
using kxtest::TempDir;

// A message line is "HH:MM:SS.zzz|I|text".
std::string Tag(const std::string& line) { return line.size() >= 15 ? line.substr(12, 3) : ""; }
// The time stamp takes 12 characters and the tag 3, so the body starts at 15. For
// "12:00:00.000|W|x", Tag gives "|W|" and Body gives "x". Lines shorter than 15 characters yield
// empty strings instead of throwing.
std::string Body(const std::string& line) { return line.size() >= 15 ? line.substr(15) : ""; }

// Drops the time stamp and tag from every message so that tests can compare the text of whole
// runs.
std::vector<std::string> Bodies(const tZipMaster& zm) {
  std::vector<std::string> out;
  for (const std::string& line : zm.Messages) out.push_back(Body(line));
  return out;
}

// True only when one line has both the given tag and exactly the given body, so a partial body
// does not match.
bool HasBody(const tZipMaster& zm, const std::string& tag, const std::string& body) {
  for (const std::string& line : zm.Messages)
    if (Tag(line) == tag && Body(line) == body) return true;
  return false;
}

// The logged command lines of one program (each has an option after the name).
std::vector<std::string> CommandLines(const tZipMaster& zm, const std::string& program) {
  // A body is kept when it starts with the program name followed by " -". This leaves out lines
  // such as "zip : archive" or "unzip: archive", which have no option.
  std::vector<std::string> out;
  for (const std::string& line : zm.Messages)
    if (Tag(line) == "|I|" && Body(line).rfind(program + " -", 0) == 0) out.push_back(Body(line));
  return out;
}

// Gives the bare file names in one folder, without recursing. A missing folder or a read error
// ends the loop quietly, so a folder that was never made gives an empty set.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The shebang is prepended to the body, and the file is made executable so that it can be started
// directly as a program path.
std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// A whereis that counts its runs and finds what it is asked for.
tZipPrograms CountingWhereis(const TempDir& dir) {
  // Each run appends "run" to whereis.count, so the file's line count is the number of searches.
  // The script answers "$2: /usr/bin/$2", so whichever name it is asked about is reported as
  // found.
  tZipPrograms programs;
  programs.whereis = WriteScript(dir, "bin/whereis",
                                 "echo run >> '" + dir.file("whereis.count") + "'\n"
                                 "echo \"$2: /usr/bin/$2\"\n");
  return programs;
}

// Fixture whose tZipMaster uses the default programs and whose TempDir gives each test its own
// folder.
class ZipMasterTest : public ::testing::Test {
 protected:
  // Activation must succeed before any test runs. Clearing afterwards leaves only the test's own
  // messages for exact comparisons.
  void SetUp() override {
    zm_.SetActive(true);
    ASSERT_TRUE(zm_.Active()) << zm_.GetMessagesText();
    zm_.ClearMessages();
  }
  // Writes a source file under src/ and returns its path, ready to be put in Files.
  std::string Src(const std::string& name, const std::string& content) { return dir_.write("src/" + name, content); }

  TempDir dir_;
  tZipMaster zm_;
};

// ---- name escaping and masks -------------------------------------------------

TEST(ZipMasterNames, UnzipEntriesAreLiteral) {
  const struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"plain.txt", "plain.txt"}, {"a[1].txt", "a\\[1].txt"}, {"st*r", "st\\*r"},
      {"why?", "why\\?"},         {"-x", "\\-x"},             {"b\\s", "b\\\\s"},
      {"mid-dash", "mid-dash"},   {"", ""},
  };
  // A backslash goes before '[', '*', '?', a leading '-' and each backslash. A closing ']' and an
  // inner '-' stay as they are, and the empty name stays empty.
  for (const auto& c : cases) EXPECT_EQ(UnzipLiteralEntry(c.name), c.escaped) << c.name;
}

TEST(ZipMasterNames, UnzipArchiveEscapesOnlyAWildLastPart) {
  // Only the last path part is escaped. A wild character is wrapped in brackets, "[" becoming
  // "[[]" and "*" becoming "[*]". A backslash is doubled only when that part also holds something
  // wild, as the second and last cases show.
  EXPECT_EQ(UnzipLiteralArchive("/d[1]/x.zip"), "/d[1]/x.zip");  // folders are not matched
  EXPECT_EQ(UnzipLiteralArchive("/d/x\\y.zip"), "/d/x\\y.zip");   // nothing wild: as it stands
  EXPECT_EQ(UnzipLiteralArchive("/d/a[1].zip"), "/d/a[[]1].zip");
  EXPECT_EQ(UnzipLiteralArchive("/d/st*r?.zip"), "/d/st[*]r[?].zip");
  EXPECT_EQ(UnzipLiteralArchive("/d/p\\q[1].zip"), "/d/p\\\\q[[]1].zip");
}

// The only wildcards are '*', which may match nothing (so ".log" matches "*.log"), and '?', which
// matches exactly one character. Brackets are literal, matching is case sensitive, and the empty
// mask matches only the empty name.
TEST(ZipMasterNames, MaskMatching) {
  const struct {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},    {"*.log", "a.log", true},     {"*.log", "a.log.1", false},
      {"*.log", ".log", true},    {"a?c", "abc", true},         {"a?c", "ac", false},
      {"a[1].txt", "a1.txt", false}, {"a[1].txt", "a[1].txt", true}, {"*a*b*", "xxaybz", true},
      {"*a*b", "ab_a", false},    {"", "", true},               {"", "x", false},
      {"Report.TXT", "report.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ZipMaskMatches(c.mask, c.name), c.match) << c.mask << " ~ " << c.name;
}

// ---- setters -----------------------------------------------------------------

TEST(ZipMasterSettings, PasswordRules) {
  // A password needs 4 to 80 characters and no line break. A rejected password clears any previous
  // one: after 80 'p' is accepted, 81 leaves HasPassword false. An empty password clears the
  // password without logging anything.
  tZipMaster zm;
  zm.SetPassword("abc");
  EXPECT_FALSE(zm.HasPassword());
  EXPECT_TRUE(HasBody(zm, "|E|", "Password to short"));
  zm.ClearMessages();
  zm.SetPassword("abcd");
  EXPECT_TRUE(zm.HasPassword());
  EXPECT_TRUE(zm.Messages.empty());
  zm.SetPassword("");
  EXPECT_FALSE(zm.HasPassword());
  zm.SetPassword(std::string(80, 'p'));
  EXPECT_TRUE(zm.HasPassword());
  zm.SetPassword(std::string(81, 'p'));  // more than the prompts take
  EXPECT_FALSE(zm.HasPassword());
  EXPECT_TRUE(HasBody(zm, "|E|", "Password to long"));
  zm.SetPassword("line\nbreak");
  EXPECT_FALSE(zm.HasPassword());
  EXPECT_TRUE(HasBody(zm, "|E|", "Password holds a line break"));
}

TEST(ZipMasterSettings, CompressionLevel) {
  // The default level is 6. An out-of-range level falls back to 6 instead of keeping the previous
  // 9, and it logs exactly one message.
  tZipMaster zm;
  EXPECT_EQ(zm.CompressionLevel(), 6);
  zm.SetCompressionLevel(9);
  EXPECT_EQ(zm.CompressionLevel(), 9);
  zm.SetCompressionLevel(10);
  EXPECT_EQ(zm.CompressionLevel(), 6);
  EXPECT_EQ(Bodies(zm), std::vector<std::string>{"Incorrect compression level: 10"});
  zm.SetCompressionLevel(-1);
  EXPECT_TRUE(HasBody(zm, "|E|", "Incorrect compression level: -1"));
}

TEST(ZipMasterSettings, MessagesTextEndsEveryLineWithCrLf) {
  // Two rejected settings give exactly two messages, which makes the exact CRLF layout easy to
  // check. An empty log gives an empty string.
  tZipMaster zm;
  zm.SetPassword("ab");
  zm.SetCompressionLevel(12);
  const std::string text = zm.GetMessagesText();
  EXPECT_EQ(text, zm.Messages[0] + "\r\n" + zm.Messages[1] + "\r\n");
  zm.ClearMessages();
  EXPECT_EQ(zm.GetMessagesText(), "");
}

// ---- activation ------------------------------------------------------------

TEST(ZipMasterActivation, LocatesOnceAndReportsAlreadyLoaded) {
  // The first activation runs whereis twice, once for zip and once for unzip. A second
  // SetActive(true) only logs "ZIP already loaded" and searches nothing.
  TempDir dir;
  tZipMaster zm(CountingWhereis(dir));
  zm.SetActive(true);
  EXPECT_TRUE(zm.Active());
  EXPECT_EQ(ReadFile(dir.file("whereis.count")), "run\nrun\n");
  zm.ClearMessages();
  zm.SetActive(true);
  EXPECT_EQ(ReadFile(dir.file("whereis.count")), "run\nrun\n");  // no second search
  EXPECT_EQ(Bodies(zm), std::vector<std::string>{"ZIP already loaded"});
}

TEST(ZipMasterActivation, MissingProgramsKeepItInactive) {
  TempDir dir;
  tZipPrograms programs;
  // "name:" with nothing after it is how this whereis reports a program it cannot find.
  programs.whereis = WriteScript(dir, "whereis", "echo \"$2:\"\n");
  tZipMaster zm(programs);
  zm.SetActive(true);
  EXPECT_FALSE(zm.Active());
  EXPECT_TRUE(HasBody(zm, "|I|", "Cannot locate zip. Please install zip / unzip package"));
  EXPECT_TRUE(HasBody(zm, "|I|", "Cannot locate unzip. Please install zip / unzip package"));
  EXPECT_TRUE(HasBody(zm, "|I|", "Cannot locate zip / unzip. Please install complete zip / unzip package"));
  // Both refuse while inactive.
  zm.ClearMessages();
  // The archive name and file list are valid, so the refusal comes only from the inactive state.
  zm.SetZipFileName(dir.file("a.zip"));
  zm.Files = {dir.file("whereis")};
  zm.Zip();
  zm.Unzip();
  EXPECT_EQ(Bodies(zm), (std::vector<std::string>{"zip binaries not loaded yet", "zip binaries not loaded yet"}));
  EXPECT_FALSE(FileExists(dir.file("a.zip")));
}

TEST(ZipMasterActivation, WhereisThatCannotRunIsAnError) {
  // A whereis path that cannot be started makes activation fail with an error line. Its body
  // begins with the prefix checked below.
  tZipPrograms programs;
  programs.whereis = "/nonexistent/whereis";
  tZipMaster zm(programs);
  zm.SetActive(true);
  EXPECT_FALSE(zm.Active());
  ASSERT_FALSE(zm.Messages.empty());
  EXPECT_EQ(Tag(zm.Messages.back()), "|E|");
  EXPECT_EQ(Body(zm.Messages.back()).rfind("SetActive [a]: ", 0), 0u) << zm.Messages.back();
}

// ---- zip ---------------------------------------------------------------------

TEST_F(ZipMasterTest, RefusesShortNameAndEmptyList) {
  // A three-character name is rejected by both Zip and Unzip. The same name with an empty list is
  // accepted, and Zip only warns and makes no archive.
  zm_.SetZipFileName("ab");
  zm_.Files = {Src("a.txt", "a")};
  zm_.Zip();
  zm_.Unzip();
  EXPECT_EQ(Bodies(zm_), (std::vector<std::string>{"invalid zip filename: ab", "invalid zip filename: ab"}));
  zm_.ClearMessages();
  zm_.SetZipFileName(dir_.file("out.zip"));
  zm_.Files.clear();
  zm_.Zip();
  ASSERT_EQ(zm_.Messages.size(), 1u);
  EXPECT_EQ(Tag(zm_.Messages[0]), "|W|");
  EXPECT_EQ(Body(zm_.Messages[0]), "no files to add / nothing to do: " + dir_.file("out.zip"));
  EXPECT_FALSE(FileExists(dir_.file("out.zip")));
}

TEST_F(ZipMasterTest, CommandLinesAsLogged) {
  // The archive lies in folders that do not exist yet, so the run must create them.
  const std::string file = Src("a.txt", "alpha");
  const std::string archive = dir_.file("deep/er/out.zip");
  // Level 6 adds no level option, and other levels add "-N" first. Verbose gives -v, otherwise -q.
  // -j is added unless folder names are kept. Each case logs exactly one zip command line for the
  // single file.
  struct Case {
    bool verbose;
    uint8_t options;
    int level;
    std::string expected;
  } cases[] = {
      {true, 0, 6, "zip -v -j \"" + archive + "\" \"" + file + "\""},
      {false, 0, 9, "zip -9 -q -j \"" + archive + "\" \"" + file + "\""},
      {true, kZipKeepFolderNames, 0, "zip -0 -v \"" + archive + "\" \"" + file + "\""},
  };
  for (const Case& c : cases) {
    zm_.ClearMessages();
    zm_.SetVerbose(c.verbose);
    zm_.SetZipOptions(c.options);
    zm_.SetCompressionLevel(c.level);
    zm_.SetZipFileName(archive);
    zm_.Files = {file};
    zm_.Zip();
    ASSERT_GE(zm_.Messages.size(), 3u);
    // The first two messages name the archive's folder and the archive itself, before any command
    // line is logged.
    EXPECT_EQ(Body(zm_.Messages[0]), "path: " + dir_.file("deep/er"));
    EXPECT_EQ(Body(zm_.Messages[1]), "zip : " + archive);
    EXPECT_EQ(CommandLines(zm_, "zip"), std::vector<std::string>{c.expected});
  }
  EXPECT_TRUE(FileExists(archive));  // the missing folders were made
}

TEST_F(ZipMasterTest, MasksPickFilesHiddenOnesOnlyWhenAsked) {
  // The decoys are note.txt, which has the wrong extension, .hidden.log, which is hidden,
  // sub/three.log, which is in a sub-folder, and folder.log, which is a folder. Under default
  // options only one.log and two.log match, and each is added by its own zip run.
  Src("one.log", "1");
  Src("two.log", "2");
  Src("note.txt", "n");
  Src(".hidden.log", "h");
  Src("sub/three.log", "3");
  std::filesystem::create_directory(dir_.file("src/folder.log"));
  const std::string archive = dir_.file("m.zip");
  zm_.SetZipFileName(archive);
  zm_.Files = {dir_.file("src/*.log")};
  zm_.Zip();
  ASSERT_EQ(CommandLines(zm_, "zip").size(), 2u) << zm_.GetMessagesText();
  zm_.SetUnzipFolder(dir_.file("out1"));
  zm_.Files.clear();
  // An empty file list extracts the whole archive.
  zm_.Unzip();
  EXPECT_EQ(Names(dir_.file("out1")), (std::set<std::string>{"one.log", "two.log"}));

  // Hidden files and sub-folders (walked first) on request.
  zm_.ClearMessages();
  // Both options together add .hidden.log and sub/three.log, which makes four zip runs. The
  // sub-folder's file comes first. Because -j drops folder names, all four land flat in out2.
  zm_.SetZipOptions(kZipWalkSubFolders | kZipHiddenFiles);
  zm_.SetZipFileName(dir_.file("m2.zip"));
  zm_.Files = {dir_.file("src/*.log")};
  zm_.Zip();
  const auto lines = CommandLines(zm_, "zip");
  ASSERT_EQ(lines.size(), 4u) << zm_.GetMessagesText();
  EXPECT_NE(lines[0].find("/src/sub/three.log"), std::string::npos);
  zm_.SetUnzipFolder(dir_.file("out2"));
  zm_.Files.clear();
  zm_.Unzip();
  EXPECT_EQ(Names(dir_.file("out2")), (std::set<std::string>{".hidden.log", "one.log", "two.log", "three.log"}));
}

TEST_F(ZipMasterTest, AFileNamedLikeAMaskIsThatFileAlone) {
  // "report?.txt" must not pick up its neighbours, and a hidden file named
  // exactly is added.
  Src("report?.txt", "q");
  // An existing file whose name holds wildcard characters is added on its own. A hidden file named
  // outright is added without kZipHiddenFiles.
  Src("report1.txt", "1");
  Src(".profile", "p");
  zm_.SetZipFileName(dir_.file("r.zip"));
  zm_.Files = {dir_.file("src/report?.txt"), dir_.file("src/.profile")};
  zm_.Zip();
  zm_.SetUnzipFolder(dir_.file("out"));
  zm_.Files.clear();
  zm_.Unzip();
  EXPECT_EQ(Names(dir_.file("out")), (std::set<std::string>{"report?.txt", ".profile"}));
}

// ---- round trips -----------------------------------------------------------------

const std::vector<std::string> kOddNames = {
    "with blank.txt", "quote\"d 'name'.txt", "-x", "--help", "st*r", "a[1].txt", "why?", "b\\s", "ümlaut é.txt",
};

// Each name exercises a special case: blanks, quotes, a leading dash that could read as an option,
// wildcards that could pick up the decoys, a backslash, and non-ASCII letters. The archive name
// itself holds brackets and a star.
TEST_F(ZipMasterTest, RoundTripKeepsOddNamesLiteral) {
  // Neighbours a careless wildcard would catch.
  Src("a1.txt", "decoy a1");
  Src("stXr", "decoy star");
  Src("whyX", "decoy why");
  const std::string archive = dir_.file("odd [1] *.zip");
  zm_.SetZipFileName(archive);
  for (const std::string& name : kOddNames) zm_.Files.push_back(Src(name, "content of " + name));
  zm_.Zip();
  // One zip run per file shows that no name was expanded or split.
  ASSERT_EQ(CommandLines(zm_, "zip").size(), kOddNames.size()) << zm_.GetMessagesText();

  // The whole archive back.
  zm_.ClearMessages();
  zm_.Files.clear();
  zm_.SetUnzipFolder(dir_.file("all"));
  zm_.Unzip();
  const std::set<std::string> expected(kOddNames.begin(), kOddNames.end());
  EXPECT_EQ(Names(dir_.file("all")), expected) << zm_.GetMessagesText();
  for (const std::string& name : kOddNames) EXPECT_EQ(ReadFile(dir_.file("all/" + name)), "content of " + name);

  // Entry by entry: each name extracts exactly itself.
  for (const std::string& name : kOddNames) {
    SCOPED_TRACE(name);
    zm_.ClearMessages();
    // The element's index, taken from its address in the vector, gives each extraction its own
    // output folder.
    const std::string out = dir_.file("one/" + std::to_string(&name - kOddNames.data()));
    zm_.SetUnzipFolder(out);
    zm_.Files = {name};
    zm_.Unzip();
    EXPECT_EQ(Names(out), std::set<std::string>{name}) << zm_.GetMessagesText();
    // The logged command line shows the plain entry name in quotes, with no escape characters.
    EXPECT_EQ(CommandLines(zm_, "unzip"),
              std::vector<std::string>{"unzip -o -C -j -d \"" + out + "\" \"" + archive + "\" \"" + name + "\""});
  }
}

TEST_F(ZipMasterTest, TransferStyleUnzipOfEverything) {
  // 40000 bytes make sure more than a trivial payload survives the round trip.
  const std::string file = Src("payload.bin", std::string(40000, 'x'));
  zm_.SetVerbose(false);
  zm_.SetZipFileName(dir_.file("t.zip"));
  zm_.Files = {file};
  zm_.Zip();
  zm_.ClearMessages();
  zm_.Files = {"*"};
  // The lone "*" entry extracts everything, and non-verbose mode puts -q into the unzip command
  // line.
  zm_.SetUnzipOptions(2);
  zm_.SetUnzipFolder(dir_.file("recv"));
  zm_.Unzip();
  EXPECT_EQ(Body(zm_.Messages[0]), "unzip: " + dir_.file("t.zip"));
  EXPECT_EQ(CommandLines(zm_, "unzip"), std::vector<std::string>{"unzip -o -C -q -j -d \"" + dir_.file("recv") +
                                                                  "\" \"" + dir_.file("t.zip") + "\" \"*\""});
  EXPECT_EQ(ReadFile(dir_.file("recv/payload.bin")), std::string(40000, 'x'));
}

// One entry as a stream: found ignoring case and taken literally, stopped
// at the limit or by the reader, refused when it is no single plain file.
// An entry without file-type bits is a plain file, as unzip takes it.
TEST_F(ZipMasterTest, AnEntryAsAStreamWithinALimit) {
  // 100000 bytes is exactly the limit of the first case, so the limit is inclusive. One byte less
  // gives kTooLong.
  const std::string big(100000, 'b');
  const std::string archive = dir_.file("s.zip");
  zm_.SetZipFileName(archive);
  zm_.Files = {Src("Entry.bin", big), Src("a[1].txt", "literal"), Src("a1.txt", "decoy"), Src("Twin.txt", "1"),
               Src("twin.txt", "2")};
  zm_.Zip();
  // zip -y stores the symbolic link itself rather than the file it points to. That gives an entry
  // UnzipEntryTo must refuse as no plain file.
  ASSERT_EQ(::symlink("/etc/passwd", dir_.file("src/link.bin").c_str()), 0);
  platform::ChildOptions withLink;
  withLink.argv = {"zip", "-q", "-y", archive, "link.bin"};
  withLink.workdir = dir_.file("src");
  withLink.stdinPipe = false;
  platform::ChildProcess::RunAndCollect(withLink, 10000);
  const std::string notZip = dir_.write("no.zip", "no archive");
  // Entries the zip program never makes: without file-type bits, made on
  // FAT, and of the types no plain file has.
  std::vector<kxtest::StoredZipEntry> others = {
      {"notype.bin", "", 3, 0644u << 16},     {"zero.bin", "", 3, 0},
      {"fat.bin", "", 0, 0x20},               {"fatzero.bin", "", 0, 0},
      {"fatdir.bin", "", 0, 0x10},            {"fifo.bin", "", 3, 010644u << 16},
      {"chr.bin", "", 3, 020644u << 16},      {"blk.bin", "", 3, 060644u << 16},
      {"sock.bin", "", 3, 0140644u << 16},    {"dironly.bin", "", 3, 040000u << 16},
      {"fifoonly.bin", "", 3, 010000u << 16},
  };
  // Each entry gets its own content, so a wrong entry cannot pass a content check.
  for (kxtest::StoredZipEntry& e : others) e.content = "content of " + e.name;
  const std::string made = dir_.write("made.zip", kxtest::StoredZip(others));
  const std::string python = dir_.write("python.zip", kxtest::PythonZip("Python.bin", big));
  ASSERT_GT(kxtest::ReadFile(python).size(), 0u);
  // Builds the refusal text expected for entries that are not plain files.
  const auto refused = [](const std::string& entry) { return "no plain file " + entry + " in the archive"; };

  // "Entry.bin" is found as "entry.bin" because the lookup ignores case. For the same reason,
  // "twin.txt" matches both Twin.txt and twin.txt and fails as a duplicate. The listed prefix must
  // appear among the info lines, where the archive listing is logged.
  struct Case {
    std::string archive, entry;
    int64_t limit;
    size_t stopAfter;  // the reader stops once it has this many bytes
    tZipMaster::EntryResult result;
    std::string content, why;
    std::string listed = "";  // how unzip -Z lists the entry's mode
  } cases[] = {
      {archive, "entry.bin", 100000, 0, tZipMaster::EntryResult::kDone, big, ""},
      {archive, "a[1].txt", 100, 0, tZipMaster::EntryResult::kDone, "literal", ""},
      {archive, "Entry.bin", 99999, 0, tZipMaster::EntryResult::kTooLong, "",
       "longer than 99999 bytes, unzip stopped"},
      {archive, "Entry.bin", 100000, 1, tZipMaster::EntryResult::kStopped, "", "unzip stopped"},
      {archive, "link.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", "no plain file link.bin in the archive"},
      {archive, "twin.txt", 100, 0, tZipMaster::EntryResult::kFailed, "", "more than one entry twin.txt in the archive"},
      {archive, "none.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", "no entry none.bin in the archive"},
      {notZip, "entry.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", "not a zip archive"},
      {made, "notype.bin", 100, 0, tZipMaster::EntryResult::kDone, "content of notype.bin", "", "?rw-r--r-- "},
      {made, "zero.bin", 100, 0, tZipMaster::EntryResult::kDone, "content of zero.bin", "", "?--------- "},
      {made, "fat.bin", 100, 0, tZipMaster::EntryResult::kDone, "content of fat.bin", "", "-rw-a-- "},
      {made, "fatzero.bin", 100, 0, tZipMaster::EntryResult::kDone, "content of fatzero.bin", "", "-rw---- "},
      {made, "fatdir.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("fatdir.bin"), "drwx--- "},
      {made, "fifo.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("fifo.bin"), "prw-r--r-- "},
      {made, "chr.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("chr.bin"), "crw-r--r-- "},
      {made, "blk.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("blk.bin"), "brw-r--r-- "},
      {made, "sock.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("sock.bin"), "srw-r--r-- "},
      {made, "dironly.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("dironly.bin"), "d--------- "},
      {made, "fifoonly.bin", 100, 0, tZipMaster::EntryResult::kFailed, "", refused("fifoonly.bin"), "p--------- "},
      {python, "python.bin", 100000, 0, tZipMaster::EntryResult::kDone, big, "", "?rw------- "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + std::to_string(c.limit));
    zm_.ClearMessages();
    zm_.SetZipFileName(c.archive);
    std::string got, why;
    // The sink returns false to stop the read. With stopAfter 1, it stops after the first chunk,
    // which gives kStopped and "unzip stopped".
    const auto sink = [&](const char* data, size_t n) {
      got.append(data, n);
      return c.stopAfter == 0 || got.size() < c.stopAfter;
    };
    EXPECT_EQ(zm_.UnzipEntryTo(c.entry, c.limit, sink, why), c.result) << zm_.GetMessagesText();
    EXPECT_EQ(why, c.why);
    // Every result, including kTooLong and kStopped, must have passed at most limit bytes to the
    // sink.
    EXPECT_LE(static_cast<int64_t>(got.size()), c.limit);
    if (c.result == tZipMaster::EntryResult::kDone) EXPECT_EQ(got, c.content);
    // A refused or missing entry never delivers any bytes.
    if (c.result == tZipMaster::EntryResult::kFailed) EXPECT_EQ(got, "");
    if (!c.listed.empty()) {
      const auto& lines = zm_.Messages;
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return Tag(line) == "|I|" && Body(line).rfind(c.listed, 0) == 0;
      })) << zm_.GetMessagesText();
    }
  }
}

TEST_F(ZipMasterTest, LeadingSlashOfAnEntryIsDropped) {
  // Both files are stored without folders, so their entries are plain "x.txt" and "y.txt".
  zm_.SetZipFileName(dir_.file("s.zip"));
  zm_.Files = {Src("x.txt", "x"), Src("y.txt", "y")};
  zm_.Zip();
  zm_.ClearMessages();
  zm_.SetUnzipFolder(dir_.file("out"));
  zm_.Files = {"/x.txt", "\\y.txt"};
  // A leading '/' or '\' is removed before the name reaches unzip. Each entry gets its own run,
  // which gives two command lines.
  zm_.Unzip();
  EXPECT_EQ(Names(dir_.file("out")), (std::set<std::string>{"x.txt", "y.txt"}));
  const auto lines = CommandLines(zm_, "unzip");
  ASSERT_EQ(lines.size(), 2u);
  // The last 8 characters are a blank, a quote, "x.txt" and a quote. This shows that the slash is
  // gone from the argument.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 8), " \"x.txt\"");
}

TEST_F(ZipMasterTest, ArchiveNameWithBracketsIsNotAPattern) {
  // unzip would open "ar1.zip" for "ar[1].zip" if the name were a pattern.
  zm_.SetZipFileName(dir_.file("ar1.zip"));
  zm_.Files = {Src("decoy.txt", "d")};
  zm_.Zip();
  zm_.SetZipFileName(dir_.file("ar[1].zip"));
  zm_.Files = {Src("real.txt", "r")};
  zm_.Zip();
  zm_.Files.clear();
  zm_.SetUnzipFolder(dir_.file("out"));
  // Unzip reads the archive last set, ar[1].zip.
  zm_.Unzip();
  EXPECT_EQ(Names(dir_.file("out")), std::set<std::string>{"real.txt"});
}

// ---- failures ------------------------------------------------------------------

TEST_F(ZipMasterTest, MissingArchiveRunsNothing) {
  // When the archive does not exist, only "unzip: path" is logged, unzip is never started and no
  // output folder is made.
  zm_.SetZipFileName(dir_.file("none.zip"));
  zm_.SetUnzipFolder(dir_.file("out"));
  zm_.Unzip();
  EXPECT_EQ(Bodies(zm_), std::vector<std::string>{"unzip: " + dir_.file("none.zip")});
  EXPECT_FALSE(FileExists(dir_.file("out")));
}

TEST_F(ZipMasterTest, DamagedArchiveShowsOnlyInTheOutput) {
  zm_.SetZipFileName(dir_.file("good.zip"));
  zm_.Files = {Src("a.txt", std::string(5000, 'a'))};
  zm_.Zip();
  std::string data = ReadFile(dir_.file("good.zip"));
  // Cutting the file in half removes its end, which leaves unzip unable to read it.
  data.resize(data.size() / 2);  // the central directory is gone
  const std::string broken = dir_.write("broken.zip", data);
  zm_.ClearMessages();
  zm_.SetZipFileName(broken);
  zm_.SetUnzipFolder(dir_.file("out"));
  zm_.Files.clear();
  // A failing unzip neither throws nor logs an error. Its complaint appears only as info lines and
  // nothing is extracted.
  ASSERT_NO_THROW(zm_.Unzip());
  ASSERT_EQ(CommandLines(zm_, "unzip").size(), 1u);
  // unzip's own complaint is collected as info lines after the command line.
  EXPECT_GT(zm_.Messages.size(), 3u) << zm_.GetMessagesText();
  for (const std::string& line : zm_.Messages) EXPECT_EQ(Tag(line), "|I|") << line;
  EXPECT_NE(zm_.GetMessagesText().find("signature"), std::string::npos) << zm_.GetMessagesText();
  EXPECT_TRUE(Names(dir_.file("out")).empty());
}

TEST_F(ZipMasterTest, ProgramThatCannotStartThrows) {
  // This whereis reports every program as found, so activation succeeds even though the zip path
  // does not exist.
  tZipPrograms programs;
  programs.whereis = WriteScript(dir_, "whereis", "echo \"$2: /usr/bin/$2\"\n");
  programs.zip = dir_.file("no-such-zip");
  tZipMaster zm(programs);
  zm.SetActive(true);
  ASSERT_TRUE(zm.Active());
  zm.SetZipFileName(dir_.file("x.zip"));
  zm.Files = {Src("a.txt", "a")};
  // Failing to start a child process throws std::runtime_error instead of logging a message.
  EXPECT_THROW(zm.Zip(), std::runtime_error);
}

// unzip meeting an encrypted entry asks on its controlling terminal; ours must
// not be that terminal, or the call would wait for a keyboard nobody watches.
TEST_F(ZipMasterTest, ProgramsRunWithoutOurTerminal) {
  tZipPrograms programs;
  programs.whereis = WriteScript(dir_, "whereis", "echo \"$2: /usr/bin/$2\"\n");
  // Field 6 of /proc/<pid>/stat is the process's session id. The fake unzip prints its own, and it
  // must differ from the test's session.
  programs.unzip = WriteScript(dir_, "unzip", "echo session $(cut -d' ' -f6 /proc/$$/stat)\n");
  tZipMaster zm(programs);
  zm.SetActive(true);
  ASSERT_TRUE(zm.Active());
  // A two-byte file is enough for the archive-exists check, so unzip is started.
  zm.SetZipFileName(dir_.write("t.zip", "PK"));
  zm.Files = {"*"};
  zm.SetUnzipFolder(dir_.file("out"));
  zm.Unzip();
  const std::string text = zm.GetMessagesText();
  const std::size_t at = text.find("session ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(std::stol(text.substr(at + 8)), static_cast<long>(getsid(0))) << text;
}

// ---- passwords -------------------------------------------------------------------

TEST_F(ZipMasterTest, PasswordRoundTripNeverShowsThePassword) {
  // The password holds quotes, a variable reference, a semicolon and a star, which shell quoting
  // or globbing could change.
  const std::string password = "s3cr3t \"pw\" $HOME;*";
  zm_.SetPassword(password);
  ASSERT_TRUE(zm_.HasPassword());
  const std::string archive = dir_.file("p.zip");
  const std::string file = Src("secret.txt", "classified");
  zm_.SetZipFileName(archive);
  zm_.Files = {file};
  zm_.Zip();
  // The logged command line shows "-P XXX" in place of the password. The next test shows that the
  // program really receives -e and reads the password at a prompt.
  EXPECT_EQ(CommandLines(zm_, "zip"),
            std::vector<std::string>{"zip -v -j -P XXX \"" + archive + "\" \"" + file + "\""});
  zm_.SetUnzipFolder(dir_.file("out"));
  zm_.Files.clear();
  zm_.Unzip();
  EXPECT_EQ(ReadFile(dir_.file("out/secret.txt")), "classified") << zm_.GetMessagesText();
  EXPECT_EQ(CommandLines(zm_, "unzip"),
            std::vector<std::string>{"unzip -o -C -j -P XXX -d \"" + dir_.file("out") + "\" \"" + archive + "\""});
  // The password must not appear in the log, not even in part.
  EXPECT_EQ(zm_.GetMessagesText().find(password), std::string::npos);
  EXPECT_EQ(zm_.GetMessagesText().find("s3cr3t"), std::string::npos);

  // The archive really is encrypted: a wrong password never gives the text
  // back, and the run still ends. (One wrong password in 256 passes zip's
  // check byte; unzip then leaves garbage that fails its CRC.)
  tZipMaster other;
  other.SetActive(true);
  other.SetPassword("wrong password");
  other.SetZipFileName(archive);
  other.SetUnzipFolder(dir_.file("out2"));
  other.Unzip();
  EXPECT_NE(ReadFile(dir_.file("out2/secret.txt")), "classified") << other.GetMessagesText();
}

TEST_F(ZipMasterTest, PasswordIsTypedNeverPassedAsArgument) {
  // A zip that records its arguments and what it reads at its prompts; like
  // the real one it turns echo off while it reads a password.
  tZipPrograms programs;
  programs.whereis = WriteScript(dir_, "whereis", "echo \"$2: /usr/bin/$2\"\n");
  programs.zip = WriteScript(dir_, "fakezip",
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir_.file("args") + "'\n"
                             "printf 'Enter password: '\n"
                             "stty -echo; IFS= read -r one; stty echo\n"
                             "printf '\\nVerify password: '\n"
                             "stty -echo; IFS= read -r two; stty echo\n"
                             "printf '\\n'\n"
                             "printf '%s\\n%s\\n' \"$one\" \"$two\" > '" + dir_.file("typed") + "'\n"
                             "echo '  adding: done'\n");
  tZipMaster zm(programs);
  zm.SetActive(true);
  // A blank, a backslash and a star test that the password is typed exactly as given.
  const std::string password = "pa ss\\word*";
  zm.SetPassword(password);
  zm.SetZipFileName(dir_.file("f.zip"));
  zm.Files = {Src("-a.txt", "a")};
  zm.Zip();
  // The fake zip reads the password at both prompts and writes it twice, one copy per line.
  EXPECT_EQ(ReadFile(dir_.file("typed")), password + "\n" + password + "\n");
  // The real arguments are -e and -nw instead of -P, and "--" comes before the file. That stops
  // "-a.txt" from being read as an option.
  EXPECT_EQ(ReadFile(dir_.file("args")),
            "-v\n-j\n-e\n-nw\n" + dir_.file("f.zip") + "\n--\n" + dir_.file("src/-a.txt") + "\n");
  // The program's output "  adding: done" is logged with its leading blanks removed.
  EXPECT_TRUE(HasBody(zm, "|I|", "adding: done")) << zm.GetMessagesText();
  EXPECT_EQ(zm.GetMessagesText().find("ss\\word"), std::string::npos);
}

TEST_F(ZipMasterTest, RepeatedPasswordPromptIsStopped) {
  tZipPrograms programs;
  programs.whereis = WriteScript(dir_, "whereis", "echo \"$2: /usr/bin/$2\"\n");
  // This script prompts again after every answer. It exits with code 3 only when input ends.
  programs.zip = WriteScript(dir_, "askforever",
                             "while true; do printf 'Enter password: '; stty -echo; IFS= read -r p || exit 3; stty echo; "
                             "printf '\\n'; done\n");
  tZipMaster zm(programs);
  zm.SetActive(true);
  zm.SetPassword("password1");
  zm.SetZipFileName(dir_.file("f.zip"));
  zm.Files = {Src("a.txt", "a")};
  zm.Zip();  // returns: the third prompt in a row stops the child
  ASSERT_FALSE(zm.Messages.empty());
  EXPECT_EQ(Tag(zm.Messages.back()), "|E|");
  // The error names the program path that was stopped.
  EXPECT_EQ(Body(zm.Messages.back()), "Password not accepted, " + programs.zip + " stopped");
}

}  // namespace
