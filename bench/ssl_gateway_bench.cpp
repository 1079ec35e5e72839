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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

namespace {

// The stunnel pair: the client relay on clientPort, the TLS server relay
// on serverPort, which passes the stream on to the target. version and
// cipher as the library names them ("TLSv1.3", "TLS_AES_256_GCM_SHA384").
class Stunnels {
 public:
  Stunnels(const std::string& dir, uint16_t target, const std::string& version, const std::string& cipher) {
    const uint16_t serverPort = FreePort();
    const bool tls13 = version == "TLSv1.3";
    const std::string common = "foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
    const std::string tls = "sslVersionMin = " + version + "\nsslVersionMax = " + version + "\n" +
                            (tls13 ? "ciphersuites = " : "ciphers = ") + cipher + "\n";
    WriteFile(dir + "/server.conf", common + "[gateway]\naccept = 127.0.0.1:" + std::to_string(serverPort) +
                                        "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + dir +
                                        "/server.crt\nkey = " + dir + "/server.key\nCAfile = " + dir +
                                        "/ca.crt\nverifyChain = yes\nrequireCert = yes\n" + tls);
    clientPort_ = FreePort();
    WriteFile(dir + "/client.conf", common + "[client]\nclient = yes\naccept = 127.0.0.1:" +
                                        std::to_string(clientPort_) + "\nconnect = 127.0.0.1:" +
                                        std::to_string(serverPort) + "\ncert = " + dir + "/client.crt\nkey = " + dir +
                                        "/client.key\nCAfile = " + dir + "/server.crt\nverifyPeer = yes\n" + tls);
    server_ = Child({"stunnel", dir + "/server.conf"});
    client_ = Child({"stunnel", dir + "/client.conf"});
    WaitListening(serverPort);
    WaitListening(clientPort_);
  }
  uint16_t Port() const { return clientPort_; }

 private:
  uint16_t clientPort_ = 0;
  Child server_, client_;
};

// The cipher line the gateway logged for its connection: its name and
// protocol version; empty when there is none yet.
std::pair<std::string, std::string> NegotiatedCipher(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("Cipher: name: ");
    if (at == std::string::npos) continue;
    const size_t nameAt = at + 14;
    const std::string name = text.substr(nameAt, text.find(';', nameAt) - nameAt);
    const size_t v = text.find("; version: ", nameAt);
    if (v == std::string::npos) continue;
    const size_t versionAt = v + 11;
    std::string version = text.substr(versionAt, text.find_first_of("\r\n", versionAt) - versionAt);
    return {name, version};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetupProcess();
  // The gateway's certificates and log go to a private application folder,
  // stunnel's files beside it.
  const benchutil::PrivateHome home("gateway-bench");
  const std::string stunnelDir = home.Path() + "/stunnel";
  ::mkdir(stunnelDir.c_str(), 0700);
  const GatewayIdentities ids = WriteGatewayCertificates();
  const kxtest::Identity& ca = ids.ca;
  const kxtest::Identity& client = ids.client;
  const kxtest::Identity& server = ids.server;
  WriteFile(stunnelDir + "/ca.crt", ca.certPem);
  WriteFile(stunnelDir + "/client.crt", client.certPem);
  WriteFile(stunnelDir + "/client.key", client.keyPem);
  WriteFile(stunnelDir + "/server.crt", server.certPem);
  WriteFile(stunnelDir + "/server.key", server.keyPem);
  ::chmod((stunnelDir + "/client.key").c_str(), 0600);
  ::chmod((stunnelDir + "/server.key").c_str(), 0600);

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
