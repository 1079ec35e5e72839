/*
 * Reads PEM certificate blocks from the server bundle and builds a process-wide allow-list of the
 * subjects that are valid now. It also sets up the TLS client context that checks a server against
 * that list. CertBlockReader turns streamed bytes into lines and lines into blocks.
 * Get_ALL_Server_Cert_File parses each block, filters it by date, and swaps entries and blocks
 * into the shared AllowList under its mutex. GatewayClientContext::Create copies both: the blocks
 * become its trust store, and the entries become the snapshot that VerifyCallback and
 * CheckConnectedPeer pass to CheckServerCertificate. A context made before the list is filled
 * accepts no server.
 */
#include "sslgateway/server_certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/text.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"
#include "velox/handoff.h"

// Handed to SSL_CTX_set_cipher_list in Create; the entries prefixed with "!" remove those suites
// from the set the other entries choose.
const char* const kGatewayCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:EDH+AESGCM:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:"
    "DHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA:"
    "!LOW:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:"
    "!KRB5-DES-CBC3-SHA";

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";
// The BEGIN marker is the longer one (27 bytes against 25), so a tail of this length can hold
// either marker.
constexpr std::size_t kMarkerTail = kBeginMarker.size();


// The allow-list and the bundle's blocks: written by the gateway start on
// the GUI thread, copied by the TLS contexts.
struct AllowList {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<std::string> blocks;
};
// Never destroyed: gateway connections copy it until the program's way out
// has stopped them.
AllowList& Allowed() {
  // Allocated on first use; the initialisation of a function-local static is thread-safe, and the
  // object is never deleted.
  static auto* list = new AllowList;
  return *list;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Writes an empty password and returns length 0, so an encrypted key simply fails to load instead
// of asking on a terminal.
int NoPasswordPrompt(char* buf, int size, int, void*) {
  if (size > 0) buf[0] = '\0';
  return 0;
}

}  // namespace

// ---- bundle reading ---------------------------------------------------------------------------

CertBlockReader::CertBlockReader(BlockFn onBlock) : onBlock_(std::move(onBlock)) {}

// State lives in the members, so a CR LF pair or a marker split across two Feed calls is still
// seen whole.
void CertBlockReader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    // Swallows the LF right after a CR, so "a\r\nb" gives the lines "a" and "b" with no empty line
    // between them.
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      EndOfLine();
      afterCr_ = c == '\r';
      continue;
    }
    // Stops line_ at kMaxCertFileSize + 1 bytes; lineCut_ lets EndOfLine mark the whole block as
    // oversized.
    if (line_.size() <= kMaxCertFileSize)
      line_ += c;
    else
      lineCut_ = true;
    // The markers are found on the upper-case tail, so a line of any length
    // is judged whole.
    tail_ += platform::UpperAscii(c);
    if (tail_.size() > kMarkerTail) tail_.erase(0, tail_.size() - kMarkerTail);
    // Both markers end in '-', so the check runs only on that byte. A marker anywhere on the line
    // sets the flag, as in "x-----BEGIN CERTIFICATE-----y".
    if (c == '-') {
      if (EndsWith(tail_, kBeginMarker)) lineHasBegin_ = true;
      if (EndsWith(tail_, kEndMarker)) lineHasEnd_ = true;
    }
  }
}

void CertBlockReader::AddToBlock(std::string_view text) {
  // Once a block has passed the limit, later lines are dropped, and the block stays over the limit
  // so that Create skips it.
  if (block_.size() > kMaxCertFileSize) return;
  block_.append(text);
  block_ += '\n';
}

// The BEGIN check comes first so that the BEGIN line itself joins the block. A second BEGIN inside
// a block does not restart it, and a line holding both markers makes a one-line block.
void CertBlockReader::EndOfLine() {
  if (!inBlock_) {
    if (lineHasBegin_) {
      block_.clear();
      inBlock_ = true;
    }
  }
  if (inBlock_) {
    AddToBlock(line_);
    // Pads with NUL bytes up to at least kMaxCertFileSize + 1, so a cut line always leaves its
    // block too large for Create to use.
    if (lineCut_) block_.resize(std::max(block_.size(), kMaxCertFileSize + 1));
    if (lineHasEnd_) {
      inBlock_ = false;
      onBlock_(block_);
      block_.clear();
    }
  }
  line_.clear();
  tail_.clear();
  lineCut_ = lineHasBegin_ = lineHasEnd_ = false;
}

void CertBlockReader::Finish() {
  // Flushes a last line that had no line end, then hands on an open block without its END line.
  if (!line_.empty() || lineHasBegin_ || lineHasEnd_ || lineCut_) EndOfLine();
  afterCr_ = false;
  if (inBlock_) {
    inBlock_ = false;
    onBlock_(block_);
    block_.clear();
  }
}

