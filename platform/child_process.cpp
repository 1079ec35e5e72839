#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

namespace {

// Slice of one real wait while a child is polled; short so an exit is seen soon.
constexpr int kPollSliceMs = 10;

void CloseFd(int& fd) {
  if (fd >= 0) {
    // A close interrupted by a signal has still released the descriptor on Linux.
    ::close(fd);
    fd = -1;
  }
}

// Keeps our pipe ends off 0, 1 and 2 so the dup2 steps in the child cannot
// overwrite one another when the caller runs with a standard stream closed.
bool MoveAboveStdio(int& fd) {
  if (fd > 2) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}


// Waits up to ms of real time for output (or for nothing when there is no pipe),
// and moves an injected clock along by the same slice so its time-outs fire.
void WaitSlice(int fd, int64_t ms) {
  if (ms <= 0) return;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(ms));
  } else {
    ::poll(nullptr, 0, static_cast<int>(ms));
  }
  if (&CurrentClock() != &SystemClock()) SleepMs(ms);
}

}  // namespace

ChildProcess::~ChildProcess() { Discard(); }

// A child still running is killed and reaped; its pipes are closed.
void ChildProcess::Discard() {
  if (pid_ > 0 && !ended_) {
    Reap(false);
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  CloseFd(outFd_);
  CloseFd(inFd_);
  CloseFd(endFd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& workdir) {
  ChildOptions options;
  options.argv = argv;
  options.workdir = workdir;
  return Start(options);
}

bool ChildProcess::Start(const ChildOptions& options) {
  // A previous child of this object is ended first; its output is dropped.
  Discard();
  pid_ = -1;
  exitCode_ = -1;
  termSignal_ = 0;
  ended_ = false;
  buffer_.clear();
  error_.clear();

  if (options.argv.empty() || options.argv[0].empty()) {
    error_ = "No program given";
    return false;
  }

  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  auto closeAll = [&] {
    CloseFd(outPipe[0]);
    CloseFd(outPipe[1]);
    CloseFd(inPipe[0]);
    CloseFd(inPipe[1]);
  };
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = "Cannot create output pipe: " + ErrnoText(errno);
    return false;
  }
  if (options.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0) {
    error_ = "Cannot create input pipe: " + ErrnoText(errno);
    closeAll();
    return false;
  }
  for (int* fd : {&outPipe[0], &outPipe[1], &inPipe[0], &inPipe[1]}) {
    if (*fd >= 0 && !MoveAboveStdio(*fd)) {
      error_ = "Cannot move pipe descriptor: " + ErrnoText(errno);
      closeAll();
      return false;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (options.stdinPipe)
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (options.discardErrors)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());

  // The child starts with default signal handling (we ignore SIGPIPE, it must
  // not) and with no signal blocked, whatever the calling thread had.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(options.argv.size() + 1);
  for (const std::string& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  char** envArg = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  const bool searchPath = options.argv[0].find('/') == std::string::npos;
  int rc = searchPath ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envArg)
                      : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envArg);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  if (rc != 0) {
    struct stat st {};
    if (!options.workdir.empty() && (::stat(options.workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      error_ = "Cannot change to folder " + options.workdir + ": " + ErrnoText(rc);
    else
      error_ = "Cannot start " + options.argv[0] + ": " + ErrnoText(rc);
    closeAll();
    return false;
  }

  pid_ = pid;
  ended_ = false;
  endFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: waits use their time-out
  if (endFd_ >= 0) ::fcntl(endFd_, F_SETFD, FD_CLOEXEC);
  CloseFd(outPipe[1]);
  CloseFd(inPipe[0]);
  outFd_ = outPipe[0];
  inFd_ = inPipe[1];
  outPipe[0] = -1;
  inPipe[1] = -1;
  // Neither side of ours may ever block: output is drained by polling, input
  // is written in a loop that keeps draining output meanwhile.
  fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
  if (inFd_ >= 0) fcntl(inFd_, F_SETFL, fcntl(inFd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void ChildProcess::Pump() {
  if (outFd_ < 0) return;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(outFd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file (every writer gone) or a read error: nothing more will come.
    CloseFd(outFd_);
    return;
  }
}

void ChildProcess::Reap(bool block) {
  if (pid_ <= 0 || ended_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;
  ended_ = true;
  if (r < 0) {
    // Reaped elsewhere (or SIGCHLD ignored): the code is lost.
    exitCode_ = -1;
  } else if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exitCode_ = 128 + WTERMSIG(status);
    termSignal_ = WTERMSIG(status);
  }
  // What the child wrote before it ended is in the pipe now.
  Pump();
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  Pump();
  Reap(false);
  return !ended_;
}

int ChildProcess::ExitCode() {
  if (pid_ <= 0) return -1;
  Reap(false);
  return ended_ ? exitCode_ : -1;
}

int ChildProcess::TermSignal() {
  if (pid_ <= 0) return 0;
  Reap(false);
  return termSignal_;
}

size_t ChildProcess::BytesAvailable() {
  Pump();
  if (pid_ > 0) Reap(false);
  return buffer_.size();
}

std::string ChildProcess::ReadAvailable() {
  Pump();
  if (pid_ > 0) Reap(false);
  std::string out;
  out.swap(buffer_);
  return out;
}

bool ChildProcess::WriteStdin(const std::string& data) {
  if (inFd_ < 0) {
    error_ = "No input pipe";
    return false;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(inFd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The pipe is full: keep the child's output moving so it can go on reading.
      Pump();
      Reap(false);
      if (ended_) {
        error_ = "The child has ended";
        return false;
      }
      pollfd fds[2] = {{inFd_, POLLOUT, 0}, {outFd_, POLLIN, 0}};
      ::poll(fds, outFd_ >= 0 ? 2 : 1, 50);
      continue;
    }
    // EPIPE: the child closed its input or ended (SIGPIPE is ignored).
    error_ = "Cannot write to the child: " + ErrnoText(n < 0 ? errno : EIO);
    return false;
  }
  return true;
}

std::string ChildProcess::ReadOutput(size_t max, int timeoutMs) {
  std::string out;
  if (!buffer_.empty()) {
    const size_t n = std::min(max, buffer_.size());
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  if (outFd_ < 0) return out;
  pollfd p{outFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return out;
  out.resize(max);
  ssize_t n;
  do {
    n = ::read(outFd_, out.data(), max);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    return out;
  }
  out.clear();
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) CloseFd(outFd_);
  return out;
}

void ChildProcess::CloseStdin() { CloseFd(inFd_); }

void ChildProcess::Terminate(int signal) {
  if (pid_ <= 0) return;
  Reap(false);
  // Until reaped the pid is still ours (at worst a zombie), so no stranger is hit.
  if (!ended_) ::kill(pid_, signal);
}

bool ChildProcess::WaitFor(int64_t timeoutMs) {
  if (pid_ <= 0) return true;
  const int64_t deadline = timeoutMs >= 0 ? NowMs() + timeoutMs : 0;
  for (;;) {
    Pump();
    Reap(false);
    if (ended_) return true;
    int64_t slice = kPollSliceMs;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      if (left < slice) slice = left;
    }
    WaitSlice(outFd_, slice);
  }
}

std::string ChildProcess::RunAndCollect(const ChildOptions& options, int64_t timeoutMs, int* exitCode,
                                        int64_t graceMs) {
  if (exitCode) *exitCode = -1;
  ChildProcess child;
  if (!child.Start(options)) return {};
  // Nothing will be written, so a child reading its input sees the end at once.
  child.CloseStdin();
  if (!child.WaitFor(timeoutMs)) {
    child.Terminate(SIGTERM);
    if (!child.WaitFor(graceMs)) {
      child.Terminate(SIGKILL);
      child.WaitFor(-1);
    }
  }
  if (exitCode) *exitCode = child.ExitCode();
  return child.ReadAvailable();
}

}  // namespace platform
