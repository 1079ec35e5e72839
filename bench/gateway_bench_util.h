#pragma once
// What the benchmarks of the SSL gateway share: a test CA with a client
// certificate it issued and a gateway certificate, written where the
// gateway looks for them (the certs folder of the application folder, in
// the benchmark's private home), and the gateway started towards a test TLS
// gateway.
#include <cstdint>
#include <string>

#include "fixtures/cert_factory.h"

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

}  // namespace benchutil
