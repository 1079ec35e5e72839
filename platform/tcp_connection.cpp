/*
 * Buffered, time-limited reading and writing on a non-blocking TCP socket through a pluggable
 * IoHandler (plain sockets by default), plus closing, interrupting and waiting on up to two
 * connections. FillBuffer reads into inbuf_, and ReadLn and ReadExact take their bytes from there;
 * ReadAvailable empties inbuf_ first and then reads straight from the handler. Writes go in
 * batches through WritePieces, which waits with a StallWatch. The end state is split four ways:
 * peerClosed_ for an orderly end, failure_ for other errors, writeEnd_ for a closed peer met while
 * writing, and interrupted_ for a stop. ThrowIfUnusable turns these into exceptions, and fdMutex_
 * guards fd_ against Interrupt and PeerGone.
 */
#include "platform/tcp_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/delivery_closer.h"
#include "platform/stall_watch.h"
#include "platform/tcp_server.h"

namespace platform {

namespace {

// One read of FillBuffer, into a buffer on the stack.
constexpr size_t kChunk = 32768;
// Caps the string form of ReadAvailable, whatever max is asked.
constexpr size_t kMaxAvailableString = 65536;

TcpError ClosedError() { return TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully); }
TcpError TimeoutError() { return TcpError(TcpErrorKind::ReadTimeout, kTextReadTimedOut); }

// Milliseconds left of timeoutMs since start; -1 for no limit.
int Remaining(int timeoutMs, int64_t start) {
  if (timeoutMs < 0) return -1;
  const int64_t spent = NowMs() - start;
  // A clock that has not moved or went back counts as no time spent. Example: timeoutMs 500 gives
  // 300 after 200 ms and 0 after 600 ms.
  if (spent <= 0) return timeoutMs;
  return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

// One socket call without waiting, repeated when a signal cuts it short:
// the byte count, or wouldBlock when the socket is not ready.
template <typename Call>
long SocketCall(int fd, long wouldBlock, Call call) {
  // A closed connection throws here, so the system call never sees -1.
  if (fd < 0) throw TcpError(TcpErrorKind::NotConnected, kTextNotConnected);
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // Not ready becomes the handler's want code, which tells callers which readiness to wait for.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock;
    throw TcpErrorFromErrno(errno);
  }
}

// Only the scatter/gather list is set, with no address, as a connected socket needs. The cast is
// there because msghdr takes a mutable pointer.
msghdr Pieces(const iovec* iov, int count) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(count);
  return m;
}

}  // namespace

long PlainIoHandler::Read(void* buf, size_t len) {
  return SocketCall(fd_, kIoWantRead, [&] { return ::recv(fd_, buf, len, MSG_DONTWAIT); });
}

