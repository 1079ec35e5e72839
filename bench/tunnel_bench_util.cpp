/*
 * Loopback benchmark plumbing. A Target thread accepts connections whose first nine bytes name a
 * command and a count. Measure opens three fresh connections through whatever entry() returns
 * (upload, download and echo) and times each one. Interleave repeats Measure over several Paths,
 * round by round, and PrintRounds and PrintRatios reduce the stored Figures to min, median and
 * max. Relays are child processes spawned with posix_spawnp; FreePort picks their ports,
 * /proc/net/tcp tells when they listen, and Die ends the whole process on any socket failure.
 */
#include "tunnel_bench_util.h"

#include "velox/velox_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>

extern char** environ;

namespace benchutil {

namespace {

using Clock = std::chrono::steady_clock;

// Sends the nine-byte header that Target::Run reads: one command byte, then the count as eight raw
// bytes in host byte order. The byte order matches because both ends run in the same process.
int Open(uint16_t port, char cmd, uint64_t count) {
  const int fd = Connect(port);
  WriteAll(fd, &cmd, 1);
  WriteAll(fd, &count, sizeof count);
  return fd;
}

// Elapsed time from a to b, as fractional seconds.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

void Die(const std::string& what) {
  // Reports errno from the last failed call, so the text only means something right after a system
  // call fails.
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

PrivateHome::PrivateHome(const std::string& name) {
  std::string pattern = "/tmp/kx-" + name + ".XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer is
  // passed. For example, name "velox-bench" gives /tmp/kx-velox-bench. followed by six generated
  // characters.
  if (!::mkdtemp(pattern.data())) Die("mkdtemp");
  path_ = pattern;
  ::setenv("HOME", path_.c_str(), 1);
}

PrivateHome::~PrivateHome() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Connect(uint16_t port) {
  // 200 attempts 20 ms apart give a relay about four seconds to start listening before Die.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      NoDelay(fd);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a relay still starting
  }
  // Die does not return, so no value is needed after the loop.
  Die("connect to " + std::to_string(port));
}

void WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE.
    // send may take fewer than n bytes, so the loop advances by what was taken.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) Die("send");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // A return of 0 means the peer closed before n bytes arrived; this is fatal, like an error.
    if (r <= 0) Die("recv");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
  // is closed again, so the port is only known free at this moment, until a relay binds it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool IsListening(uint16_t port) {
  char want[32];
  // Builds the local-address column as /proc/net/tcp writes it, with address and port in uppercase
  // hex; port 8080 gives "0100007F:1F90".
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char local[64], remote[64], state[8];
    // The file's heading line fails the %*d conversion and is skipped. A line counts only when
    // both its local address and its state column match.
    if (std::sscanf(line, " %*d: %63s %63s %7s", local, remote, state) == 3)
      found = std::strcmp(local, want) == 0 && std::strcmp(state, "0A") == 0;
  }
  std::fclose(f);
  return found;
}

