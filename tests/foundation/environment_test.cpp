/*
 * Tests the environment module. It takes a snapshot of the shell's variables by running a command,
 * splits that output into entries so that a quoted value may span lines, removes the dash and bash
 * quoting forms, and looks names up without regard to case. Other tests cover the counts of runs
 * and the notes left when the shell fails or hangs, expansion of %NAME% and &hh tokens within
 * repeat budgets, server-path tokens, and identity routines that look in the process environment
 * before the snapshot. The fixture swaps in an empty process environment, clears the snapshot and
 * its command, and resets the branding, so each test sets both sources through the test hooks.
 */
#include "foundation/environment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fixtures/temp_dir.h"
#include "foundation/branding.h"
#include "platform/clock.h"

namespace {

// Every test starts with an empty process environment, no snapshot and the
// built-in branding, and leaves the real sources behind.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEnvSnapshotForTests();
    SetSnapshotCommandForTests(std::nullopt);
    SetProcessEnvForTests(EnvEntries{});
    ResetBranding();
  }
  void TearDown() override {
    SetProcessEnvForTests(std::nullopt);
    SetSnapshotCommandForTests(std::nullopt);
    ResetEnvSnapshotForTests();
    ResetBranding();
  }
};

bool AnyNoteEndsWith(const std::string& tail) {
  // Matches a note by its ending only, so nothing that stands before the level field has to be
  // known.
  for (const std::string& n : EnvSnapshotNotes())
    if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) return true;
  return false;
}

// --- the real shell ---------------------------------------------------------------

TEST_F(EnvironmentTest, DashSnapshotIsUnquoted) {
  // The real sh runs set in a controlled environment. The values hold a quote with a double space,
  // a line break followed by text that looks like an entry, shell special characters, and nothing
  // at all.
  platform::ChildOptions options;
  options.argv = {"sh", "-c", "set"};
  options.stdinPipe = false;
  const char* path = std::getenv("PATH");
  options.env = std::vector<std::string>{
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "KXQUOTE=it's a  b",
      "KXLINES=first\nSECOND=line",
      "KXODD=a\\b\"c$d`e",
      "KXEMPTY=",
  };
  SetSnapshotCommandForTests(options);
  SnapshotEnvironment();

  EXPECT_EQ(EnvSnapshotRuns(), 1);
  EXPECT_TRUE(EnvSnapshotNotes().empty());
  EXPECT_EQ(GetSnapshotEnvVar("kxquote"), "it's a  b");
  EXPECT_EQ(GetSnapshotEnvVar("KXODD"), "a\\b\"c$d`e");
  EXPECT_EQ(GetSnapshotEnvVar("KXEMPTY"), "");
  // A value over two lines stays one entry; its second line is no variable.
  EXPECT_EQ(GetSnapshotEnvVar("KXLINES"), "first\nSECOND=line");
  EXPECT_EQ(GetSnapshotEnvVar("SECOND"), "");

  // The entries themselves keep the shell's quoting.
  bool rawSeen = false;
  for (const std::string& line : EnvSnapshotLines())
    if (line.rfind("KXQUOTE=", 0) == 0) rawSeen = line != "KXQUOTE=it's a  b";
  EXPECT_TRUE(rawSeen);
}

TEST_F(EnvironmentTest, DefaultSnapshotSeesTheProcessEnvironment) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  SnapshotEnvironment();
  // With no command set, the snapshot shows the process's own PATH.
  EXPECT_EQ(GetSnapshotEnvVar("PATH"), path);
  EXPECT_GT(GetSnapshotCount(), 0);
}

// --- quoting --------------------------------------------------------------------------

struct UnquoteCase {
  const char* printed;
  const char* value;
};

class EnvironmentUnquoteTest : public ::testing::TestWithParam<UnquoteCase> {};