std::vector<std::string> SplitCertificateBlocks(std::string_view bundleText) {
  std::vector<std::string> blocks;
  CertBlockReader reader([&blocks](const std::string& block) { blocks.push_back(block); });
  reader.Feed(bundleText);
  reader.Finish();
  return blocks;
}

bool ReadCertificateBlocks(const std::string& path, const CertBlockReader::BlockFn& onBlock) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses. O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  CertBlockReader reader(onBlock);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read error other than EINTR ends reading like end of file; the function still returns true
    // with the blocks read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  reader.Finish();
  return true;
}

// ---- allow-list --------------------------------------------------------------------------------

std::vector<std::string> AllowedServerCerts() {
  // Returns a copy so that callers never hold the lock while they use the list.
  std::lock_guard<std::mutex> g(Allowed().mutex);
  return Allowed().entries;
}

std::vector<std::string> TrustedServerCertBlocks() {
  std::lock_guard<std::mutex> g(Allowed().mutex);
  return Allowed().blocks;
}

void ClearAllowedServerCerts() {
  std::lock_guard<std::mutex> g(Allowed().mutex);
  Allowed().entries.clear();
  Allowed().blocks.clear();
}

bool Get_ALL_Server_Cert_File(const std::string& BundleFile, TLogFile* Log) {
  bool result = false;
  const TDateTime now = NowUtc();
  if (Log) Log->Info("Begin Get_ALL_Server_Cert_File: " + BundleFile);
  // Clears first, so a missing or unreadable bundle leaves an empty list, and readers see it empty
  // while the rebuild runs.
  ClearAllowedServerCerts();
  std::vector<std::string> entries, blocks;
  struct stat st {};
  if (::stat(BundleFile.c_str(), &st) != 0) {
    if (Log) Log->Error("File does not exist: " + BundleFile);
  } else {
    if (SslGetCertificateBug() && Log) Log->Warning(kSslGetCertificateCounterText);
    // Each certificate is read from memory: no file in a shared folder that
    // another user could plant a link at.
    const bool read = ReadCertificateBlocks(BundleFile, [&](const std::string& block) {
      // Every block goes into the trust store, even one that does not parse or is out of date;
      // only the valid ones become entries.
      blocks.push_back(block);
      CertInfo info;
      const int code = GetCertInfoFromText(nullptr, "", block, info);
      if (code == 1) {
        // For example, Locality "L1" and common name "Host.One" give "/l=l1/cn=host.one", the form
        // that Listed compares against.
        const std::string entry = platform::LowerAscii("/L=" + info.Locality + "/CN=" + info.CommonName);
        const TDateTime from = CertDateToDateTime(info.ValidFrom);
        const TDateTime until = CertDateToDateTime(info.ValidUntil);
        // Half-open interval: a certificate is valid from ValidFrom inclusive up to ValidUntil
        // exclusive.
        if (from <= now && now < until) {
          entries.push_back(entry);
          if (Log) Log->Info("Server Certificate: " + entry);
          result = true;
        } else if (Log) {
          Log->Warning("Certificate: " + entry + " has an invalid date: " + info.ValidFromText + " -- " +
                       info.ValidUntilText + " now (UTC): " + DateTimeToDigits12(now));
        }
      } else if (Log) {
        Log->Warning("Cannot get details from certificate" + (info.Refusal.empty() ? "" : ": " + info.Refusal));
      }
    });
    if (!read && Log) Log->Error("File can not be read: " + BundleFile);
  }
  {
    // Entries and blocks are replaced together under one lock, so a reader never sees one of them
    // without the other.
    std::lock_guard<std::mutex> g(Allowed().mutex);
    Allowed().entries = std::move(entries);
    Allowed().blocks = std::move(blocks);
  }
  if (Log) Log->Info("End Get_ALL_Server_Cert_File: " + BundleFile);
  return result;
}

void ParseCertSubject(const std::string& Subject, std::string& Serial, std::string& Name) {
  Serial.clear();
  Name.clear();
  // Finds the keys in an upper-case copy, so "/l=" and "/cn=" match too. Only the first "/L=" and
  // "/CN=" count: "/CN=a/L=b" gives both fields empty.
  const std::string upper = platform::UpperAscii(Subject);
  const std::size_t pl = upper.find("/L=");
  const std::size_t pcn = upper.find("/CN=");
  if (pl == std::string::npos || pcn == std::string::npos || pcn <= pl) return;
  Serial = Subject.substr(pl + 3, pcn > pl + 3 ? pcn - pl - 3 : 0);
  Name = PunyDecodeUtf8(Subject.substr(pcn + 4));
}

