#pragma once
// Low-level pieces of the TCP layer: the error type with its fixed texts,
// waiting on a descriptor, socket buffer sizes and addresses.
//
// The fixed texts are part of the interface: callers compare the message of a
// failed read or write against the two closed-peer texts so that a normal end
// of a connection never reaches the user.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

inline constexpr const char* kTextClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* kTextConnectionReset = "Connection reset by peer.";
inline constexpr const char* kTextReadTimedOut = "Read timed out.";
inline constexpr const char* kTextWriteTimedOut = "Write timed out.";
inline constexpr const char* kTextConnectionRefused = "Connection refused.";
inline constexpr const char* kTextConnectTimedOut = "Connect timed out.";
inline constexpr const char* kTextNotConnected = "Not Connected";
inline constexpr const char* kTextAlreadyConnected = "Already connected.";
inline constexpr const char* kTextMaxLineLength = "Max line length exceeded.";
inline constexpr const char* kTextNoExecuteHandler = "You must have an OnExecute event.";
inline constexpr const char* kTextNoHost = "No host name given.";

enum class TcpErrorKind {
  ClosedGracefully,   // the peer closed its side (also: the connection was interrupted by a stop)
  ConnectionReset,    // the peer reset the connection
  ReadTimeout,        // nothing (or not enough) arrived in time
  WriteTimeout,       // the peer did not take the bytes in time (the connection is then unusable)
  ConnectionRefused,  // nobody listens at the address
  ConnectTimeout,     // the connect did not complete in time
  NotConnected,       // an operation on a connection that is not open
  AlreadyConnected,   // connect on an open connection
  LineTooLong,        // a line exceeds the maximum length
  Resolve,            // the host name cannot be resolved
  Bind,               // a listener cannot bind or listen
  Other,              // any other system or handler failure
};

class TcpError : public std::runtime_error {
 public:
  TcpError(TcpErrorKind kind, const std::string& message, int osError = 0)
      : std::runtime_error(message), kind_(kind), osError_(osError) {}
  TcpErrorKind Kind() const noexcept { return kind_; }
  int OsError() const noexcept { return osError_; }  // errno, 0 when none
  // The peer went away in the ordinary way (closed or reset).
  bool IsClosedPeer() const noexcept {
    return kind_ == TcpErrorKind::ClosedGracefully || kind_ == TcpErrorKind::ConnectionReset;
  }

 private:
  TcpErrorKind kind_;
  int osError_;
};

// True for the two closed-peer texts.
bool IsClosedPeerMessage(const std::string& message);

// The system's text for an errno value.
std::string SocketErrorText(int err);

// The error for a failed socket call: ECONNRESET gives the reset text, EPIPE
// (writing after the peer or a stop closed the connection) the closed text,
// ECONNREFUSED the refused text, anything else the system's text.
TcpError TcpErrorFromErrno(int err);

// poll() on one descriptor; timeoutMs < 0 waits for ever. Returns the revents
// (> 0), 0 on time-out, -1 on error (errno set). EINTR is retried.
int WaitFd(int fd, short events, int timeoutMs);

// SO_RCVBUF / SO_SNDBUF. Return 0 on success, else the errno value.
int GetSocketBufferSize(int fd, int option, int& size);
int SetSocketBufferSize(int fd, int option, int size);
// Nagle's algorithm off (on = true) or on. Returns 0 or the errno value.
int SetNoDelay(int fd, bool on);
// Bytes written to the socket that the peer has not taken yet (TCP: not
// acknowledged, the end of a shut sending side included); -1 when unknown.
long UnsentBytes(int fd);
// Bytes received on the socket and not read yet; -1 when unknown.
long UnreadBytes(int fd);
// Bytes of the connection the peer has acknowledged so far (its end
// counts as one, once taken); -1 when the system does not tell.
int64_t BytesAcked(int fd);
// The socket's close then resets the connection (RST) instead of ending it
// in order, so the peer can tell a stream cut short from a whole one.
void ResetOnClose(int fd);
// Resets the connection now (RST, no FIN before it) and wakes every wait on
// the socket; later calls on it fail. The descriptor stays open.
void AbortConnection(int fd);
// The connection is over at the TCP level: reset, or both ends exchanged
// and acknowledged. False while it may still move, or when unknown.
bool ConnectionOver(int fd);

// Addresses of a socket as dotted text and port; empty / 0 when unknown.
std::string LocalIpOf(int fd);
uint16_t LocalPortOf(int fd);
std::string PeerIpOf(int fd);
uint16_t PeerPortOf(int fd);

}  // namespace platform
