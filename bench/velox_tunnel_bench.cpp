// The Velox tunnel against two socat relays on the same loopback path shape:
//
//   program -> tunnel listener -> test Velox server -> target
//   program -> socat           -> socat             -> target
//
// For each path: 64 MB from the program to the target, 64 MB from the
// target to the program, and a ping-pong of 64-byte messages (median and
// 99th percentile of the round trip). A direct connection to the target
// gives the floor of the round trip. Prints the figures and the ratios
// (targets: throughput at least 0.9 times socat's, round trip p99 less than
// 1 ms above socat's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/velox_test_server.h"
#include "platform/process_setup.h"
#include "velox/velox_listener.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBulkBytes = 64ull * 1024 * 1024;
constexpr int kPings = 5000;
constexpr int kWarmUp = 200;
constexpr size_t kMessage = 64;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Connect(uint16_t port) {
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
  Die("connect to " + std::to_string(port));
}

void WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The target: each connection starts with a command byte and a 64-bit
// count. 'U' reads that many bytes and answers one byte; 'D' sends that
// many bytes; 'E' echoes until the peer closes.
class Target {
 public:
  Target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) Die("target");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      NoDelay(c);
      char cmd;
      uint64_t count;
      ReadAll(c, &cmd, 1);
      ReadAll(c, &count, sizeof count);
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
        for (;;) {
          const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          WriteAll(c, buf.data(), static_cast<size_t>(r));
        }
      }
      char drain;
      while (::recv(c, &drain, 1, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  double upMBs = 0, downMBs = 0, rttMedianUs = 0, rttP99Us = 0;
};

int Open(uint16_t port, char cmd, uint64_t count) {
  const int fd = Connect(port);
  WriteAll(fd, &cmd, 1);
  WriteAll(fd, &count, sizeof count);
  return fd;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// entry() gives the port of each new connection.
Figures Measure(const std::function<uint16_t()>& entry) {
  Figures f;
  std::vector<char> buf(256 * 1024, 'b');
  {  // the program to the target
    const int fd = Open(entry(), 'U', kBulkBytes);
    const auto start = Clock::now();
    for (uint64_t left = kBulkBytes; left > 0;) {
      const size_t n = std::min<uint64_t>(left, buf.size());
      WriteAll(fd, buf.data(), n);
      left -= n;
    }
    char ack;
    ReadAll(fd, &ack, 1);
    f.upMBs = kBulkBytes / 1048576.0 / Seconds(start, Clock::now());
    ::close(fd);
  }
  {  // the target to the program
    const int fd = Open(entry(), 'D', kBulkBytes);
    const auto start = Clock::now();
    for (uint64_t left = kBulkBytes; left > 0;) {
      const ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
      if (r <= 0) Die("download");
      left -= static_cast<uint64_t>(r);
    }
    f.downMBs = kBulkBytes / 1048576.0 / Seconds(start, Clock::now());
    ::close(fd);
  }
  {  // ping-pong
    const int fd = Open(entry(), 'E', 0);
    char msg[kMessage];
    std::memset(msg, 'p', sizeof msg);
    std::vector<double> rtt;
    for (int i = 0; i < kWarmUp + kPings; ++i) {
      const auto start = Clock::now();
      WriteAll(fd, msg, sizeof msg);
      ReadAll(fd, msg, sizeof msg);
      if (i >= kWarmUp) rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(rtt.begin(), rtt.end());
    f.rttMedianUs = rtt[rtt.size() / 2];
    f.rttP99Us = rtt[rtt.size() * 99 / 100];
    ::close(fd);
  }
  return f;
}

// Whether something listens on 127.0.0.1:port (without connecting to it).
bool IsListening(uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char local[64], remote[64], state[8];
    if (std::sscanf(line, " %*d: %63s %63s %7s", local, remote, state) == 3)
      found = std::strcmp(local, want) == 0 && std::strcmp(state, "0A") == 0;
  }
  std::fclose(f);
  return found;
}

// One socat relay for one connection (it ends with it).
pid_t Socat(uint16_t listen, uint16_t to) {
  const std::string a = "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,nodelay";
  const std::string b = "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay";
  char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) Die("socat (scripts/deps.sh installs it)");
  return pid;
}

// Two socat relays in a row, fresh for every connection.
class SocatPair {
 public:
  explicit SocatPair(uint16_t target) : target_(target) {}
  ~SocatPair() { End(); }
  uint16_t Next() {
    End();
    const uint16_t second = FreePort();
    relays_[1] = Socat(second, target_);
    for (int i = 0; i < 500 && !IsListening(second); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint16_t first = FreePort();
    relays_[0] = Socat(first, second);
    for (int i = 0; i < 500 && !IsListening(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return first;
  }

 private:
  void End() {
    for (pid_t& p : relays_) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
      p = 0;
    }
  }
  uint16_t target_;
  pid_t relays_[2] = {0, 0};
};

void Print(const char* name, const Figures& f) {
  std::printf("%-22s up %8.1f MB/s  down %8.1f MB/s  rtt median %7.1f us  p99 %7.1f us\n", name, f.upMBs, f.downMBs,
              f.rttMedianUs, f.rttP99Us);
}

}  // namespace

int main() {
  platform::SetupProcess();
  // The tunnel log goes to a private application folder.
  char home[] = "/tmp/kx-velox-bench.XXXXXX";
  if (!::mkdtemp(home)) Die("mkdtemp");
  setenv("HOME", home, 1);

  Target target;

  // Direct: the floor of the round trip.
  const Figures direct = Measure([&] { return target.Port(); });

  // Two socat relays.
  Figures socat;
  {
    SocatPair relays(target.Port());
    socat = Measure([&] { return relays.Next(); });
  }

  // The tunnel and the test Velox server.
  kxtest::VeloxTestServer::Options options;
  options.targetPort = target.Port();
  kxtest::VeloxTestServer server(options);
  VeloxStartRequest r;
  r.ClientIdText = "127.0.0.1";
  r.UseClientIdWord = true;
  r.UpstreamHost = "127.0.0.1";
  r.UpstreamPort = server.Port();
  r.LocalPort = 0;
  r.ClientFeatures = 3;
  r.MaxConnections = 1;
  if (!Start_Velox_TCP_Client_Server(r)) Die("tunnel start");
  const uint16_t tunnelPort = VeloxServer()->BoundPort();
  // The listener takes one connection at a time: the next one once the last has ended.
  const Figures tunnel = Measure([&] {
    while (VeloxServer()->ConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tunnelPort;
  });
  Stop_Velox_TCP_Client_Server(nullptr, "2");

  std::printf("64 MB each way, %d pings of %zu bytes\n", kPings, kMessage);
  Print("direct", direct);
  Print("socat -> socat", socat);
  Print("tunnel -> test server", tunnel);
  const double upRatio = tunnel.upMBs / socat.upMBs;
  const double downRatio = tunnel.downMBs / socat.downMBs;
  const double addedP99 = tunnel.rttP99Us - socat.rttP99Us;
  std::printf("throughput ratio tunnel/socat: up %.2f  down %.2f  (target >= 0.90)\n", upRatio, downRatio);
  std::printf("round trip added over socat: median %+.1f us  p99 %+.1f us  (target p99 < 1000 us)\n",
              tunnel.rttMedianUs - socat.rttMedianUs, addedP99);
  std::printf("round trip added over direct: median %+.1f us  p99 %+.1f us\n", tunnel.rttMedianUs - direct.rttMedianUs,
              tunnel.rttP99Us - direct.rttP99Us);
  const bool met = upRatio >= 0.9 && downRatio >= 0.9 && addedP99 < 1000;
  std::printf("targets %s\n", met ? "met" : "NOT met");
  std::string cleanup = std::string(home);
  std::filesystem::remove_all(cleanup);
  return 0;
}
