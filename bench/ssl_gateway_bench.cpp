// The SSL gateway against stunnel on the same loopback path:
//
//   program -> gateway listener -TLS-> test TLS gateway -> test Velox server -> target
//   program -> stunnel (client) -TLS-> stunnel (server)                      -> target
//
// Both TLS connections carry a client certificate issued by a test CA that
// the server side requires, and both clients check the server against its
// certificate. For each path: 200 MB from the program to the target, 200 MB
// back, and a ping-pong of 64-byte messages (median and 99th percentile of
// the round trip). The paths take turns, three rounds; the figures are the
// medians of the rounds. Prints them and the ratios (target: throughput at
// least 0.9 times stunnel's).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/cert_factory.h"
#include "fixtures/tls_test_gateway.h"
#include "fixtures/velox_test_server.h"
#include "foundation/names.h"
#include "platform/process_setup.h"
#include "sslgateway/ssl_gateway.h"
#include "tunnel_bench_util.h"
#include "velox/handoff.h"

using namespace benchutil;

namespace {

constexpr int kRounds = 3;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("write " + path);
}

// The stunnel pair: the client relay on clientPort, the TLS server relay
// on serverPort, which passes the stream on to the target.
class Stunnels {
 public:
  Stunnels(const std::string& dir, uint16_t target) {
    const uint16_t serverPort = FreePort();
    const std::string common = "foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
    WriteFile(dir + "/server.conf", common + "[gateway]\naccept = 127.0.0.1:" + std::to_string(serverPort) +
                                        "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + dir +
                                        "/server.crt\nkey = " + dir + "/server.key\nCAfile = " + dir +
                                        "/ca.crt\nverifyChain = yes\nrequireCert = yes\n");
    clientPort_ = FreePort();
    WriteFile(dir + "/client.conf", common + "[client]\nclient = yes\naccept = 127.0.0.1:" +
                                        std::to_string(clientPort_) + "\nconnect = 127.0.0.1:" +
                                        std::to_string(serverPort) + "\ncert = " + dir + "/client.crt\nkey = " + dir +
                                        "/client.key\nCAfile = " + dir + "/server.crt\nverifyPeer = yes\n");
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures Medians(const std::vector<Figures>& rounds) {
  auto pick = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.*field);
    return Median(v);
  };
  return {pick(&Figures::upMBs), pick(&Figures::downMBs), pick(&Figures::rttMedianUs), pick(&Figures::rttP99Us)};
}

}  // namespace

int main() {
  platform::SetupProcess();
  // The gateway's certificates and log go to a private application folder,
  // stunnel's files beside it.
  const benchutil::PrivateHome home("gateway-bench");
  const std::string stunnelDir = home.Path() + "/stunnel";
  ::mkdir(stunnelDir.c_str(), 0700);
  const std::string certs = GetAppDataDir() + "/certs";
  std::filesystem::create_directories(certs);

  const kxtest::Identity ca = kxtest::MakeIdentity("CA", "bench ca", true);
  const kxtest::Identity client = kxtest::MakeIdentity("0000", "bench_user", false, &ca);
  const kxtest::Identity server = kxtest::MakeIdentity("1234", "gw.bench");
  WriteFile(certs + "/" + GetClientCertFileName("bench_user"), client.certPem);
  WriteFile(certs + "/" + GetClientKeyFileName("bench_user"), client.keyPem);
  WriteFile(certs + "/" + GetAllServerCertsFileName(), server.certPem);
  WriteFile(stunnelDir + "/ca.crt", ca.certPem);
  WriteFile(stunnelDir + "/client.crt", client.certPem);
  WriteFile(stunnelDir + "/client.key", client.keyPem);
  WriteFile(stunnelDir + "/server.crt", server.certPem);
  WriteFile(stunnelDir + "/server.key", server.keyPem);
  ::chmod((stunnelDir + "/client.key").c_str(), 0600);
  ::chmod((stunnelDir + "/server.key").c_str(), 0600);

  Target target;
  Load load;
  load.bulkBytes = 200ull * 1024 * 1024;

  // The gateway, the test TLS gateway and the test Velox server.
  InitialiseSslGatewayModule();
  kxtest::VeloxTestServer::Options options;
  options.targetPort = target.Port();
  kxtest::VeloxTestServer velox(options);
  kxtest::TlsTestGateway::Options g;
  g.certPem = server.certPem;
  g.keyPem = server.keyPem;
  g.clientCaPem = ca.certPem;
  g.backendPort = velox.Port();
  kxtest::TlsTestGateway testGateway(g);
  SslGatewayStartRequest r;
  r.IPAddressOrUserName = "127.0.0.1";
  r.GatewayHost = "127.0.0.1";
  r.GatewayPort = testGateway.Port();
  r.LocalPort = 0;
  r.DoVelox = true;
  r.OptionMask = 3;
  r.MaxConnections = 1;
  r.CertName = "bench_user";
  if (!Start_SSL_TCP_Client_Server(r)) Die("gateway start: " + SslLastErrorText());
  const uint16_t gatewayPort = SslGatewayServer()->BoundPort();
  // The listener takes one connection at a time: the next one once the last has ended.
  auto gatewayEntry = [&] {
    while (SslGatewayServer()->ConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return gatewayPort;
  };

  Stunnels stunnels(stunnelDir, target.Port());
  std::vector<Figures> gatewayRounds, stunnelRounds;
  for (int round = 0; round < kRounds; ++round) {
    gatewayRounds.push_back(Measure(gatewayEntry, load));
    stunnelRounds.push_back(Measure([&] { return stunnels.Port(); }, load));
  }
  if (!SslLastErrorText().empty()) Die("gateway: " + SslLastErrorText());
  Stop_SSL_TCP_Client_Server(nullptr, "2");

  const Figures gateway = Medians(gatewayRounds);
  const Figures stunnel = Medians(stunnelRounds);
  std::printf("%llu MB each way, %d pings of %zu bytes, median of %d rounds\n",
              static_cast<unsigned long long>(load.bulkBytes >> 20), load.pings, load.message, kRounds);
  Print("stunnel -> stunnel", stunnel);
  Print("gateway -> test gateway", gateway);
  const double upRatio = gateway.upMBs / stunnel.upMBs;
  const double downRatio = gateway.downMBs / stunnel.downMBs;
  std::printf("throughput ratio gateway/stunnel: up %.2f  down %.2f  (target >= 0.90)\n", upRatio, downRatio);
  std::printf("round trip added over stunnel: median %+.1f us  p99 %+.1f us\n",
              gateway.rttMedianUs - stunnel.rttMedianUs, gateway.rttP99Us - stunnel.rttP99Us);
  std::printf("targets %s\n", upRatio >= 0.9 && downRatio >= 0.9 ? "met" : "NOT met");
  FinaliseSslGatewayModule();
  return 0;
}
