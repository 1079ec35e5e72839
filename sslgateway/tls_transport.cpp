#include "sslgateway/tls_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket_util.h"

using platform::TcpError;
using platform::TcpErrorKind;

namespace {

std::atomic<int> g_handshakeLimitMs{-1};

// The read buffer of a connection with read-ahead: what one read from the
// socket may take, as much as the pump takes at once.
constexpr size_t kReadAheadBytes = 256 * 1024;
// Most application data a write sets aside while the server renegotiates.
constexpr size_t kMostAside = 16 * 1024 * 1024;
// The most one SSL_write is given: one TLS record's data.
constexpr size_t kRecordBytes = 16384;
// The content type of a TLS record of handshake messages.
constexpr unsigned char kHandshakeRecord = 22;

// A socket error that only asks to wait, as the library's socket BIO
// counts them.
bool SocketWaits(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ENOTCONN || error == EPROTO ||
         error == EINPROGRESS || error == EALREADY;
}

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

TcpError ClosedNormally() { return TcpError(TcpErrorKind::ClosedGracefully, platform::kTextClosedGracefully); }

// A host name, not an address: only a name goes into the server name
// indication.
bool IsIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void TlsIoHandler::SetHandshakeLimitMs(int ms) { g_handshakeLimitMs = ms; }

TlsIoHandler::TlsIoHandler(std::shared_ptr<const GatewayClientContext> context, std::atomic<bool>* verified,
                           platform::TcpConnection* local)
    : context_(std::move(context)), verified_(verified), local_(local) {}

TlsIoHandler::~TlsIoHandler() { Close(false); }

size_t TlsIoHandler::Framing::Follow(const unsigned char* p, size_t n,
                                     const std::function<bool(unsigned char type)>& stop) {
  size_t at = 0;
  while (at < n) {
    if (recordLeft > 0) {
      const size_t take = std::min(n - at, recordLeft);
      recordLeft -= take;
      at += take;
      continue;
    }
    if (headerGot == 0 && stop(p[at])) break;
    header[headerGot++] = p[at++];
    if (headerGot == header.size()) {
      headerGot = 0;
      recordLeft = static_cast<size_t>(header[3]) << 8 | header[4];
    }
  }
  return at;
}

size_t TlsIoHandler::MayHandOver(const char* p, size_t n) const {
  Framing framing = framing_;
  bool handshake = !framing.BetweenRecords() && framing.header[0] == kHandshakeRecord;
  const bool putOff = RenegotiationPutOff();
  return framing.Follow(reinterpret_cast<const unsigned char*>(p), n, [&](unsigned char type) {
    if (type != kHandshakeRecord) return false;
    if (handshake || putOff) return true;
    handshake = true;
    return false;
  });
}

// One read of the socket at most, as the socket's own BIO does; what may
// not go to the library yet is held back and handed over by later calls
// before the socket is read again. The end of the stream and a failure
// come once nothing is held.
int TlsIoHandler::ReadSocket(BIO* bio, char* out, size_t len, size_t* got) {
  auto* self = static_cast<TlsIoHandler*>(ossl::BIO_get_data(bio));
  ossl::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  *got = 0;
  if (!self || len == 0) return 0;
  size_t n;
  if (self->held_.empty()) {
    const ssize_t r = ::recv(self->fd_, out, len, 0);
    if (r == 0) self->socketEnded_ = true;
    if (r <= 0) {
      if (r < 0 && SocketWaits(errno)) ossl::BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
      return 0;
    }
    n = self->MayHandOver(out, static_cast<size_t>(r));
    if (n < static_cast<size_t>(r)) self->held_.assign(out + n, static_cast<size_t>(r) - n);
  } else {
    n = self->MayHandOver(self->held_.data(), std::min(len, self->held_.size()));
    std::memcpy(out, self->held_.data(), n);
    self->held_.erase(0, n);
  }
  if (n == 0) {
    errno = EAGAIN;
    ossl::BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return 0;
  }
  self->framing_.Follow(reinterpret_cast<const unsigned char*>(out), n, [](unsigned char) { return false; });
  *got = n;
  return 1;
}

long TlsIoHandler::ControlSocket(BIO* bio, int cmd, long, void*) {
  const auto* self = static_cast<const TlsIoHandler*>(ossl::BIO_get_data(bio));
  if (cmd == BIO_CTRL_EOF) return self && self->socketEnded_ && self->held_.empty() ? 1 : 0;
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

std::optional<TcpError> TlsIoHandler::Classify(int result, const char* what) const {
  const int savedErrno = errno;
  const int error = ossl::SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return std::nullopt;
  unsigned long code = 0;
  const std::string reasons = TakeLibraryErrors(&code);
  if (error == SSL_ERROR_ZERO_RETURN) {
    closeNotifyRead_ = true;
    return ClosedNormally();
  }
  const bool betweenRecords = framing_.BetweenRecords();
  const std::string head = std::string(what) + ": ";
  if (error == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // The end of the TCP stream without close_notify: normal between two
    // records of a session, a cut inside a record or during the handshake.
    if (open_ && betweenRecords) return ClosedNormally();
    return TcpError(TcpErrorKind::Other,
                    head + (open_ ? "the stream ended inside a TLS record" : "the server closed the connection") +
                        " (" + reasons + ")");
  }
  if (error == SSL_ERROR_SYSCALL) {
    if (!reasons.empty()) return TcpError(TcpErrorKind::Other, head + reasons, savedErrno);
    if (savedErrno != 0) return TcpError(TcpErrorKind::Other, head + platform::SocketErrorText(savedErrno), savedErrno);
    return TcpError(TcpErrorKind::Other, head + "the TLS connection failed without a reason");
  }
  return TcpError(TcpErrorKind::Other, head + (reasons.empty() ? "TLS error " + std::to_string(error) : reasons));
}

std::optional<TcpError> TlsIoHandler::LocalSideEnded() const {
  if (!local_) return std::nullopt;
  // A stop interrupts the program's connection before this one; as in the
  // TCP connect, it ends the handshake as a close.
  if (local_->Interrupted()) return ClosedNormally();
  if (local_->PeerGone()) return TcpError(TcpErrorKind::Other, kTextLocalProgramLeft);
  return std::nullopt;
}

const TcpError& TlsIoHandler::Remember(const TcpError& error) const {
  if (!ended_) ended_ = error;
  return *ended_;
}

void TlsIoHandler::Open(int fd, const std::string& host, int timeoutMs) {
  if (!context_) throw TcpError(TcpErrorKind::Other, "No TLS context");
  ossl::ERR_clear_error();
  ssl_ = ossl::SSL_new(context_->Handle());
  if (!ssl_) throw TcpError(TcpErrorKind::Other, "Can not create the TLS connection: " + TakeLibraryErrors());
  if (ossl::SSL_set_fd(ssl_, fd) != 1) throw TcpError(TcpErrorKind::Other, "SSL_set_fd: " + TakeLibraryErrors());
  // The library writes to the socket's own BIO and reads through ours.
  fd_ = fd;
  static const int readType = ossl::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  readMethod_ = ossl::BIO_meth_new(readType, "kx TLS reading side");
  BIO* reading = readMethod_ && ossl::BIO_meth_set_read_ex(readMethod_, &TlsIoHandler::ReadSocket) == 1 &&
                         ossl::BIO_meth_set_ctrl(readMethod_, &TlsIoHandler::ControlSocket) == 1
                     ? ossl::BIO_new(readMethod_)
                     : nullptr;
  if (!reading) throw TcpError(TcpErrorKind::Other, "The TLS reading side: " + TakeLibraryErrors());
  ossl::BIO_set_data(reading, this);
  ossl::BIO_set_init(reading, 1);
  ossl::SSL_set0_rbio(ssl_, reading);
  std::string name = host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty() && !IsIpAddress(name) &&
      ossl::SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) != 1)
    throw TcpError(TcpErrorKind::Other, "Server name " + name + ": " + TakeLibraryErrors());
  // Records are read from the socket in large pieces, several at a time.
  ossl::SSL_set_read_ahead(ssl_, 1);
  ossl::SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);

  int limit = timeoutMs;
  const int cap = g_handshakeLimitMs.load();
  if (cap >= 0) limit = limit < 0 ? cap : std::min(limit, cap);
  const int64_t start = platform::SystemClock().NowMs();
  // The program's connection is watched beside the socket: only its close,
  // not the bytes it may already have sent.
  const int localFd = local_ ? local_->Handle() : -1;
  for (;;) {
    ossl::ERR_clear_error();
    const int r = ossl::SSL_connect(ssl_);
    if (r == 1) break;
    const int error = ossl::SSL_get_error(ssl_, r);
    if (const std::optional<TcpError> failure = Classify(r, "TLS handshake")) {
      // The socket shut by a stop reads as a server's close.
      if (local_ && local_->Interrupted()) throw ClosedNormally();
      throw *failure;
    }
    if (const std::optional<TcpError> ended = LocalSideEnded()) throw *ended;
    int left = -1;
    if (limit >= 0) {
      const int64_t spent = platform::SystemClock().NowMs() - start;
      if (spent >= limit) throw TcpError(TcpErrorKind::ConnectTimeout, platform::kTextConnectTimedOut);
      left = static_cast<int>(limit - spent);
    }
    pollfd fds[2] = {{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                     {localFd, POLLRDHUP, 0}};
    const int w = ::poll(fds, localFd >= 0 ? 2 : 1, left);
    if (w < 0 && errno != EINTR)
      throw TcpError(TcpErrorKind::Other, "TLS handshake: " + platform::SocketErrorText(errno), errno);
  }
  open_ = true;
  // The handshake's own check already ran; this one cannot be skipped by a
  // context that lost its verify settings.
  if (!context_->CheckConnectedPeer(ssl_)) throw TcpError(TcpErrorKind::Other, "Unknown Server certificate");
  if (verified_) verified_->store(true);
}

