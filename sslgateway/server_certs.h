#pragma once
// The servers the SSL gateway trusts: the bundle of allowed server
// certificates in the user's "certs" folder. Each certificate of the bundle
// that is valid now gives one allow-list entry, the lower case of
// "/L=" + locality + "/CN=" + common name. The bundle is also the trust store
// of the gateway's TLS connections, so a server is accepted only when the
// library's own check of its certificate passed (against the bundle, where a
// listed certificate is itself a trust anchor) and the certificate's subject
// is on the list.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sslgateway/openssl_binding.h"
#include "velox/handoff.h"

class TLogFile;

// ---- reading a bundle -------------------------------------------------------------------

// Lines to certificate blocks. A block starts at a line that holds
// "-----BEGIN CERTIFICATE-----" and ends at the next line that holds
// "-----END CERTIFICATE-----" (letter case ignored); other lines are
// skipped; a block without its END line takes the rest of the bundle. Each
// block is its lines, each followed by LF. Lines end at CR LF, LF or CR.
// A block longer than kMaxCertFileSize is cut just past that size (no
// certificate reads from it).
class CertBlockReader {
 public:
  using BlockFn = std::function<void(const std::string& block)>;
  explicit CertBlockReader(BlockFn onBlock);
  // Bundle bytes in pieces of any size.
  void Feed(std::string_view bytes);
  // The bundle has ended.
  void Finish();

 private:
  void EndOfLine();
  void AddToBlock(std::string_view text);

  BlockFn onBlock_;
  std::string line_;      // the line so far (cut when very long)
  std::string tail_;      // its last bytes, upper case, for the markers
  bool lineCut_ = false;
  bool lineHasBegin_ = false;
  bool lineHasEnd_ = false;
  bool afterCr_ = false;
  bool inBlock_ = false;
  std::string block_;
};

std::vector<std::string> SplitCertificateBlocks(std::string_view bundleText);
// Streams a bundle file; false when it cannot be opened as a regular file.
bool ReadCertificateBlocks(const std::string& path, const CertBlockReader::BlockFn& onBlock);

// ---- the allow-list ------------------------------------------------------------------------

// Rebuilds the allow-list (and the trust store's certificates) from the
// bundle. True when an entry was added. Log may be null.
bool Get_ALL_Server_Cert_File(const std::string& BundleFile, TLogFile* Log);
// Copies of the current list and of the bundle's certificate blocks.
std::vector<std::string> AllowedServerCerts();
std::vector<std::string> TrustedServerCertBlocks();
void ClearAllowedServerCerts();

// Serial := the text between "/L=" and "/CN=", Name := the text after
// "/CN=" (punycode-decoded, UTF-8), found without regard to letter case and
// only when "/CN=" comes after "/L="; otherwise both empty.
void ParseCertSubject(const std::string& Subject, std::string& Serial, std::string& Name);

// The SSLE21 text for a refused server certificate, with the server name and
// serial taken from its subject line.
std::string UnknownServerCertificateText(const std::string& Subject);

// The check of one certificate of the server's chain. SubjectLine is the
// library's one-line form of the subject ("/L=.../CN=..."); AOk whether the
// library's own check of it passed; problem the library's reason when not.
// Accepted only when AOk and the lower-cased subject line is listed. A
// refusal sets the gateway's error text (SSLE21 with server and serial); a
// listed certificate that the library refused is logged with the reason.
// The fault counter of SSL_get_certificate only adds a warning.
bool VerifyServerCertificate(const std::string& SubjectLine, bool AOk, int Depth,
                             const std::vector<std::string>& allowed, const std::string& problem = "");

// The one-line subject of a certificate.
std::string CertSubjectLine(X509* cert);

// ---- the gateway's TLS client context ---------------------------------------------------------

// The TLS client settings of every gateway connection: TLS 1.2 at least,
// security level kCertSecurityLevel (no weak keys on either side), the
// gateway's cipher list, the client certificate and key named by certName in
// certsFolder (never a prompt for a key password), the bundle as the only
// trust store (X509_V_FLAG_PARTIAL_CHAIN, no system certificates), peer
// verification as VerifyServerCertificate does for every certificate of the
// chain against a snapshot of the allow-list. Host names are not checked:
// the subject on the allow-list is what identifies a server. One context
// is made for each connection.
class GatewayClientContext {
 public:
  // Null with the reason when the name is refused (empty, "/", ".."), the
  // library cannot be loaded, or a file does not load.
  static std::unique_ptr<GatewayClientContext> Create(const std::string& certsFolder, const std::string& certName,
                                                      std::string& error);
  ~GatewayClientContext();
  GatewayClientContext(const GatewayClientContext&) = delete;
  GatewayClientContext& operator=(const GatewayClientContext&) = delete;

  SSL_CTX* Handle() const { return ctx_; }
  // After the handshake: the server presented a certificate, the library's
  // verification of it succeeded and its subject is listed. A refusal sets
  // the SSLE21 text like the handshake's check.
  bool CheckConnectedPeer(SSL* ssl) const;
  const std::vector<std::string>& Allowed() const { return allowed_; }

  // The context of a TLS connection made with one; null without a connection.
  static const GatewayClientContext* Of(const SSL* ssl);
  // The connection made with this context has left its relay: the
  // program's closer carries its end, maybe into a later session. The
  // gateway's error text is the running session's (a text there ends it),
  // so from now on a refusal in the check of a renegotiation sets none;
  // the check's lines go to log. Any thread.
  void HandedOn(TunnelLineLog log) const;

 private:
  GatewayClientContext() = default;
  static int VerifyCallback(int preverifyOk, X509_STORE_CTX* store);

  SSL_CTX* ctx_ = nullptr;
  std::vector<std::string> allowed_;
  mutable std::mutex handedOnLock_;
  mutable TunnelLineLog handedOn_;  // set once the connection has left its relay
};

// The gateway's list of TLS 1.2 ciphers.
extern const char* const kGatewayCipherList;

// A client certificate name as the file names use it: refused when empty or
// when it holds "/" or ".." (it must stay a name inside the certs folder).
bool IsSafeCertName(const std::string& certName);
