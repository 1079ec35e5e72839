#include "sslgateway/cert_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/file_size_limit.h"
#include "fixtures/temp_dir.h"
#include "foundation/logfile.h"
#include "foundation/names.h"

namespace {

using kxtest::FileExists;
using kxtest::ReadFile;

// A Base64-like body of n characters, different for each seed.
std::string Body(std::size_t n, char seed) {
  std::string body;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < n; ++i) body += alphabet[(i * 7 + static_cast<std::size_t>(seed)) % 64];
  return body;
}

// A PEM block of a body with lines of the given width.
std::string Pem(const std::string& body, std::size_t width = 64, const char* eol = "\n") {
  std::string text = std::string("-----BEGIN CERTIFICATE-----") + eol;
  for (std::size_t at = 0; at < body.size(); at += width) text += body.substr(at, width) + eol;
  return text + "-----END CERTIFICATE-----" + eol;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class CertInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    src_ = dir_.file("program/certs");
    dst_ = dir_.file("user/certs");
    ::mkdir(dir_.file("program").c_str(), 0755);
    ::mkdir(src_.c_str(), 0755);
    ::mkdir(dir_.file("user").c_str(), 0755);
    ::mkdir(dst_.c_str(), 0755);
    log_ = std::make_unique<TLogFile>(dir_.file("main.log"), 200);
  }
  void TearDown() override {
    log_->StopLog();
    ::umask(oldMask_);
  }

  std::string Bundle() const { return GetAllServerCertsFileName(); }
  std::string Src(const std::string& name) const { return src_ + "/" + name; }
  std::string Dst(const std::string& name) const { return dst_ + "/" + name; }
  void Write(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string LogText() const { return ReadFile(log_->FileName()); }
  int Merge() { return MergeCertificates(src_, dst_, log_.get()); }
  int Replace(const std::string& name) { return ReplaceCertificates(src_, dst_, name, log_.get()); }
  void ClientFiles(const std::string& name) {
    Write(Src(GetClientCertFileName(name)), Pem(Body(300, 'c')));
    Write(Src(GetClientKeyFileName(name)), "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n");
  }

  kxtest::TempDir dir_;
  std::string src_, dst_;
  std::unique_ptr<TLogFile> log_;
  mode_t oldMask_ = 022;
};

// ---- merge ------------------------------------------------------------------------------------------

TEST_F(CertInstallTest, MergeUnitesBothBundlesWithoutRepeats) {
  const std::string a = Body(1200, 'a'), b = Body(100, 'b'), c = Body(80, 'c');
  Write(Src(Bundle()), "\r\n " + Pem(a, 64, "\r\n") + Pem(b) + "  \n");
  Write(Dst(Bundle()), Pem(b, 76) + Pem(c, 76) + Pem(b));
  ClientFiles("john_doe");
  EXPECT_EQ(Merge(), 1) << LogText();

  // Source order first, then what only the target had; 64-character lines.
  std::string expected;
  for (const std::string& body : {a, b, c}) {
    expected += "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64) expected += body.substr(at, 64) + "\r\n";
    expected += "-----END CERTIFICATE-----\r\n";
  }
  EXPECT_EQ(ReadFile(Dst(Bundle())), expected);
  // 1200 characters: 18 lines of 64 and one of 48.
  EXPECT_NE(expected.find(a.substr(1152) + "\r\n-----END"), std::string::npos);
  const std::string log = LogText();
  EXPECT_NE(log.find("Already loaded: " + b.substr(0, 64) + "...."), std::string::npos);
  EXPECT_NE(log.find("Creating and merging: " + Dst(Bundle())), std::string::npos);
  EXPECT_NE(log.find("Copied: " + GetClientKeyFileName("john_doe")), std::string::npos);

  EXPECT_EQ(ReadFile(Dst(GetClientCertFileName("john_doe"))), ReadFile(Src(GetClientCertFileName("john_doe"))));
  EXPECT_EQ(Mode(Dst(GetClientKeyFileName("john_doe"))), 0600u);
  EXPECT_EQ(Mode(Dst(GetClientCertFileName("john_doe"))), 0644u);
  EXPECT_EQ(Mode(Dst(Bundle())), 0644u);
  EXPECT_EQ(Mode(dst_), 0700u);
  // Nothing of the work files is left behind.
  EXPECT_EQ(::access((dst_ + "/.kxbundle").c_str(), F_OK), -1);
}

// Certificate tools write comment and attribute lines between the blocks:
// they are skipped, every certificate is kept.
TEST_F(CertInstallTest, MergeKeepsEveryCertificateOfABundleWithComments) {
  const std::string a = Body(300, 'a'), b = Body(200, 'b'), c = Body(100, 'c');
  Write(Src(Bundle()), "# Issuer: CN=first\nsubject=/L=1/CN=a\n" + Pem(a) +
                           "\n# Issuer: CN=second\nBag Attributes\n    friendlyName: b\n" + Pem(b, 76, "\r\n") +
                           "# end of bundle\n");
  Write(Dst(Bundle()), "# the user's own\n" + Pem(c));
  EXPECT_EQ(Merge(), 1) << LogText();
  EXPECT_EQ(ReadFile(Dst(Bundle())), Pem(a, 64, "\r\n") + Pem(b, 64, "\r\n") + Pem(c, 64, "\r\n"));
}