// One SSL_read: at most one TLS record's bytes; 0 at the normal end.
long TlsIoHandler::ReadRecord(void* buf, size_t len) {
  ossl::ERR_clear_error();
  const int r = ossl::SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  if (r > 0) return r;
  const std::optional<TcpError> failure = Classify(r, "TLS read");
  if (!failure) {
    // A hello request held back behind a record not written whole waits
    // for the socket to take that record, not for more bytes.
    const bool write =
        ossl::SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE || (unfinished_ > 0 && HoldsBackHandshake());
    return write ? platform::kIoWantWrite : platform::kIoWantRead;
  }
  const TcpError& kept = Remember(*failure);
  if (kept.Kind() == TcpErrorKind::ClosedGracefully) return 0;
  throw kept;
}

// As many records as arrived, so that one call of the caller can take a
// whole tunnel record instead of one TLS record. The socket is read once:
// further records come from what that read brought (a part of a record
// there is completed from the socket). The end of the stream or a failure
// met after some bytes answers the next call.
long TlsIoHandler::Read(void* buf, size_t len) {
  if (!ssl_) throw TcpError(TcpErrorKind::NotConnected, platform::kTextNotConnected);
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  if (!aside_.empty()) {
    done = std::min(len, aside_.size());
    std::memcpy(out, aside_.data(), done);
    aside_.erase(0, done);
    if (!aside_.empty()) return static_cast<long>(done);
  }
  if (ended_) {
    if (done > 0) return static_cast<long>(done);
    if (ended_->Kind() == TcpErrorKind::ClosedGracefully) return 0;
    throw *ended_;
  }
  while (done < len) {
    long n;
    try {
      n = ReadRecord(out + done, len - done);
    } catch (const TcpError&) {
      if (done == 0) throw;
      break;  // kept for the next call
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (ossl::SSL_has_pending(ssl_) != 1 && !HoldsReadable()) break;
      continue;
    }
    if (done == 0) return n;
    break;
  }
  return static_cast<long>(done);
}

