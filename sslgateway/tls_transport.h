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
// the allow-list; only a checked server leaves Open() without an error.
//
// A peer that closes the TCP connection without a TLS close_notify ends the
// stream like a plain close (read returns 0): it is the normal end of a
// session, not a failure.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/tcp_connection.h"
#include "sslgateway/server_certs.h"

class TlsIoHandler : public platform::IoHandler {
 public:
  // verified (may be null) is set once the server passed the check.
  TlsIoHandler(std::shared_ptr<const GatewayClientContext> context, std::atomic<bool>* verified);
  ~TlsIoHandler() override;

  void Open(int fd, const std::string& host, int timeoutMs) override;
  long Read(void* buf, size_t len) override;
  long Write(const void* buf, size_t len) override;
  // May decrypt a record read ahead (SSL_peek), never waits.
  size_t Pending() const override;
  void Close(bool notifyPeer) override;

  // The connection's TLS object (null before Open and after Close).
  SSL* Handle() const { return ssl_; }

  // The longest any handshake may wait, in ms, whatever the connect
  // time-out (tests make it short); < 0: the connect time-out alone.
  static void SetHandshakeLimitMs(int ms);

 private:
  [[noreturn]] void Throw(int result, const char* what);
  long ReadRecord(void* buf, size_t len);

  std::shared_ptr<const GatewayClientContext> context_;
  std::atomic<bool>* verified_;
  SSL* ssl_ = nullptr;
  bool open_ = false;
  // What a read met after it had bytes to return; the next read gives it.
  std::optional<platform::TcpError> deferredError_;
  bool deferredEnd_ = false;
};

// The line of the negotiated cipher ("name: ...; description: ...; bits:
// ...; version: ..."), "unknown cipher" without a TLS object or cipher.
std::string CipherDescription(SSL* ssl);
