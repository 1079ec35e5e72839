/*
 * Tests the printer module. First come the parsers for lpstat output, then the runner that starts
 * child commands with a fixed environment, logs their output, stops them after 3000 ms and refuses
 * new work while a child lives on. GetPrinters then ties these together into device and
 * description lists. Fake lpstat scripts drive discovery, and where lpstat, cupsd and root are
 * present a private scheduler in a temp folder is used too. PrintersTest gives each test a private
 * HOME through the environment snapshot children inherit; manual clocks replace real waiting in
 * the timeout tests.
 */
#include "session/core/printers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "foundation/environment.h"
#include "platform/child_process.h"
#include "platform/clock.h"

namespace {

using Lines = std::vector<std::string>;

// KX_FAKE_PROGRAMS_DIR comes from the build and names the folder holding the fake lpstat scripts.
std::string FakeProgram(const std::string& name) { return std::string(KX_FAKE_PROGRAMS_DIR) + "/" + name; }

// The log lines carry a leading part before the "|I|"/"|E|" tag, so tests match on line endings.
// The size check stops the start offset from wrapping below zero.
bool HasLineEndingWith(const Lines& lines, const std::string& tail) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
  });
}

bool HasLineContaining(const Lines& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Looks only in these four fixed folders, not in the test process's PATH.
bool ProgramInPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// A manual clock whose sleeps also pass a little real time, so a child
// started under it gets to run its first commands while the poll loop
// spends its 3000 ms of clock time.
class CrawlingClock : public platform::ManualClock {
 public:
  // Each sleep costs 2 ms of real time, so a wait of n sleeps gives the child 2n ms to run while
  // the clock moves the full amount.
  void SleepMs(int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Advance(ms);
  }
};

// Every test gets a private HOME (in the environment snapshot the children
// inherit) and the default programs back afterwards.
class PrintersTest : public ::testing::Test {
 protected:
  // With no extra text, the snapshot holds only HOME and PATH.
  void SetUp() override { SetSnapshot({}); }
  void SetSnapshot(const std::string& extra) {
    // Values are single-quoted, one per line, the form the later snapshots also use.
    SetEnvSnapshotTextForTests("HOME='" + home_.path() + "'\nPATH='/usr/bin:/bin'\n" + extra);
  }
  // Makes lpstat look for the scheduler at `socket` only (the user's
  // client.conf in the private HOME).
  void PointCupsAt(const std::string& socket) { home_.write(".cups/client.conf", "ServerName " + socket + "\n"); }

  kxtest::TempDir home_;
  kxtest::ProgramState state_;
};

// ---- parsers ---------------------------------------------------------------------

struct DeviceCase {
  const char* name;
  Lines lines;
  Lines devices;
};

TEST(PrintersParser, DeviceLinesTable) {
  const DeviceCase cases[] = {
      {"plain", {"device for office: ipp://host:631/printers/office"}, {"office"}},
      {"name holding a colon", {"device for Lab:2: ipp://host/printers/Lab:2"}, {"Lab:2"}},
      {"name ends at colon and blank", {"device for a:b: socket://x:9100"}, {"a:b"}},
      {"no blank after the colon", {"device for lab-2:socket://x:9100"}, {"lab-2"}},
      {"no colon", {"device for nocolon"}, {}},
      {"empty name", {"device for : /dev/null"}, {}},
      {"prefix case-sensitive", {"Device for office: x"}, {}},
      {"prefix not at start", {" device for office: x"}, {}},
      {"only prefix", {"device for "}, {}},
      {"shorter than prefix", {"device"}, {}},
      {"other lines ignored",
       {"system default destination: office", "device for q1: /dev/null", "", "device for q2: /dev/null"},
       {"q1", "q2"}},
      {"name with blanks kept", {"device for odd name;x: /dev/null"}, {"odd name;x"}},
  };
  for (const DeviceCase& c : cases) EXPECT_EQ(ParseLpstatDevices(c.lines), c.devices) << c.name;
}

struct DescriptionCase {
  const char* name;
  Lines lines;
  const char* expected;
};

// The label is matched in any letter case anywhere in a line, and the value is trimmed. The last
// matching line wins even when empty. An empty result falls back to the device name given, here
// "q1".
TEST(PrintersParser, DescriptionLinesTable) {
  const DescriptionCase cases[] = {
      {"lpstat form", {"printer q1 is idle.", "\tDescription: Office Laser 1", "\tLocation: x"}, "Office Laser 1"},
      {"any letter case", {"\tDESCRIPTION: Loud"}, "Loud"},
      {"trimmed", {"description:    spaced out   \t"}, "spaced out"},
      {"no line: device name", {"printer q1 is idle.", "\tLocation: lab"}, "q1"},
      {"empty value: device name", {"\tDescription:"}, "q1"},
      {"blank value: device name", {"\tDescription:    "}, "q1"},
      {"last line wins", {"Description: first", "Description: second"}, "second"},
      {"last empty wins too", {"Description: first", "Description: "}, "q1"},
      {"value right after the colon kept whole", {"Description:X-Ray"}, "X-Ray"},
      {"label inside a longer line", {"  Printer description: Lab"}, "Lab"},
      {"no lines", {}, "q1"},
  };
  for (const DescriptionCase& c : cases) EXPECT_EQ(ParseLpstatDescription(c.lines, "q1"), c.expected) << c.name;
}

TEST(PrintersParser, SplitsOutputLines) {
  // The text is split at "\n" and a "\r" just before it is dropped. A final "\n" adds no empty
  // line, but a lone "\r" inside a line is kept.
  EXPECT_EQ(SplitPrinterOutputLines(""), Lines{});
  EXPECT_EQ(SplitPrinterOutputLines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitPrinterOutputLines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitPrinterOutputLines("\n\nx"), (Lines{"", "", "x"}));
  EXPECT_EQ(SplitPrinterOutputLines("a\rb\n"), (Lines{"a\rb"}));
}

// ---- commands ---------------------------------------------------------------------

TEST_F(PrintersTest, ChildrenGetOnlyTheFixedEnvironment) {
  // The snapshot holds a secret and an empty HOSTNAME, and the next line sets a variable in the
  // test's own environment; none of them may reach the child.
  SetSnapshot("LOGNAME='kx'\nSECRET_TOKEN='must-not-leak'\nUSER='kx'\nHOSTNAME=''\n");
  setenv("KX_PRINTERS_TEST_LEAK", "1", 1);
  BuildChildEnvironment();
  // Only LANG=C, HOME and PATH, then LOGNAME and USER from the snapshot, in this order; the empty
  // HOSTNAME is left out too.
  const Lines expected{"LANG=C", "HOME=" + home_.path(), "PATH=/usr/bin:/bin", "LOGNAME=kx", "USER=kx"};
  EXPECT_EQ(PrinterChildEnvironment(), expected);
  // env prints its environment, so its output shows what the child really got.
  EXPECT_EQ(RunPrinterCommand({"/usr/bin/env"}), kPrinterCmdOk);
  EXPECT_EQ(PrinterChildOutput(), expected);
  unsetenv("KX_PRINTERS_TEST_LEAK");
}

// The variables that name the user's print scheduler reach lpstat.
TEST_F(PrintersTest, SchedulerVariablesArePassedOn) {
  SetSnapshot("CUPS_USER='snap'\nCUPS_ENCRYPTION='Required'\n");
  state_.SetEnv("CUPS_SERVER", "/run/user/cups.sock");
  state_.SetEnv("CUPS_USER", "proc");
  BuildChildEnvironment();
  // The values are unset only after the build, so the list below keeps what was read at build
  // time.
  state_.UnsetEnv("CUPS_SERVER");
  state_.UnsetEnv("CUPS_USER");
  // CUPS_SERVER and CUPS_USER come from the process environment, and "proc" beats the snapshot's
  // "snap". CUPS_ENCRYPTION, found only in the snapshot, is taken from there.
  const Lines expected{"LANG=C", "HOME=" + home_.path(), "PATH=/usr/bin:/bin", "CUPS_SERVER=/run/user/cups.sock",
                       "CUPS_USER=proc", "CUPS_ENCRYPTION=Required"};
  EXPECT_EQ(PrinterChildEnvironment(), expected);
}

TEST_F(PrintersTest, OutputLinesBecomeInfoLines) {
  // Each output line is both logged under "|I|" and kept as child output; nothing went to the
  // error list.
  RunPrinterCommand({"/bin/echo", "hello printers"});
  const Lines log = PrinterLogLines();
  EXPECT_TRUE(HasLineEndingWith(log, "|I|hello printers"));
  EXPECT_EQ(PrinterChildOutput(), Lines{"hello printers"});
  EXPECT_TRUE(PrinterChildErrors().empty());
}

TEST_F(PrintersTest, ProgramThatCannotStartGivesMinus100) {
  // The second argument is the label used in log lines. A program that cannot start gives
  // kPrinterCmdFailed and an "Excp printersX 1:" error line.
  EXPECT_EQ(RunPrinterCommand({home_.file("no-such-lpstat"), "-v"}, "lpstat -v"), kPrinterCmdFailed);
  EXPECT_TRUE(HasLineContaining(PrinterLogLines(), "|E|Excp printersX 1:"));

  SetPrinterPrograms(home_.file("no-such-lpstat"), "/bin/true");
  // GetPrinters passes the start failure on and leaves both lists empty.
  EXPECT_EQ(GetPrinters(), kPrinterCmdFailed);
  EXPECT_TRUE(PrinterDevices().empty());
  EXPECT_TRUE(PrinterDescriptions().empty());
}

TEST_F(PrintersTest, CommandThatDoesNotEndIsTerminatedAfter3000Ms) {
  {
    // Under the manual clock the 3000 ms pass without real waiting; the braces end the scoped
    // clock before the next command runs.
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    EXPECT_EQ(RunPrinterCommand({FakeProgram("lpstat_hang.sh"), "-v"}, "lpstat -v"), kPrinterCmdTimedOut);
  }
  EXPECT_TRUE(HasLineEndingWith(PrinterLogLines(), "|E|Terminate [lpstat -v] 3000 mSec"));
  // It is gone: the next command runs.
  EXPECT_EQ(RunPrinterCommand({"/bin/echo", "next"}), kPrinterCmdOk);
}

TEST_F(PrintersTest, GetPrintersWithHangingLpstatReportsTheTimeOut) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(&clock);
  SetPrinterPrograms(FakeProgram("lpstat_hang.sh"), "/bin/true");
  EXPECT_EQ(GetPrinters(), kPrinterCmdTimedOut);
  EXPECT_TRUE(PrinterDevices().empty());
}