std::string UnknownServerCertificateText(const std::string& Subject) {
  std::string serial, name;
  ParseCertSubject(Subject, serial, name);
  return SslErrorText(21) + "\r\n" + "\r\n" + "Server: " + name + "\r\n" + "Serial: " + serial;
}

namespace {

// Exact match of the lower-cased subject; the entries were lower-cased when they were built.
bool Listed(const std::string& subject, const std::vector<std::string>& allowed) {
  const std::string lower = platform::LowerAscii(subject);
  return std::find(allowed.begin(), allowed.end(), lower) != allowed.end();
}

// handedOn: the connection has left its relay (GatewayClientContext::HandedOn);
// empty while the relay's.
bool CheckServerCertificate(const std::string& subject, bool ok, const std::vector<std::string>& allowed,
                            const std::string& problem, bool logAccepted, const TunnelLineLog& handedOn = {}) {
  // Sends lines to the carried-end log once the connection has been handed on, and to the gateway
  // log otherwise.
  auto log = [&handedOn](TunnelLineLevel level, const std::string& text) {
    if (handedOn) {
      handedOn(level, text);
    } else {
      SslLogIfOpen(level, text);
    }
  };
  if (SslGetCertificateBug())
    log(TunnelLineLevel::Warning, std::string(kSslGetCertificateCounterText) + ": " + subject);
  const bool listed = Listed(subject, allowed);
  if (listed && ok) {
    if (logAccepted) log(TunnelLineLevel::Info, "Server certificate: " + subject);
    return true;
  }
  // An unlisted subject is refused without a log line here; only a listed one that the library
  // refused is logged, with its reason.
  if (listed)
    log(TunnelLineLevel::Warning,
        "Denied server certificate: " + subject + (problem.empty() ? "" : " (" + problem + ")"));
  // Once handed on, the check sets no error text, because that text belongs to the running
  // session.
  if (!handedOn) SetSslLastErrorText(UnknownServerCertificateText(subject));
  return false;
}

}  // namespace

bool VerifyServerCertificate(const std::string& SubjectLine, bool AOk, int Depth,
                             const std::vector<std::string>& allowed, const std::string& problem) {
  // Any exception counts as a refusal.
  try {
    return CheckServerCertificate(SubjectLine, AOk, allowed, problem, true);
  } catch (...) {
    return false;
  }
}

std::string CertSubjectLine(X509* cert) {
  if (!cert) return "";
  X509_NAME* name = ossl::X509_get_subject_name(cert);
  if (!name) return "";
  char buffer[4096];
  buffer[0] = '\0';
  // Produces the "/C=.../L=.../CN=..." form; a subject longer than the buffer comes back cut. An
  // empty result is never listed.
  if (!ossl::X509_NAME_oneline(name, buffer, sizeof buffer)) return "";
  return buffer;
}

// ---- TLS client context -------------------------------------------------------------------------

bool IsSafeCertName(const std::string& certName) {
  // Besides the documented rules, an embedded NUL byte is refused as well.
  return !certName.empty() && certName.find('/') == std::string::npos &&
         certName.find("..") == std::string::npos && certName.find('\0') == std::string::npos;
}

