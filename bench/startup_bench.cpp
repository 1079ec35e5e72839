// Time from start to window on screen, and idle memory, of the client against
// the floor (a bare Qt 6 window with the same tabs). Every launch gets a fresh
// Xvfb and an empty HOME, as a new user's first start; the launches of the two
// alternate. Prints each launch, the medians, their ratio and the idle RSS.
//
//   startup_bench [runs] [client program] [floor program]
//
// "On screen" is the X server's MapNotify of the program's top-level window
// (found by its _NET_WM_PID); the idle RSS is read 3 s later. The program is
// then asked to end with SIGTERM (the client closes like its Close button).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What one launch gave. Both fields stay -1 when Xvfb, its display or the program does not start,
// and idleRssKb is also -1 when the process has no VmRSS line left to read.
struct Launch {
  double msToWindow = -1;  // -1: no window within the limit
  long idleRssKb = -1;
};

// Starts argv[0], found by posix_spawnp's path search, with exactly the given environment and with
// stdin, stdout and stderr on /dev/null. The char pointers point into argv and env, so both must
// outlive the call. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Sends SIGTERM, checks every 20 ms for up to graceMs whether the process has ended, then kills
// and reaps it; graceMs 5000 gives 250 checks. A pid of 0 or -1 is skipped because kill would then
// signal a whole group.
void Stop(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int waited = 0; waited < graceMs; waited += 20) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A fresh Xvfb; returns its pid and sets the display number.
pid_t StartXvfb(int& display) {
  // Both ends close on exec, then the write end is made inheritable so only it reaches Xvfb. The
  // parent drops its own copy after spawning, so the read ends once Xvfb closes its end.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETFD, 0);  // Xvfb writes its display number here
  const pid_t pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                           "1920x1080x24"},
                          {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
  ::close(fds[1]);
  // Takes the display number one byte at a time until a newline, end of file or a failed read, for
  // at most 10 s. The 100 ms poll timeout lets the deadline be checked even when nothing comes.
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && ::poll(&p, 1, 100) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // No digits means no display. The caller treats -1 as a failed start and still stops the
  // returned pid.
  display = number.empty() ? -1 : std::atoi(number.c_str());
  return pid;
}

// Resident size from the VmRSS line of /proc/<pid>/status, in the kB the kernel writes there; -1
// when the file or line is missing.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Reads _NET_WM_PID as a single 32-bit CARDINAL. Xlib hands format-32 data back as longs, hence
// the unsigned long read. Gives -1 for an absent property or one of another shape.
long WindowPid(Display* dpy, Window w) {
  static const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

Launch LaunchOnce(const std::string& program) {
  Launch result;
  int display = -1;
  const pid_t xvfb = StartXvfb(display);
  if (xvfb <= 0 || display < 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    Stop(xvfb, 1000);
    return result;
  }
  const std::string displayName = ":" + std::to_string(display);
  Display* dpy = XOpenDisplay(displayName.c_str());
  if (dpy == nullptr) {
    Stop(xvfb, 1000);
    return result;
  }
  // SubstructureNotify on the root reports the MapNotify of top-level windows. XSync makes the
  // selection take effect before the program starts, so an early map is not missed.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  char home[] = "/tmp/kx-startup-bench.XXXXXX";
  if (::mkdtemp(home) == nullptr) return result;
  std::vector<std::string> env = {"HOME=" + std::string(home), "DISPLAY=" + displayName,
                                  "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                  "USER=bench", "LANG=C.UTF-8"};
  // The clock starts before the spawn, so process creation counts towards the time to window.
  const auto start = Clock::now();
  const pid_t pid = Spawn({program}, env);
  if (pid > 0) {
    const auto end = start + std::chrono::seconds(30);
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    // Drains the queued events, then waits up to 5 ms on the X connection, checking the 30 s limit
    // on each pass. Only a map of a window whose _NET_WM_PID is the spawned pid counts.
    while (result.msToWindow < 0 && Clock::now() < end) {
      while (XPending(dpy) > 0 && result.msToWindow < 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && WindowPid(dpy, ev.xmap.window) == pid)
          result.msToWindow = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      if (result.msToWindow < 0) ::poll(&p, 1, 5);
    }
    // RSS is read 3 s after the map, or after the 30 s limit when no window came.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    result.idleRssKb = RssKb(pid);
    Stop(pid, 5000);
  }
  XCloseDisplay(dpy);
  Stop(xvfb, 2000);
  const std::string rm = "rm -rf '" + std::string(home) + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home);
  return result;
}

// The middle element after sorting; for an even count, the upper of the two middle ones (4 values
// give index 2). Empty gives T{}.
template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T{} : v[v.size() / 2];
}

// Joins relative to the directory of self: "bin/startup_bench" and "../x" give "bin/../x". A self
// with no slash uses ".".
std::string Beside(const char* self, const std::string& relative) {
  std::string dir = self;
  const std::size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/" + relative;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string client = argc > 2 ? argv[2] : Beside(argv[0], "../program/kivraX64");
  const std::string floor = argc > 3 ? argv[3] : Beside(argv[0], "../bench-programs/floor_window");
  std::vector<double> clientMs, floorMs;
  std::vector<long> clientRss, floorRss;
  // Each run launches the floor, then the client. A run in which either shows no window is printed
  // and then ends the bench with status 1.
  for (int run = 0; run < runs; ++run) {
    const Launch f = LaunchOnce(floor);
    const Launch c = LaunchOnce(client);
    std::printf("run %d: floor %7.1f ms %6ld KB   client %7.1f ms %6ld KB\n", run + 1, f.msToWindow, f.idleRssKb,
                c.msToWindow, c.idleRssKb);
    std::fflush(stdout);
    if (f.msToWindow < 0 || c.msToWindow < 0) {
      std::fprintf(stderr, "a window did not appear within 30 s\n");
      return 1;
    }
    floorMs.push_back(f.msToWindow);
    clientMs.push_back(c.msToWindow);
    floorRss.push_back(f.idleRssKb);
    clientRss.push_back(c.idleRssKb);
  }
  const double fm = Median(floorMs), cm = Median(clientMs);
  // The ratio is client over floor, so 1.5 means the client took half as long again as the bare
  // window.
  std::printf("window on screen, median of %d: floor %.1f ms, client %.1f ms, ratio %.2f (goal <= 1.5)\n", runs, fm,
              cm, cm / fm);
  std::printf("idle RSS, median: floor %.1f MB, client %.1f MB\n", Median(floorRss) / 1024.0,
              Median(clientRss) / 1024.0);
  return 0;
}
