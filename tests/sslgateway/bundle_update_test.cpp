// A server bundle pushed as "ipcAUMf4", and the digest of the bundle the
// client holds.
#include "sslgateway/bundle_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cert_test_env.h"
#include "fixtures/update_package.h"
#include "foundation/settings.h"
#include "platform/clock.h"

namespace {

// A fixed time in milliseconds shared by the package builder and the manual clock, so a staged
// package's time and the clock agree.
constexpr int64_t kNow = 1709253000000;

class BundleUpdateTest : public kxtest::CertTest {
 protected:
  void SetUp() override {
    kxtest::CertTest::SetUp();
    // The package keys go into clientsetup.ini and are read back, so HandleServerBundleUpdate
    // checks packages built with the same keys; updates are accepted unless a case turns them off.
    program_.write("clientsetup.ini", kxtest::PackageKeysIni(keys_));
    std::string messages;
    ReadClientSetup(messages, program_.path());
    SetAcceptClientUpdates(true);
  }
  std::string Stage(const std::string& plain) {
    // Stores the package under FTQueueRecv as ipcAUMf4, the name a pushed bundle arrives under,
    // and returns its path.
    return dir_.write("FTQueueRecv/ipcAUMf4", kxtest::BuildUpdatePackage(plain, keys_, kNow));
  }
  ClientUpdateConnection Connection(bool verified) {
    ClientUpdateConnection c;
    // Only the verification flag comes from the case; log, program folder and clock come from the
    // fixture.
    c.ServerVerifiedByGateway = verified;
    c.Log = log_.get();
    c.ProgramDir = program_.path();
    c.Clock = &clock_;
    return c;
  }
  std::string Target() const { return program_.file("certs/" + GetAllServerCertsFileName()); }

  const kxtest::PackageKeys keys_ = kxtest::TestPackageKeys();
  platform::ManualClock clock_{kNow};
};

TEST_F(BundleUpdateTest, OnlyCertificatesFromACheckedServerReplaceTheBundle) {
  const std::string good = kxtest::MakeIdentity("1234", "gw.example").certPem +
                           kxtest::MakeIdentity("5678", "gw2.example").certPem;
  // kMaxPushedBundleSize newlines in front put the plain text over the limit by exactly the length
  // of good.
  const std::string big = std::string(kMaxPushedBundleSize, '\n') + good;
  struct Case {
    const char* what;
    std::string plain;
    bool verified, accept;
    ClientUpdateResult result;
  };
  const Case cases[] = {
      {"unchecked server", good, false, true, ClientUpdateResult::kDiscarded},
      {"updates refused", good, true, false, ClientUpdateResult::kDiscarded},
      {"no certificate", "hello\n", true, true, ClientUpdateResult::kRefused},
      {"a broken block", good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", true, true,
       ClientUpdateResult::kRefused},
      {"more than 1 MiB", big, true, true, ClientUpdateResult::kRefused},
      {"accepted", good, true, true, ClientUpdateResult::kInstalled},
  };
  program_.write("certs/" + GetAllServerCertsFileName(), "old bundle");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetAcceptClientUpdates(c.accept);
    const std::string delivered = Stage(c.plain);
    EXPECT_EQ(HandleServerBundleUpdate(delivered, Connection(c.verified)), c.result);
    // Every case checks the result, that the target keeps the old bundle unless it was installed,
    // and that neither the delivered file nor the .dl file remains.
    EXPECT_EQ(kxtest::ReadFile(Target()), c.result == ClientUpdateResult::kInstalled ? good : "old bundle");
    struct stat st {};
    EXPECT_NE(::lstat(delivered.c_str(), &st), 0);
    EXPECT_NE(::lstat((Target() + ".dl").c_str(), &st), 0);
  }
  // The name check ignores case and refuses a longer name.
  EXPECT_TRUE(IsServerBundleName("IPCaumf4"));
  EXPECT_FALSE(IsServerBundleName("ipcAUMf1de"));
  EXPECT_NE(LogText().find("Discarding Client Update: ipcAUMf4"), std::string::npos);
}

TEST_F(BundleUpdateTest, TheDigestIsTheMd5OfTheBundleOrOfNothing) {
  const std::string file = dir_.write("bundle.crt", "abc");
  // The digest is the MD5 of the file's bytes; a missing file gives the fixed digest the test
  // expects.
  EXPECT_EQ(MD5Print(GatewayBundleDigest(file)), MD5Print(MD5String("abc")));
  EXPECT_EQ(MD5Print(GatewayBundleDigest(dir_.file("missing.crt"))), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
