#include "sslgateway/openssl_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "sslgateway/cert_info.h"
#include "sslgateway/server_certs.h"

namespace {

// Every test starts with nothing loaded under the usual names, whatever ran
// before it in the same process, and leaves the same behind.
class OpenSslBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { Unloaded(); }
  void TearDown() override { Unloaded(); }

  static void Unloaded() {
    SetSslLibraryBaseNamesForTests("", "");
    ForgetSslLibrariesForTests();
  }
};

// The program's 124 historic names stay in the table; the 29 that OpenSSL 3
// does not export are looked up under their 3.0 names, or not at all.
TEST_F(OpenSslBindingTest, TableKeepsTheHistoricNamesAndMapsTheMissingOnes) {
  const auto& table = SslEntryPointTable();
  std::vector<SslEntryPoint> historic;
  std::copy_if(table.begin(), table.end(), std::back_inserter(historic), [](const auto& e) { return !e.extra; });
  ASSERT_EQ(historic.size(), 124u);
  EXPECT_EQ(std::string(historic.front().name), "SSL_CTX_new");
  EXPECT_EQ(std::string(historic.back().name), "EVP_sha224");

  std::map<std::string, std::string> renamed;
  int required = 0, optional = 0, none = 0;
  for (const auto& e : historic) {
    const std::string symbol = e.symbol;
    if (symbol.empty())
      ++none;
    else if (symbol != e.name)
      renamed[e.name] = symbol;
    if (!symbol.empty()) e.required ? ++required : ++optional;
  }
  EXPECT_EQ(none + static_cast<int>(renamed.size()), 29);
  EXPECT_EQ(optional, 11);
  EXPECT_EQ(required + optional + none, 124);
  const std::map<std::string, std::string> expected = {
      {"SSL_get_peer_certificate", "SSL_get1_peer_certificate"},
      {"SSLv23_method", "TLS_method"},
      {"SSLv23_server_method", "TLS_server_method"},
      {"SSLv23_client_method", "TLS_client_method"},
      {"SSL_library_init", "OPENSSL_init_ssl"},
      {"SSL_load_error_strings", "OPENSSL_init_ssl"},
      {"OpenSSL_add_all_ciphers", "OPENSSL_init_crypto"},
      {"OpenSSL_add_all_digests", "OPENSSL_init_crypto"},
      {"OpenSSL_add_all_algorithms", "OPENSSL_init_crypto"},
      {"OpenSSL_add_all_algorithms_noconf", "OPENSSL_init_crypto"},
      {"OpenSSL_add_all_algorithms_conf", "OPENSSL_init_crypto"},
      {"SSLeay_version", "OpenSSL_version"},
      {"sk_pop_free", "OPENSSL_sk_pop_free"},
      {"X509_NAME_hash", "X509_NAME_hash_ex"},
      {"X509_set_notBefore", "X509_set1_notBefore"},
      {"X509_set_notAfter", "X509_set1_notAfter"},
  };
  EXPECT_EQ(renamed, expected);
}

TEST_F(OpenSslBindingTest, LoadsVersionThreeFirstAndReportsIt) {
  ASSERT_TRUE(EnsureSslLoaded()) << SslLoadStatus();
  EXPECT_EQ(CryptoLibFileName(), "libcrypto.so.3");
  EXPECT_EQ(SslLibFileName(), "libssl.so.3");
  EXPECT_TRUE(SslFailedProcNames().empty());
  const std::string status = SslLoadStatus();
  EXPECT_EQ(status.substr(12, 3), "|I|");
  EXPECT_NE(status.find("OpenSSL 3."), std::string::npos);
  EXPECT_NE(status.find(" PRNG: 2"), std::string::npos) << status;
  EXPECT_EQ(SeedOpenSSLRandom(), 2);
  // Every entry point is typed by its header: calling through them works.
  ASSERT_NE(ossl::SSL_get_peer_certificate, nullptr);
  EXPECT_NE(ossl::SSLeay_version(OPENSSL_VERSION), nullptr);
  EXPECT_GE(ossl::OpenSSL_version_num(), 0x30000000UL);
  // The SSLv2/SSLv3 names have no variable at all; DTLS is found where the
  // library has it, and would not be missed.
  for (const std::string& name : SslFailedProcNames()) ADD_FAILURE() << name;

  // A second call keeps the first status.
  EXPECT_TRUE(EnsureSslLoaded());
  EXPECT_EQ(SslLoadStatus(), status);
}