TEST_F(PrintersTest, ChildIgnoringSignal15BlocksTheNextCommand) {
  {
    // The crawling clock gives the script real time to start ignoring signal 15 before the runner
    // tries to end it.
    CrawlingClock clock;
    platform::ScopedClock scoped(&clock);
    ASSERT_EQ(RunPrinterCommand({FakeProgram("lpstat_ignore_term.sh")}, "lpstat -v"), kPrinterCmdTimedOut);
  }
  // The child is still alive, so any new command is refused as busy. The warning names the label
  // of the command that left it behind.
  EXPECT_EQ(RunPrinterCommand({"/bin/echo", "x"}, "lpstat -l -p q1"), kPrinterCmdBusy);
  EXPECT_TRUE(HasLineEndingWith(PrinterLogLines(), "|W|printersX: incarnation: lpstat -v"));
  // Freeing the module ends the child for good; a new module runs again.
  FreePrinterModule();
  CreatePrinterModule();
  EXPECT_EQ(RunPrinterCommand({"/bin/echo", "x"}), kPrinterCmdOk);
}

TEST_F(PrintersTest, WithoutTheModuleNothingRuns) {
  // Without a module, running gives kPrinterCmdNoProcess, GetPrinters gives
  // kGetPrintersNoLogLines, and log lines are dropped.
  FreePrinterModule();
  EXPECT_EQ(RunPrinterCommand({"/bin/echo", "x"}), kPrinterCmdNoProcess);
  EXPECT_EQ(GetPrinters(), kGetPrintersNoLogLines);
  AddPrinterLogLine("dropped", "|I|");
  EXPECT_TRUE(PrinterLogLines().empty());
  EXPECT_TRUE(PrinterDevices().empty());
  EXPECT_EQ(PrinterDeviceAt(0), "");
  CreatePrinterModule();
  AddPrinterLogLine("kept", "|I|");
  // A new module starts with an empty log. The stored line is the tag followed by the text.
  EXPECT_EQ(PrinterLogLines(), Lines{"|I|kept"});
}

