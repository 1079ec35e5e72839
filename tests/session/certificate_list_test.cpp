// The certificate combo of the Settings tab, filled at the window's first
// show from real certificates made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "connect_road_fixture.h"
#include "fixtures/cert_factory.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"

namespace {

using kxtest::kDay;

// The test's own table: row r turned left by r + 1 places, the last reversed.
std::string TableText() {
  const std::string digits = "0123456789abcdef";
  std::string text;
  for (int r = 0; r < 15; ++r) text += digits.substr(r + 1) + digits.substr(0, r + 1) + ",";
  return text + std::string(digits.rbegin(), digits.rend());
}

class CertificateList : public kxtest::ConnectRoadFixture {
 protected:
  void SetUp() override {
    kxtest::ConnectRoadFixture::SetUp();
    program_.write("clientsetup.ini", "[certificates]\nScramble table=" + TableText() + "\n");
    std::string messages;
    ReadClientSetup(messages, program_.path());
    std::string reason;
    ASSERT_TRUE(ParseScrambleTable(TableText(), table_, reason)) << reason;
    ::mkdir((AppDir()).c_str(), 0700);
    ::mkdir((AppDir() + "/certs").c_str(), 0700);
  }
  void TearDown() override {
    SetSslGetCertificateBug(false);
    kxtest::ConnectRoadFixture::TearDown();
  }

  // A client certificate and key in the user's certs folder; keyOf: the key
  // file takes another certificate's key.
  void Add(const std::string& name, const std::string& commonName, int64_t from, int64_t until) {
    kxtest::KeyPtr key = kxtest::NewEcKey();
    const std::string keyPem = kxtest::KeyPem(key.get());
    kxtest::CertSpec spec;
    spec.subject = {{"L", PairingCode(keyPem, table_)}, {"CN", commonName}};
    spec.notBefore = from;
    spec.notAfter = until;
    home_.write("rdpAppDir/certs/" + GetClientCertFileName(name), kxtest::CertPem(kxtest::MakeCert(spec, key.get()).get()));
    home_.write("rdpAppDir/certs/" + GetClientKeyFileName(name), keyPem);
  }

  std::vector<std::string> Items(const Tform_XClient& w) const {
    std::vector<std::string> items;
    for (int i = 0; i < w.cbx_SelectCert->count(); ++i) items.push_back(w.cbx_SelectCert->itemText(i).toStdString());
    return items;
  }

  ScrambleTable table_;
  const int64_t now_ = kxtest::NowUnix();
};

TEST_F(CertificateList, OffersOnlyValidCertificatesThatPairWithTheirKey) {
  Add("john_doe", PunyEncodeUtf8("J\xc3\xbcrgen"), now_ - kDay, now_ + 30 * kDay);
  Add("old_one", "old", now_ - 30 * kDay, now_ - kDay);
  Add("soon_one", "soon", now_ + kDay, now_ + 30 * kDay);
  Add("lost_key", "lost", now_ - kDay, now_ + 30 * kDay);
  Add("other_key", "other", now_ - kDay, now_ + 30 * kDay);
  // The key file of lost_key belongs to another certificate.
  home_.write("rdpAppDir/certs/" + GetClientKeyFileName("lost_key"),
              kxtest::ReadFile(home_.file("rdpAppDir/certs/" + GetClientKeyFileName("other_key"))));
  ::unlink(home_.file("rdpAppDir/certs/" + GetClientCertFileName("other_key")).c_str());

  Tform_XClient& w = MakeShown();
  EXPECT_EQ(Items(w), std::vector<std::string>{"J\xc3\xbcrgen"});
  EXPECT_EQ(w.cbx_SelectCert->itemData(0).toString().toStdString(), "john_doe");
  EXPECT_EQ(CountLog("Look for certs in: " + AppDir() + "/certs [qor]"), 1);
  EXPECT_EQ(CountLog("Certificate: " + PunyDisplayName(PunyEncodeUtf8("J\xc3\xbcrgen"))), 1);
  EXPECT_EQ(CountLog("/cn=old has an invalid date: "), 1);
  EXPECT_EQ(CountLog("/cn=soon has an invalid date: "), 1);
  EXPECT_EQ(CountLog(GetClientCertFileName("lost_key") + " [-11]"), 1);
  EXPECT_EQ(CountLog("lib ssl                : libssl.so.3"), 1);
  // The crash guard around the listing is back at rest.
  EXPECT_EQ(OpenSSLBugCounter, 0);
}

// The fault counter of an earlier run offers nothing unchecked: the list is
// checked as usual and the counter stands in the log as a warning.
TEST_F(CertificateList, AStaleLibraryFaultCounterOffersOnlyCheckedCertificates) {
  Add("old_one", "old", now_ - 30 * kDay, now_ - kDay);
  Add("good_one", "good", now_ - kDay, now_ + 30 * kDay);
  OpenSSLBugCounter = 1;
  home_.write("rdpAppDir/qor.ini",
              "[dialog settings]\nquery OS and files for versions=no\n[OpenSSL]\nOpenSSL bug ssl_get_certificate=1\n");
  Services().GetSslGetCertificateBug = [] { return SslGetCertificateBug(); };
  Services().SetSslGetCertificateBug = [](bool value) { SetSslGetCertificateBug(value); };
  Tform_XClient& w = MakeShown();
  EXPECT_EQ(Items(w), std::vector<std::string>{"good"});
  EXPECT_EQ(CountLog("/cn=old has an invalid date: "), 1);
  EXPECT_EQ(CountLog(kSslGetCertificateCounterText), 1);
  EXPECT_EQ(CountLog("SSL_get_certificate bug: true"), 1);
}

// The gateway opens the files the user chose in the list, named by the
// file, not by what the certificate's common name says.
TEST_F(CertificateList, TheConnectRoadHandsTheFileNameToTheGateway) {
  Add("evil_one", "../../x", now_ - kDay, now_ + kDay);
  Tform_XClient& w = ShownWithFakeProgram();
  ASSERT_EQ(Items(w), std::vector<std::string>{"../../x"});
  std::string cert;
  Services().Start_SSL_TCP_Client_Server = [&cert](const SslGatewayStartRequest& request) {
    cert = request.CertName;
    return false;
  };
  w.cb_DoSSLGateway->setChecked(true);
  w.cbx_SelectCert->setCurrentIndex(0);
  w.Edit_Host_Auth->setText("gw");
  w.bn_Connect_AuthClick();
  EXPECT_EQ(cert, "evil_one");
  EXPECT_EQ(CountLog("Selected certificate: ../../x [evil_one]"), 1);
}

}  // namespace
