#include "sslgateway/client_cert_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "cert_test_env.h"
#include "fixtures/log_text.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "platform/clock.h"

namespace {

// 2030-06-01 12:00:00 UTC.
constexpr int64_t kNow = 1906545600;

class ClientCertListTest : public kxtest::CertTest {
 protected:
  void SetUp() override {
    kxtest::CertTest::SetUp();
    SetMainLogFile(std::make_unique<TLogFile>(dir_.file("main.log"), 200));
    certs_ = dir_.file("certs");
    ::mkdir(certs_.c_str(), 0700);
  }
  void TearDown() override {
    if (auto log = SetMainLogFile(nullptr)) log->StopLog();
    kxtest::CertTest::TearDown();
  }

  // A client certificate and its key under <prefix>Client_<name> (RSA of
  // rsaBits, else P-256).
  void Add(const std::string& name, const std::string& commonName, int64_t from, int64_t until,
           unsigned rsaBits = 0) {
    kxtest::CertSpec spec;
    spec.notBefore = from;
    spec.notAfter = until;
    kxtest::ClientPair pair = MakePair(commonName, spec, std::nullopt, rsaBits);
    dir_.write("certs/" + GetClientCertFileName(name), pair.certPem);
    dir_.write("certs/" + GetClientKeyFileName(name), pair.keyPem);
  }

  // The main log holds part in one of its messages.
  bool Logged(const std::string& part) const {
    return kxtest::ReadJoinedLog(MainLogFile()->FileName()).find(part) != std::string::npos;
  }

  platform::ManualClock clock_{kNow * 1000};
  platform::ScopedClock scoped_{&clock_};
  std::string certs_;
};

TEST_F(ClientCertListTest, OffersValidPairedCertificatesByTheirCommonName) {
  const std::string buero = PunyEncodeUtf8("b\xc3\xbcro");
  Add("buero_1", buero, kNow - 100 * kxtest::kDay, kNow + 100 * kxtest::kDay);
  Add("old_one", "old", 1861920000 /* 2029-01-01 */, 1893369600 /* 2029-12-31 */);
  Add("new_one", "new", kNow + kxtest::kDay, kNow + 100 * kxtest::kDay);
  // A key of another certificate.
  Add("lost_key", "lost", kNow - kxtest::kDay, kNow + kxtest::kDay);
  Add("donor_1", "donor", kNow - kxtest::kDay, kNow + kxtest::kDay);
  dir_.write("certs/" + GetClientKeyFileName("lost_key"),
             kxtest::ReadFile(dir_.file("certs/" + GetClientKeyFileName("donor_1"))));
  // No key at all.
  Add("no_key", "nokey", kNow - kxtest::kDay, kNow + kxtest::kDay);
  ::unlink(dir_.file("certs/" + GetClientKeyFileName("no_key")).c_str());
  // Not listed: the bundle, a name without an underscore, another prefix.
  Add("ALL", "all", kNow - kxtest::kDay, kNow + kxtest::kDay);
  Add("plain", "plain", kNow - kxtest::kDay, kNow + kxtest::kDay);
  dir_.write("certs/otherClient_a_b.crt", kxtest::ReadFile(dir_.file("certs/" + GetClientCertFileName("buero_1"))));

  std::vector<ClientCertChoice> choices = ListClientCertificates(certs_);
  std::sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) { return a.CertName < b.CertName; });
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].Caption, "b\xc3\xbcro");
  EXPECT_EQ(choices[0].CertName, "buero_1");
  EXPECT_EQ(choices[1].Caption, "donor");

  EXPECT_TRUE(Logged("Look for certs in: " + certs_ + " [" + GetAppPrefix() + "]"));
  EXPECT_TRUE(Logged("Certificate: " + PunyDisplayName(buero)));
  EXPECT_TRUE(Logged("/cn=old has an invalid date: 2029-01-01 00:00:00 -- 2029-12-31 00:00:00 now (UTC): 010620301200"));
  EXPECT_TRUE(Logged("/cn=new has an invalid date: 2030-06-02 12:00:00 -- "));
  EXPECT_TRUE(Logged("Cannot get details from certificate: " + certs_ + "/" + GetClientCertFileName("lost_key") + " [-11]"));
  EXPECT_TRUE(Logged("Cannot get details from certificate: " + certs_ + "/" + GetClientCertFileName("no_key") + " [-7]"));
  EXPECT_TRUE(Logged("lib crypto             : libcrypto.so.3"));
  EXPECT_TRUE(Logged("lib ssl                : libssl.so.3"));
  EXPECT_TRUE(Logged("SSL_get_certificate bug: false"));
}