// ---- discovery with fake lpstat ---------------------------------------------------

TEST_F(PrintersTest, FakeLpstatGivesDevicesAndDescriptions) {
  SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
  ASSERT_EQ(GetPrinters(), 0);
  // The third name holds a blank, a semicolon and "$(...)" on purpose; it must come back
  // unchanged.
  const Lines devices{"office", "lab-2", "odd name;$(touch x)"};
  EXPECT_EQ(PrinterDevices(), devices);
  // "lab-2" has no description line, so the device name stands in for it.
  EXPECT_EQ(PrinterDescriptions(), (Lines{"Office Laser 1", "lab-2", "Odd One"}));
  EXPECT_EQ(PrinterDeviceAt(1), "lab-2");
  // Indexes past the end or below zero give an empty name.
  EXPECT_EQ(PrinterDeviceAt(3), "");
  EXPECT_EQ(PrinterDeviceAt(-1), "");

  // Each name reached lpstat as one argument, and no shell ever saw it.
  const std::string args = kxtest::ReadFile(home_.file("lpstat.args"));
  // Four lpstat runs: one "-v", then "-l" and "-p" joined to each name. Each argument is written
  // on its own line, with "--" after each run.
  EXPECT_EQ(args,
            "-v\n--\n-l\n-poffice\n--\n-l\n-plab-2\n--\n-l\n-podd name;$(touch x)\n--\n");
  // No file "x" in HOME or the working folder shows that the "$(touch x)" in the name never ran.
  EXPECT_FALSE(kxtest::FileExists(home_.file("x")));
  EXPECT_FALSE(kxtest::FileExists("x"));

  const Lines log = PrinterLogLines();
  // Raw lpstat lines are logged unchanged, the tab before "Description" included.
  EXPECT_TRUE(HasLineEndingWith(log, "|I|device for office: ipp://printhost:631/printers/office"));
  EXPECT_TRUE(HasLineEndingWith(log, "|I|\tDescription: Office Laser 1"));
}

