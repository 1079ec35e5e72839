/*
 * Tests for ChildProcess, which runs a program from an argument vector without a shell and sends
 * the child's standard error into the same pipe as its output. The caller can poll or wait on the
 * child, write its standard input, signal it and read back its exit code. The tests show that
 * output larger than a pipe is drained while waiting or writing, that a child ended by a signal
 * reports 128 plus the signal number, and that destroying or restarting the object ends and reaps
 * the old child. RunAndCollect is the one-shot form: it returns the output and sets the code,
 * which is -1 when the program could not start.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "fixtures/temp_dir.h"
#include "platform/process_setup.h"
#include "platform/socket_util.h"

using platform::ChildOptions;
using platform::ChildProcess;

namespace {

// Every test runs after platform::SetupProcess, so the SIGPIPE test checks the child against the
// process-wide signal setup rather than against defaults.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetupProcess(); }
};

// Returns the path unchanged when realpath fails, so the comparison in WorkingFolder still reports
// something readable.
std::string RealPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  // realpath called with nullptr allocates its result with malloc, so it must be freed here.
  free(r);
  return out;
}

// Leaves every option except argv at its default, for the RunAndCollect and Start(options) calls.
ChildOptions Argv(std::vector<std::string> argv) {
  ChildOptions options;
  options.argv = std::move(argv);
  return options;
}

// The set drops order and duplicates, which is all the descriptor listing comparison needs.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

}  // namespace

// 200000 lines are far more than a pipe holds, so seq blocks unless the loop keeps reading while
// the child runs.
TEST_F(ChildProcessTest, ChattyChildPolledDeliversEveryByte) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"seq", "1", "200000"})) << child.Error();
  std::string out;
  while (child.Running()) out += child.ReadAvailable();
  // Picks up whatever the child wrote between the last read in the loop and its end.
  out += child.ReadAvailable();
  std::string expected;
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST_F(ChildProcessTest, WaitForDrainsAChildThatWritesMoreThanThePipeHolds) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"head", "-c", "1000000", "/dev/zero"})) << child.Error();
  // With -1 the wait has no limit. head writes a million bytes, so WaitFor must keep moving output
  // into its own buffer or the child would block on a full pipe and never end.
  ASSERT_TRUE(child.WaitFor(-1));
  // BytesAvailable counts the buffered bytes, and ReadAvailable then empties that buffer back to
  // zero.
  EXPECT_EQ(child.BytesAvailable(), 1000000u);
  EXPECT_EQ(child.ReadAvailable(), std::string(1000000, '\0'));
  EXPECT_EQ(child.BytesAvailable(), 0u);
}

// ExitCode reads -1 while the child runs, and WaitFor(0) only polls, returning false.
TEST_F(ChildProcessTest, HangingChildTerminatedAndReaped) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sleep", "30"})) << child.Error();
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.ExitCode(), -1);
  EXPECT_FALSE(child.WaitFor(0));
  child.Terminate();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
  child.Terminate();  // after the end: nothing to signal, no harm
  EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
}

// The child is still sleeping when the object leaves scope, so the destructor has to both kill it
// and wait for it.
TEST_F(ChildProcessTest, DestructorKillsAndReapsRunningChild) {
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({"sleep", "30"})) << child.Error();
    pid = child.Pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: no zombie left under that pid.
  errno = 0;
  // Signal 0 only probes for the pid. ESRCH shows no process is left, not even a zombie, which a
  // kill without a wait would leave behind.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The 50 ms time-out ends the 30 second sleep with SIGTERM, so the child prints nothing and the
// code is 128 + SIGTERM.
TEST_F(ChildProcessTest, RunAndCollectStopsAChildPastItsTimeOut) {
  int code = 0;
  std::string out = ChildProcess::RunAndCollect(Argv({"sleep", "30"}), 50, &code, 1000);
  EXPECT_EQ(out, "");
  EXPECT_EQ(code, 128 + SIGTERM);
}

// perl ignores TERM and prints with autoflush. The test is skipped where perl is not at that path.
TEST_F(ChildProcessTest, ChildIgnoringTermNeedsKill) {
  if (access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no perl";
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/usr/bin/perl", "-e", "$SIG{TERM}='IGNORE'; $|=1; print qq(up\\n); sleep 30"}))
      << child.Error();
  std::string out;
  // Waiting for "up" proves the ignore handler is in place before any signal is sent.
  while (out.find('\n') == std::string::npos && child.Running()) {
    child.WaitFor(10);
    out += child.ReadAvailable();
  }
  ASSERT_EQ(out, "up\n");
  child.Terminate();
  // The 20 ms wait fails because TERM was ignored. Only SIGKILL ends this child.
  EXPECT_FALSE(child.WaitFor(20));
  child.Terminate(SIGKILL);
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_EQ(child.ExitCode(), 128 + SIGKILL);
}

// The code starts at -5, so a zero afterwards shows RunAndCollect wrote it.
TEST_F(ChildProcessTest, RunAndCollectGivesOutputAndExitCode) {
  int code = -5;
  EXPECT_EQ(ChildProcess::RunAndCollect(Argv({"seq", "3"}), -1, &code), "1\n2\n3\n");
  EXPECT_EQ(code, 0);
  // Standard input reaches its end at once, so a reading child does not hang.
  EXPECT_EQ(ChildProcess::RunAndCollect(Argv({"cat"}), -1, &code), "");
  EXPECT_EQ(code, 0);
}

// The second argument to Start is the child's working folder. The expected text is resolved
// because pwd reports the folder as the child sees it.
TEST_F(ChildProcessTest, WorkingFolder) {
  kxtest::TempDir dir;
  ChildProcess child;
  ASSERT_TRUE(child.Start({"pwd"}, dir.path())) << child.Error();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_EQ(child.ReadAvailable(), RealPath(dir.path()) + "\n");
}

// A missing folder fails in Start itself rather than in the child, and Error names the folder.
TEST_F(ChildProcessTest, MissingWorkingFolderFailsToStart) {
  kxtest::TempDir dir;
  ChildProcess child;
  EXPECT_FALSE(child.Start({"pwd"}, dir.file("missing")));
  EXPECT_NE(child.Error().find("missing"), std::string::npos) << child.Error();
}

// The data is numbered distinct lines, so a lost, doubled or reordered chunk makes the final
// comparison fail.
TEST_F(ChildProcessTest, StdinRoundTripLargerThanThePipe) {
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
  ChildProcess child;
  ASSERT_TRUE(child.Start({"cat"})) << child.Error();
  // cat echoes while we write; the write must keep draining its output.
  ASSERT_TRUE(child.WriteStdin(data)) << child.Error();
  // Closing standard input gives cat its end of file. Without it cat would never exit and
  // WaitFor(-1) would never return.
  child.CloseStdin();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_EQ(child.ReadAvailable(), data);
  EXPECT_EQ(child.ExitCode(), 0);
}

// true has already ended, so nothing reads the pipe. WriteStdin must fail with an error text
// instead of the process dying from the write.
TEST_F(ChildProcessTest, WritingToAnEndedChildFailsWithoutKillingUs) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"true"})) << child.Error();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_FALSE(child.WriteStdin("hello"));
  EXPECT_FALSE(child.Error().empty());
}

// With stdinPipe false, cat sees an empty input and ends at once, and WriteStdin has no pipe to
// write to.
TEST_F(ChildProcessTest, StdinFromDevNullWhenNoPipe) {
  ChildOptions options = Argv({"cat"});
  options.stdinPipe = false;
  ChildProcess child;
  ASSERT_TRUE(child.Start(options)) << child.Error();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_EQ(child.ReadAvailable(), "");
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_FALSE(child.WriteStdin("x"));
}

// ls reports the missing folder on standard error. Finding that message in ReadAvailable shows
// standard error shares the output pipe.
TEST_F(ChildProcessTest, StandardErrorJoinedToOutput) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"ls", "/nonexistent-kx-folder"})) << child.Error();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_NE(child.ReadAvailable().find("/nonexistent-kx-folder"), std::string::npos);
  EXPECT_NE(child.ExitCode(), 0);
}

// Both a bare name and an absolute path fail inside Start, with the program named in the error.
// ExitCode stays -1, and RunAndCollect gives empty output with code -1.
TEST_F(ChildProcessTest, ProgramNotFound) {
  for (const char* program : {"kx-no-such-program", "/nonexistent/kx-no-such-program"}) {
    ChildProcess child;
    EXPECT_FALSE(child.Start({program})) << program;
    EXPECT_NE(child.Error().find(program), std::string::npos) << child.Error();
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.ExitCode(), -1);
    int code = 0;
    EXPECT_EQ(ChildProcess::RunAndCollect(Argv({program}), 1000, &code), "");
    EXPECT_EQ(code, -1);
  }
  ChildProcess empty;
  // The explicit vector type picks the argv overload; a bare {} would not choose between the Start
  // overloads.
  EXPECT_FALSE(empty.Start(std::vector<std::string>{}));
  EXPECT_FALSE(empty.Error().empty());
}

// Each code is the program's own exit status, passed through unchanged.
TEST_F(ChildProcessTest, ExitCodes) {
  const struct {
    std::vector<std::string> argv;
    int code;
  } cases[] = {{{"true"}, 0}, {{"false"}, 1}, {{"/usr/bin/true"}, 0}, {{"ls", "/nonexistent-kx-folder"}, 2}};
  for (const auto& c : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(c.argv)) << child.Error();
    ASSERT_TRUE(child.WaitFor(-1));
    EXPECT_EQ(child.ExitCode(), c.code) << c.argv[0];
  }
}

// printf repeats "%s|" for each argument. The space, "$HOME", "*" and the quotes come out
// literally, where a shell would split, expand or glob them.
TEST_F(ChildProcessTest, ArgumentsPassedVerbatimWithoutAShell) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"printf", "%s|", "a b", "$HOME", "*", "'q'; true"})) << child.Error();
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_EQ(child.ReadAvailable(), "a b|$HOME|*|'q'; true|");
}

// A given env replaces the whole environment, so env prints exactly the two entries in order.
// Without one, the child inherits the current environment.
TEST_F(ChildProcessTest, EnvironmentGivenReplacesInherited) {
  ChildOptions options = Argv({"env"});
  options.env = std::vector<std::string>{"KX_A=1", "KX_B=two words"};
  EXPECT_EQ(ChildProcess::RunAndCollect(options, -1), "KX_A=1\nKX_B=two words\n");

  setenv("KX_CHILD_PROCESS_TEST", "inherited", 1);
  std::string inherited = ChildProcess::RunAndCollect(Argv({"env"}), -1);
  // The variable is removed at once, so children started by later tests do not see it.
  unsetenv("KX_CHILD_PROCESS_TEST");
  EXPECT_NE(inherited.find("KX_CHILD_PROCESS_TEST=inherited\n"), std::string::npos);
}

// cat reads its own /proc status, so the mask belongs to the child. Bit n-1 of the hex SigIgn mask
// stands for signal n.
TEST_F(ChildProcessTest, ChildStartsWithDefaultSigpipe) {
  // We ignore SIGPIPE; the child must not inherit that ("SigIgn" mask in /proc).
  std::string status = ChildProcess::RunAndCollect(Argv({"cat", "/proc/self/status"}), -1);
  size_t at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  // The +7 skips the 7 characters of "SigIgn:", and stoull skips the tab before the hex digits.
  std::string mask = status.substr(at + 7, status.find('\n', at) - at - 7);
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

// This first collects the baseline: descriptors already open here without FD_CLOEXEC would reach
// any child, so they are not counted against ChildProcess. 0, 1 and 2 are always expected.
TEST_F(ChildProcessTest, DescriptorsAreCloseOnExec) {
  // Descriptors the test program itself lets children inherit are not ours.
  std::set<std::string> inheritable;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string name = e.path().filename().string();
    int fd = std::stoi(name);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(name);
  }
  inheritable.insert({"0", "1", "2"});

  // Another child holds its pipes while this one starts.
  ChildProcess other;
  // The first child's pipe ends are open in this process while the second starts. If they were
  // inheritable, they would appear in the ls listing.
  ASSERT_TRUE(other.Start({"sleep", "30"})) << other.Error();
  ChildProcess child;
  ASSERT_TRUE(child.Start({"ls", "/proc/self/fd"})) << child.Error();
  ASSERT_TRUE(child.WaitFor(-1));
  std::set<std::string> open = Lines(child.ReadAvailable());
  EXPECT_TRUE(open.count("0") && open.count("1") && open.count("2"));
  // Counts the descriptors in the listing that the baseline does not explain. ls holds one
  // descriptor open on /proc/self/fd while listing it.
  int extra = 0;
  for (const std::string& fd : open) extra += inheritable.count(fd) ? 0 : 1;
  EXPECT_LE(extra, 1) << "ls opens one descriptor itself; more means a leaked pipe";
}

// Start on an object that still has a live child ends and reaps that child first. The output
// afterwards is the new child's alone.
TEST_F(ChildProcessTest, RestartDropsThePreviousChild) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sleep", "30"})) << child.Error();
  pid_t first = child.Pid();
  ASSERT_TRUE(child.Start({"seq", "2"})) << child.Error();
  EXPECT_NE(child.Pid(), first);
  errno = 0;
  EXPECT_EQ(kill(first, 0), -1);
  ASSERT_TRUE(child.WaitFor(-1));
  EXPECT_EQ(child.ReadAvailable(), "1\n2\n");
}

// A child in a session of its own has no controlling terminal to ask on.
TEST_F(ChildProcessTest, NewSessionMakesTheChildASessionLeader) {
  // Without a new session, the child's session id differs from its pid. With one, the child leads
  // its session, so the two are equal.
  for (const bool newSession : {false, true}) {
    platform::ChildOptions options;
    options.argv = {"cat", "/proc/self/stat"};
    options.newSession = newSession;
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(options)) << child.Error();
    ASSERT_TRUE(child.WaitFor(5000));
    const std::string stat = child.ReadAvailable();
    // pid (comm) state ppid pgrp session ...
    const std::string afterComm = stat.substr(stat.rfind(')') + 2);
    std::istringstream fields(afterComm);
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session == std::to_string(child.Pid()), newSession) << stat;
  }
}

// A wait can watch the child: its end handle turns readable when it ends (on
// kernels that have one), the output handle when it writes; both are gone
// once the end is taken.
TEST_F(ChildProcessTest, HandlesTellOfOutputAndTheEnd) {
  // sh waits for a line before writing, so right after the start neither handle is ready, and
  // WaitFd with 0 ms returns 0.
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sh", "-c", "read line; echo out"})) << child.Error();
  ASSERT_GE(child.OutputHandle(), 0);
  EXPECT_EQ(platform::WaitFd(child.OutputHandle(), POLLIN, 0), 0);
  const int end = child.EndHandle();
  // EndHandle is -1 where the kernel offers no such handle, and then every check on it is skipped.
  if (end >= 0) EXPECT_EQ(platform::WaitFd(end, POLLIN, 0), 0);
  ASSERT_TRUE(child.WriteStdin("go\n"));
  EXPECT_GT(platform::WaitFd(child.OutputHandle(), POLLIN, 10000), 0);
  if (end >= 0) EXPECT_GT(platform::WaitFd(end, POLLIN, 10000), 0);
  ASSERT_TRUE(child.WaitFor(10000));
  EXPECT_EQ(child.ReadAvailable(), "out\n");
  // Once WaitFor has taken the child's end, both handles read -1.
  EXPECT_EQ(child.EndHandle(), -1);
  EXPECT_EQ(child.OutputHandle(), -1);
}