TEST_F(CertInstallTest, MergeCodesOfTheBundles) {
  const std::string filled = Pem(Body(100, 'x'));
  std::string exact(static_cast<std::size_t>(kMaxBundleSize), ' ');
  exact.replace(0, filled.size(), filled);
  const struct {
    const char* what;
    const char* source;  // null: no file
    const char* target;
    std::string sourceText, targetText;
    int code;
    bool clientFilesCopied;
  } cases[] = {
      {"both bundles empty", "", "", "", "", -12, false},
      {"source blanks only", "t", "t", " \r\n\t\n", filled, -3, true},
      {"source of 0 bytes", "t", "t", "", filled, -5, true},
      {"source of exactly 1 MiB", "t", "t", exact, filled, 1, true},
      {"source one byte over", "t", "t", exact + "\n", filled, -5, true},
      {"target one byte over", "t", "t", filled, exact + "\n", -9, true},
      {"source missing", nullptr, "t", "", filled, -4, true},
      {"target missing", "t", nullptr, filled, "", -6, true},
      {"neither bundle", nullptr, nullptr, "", "", -12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Src(Bundle()).c_str());
    ::unlink(Dst(Bundle()).c_str());
    ::unlink(Dst(GetClientCertFileName("a_b")).c_str());
    ClientFiles("a_b");
    if (c.source) Write(Src(Bundle()), c.sourceText);
    if (c.target) Write(Dst(Bundle()), c.targetText);
    EXPECT_EQ(Merge(), c.code);
    EXPECT_EQ(FileExists(Dst(GetClientCertFileName("a_b"))), c.clientFilesCopied);
  }
  // A failing source still leaves the target in the canonical layout.
  ::unlink(Src(Bundle()).c_str());
  Write(Dst(Bundle()), Pem(Body(100, 'x'), 76));
  EXPECT_EQ(Merge(), -4);
  EXPECT_EQ(ReadFile(Dst(Bundle())), Pem(Body(100, 'x'), 64, "\r\n"));
  EXPECT_NE(LogText().find("Merging of Certificates failed: no certs and/or keys."), std::string::npos);
}

TEST_F(CertInstallTest, MergeCodesOfFoldersAndFilesThatCannotBeUsed) {
  EXPECT_EQ(MergeCertificates(dir_.file("none"), dst_, log_.get()), -1);
  EXPECT_NE(LogText().find("Does not exist: " + dir_.file("none")), std::string::npos);
  EXPECT_EQ(MergeCertificates(src_, dir_.file("none"), log_.get()), -2);

  // A folder where the source bundle should be: it cannot be opened.
  ::mkdir(Src(Bundle()).c_str(), 0755);
  Write(Dst(Bundle()), Pem(Body(100, 'x')));
  EXPECT_EQ(Merge(), -7);
  ::rmdir(Src(Bundle()).c_str());

  // A folder where the target bundle should be: not read (-8), and the
  // merged bundle cannot take its place (-13).
  Write(Src(Bundle()), Pem(Body(100, 'x')));
  ::unlink(Dst(Bundle()).c_str());
  ::mkdir(Dst(Bundle()).c_str(), 0755);
  EXPECT_EQ(Merge(), -13);
  ::rmdir(Dst(Bundle()).c_str());

  // Client files that cannot be copied (pipes never end): .crt -17, .key -18.
  ::unlink(Dst(Bundle()).c_str());
  ASSERT_EQ(::mkfifo(Src(GetClientCertFileName("a_b")).c_str(), 0644), 0);
  EXPECT_EQ(Merge(), -17);
  EXPECT_NE(LogText().find("Can not install Certificates.  [2]\r\n"), std::string::npos);
  ::unlink(Src(GetClientCertFileName("a_b")).c_str());
  ASSERT_EQ(::mkfifo(Src(GetClientKeyFileName("a_b")).c_str(), 0600), 0);
  EXPECT_EQ(Merge(), -18);
  EXPECT_NE(LogText().find("Can not install Certificates.  [4]\r\n"), std::string::npos);
}

