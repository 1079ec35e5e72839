/*
 * Thin wrappers over Linux socket calls for the TCP layer: turning errno values into TcpError with
 * the header's fixed texts, a poll wait that survives signals, the kernel's queue sizes and
 * connection state, an abortive close, buffer and Nagle options, and the local and peer address as
 * text. Each function works on a raw descriptor and keeps no state of its own. The option setters
 * return the errno value instead of throwing.
 */
#include "platform/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace platform {

// An exact match: a message that only contains one of the two texts does not count.
bool IsClosedPeerMessage(const std::string& message) {
  return message == kTextClosedGracefully || message == kTextConnectionReset;
}

std::string SocketErrorText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // A null result gives the fallback text, e.g. err 9999 yields "Unknown error 9999".
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

// EPIPE maps to the graceful-close kind, not a reset. The errno stays in OsError, which lets
// callers tell this from a closed error built without one.
TcpError TcpErrorFromErrno(int err) {
  switch (err) {
    case ECONNRESET:
      return TcpError(TcpErrorKind::ConnectionReset, kTextConnectionReset, err);
    case EPIPE:
      return TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully, err);
    case ECONNREFUSED:
      return TcpError(TcpErrorKind::ConnectionRefused, kTextConnectionRefused, err);
    case ENOTCONN:
      return TcpError(TcpErrorKind::NotConnected, kTextNotConnected, err);
    default:
      return TcpError(TcpErrorKind::Other, SocketErrorText(err), err);
  }
}

int WaitFd(int fd, short events, int timeoutMs) {
  const int64_t start = timeoutMs > 0 ? NowMs() : 0;
  int left = timeoutMs;
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left);
    // Returns the requested events when revents is empty, so a positive poll result never reads as
    // a time-out.
    if (r > 0) return p.revents ? p.revents : events;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeoutMs > 0) {
      const int64_t spent = NowMs() - start;
      // Example: timeoutMs 1000, a signal after 300 ms: the next poll gets 700; past 1000 it gets
      // 0 and polls once more. A zero or negative timeout is passed again unchanged.
      left = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
    }
  }
}

long UnsentBytes(int fd) {
  int n = 0;
  // -1 separates a closed descriptor or a failed ioctl from an empty queue.
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

long UnreadBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCINQ, &n) != 0) return -1;
  return n;
}

void ResetOnClose(int fd) {
  // Linger on with zero time makes close() drop unsent data and send a reset; the setsockopt
  // result is not checked.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void AbortConnection(int fd) {
  if (fd < 0) return;
  ResetOnClose(fd);
  // A connect to no address disconnects at once: a reset goes out (never a
  // FIN, as a shutdown would send) and every poll on the socket wakes.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  // If the disconnect is refused, shutting both directions still wakes the waits on the socket.
  if (::connect(fd, &none, sizeof none) != 0) ::shutdown(fd, SHUT_RDWR);
}

bool ConnectionOver(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A closed descriptor or a failed query reads as not over.
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

int GetSocketBufferSize(int fd, int option, int& size) {
  int value = 0;
  socklen_t len = sizeof value;
  // size is written only on success and otherwise keeps the caller's value.
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return errno;
  size = value;
  return 0;
}

int SetSocketBufferSize(int fd, int option, int size) {
  if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) return errno;
  return 0;
}

int SetNoDelay(int fd, bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return errno;
  return 0;
}

namespace {

// Shared by the four address getters: peer picks getpeername over getsockname, and ip or port may
// be null to fill only the other. Any family other than IPv4 or IPv6, or a failed call, returns
// false and leaves both outputs untouched.
bool AddressOf(int fd, bool peer, std::string* ip, uint16_t* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    // If inet_ntop fails, ip keeps what it held, while the port is still set.
    if (ip && ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) *ip = text;
    if (port) *port = ntohs(in->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (ip && ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) *ip = text;
    if (port) *port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace

// Failures leave the defaults, so callers get "" or port 0 instead of an error.
std::string LocalIpOf(int fd) {
  std::string ip;
  AddressOf(fd, false, &ip, nullptr);
  return ip;
}

uint16_t LocalPortOf(int fd) {
  uint16_t port = 0;
  AddressOf(fd, false, nullptr, &port);
  return port;
}

std::string PeerIpOf(int fd) {
  std::string ip;
  AddressOf(fd, true, &ip, nullptr);
  return ip;
}

uint16_t PeerPortOf(int fd) {
  uint16_t port = 0;
  AddressOf(fd, true, nullptr, &port);
  return port;
}

}  // namespace platform
