#pragma once
// What the certificate tests share: the tests' own scramble table installed
// through a "clientsetup.ini", a log file to read back, client certificate
// pairs whose locality is the pairing code of their key, and a clean
// process-wide state before and after every test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/cert_factory.h"
#include "fixtures/temp_dir.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/server_certs.h"
#include "velox/handoff.h"

namespace kxtest {

// Row r: the hex digits turned left by r + 1 places; row 15 reversed.
inline std::string TestScrambleTableText() {
  const std::string digits = "0123456789abcdef";
  std::string text;
  for (int r = 0; r < 15; ++r) {
    if (r) text += ",";
    text += digits.substr(r + 1) + digits.substr(0, r + 1);
  }
  return text + "," + std::string(digits.rbegin(), digits.rend());
}

struct ClientPair {
  KeyPtr key;
  CertPtr cert;
  std::string keyPem;
  std::string certPem;
};

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTable(TestScrambleTableText());
    SetSslGetCertificateBug(false);
    ClearAllowedServerCerts();
    ResetHandoff();
    log_ = std::make_unique<TLogFile>(dir_.file("test.log"), 200);
  }
  void TearDown() override {
    SetSslGatewayLog(nullptr);
    if (log_) log_->StopLog();
    ResetClientSetup();
    SetSslGetCertificateBug(false);
    ClearAllowedServerCerts();
    ResetHandoff();
  }

  void InstallTable(const std::string& text) {
    program_.write("clientsetup.ini", "[settings]\nDoSSL=yes\n[certificates]\nScramble table=" + text + "\n");
    std::string messages;
    ReadClientSetup(messages, program_.path());
  }

  ScrambleTable Table() const {
    ScrambleTable table;
    std::string reason;
    EXPECT_TRUE(ParseScrambleTable(TestScrambleTableText(), table, reason)) << reason;
    return table;
  }

  std::string LogText() const { return ReadFile(log_->FileName()); }

  // A certificate whose locality is the pairing code of its own key (PEM
  // as written to the key file); spec.subject gets L and CN in front. The
  // key is P-256, or RSA of rsaBits.
  ClientPair MakePair(const std::string& commonName, CertSpec spec = {},
                      const std::optional<std::string>& password = std::nullopt, unsigned rsaBits = 0) {
    ClientPair pair;
    pair.key = rsaBits ? NewRsaKey(rsaBits) : NewEcKey();
    pair.keyPem = KeyPem(pair.key.get(), password);
    spec.subject.insert(spec.subject.begin(), {{"L", PairingCode(pair.keyPem, Table())}, {"CN", commonName}});
    pair.cert = MakeCert(spec, pair.key.get());
    pair.certPem = CertPem(pair.cert.get());
    return pair;
  }

  TempDir dir_;
  TempDir program_;
  std::unique_ptr<TLogFile> log_;
};

}  // namespace kxtest
