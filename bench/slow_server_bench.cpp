// How long a server's messages take to reach the program while the program
// uploads to that server over a slow line, each tunnel beside the relay an
// engineer would run in its place:
//
//   program -> Velox tunnel                  -> test Velox server (slow line)
//   program -> socat -b 262144 (nodelay)     -> slow server
//   program -> SSL gateway -TLS-> test TLS gateway -> test Velox server (slow line)
//   program -> stunnel (client) -TLS-> stunnel (server) -> slow server
//
// The test TLS gateway passes the stream on to its Velox server as stunnel's
// server does to the slow server: the slow line backs up into the TLS.
// The server reads the program's stream at R bytes a second through a
// 64 KiB receive buffer and sends a 100-byte message every 50 ms that
// carries its send time and number, as a remote desktop sends screen
// updates; the program uploads as fast as the path takes it on one thread
// (a file copied to the remote desktop) and reads all the time on another.
// A message's delay is its arrival minus its send time. A message that has
// not arrived 200 ms after the window counts with the delay it has by then
// and as missing, so a path that delivers nothing cannot look good.
//
// Cells: R = 50 KB/s, 200 KB/s and 1 MB/s (KB = 1000 bytes) with the
// program uploading, and 200 KB/s with the program idle. In each cell the
// paths take turns (tunnel, relay, tunnel, relay), 2 rounds of 10-second
// windows, or the rounds and seconds given as the first two arguments;
// "velox" or "gateway" as the third runs that tunnel only. stunnel runs the
// TLS version and cipher the gateway negotiated. Prints per cell and path
// the messages, median, p99 and max delay and the upload rate (bytes the
// server read / window), with the load average. Goal per cell: the tunnel's
// p99 at most 50 ms above the relay's, and, uploading, the tunnel's upload
// at least 90% of R (the line still filled).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/tls_test_gateway.h"
#include "fixtures/velox_test_server.h"
#include "foundation/names.h"
#include "gateway_bench_util.h"
#include "platform/process_setup.h"
#include "sslgateway/ssl_gateway.h"
#include "tunnel_bench_util.h"
#include "velox/velox_listener.h"

using namespace benchutil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 100;
constexpr auto kEvery = std::chrono::milliseconds(50);
constexpr int kReceiveBuffer = 64 * 1024;
constexpr auto kGrace = std::chrono::milliseconds(200);
constexpr double kGoalP99Ms = 50;
constexpr double kGoalUpload = 0.9;

// The server end of one path.
class SlowServer {
 public:
  virtual ~SlowServer() = default;
  // Connects the program through the path and puts the server's reading on
  // a line of this rate (0: as fast as it comes); the program's socket.
  virtual int Open(uint64_t rate) = 0;
  // Bytes of the program's stream the server has read, over all sessions.
  virtual uint64_t Taken() const = 0;
  // One message from the server to the program.
  virtual void Send(const std::string& message) = 0;
  // Resets the server's side of the session (what the path still holds for
  // it is dropped) and waits until the path takes the next one.
  virtual void End() = 0;
};

// The test Velox server behind a tunnel whose listener is on port.
class VeloxSide : public SlowServer {
 public:
  VeloxSide(kxtest::VeloxTestServer& server, uint16_t port, std::function<size_t()> connections)
      : server_(server), port_(port), connections_(std::move(connections)) {}
  int Open(uint64_t rate) override {
    const size_t before = server_.Openings().size();
    const int fd = Connect(port_);
    if (!kxtest::VeloxTestServer::WaitFor([&] {
          const auto o = server_.Openings();
          return o.size() > before && !o.back().r006.empty();
        }))
      Die("the tunnel's opening");
    server_.SetReadRate(rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server takes the rate on
    return fd;
  }
  uint64_t Taken() const override { return server_.DataFromClient(); }
  void Send(const std::string& message) override { server_.SendData(message); }
  void End() override {
    server_.Reset();
    if (!kxtest::VeloxTestServer::WaitFor([&] { return !server_.ClientConnected() && connections_() == 0; }, 60000))
      Die("the tunnel did not end its connection");
  }

 private:
  kxtest::VeloxTestServer& server_;
  uint16_t port_;
  std::function<size_t()> connections_;
};

// The relays' server in this process, one connection a window: reads on a
// thread of its own at the rate, sends the messages as they stand. entry
// starts the relay towards the server's port and gives the relay's port;
// stop, when set, ends the relay before the server's side closes (a relay
// that ends with its connection would report the reset on its own).
class PlainSide : public SlowServer {
 public:
  explicit PlainSide(std::function<uint16_t(uint16_t)> entry, std::function<void()> stop = {})
      : entry_(std::move(entry)), stopRelay_(std::move(stop)) {
    listen_ = ListenLoopback(port_, kReceiveBuffer);
  }
  ~PlainSide() override { ::close(listen_); }
  int Open(uint64_t rate) override {
    const int program = Connect(entry_(port_));
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) Die("the relay did not connect");
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) Die("accept");
    NoDelay(conn_);
    stop_ = false;
    reader_ = std::thread([this, rate] { Read(rate); });
    return program;
  }
  uint64_t Taken() const override { return taken_; }
  void Send(const std::string& message) override { WriteAll(conn_, message.data(), message.size()); }
  void End() override {
    if (stopRelay_) stopRelay_();
    stop_ = true;
    ::shutdown(conn_, SHUT_RDWR);
    reader_.join();
    ::close(conn_);  // unread bytes make it a reset
    conn_ = -1;
  }

 private:
  void Read(uint64_t rate) {
    std::vector<char> buf(256 * 1024);
    const auto start = Clock::now();
    uint64_t got = 0;
    while (!stop_) {
      size_t room = buf.size();
      if (rate > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const uint64_t allowed = rate * static_cast<uint64_t>(ms) / 1000;
        if (allowed <= got) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        room = std::min<uint64_t>(room, allowed - got);
      }
      const ssize_t n = ::recv(conn_, buf.data(), room, 0);
      if (n <= 0) return;
      got += static_cast<uint64_t>(n);
      taken_ += static_cast<uint64_t>(n);
    }
  }

  std::function<uint16_t(uint16_t)> entry_;
  std::function<void()> stopRelay_;
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::thread reader_;
};