long TlsIoHandler::ReadAside() {
  char buffer[16384];
  long n = platform::kIoWantRead;
  bool took = false;
  while (aside_.size() < kMostAside) {
    n = ReadRecord(buffer, sizeof buffer);
    if (n <= 0) {
      if (n == 0) throw ClosedNormally();  // the end came first; the next read gives it
      break;
    }
    aside_.append(buffer, static_cast<size_t>(n));
    took = true;
  }
  return took ? platform::kIoWantWrite : n;
}

long TlsIoHandler::Write(const void* buf, size_t len) {
  if (!ssl_) throw TcpError(TcpErrorKind::NotConnected, platform::kTextNotConnected);
  if (ended_) throw *ended_;
  if (len == 0) return 0;
  if (unfinished_ == 0 && Renegotiating()) {
    // The server renegotiates. The handshake starts and goes on through
    // reads: a write that started or drove it would refuse the server's
    // data in its way as an unexpected record. Only a record not written
    // whole is finished first; the library puts the renegotiation off until
    // then.
    const long r = ReadAside();
    if (Renegotiating()) return r;
  }
  // One record at a time, and one not written whole is given again with its
  // own length: the library then finishes it and starts no other, which the
  // socket could leave unfinished in turn and so put a renegotiation off
  // for as long as the server reads slowly. Partial writes alone do not
  // bound it: given four records' data or more, the library seals up to
  // eight records at once with an AES-CBC cipher without encrypt-then-MAC,
  // and all of them wait when the socket does not take them whole.
  const size_t n = std::min(len, unfinished_ > 0 ? unfinished_ : kRecordBytes);
  ossl::ERR_clear_error();
  const int r = ossl::SSL_write(ssl_, buf, static_cast<int>(n));
  if (r > 0) {
    unfinished_ = 0;
    return r;
  }
  const int error = ossl::SSL_get_error(ssl_, r);
  const std::optional<TcpError> failure = Classify(r, "TLS write");
  if (!failure) {
    unfinished_ = n;
    return error == SSL_ERROR_WANT_READ ? ReadAside() : platform::kIoWantWrite;
  }
  // A server that went away may have said goodbye first: that end is what
  // counts, not the write it broke. The write fails as one to a peer that
  // has gone, so what the server sent before is still read; reading then
  // ends as the server ended, or with this failure when no end was read.
  if (failure->OsError() == EPIPE || failure->OsError() == ECONNRESET) {
    try {
      ReadAside();
    } catch (const TcpError&) {
    }
    // Only a close_notify is the server's own end: the end of the stream
    // the read met is the reset's, which this write took from the socket.
    if (!closeNotifyRead_ && ended_ && ended_->Kind() == TcpErrorKind::ClosedGracefully) ended_.reset();
    Remember(*failure);
    throw TcpError(platform::TcpErrorFromErrno(failure->OsError()).Kind(), failure->what(), failure->OsError());
  }
  throw Remember(*failure);
}

