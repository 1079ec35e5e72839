#include "sslgateway/cert_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cert_test_env.h"
#include "foundation/md5.h"
#include "foundation/timestamps.h"
#include "platform/text.h"

namespace {

using kxtest::CertSpec;
using kxtest::kDay;

// ---- the scramble table and AsnTimeToCertDate ----------------------------------------------------

// The tests' table turns row r left by r + 1; position i of the text looks
// its character up in row i mod 16 and takes the one at the same place of
// row 15 - (i mod 16).
TEST(ScrambleHexText, FollowsTheRowsOfTheTable) {
  ScrambleTable table;
  std::string reason;
  ASSERT_TRUE(ParseScrambleTable(kxtest::TestScrambleTableText(), table, reason)) << reason;
  // Position 1: row 1 "23456789abcdef01", row 14 "f0123456789abcde".
  // '0' stands at place 15 of row 1; place 15 of row 14 is 'd'.
  EXPECT_EQ(ScrambleHexText("0", table), "d");
  // Position 16 uses row 0 "123456789abcdef0" and row 15 "fedcba9876543210":
  // 'f' stands at place 15 of row 0, place 15 of row 15 is '1'.
  EXPECT_EQ(ScrambleHexText(std::string(15, 'x') + "f", table), std::string(15, 'x') + "1");
  EXPECT_EQ(ScrambleHexText("", table), "");
  EXPECT_EQ(ScrambleHexText("ABCDEF0123", table), ScrambleHexText("abcdef0123", table));
  EXPECT_EQ(ScrambleHexText("-g /", table), "-g /");
  const std::string digest = MD5Print(MD5String("key"));
  const std::string scrambled = ScrambleHexText(digest, table);
  EXPECT_EQ(scrambled.size(), 32u);
  EXPECT_NE(scrambled, digest);
  EXPECT_EQ(PairingCode("key", table), platform::UpperAscii(scrambled));
}

TEST(ScrambleTable, OnlyAWellFormedTableIsTaken) {
  const std::string good = kxtest::TestScrambleTableText();
  std::string natural = good;
  natural.replace(good.rfind(',') + 1, 16, "0123456789abcdef");
  std::string repeated = good;
  repeated.replace(good.rfind(',') + 1, 16, good.substr(0, 16));
  std::string upper = good;
  upper.replace(0, 16, "123456789ABCDEF0");
  std::string doubled = good;
  doubled.replace(0, 16, "1123456789abcdef");
  const struct {
    std::string text;
    const char* reasonPart;
  } cases[] = {
      {"", "no scramble table"},
      {good.substr(0, good.rfind(',')), "15 rows"},
      {good + ",fedcba9876543210", "17 rows"},
      {natural, "natural order"},
      {repeated, "repeats"},
      {upper, "no permutation"},
      {doubled, "no permutation"},
  };
  for (const auto& c : cases) {
    ScrambleTable table;
    std::string reason;
    EXPECT_FALSE(ParseScrambleTable(c.text, table, reason)) << c.text;
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
  ScrambleTable table;
  std::string reason;
  std::string spaced = good;
  for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 3))
    spaced.replace(at, 1, " , ");
  EXPECT_TRUE(ParseScrambleTable(spaced, table, reason)) << reason;
}

