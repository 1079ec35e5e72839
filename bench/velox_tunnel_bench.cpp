// The Velox tunnel against two socat relays on the same loopback path shape:
//
//   program -> tunnel listener -> test Velox server -> target
//   program -> socat           -> socat             -> target
//
// socat runs the way an engineer tunes it: buffers of 256 KiB (-b 262144)
// and no Nagle delay on every socket; its default (8 KiB buffers) is
// measured beside it for reference. For each path: 1 GiB from the program to
// the target, 1 GiB back, and a ping-pong of 64-byte messages (median and
// 99th percentile of the round trip). The paths take turns, five rounds (or
// the number given as the first argument; the second gives the MiB each
// way). Prints min, median and max of each figure and of the per-round
// ratios, with the load average. Targets against tuned socat: median
// throughput ratio at least 1.0 each way, round-trip median and p99 not
// above socat's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fixtures/velox_test_server.h"
#include "platform/process_setup.h"
#include "tunnel_bench_util.h"
#include "velox/velox_listener.h"

using namespace benchutil;

namespace {

// Two socat relays in a row, fresh for every connection (each ends with its
// connection). buffer 0: socat's default.
class SocatPair {
 public:
  SocatPair(uint16_t target, int buffer) : target_(target), buffer_(buffer) {}
  uint16_t Next() {
    relays_[0].End();
    relays_[1].End();
    const uint16_t second = FreePort();
    relays_[1] = Socat(second, target_, buffer_);
    WaitListening(second);
    const uint16_t first = FreePort();
    relays_[0] = Socat(first, second, buffer_);
    WaitListening(first);
    return first;
  }

 private:
  uint16_t target_;
  int buffer_;
  Child relays_[2];
};

}  // namespace

int main(int argc, char** argv) {
  platform::SetupProcess();
  // The tunnel log goes to a private application folder.
  const benchutil::PrivateHome home("velox-bench");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Load load;
  load.bulkBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024ull) << 20;

  Target target;
  // Direct: the floor.
  const Figures direct = Measure([&] { return target.Port(); }, load);

  kxtest::VeloxTestServer::Options options;
  options.targetPort = target.Port();
  kxtest::VeloxTestServer server(options);
  const uint16_t tunnelPort = StartVeloxTunnel(server.Port());
  SocatPair tuned(target.Port(), 262144), untuned(target.Port(), 0);
  Path tunnel{"tunnel -> test server", [&] {
                // The listener takes one connection at a time: the next one once the last has ended.
                while (VeloxServer()->ConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return tunnelPort;
              }};
  Path socat{"socat -b 262144 x2", [&] { return tuned.Next(); }};
  Path socatDefault{"socat default x2", [&] { return untuned.Next(); }};
  Interleave({&tunnel, &socat, &socatDefault}, load, rounds);
  Stop_Velox_TCP_Client_Server(nullptr, "2");

  std::printf("%llu MiB each way, %d pings of %zu bytes, %d rounds; %s at the end\n",
              static_cast<unsigned long long>(load.bulkBytes >> 20), load.pings, load.message, rounds,
              LoadAverage().c_str());
  Print("direct (floor)", direct);
  PrintRounds(tunnel);
  PrintRounds(socat);
  PrintRounds(socatDefault);
  PrintRatios(tunnel, socatDefault, 0, 0);
  const bool met = PrintRatios(tunnel, socat, 1.0, 1.0);
  std::printf("targets against tuned socat (median ratios: up and down >= 1.00, rtt median and p99 <= 1.00) %s\n",
              met ? "met" : "NOT met");
  return 0;
}
