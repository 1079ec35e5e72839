#pragma once
// What the tunnel benchmarks share: a target on 127.0.0.1 that takes,
// sends or echoes bytes, the measurement of one path to it (bulk both ways
// and a ping-pong of small messages), relays run as child processes, and
// the printing of the figures.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace benchutil {

[[noreturn]] void Die(const std::string& what);

// A fresh folder under /tmp made the process's HOME (the programs' logs and
// settings go below it), removed again with this object.
class PrivateHome {
 public:
  explicit PrivateHome(const std::string& name);
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void NoDelay(int fd);
// Connects to 127.0.0.1:port, retrying while a relay still starts.
int Connect(uint16_t port);
void WriteAll(int fd, const void* data, size_t n);
void ReadAll(int fd, void* data, size_t n);
// A port nothing listens on right now.
uint16_t FreePort();
// Whether something listens on 127.0.0.1:port (without connecting to it).
bool IsListening(uint16_t port);
// Waits until 127.0.0.1:port listens (at most about a second).
void WaitListening(uint16_t port);
// A socket listening on 127.0.0.1, an ephemeral port (set in port); with a
// receive buffer of that size (set before listen, so accepted sockets
// inherit it) unless 0.
int ListenLoopback(uint16_t& port, int receiveBuffer = 0);

// The target: each connection starts with a command byte and a 64-bit
// count. 'U' reads that many bytes and answers one byte; 'D' sends that
// many bytes; 'E' echoes until the peer closes.
class Target {
 public:
  Target();
  ~Target();
  uint16_t Port() const { return port_; }

 private:
  void Run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  double upMBs = 0, downMBs = 0, rttMedianUs = 0, rttP99Us = 0;
};

struct Load {
  uint64_t bulkBytes = 64ull * 1024 * 1024;  // each way
  int pings = 5000;
  int warmUp = 200;
  size_t message = 64;  // bytes of one ping
};

// entry() gives the port of each new connection to the target.
Figures Measure(const std::function<uint16_t()>& entry, const Load& load);

void Print(const char* name, const Figures& f);

// One way to the target, measured in every round.
struct Path {
  std::string name;
  std::function<uint16_t()> entry;  // the port of each new connection
  std::vector<Figures> rounds;
};
// Rounds of every path in turn (path 1, path 2, ..., path 1, ...), so that
// a change of the machine's load touches each path alike.
void Interleave(std::vector<Path*> paths, const Load& load, int rounds);
// Min, median and max over the rounds of each figure of a path.
void PrintRounds(const Path& p);
// The same of the per-round ratios a/b (throughput: higher is better; round
// trip: lower is better); true when the median ratios meet the targets:
// throughput at least minThroughput each way, round-trip median and p99 at
// most maxRoundTrip.
bool PrintRatios(const Path& a, const Path& b, double minThroughput, double maxRoundTrip);
// "load average 1.23 0.98 0.75" from /proc/loadavg.
std::string LoadAverage();

// Starts the client's Velox tunnel to a test Velox server on serverPort, one
// connection at a time; its listening port.
uint16_t StartVeloxTunnel(uint16_t serverPort);

// A child process with this argument vector (found on PATH); dies when it
// cannot start. End() sends SIGTERM and waits.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv);
  ~Child() { End(); }
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
  Child& operator=(Child&& other) noexcept;
  void End();

 private:
  pid_t pid_ = 0;
};

// One socat relay from 127.0.0.1:listen to 127.0.0.1:to, ending with its
// connection; without a Nagle delay on either side, with buffers of that
// size (-b) unless 0 (socat's default).
Child Socat(uint16_t listen, uint16_t to, int buffer);

}  // namespace benchutil