// The file name, never the common name, names the files the gateway opens.
TEST_F(ClientCertListTest, ACommonNameThatLooksLikeAPathNamesNothing) {
  Add("evil_one", "../../x", kNow - kxtest::kDay, kNow + kxtest::kDay);
  const std::vector<ClientCertChoice> choices = ListClientCertificates(certs_);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].Caption, "../../x");
  EXPECT_EQ(choices[0].CertName, "evil_one");
}

// A fault counter left by an earlier run offers nothing unchecked.
TEST_F(ClientCertListTest, AStaleLibraryFaultCounterChecksEveryCertificateAsUsual) {
  Add("old_one", "old", 1861920000, 1893369600);
  Add("good_one", "good", kNow - kxtest::kDay, kNow + kxtest::kDay);
  SetSslGetCertificateBug(true);
  const std::vector<ClientCertChoice> choices = ListClientCertificates(certs_);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].Caption, "good");
  EXPECT_EQ(choices[0].CertName, "good_one");
  EXPECT_TRUE(Logged("/cn=old has an invalid date"));
  EXPECT_TRUE(Logged(kSslGetCertificateCounterText));
  EXPECT_TRUE(Logged("SSL_get_certificate bug: true"));
}

TEST_F(ClientCertListTest, AWeakKeyIsNotOfferedAndTheLogSaysWhy) {
  Add("weak_one", "weak", kNow - kxtest::kDay, kNow + kxtest::kDay, 1024);
  EXPECT_TRUE(ListClientCertificates(certs_).empty());
  EXPECT_TRUE(Logged("Cannot get details from certificate: " + certs_ + "/" + GetClientCertFileName("weak_one") +
                     " [-13] key too small: 1024 bits"));
}

// The combo tells certificates of the same common name apart by their files.
TEST_F(ClientCertListTest, CertificatesOfTheSameNameShowTheirFileNames) {
  Add("john_1", "john", kNow - kxtest::kDay, kNow + kxtest::kDay);
  Add("john_2", "john", kNow - kxtest::kDay, kNow + kxtest::kDay);
  Add("mary_1", "mary", kNow - kxtest::kDay, kNow + kxtest::kDay);
  std::vector<ClientCertChoice> choices = ListClientCertificates(certs_);
  std::sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) { return a.CertName < b.CertName; });
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].Caption, "john (" + GetClientCertFileName("john_1") + ")");
  EXPECT_EQ(choices[1].Caption, "john (" + GetClientCertFileName("john_2") + ")");
  EXPECT_EQ(choices[2].Caption, "mary");
  EXPECT_EQ(choices[0].CertName, "john_1");
}

TEST_F(ClientCertListTest, WithoutTheScrambleTableNothingIsOfferedAndTheLogSaysWhy) {
  Add("john_doe", "john", kNow - kxtest::kDay, kNow + kxtest::kDay);
  ResetClientSetup();
  EXPECT_TRUE(ListClientCertificates(certs_).empty());
  EXPECT_TRUE(Logged("[-23]"));
  EXPECT_TRUE(Logged("no scramble table is set"));
}

TEST_F(ClientCertListTest, AnEmptyFolderLogsNoLibraryLines) {
  EXPECT_TRUE(ListClientCertificates(certs_).empty());
  EXPECT_TRUE(ListClientCertificates(dir_.file("missing")).empty());
  EXPECT_FALSE(Logged("lib crypto"));
}

}  // namespace
