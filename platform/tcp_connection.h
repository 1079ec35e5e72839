#pragma once
// One TCP connection (outgoing or accepted) with its byte transport.
//
// The transport is an IoHandler: plain socket calls by default; a TLS handler
// runs its handshake in Open() and wraps reads and writes, and reports the
// bytes it already holds decoded (Pending) so that waiting counts them as
// readable. The socket is non-blocking underneath; every wait is a poll()
// with the connection's time-out, so a stop (Interrupt) wakes it at once.
//
// A connection is used by one thread at a time; only Interrupt() may be
// called from another thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "platform/clock.h"
#include "platform/socket_util.h"

namespace platform {

class TcpServer;
class StallWatch;
struct WaitResult;
struct WaitFor;

// The end of a stream that is not whole: the peer still gets every byte
// handed over, then a reset instead of an orderly end (and no TLS
// close_notify), so it can tell the stream was cut.
struct CutAfter {
  std::string why;        // empty: the end is orderly
  std::size_t lost = 0;   // bytes known lost before the hand-over, counted in the cut's line
  bool quiet = false;     // the peer ended first: the reset gets no line
};

// What an IoHandler read or write may answer instead of a byte count.
inline constexpr long kIoWantRead = -1;   // wait until the socket is readable, then call again
inline constexpr long kIoWantWrite = -2;  // wait until the socket is writable, then call again

class IoHandler {
 public:
  virtual ~IoHandler() = default;
  // The socket is connected (non-blocking). host is the name connected to
  // (empty for an accepted connection). A TLS handler runs its handshake
  // here, waiting at most timeoutMs (< 0: no limit) with WaitFd. Throws
  // TcpError on failure.
  virtual void Open(int fd, const std::string& host, int timeoutMs) = 0;
  // Reads up to len bytes without waiting: > 0 bytes, 0 when the peer closed
  // the stream, kIoWantRead / kIoWantWrite when it must wait. Throws TcpError.
  virtual long Read(void* buf, size_t len) = 0;
  // Writes up to len bytes without waiting: > 0 bytes written, or kIoWant*.
  // Throws TcpError.
  virtual long Write(const void* buf, size_t len) = 0;
  // The same over several pieces in order (count > 0, the first not empty).
  // By default the first piece alone; a transport that can gather them into
  // one call does.
  virtual long ReadV(const iovec* iov, int count) { return Read(iov[0].iov_base, iov[0].iov_len); }
  virtual long WriteV(const iovec* iov, int count) { return Write(iov[0].iov_base, iov[0].iov_len); }
  // Bytes already received and held inside the handler.
  virtual size_t Pending() const { return 0; }
  // Only a read can tell how the peer ended (TLS: a close_notify or the end
  // between two records, or a cut): Connected() leaves the socket to it.
  virtual bool ReadsItsOwnEnd() const { return false; }
  // Ends the transport's own sending side after what was written (a TLS
  // close_notify) without waiting: 1 once that is out, kIoWantRead or
  // kIoWantWrite when it must wait. Reading goes on. Must not throw.
  virtual long EndSending() { return 1; }
  // Just before the socket is closed; notifyPeer asks for an orderly close
  // (a TLS close_notify), sent without waiting. Must not throw.
  virtual void Close(bool notifyPeer) {}
};

// Plain socket calls (recv/send with MSG_NOSIGNAL).
class PlainIoHandler : public IoHandler {
 public:
  void Open(int fd, const std::string& host, int timeoutMs) override { fd_ = fd; }
  long Read(void* buf, size_t len) override;
  long Write(const void* buf, size_t len) override;
  long ReadV(const iovec* iov, int count) override;
  long WriteV(const iovec* iov, int count) override;
  void Close(bool notifyPeer) override { fd_ = -1; }

 private:
  int fd_ = -1;
};

// Time-out arguments of the read calls.
inline constexpr int kUseReadTimeout = -2;  // the connection's ReadTimeout
inline constexpr int kNoTimeout = -1;       // wait for ever (a stop still wakes it)
inline constexpr size_t kDefaultMaxLineLength = 16384;

class TcpConnection {
 public:
  // server: the listener that accepted the connection; null for clients.
  explicit TcpConnection(TcpServer* server = nullptr);
  virtual ~TcpConnection();  // closes the socket without notifications
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  TcpServer* Server() const { return server_; }

  // The transport; set before connecting. Null restores the plain one.
  void SetIoHandler(std::unique_ptr<IoHandler> handler);
  IoHandler* GetIoHandler() const { return handler_.get(); }

  // Takes over a connected socket (made non-blocking here) and opens the
  // transport on it. Throws TcpError (the socket is then closed).
  void Adopt(int fd);

