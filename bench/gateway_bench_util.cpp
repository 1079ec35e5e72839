/*
 * Sets up the SSL gateway benchmarks. It writes a test CA, a client identity the CA issues and a
 * server identity into the application folder's certs folder, then starts the client's gateway
 * towards a given port. It also builds a pair of stunnel relays locked to one TLS version and
 * cipher. WriteGatewayCertificates must come before StartSslGateway, which uses the files it
 * writes. WriteStunnelFiles makes the folder that the Stunnels constructor reads, and
 * NegotiatedCipher later scans a log folder for the cipher line.
 */
#include "gateway_bench_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/names.h"
#include "sslgateway/ssl_gateway.h"
#include "tunnel_bench_util.h"
#include "velox/handoff.h"

namespace benchutil {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state is checked after writing, so both a failed open and a failed write end the
  // benchmark through Die.
  if (!out) Die("write " + path);
}

GatewayIdentities WriteGatewayCertificates() {
  const std::string certs = GetAppDataDir() + "/certs";
  std::filesystem::create_directories(certs);
  GatewayIdentities ids;
  ids.ca = kxtest::MakeIdentity("CA", "bench ca", true);
  // Only the client identity gets ids.ca as its issuer.
  ids.client = kxtest::MakeIdentity("0000", "bench_user", false, &ids.ca);
  ids.server = kxtest::MakeIdentity("1234", "gw.bench");
  WriteFile(certs + "/" + GetClientCertFileName("bench_user"), ids.client.certPem);
  WriteFile(certs + "/" + GetClientKeyFileName("bench_user"), ids.client.keyPem);
  // The server's certificate is the only entry written to the allow-list file.
  WriteFile(certs + "/" + GetAllServerCertsFileName(), ids.server.certPem);
  return ids;
}

uint16_t StartSslGateway(uint16_t gatewayPort) {
  InitialiseSslGatewayModule();
  SslGatewayStartRequest r;
  r.IPAddressOrUserName = "127.0.0.1";
  r.GatewayHost = "127.0.0.1";
  r.GatewayPort = gatewayPort;
  // Port 0 lets the system choose the listening port, which BoundPort then reports.
  r.LocalPort = 0;
  r.DoVelox = true;
  r.OptionMask = 3;
  r.MaxConnections = 1;
  r.CertName = "bench_user";
  if (!Start_SSL_TCP_Client_Server(r)) Die("gateway start: " + SslLastErrorText());
  return SslGatewayServer()->BoundPort();
}

std::string WriteStunnelFiles(const std::string& parent, const GatewayIdentities& ids) {
  const std::string dir = parent + "/stunnel";
  ::mkdir(dir.c_str(), 0700);
  WriteFile(dir + "/ca.crt", ids.ca.certPem);
  WriteFile(dir + "/client.crt", ids.client.certPem);
  WriteFile(dir + "/client.key", ids.client.keyPem);
  WriteFile(dir + "/server.crt", ids.server.certPem);
  WriteFile(dir + "/server.key", ids.server.keyPem);
  ::chmod((dir + "/client.key").c_str(), 0600);
  ::chmod((dir + "/server.key").c_str(), 0600);
  return dir;
}

Stunnels::Stunnels(const std::string& dir, uint16_t target, const std::string& version, const std::string& cipher) {
  const uint16_t serverPort = FreePort();
  // TLS 1.3 suites go under stunnel's "ciphersuites" key and older versions under "ciphers". For
  // example, "TLSv1.3" with "TLS_AES_256_GCM_SHA384" writes "ciphersuites =
  // TLS_AES_256_GCM_SHA384".
  const bool tls13 = version == "TLSv1.3";
  const std::string common = "foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  const std::string tls = "sslVersionMin = " + version + "\nsslVersionMax = " + version + "\n" +
                          (tls13 ? "ciphersuites = " : "ciphers = ") + cipher + "\n";
  // The server relay requires a client certificate that chains to the CA, and forwards the stream
  // to target.
  WriteFile(dir + "/server.conf", common + "[gateway]\naccept = 127.0.0.1:" + std::to_string(serverPort) +
                                      "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + dir +
                                      "/server.crt\nkey = " + dir + "/server.key\nCAfile = " + dir +
                                      "/ca.crt\nverifyChain = yes\nrequireCert = yes\n" + tls);
  clientPort_ = FreePort();
  // The client relay uses server.crt itself as its CA file, so it trusts only that server
  // certificate.
  WriteFile(dir + "/client.conf", common + "[client]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(clientPort_) +
                                      "\nconnect = 127.0.0.1:" + std::to_string(serverPort) + "\ncert = " + dir +
                                      "/client.crt\nkey = " + dir + "/client.key\nCAfile = " + dir +
                                      "/server.crt\nverifyPeer = yes\n" + tls);
  server_ = Child({"stunnel", dir + "/server.conf"});
  client_ = Child({"stunnel", dir + "/client.conf"});
  // Waiting on both ports means Port() can be used as soon as the constructor returns.
  WaitListening(serverPort);
  WaitListening(clientPort_);
}

std::pair<std::string, std::string> NegotiatedCipher(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("Cipher: name: ");
    if (at == std::string::npos) continue;
    // 14 is the length of "Cipher: name: ", and 11 on the version line is the length of ";
    // version: ".
    const size_t nameAt = at + 14;
    const std::string name = text.substr(nameAt, text.find(';', nameAt) - nameAt);
    const size_t v = text.find("; version: ", nameAt);
    if (v == std::string::npos) continue;
    const size_t versionAt = v + 11;
    // The version runs to the end of its line.
    std::string version = text.substr(versionAt, text.find_first_of("\r\n", versionAt) - versionAt);
    return {name, version};
  }
  // An empty pair means no regular file held the line yet.
  return {};
}

}  // namespace benchutil
