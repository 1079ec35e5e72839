#pragma once
// TLS as the transport of an outgoing TCP connection: the TCP layer's I/O
// handler runs the handshake in Open() (non-blocking, waiting on the
// direction the library asks for, within the connect time-out) and carries
// every read and write inside TLS. Records are read from the socket several
// at a time, and a read takes every record that arrived, as far as the
// caller's buffer reaches. Bytes the library already holds, decrypted or a
// whole record read ahead, count as readable (Pending), so a wait never
// stalls on them; a part of a record waits for the socket.
//
// After the handshake the server's certificate is checked once more against
// the allow-list; only a checked server leaves Open() without an error. A
// gateway named by a host name is told that name (SNI); one named by an IP
// address is not. The name itself is not checked: the allow-list is.
//
// Only a close_notify, or the end of the TCP stream between two TLS records,
// is the normal end of the stream (read returns 0). Every other failure (a
// record that does not decrypt, a stream cut inside a record, a reset, any
// library error) is an error with the library's reasons, never a closed-peer
// text. The first failure or end of the connection is kept: every later
// read, write and Pending answers with it, so a write cannot hide a failure
// that a read met first.
//
// A renegotiation the server asks for (TLS 1.2) is started and carried by
// reads only: while it is asked for or runs, a write reads instead and takes
// the application data in its way aside for the next read. A write gives
// the library one record at a time, and a record the socket did not take
// whole is given again with its own length, so the library finishes it and
// starts no other. A renegotiation the library puts off while it holds
// read-ahead bytes or such a record counts as readable once it holds
// neither (the next read starts it), never while part of a record still
// waits for the socket.
//
// A hello request that comes while one is put off or a handshake runs
// changes nothing. The library would take one that comes while it puts a
// renegotiation off as the cue to start that at once, past the bytes read
// ahead and the unfinished record, uncounted and with the request still
// noted: its next read or write after that handshake would wait in a
// handshake of its own and refuse the server's data as an unexpected
// record. So the library reads the socket through the transport, which
// hands it a handshake record only as the last record of a read, and none
// while a renegotiation is put off; what follows waits with the transport
// and counts as readable once the library may have it.
//
// The end of the sending side is the close_notify, sent once (a running
// handshake finishes first); reading goes on to the server's own end.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/tcp_connection.h"
#include "sslgateway/server_certs.h"

// Why a handshake was given up when the program it was made for left.
inline constexpr const char* kTextLocalProgramLeft = "TLS handshake: the local program closed its connection";

class TlsIoHandler : public platform::IoHandler {
 public:
  // verified (may be null) is set once the server passed the check. local
  // (may be null) is the program's connection the handshake is made for: it
  // must outlive the handshake. When the program leaves, the handshake is
  // given up at once; a stop that wakes it is a stop, not a server's close.
  TlsIoHandler(std::shared_ptr<const GatewayClientContext> context, std::atomic<bool>* verified,
               platform::TcpConnection* local = nullptr);
  ~TlsIoHandler() override;

  void Open(int fd, const std::string& host, int timeoutMs) override;
  long Read(void* buf, size_t len) override;
  long Write(const void* buf, size_t len) override;
  // May decrypt a record read ahead (SSL_peek), never waits.
  size_t Pending() const override;
  // The close_notify, once everything written before has gone out.
  long EndSending() override;
  void Close(bool notifyPeer) override;
  bool ReadsItsOwnEnd() const override { return true; }

  // The connection's TLS object (null before Open and after Close).
  SSL* Handle() const { return ssl_; }

  // The longest any handshake may wait, in ms, whatever the connect
  // time-out (tests make it short); < 0: the connect time-out alone.
  static void SetHandshakeLimitMs(int ms);

 private:
  // What a failed call of the library means: nullopt when it only has to
  // wait; a closed-peer error for the normal end; any other error with the
  // reasons. Takes the reasons queued on this thread.
  std::optional<platform::TcpError> Classify(int result, const char* what) const;
  // During the handshake: a stop, or the program that left; nullopt while
  // the program is still there.
  std::optional<platform::TcpError> LocalSideEnded() const;
  // Keeps the first failure or end; returns it.
  const platform::TcpError& Remember(const platform::TcpError& error) const;
  // Where the bytes handed to the library stand in the TLS record framing.
  struct Framing {
    std::array<unsigned char, 5> header{};
    size_t headerGot = 0;   // header bytes of the next record seen so far
    size_t recordLeft = 0;  // bytes of the current record still due
    bool BetweenRecords() const { return headerGot == 0 && recordLeft == 0; }
    // Follows the bytes up to the first record whose type `stop` refuses
    // (it sees each type once); how many it followed.
    size_t Follow(const unsigned char* p, size_t n, const std::function<bool(unsigned char type)>& stop);
  };
  long ReadRecord(void* buf, size_t len);
  // Reads for a write that waits for the server's renegotiation: the
  // application data goes aside for the next read. kIoWantWrite when the
  // write can be tried again at once, else what the read waits for.
  long ReadAside();
  // The library's reading side: the socket, read into the library's buffer
  // as it asks, held back as the header says.
  static int ReadSocket(BIO* bio, char* out, size_t len, size_t* got);
  static long ControlSocket(BIO* bio, int cmd, long num, void* ptr);
  // How many of n bytes that follow those handed to the library it may
  // have now.
  size_t MayHandOver(const char* p, size_t n) const;
  // Bytes held back that the library may have now.
  bool HoldsReadable() const { return !held_.empty() && MayHandOver(held_.data(), held_.size()) > 0; }
  // A handshake record is held back from the library.
  bool HoldsBackHandshake() const { return !held_.empty() && MayHandOver(held_.data(), held_.size()) == 0; }
  // The server asked for a renegotiation (hello request) that has not
  // finished yet, or a handshake runs; a write then waits for it. The
  // library does not note a request it declined.
  bool Renegotiating() const { return ossl::SSL_renegotiate_pending(ssl_) == 1 || ossl::SSL_in_init(ssl_) == 1; }
  // Open, no close_notify sent yet, and no failure met: nothing goes after
  // a failure of the connection.
  bool MaySendCloseNotify() const {
    return open_ && !closeNotifySent_ && (!ended_ || ended_->Kind() == platform::TcpErrorKind::ClosedGracefully);
  }
  // A renegotiation asked for that has not started yet.
  bool RenegotiationPutOff() const {
    return ossl::SSL_renegotiate_pending(ssl_) == 1 && ossl::SSL_in_init(ssl_) != 1;
  }

  std::shared_ptr<const GatewayClientContext> context_;
  std::atomic<bool>* verified_;
  platform::TcpConnection* local_;
  SSL* ssl_ = nullptr;
  bool open_ = false;
  // The first failure, or the normal end, of the connection.
  mutable std::optional<platform::TcpError> ended_;
  // Application data read while a write waited.
  std::string aside_;
  // The length of the last write, when the socket did not take its record
  // whole; 0 otherwise.
  size_t unfinished_ = 0;
  bool closeNotifySent_ = false;
  mutable bool closeNotifyRead_ = false;  // the server's end was its close_notify
  int fd_ = -1;
  BIO_METHOD* readMethod_ = nullptr;
  Framing framing_;
  // Read from the socket, not yet handed to the library.
  std::string held_;
  bool socketEnded_ = false;
};

// The line of the negotiated cipher ("name: ...; description: ...; bits:
// ...; version: ..."), "unknown cipher" without a TLS object or cipher.
std::string CipherDescription(SSL* ssl);