TEST(AsnTimeToCertDate, ReadsBothFormsWithTheirCentury) {
  const struct {
    const char* text;
    CertDate date;
  } cases[] = {
      {"491231235958", {2049, 12, 31, 23, 59, 58, 0}},
      {"491231235958Z", {2049, 12, 31, 23, 59, 58, 0}},
      {"500101000000Z", {1950, 1, 1, 0, 0, 0, 0}},  // two-digit 50..99 is 19YY
      {"951231120000Z", {1995, 12, 31, 12, 0, 0, 0}},
      {"20500101000001Z", {2050, 1, 1, 0, 0, 1, 0}},
      {"21230704101112Z", {2123, 7, 4, 10, 11, 12, 0}},
      {"xx0101000000", {1970, 1, 1, 0, 0, 0, 0}},  // no number: 1970
      {"24xx01000000", {2024, 1, 1, 0, 0, 0, 0}},
      {"2401", {1970, 1, 1, 0, 0, 0, 0}},
      {"", {1970, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    CertDate date;
    date.Year = 1;
    AsnTimeToCertDate(c.text, date);
    EXPECT_EQ(date, c.date) << c.text;
  }
  TDateTime value = CertDateToDateTime({2050, 1, 1, 12, 0, 0, 0});
  TDateTime expected = 0;
  ASSERT_TRUE(TryEncodeDateTime(2050, 1, 1, 12, 0, 0, 0, expected));
  EXPECT_DOUBLE_EQ(value, expected);
  // An impossible date part counts as 0, the time still counts.
  EXPECT_DOUBLE_EQ(CertDateToDateTime({2024, 2, 30, 6, 0, 0, 0}), 0.25);
}

// ---- GetCertInfo -----------------------------------------------------------------------------------

class GetCertInfoTest : public kxtest::CertTest {
 protected:
  int Read(const std::string& keyPem, const std::string& certPem, CertInfo& info, TLogFile* log = nullptr) {
    const std::string cert = dir_.write("c.crt", certPem);
    const std::string key = keyPem.empty() ? std::string() : dir_.write("c.key", keyPem);
    return GetCertInfo(log, key, cert, info);
  }
};

TEST_F(GetCertInfoTest, ReadsTheDetailsAndPairsTheKey) {
  CertSpec spec;
  spec.notBefore = 1704067200;  // 2024-01-01 00:00:00
  spec.notAfter = 2556144000;   // 2051-01-01 00:00:00: a four-digit year
  spec.serial = {0x00, 0xFF, 0x01};
  kxtest::ClientPair pair = MakePair("xn--bro-hoa", spec);
  CertInfo info;
  ASSERT_EQ(Read(pair.keyPem, pair.certPem, info, log_.get()), 1) << LogText();
  EXPECT_EQ(info.ValidFromText, "2024-01-01 00:00:00");
  EXPECT_EQ(info.ValidUntilText, "2051-01-01 00:00:00");
  EXPECT_EQ(info.ValidFrom, (CertDate{2024, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(info.ValidUntil, (CertDate{2051, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(info.SerialHex, "FF01");  // the magnitude, without the sign byte
  EXPECT_EQ(info.Locality, PairingCode(pair.keyPem, Table()));
  EXPECT_EQ(info.CommonName, "xn--bro-hoa");
  const std::string log = LogText();
  for (const char* line : {"Begin get Cert info", "Valid from:  2024-01-01 00:00:00",
                           "Valid until: 2051-01-01 00:00:00", "Serial 2: FF01", " (cert matches key)",
                           "xn--bro-hoa", "End get Cert info", " PRNG: "})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // Without a key file nothing is paired.
  ASSERT_EQ(Read("", pair.certPem, info, log_.get()), 1);
  EXPECT_NE(LogText().find(" (cert not checked against key)"), std::string::npos);
}

TEST_F(GetCertInfoTest, DatesBeforeAndAfter2050KeepTheirCentury) {
  const struct {
    int64_t unix;
    CertDate date;
    const char* text;
  } cases[] = {
      {631152000, {1990, 1, 1, 0, 0, 0, 0}, "1990-01-01 00:00:00"},    // UTCTime 90...
      {2524607999, {2049, 12, 31, 23, 59, 59, 0}, "2049-12-31 23:59:59"},
      {2524608000, {2050, 1, 1, 0, 0, 0, 0}, "2050-01-01 00:00:00"},   // GeneralizedTime
      {4102444800, {2100, 1, 1, 0, 0, 0, 0}, "2100-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    CertSpec spec;
    spec.notBefore = 0;
    spec.notAfter = c.unix;
    kxtest::ClientPair pair = MakePair("h_1", spec);
    CertInfo info;
    ASSERT_EQ(Read("", pair.certPem, info), 1);
    EXPECT_EQ(info.ValidUntil, c.date) << c.text;
    EXPECT_EQ(info.ValidUntilText, c.text);
    EXPECT_EQ(info.ValidFromText, "1970-01-01 00:00:00");
  }
}

TEST_F(GetCertInfoTest, AnEncryptedKeyIsTriedWithTheEmptyPasswordOnly) {
  // Encrypted with the empty password: read without asking anybody.
  kxtest::ClientPair empty = MakePair("h_1", {}, std::string());
  ASSERT_NE(empty.keyPem.find("ENCRYPTED"), std::string::npos);
  CertInfo info;
  EXPECT_EQ(Read(empty.keyPem, empty.certPem, info), 1);
  // Any other password: the key does not load, and no prompt blocks the test.
  kxtest::ClientPair secret = MakePair("h_1", {}, std::string("secret"));
  EXPECT_EQ(Read(secret.keyPem, secret.certPem, info), -7);
}

TEST_F(GetCertInfoTest, AForeignKeyOrAForeignPairingCodeIsRefused) {
  kxtest::ClientPair a = MakePair("a_1");
  kxtest::ClientPair b = MakePair("b_1");
  CertInfo info;
  EXPECT_EQ(Read(b.keyPem, a.certPem, info), -11);  // the library's key check
  // The certificate carries the pairing code of another key file.
  kxtest::CertSpec spec;
  spec.subject = {{"L", PairingCode(b.keyPem, Table())}, {"CN", "a_1"}};
  kxtest::CertPtr foreign = kxtest::MakeCert(spec, a.key.get());
  EXPECT_EQ(Read(a.keyPem, kxtest::CertPem(foreign.get()), info), -23);
  // The same key file with one byte more: other bytes, other code.
  EXPECT_EQ(Read(a.keyPem + "\n", a.certPem, info), -23);
  // A key of another type than the certificate's.
  kxtest::KeyPtr rsa = kxtest::NewRsaKey();
  const int code = Read(kxtest::KeyPem(rsa.get()), a.certPem, info);
  EXPECT_EQ(code, -11);
}

TEST_F(GetCertInfoTest, WithoutAValidScrambleTableNoKeyPairs) {
  kxtest::ClientPair pair = MakePair("a_1");
  InstallTable("0123456789abcdef");
  CertInfo info;
  EXPECT_EQ(Read(pair.keyPem, pair.certPem, info, log_.get()), -23);
  EXPECT_NE(LogText().find("has 1 rows, not 16"), std::string::npos);
  ResetClientSetup();
  EXPECT_EQ(Read(pair.keyPem, pair.certPem, info, log_.get()), -23);
  EXPECT_NE(LogText().find("no scramble table is set"), std::string::npos);
  // Without a key file the table is not needed.
  EXPECT_EQ(Read("", pair.certPem, info), 1);
}

TEST_F(GetCertInfoTest, EveryFailingStepHasItsCode) {
  kxtest::KeyPtr key = kxtest::NewEcKey();
  const std::string keyPem = kxtest::KeyPem(key.get());
  auto cert = [&](CertSpec spec) { return kxtest::CertPem(kxtest::MakeCert(spec, key.get()).get()); };
  CertSpec plain;
  plain.subject = {{"L", "X"}, {"CN", "h"}};
  CertSpec noLocality;
  noLocality.subject = {{"CN", "h"}};
  CertSpec noName;
  noName.subject = {{"L", "X"}};
  CertSpec longFrom = plain;
  longFrom.rawNotBefore = "2401010000+01000";  // 16 characters
  CertSpec emptyFrom = plain;
  emptyFrom.rawNotBefore = "";
  CertSpec longUntil = plain;
  longUntil.rawNotAfter = "240101000000+0100";  // 17 characters
  CertSpec emptyUntil = plain;
  emptyUntil.rawNotAfter = "";
  CertSpec serial100 = plain;
  serial100.serial.assign(100, 0x5A);
  CertSpec serial101 = plain;
  serial101.serial.assign(101, 0x5A);

  const struct {
    const char* what;
    std::string certPem;
    std::string keyPem;
    int code;
  } cases[] = {
      {"no PEM", "not a certificate", "", -6},
      {"a block without its END line", cert(plain).substr(0, 200), "", -6},
      {"a key that is no PEM", cert(plain), "garbage", -7},
      {"no locality", cert(noLocality), "", -22},
      {"no common name", cert(noName), "", -20},
      {"notBefore longer than 15", cert(longFrom), "", -35},
      {"notBefore empty", cert(emptyFrom), "", -34},
      {"notAfter longer than 15", cert(longUntil), "", -45},
      {"notAfter empty", cert(emptyUntil), "", -44},
      {"serial of 100 bytes", cert(serial100), "", 1},
      {"serial of 101 bytes", cert(serial101), "", -52},
  };
  for (const auto& c : cases) {
    CertInfo info;
    EXPECT_EQ(Read(c.keyPem, c.certPem, info), c.code) << c.what;
  }
  CertInfo info;
  EXPECT_EQ(GetCertInfo(nullptr, "", dir_.file("missing.crt"), info), -6);
  ASSERT_EQ(Read("", cert(serial100), info), 1);
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "5A";
  EXPECT_EQ(info.SerialHex, hex);
  // The outputs keep what was read before the failing step.
  ASSERT_EQ(Read("", cert(noLocality), info), -22);
  EXPECT_FALSE(info.ValidFromText.empty());
  EXPECT_EQ(info.SerialHex, "0A1B2C");
}

// The fault counter of an earlier run does not stop the reading: this
// library's SSL_get_certificate has no such fault.
TEST_F(GetCertInfoTest, AStaleLibraryFaultCounterReadsAsUsual) {
  kxtest::ClientPair pair = MakePair("a_1");
  SetSslGetCertificateBug(true);
  CertInfo info;
  EXPECT_EQ(Read(pair.keyPem, pair.certPem, info), 1);
  EXPECT_EQ(info.CommonName, "a_1");
  EXPECT_EQ(Read("", pair.certPem, info), 1);
}

// Weak keys stay refused, whatever the system's configuration, with the
// reason; RSA of 2048 bits is read.
TEST_F(GetCertInfoTest, AWeakKeyIsRefusedWithItsSize) {
  CertInfo info;
  kxtest::ClientPair weak = MakePair("a_1", {}, std::nullopt, 1024);
  EXPECT_EQ(Read(weak.keyPem, weak.certPem, info), -13);
  EXPECT_EQ(info.Refusal, "key too small: 1024 bits");
  EXPECT_EQ(Read("", weak.certPem, info), -13);
  kxtest::ClientPair strong = MakePair("a_1", {}, std::nullopt, 2048);
  EXPECT_EQ(Read(strong.keyPem, strong.certPem, info), 1);
  EXPECT_EQ(info.Refusal, "");
}

TEST_F(GetCertInfoTest, AKeyFileIsNeverOpenedAsAnythingButAFile) {
  kxtest::ClientPair pair = MakePair("a_1");
  const std::string cert = dir_.write("c.crt", pair.certPem);
  const std::string fifo = dir_.file("fifo.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CertInfo info;
  EXPECT_EQ(GetCertInfo(nullptr, fifo, cert, info), -7);  // no hang on the pipe
}

}  // namespace