TEST_F(OpenSslBindingTest, ReleaseTracesTheStepsAndALaterLoadWorksAgain) {
  std::string trace;
  ReleaseSslLibrary(trace);
  EXPECT_EQ(trace, "-");  // nothing loaded
  ASSERT_TRUE(EnsureSslLoaded());
  ReleaseSslLibrary(trace);
  EXPECT_EQ(trace, "Unload SSL: 1 2 3 4 5 6 7");
  EXPECT_FALSE(SslLoaded());
  ReleaseSslLibrary(trace);
  EXPECT_EQ(trace, "-");

  // The library was not cleaned up: it initialises and works again.
  ASSERT_TRUE(EnsureSslLoaded());
  EXPECT_NE(SslLoadStatus().find(" PRNG: "), std::string::npos);
  SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::SSLv23_client_method());
  ASSERT_NE(ctx, nullptr);
  ossl::SSL_CTX_free(ctx);
}

TEST_F(OpenSslBindingTest, SuffixesNeverNameAnotherLibrary) {
  EXPECT_EQ(SslLibrarySuffixes(), (std::vector<std::string>{".3", ""}));
  std::string fileName;
  platform::DynamicLibrary* handle = nullptr;
  LoadLibraryWithVersions("libssl", SslLibrarySuffixes(), fileName, handle);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(fileName, "libssl.so.3");
  LoadLibraryWithVersions("libkx_no_such_library", SslLibrarySuffixes(), fileName, handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(fileName, "libkx_no_such_library.so");  // the last name tried
}

TEST_F(OpenSslBindingTest, NoLibraryGivesTheStatusAndCodeZero) {
  SetSslLibraryBaseNamesForTests("libkx_no_crypto", "libkx_no_ssl");
  EXPECT_FALSE(EnsureSslLoaded());
  EXPECT_EQ(SslLoadStatus().substr(12), "|E|Cannot load SSL Libs");
  EXPECT_EQ(CryptoLibFileName(), "libkx_no_crypto.so");
  EXPECT_EQ(SslLibFileName(), "libkx_no_ssl.so");  // tried although libcrypto failed

  CertInfo info;
  info.CommonName = "untouched";
  EXPECT_EQ(GetCertInfoFromText(nullptr, "", "-----BEGIN CERTIFICATE-----", info), 0);
  EXPECT_EQ(info.CommonName, "untouched");

  // A TLS context cannot be made; the status says so after the load line.
  std::string error;
  EXPECT_FALSE(GatewayClientContext::Create("/nowhere", "john_doe", error));
  EXPECT_EQ(error, "Could not load SSL library.");
  const std::string status = SslLoadStatus();
  EXPECT_EQ(status.substr(status.size() - 29), "\r\nCould not load SSL library.");
}

TEST_F(OpenSslBindingTest, AnSslHandleCarriesItsObject) {
  ASSERT_TRUE(EnsureSslLoaded());
  SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::SSLv23_client_method());
  SSL* ssl = ossl::SSL_new(ctx);
  int owner = 0;
  EXPECT_EQ(SslGetAppData(ssl), nullptr);
  SslSetAppData(ssl, &owner);
  EXPECT_EQ(SslGetAppData(ssl), &owner);
  ossl::SSL_free(ssl);
  ossl::SSL_CTX_free(ctx);
}

TEST_F(OpenSslBindingTest, MissingEntryPointsAreNamedAndFailTheLoad) {
  // A library that is no libssl: every libssl name is missing.
  SetSslLibraryBaseNamesForTests("", "libz");
  EXPECT_FALSE(EnsureSslLoaded());
  const std::vector<std::string> missing = SslFailedProcNames();
  EXPECT_NE(std::find(missing.begin(), missing.end(), "SSL_CTX_new"), missing.end());
  EXPECT_NE(std::find(missing.begin(), missing.end(), "SSL_get_peer_certificate"), missing.end());
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "DTLSv1_method"), missing.end());  // optional
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "SSLv2_method"), missing.end());   // not offered
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "X509_new"), missing.end());       // in libcrypto
  EXPECT_EQ(SslLoadStatus().substr(12), "|E|Cannot load SSL Libs");
  std::string trace;
  ReleaseSslLibrary(trace);
  EXPECT_EQ(trace, "-");
}

}  // namespace