long PlainIoHandler::Write(const void* buf, size_t len) {
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, which maps to the closed text.
  return SocketCall(fd_, kIoWantWrite, [&] { return ::send(fd_, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

long PlainIoHandler::ReadV(const iovec* iov, int count) {
  msghdr m = Pieces(iov, count);
  return SocketCall(fd_, kIoWantRead, [&] { return ::recvmsg(fd_, &m, MSG_DONTWAIT); });
}

long PlainIoHandler::WriteV(const iovec* iov, int count) {
  msghdr m = Pieces(iov, count);
  return SocketCall(fd_, kIoWantWrite, [&] { return ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

TcpConnection::TcpConnection(TcpServer* server) : server_(server) {}

// Closes without notifying the peer.
TcpConnection::~TcpConnection() { CloseSocket(false); }

void TcpConnection::SetIoHandler(std::unique_ptr<IoHandler> handler) {
  // The handler can be changed only while no socket is open; OpenSocket puts in a PlainIoHandler
  // if none was set.
  if (fd_ >= 0) throw TcpError(TcpErrorKind::AlreadyConnected, kTextAlreadyConnected);
  handler_ = std::move(handler);
}

// Takes over an accepted descriptor. It is closed even when refused, then made non-blocking and
// close-on-exec, and opened with no host and no time-out.
void TcpConnection::Adopt(int fd) {
  if (fd_ >= 0) {
    ::close(fd);
    throw TcpError(TcpErrorKind::AlreadyConnected, kTextAlreadyConnected);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  SetConnectingSocket(fd);
  OpenSocket(fd, std::string(), kNoTimeout);
}

// Under fdMutex_, so it cannot interleave with Interrupt: if a stop came first, the descriptor is
// closed and the call throws.
void TcpConnection::SetConnectingSocket(int fd) {
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (interrupted_) {
    ::close(fd);
    throw ClosedError();
  }
  fd_ = fd;
}

void TcpConnection::OpenSocket(int fd, const std::string& host, int timeoutMs) {
  // Resets all per-connection state so a reused object starts clean. The addresses are cached
  // here, while the descriptor can still be queried.
  peerClosed_ = false;
  failure_.reset();
  writeEnd_.reset();
  inbuf_.clear();
  drained_ = false;
  aliveSeen_ = false;
  sendingEnded_ = false;
  localIp_ = LocalIpOf(fd);
  localPort_ = LocalPortOf(fd);
  peerIp_ = PeerIpOf(fd);
  peerPort_ = PeerPortOf(fd);
  if (!handler_) handler_ = std::make_unique<PlainIoHandler>();
  try {
    handler_->Open(fd, host, timeoutMs);
  } catch (...) {
    // A failed handler Open closes the socket before rethrowing, so fd_ is -1 afterwards.
    CloseSocket(false);
    throw;
  }
}

void TcpConnection::CloseSocket(bool notifyPeer) {
  if (fd_ < 0) return;
  // The handler closes before the lock is taken and the descriptor closed, so its Close still sees
  // an open socket.
  if (handler_) handler_->Close(notifyPeer);
  std::lock_guard<std::mutex> lock(fdMutex_);
  ::close(fd_);
  fd_ = -1;
  inbuf_.clear();
}

void TcpConnection::Disconnect(bool notifyPeer) {
  // No socket: no status and no disconnect event.
  if (fd_ < 0) return;
  DoStatus("Disconnecting.");
  CloseSocket(notifyPeer);
  DoStatus("Disconnected.");
  DoDisconnected();
}

// Three paths. An interrupted or failed connection is reset at once. With a server, the descriptor
// goes to the server to deliver unsent and close, and this object forgets it. Without a server,
// the delivery runs on this thread until it is done.
void TcpConnection::CloseWhenDelivered(int stallLimitMs, std::string unsent, CutAfter cutAfter) {
  if (fd_ < 0) return;
  if (interrupted_ || failure_) {
    // Cut: what waited is lost, and a reset says so.
    if (server_ && !(failure_ && failure_->IsClosedPeer())) {
      const long queued = UnsentBytes(fd_);
      server_->ReportCut(DeliveryKind::Accepted, interrupted_ ? "a stop" : failure_->what(),
                         unsent.size() + static_cast<size_t>(std::max(queued, 0L)));
    }
    AbortConnection(fd_);
    return Disconnect(false);
  }
  inbuf_.clear();
  if (server_) {
    DoStatus("Disconnecting.");
    if (handler_) handler_->Close(false);
    int fd;
    {
      std::lock_guard<std::mutex> lock(fdMutex_);
      // fd_ is cleared under the lock, so a concurrent Interrupt finds no socket and the server
      // alone owns the descriptor.
      fd = fd_;
      fd_ = -1;
    }
    server_->CloseWhenDelivered(fd, std::move(unsent), stallLimitMs, std::move(cutAfter));
    DoStatus("Disconnected.");
    DoDisconnected();
    return;
  }
  // The socket stays here while it is delivered, so an interrupt reaches it.
  Delivery delivery(*this, std::move(unsent),
                    DeliveryTerms{stallLimitMs, DeliveryKind::Accepted, nullptr, {}, std::move(cutAfter)});
  // Until Step reports the end, it waits for the events the delivery asks for, or sleeps WaitMs
  // when it asks for none.
  while (!delivery.Step()) {
    const short events = delivery.Events();
    if (events == 0) {
      ::poll(nullptr, 0, delivery.WaitMs());
    } else if (WaitFd(fd_, events, delivery.WaitMs()) < 0) {
      // A failed wait cuts the delivery with the system text; Close still runs after the loop.
      delivery.Cut(SocketErrorText(errno));
      break;
    }
  }
  delivery.Close();
}

// Returns true once the sending side is shut. It returns false while the handler must first read
// or write, and writeWaitsForRead_ then tells WaitReady which way to poll. After a write met a
// closed peer, the handler step is skipped.
bool TcpConnection::EndSending() {
  ThrowIfUnusable();
  if (sendingEnded_) return true;
  writeWaitsForRead_ = false;
  const long r = writeEnd_ ? 1 : handler_->EndSending();
  if (r == kIoWantRead || r == kIoWantWrite) {
    writeWaitsForRead_ = r == kIoWantRead;
    return false;
  }
  ::shutdown(fd_, SHUT_WR);
  sendingEnded_ = true;
  return true;
}

void TcpConnection::Interrupt() {
  // The flag is set even with no socket open, so SetConnectingSocket refuses the next descriptor.
  interrupted_ = true;
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ < 0) return;
  // A cut: its close resets the connection, never an orderly end the peer
  // would take for a whole stream. Shutting the reading side sends nothing
  // and wakes every wait for reading; a wait for writing looks at the flag
  // within its slice.
  ResetOnClose(fd_);
  ::shutdown(fd_, SHUT_RD);
}

// A zero-time POLLRDHUP poll: true when the peer shut its side, hung up or errored, or with no
// socket or after a stop. Unlike Connected, buffered bytes do not count.
bool TcpConnection::PeerGone() {
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ < 0 || interrupted_) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Buffered bytes count as connected even after the peer's end, so they can still be read.
// Otherwise a one-byte MSG_PEEK probes the socket: 0 is the orderly end, and EAGAIN means open
// with nothing waiting.
bool TcpConnection::Connected() {
  if (fd_ < 0 || interrupted_ || failure_) return false;
  if (BufferedBytes() > 0) return true;
  if (peerClosed_) return false;
  // Such a handler is taken as connected without the peek below.
  if (handler_ && handler_->ReadsItsOwnEnd()) return true;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    PeerEndRead();
    return false;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // The pending error is consumed by this call: keep it for the next read.
    failure_ = TcpErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool TcpConnection::StillConnected() {
  // Once a read has returned data since the last sign of an end (aliveSeen_), the peek is skipped.
  if (aliveSeen_ && fd_ >= 0 && !interrupted_ && !failure_ && !peerClosed_) return true;
  return Connected();
}

std::optional<TcpError> TcpConnection::EndReason() const {
  if (failure_) return failure_;
  // After the peer's end, bytes still buffered hold back the closed reason.
  if (interrupted_ || (peerClosed_ && inbuf_.empty())) return ClosedError();
  return std::nullopt;
}

size_t TcpConnection::BufferedBytes() const {
  size_t n = inbuf_.size();
  // Adds bytes the handler holds but has not handed out; none once the socket is closed.
  if (handler_ && fd_ >= 0) n += handler_->Pending();
  return n;
}

void TcpConnection::ThrowIfUnusable() const {
  if (interrupted_) throw ClosedError();
  if (fd_ < 0) throw TcpError(TcpErrorKind::NotConnected, kTextNotConnected);
  if (failure_) throw *failure_;
}

void TcpConnection::PeerEndRead() {
  // A write that met a reset took its error from the socket: the reads
  // then end as after an orderly end. The system reports a reset that
  // follows the peer's orderly end as EPIPE, so a reset here came first.
  if (writeEnd_ && writeEnd_->Kind() == TcpErrorKind::ConnectionReset) {
    failure_ = *writeEnd_;
  } else {
    peerClosed_ = true;
  }
}

void TcpConnection::Fail(const TcpError& error) {
  // A ClosedGracefully error without an errno marks the peer closed, which keeps buffered bytes
  // readable. One with an errno (EPIPE) becomes a failure like any other.
  if (error.Kind() == TcpErrorKind::ClosedGracefully && error.OsError() == 0) {
    peerClosed_ = true;
  } else {
    failure_ = error;
  }
}

// Appends one read to inbuf_ and returns true, or returns false when timeoutMs runs out with
// nothing read. Read errors are recorded by Fail before the rethrow, so later calls throw the same
// error.
bool TcpConnection::FillBuffer(int timeoutMs) {
  ThrowIfUnusable();
  if (peerClosed_) throw ClosedError();
  const int64_t start = NowMs();
  char chunk[kChunk];
  for (;;) {
    long n;
    try {
      n = handler_->Read(chunk, sizeof chunk);
    } catch (const TcpError& e) {
      Fail(e);
      throw;
    }
    if (n > 0) {
      inbuf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      PeerEndRead();
      // A reset recorded by PeerEndRead is thrown in place of the closed error.
      ThrowIfUnusable();
      throw ClosedError();
    }
    const int left = Remaining(timeoutMs, start);
    // A time-out of 0 tries the read once and does not wait.
    if (left == 0) return false;
    // A handler that must write before it can read waits for writability.
    const int r = WaitFd(fd_, n == kIoWantWrite ? POLLOUT : POLLIN, left);
    if (r == 0) return false;
    if (r < 0) {
      const TcpError e = TcpErrorFromErrno(errno);
      Fail(e);
      throw e;
    }
    // Interrupt shuts the reading side, which wakes this poll; the stop is thrown instead of
    // looping.
    if (interrupted_) throw ClosedError();
  }
}

// Returns the line without its terminator; with the default "\n", a CR just before the LF is
// dropped too. A line longer than maxLength throws even when complete. searchFrom keeps each pass
// from rescanning old bytes.
std::string TcpConnection::ReadLn(std::string_view terminator, int timeoutMs, size_t maxLength) {
  if (terminator.empty()) terminator = "\n";
  if (maxLength == 0) maxLength = kDefaultMaxLineLength;
  const bool lf = terminator == "\n";
  const int timeout = EffectiveTimeout(timeoutMs);
  const int64_t start = NowMs();
  size_t searchFrom = 0;
  for (;;) {
    const size_t pos = inbuf_.find(terminator, searchFrom);
    if (pos != std::string::npos) {
      const size_t len = (lf && pos > 0 && inbuf_[pos - 1] == '\r') ? pos - 1 : pos;
      if (len > maxLength) throw TcpError(TcpErrorKind::LineTooLong, kTextMaxLineLength);
      std::string line = inbuf_.substr(0, len);
      inbuf_.erase(0, pos + terminator.size());
      return line;
    }
    // The last bytes may be the start of a terminator (and a CR before an LF).
    if (inbuf_.size() > maxLength + (terminator.size() - 1) + (lf ? 1 : 0)) {
      // Example: maxLength 10 with "\r\n": up to 11 bytes may wait for more, and a 12th without
      // the terminator throws.
      throw TcpError(TcpErrorKind::LineTooLong, kTextMaxLineLength);
    }
    // Example: terminator "\r\n" with 50 bytes buffered: the next search starts at 49, so a CR at
    // the end still matches an LF that arrives next.
    searchFrom = inbuf_.size() >= terminator.size() ? inbuf_.size() - terminator.size() + 1 : 0;
    // On a time-out, the bytes already buffered stay for the next call.
    if (!FillBuffer(Remaining(timeout, start))) throw TimeoutError();
  }
}

size_t TcpConnection::ReadAvailable(void* buf, size_t max) {
  const iovec piece{buf, max};
  return ReadAvailable(&piece, 1);
}

// Hands out buffered bytes first, without touching the socket. Only with inbuf_ empty does it make
// one non-blocking handler read. Returns 0 when nothing is ready and throws the closed error at
// the peer's end.
size_t TcpConnection::ReadAvailable(const iovec* iov, int count) {
  if (interrupted_) throw ClosedError();
  if (fd_ < 0) throw TcpError(TcpErrorKind::NotConnected, kTextNotConnected);
  // Empty pieces are left out: a handler reads into the first one.
  size_t asked = 0;
  while (count > 0 && iov[0].iov_len == 0) ++iov, --count;
  for (int i = 0; i < count; ++i) asked += iov[i].iov_len;
  if (asked == 0) return 0;
  if (!inbuf_.empty()) {
    size_t done = 0;
    // Fills pieces in order until the buffer runs out: 10 buffered bytes into pieces of 4 and 8
    // give 4 and 6.
    for (int i = 0; i < count && done < inbuf_.size(); ++i) {
      const size_t n = std::min(iov[i].iov_len, inbuf_.size() - done);
      if (n > 0) std::memcpy(iov[i].iov_base, inbuf_.data() + done, n);
      done += n;
    }
    inbuf_.erase(0, done);
    return done;
  }
  // Checked only after the buffer, so bytes that came before a failure or end can still be read.
  ThrowIfUnusable();
  if (peerClosed_) throw ClosedError();
  readWaitsForWrite_ = false;
  long n;
  try {
    n = count == 1 ? handler_->Read(iov[0].iov_base, iov[0].iov_len) : handler_->ReadV(iov, count);
  } catch (const TcpError& e) {
    Fail(e);
    throw;
  }
  return AfterRead(n, asked);
}

// Turns a handler result into ReadAvailable's answer and sets the hints used by WaitReady and
// StillConnected. drained_ is set when the read took less than asked, aliveSeen_ when the socket
// answered without an end, and readWaitsForWrite_ when the handler needs writability first.
size_t TcpConnection::AfterRead(long n, size_t asked) {
  if (n == 0) {
    PeerEndRead();
    aliveSeen_ = false;
    ThrowIfUnusable();
    throw ClosedError();
  }
  aliveSeen_ = true;
  if (n > 0) {
    // Example: asked 4096 and got 1000 sets drained_; getting all 4096 clears it, as more may be
    // waiting.
    drained_ = static_cast<size_t>(n) < asked;
    return static_cast<size_t>(n);
  }
  drained_ = true;
  readWaitsForWrite_ = n == kIoWantWrite;
  return 0;
}

std::string TcpConnection::ReadAvailable(size_t max) {
  // Never allocates more than kMaxAvailableString: max 1000000 reads at most 65536 bytes.
  std::string out(std::min(max, kMaxAvailableString), '\0');
  out.resize(ReadAvailable(out.data(), out.size()));
  return out;
}

void TcpConnection::ReadExact(void* buf, size_t n, int timeoutMs) {
  if (interrupted_) throw ClosedError();
  const int timeout = EffectiveTimeout(timeoutMs);
  const int64_t start = NowMs();
  // The bytes are copied out only once all n are buffered, so on a time-out the partial data stays
  // in inbuf_.
  while (inbuf_.size() < n) {
    if (!FillBuffer(Remaining(timeout, start))) throw TimeoutError();
  }
  if (n > 0) std::memcpy(buf, inbuf_.data(), n);
  inbuf_.erase(0, n);
}

std::string TcpConnection::ReadExact(size_t n, int timeoutMs) {
  std::string out(n, '\0');
  ReadExact(out.data(), n, timeoutMs);
  return out;
}

void TcpConnection::Write(const void* data, size_t len) {
  const iovec piece{const_cast<void*>(data), len};
  Write(&piece, 1);
}

void TcpConnection::Write(const iovec* iov, int count) {
  // A fresh StallWatch for each call: the stall count starts with this write, on writeClock_.
  StallWatch stall(*writeClock_);
  WriteBatches(iov, count, &stall);
}

// Without a StallWatch, WritePieces returns at the first not-ready result instead of waiting.
size_t TcpConnection::WriteSome(const iovec* iov, int count) { return WriteBatches(iov, count, nullptr); }

size_t TcpConnection::WriteBatches(const iovec* iov, int count, StallWatch* stall) {
  ThrowIfUnusable();
  // After a closed peer met while writing, every further write throws that error, while reads may
  // go on.
  if (writeEnd_) throw *writeEnd_;
  writeWaitsForRead_ = false;
  // In batches of pieces, each written whole before the next.
  constexpr int kBatch = 64;
  // A copy, because WritePieces moves the pieces forward in place.
  iovec left[kBatch];
  size_t written = 0;
  for (int at = 0; at < count; at += kBatch) {
    const int n = std::min(kBatch, count - at);
    std::copy(iov + at, iov + at + n, left);
    size_t batch = 0;
    for (int i = 0; i < n; ++i) batch += left[i].iov_len;
    const size_t done = WritePieces(left, n, stall);
    written += done;
    if (done < batch) break;  // without waiting: the transport takes no more now
  }
  return written;
}

// Writes until all pieces are taken, moving each piece's base and length past what was written. A
// closed-peer error goes to writeEnd_ instead of failure_, so bytes already received can still be
// read.
size_t TcpConnection::WritePieces(iovec* left, int count, StallWatch* stall) {
  int first = 0;
  size_t written = 0;
  auto skipEmpty = [&] {
    while (first < count && left[first].iov_len == 0) ++first;
  };
  skipEmpty();
  while (first < count) {
    long w;
    try {
      w = count - first == 1 ? handler_->Write(left[first].iov_base, left[first].iov_len)
                             : handler_->WriteV(&left[first], count - first);
    } catch (const TcpError& e) {
      if (e.IsClosedPeer()) {
        writeEnd_ = e;
      } else {
        Fail(e);
      }
      throw;
    }
    if (w > 0) {
      written += static_cast<size_t>(w);
      // Example: pieces of 3 and 5 bytes with w = 4: the first empties and is skipped, and the
      // second keeps its last 4 bytes.
      for (size_t done = static_cast<size_t>(w); done > 0 && first < count;) {
        iovec& p = left[first];
        const size_t take = std::min(done, p.iov_len);
        p.iov_base = static_cast<char*>(p.iov_base) + take;
        p.iov_len -= take;
        done -= take;
        skipEmpty();
      }
      if (stall) stall->Moved();
      continue;
    }
    if (!stall) {
      writeWaitsForRead_ = w == kIoWantRead;
      return written;
    }
    // A slow peer is not a dead one: only time in which it took nothing counts.
    int r = 0;
    // Waits slice by slice until the socket is ready or NextWait reports the limit reached (0);
    // with no limit it gets -1 and waits until ready. r stays 0 only when the limit ran out.
    for (int wait; r == 0 && (wait = stall->NextWait(fd_, writeTimeoutMs_)) != 0;) {
      r = WaitFd(fd_, w == kIoWantRead ? POLLIN : POLLOUT, wait);
      // Checked after each slice, since shutting the reading side does not wake a wait for
      // writing.
      if (interrupted_) throw ClosedError();
    }
    if (r < 0) {
      const TcpError e = TcpErrorFromErrno(errno);
      Fail(e);
      throw e;
    }
    if (r == 0) {
      // A stalled write leaves the connection failed, as the peer may have taken only part of the
      // bytes.
      const TcpError e(TcpErrorKind::WriteTimeout, kTextWriteTimedOut);
      Fail(e);
      throw e;
    }
  }
  return written;
}

WaitResult WaitReadable(TcpConnection* a, TcpConnection* b, int timeoutMs, int wakeFd) {
  // Read-only form of WaitReady; a null connection is left out.
  return WaitReady({a, a != nullptr, false}, {b, b != nullptr, false}, timeoutMs, wakeFd);
}

// Polls up to two connections and an optional wake descriptor in one call. A connection that is
// interrupted or holds buffered bytes is ready at once, which makes the poll a zero-time check of
// the rest. Reports readable and writable sides, a wake, an errno, or timedOut when nothing was
// found.
WaitResult WaitReady(const WaitFor& a, const WaitFor& b, int timeoutMs, int wakeFd) {
  WaitResult result;
  const WaitFor* wants[2] = {&a, &b};
  bool* readable[2] = {&result.aReadable, &result.bReadable};
  bool* writable[2] = {&result.aWritable, &result.bWritable};
  // At most two sockets and the wake descriptor; owner maps each socket slot back to its
  // connection.
  pollfd fds[3];
  int owner[2];
  nfds_t count = 0;
  bool ready = false;
  for (int i = 0; i < 2; ++i) {
    TcpConnection* c = wants[i]->connection;
    if (!c || c->Handle() < 0 || (!wants[i]->read && !wants[i]->write)) continue;
    if (c->Interrupted() || (wants[i]->read && c->BufferedBytes() > 0)) {
      *readable[i] = wants[i]->read;
      *writable[i] = wants[i]->write;
      ready = true;
      continue;
    }
    short events = 0;
    // POLLRDHUP makes the peer's end count as readable, so the next read can report it.
    if (wants[i]->read) events |= static_cast<short>((c->ReadWaitsForWrite() ? POLLOUT : POLLIN) | POLLRDHUP);
    if (wants[i]->write) events |= static_cast<short>(c->WriteWaitsForRead() ? POLLIN : POLLOUT);
    fds[count] = pollfd{c->Handle(), events, 0};
    owner[count] = i;
    ++count;
  }
  // With no socket, no wake descriptor and no limit, poll would block for ever, so the call
  // reports timedOut instead.
  if (!ready && count == 0 && wakeFd < 0 && timeoutMs < 0) {  // nothing could ever wake it
    result.timedOut = true;
    return result;
  }
  const nfds_t sockets = count;
  if (wakeFd >= 0) fds[count++] = pollfd{wakeFd, POLLIN, 0};
  const int timeout = ready ? 0 : timeoutMs;
  const int64_t start = NowMs();
  int r;
  for (;;) {
    // Remaining gives the time left after each EINTR; with no slots, poll only sleeps.
    r = ::poll(count ? fds : nullptr, count, Remaining(timeout, start));
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) {
    result.error = errno;
    return result;
  }
  if (wakeFd >= 0 && (fds[sockets].revents & POLLIN)) result.woken = true;
  count = sockets;
  for (nfds_t k = 0; k < count; ++k) {
    const short got = fds[k].revents;
    if (got == 0) continue;
    const int i = owner[k];
    TcpConnection* c = wants[i]->connection;
    // A hang-up, an error or an invalid descriptor marks both asked directions ready, so the next
    // call reports it.
    const bool broken = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    const short readBits = static_cast<short>((c->ReadWaitsForWrite() ? POLLOUT : POLLIN) | POLLRDHUP);
    if (wants[i]->read && (broken || (got & readBits))) {
      *readable[i] = true;
      // Something came: bytes, a close or an error; the next read tells.
      // Bytes alone leave the peer known to be there.
      c->drained_ = false;
      if (got & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) c->aliveSeen_ = false;
    }
    if (wants[i]->write && (broken || (got & (c->WriteWaitsForRead() ? POLLIN : POLLOUT)))) *writable[i] = true;
  }
  // Also true when poll returned only with events the caller did not ask for.
  result.timedOut =
      !result.aReadable && !result.bReadable && !result.aWritable && !result.bWritable && !result.woken;
  return result;
}

}  // namespace platform
