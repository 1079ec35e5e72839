/*
 * Tests the server-certificate helpers: splitting a PEM bundle into certificate blocks (whole, or
 * fed in pieces), reading the serial and name out of a subject, loading the allow-list of
 * currently valid server subjects from a bundle file, and checking one server certificate against
 * such a list. AllowListTest builds certificates with a chosen locality, common name and validity
 * window and writes them into the fixture's folder. Get_ALL_Server_Cert_File then reads the file,
 * and AllowedServerCerts and TrustedServerCertBlocks report what it kept. VerifyTest gives each
 * test a gateway log of its own and unhooks it before the base teardown, so
 * VerifyServerCertificate's lines can be read back.
 */
#include "sslgateway/server_certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cert_test_env.h"
#include "foundation/punycode.h"
#include "platform/clock.h"

namespace {

using kxtest::CertSpec;
using kxtest::kDay;

// ---- splitting a bundle ----------------------------------------------------------------------------

TEST(CertBlocks, BlocksRunFromBeginToEndLine) {
  // The text mixes CRLF, LF and a bare CR, starts and separates blocks with lines outside any
  // certificate, has a lower-case END with trailing text, and ends with a block that has no END
  // line; each expected block below comes with plain LF line ends.
  const std::string text =
      "comment\r\n"
      "  -----BEGIN CERTIFICATE-----\r\n"
      "AAAA\r\n"
      "-----end certificate----- trailing\r\n"
      "between\n"
      "-----BEGIN CERTIFICATE-----\n"
      "BBBB\r"
      "-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE----------END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "CCCC\n"
      "DDDD";
  const std::vector<std::string> blocks = SplitCertificateBlocks(text);
  // Four blocks: the case-insensitive END line closes the first, the bare CR still ends the BBBB
  // line, a line holding both markers is a block by itself, and the unfinished one is last.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], "  -----BEGIN CERTIFICATE-----\nAAAA\n-----end certificate----- trailing\n");
  EXPECT_EQ(blocks[1], "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(blocks[2], "-----BEGIN CERTIFICATE----------END CERTIFICATE-----\n");
  // Without its END line a block takes the rest of the bundle.
  EXPECT_EQ(blocks[3], "-----BEGIN CERTIFICATE-----\nCCCC\nDDDD\n");
  // Empty input, and an END line with no BEGIN before it, give no blocks at all.
  EXPECT_TRUE(SplitCertificateBlocks("").empty());
  EXPECT_TRUE(SplitCertificateBlocks("-----END CERTIFICATE-----\n").empty());
}

TEST(CertBlocks, PiecesOfAnySizeGiveTheSameBlocks) {
  const std::string text = "x\r\n-----BEGIN CERTIFICATE-----\r\nAB\r\n-----END CERTIFICATE-----\r\n\r\n";
  // Every piece size from one byte to the whole text, so the CRLF pairs and both markers are split
  // at every possible point; each run must match the one-shot split.
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    std::vector<std::string> blocks;
    CertBlockReader reader([&](const std::string& b) { blocks.push_back(b); });
    for (std::size_t at = 0; at < text.size(); at += piece) reader.Feed(std::string_view(text).substr(at, piece));
    // The comparison comes only after Finish, which marks the end of the input.
    reader.Finish();
    ASSERT_EQ(blocks, SplitCertificateBlocks(text)) << piece;
    ASSERT_EQ(blocks.size(), 1u);
  }
}

TEST(CertBlocks, AVeryLongBlockIsCutButItsEndStillFound) {
  // A marker at the end of a 2 MiB line still ends the block, so the
  // certificate after it is not swallowed.
  const std::string text = "-----BEGIN CERTIFICATE-----\n" + std::string(2 << 20, 'A') +
                           "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n";
  // 2 << 20 is 2,097,152 'A's with no line break before the END marker.
  const std::vector<std::string> blocks = SplitCertificateBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  // The first block is cut to just over kMaxCertFileSize, less than 64 bytes past it, yet the
  // marker still closes it.
  EXPECT_GT(blocks[0].size(), kMaxCertFileSize);
  EXPECT_LT(blocks[0].size(), kMaxCertFileSize + 64);
  EXPECT_EQ(blocks[1], "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n");
}

// ---- ParseCertSubject ------------------------------------------------------------------------------

TEST(ParseCertSubject, SerialAndNameComeFromLocalityAndCommonName) {
  // The CN carries the punycode form of a UTF-8 name; ParseCertSubject hands back the decoded
  // UTF-8, as the first case expects.
  const std::string bueroPuny = PunyEncodeUtf8("b\xc3\xbcro");
  const struct {
    std::string subject;
    const char* serial;
    std::string name;
  } cases[] = {
      {"/L=1234/CN=" + bueroPuny, "1234", "b\xc3\xbcro"},
      {"/l=AbC/cn=Host", "AbC", "Host"},  // found without case, cut as it stands
      {"/C=DE/L=77/O=x/CN=h", "77/O=x", "h"},
      {"/CN=h/L=1234", "", ""},  // CN before L
      {"/CN=h", "", ""},
      {"/L=1234", "", ""},
      {"/L=/CN=", "", ""},
      {"", "", ""},
  };
  // Both outputs start as "old", so each case expecting "" shows they are cleared. The serial runs
  // from "L=" up to "/CN=", which is why "77/O=x" keeps the O part, and an L after the CN gives
  // nothing.
  for (const auto& c : cases) {
    std::string serial = "old", name = "old";
    ParseCertSubject(c.subject, serial, name);
    EXPECT_EQ(serial, c.serial) << c.subject;
    EXPECT_EQ(name, c.name) << c.subject;
  }
  // The error text puts the decoded name and then the serial below the SSLE21 line.
  EXPECT_EQ(UnknownServerCertificateText("/L=1234/CN=" + bueroPuny),
            "Can not connect to Server: Unknown Server certificate. [SSLE21]\r\n\r\nServer: b\xc3\xbcro\r\n"
            "Serial: 1234");
}

// ---- the allow-list ------------------------------------------------------------------------------------

class AllowListTest : public kxtest::CertTest {
 protected:
  // Returns a PEM certificate with subject L=locality, CN=cn, valid from..until in Unix seconds;
  // rsaBits 0 picks an EC key, any other value an RSA key of that size.
  std::string Server(const std::string& locality, const std::string& cn, int64_t from, int64_t until,
                     unsigned rsaBits = 0) {
    CertSpec spec;
    spec.subject = {{"L", locality}, {"CN", cn}};
    spec.notBefore = from;
    spec.notAfter = until;
    kxtest::KeyPtr key = rsaBits ? kxtest::NewRsaKey(rsaBits) : kxtest::NewEcKey();
    return kxtest::CertPem(kxtest::MakeCert(spec, key.get()).get());
  }
  // Taken once per fixture, so every validity window is relative to the start of the test.
  const int64_t now_ = kxtest::NowUnix();
};

TEST_F(AllowListTest, OnlyCertificatesValidNowAreListed) {
  const std::string valid = Server("S1", "Gw.Example", now_ - kDay, now_ + kDay);
  const std::string expired = Server("S2", "old", now_ - 10 * kDay, now_ - kDay);
  const std::string future = Server("S3", "new", now_ + kDay, now_ + 10 * kDay);
  const std::string noLocality = [&] {
    CertSpec spec;
    spec.subject = {{"CN", "h"}};
    kxtest::KeyPtr key = kxtest::NewEcKey();
    return kxtest::CertPem(kxtest::MakeCert(spec, key.get()).get());
  }();
  // The order is comment line, expired, valid, not yet valid, valid again, no locality. Only the
  // two valid ones make the list.
  const std::string bundle = dir_.write("Server_ALL.crt", "# allowed servers\r\n" + expired + valid + future +
                                                             valid + noLocality);
  EXPECT_TRUE(Get_ALL_Server_Cert_File(bundle, log_.get()));
  // Repeated certificates give repeated entries.
  EXPECT_EQ(AllowedServerCerts(), (std::vector<std::string>{"/l=s1/cn=gw.example", "/l=s1/cn=gw.example"}));
  // All five certificate blocks are kept as trusted blocks, including those left out of the
  // allow-list.
  EXPECT_EQ(TrustedServerCertBlocks().size(), 5u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Begin Get_ALL_Server_Cert_File: " + bundle), std::string::npos);
  EXPECT_NE(log.find("Server Certificate: /l=s1/cn=gw.example"), std::string::npos);
  EXPECT_NE(log.find("Certificate: /l=s2/cn=old has an invalid date: "), std::string::npos);
  EXPECT_NE(log.find("Certificate: /l=s3/cn=new has an invalid date: "), std::string::npos);
  EXPECT_NE(log.find(" now (UTC): "), std::string::npos);
  EXPECT_NE(log.find("Cannot get details from certificate"), std::string::npos);
  EXPECT_NE(log.find("End Get_ALL_Server_Cert_File: "), std::string::npos);
}

TEST_F(AllowListTest, NothingValidOrNoFileGivesFalse) {
  // A missing file gives false and logs its name.
  EXPECT_FALSE(Get_ALL_Server_Cert_File(dir_.file("missing.crt"), log_.get()));
  EXPECT_NE(LogText().find("File does not exist: " + dir_.file("missing.crt")), std::string::npos);
  const std::string expired = Server("S2", "old", now_ - 10 * kDay, now_ - kDay);
  // A null log is accepted; a bundle with nothing valid gives false.
  EXPECT_FALSE(Get_ALL_Server_Cert_File(dir_.write("b.crt", expired), nullptr));
  EXPECT_TRUE(AllowedServerCerts().empty());
  // A bundle whose only certificate lacks its END line is not read.
  const std::string valid = Server("S1", "h", now_ - kDay, now_ + kDay);
  // Cutting at "-----END" drops the END line and all after it.
  const std::string cut = valid.substr(0, valid.find("-----END"));
  EXPECT_FALSE(Get_ALL_Server_Cert_File(dir_.write("b.crt", cut), nullptr));
  // A folder in the bundle's place is not read, and says so.
  ::mkdir(dir_.file("folder.crt").c_str(), 0700);
  EXPECT_FALSE(Get_ALL_Server_Cert_File(dir_.file("folder.crt"), log_.get()));
  EXPECT_NE(LogText().find("File can not be read: " + dir_.file("folder.crt")), std::string::npos);
}

TEST_F(AllowListTest, ABundleOverOneMebibyteIsReadWhole) {
  const std::string valid = Server("S1", "last", now_ - kDay, now_ + kDay);
  std::string bundle;
  while (bundle.size() <= 1048576) bundle += "# padding line that is no part of a certificate\n";
  bundle += valid;
  EXPECT_TRUE(Get_ALL_Server_Cert_File(dir_.write("big.crt", bundle), nullptr));
  EXPECT_EQ(AllowedServerCerts(), (std::vector<std::string>{"/l=s1/cn=last"}));
}

TEST_F(AllowListTest, AWeakKeyIsLeftOutWithItsSize) {
  // A 1024-bit RSA key is refused with its size in the log, while 2048 bits passes.
  const std::string weak = Server("S1", "weak", now_ - kDay, now_ + kDay, 1024);
  const std::string valid = Server("S2", "h", now_ - kDay, now_ + kDay, 2048);
  EXPECT_TRUE(Get_ALL_Server_Cert_File(dir_.write("b.crt", weak + valid), log_.get()));
  EXPECT_EQ(AllowedServerCerts(), (std::vector<std::string>{"/l=s2/cn=h"}));
  EXPECT_NE(LogText().find("Cannot get details from certificate: key too small: 1024 bits"), std::string::npos);
}

TEST_F(AllowListTest, AStaleLibraryFaultCounterReadsTheBundleAsUsual) {
  const std::string valid = Server("S1", "h", now_ - kDay, now_ + kDay);
  const std::string expired = Server("S2", "old", now_ - 3 * kDay, now_ - kDay);
  // With the flag set, the counter text is logged, yet the expired certificate is still refused by
  // date.
  SetSslGetCertificateBug(true);
  EXPECT_TRUE(Get_ALL_Server_Cert_File(dir_.write("b.crt", valid + expired), log_.get()));
  EXPECT_EQ(AllowedServerCerts(), (std::vector<std::string>{"/l=s1/cn=h"}));
  EXPECT_NE(LogText().find(kSslGetCertificateCounterText), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("/l=s2/cn=old has an invalid date"), std::string::npos);
}

// ---- the check of one certificate ------------------------------------------------------------------

class VerifyTest : public kxtest::CertTest {
 protected:
  void SetUp() override {
    kxtest::CertTest::SetUp();
    gatewayLog_ = std::make_unique<TLogFile>(dir_.file("gateway.log"), 200);
    SetSslGatewayLog(gatewayLog_.get());
  }
  void TearDown() override {
    // The log is unhooked before it is stopped, so no gateway line goes to a stopped log.
    SetSslGatewayLog(nullptr);
    gatewayLog_->StopLog();
    kxtest::CertTest::TearDown();
  }
  std::string GatewayLog() const { return kxtest::ReadFile(gatewayLog_->FileName()); }
  std::unique_ptr<TLogFile> gatewayLog_;
  // The list is lower-case; the check matches "/L=1234/CN=GW.example" against it, so case in the
  // subject does not matter.
  const std::vector<std::string> allowed_ = {"/l=1234/cn=gw.example"};
};

TEST_F(VerifyTest, AcceptedOnlyWhenTheLibraryAgreesAndTheSubjectIsListed) {
  EXPECT_TRUE(VerifyServerCertificate("/L=1234/CN=GW.example", true, 0, allowed_));
  EXPECT_EQ(SslLastErrorText(), "");
  EXPECT_NE(GatewayLog().find("Server certificate: /L=1234/CN=GW.example"), std::string::npos);

  // Listed, but the library's check failed (a forged certificate with a
  // listed subject): refused, with the reason in the log.
  EXPECT_FALSE(VerifyServerCertificate("/L=1234/CN=gw.example", false, 0, allowed_, "self-signed certificate"));
  EXPECT_NE(GatewayLog().find("Denied server certificate: /L=1234/CN=gw.example (self-signed certificate)"),
            std::string::npos);
  EXPECT_NE(SslLastErrorText().find("[SSLE21]\r\n\r\nServer: gw.example\r\nSerial: 1234"), std::string::npos);

  // Not listed: refused with the server and serial; nothing logged.
  SetSslLastErrorText("");
  // Snapshot of the log, to show that an unlisted subject adds nothing to it.
  const std::string before = GatewayLog();
  EXPECT_FALSE(VerifyServerCertificate("/L=99/CN=other", true, 0, allowed_));
  EXPECT_EQ(SslLastErrorText(),
            "Can not connect to Server: Unknown Server certificate. [SSLE21]\r\n\r\nServer: other\r\nSerial: 99");
  EXPECT_EQ(GatewayLog(), before);
  // Any further subject part makes it another subject.
  EXPECT_FALSE(VerifyServerCertificate("/C=DE/L=1234/CN=gw.example", true, 0, allowed_));
}

TEST_F(VerifyTest, AStaleLibraryFaultCounterNeitherOpensNorClosesTheCheck) {
  // The flag adds a warning line but changes neither outcome: listed and agreed passes, and
  // unlisted or library-refused fails.
  SetSslGetCertificateBug(true);
  EXPECT_TRUE(VerifyServerCertificate("/L=1234/CN=gw.example", true, 0, allowed_));
  EXPECT_EQ(SslLastErrorText(), "");
  EXPECT_NE(GatewayLog().find("|Warning|" + std::string(kSslGetCertificateCounterText) + ": /L=1234/CN=gw.example"),
            std::string::npos);
  // Never accepted unchecked: not listed, or refused by the library.
  EXPECT_FALSE(VerifyServerCertificate("/L=99/CN=other", true, 0, allowed_));
  EXPECT_NE(SslLastErrorText().find("[SSLE21]\r\n\r\nServer: other"), std::string::npos);
  EXPECT_FALSE(VerifyServerCertificate("/L=1234/CN=gw.example", false, 0, allowed_, "self-signed certificate"));
}

TEST(CertName, OnlyANameInsideTheFolder) {
  EXPECT_TRUE(IsSafeCertName("john_doe"));
  EXPECT_TRUE(IsSafeCertName("xn--bro-hoa_1"));
  // The empty name, any slash, and ".." anywhere in the name, even inside "a..b", are refused.
  for (const char* name : {"", "../x", "a/b", "..", "a..b", "/etc/passwd"}) EXPECT_FALSE(IsSafeCertName(name)) << name;
}

}  // namespace
