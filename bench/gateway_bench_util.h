#pragma once
// What the benchmarks of the SSL gateway share: a test CA with a client
// certificate it issued and a gateway certificate, written where the
// gateway looks for them (the certs folder of the application folder, in
// the benchmark's private home), and the gateway started towards a test TLS
// gateway.
#include <cstdint>
#include <string>
#include <utility>

#include "fixtures/cert_factory.h"
#include "tunnel_bench_util.h"

namespace benchutil {

struct GatewayIdentities {
  kxtest::Identity ca, client, server;
};

// Writes the text as the whole file; a failure ends the benchmark.
void WriteFile(const std::string& path, const std::string& text);

// The client certificate and key of "bench_user" and the allow-list holding
// the server's certificate, written into the application folder.
GatewayIdentities WriteGatewayCertificates();

// Starts the client's SSL gateway (module initialised) towards
// 127.0.0.1:gatewayPort as "bench_user", one connection at a time; its
// listening port.
uint16_t StartSslGateway(uint16_t gatewayPort);

// The CA, both certificates and both keys in a folder "stunnel" made below
// parent, as Stunnels reads them; the folder.
std::string WriteStunnelFiles(const std::string& parent, const GatewayIdentities& ids);

// The stunnel pair: the client relay on clientPort, the TLS server relay
// on serverPort, which passes the stream on to the target. version and
// cipher as the library names them ("TLSv1.3", "TLS_AES_256_GCM_SHA384").
// dir: the folder of WriteStunnelFiles.
class Stunnels {
 public:
  Stunnels(const std::string& dir, uint16_t target, const std::string& version, const std::string& cipher);
  uint16_t Port() const { return clientPort_; }

 private:
  uint16_t clientPort_ = 0;
  Child server_, client_;
};

// The cipher line the gateway logged for its connection: its name and
// protocol version; empty when there is none yet.
std::pair<std::string, std::string> NegotiatedCipher(const std::string& folder);

}  // namespace benchutil
