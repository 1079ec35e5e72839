#pragma once
// A child process started from an argument vector (never a shell line), with
// standard error joined to standard output and a pipe to its standard input.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildOptions {
  std::vector<std::string> argv;              // argv[0] is looked up in PATH when it holds no "/"
  std::string workdir;                        // empty: the caller's
  std::optional<std::vector<std::string>> env; // "NAME=value" entries; empty optional: inherit
  bool stdinPipe = true;                      // false: standard input is /dev/null
  bool newSession = false;                    // a session of its own: no controlling terminal
  bool discardErrors = false;                 // standard error goes to /dev/null, not into the output
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // a child still running is killed (9) and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started; Error() says why.
  bool Start(const ChildOptions& options);
  bool Start(const std::vector<std::string>& argv, const std::string& workdir = {});

  // Reads what the pipe holds without waiting and reaps an exited child.
  bool Running();
  // Exit code once ended (128 + signal number when killed); -1 while running or never started.
  int ExitCode();
  // The signal that ended the child; 0 while running or when it exited by itself.
  int TermSignal();
  pid_t Pid() const { return pid_; }

  // Waits up to timeoutMs for output and takes at most max bytes of it,
  // reading no further ahead: a child producing more than the reader wants
  // blocks on the pipe. Empty after the time-out or at the end of the output.
  std::string ReadOutput(size_t max, int timeoutMs);
  // All output has been taken and the child closed its side.
  bool OutputEnded() const { return outFd_ < 0 && buffer_.empty(); }

  // Output not yet taken; both read the pipe first without waiting.
  size_t BytesAvailable();
  std::string ReadAvailable();

  // Handles a wait can watch (-1 when there is none): the output pipe while
  // it is open, readable when output comes or every writer is gone; and one
  // readable once the child has ended (on kernels that have it).
  int OutputHandle() const { return outFd_; }
  int EndHandle() const { return ended_ ? -1 : endFd_; }

  bool WriteStdin(const std::string& data);
  void CloseStdin();

  void Terminate(int signal = 15);
  // Waits up to timeoutMs (negative: for ever) while draining output; true when ended.
  // The time-out runs on platform::NowMs(); an injected clock is moved along with
  // each real slice of waiting, so a test clock sees its time-outs fire.
  bool WaitFor(int64_t timeoutMs);
  // Runs to the end (or the time-out, then signal 15, then 9 after graceMs) and returns all output.
  static std::string RunAndCollect(const ChildOptions& options, int64_t timeoutMs, int* exitCode = nullptr,
                                   int64_t graceMs = 1000);

  const std::string& Error() const { return error_; }

 private:
  void Pump();
  void Reap(bool block);
  void Discard();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
  int endFd_ = -1;  // the child's pidfd
  int exitCode_ = -1;
  int termSignal_ = 0;
  bool ended_ = false;
  std::string buffer_;
  std::string error_;
};

}  // namespace platform