TEST_F(PrintersTest, AnotherDiscoveryReplacesTheLists) {
  SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
  ASSERT_EQ(GetPrinters(), 0);
  ASSERT_EQ(PrinterDevices().size(), 3u);
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");
  EXPECT_EQ(GetPrinters(), 0);
  EXPECT_TRUE(PrinterDevices().empty());
  EXPECT_TRUE(PrinterDescriptions().empty());
  // A new discovery clears both lists and the log lines of the earlier run.
  EXPECT_FALSE(HasLineContaining(PrinterLogLines(), "device for office"));
}

TEST_F(PrintersTest, FakeLpstatWithoutSchedulerGivesNoPrinters) {
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");
  // The exit code is not looked at: the command ran.
  EXPECT_EQ(GetPrinters(), 0);
  EXPECT_TRUE(PrinterDevices().empty());
  EXPECT_TRUE(HasLineEndingWith(PrinterLogLines(), "|I|lpstat: Scheduler is not running."));
}

// ---- discovery with the real lpstat ------------------------------------------------

TEST_F(PrintersTest, RealLpstatWithoutSchedulerGivesNoPrinters) {
  if (!ProgramInPath("lpstat")) GTEST_SKIP() << "lpstat is not installed";
  // The socket path does not exist, so lpstat finds no scheduler, yet GetPrinters still returns 0.
  PointCupsAt(home_.file("no-scheduler.sock"));
  EXPECT_EQ(GetPrinters(), 0);
  EXPECT_TRUE(PrinterDevices().empty());
  EXPECT_TRUE(PrinterDescriptions().empty());
  EXPECT_TRUE(HasLineContaining(PrinterLogLines(), "Scheduler is not running"));
}