int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What one window of one path gave.
struct Window {
  std::vector<double> delaysMs;  // every message sent; a missing one at the deadline
  size_t sent = 0, missing = 0;
  uint64_t taken = 0;  // bytes the server read in the window
  double seconds = 0;
};

Window RunWindow(SlowServer& server, uint64_t rate, bool upload, double seconds) {
  const int fd = server.Open(rate);
  struct Arrival {
    uint64_t number;
    Clock::time_point at;
  };
  std::vector<Arrival> arrivals;  // the reader's until it is joined
  std::thread reader([&] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      for (; pending.size() - at >= kMessage; at += kMessage) {
        uint64_t number;
        std::memcpy(&number, pending.data() + at + 8, sizeof number);
        arrivals.push_back({number, now});
      }
      pending.erase(0, at);
    }
  });
  std::atomic<bool> stop{false};
  std::thread uploader;
  if (upload) {
    uploader = std::thread([&] {
      const std::vector<char> data(256 * 1024, 'u');
      while (!stop && ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }

  const uint64_t taken0 = server.Taken();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<Clock::time_point> sentAt;
  for (auto next = start; next < end; next += kEvery) {
    std::this_thread::sleep_until(next);
    const auto now = Clock::now();
    std::string message(kMessage, 'm');
    const int64_t ns = Nanoseconds(now);
    const uint64_t number = sentAt.size();
    std::memcpy(message.data(), &ns, sizeof ns);
    std::memcpy(message.data() + 8, &number, sizeof number);
    server.Send(message);
    sentAt.push_back(now);
  }
  std::this_thread::sleep_until(end);
  Window w;
  w.taken = server.Taken() - taken0;
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto deadline = end + kGrace;
  std::this_thread::sleep_until(deadline);
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  if (uploader.joinable()) uploader.join();
  ::close(fd);
  server.End();

  std::vector<Clock::time_point> arrived(sentAt.size(), Clock::time_point::max());
  for (const Arrival& a : arrivals)
    if (a.number < arrived.size()) arrived[a.number] = a.at;
  w.sent = sentAt.size();
  for (size_t i = 0; i < sentAt.size(); ++i) {
    if (arrived[i] > deadline) ++w.missing;
    w.delaysMs.push_back(Ms(std::min(arrived[i], deadline) - sentAt[i]));
  }
  return w;
}

struct Summary {
  size_t sent = 0, missing = 0;
  double median = 0, p99 = 0, max = 0, uploadKBs = 0;
};

Summary Summarise(const std::vector<Window>& windows) {
  Summary s;
  std::vector<double> all;
  uint64_t taken = 0;
  double seconds = 0;
  for (const Window& w : windows) {
    all.insert(all.end(), w.delaysMs.begin(), w.delaysMs.end());
    s.sent += w.sent;
    s.missing += w.missing;
    taken += w.taken;
    seconds += w.seconds;
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    s.median = all[all.size() / 2];
    s.p99 = all[all.size() * 99 / 100];
    s.max = all.back();
  }
  s.uploadKBs = seconds > 0 ? static_cast<double>(taken) / seconds / 1000.0 : 0;
  return s;
}

void PrintRow(const std::string& name, const Summary& s) {
  std::printf("  %-26s %6zu %7zu %9.1f %9.1f %9.1f %9.1f\n", name.c_str(), s.sent - s.missing, s.missing, s.median,
              s.p99, s.max, s.uploadKBs);
}

struct Cell {
  uint64_t rate;
  bool upload;
};

// Every cell, the two paths taking turns.
void RunCells(const std::string& tunnelName, SlowServer& tunnel, const std::string& relayName, SlowServer& relay,
             int rounds, double seconds) {
  static const Cell kCells[] = {{50000, true}, {200000, true}, {1000000, true}, {200000, false}};
  int met = 0;
  for (const Cell& cell : kCells) {
    char title[96];
    std::snprintf(title, sizeof title, "R = %g KB/s, program %s", static_cast<double>(cell.rate) / 1000.0,
                  cell.upload ? "uploading" : "idle");
    std::vector<Window> a, b;
    for (int round = 0; round < rounds; ++round) {
      a.push_back(RunWindow(tunnel, cell.rate, cell.upload, seconds));
      b.push_back(RunWindow(relay, cell.rate, cell.upload, seconds));
      std::fprintf(stderr, "%s, round %d of %d: p99 %.1f / %.1f ms, missing %zu / %zu; %s\n", title, round + 1, rounds,
                   Summarise({a.back()}).p99, Summarise({b.back()}).p99, a.back().missing, b.back().missing,
                   LoadAverage().c_str());
    }
    const Summary t = Summarise(a), r = Summarise(b);
    std::printf("%s (%d rounds of %.0f s); %s\n", title, rounds, seconds, LoadAverage().c_str());
    std::printf("  %-26s %6s %7s %9s %9s %9s %9s\n", "path", "msgs", "missing", "median", "p99", "max", "up KB/s");
    PrintRow(tunnelName, t);
    PrintRow(relayName, r);
    const double share = t.uploadKBs * 1000.0 / static_cast<double>(cell.rate);
    const bool ok = t.p99 - r.p99 <= kGoalP99Ms && (!cell.upload || share >= kGoalUpload);
    std::printf("  p99 difference %+.1f ms", t.p99 - r.p99);
    if (cell.upload) std::printf(", upload %.0f%% of R", share * 100.0);
    std::printf(": goal %s\n", ok ? "met" : "NOT met");
    met += ok ? 1 : 0;
  }
  std::printf("%s against %s: goal met in %d of %zu cells (p99 at most %.0f ms above, upload at least %.0f%% of R)\n\n",
              tunnelName.c_str(), relayName.c_str(), met, std::size(kCells), kGoalP99Ms, kGoalUpload * 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetupProcess();
  // The tunnels' logs and certificates go to a private application folder,
  // stunnel's files beside it.
  const PrivateHome home("slow-server-bench");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  const std::string only = argc > 3 ? argv[3] : "";
  std::printf(
      "a %zu-byte message every %lld ms from a server reading through a %d KiB receive buffer; "
      "delays in ms; %s at the start\n\n",
      kMessage, static_cast<long long>(kEvery.count()), kReceiveBuffer / 1024, LoadAverage().c_str());

  kxtest::VeloxTestServer::Options options;
  options.echo = false;
  options.receiveBuffer = kReceiveBuffer;
  if (only != "gateway") {
    kxtest::VeloxTestServer server(options);
    VeloxSide tunnel(server, StartVeloxTunnel(server.Port()), [] { return VeloxServer()->ConnectionCount(); });
    Child socat;  // one relay a window: it ends with its connection
    PlainSide relay(
        [&](uint16_t target) {
          const uint16_t port = FreePort();
          socat = Socat(port, target, 262144);
          WaitListening(port);
          return port;
        },
        [&] { socat.End(); });
    RunCells("tunnel -> test server", tunnel, "socat -b 262144", relay, rounds, seconds);
    Stop_Velox_TCP_Client_Server(nullptr, "2");
  }
  if (only != "velox") {
    const GatewayIdentities ids = WriteGatewayCertificates();
    const std::string stunnelDir = WriteStunnelFiles(home.Path(), ids);
    kxtest::VeloxTestServer server(options);
    kxtest::TlsTestGateway::Options g;
    g.certPem = ids.server.certPem;
    g.keyPem = ids.server.keyPem;
    g.clientCaPem = ids.ca.certPem;
    g.backendPort = server.Port();  // the slow line lies behind the TLS
    kxtest::TlsTestGateway testGateway(g);
    VeloxSide gateway(server, StartSslGateway(testGateway.Port()),
                      [] { return SslGatewayServer()->ConnectionCount(); });
    // One session first: its log line names the TLS version and cipher stunnel is to run.
    ::close(gateway.Open(0));
    gateway.End();
    const auto cipher = NegotiatedCipher(GetAppDataDir());
    if (cipher.first.empty()) Die("no cipher line in the gateway's log");
    std::printf("stunnel and the gateway: %s %s\n", cipher.second.c_str(), cipher.first.c_str());
    std::unique_ptr<Stunnels> stunnels;
    PlainSide relay([&](uint16_t target) {
      if (!stunnels) stunnels = std::make_unique<Stunnels>(stunnelDir, target, cipher.second, cipher.first);
      return stunnels->Port();
    });
    RunCells("gateway -> test gateway", gateway, "stunnel -> stunnel", relay, rounds, seconds);
    Stop_SSL_TCP_Client_Server(nullptr, "2");
    FinaliseSslGatewayModule();
  }
  return 0;
}
