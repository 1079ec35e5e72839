#include "sslgateway/tls_transport.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/socket_util.h"

using platform::TcpError;
using platform::TcpErrorKind;

namespace {

std::atomic<int> g_handshakeLimitMs{-1};

// The read buffer of a connection with read-ahead.
// What one read from the socket may take: as much as the pump takes at once.
constexpr size_t kReadAheadBytes = 256 * 1024;

// The library's reasons queued on this thread, oldest first; empties the queue.
std::string TakeLibraryErrors(unsigned long* firstCode = nullptr) {
  std::string text;
  bool first = true;
  for (unsigned long code; (code = ossl::ERR_get_error()) != 0;) {
    if (first && firstCode) *firstCode = code;
    first = false;
    char buffer[256];
    ossl::ERR_error_string(code, buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

void TlsIoHandler::SetHandshakeLimitMs(int ms) { g_handshakeLimitMs = ms; }

TlsIoHandler::TlsIoHandler(std::shared_ptr<const GatewayClientContext> context, std::atomic<bool>* verified)
    : context_(std::move(context)), verified_(verified) {}

TlsIoHandler::~TlsIoHandler() { Close(false); }

void TlsIoHandler::Throw(int result, const char* what) {
  const int error = ossl::SSL_get_error(ssl_, result);
  const int savedErrno = errno;
  unsigned long code = 0;
  const std::string reasons = TakeLibraryErrors(&code);
  if (error == SSL_ERROR_ZERO_RETURN) throw TcpError(TcpErrorKind::ClosedGracefully, platform::kTextClosedGracefully);
  // A peer that closed TCP without close_notify: the end of the stream.
  if (error == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    throw TcpError(TcpErrorKind::ClosedGracefully, platform::kTextClosedGracefully);
  if (error == SSL_ERROR_SYSCALL) {
    if (savedErrno != 0 && reasons.empty()) throw platform::TcpErrorFromErrno(savedErrno);
    if (reasons.empty()) throw TcpError(TcpErrorKind::ClosedGracefully, platform::kTextClosedGracefully);
  }
  throw TcpError(TcpErrorKind::Other, std::string(what) + ": " + (reasons.empty() ? "TLS error" : reasons));
}

void TlsIoHandler::Open(int fd, const std::string& host, int timeoutMs) {
  if (!context_) throw TcpError(TcpErrorKind::Other, "No TLS context");
  ossl::ERR_clear_error();
  ssl_ = ossl::SSL_new(context_->Handle());
  if (!ssl_) throw TcpError(TcpErrorKind::Other, "Can not create the TLS connection: " + TakeLibraryErrors());
  if (ossl::SSL_set_fd(ssl_, fd) != 1) throw TcpError(TcpErrorKind::Other, "SSL_set_fd: " + TakeLibraryErrors());
  // Records are read from the socket in large pieces, several at a time.
  ossl::SSL_set_read_ahead(ssl_, 1);
  ossl::SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);

  int limit = timeoutMs;
  const int cap = g_handshakeLimitMs.load();
  if (cap >= 0) limit = limit < 0 ? cap : std::min(limit, cap);
  const int64_t start = platform::SystemClock().NowMs();
  for (;;) {
    ossl::ERR_clear_error();
    const int r = ossl::SSL_connect(ssl_);
    if (r == 1) break;
    const int error = ossl::SSL_get_error(ssl_, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) Throw(r, "TLS handshake");
    int left = -1;
    if (limit >= 0) {
      const int64_t spent = platform::SystemClock().NowMs() - start;
      if (spent >= limit) throw TcpError(TcpErrorKind::ConnectTimeout, platform::kTextConnectTimedOut);
      left = static_cast<int>(limit - spent);
    }
    const int w = platform::WaitFd(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
    if (w < 0) throw platform::TcpErrorFromErrno(errno);
  }
  open_ = true;
  // The handshake's own check already ran; this one cannot be skipped by a
  // context that lost its verify settings.
  if (!context_->CheckConnectedPeer(ssl_)) throw TcpError(TcpErrorKind::Other, "Unknown Server certificate");
  if (verified_) verified_->store(true);
}

// One SSL_read: at most one TLS record's bytes.
long TlsIoHandler::ReadRecord(void* buf, size_t len) {
  ossl::ERR_clear_error();
  const int r = ossl::SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  if (r > 0) return r;
  switch (ossl::SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return platform::kIoWantRead;
    case SSL_ERROR_WANT_WRITE:
      return platform::kIoWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      try {
        Throw(r, "TLS read");
      } catch (const TcpError& e) {
        if (e.Kind() == TcpErrorKind::ClosedGracefully) return 0;
        throw;
      }
  }
}

// As many records as arrived, so that one call of the caller can take a
// whole tunnel record instead of one TLS record. The socket is read once:
// further records come from what that read brought (a part of a record
// there is completed from the socket). The end of the stream or a failure
// met after some bytes is kept for the next call.
long TlsIoHandler::Read(void* buf, size_t len) {
  if (!ssl_) throw TcpError(TcpErrorKind::NotConnected, platform::kTextNotConnected);
  if (deferredError_) {
    const TcpError e = *deferredError_;
    deferredError_.reset();
    throw e;
  }
  if (deferredEnd_) return 0;
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    long n;
    try {
      n = ReadRecord(out + done, len - done);
    } catch (const TcpError& e) {
      if (done == 0) throw;
      deferredError_ = e;
      break;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (ossl::SSL_has_pending(ssl_) != 1) break;
      continue;
    }
    if (done == 0) return n;
    if (n == 0) deferredEnd_ = true;
    break;
  }
  return static_cast<long>(done);
}

long TlsIoHandler::Write(const void* buf, size_t len) {
  if (!ssl_) throw TcpError(TcpErrorKind::NotConnected, platform::kTextNotConnected);
  if (len == 0) return 0;
  ossl::ERR_clear_error();
  const int r = ossl::SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  if (r > 0) return r;
  switch (ossl::SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return platform::kIoWantRead;
    case SSL_ERROR_WANT_WRITE:
      return platform::kIoWantWrite;
    default:
      Throw(r, "TLS write");
  }
}

size_t TlsIoHandler::Pending() const {
  if (!ssl_) return 0;
  if (deferredError_ || deferredEnd_) return 1;  // the next read answers at once
  int n = ossl::SSL_pending(ssl_);
  if (n <= 0 && ossl::SSL_has_pending(ssl_) == 1) {
    // Read ahead, not yet decrypted: a whole record becomes pending bytes;
    // the part of one waits for the rest from the socket.
    char byte;
    ossl::ERR_clear_error();
    if (ossl::SSL_peek(ssl_, &byte, 1) <= 0) ossl::ERR_clear_error();
    n = ossl::SSL_pending(ssl_);
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void TlsIoHandler::Close(bool notifyPeer) {
  if (!ssl_) return;
  if (notifyPeer && open_) {
    ossl::SSL_shutdown(ssl_);  // the close_notify, without waiting for the answer
  }
  ossl::SSL_free(ssl_);
  ossl::ERR_clear_error();
  ssl_ = nullptr;
  open_ = false;
  deferredError_.reset();
  deferredEnd_ = false;
}

std::string CipherDescription(SSL* ssl) {
  try {
    const SSL_CIPHER* cipher = ssl ? ossl::SSL_get_current_cipher(ssl) : nullptr;
    if (!cipher) return "unknown cipher";
    char description[2048];
    description[0] = '\0';
    const char* d = ossl::SSL_CIPHER_description(cipher, description, sizeof description);
    int bits = 0;
    ossl::SSL_CIPHER_get_bits(cipher, &bits);
    const char* name = ossl::SSL_CIPHER_get_name(cipher);
    const char* version = ossl::SSL_CIPHER_get_version(cipher);
    std::string text = d ? d : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return std::string("name: ") + (name ? name : "") + "; description: " + text + "; bits: " + std::to_string(bits) +
           "; version: " + (version ? version : "");
  } catch (const std::exception& e) {
    return std::string("EXCP: ") + e.what();
  }
}