// A private print scheduler in a temp folder, listening on a unix socket there.
class PrivateCupsd {
 public:
  // Keeps only a reference to the folder, so the TempDir must outlive this object; the tests
  // declare it first for that reason.
  explicit PrivateCupsd(const kxtest::TempDir& dir) : dir_(dir) {}
  ~PrivateCupsd() {
    // Signal 15 first, up to 5 s to end, then signal 9 and a second wait. The Pid check skips a
    // scheduler that never started.
    if (process_.Pid() > 0 && process_.Running()) {
      process_.Terminate(15);
      if (!process_.WaitFor(5000)) process_.Terminate(9);
      process_.WaitFor(5000);
    }
  }
  std::string Socket() const { return dir_.file("cups.sock"); }

  // Empty on success, else why the scheduler could not be used.
  std::string Start() {
    // The returned reason becomes the skip message in the tests.
    if (getuid() != 0) return "a private scheduler needs root here";
    if (access("/usr/sbin/cupsd", X_OK) != 0 || !ProgramInPath("lpadmin")) return "cupsd or lpadmin missing";
    for (const char* d : {"root", "spool", "tmp", "log", "cache", "state"}) mkdir(dir_.file(d).c_str(), 0755);
    // Points every cupsd folder and log into the temp dir. FileDevice Yes allows the
    // "file:/dev/null" device AddQueue uses.
    const std::string files = dir_.write(
        "cups-files.conf",
        "ServerRoot " + dir_.file("root") + "\nRequestRoot " + dir_.file("spool") + "\nTempDir " +
            dir_.file("tmp") + "\nCacheDir " + dir_.file("cache") + "\nStateDir " + dir_.file("state") +
            "\nAccessLog " + dir_.file("log/access_log") + "\nErrorLog " + dir_.file("log/error_log") +
            "\nPageLog " + dir_.file("log/page_log") +
            "\nFileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\nServerBin /usr/lib/cups\n");
    // Listens on the socket file only and lets anyone use / and /admin without login, so lpadmin
    // can add queues with no credentials.
    const std::string conf = dir_.write("cupsd.conf",
                                        "Listen " + Socket() +
                                            "\nLogLevel warn\nBrowsing No\nWebInterface No\n"
                                            "DefaultAuthType None\n<Location />\n  Order allow,deny\n"
                                            "  Allow all\n</Location>\n<Location /admin>\n"
                                            "  Order allow,deny\n  Allow all\n</Location>\n");
    platform::ChildOptions options;
    // -f keeps cupsd in the foreground as our child, so Running and Terminate act on the scheduler
    // itself.
    options.argv = {"/usr/sbin/cupsd", "-f", "-c", conf, "-s", files};
    options.stdinPipe = false;
    if (!process_.Start(options)) return "cupsd did not start: " + process_.Error();
    // Wait (real time) for the socket; give up after five seconds.
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (stat(Socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
      if (!process_.Running()) return "cupsd ended: " + process_.ReadAvailable();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "cupsd did not open its socket";
  }

  // lpadmin against this scheduler; empty on success.
  std::string AddQueue(const std::string& name, const std::string& description) {
    platform::ChildOptions options;
    // -E enables the queue. -D is added only when a description is given, so kx_back gets none and
    // falls back to its name.
    options.argv = {"lpadmin", "-p", name, "-v", "file:/dev/null", "-E"};
    if (!description.empty()) options.argv.insert(options.argv.end(), {"-D", description});
    // This small environment makes lpadmin talk to the private socket and nothing else.
    options.env = std::vector<std::string>{"CUPS_SERVER=" + Socket(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                           "HOME=" + dir_.path()};
    options.stdinPipe = false;
    int code = -1;
    // Waits up to 10000 ms for lpadmin; any exit code other than 0 becomes a message with the code
    // and output.
    std::string out = platform::ChildProcess::RunAndCollect(options, 10000, &code);
    return code == 0 ? std::string() : "lpadmin failed (" + std::to_string(code) + "): " + out;
  }

 private:
  const kxtest::TempDir& dir_;
  platform::ChildProcess process_;
};

TEST_F(PrintersTest, RealLpstatWithPrivateSchedulerFindsTwoQueues) {
  if (!ProgramInPath("lpstat")) GTEST_SKIP() << "lpstat is not installed";
  kxtest::TempDir cupsDir;
  PrivateCupsd cupsd(cupsDir);
  const std::string why = cupsd.Start();
  if (!why.empty()) GTEST_SKIP() << "no private print scheduler: " << why;
  ASSERT_EQ(cupsd.AddQueue("kx_front", "Front Desk Laser"), "");
  ASSERT_EQ(cupsd.AddQueue("kx_back", ""), "");
  // Writes client.conf in the private HOME, so lpstat finds this scheduler through it.
  PointCupsAt(cupsd.Socket());

  ASSERT_EQ(GetPrinters(), 0);
  Lines devices = PrinterDevices();
  Lines descriptions = PrinterDescriptions();
  ASSERT_EQ(devices.size(), 2u);
  ASSERT_EQ(descriptions.size(), 2u);
  // Pair the lists up; the scheduler chooses the order.
  std::vector<std::pair<std::string, std::string>> pairs;
  // The two lists run in parallel by index. Sorting the pairs by device name removes the
  // scheduler's own order.
  for (size_t i = 0; i < devices.size(); ++i) pairs.emplace_back(devices[i], descriptions[i]);
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs[0], std::make_pair(std::string("kx_back"), std::string("kx_back")));
  EXPECT_EQ(pairs[1], std::make_pair(std::string("kx_front"), std::string("Front Desk Laser")));
}

// A user whose scheduler is named by CUPS_SERVER alone (no client.conf)
// sees its queues, a queue whose name holds ":" included.
TEST_F(PrintersTest, RealLpstatFindsTheSchedulerOfCupsServerAndQueuesWithAColon) {
  if (!ProgramInPath("lpstat")) GTEST_SKIP() << "lpstat is not installed";
  kxtest::TempDir cupsDir;
  PrivateCupsd cupsd(cupsDir);
  const std::string why = cupsd.Start();
  if (!why.empty()) GTEST_SKIP() << "no private print scheduler: " << why;
  ASSERT_EQ(cupsd.AddQueue("Lab:2", "Lab Two"), "");
  state_.SetEnv("CUPS_SERVER", cupsd.Socket());
  // The result is saved and CUPS_SERVER unset before the ASSERT, since a failed ASSERT would
  // return before the unset.
  const int result = GetPrinters();
  state_.UnsetEnv("CUPS_SERVER");
  ASSERT_EQ(result, 0);
  EXPECT_EQ(PrinterDevices(), Lines{"Lab:2"});
  EXPECT_EQ(PrinterDescriptions(), Lines{"Lab Two"});
}

}  // namespace