TEST_F(CertInstallTest, AShortWriteKeepsTheOldBundle) {
  std::string source;
  for (char seed = 'a'; seed < 'a' + 20; ++seed) source += Pem(Body(1200, seed));
  Write(Src(Bundle()), source);
  const std::string old = Pem(Body(100, 'x'), 64, "\r\n");
  Write(Dst(Bundle()), old);
  {
    // The merged bundle (about 26 KB) does not fit; the log stays below.
    kxtest::FileSizeLimit limit(20000);
    EXPECT_EQ(Merge(), -14);
  }
  EXPECT_EQ(ReadFile(Dst(Bundle())), old);
  const std::string log = LogText();
  EXPECT_NE(log.find("did write "), std::string::npos);
  EXPECT_NE(log.find(" of 66 bytes"), std::string::npos);  // a body line
  EXPECT_NE(log.find(" of 27 bytes"), std::string::npos);  // an end line
  {
    // Room for the first certificate (29 + 18 * 66 + 50 + 27 bytes): the
    // second one's begin line is the first to fail.
    kxtest::FileSizeLimit limit(1294);
    EXPECT_EQ(Merge(), -14);
  }
  EXPECT_NE(LogText().find("did write -1 of 29 bytes"), std::string::npos);
  EXPECT_EQ(ReadFile(Dst(Bundle())), old);
}

// ---- replace ---------------------------------------------------------------------------------------

TEST_F(CertInstallTest, ReplaceSwapsOnlyTheClientsOwnFiles) {
  const std::string stem = GetAppPrefix() + "Client_john_doe";
  Write(Src(Bundle()), Pem(Body(100, 's')));
  Write(Src(stem + ".crt"), "cert");
  Write(Src(stem + ".key"), "key");
  Write(Src(stem + ".p12"), "bundle");
  Write(Src(GetClientCertFileName("other_one")), "not copied");
  Write(Dst(GetClientCertFileName("old_one")), "old");
  Write(Dst(GetClientKeyFileName("old_one")), "old");
  Write(Dst(Bundle()), "old bundle");
  Write(Dst("notes.txt"), "the user's own");
  Write(Dst("foreign.crt"), "another program's");
  EXPECT_EQ(Replace(stem), 1) << LogText();

  EXPECT_FALSE(FileExists(Dst(GetClientCertFileName("old_one"))));
  EXPECT_FALSE(FileExists(Dst(GetClientKeyFileName("old_one"))));
  EXPECT_TRUE(FileExists(Dst("notes.txt")));
  EXPECT_TRUE(FileExists(Dst("foreign.crt")));
  EXPECT_FALSE(FileExists(Dst(GetClientCertFileName("other_one"))));
  EXPECT_EQ(ReadFile(Dst(Bundle())), Pem(Body(100, 's')));
  EXPECT_EQ(ReadFile(Dst(stem + ".crt")), "cert");
  EXPECT_EQ(ReadFile(Dst(stem + ".p12")), "bundle");
  EXPECT_EQ(Mode(Dst(stem + ".key")), 0600u);
  EXPECT_EQ(Mode(Dst(stem + ".crt")), 0644u);
  EXPECT_EQ(Mode(dst_), 0700u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Delete: " + GetClientKeyFileName("old_one")), std::string::npos);
  EXPECT_NE(log.find("Copied: " + Bundle()), std::string::npos);
  EXPECT_NE(log.find("End Replace certificates: "), std::string::npos);
}

TEST_F(CertInstallTest, ReplaceTakesTheNameLiterallyAndRefusesPaths) {
  Write(Src(Bundle()), Pem(Body(100, 's')));
  Write(Src("a.crt"), "a");
  Write(Src("ab.crt"), "ab");
  Write(Dst(GetClientCertFileName("kept_one")), "kept");
  // A wildcard in the name is no wildcard.
  EXPECT_EQ(Replace("a*"), 1);
  EXPECT_FALSE(FileExists(Dst("a.crt")));
  EXPECT_FALSE(FileExists(Dst("ab.crt")));
  EXPECT_EQ(Replace("a"), 1);
  EXPECT_TRUE(FileExists(Dst("a.crt")));
  EXPECT_FALSE(FileExists(Dst("ab.crt")));

  Write(Dst(GetClientCertFileName("kept_one")), "kept");
  for (const char* name : {"", "../certs/a", "x/y", "..", "a..b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Replace(name), -17);
    EXPECT_TRUE(FileExists(Dst(GetClientCertFileName("kept_one"))));  // nothing deleted
  }
  EXPECT_NE(LogText().find("refused certificate name"), std::string::npos);
}

TEST_F(CertInstallTest, ReplaceCodes) {
  EXPECT_EQ(ReplaceCertificates(dir_.file("none"), dst_, "a", log_.get()), -1);
  EXPECT_EQ(ReplaceCertificates(src_, dir_.file("none"), "a", log_.get()), -2);
  // No bundle to copy.
  Write(Src("a.crt"), "a");
  EXPECT_EQ(Replace("a"), -18);
  EXPECT_NE(LogText().find("Can not install Certificates.  [4]\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Please contact your Administrator."), std::string::npos);
  EXPECT_TRUE(FileExists(Dst("a.crt")));
  // A file of the name that cannot be copied.
  Write(Src(Bundle()), Pem(Body(100, 's')));
  ASSERT_EQ(::mkfifo(Src("a.key").c_str(), 0600), 0);
  EXPECT_EQ(Replace("a"), -17);
}

}  // namespace
