// The SSL gateway against stunnel on the same loopback path:
//
//   program -> gateway listener -TLS-> test TLS gateway serving Velox -> target
//   program -> stunnel (client) -TLS-> stunnel (server)               -> target
//
// Each server side is one relay on one thread: the test TLS gateway ends the
// TLS and serves the Velox records itself (the test Velox server's handling,
// without its own listener), as stunnel's server ends the TLS and passes
// the stream on.
// Both TLS connections carry a client certificate issued by a test CA that
// the server side requires, and both clients check the server against its
// certificate; stunnel runs the TLS version and cipher the gateway
// negotiated (read from the gateway's log after its first connection), with
// no Nagle delay. For each path: 1 GiB from the program to the target, 1 GiB
// back, and a ping-pong of 64-byte messages (median and 99th percentile of
// the round trip). The paths take turns, five rounds (or the number given
// as the first argument; the second gives the MiB each way). Prints min,
// median and max of each figure and of the per-round ratios, with the load
// average. Targets: median throughput ratio at least 1.0 each way, round-trip
// median and p99 not above stunnel's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/cert_factory.h"
#include "fixtures/tls_test_gateway.h"
#include "fixtures/velox_test_server.h"
#include "foundation/names.h"
#include "gateway_bench_util.h"
#include "platform/process_setup.h"
#include "sslgateway/ssl_gateway.h"
#include "tunnel_bench_util.h"
#include "velox/handoff.h"

using namespace benchutil;

int main(int argc, char** argv) {
  platform::SetupProcess();
  // The gateway's certificates and log go to a private application folder,
  // stunnel's files beside it.
  const benchutil::PrivateHome home("gateway-bench");
  const GatewayIdentities ids = WriteGatewayCertificates();
  const kxtest::Identity& ca = ids.ca;
  const kxtest::Identity& server = ids.server;
  const std::string stunnelDir = WriteStunnelFiles(home.Path(), ids);

  Target target;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Load load;
  load.bulkBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024ull) << 20;

  // The gateway, and the test TLS gateway serving Velox itself.
  kxtest::VeloxTestServer::Options options;
  options.targetPort = target.Port();
  options.listen = false;
  kxtest::VeloxTestServer velox(options);
  kxtest::TlsTestGateway::Options g;
  g.certPem = server.certPem;
  g.keyPem = server.keyPem;
  g.clientCaPem = ca.certPem;
  g.velox = &velox;
  kxtest::TlsTestGateway testGateway(g);
  const uint16_t gatewayPort = StartSslGateway(testGateway.Port());
  Path gateway{"gateway -> test gateway", [&] {
                 // The listener takes one connection at a time: the next one once the last has ended.
                 while (SslGatewayServer()->ConnectionCount() > 0)
                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 return gatewayPort;
               }};
  // stunnel starts once the gateway has told its TLS version and cipher.
  std::unique_ptr<Stunnels> stunnels;
  std::pair<std::string, std::string> cipher;
  Path stunnel{"stunnel -> stunnel", [&] {
                 if (!stunnels) {
                   cipher = NegotiatedCipher(GetAppDataDir());
                   if (cipher.first.empty()) Die("no cipher line in the gateway's log");
                   stunnels = std::make_unique<Stunnels>(stunnelDir, target.Port(), cipher.second, cipher.first);
                 }
                 return stunnels->Port();
               }};
  Interleave({&gateway, &stunnel}, load, rounds);
  if (!SslLastErrorText().empty()) Die("gateway: " + SslLastErrorText());
  Stop_SSL_TCP_Client_Server(nullptr, "2");

  std::printf("%llu MiB each way, %d pings of %zu bytes, %d rounds, %s %s on both; %s at the end\n",
              static_cast<unsigned long long>(load.bulkBytes >> 20), load.pings, load.message, rounds,
              cipher.second.c_str(), cipher.first.c_str(), LoadAverage().c_str());
  PrintRounds(gateway);
  PrintRounds(stunnel);
  const bool met = PrintRatios(gateway, stunnel, 1.0, 1.0);
  std::printf("targets (median ratios: up and down >= 1.00, rtt median and p99 <= 1.00) %s\n", met ? "met" : "NOT met");
  FinaliseSslGatewayModule();
  return 0;
}