void WaitListening(uint16_t port) {
  // Checks every 2 ms, up to 500 times (about one second), and returns silently if the port never
  // appears; Connect then retries on its own.
  for (int i = 0; i < 500 && !IsListening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int ListenLoopback(uint16_t& port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 again picks an ephemeral port, read back below; up to 8 pending connections may queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) Die("listen");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

Target::Target() {
  // The socket exists before the thread starts, because Run accepts on fd_ straight away.
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

Target::~Target() {
  ::shutdown(fd_, SHUT_RDWR);
  // shutdown on the listening socket makes the blocked accept4 fail, so Run returns and join
  // completes. The descriptor is closed only afterwards, so Run never touches a closed number.
  thread_.join();
  ::close(fd_);
}

void Target::Run() {
  // One 1 MiB buffer serves every command; for 'D', its zero-initialised contents are what gets
  // sent.
  std::vector<char> buf(1 << 20);
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Fails once the destructor has shut the socket down, which ends the thread.
    if (c < 0) return;
    NoDelay(c);
    char cmd;
    uint64_t count;
    ReadAll(c, &cmd, 1);
    ReadAll(c, &count, sizeof count);
    // 'U' stops early if the peer closes. It answers 'k' only after reading the count, and that
    // byte is what Measure's upload timer waits for.
    if (cmd == 'U') {
      for (uint64_t left = count; left > 0;) {
        const ssize_t r = ::recv(c, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
        if (r <= 0) break;
        left -= static_cast<uint64_t>(r);
      }
      WriteAll(c, "k", 1);
    } else if (cmd == 'D') {
      for (uint64_t left = count; left > 0;) {
        const size_t n = std::min<uint64_t>(left, buf.size());
        WriteAll(c, buf.data(), n);
        left -= n;
      }
    } else {
      // Any other command ('E' in Measure) echoes until the peer closes or an error occurs.
      for (;;) {
        const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        WriteAll(c, buf.data(), static_cast<size_t>(r));
      }
    }
    // Waits for the peer to close first, then closes this end.
    char drain;
    while (::recv(c, &drain, 1, 0) > 0) {
    }
    ::close(c);
  }
}

Figures Measure(const std::function<uint16_t()>& entry, const Load& load) {
  Figures f;
  std::vector<char> buf(256 * 1024, 'b');
  {  // the program to the target
    // Each phase calls entry() again, so a path can hand out fresh relays for every connection.
    const int fd = Open(entry(), 'U', load.bulkBytes);
    const auto start = Clock::now();
    for (uint64_t left = load.bulkBytes; left > 0;) {
      const size_t n = std::min<uint64_t>(left, buf.size());
      WriteAll(fd, buf.data(), n);
      left -= n;
    }
    char ack;
    // The timer stops at the target's one-byte answer, so the figure covers delivery to the
    // target, not only the local send buffer.
    ReadAll(fd, &ack, 1);
    // MB here means 1048576 bytes: 64 MiB in 0.5 s gives 128.
    f.upMBs = load.bulkBytes / 1048576.0 / Seconds(start, Clock::now());
    ::close(fd);
  }
  {  // the target to the program
    const int fd = Open(entry(), 'D', load.bulkBytes);
    const auto start = Clock::now();
    for (uint64_t left = load.bulkBytes; left > 0;) {
      const ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
      // Unlike in the target, an early close here is fatal.
      if (r <= 0) Die("download");
      left -= static_cast<uint64_t>(r);
    }
    f.downMBs = load.bulkBytes / 1048576.0 / Seconds(start, Clock::now());
    ::close(fd);
  }
  {  // ping-pong
    const int fd = Open(entry(), 'E', 0);
    std::vector<char> msg(load.message, 'p');
    std::vector<double> rtt;
    // The first warmUp round trips run but are not recorded; the defaults of 200 plus 5000 leave
    // 5000 samples.
    for (int i = 0; i < load.warmUp + load.pings; ++i) {
      const auto start = Clock::now();
      WriteAll(fd, msg.data(), msg.size());
      ReadAll(fd, msg.data(), msg.size());
      if (i >= load.warmUp) rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(rtt.begin(), rtt.end());
    // Indices are taken on the sorted samples: with 5000 samples the median is element 2500 and
    // p99 is element 4950.
    f.rttMedianUs = rtt[rtt.size() / 2];
    f.rttP99Us = rtt[rtt.size() * 99 / 100];
    ::close(fd);
  }
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-26s up %8.1f MB/s  down %8.1f MB/s  rtt median %7.1f us  p99 %7.1f us\n", name, f.upMBs, f.downMBs,
              f.rttMedianUs, f.rttP99Us);
}

namespace {

struct Spread {
  double min = 0, median = 0, max = 0;
};

// Takes the vector by value, so sorting leaves the caller's data untouched. For an even count the
// median is the upper middle; four values give index 2.
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Pulls one figure out of every round through a pointer to member, so the same code serves all
// four figures.
std::vector<double> Field(const std::vector<Figures>& rounds, double Figures::*field) {
  std::vector<double> v;
  for (const Figures& f : rounds) v.push_back(f.*field);
  return v;
}

void PrintSpread(const char* what, const Spread& s, const char* unit) {
  std::printf("  %-16s min %9.2f  median %9.2f  max %9.2f %s\n", what, s.min, s.median, s.max, unit);
}

}  // namespace

void Interleave(std::vector<Path*> paths, const Load& load, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    // Every path gets one Measure per round before the next round starts, and its Figures append
    // in round order; PrintRatios relies on that order to pair rounds.
    for (Path* p : paths) p->rounds.push_back(Measure(p->entry, load));
    // Printing the load average to stderr after each round lets drift in the machine's load be
    // matched to rounds.
    std::fprintf(stderr, "round %d of %d done, %s\n", round + 1, rounds, LoadAverage().c_str());
  }
}

void PrintRounds(const Path& p) {
  std::printf("%s (%zu rounds)\n", p.name.c_str(), p.rounds.size());
  PrintSpread("up", SpreadOf(Field(p.rounds, &Figures::upMBs)), "MB/s");
  PrintSpread("down", SpreadOf(Field(p.rounds, &Figures::downMBs)), "MB/s");
  PrintSpread("rtt median", SpreadOf(Field(p.rounds, &Figures::rttMedianUs)), "us");
  PrintSpread("rtt p99", SpreadOf(Field(p.rounds, &Figures::rttP99Us)), "us");
}

bool PrintRatios(const Path& a, const Path& b, double minThroughput, double maxRoundTrip) {
  auto ratios = [&](double Figures::*field) {
    std::vector<double> v;
    // Pairs round i of a with round i of b, up to the shorter list. For example, 180 over 200 MB/s
    // up gives 0.9, and round-trip ratios below 1 mean a was quicker.
    for (size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i) v.push_back(a.rounds[i].*field / b.rounds[i].*field);
    return SpreadOf(v);
  };
  const Spread up = ratios(&Figures::upMBs), down = ratios(&Figures::downMBs);
  const Spread rttMedian = ratios(&Figures::rttMedianUs), rttP99 = ratios(&Figures::rttP99Us);
  std::printf("ratio %s / %s, per round\n", a.name.c_str(), b.name.c_str());
  PrintSpread("up", up, "");
  PrintSpread("down", down, "");
  PrintSpread("rtt median", rttMedian, "");
  PrintSpread("rtt p99", rttP99, "");
  // Only the median of each ratio spread is judged: both throughput medians against the lower
  // bound, and both round-trip medians against the upper bound.
  const bool met = up.median >= minThroughput && down.median >= minThroughput && rttMedian.median <= maxRoundTrip &&
                   rttP99.median <= maxRoundTrip;
  return met;
}

std::string LoadAverage() {
  char text[128] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  double l1 = 0, l5 = 0, l15 = 0;
  // A missing or unreadable file leaves all three values at zero.
  if (f) {
    if (std::fgets(text, sizeof text, f)) std::sscanf(text, "%lf %lf %lf", &l1, &l5, &l15);
    std::fclose(f);
  }
  char out[96];
  std::snprintf(out, sizeof out, "load average %.2f %.2f %.2f", l1, l5, l15);
  return out;
}

Child::Child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers stay valid because argv outlives the call. posix_spawnp searches PATH and passes
  // the current environment, including the HOME set by PrivateHome.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
    Die(argv[0] + std::string(" (scripts/deps.sh installs it)"));
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends any child this object already holds, then takes over the other's pid, so only one
    // object ever waits on that process.
    End();
    pid_ = other.pid_;
    other.pid_ = 0;
  }
  return *this;
}

