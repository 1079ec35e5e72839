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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/velox_test_server.h"
#include "platform/process_setup.h"
#include "tunnel_bench_util.h"
#include "velox/velox_listener.h"

using namespace benchutil;

namespace {

// One socat relay for one connection (it ends with it).
Child Socat(uint16_t listen, uint16_t to) {
  return Child({"socat", "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,nodelay",
                "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay"});
}

// Two socat relays in a row, fresh for every connection.
class SocatPair {
 public:
  explicit SocatPair(uint16_t target) : target_(target) {}
  uint16_t Next() {
    relays_[0].End();
    relays_[1].End();
    const uint16_t second = FreePort();
    relays_[1] = Socat(second, target_);
    WaitListening(second);
    const uint16_t first = FreePort();
    relays_[0] = Socat(first, second);
    WaitListening(first);
    return first;
  }

 private:
  uint16_t target_;
  Child relays_[2];
};

}  // namespace

int main() {
  platform::SetupProcess();
  // The tunnel log goes to a private application folder.
  const benchutil::PrivateHome home("velox-bench");

  Target target;

  // Direct: the floor of the round trip.
  const Load load;
  const Figures direct = Measure([&] { return target.Port(); }, load);

  // Two socat relays.
  Figures socat;
  {
    SocatPair relays(target.Port());
    socat = Measure([&] { return relays.Next(); }, load);
  }

  // The tunnel and the test Velox server.
  kxtest::VeloxTestServer::Options options;
  options.targetPort = target.Port();
  kxtest::VeloxTestServer server(options);
  const uint16_t tunnelPort = StartVeloxTunnel(server.Port());
  // The listener takes one connection at a time: the next one once the last has ended.
  const Figures tunnel = Measure([&] {
    while (VeloxServer()->ConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tunnelPort;
  }, load);
  Stop_Velox_TCP_Client_Server(nullptr, "2");

  std::printf("%llu MB each way, %d pings of %zu bytes\n", static_cast<unsigned long long>(load.bulkBytes >> 20),
              load.pings, load.message);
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
  return 0;
}