TEST_P(EnvironmentUnquoteTest, RemovesTheShellsQuoting) {
  EXPECT_EQ(UnquoteShellValue(GetParam().printed), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EnvironmentUnquoteTest,
    ::testing::Values(UnquoteCase{"/usr/bin:/bin", "/usr/bin:/bin"},  // bash, plain
                      UnquoteCase{"'/root'", "/root"},                 // dash always quotes
                      UnquoteCase{"''", ""},
                      UnquoteCase{"'a  b'", "a  b"},
                      UnquoteCase{"'it'\"'\"'s'", "it's"},  // dash: '"'"'
                      UnquoteCase{"'it'\\''s'", "it's"},    // bash: '\''
                      UnquoteCase{"$'a\\nb\\tc'", "a\nb\tc"},
                      UnquoteCase{"$'\\x41\\101\\u00e9\\'\\\\'", "AA\xC3\xA9'\\"},
                      UnquoteCase{"\"a\\\"b\\\\c\\d\"", "a\"b\\c\\d"},
                      UnquoteCase{"'unterminated", "unterminated"},
                      UnquoteCase{"([0]=\"5\" [1]=\"2\")", "([0]=5 [1]=2)"}));

// --- reading the snapshot -----------------------------------------------------------

// A snapshot started on its own thread lets the caller go on (the shell
// here waits for a file the test writes afterwards), and readers wait for
// it: one run, its values complete.
TEST_F(EnvironmentTest, SnapshotOnAThreadIsAwaitedByItsReaders) {
  kxtest::TempDir dir;
  const std::string go = dir.file("go");
  // The script loops until the go file exists and only then prints LATE.
  const std::string script = dir.write(
      "late-set", "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.01; done\nprintf \"LATE='yes'\\n\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  platform::ChildOptions options;
  options.argv = {script, go};
  options.stdinPipe = false;
  SetSnapshotCommandForTests(options);

  StartEnvironmentSnapshot();
  // go is written only after StartEnvironmentSnapshot has returned, so the start must not block;
  // GetSnapshotEnvVar then has to wait for the run to finish.
  dir.write("go", "");
  EXPECT_EQ(GetSnapshotEnvVar("LATE"), "yes");
  EXPECT_EQ(EnvSnapshotRuns(), 1);
  EXPECT_TRUE(EnvSnapshotNotes().empty());
}

TEST_F(EnvironmentTest, EntriesSplitAtTheFirstEqualsSign) {
  // Five lines make five entries. =x has an empty name, and "no equals" has an empty name and an
  // empty value.
  SetEnvSnapshotTextForTests("A=1\n=x\nno equals\nB=\nC='x=y'\n");
  ASSERT_EQ(GetSnapshotCount(), 5);
  struct Row {
    int32_t index;
    const char* name;
    const char* value;
  };
  const Row rows[] = {{1, "A", "1"}, {2, "", "x"}, {3, "", ""}, {4, "B", ""},
                      {5, "C", "x=y"}, {0, "", ""}, {6, "", ""}, {-1, "", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(GetSnapshotName(r.index), r.name);
    EXPECT_EQ(GetSnapshotValue(r.index), r.value);
  }
}

TEST_F(EnvironmentTest, LookupIgnoresCaseAndTakesTheFirstMatch) {
  // Path and PATH both match "path" and the first in snapshot order wins. HOMEDIR does not match
  // HOME, so a name must match whole.
  SetEnvSnapshotTextForTests("HOMEDIR='/x'\nPath='first'\nPATH='second'\nHOME='/h'\n");
  EXPECT_EQ(GetSnapshotEnvVar("path"), "first");
  EXPECT_EQ(GetSnapshotEnvVar("HOME"), "/h");
  EXPECT_EQ(GetSnapshotEnvVar("MISSING"), "");
}

// A quoted value that holds line breaks keeps its following lines, in each of
// the shells' quoting forms; anything else is one entry a line.
struct SplitCase {
  const char* text;
  std::vector<std::string> entries;
};

class EnvironmentSplitTest : public ::testing::TestWithParam<SplitCase> {
 protected:
  void SetUp() override { ResetEnvSnapshotForTests(); }
  void TearDown() override { ResetEnvSnapshotForTests(); }
};

TEST_P(EnvironmentSplitTest, Entries) {
  SetEnvSnapshotTextForTests(GetParam().text);
  EXPECT_EQ(EnvSnapshotLines(), GetParam().entries);
}

// Cases show that an empty line is an entry of its own, and that a backslash before a line break
// inside double quotes or $'...' takes the break, so a later quote opens a value that never closes
// and swallows B=1. Quotes are followed only after a valid name and =, so 1A= and "A B=" end with
// their line.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnvironmentSplitTest,
    ::testing::Values(
        SplitCase{"A='x\ny'\nB=1\n", {"A='x\ny'", "B=1"}},
        SplitCase{"A='x\n\ny'\nB=1", {"A='x\n\ny'", "B=1"}},
        SplitCase{"A=1\n\nB=2\n", {"A=1", "", "B=2"}},
        // dash: '"'"' leaves the value open after "s"
        SplitCase{"A='it'\"'\"'s\nnext'\nB=1\n", {"A='it'\"'\"'s\nnext'", "B=1"}},
        // bash: '\'' closes on the same line
        SplitCase{"A='it'\\''s'\nB=1\n", {"A='it'\\''s'", "B=1"}},
        SplitCase{"A=$'a\\'b\nc'\nB=1\n", {"A=$'a\\'b\nc'", "B=1"}},
        SplitCase{"A=$'a\\\\'\nB=1\n", {"A=$'a\\\\'", "B=1"}},
        SplitCase{"A=\"a\\\"b\nc\"\nB=1\n", {"A=\"a\\\"b\nc\"", "B=1"}},
        // a backslash ending a quoted line takes the line break, not the next quote
        SplitCase{"A=\"a\\\n\"x\"\nB=1\n", {"A=\"a\\\n\"x\"\nB=1"}},
        SplitCase{"A=$'a\\\n'x'\nB=1\n", {"A=$'a\\\n'x'\nB=1"}},
        SplitCase{"A='a\\\n'x\nB=1\n", {"A='a\\\n'x", "B=1"}},  // no escapes in '...'
        // outside quotes a value ends with its line
        SplitCase{"A=a\\\nB=1\n", {"A=a\\", "B=1"}},
        SplitCase{"A=x$\n'y'\nB=1\n", {"A=x$", "'y'", "B=1"}},
        SplitCase{"A=\"$\n'\"\nB=1\n", {"A=\"$\n'\"", "B=1"}},
        SplitCase{"A='x\nB=1\nC=2", {"A='x\nB=1\nC=2"}},  // never closed
        SplitCase{"1A='x\nB=1\n", {"1A='x", "B=1"}},
        SplitCase{"A B='x\nB=1\n", {"A B='x", "B=1"}},
        SplitCase{"no equals 'x\nB=1\n", {"no equals 'x", "B=1"}},
        SplitCase{"A=x'y\nz'\n", {"A=x'y\nz'"}}));

// Values with very many lines are read in one pass, not line by line again.
TEST_F(EnvironmentTest, ValuesWithManyLines) {
  struct Big {
    std::string name;
    std::string open;
    std::string close;
    int lines;
  } bigs[] = {{"BIGSINGLE", "'", "'", 80000}, {"BIGDOUBLE", "\"", "\"", 60000}, {"BIGANSI", "$'", "'", 60000}};
  std::string text = "FIRST=1\n";
  std::vector<std::string> values;
  for (const Big& b : bigs) {
    std::string value;
    text += b.name + "=" + b.open;
    for (int i = 0; i < b.lines; ++i) {
      const char* line = i % 2 ? "NEXT=1\n" : "\n";
      text += line;
      value += line;
    }
    text += "end" + b.close + "\n";
    values.push_back(value + "end");
  }
  text += "LAST=2\n";
  SetEnvSnapshotTextForTests(text);
  // FIRST, the three large values and LAST make five entries.
  ASSERT_EQ(GetSnapshotCount(), 5);
  EXPECT_EQ(GetSnapshotName(1), "FIRST");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(GetSnapshotName(static_cast<int32_t>(i + 2)), bigs[i].name);
    // Compared with == so that a failure does not print the huge strings.
    EXPECT_TRUE(GetSnapshotValue(static_cast<int32_t>(i + 2)) == values[i]) << bigs[i].name;
  }
  EXPECT_EQ(GetSnapshotEnvVar("LAST"), "2");
  EXPECT_EQ(GetSnapshotEnvVar("NEXT"), "");
}

// --- taking the snapshot -------------------------------------------------------------

TEST_F(EnvironmentTest, ShellThatCannotStartLeavesAnEmptySnapshot) {
  platform::ChildOptions options;
  options.argv = {"/nonexistent/kx-no-shell"};
  SetSnapshotCommandForTests(options);
  SnapshotEnvironment();
  ASSERT_EQ(EnvSnapshotNotes().size(), 1u);
  // The failed start leaves exactly one error note.
  EXPECT_NE(EnvSnapshotNotes()[0].find("|E|Excp [1] GHN: "), std::string::npos);
  // After the failed run an empty snapshot exists; it is not taken again.
  EXPECT_TRUE(HasEnvSnapshot());
  // An existing but empty snapshot is not taken again; the environment answers.
  EXPECT_EQ(GetSnapshotCount(), 0);
  SetProcessEnvForTests(EnvEntries{{"HOME", "/from/env"}});
  // HOME comes from the process environment, and the run count stays at 1.
  EXPECT_EQ(GetHomeDir(), "/from/env");
  EXPECT_EQ(EnvSnapshotRuns(), 1);
}

TEST_F(EnvironmentTest, ThirdRequestOnlyAddsANote) {
  platform::ChildOptions options;
  options.argv = {"/nonexistent/kx-no-shell"};
  SetSnapshotCommandForTests(options);
  SnapshotEnvironment();
  SnapshotEnvironment();
  SnapshotEnvironment();
  // Three requests run the shell only twice; the third request only adds a warning note that ends
  // with the count 2.
  EXPECT_EQ(EnvSnapshotRuns(), 2);
  const auto notes = EnvSnapshotNotes();
  ASSERT_EQ(notes.size(), 2u);  // the second run emptied the first run's note
  EXPECT_NE(notes[0].find("|E|Excp [1] GHN: "), std::string::npos);
  EXPECT_TRUE(AnyNoteEndsWith("|W|GALLENV: 2"));
}

TEST_F(EnvironmentTest, ReadersTakeAMissingSnapshotAtMostTwice) {
  platform::ChildOptions options;
  options.argv = {"/nonexistent/kx-no-shell"};
  SetSnapshotCommandForTests(options);
  // A reader takes a missing snapshot on demand. After the first free a read runs the shell a
  // second time; after the second free, reads no longer run it and the snapshot stays absent.
  EXPECT_EQ(GetSnapshotEnvVar("X"), "");
  EXPECT_EQ(EnvSnapshotRuns(), 1);
  FreeEnvSnapshot();
  EXPECT_EQ(GetSnapshotCount(), 0);
  EXPECT_EQ(EnvSnapshotRuns(), 2);
  FreeEnvSnapshot();
  EXPECT_EQ(GetSnapshotName(1), "");
  EXPECT_EQ(EnvSnapshotRuns(), 2);
  EXPECT_FALSE(HasEnvSnapshot());
}

// A clock whose sleeps pass at once, but not before the child has written
// its output, so the terminate path sees a known output.
class MarkerClock : public platform::ManualClock {
 public:
  explicit MarkerClock(std::string marker) : marker_(std::move(marker)) {}
  // Waits in real time, up to 1000 × 5 ms, for the marker file, then advances the manual clock by
  // ms. Once the child has written, the snapshot's timed waits cost no real time.
  void SleepMs(int64_t ms) override {
    struct stat st {};
    for (int i = 0; i < 1000 && stat(marker_.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Advance(ms);
  }

 private:
  std::string marker_;
};

TEST_F(EnvironmentTest, ShellStillRunningIsTerminatedAndItsOutputKept) {
  kxtest::TempDir dir;
  const std::string script =
      dir.write("slow-set", "#!/bin/sh\nprintf \"EARLY='yes'\\n\"\n: > \"$1\"\nexec sleep 30\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string marker = dir.file("written");
  platform::ChildOptions options;
  options.argv = {script, marker};
  options.stdinPipe = false;
  SetSnapshotCommandForTests(options);

  MarkerClock clock(marker);
  platform::ScopedClock scope(&clock);
  const int64_t start = platform::NowMs();
  SnapshotEnvironment();
  // The manual clock moved by exactly the limit, after which the shell was terminated and the
  // output it had already written was still read.
  EXPECT_EQ(platform::NowMs() - start, 20 * 50);  // the 1000 ms limit
  EXPECT_TRUE(AnyNoteEndsWith("|W|Terminate GHN"));
  EXPECT_EQ(GetSnapshotEnvVar("EARLY"), "yes");
}

// --- ExpandVariables ---------------------------------------------------------------------

struct ExpandCase {
  std::string in;
  std::string out;
};

class EnvironmentExpandVariablesTest : public EnvironmentTest, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(EnvironmentExpandVariablesTest, Expands) {
  // In the process environment SELF names itself, A names B, one entry has no name and NOVALUE is
  // empty. The snapshot gives HOME another value and adds SNAPONLY quoted, EMPTY= and NOVALUE.
  SetProcessEnvForTests(EnvEntries{{"HOME", "/home/u"},
                                   {"SELF", "x%SELF%y"},
                                   {"A", "%B%"},
                                   {"B", "bee"},
                                   {"", "no name"},
                                   {"NOVALUE", ""}});
  SetEnvSnapshotTextForTests("HOME='/snap'\nSNAPONLY='s v'\nEMPTY=\nNOVALUE='from snap'\n");
  EXPECT_EQ(ExpandVariables(GetParam().in), GetParam().out);
}

// &hh with upper-case hex digits inserts that byte; any other pair, a pair cut short at the end,
// and &00 remove the token and insert nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentExpandVariablesTest,
    ::testing::Values(ExpandCase{"%home%/a.rdp", "/home/u/a.rdp"},  // case ignored, environment wins
                      ExpandCase{"%HOME%%Home%", "/home/u/home/u"},
                      ExpandCase{"%SNAPONLY%", "s v"},          // snapshot, unquoted
                      ExpandCase{"%NOVALUE%", "from snap"},     // empty process value counts as missing
                      ExpandCase{"%SELF%", "x%SELF%y"},         // an inserted value is not searched again
                      ExpandCase{"%A%", "bee"},                 // a later name expands inside it
                      ExpandCase{"%UNKNOWN%", "%UNKNOWN%"},
                      ExpandCase{"%EMPTY%", "%EMPTY%"},         // NAME= is skipped
                      ExpandCase{"100%", "100%"},
                      ExpandCase{"", ""},
                      ExpandCase{"&41", "A"},
                      ExpandCase{"x&c3y", "xy"},                // lower-case hex: removed, nothing inserted
                      ExpandCase{"x&ZZy", "xy"},
                      ExpandCase{"&00", ""},
                      ExpandCase{"&C3&A9", "\xC3\xA9"},
                      ExpandCase{"ab&4", "ab"},
                      ExpandCase{"ab&", "ab"},
                      ExpandCase{"&26&41", "&A"},               // an inserted & is not decoded again
                      ExpandCase{"%HOME%&2Fx", "/home/u/x"}));

TEST_F(EnvironmentTest, ExpandVariablesBudgetBoundsTheRepeats) {
  SetProcessEnvForTests(EnvEntries{{"U", "u"}, {"X", "x"}});
  SetEnvSnapshotTextForTests("");
  std::string in;
  // 600 %U% tokens followed by two %X%: after the budget of 501, the remaining 600 − 501 = 99
  // tokens of U stay as they were.
  for (int i = 0; i < 600; ++i) in += "%U%";
  const std::string out = ExpandVariables(in + "%X%%X%");
  // 501 searches found a token (the test comes after each search) ...
  std::string expected(501, 'u');
  for (int i = 0; i < 99; ++i) expected += "%U%";
  // ... and a name whose budget is spent still gets its first one replaced.
  EXPECT_EQ(out, expected + "x%X%");

  std::string escapes;
  // The &hh escapes share the same bound: 501 are decoded into A and the 99 after them stay.
  for (int i = 0; i < 600; ++i) escapes += "&41";
  std::string expectedEscapes(501, 'A');
  for (int i = 0; i < 99; ++i) expectedEscapes += "&41";
  EXPECT_EQ(ExpandVariables(escapes), expectedEscapes);
}

// --- ExpandServerPath ----------------------------------------------------------------------

class EnvironmentExpandServerPathTest : public EnvironmentTest,
                                        public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(EnvironmentExpandServerPathTest, Expands) {
  // The ipc folders are built from HOME in the process environment, while other names are looked
  // up only in the snapshot.
  SetProcessEnvForTests(EnvEntries{{"HOME", "/home/u"}, {"ENVONLY", "/e"}});
  SetEnvSnapshotTextForTests("TEMP='/snap/tmp'\nPCT='50%'\nT=t\n");
  EXPECT_EQ(ExpandServerPath(GetParam().in), GetParam().out);
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Without angle brackets ipcHomeFolder is an unknown name and is removed. %% is an empty token and
// is removed too. 21 copies of %T% show a bound of 20 replacements, the last copy staying.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentExpandServerPathTest,
    ::testing::Values(
        ExpandCase{"%ipcPrintFileFolder%\\x", "/home/u/VerudiduZiraza Print Files\\x"},
        ExpandCase{"%IPCPRINTFILEFOLDER%", "/home/u/VerudiduZiraza Print Files"},
        ExpandCase{"%<ipcHomeFolder>%/docs", "/home/u/docs"},
        ExpandCase{"%ipcHomeFolder%/docs", "/docs"},  // the tag keeps its angle brackets
        ExpandCase{"100%%", "100"},
        ExpandCase{"100%.txt", "100%.txt"},
        ExpandCase{"%temp%/a", "/snap/tmp/a"},
        ExpandCase{"%ENVONLY%/a", "/a"},  // the snapshot only, not the process environment
        ExpandCase{"%NOPE%/a", "/a"},
        ExpandCase{"%PCT%a%b", "50b"},  // a "%" brought in is handled by a later step
        ExpandCase{"no tokens", "no tokens"},
        ExpandCase{Repeat("%T%", 21), Repeat("t", 20) + "%T%"}));

TEST_F(EnvironmentTest, ServerPathFollowsTheBranding) {
  SetProcessEnvForTests(EnvEntries{{"HOME", "/home/u/"}});
  SetEnvSnapshotTextForTests("");
  // The print folder is named after the app name, and HOME's trailing slash is not doubled.
  SetAppName("Zed");
  EXPECT_EQ(ExpandServerPath("%ipcPrintFileFolder%/f.pdf"), "/home/u/Zed Print Files/f.pdf");
}

// --- identity ------------------------------------------------------------------------------

struct IdentityCase {
  const char* variable;
  std::string (*routine)();
};

class EnvironmentIdentityTest : public EnvironmentTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(EnvironmentIdentityTest, EnvironmentThenSnapshot) {
  const std::string var = GetParam().variable;
  // The snapshot value is quoted, so the routine must remove the quotes. The process value wins,
  // an empty process value falls back to the snapshot, and a lower-case name is not matched.
  SetEnvSnapshotTextForTests(var + "='from snap'\n");
  SetProcessEnvForTests(EnvEntries{{var, "from env"}});
  EXPECT_EQ(GetParam().routine(), "from env");
  SetProcessEnvForTests(EnvEntries{{var, ""}});
  EXPECT_EQ(GetParam().routine(), "from snap");
  // Only the exact, case-sensitive name counts in the process environment.
  std::string lower = var;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SetProcessEnvForTests(EnvEntries{{lower, "wrong"}});
  EXPECT_EQ(GetParam().routine(), "from snap");
}

INSTANTIATE_TEST_SUITE_P(Routines, EnvironmentIdentityTest,
                         ::testing::Values(IdentityCase{"USER", &GetLoginName},
                                           IdentityCase{"HOSTNAME", &GetHostName},
                                           IdentityCase{"HOSTTYPE", &GetEnvHostType},
                                           IdentityCase{"HOME", &GetHomeDir},
                                           IdentityCase{"HOME", &GetUserHomeDir}));

TEST_F(EnvironmentTest, LoginAndHostFallBackToTheSystem) {
  // The snapshot holds none of the identity names, so login comes from the password entry and the
  // host name from gethostname.
  SetEnvSnapshotTextForTests("PATH='/bin'\n");
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(GetLoginName(), pw->pw_name);
  EXPECT_FALSE(GetLoginName().empty());
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(GetHostName(), host);
  // Home and host type have no such fall-back.
  EXPECT_EQ(GetHomeDir(), "");
  EXPECT_EQ(GetEnvHostType(), "");
}

TEST_F(EnvironmentTest, RealEnvironmentIsReadByDefault) {
  // nullopt brings back the real process environment, where ExpandVariables finds %path%
  // regardless of case.
  SetProcessEnvForTests(std::nullopt);
  SetEnvSnapshotTextForTests("");
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(GetProcessEnvVar("PATH"), path);
  EXPECT_EQ(ExpandVariables("%path%"), path);
  bool listed = false;
  for (const auto& [name, value] : GetProcessEnvEntries()) listed = listed || (name == "PATH" && value == path);
  EXPECT_TRUE(listed);
}

}  // namespace