void Child::End() {
  // pid 0 marks no child, so End, the destructor and a moved-from object do nothing a second time.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

Child Socat(uint16_t listen, uint16_t to, int buffer) {
  std::vector<std::string> argv = {"socat"};
  // -b is added only for a positive size, so 0 keeps socat's default.
  if (buffer > 0) argv.insert(argv.end(), {"-b", std::to_string(buffer)});
  // TCP-LISTEN without fork serves one connection and then exits, so each relay ends with its
  // connection.
  argv.push_back("TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,nodelay");
  argv.push_back("TCP:127.0.0.1:" + std::to_string(to) + ",nodelay");
  return Child(argv);
}

uint16_t StartVeloxTunnel(uint16_t serverPort) {
  VeloxStartRequest r;
  r.ClientIdText = "127.0.0.1";
  r.UseClientIdWord = true;
  r.UpstreamHost = "127.0.0.1";
  r.UpstreamPort = serverPort;
  // Port 0 lets the listener choose; BoundPort reads it back after a successful start.
  r.LocalPort = 0;
  r.ClientFeatures = 3;
  // One connection at a time, which is why the tunnel path in the benchmark waits for
  // ConnectionCount to reach zero.
  r.MaxConnections = 1;
  if (!Start_Velox_TCP_Client_Server(r)) Die("tunnel start");
  return VeloxServer()->BoundPort();
}

}  // namespace benchutil