  // Open, not interrupted, and not closed by the peer, or still holding
  // received bytes. Notices a closed or reset peer without reading.
  bool Connected();
  // Connected() without a look at the socket when the last read on it
  // already told (it brought bytes or found none waiting) and no wait has
  // reported the socket since: a close after that is found by the next read.
  bool StillConnected();
  // Closes the socket (notifyPeer: orderly close of the transport). Harmless
  // when not connected. Received bytes still buffered are dropped.
  void Disconnect(bool notifyPeer = true);
  // Ends the connection after unsent and what was written before have
  // reached the peer (see Delivery): the peer took everything, closed, or
  // took nothing for stallLimitMs (kNoTimeout: no limit). An accepted
  // connection hands its socket to its listener's closer, which ends it on
  // a thread of its own, also beyond the listener's stop; this object is
  // closed on return. Any other connection ends it here, or at an
  // interrupt. An interrupted or failed connection is cut at once: a reset
  // (the listener reports what it did not deliver). cutAfter: the stream
  // is not whole, and its end is a reset once the peer has taken it all.
  void CloseWhenDelivered(int stallLimitMs, std::string unsent = {}, CutAfter cutAfter = {});
  // Ends the sending side after everything written so far (the transport's
  // end first, then the TCP end); reading goes on. False while the
  // transport must wait (WriteWaitsForRead tells for what); true once done.
  // Throws TcpError for a connection that cannot be used.
  bool EndSending();

  // Thread-safe: cuts the connection (its close is then a reset), wakes
  // every blocked call and makes every later call fail as a closed
  // connection. Sticky for the object.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }
  // Thread-safe: the peer has closed or reset the connection, or it is
  // closed or interrupted here. Reads nothing.
  bool PeerGone();

  int Handle() const { return fd_; }  // the socket, -1 when closed
  // Addresses noted when the connection opened; kept after it closes.
  const std::string& LocalAddress() const { return localIp_; }
  uint16_t LocalPort() const { return localPort_; }
  const std::string& PeerAddress() const { return peerIp_; }
  uint16_t PeerPort() const { return peerPort_; }

  // Read time-out in ms for every read that waits (kNoTimeout: none).
  void SetReadTimeout(int ms) { readTimeoutMs_ = ms; }
  int ReadTimeout() const { return readTimeoutMs_; }
  // Time limit in ms of one Write call without progress (kNoTimeout: none):
  // while the peer takes bytes, the write goes on. A write that runs out of
  // it fails with kTextWriteTimedOut and leaves the connection failed: part
  // of the bytes may have gone.
  void SetWriteTimeout(int ms) { writeTimeoutMs_ = ms; }
  int WriteTimeout() const { return writeTimeoutMs_; }
  // The clock that limit counts on: the system clock unless given another
  // (which must outlive the writes). The waits stay real.
  void SetWriteClock(Clock& clock) { writeClock_ = &clock; }

  // Received bytes held here or inside the handler, readable without waiting.
  size_t BufferedBytes() const;
  // The last read without waiting found that the transport must send before
  // it can read on (a TLS renegotiation or key update): a wait for reading
  // waits for the socket to take bytes instead.
  bool ReadWaitsForWrite() const { return readWaitsForWrite_; }
  // The last read without waiting emptied the socket (it brought fewer
  // bytes than asked, or none), and no wait has reported the socket since:
  // a read now would most likely find nothing. Buffered bytes still count.
  bool Drained() const { return drained_ && BufferedBytes() == 0; }
  // A write may still go out: open, not interrupted, and no write has met
  // a failure or a peer that closed or reset.
  bool TakesWrites() const { return fd_ >= 0 && !interrupted_ && !failure_ && !writeEnd_; }
  // The last write without waiting stopped because the transport must read
  // first (a TLS renegotiation): a wait for writing waits for reading.
  bool WriteWaitsForRead() const { return writeWaitsForRead_; }
  // A failure met outside this object (bytes that waited too long in an
  // Outbox) ends the connection as its own failure would: every later call
  // fails with it.
  void FailWith(const TcpError& error) { Fail(error); }
  // Why the connection cannot be used any more: the failure it met, or the
  // closed error once the peer closed it; empty while it is usable.
  std::optional<TcpError> EndReason() const;

  // Reads up to the terminator (not returned). With the terminator "\n" a CR
  // before it is dropped too. A line longer than maxLength (0: the default),
  // or more bytes without a terminator than such a line can have, fails with
  // kTextMaxLineLength and leaves the bytes in the buffer. A time-out fails
  // with kTextReadTimedOut; a closed peer before the terminator with
  // kTextClosedGracefully (the partial line stays buffered).
  std::string ReadLn(std::string_view terminator = "\n", int timeoutMs = kUseReadTimeout,
                     size_t maxLength = kDefaultMaxLineLength);
  // Up to max bytes that are there now, without waiting; 0 when none. A
  // closed peer with nothing left fails with kTextClosedGracefully.
  size_t ReadAvailable(void* buf, size_t max);
  // The same into several pieces in order (one system call for a plain
  // socket); the pieces fill one after another.
  size_t ReadAvailable(const iovec* iov, int count);
  std::string ReadAvailable(size_t max);  // at most 64 KiB a call
  // Exactly n bytes, waiting at most timeoutMs in all; on a time-out nothing
  // is consumed.
  void ReadExact(void* buf, size_t n, int timeoutMs = kUseReadTimeout);
  std::string ReadExact(size_t n, int timeoutMs = kUseReadTimeout);
  // All of it; waits while the peer does not read, at most WriteTimeout()
  // without progress (a stop wakes it). A peer that closed or reset fails
  // this and every later write, not the reads of what it sent before.
  void Write(const void* data, size_t len);
  void Write(std::string_view data) { Write(data.data(), data.size()); }
  // All the pieces in order, gathered into as few system calls as the
  // transport allows; waits like Write.
  void Write(const iovec* iov, int count);
  // As much of the pieces, in order, as the transport takes now without
  // waiting; the bytes written (0 when it must wait). Fails like Write.
  size_t WriteSome(const iovec* iov, int count);

