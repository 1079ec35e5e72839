#include "gateway_bench_util.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/names.h"
#include "sslgateway/ssl_gateway.h"
#include "tunnel_bench_util.h"
#include "velox/handoff.h"

namespace benchutil {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("write " + path);
}

GatewayIdentities WriteGatewayCertificates() {
  const std::string certs = GetAppDataDir() + "/certs";
  std::filesystem::create_directories(certs);
  GatewayIdentities ids;
  ids.ca = kxtest::MakeIdentity("CA", "bench ca", true);
  ids.client = kxtest::MakeIdentity("0000", "bench_user", false, &ids.ca);
  ids.server = kxtest::MakeIdentity("1234", "gw.bench");
  WriteFile(certs + "/" + GetClientCertFileName("bench_user"), ids.client.certPem);
  WriteFile(certs + "/" + GetClientKeyFileName("bench_user"), ids.client.keyPem);
  WriteFile(certs + "/" + GetAllServerCertsFileName(), ids.server.certPem);
  return ids;
}

uint16_t StartSslGateway(uint16_t gatewayPort) {
  InitialiseSslGatewayModule();
  SslGatewayStartRequest r;
  r.IPAddressOrUserName = "127.0.0.1";
  r.GatewayHost = "127.0.0.1";
  r.GatewayPort = gatewayPort;
  r.LocalPort = 0;
  r.DoVelox = true;
  r.OptionMask = 3;
  r.MaxConnections = 1;
  r.CertName = "bench_user";
  if (!Start_SSL_TCP_Client_Server(r)) Die("gateway start: " + SslLastErrorText());
  return SslGatewayServer()->BoundPort();
}

}  // namespace benchutil