size_t TlsIoHandler::Pending() const {
  if (!ssl_) return 0;
  if (ended_ || !aside_.empty()) return std::max<size_t>(aside_.size(), 1);  // the next read answers at once
  int n = ossl::SSL_pending(ssl_);
  if (n <= 0 && (ossl::SSL_has_pending(ssl_) == 1 || HoldsReadable())) {
    // Read ahead, not yet decrypted, or held back until now: a whole record
    // becomes pending bytes; the part of one waits for the rest from the
    // socket. A record that fails is the connection's failure, kept for the
    // next read.
    char byte;
    ossl::ERR_clear_error();
    const int r = ossl::SSL_peek(ssl_, &byte, 1);
    if (r <= 0) {
      if (const std::optional<TcpError> failure = Classify(r, "TLS read")) {
        Remember(*failure);
        return 1;
      }
    }
    n = ossl::SSL_pending(ssl_);
  }
  if (n > 0) return static_cast<size_t>(n);
  // A renegotiation the server asked for, put off by the library while it
  // held read-ahead bytes or a record not written whole, starts with the
  // next read once it holds neither; the server waits for it. While part of
  // a record is held, the rest must come from the socket first; a record
  // not written whole waits for the socket to take it.
  if (RenegotiationPutOff() && ossl::SSL_has_pending(ssl_) != 1 && unfinished_ == 0) return 1;
  return 0;
}

// Called again while the alert waits for the socket; once it is out, never
// again: a further SSL_shutdown would read for the server's close_notify.
long TlsIoHandler::EndSending() {
  if (!ssl_ || !MaySendCloseNotify()) return 1;
  // The library refuses to end inside a handshake: the renegotiation goes
  // on through reads first.
  if (ossl::SSL_in_init(ssl_) == 1) return platform::kIoWantRead;
  ossl::ERR_clear_error();
  const int r = ossl::SSL_shutdown(ssl_);
  if (r < 0) {
    const int error = ossl::SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_WRITE) return platform::kIoWantWrite;
    if (error == SSL_ERROR_WANT_READ) return platform::kIoWantRead;
    TakeLibraryErrors();  // the alert cannot go: the TCP end follows alone
  }
  closeNotifySent_ = true;
  return 1;
}

void TlsIoHandler::Close(bool notifyPeer) {
  if (!ssl_) return;
  // The close_notify of a normal end, without waiting for the answer.
  if (notifyPeer && MaySendCloseNotify()) {
    ossl::ERR_clear_error();
    ossl::SSL_shutdown(ssl_);
  }
  ossl::SSL_free(ssl_);
  ossl::BIO_meth_free(readMethod_);
  ossl::ERR_clear_error();
  ssl_ = nullptr;
  readMethod_ = nullptr;
  fd_ = -1;
  open_ = false;
  ended_.reset();
  aside_.clear();
  unfinished_ = 0;
  closeNotifySent_ = false;
  closeNotifyRead_ = false;
  framing_ = Framing{};
  held_.clear();
  socketEnded_ = false;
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