std::unique_ptr<GatewayClientContext> GatewayClientContext::Create(const std::string& certsFolder,
                                                                   const std::string& certName, std::string& error) {
  error.clear();
  if (!IsSafeCertName(certName)) {
    error = "Refused client certificate name: " + certName;
    return nullptr;
  }
  if (!EnsureSslLoaded()) {
    error = "Could not load SSL library.";
    AppendSslLoadStatus(error);
    return nullptr;
  }
  // On every early return below, the unique_ptr deletes self, and the destructor frees a context
  // that was already made.
  std::unique_ptr<GatewayClientContext> self(new GatewayClientContext());
  ossl::ERR_clear_error();
  // The version-flexible client method; the minimum version is raised to TLS 1.2 right after.
  self->ctx_ = ossl::SSL_CTX_new(ossl::SSLv23_client_method());
  if (!self->ctx_) {
    error = "Can not create the TLS context";
    return nullptr;
  }
  SSL_CTX* ctx = self->ctx_;
  ossl::SSL_CTX_set_security_level(ctx, kCertSecurityLevel);
  if (ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
    error = "Can not require TLS 1.2";
    return nullptr;
  }
  // Non-blocking writes: a write waiting for the socket is repeated from
  // where the caller's buffer stands now.
  ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  if (ossl::SSL_CTX_set_cipher_list(ctx, kGatewayCipherList) != 1) {
    error = "Cipher list not accepted";
    return nullptr;
  }
  ossl::SSL_CTX_set_default_passwd_cb(ctx, NoPasswordPrompt);
  // Static so that the user-data pointer outlives the context.
  static char empty[] = "";
  ossl::SSL_CTX_set_default_passwd_cb_userdata(ctx, empty);
  const std::string folder = AddPathDelimiter(certsFolder);
  const std::string certFile = folder + GetClientCertFileName(certName);
  const std::string keyFile = folder + GetClientKeyFileName(certName);
  if (ossl::SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "Can not load the client certificate: " + certFile;
    return nullptr;
  }
  if (ossl::SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      ossl::SSL_CTX_check_private_key(ctx) != 1) {
    error = "Can not load the client key: " + keyFile;
    return nullptr;
  }

  X509_STORE* store = ossl::SSL_CTX_get_cert_store(ctx);
  // Skips blocks that are oversized or do not parse. X509_STORE_add_cert keeps its own reference,
  // so the local one is freed.
  for (const std::string& block : TrustedServerCertBlocks()) {
    if (block.size() > kMaxCertFileSize) continue;
    BIO* bio = ossl::BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) continue;
    X509* cert = ossl::PEM_read_bio_X509(bio, nullptr, NoPasswordPrompt, nullptr);
    ossl::BIO_free(bio);
    if (!cert) continue;
    ossl::X509_STORE_add_cert(store, cert);
    ossl::X509_free(cert);
  }
  // A listed server certificate is a trust anchor by itself.
  ossl::X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // Clears the error queue that failed parses or duplicate adds may leave, so later error reports
  // do not show stale entries.
  ossl::ERR_clear_error();

  // Snapshot: a later rebuild of the allow-list does not change a context that already exists.
  self->allowed_ = AllowedServerCerts();
  // Of reads this pointer back, so the context object must outlive every SSL made from ctx_.
  ossl::SSL_CTX_set_ex_data(ctx, 0, self.get());
  ossl::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &GatewayClientContext::VerifyCallback);
  return self;
}

GatewayClientContext::~GatewayClientContext() {
  if (ctx_) ossl::SSL_CTX_free(ctx_);
}

// Called for each certificate of the chain during the handshake; returning 0 aborts the handshake.
int GatewayClientContext::VerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  try {
    SSL* ssl = static_cast<SSL*>(ossl::X509_STORE_CTX_get_ex_data(store, ossl::SSL_get_ex_data_X509_STORE_CTX_idx()));
    const GatewayClientContext* self = Of(ssl);
    X509* cert = ossl::X509_STORE_CTX_get_current_cert(store);
    if (!self || !cert) return 0;
    const bool ok = preverifyOk == 1;
    std::string problem;
    if (!ok) {
      const char* reason = ossl::X509_verify_cert_error_string(ossl::X509_STORE_CTX_get_error(store));
      problem = reason ? reason : "";
    }
    // Copies the log under the lock and calls it outside the lock, so a slow log write does not
    // block HandedOn.
    TunnelLineLog handedOn;
    {
      std::lock_guard<std::mutex> lock(self->handedOnLock_);
      handedOn = self->handedOn_;
    }
    return CheckServerCertificate(CertSubjectLine(cert), ok, self->allowed_, problem, true, handedOn) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

const GatewayClientContext* GatewayClientContext::Of(const SSL* ssl) {
  if (!ssl) return nullptr;
  SSL_CTX* ctx = ossl::SSL_get_SSL_CTX(ssl);
  return ctx ? static_cast<const GatewayClientContext*>(ossl::SSL_CTX_get_ex_data(ctx, 0)) : nullptr;
}

void GatewayClientContext::HandedOn(TunnelLineLog log) const {
  std::lock_guard<std::mutex> lock(handedOnLock_);
  handedOn_ = std::move(log);
}

bool GatewayClientContext::CheckConnectedPeer(SSL* ssl) const {
  try {
    if (!ssl) return false;
    X509* peer = ossl::SSL_get_peer_certificate(ssl);  // a reference of our own
    if (!peer) {
      SslLogWarning("The server presented no certificate");
      SetSslLastErrorText(UnknownServerCertificateText(""));
      return false;
    }
    const std::string subject = CertSubjectLine(peer);
    // SSL_get_peer_certificate added a reference, which is released once the subject has been
    // copied.
    ossl::X509_free(peer);
    const long verified = ossl::SSL_get_verify_result(ssl);
    std::string problem;
    if (verified != X509_V_OK) {
      const char* reason = ossl::X509_verify_cert_error_string(verified);
      problem = reason ? reason : "";
    }
    // logAccepted is false because the handshake's callback has already logged each accepted
    // certificate.
    return CheckServerCertificate(subject, verified == X509_V_OK, allowed_, problem, false);
  } catch (...) {
    return false;
  }
}