 protected:
  // Opens the transport on a socket connected to host: notes the addresses,
  // installs the handler, runs its Open. Throws (the socket is then closed).
  void OpenSocket(int fd, const std::string& host, int timeoutMs);
  // Stores a socket being connected so Interrupt can reach it; throws the
  // closed error when an interrupt came first (the socket is then closed).
  void SetConnectingSocket(int fd);
  // Closes the socket without notifications.
  void CloseSocket(bool notifyPeer);
  virtual void DoStatus(const std::string& text) {}
  virtual void DoDisconnected() {}

 private:
  void ThrowIfUnusable() const;
  bool FillBuffer(int timeoutMs);  // one read into the buffer; false on time-out
  // The end of a read without waiting that asked for `asked` bytes: n > 0
  // bytes, 0 for a closed peer (throws), or kIoWant*.
  size_t AfterRead(long n, size_t asked);
  // Writes the pieces (changing them as they go): all of them, waiting at
  // most the write time-out without progress; without a watch, what the
  // transport takes now. The bytes written.
  size_t WritePieces(iovec* left, int count, StallWatch* stall);
  size_t WriteBatches(const iovec* iov, int count, StallWatch* stall);
  void Fail(const TcpError& error);
  // The read met the end of the stream: the peer's orderly end, or a reset
  // a write has already met.
  void PeerEndRead();
  int EffectiveTimeout(int timeoutMs) const { return timeoutMs == kUseReadTimeout ? readTimeoutMs_ : timeoutMs; }

  TcpServer* server_;
  std::unique_ptr<IoHandler> handler_;
  std::atomic<int> fd_{-1};
  std::mutex fdMutex_;  // guards closing the socket against Interrupt
  std::atomic<bool> interrupted_{false};
  bool peerClosed_ = false;
  std::optional<TcpError> failure_;  // a reset or other fatal error, repeated by later calls
  // A write found the peer closed or reset: later writes fail with it, while
  // reads still take what the peer sent before and meet its end themselves.
  std::optional<TcpError> writeEnd_;
  std::string inbuf_;
  bool readWaitsForWrite_ = false;
  bool writeWaitsForRead_ = false;
  bool drained_ = false;    // see Drained()
  bool sendingEnded_ = false;
  bool aliveSeen_ = false;  // the last read found the peer still there
  friend WaitResult WaitReady(const WaitFor& a, const WaitFor& b, int timeoutMs, int wakeFd);
  int readTimeoutMs_ = kNoTimeout;
  int writeTimeoutMs_ = kNoTimeout;
  Clock* writeClock_ = &SystemClock();
  std::string localIp_, peerIp_;
  uint16_t localPort_ = 0, peerPort_ = 0;
};

// Which of two connections can be read or written without blocking.
struct WaitResult {
  bool aReadable = false;
  bool bReadable = false;
  bool aWritable = false;
  bool bWritable = false;
  bool timedOut = false;
  bool woken = false;  // the wake descriptor became readable
  int error = 0;  // errno of a failed poll(), 0 otherwise
};

// What a wait waits for on one connection.
struct WaitFor {
  TcpConnection* connection = nullptr;
  bool read = false;
  bool write = false;
};

// Waits at most timeoutMs (0: just looks; < 0: no limit) until a or b is
// readable, or wakeFd (when not -1) is. A null or closed connection is left out; with neither left the
// call sleeps the time-out like select() without sockets (no limit: returns).
// Bytes already buffered (in the connection or its handler) count as readable
// and end the wait at once; so do a closed or failed socket and an
// interrupted connection, so the next read notices. A connection whose
// transport must send before it reads on (ReadWaitsForWrite) counts as
// readable as soon as its socket takes bytes. A connection reported here is
// no longer Drained().
WaitResult WaitReadable(TcpConnection* a, TcpConnection* b, int timeoutMs, int wakeFd = -1);
// The same with a choice of directions for each connection: one that is
// waited for in neither is left out. Writable means its socket takes bytes
// (or, while its transport must read before it writes on, that it can be
// read). A failed or closed socket that is waited for ends the wait too.
WaitResult WaitReady(const WaitFor& a, const WaitFor& b, int timeoutMs, int wakeFd = -1);

}  // namespace platform
