#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace platform {

namespace {

std::mutex gHookMutex;
std::function<void(const std::string&)>& Hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void RunConnectHook(const std::string& localIp) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = Hook();
  }
  if (hook) hook(localIp);
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

}  // namespace

void SetOutgoingConnectHook(std::function<void(const std::string& localIp)> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  Hook() = std::move(hook);
}

void TcpClient::DoStatus(const std::string& text) {
  if (OnStatus) OnStatus(text);
}

void TcpClient::DoDisconnected() {
  if (OnDisconnected) OnDisconnected();
}

void TcpClient::Connect(const std::string& host, uint16_t port) {
  host_ = host;
  port_ = port;
  Connect();
}

void TcpClient::Connect() {
  if (Handle() >= 0) {
    if (Connected()) throw TcpError(TcpErrorKind::AlreadyConnected, kTextAlreadyConnected);
    CloseSocket(false);  // left over from a peer that closed or failed
  }
  if (Interrupted()) throw TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully);
  if (host_.empty()) throw TcpError(TcpErrorKind::Resolve, kTextNoHost);
  const int64_t start = NowMs();

  DoStatus("Resolving hostname " + host_ + ".");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
  if (rc != 0) {
    const int err = rc == EAI_SYSTEM ? errno : 0;
    throw TcpError(TcpErrorKind::Resolve, rc == EAI_SYSTEM ? SocketErrorText(err) : ::gai_strerror(rc), err);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  // Each address in turn, within the one time-out; the last failure counts.
  std::optional<TcpError> last;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int left = connectTimeoutMs_;
    if (connectTimeoutMs_ >= 0) {
      const int64_t spent = NowMs() - start;
      if (spent >= connectTimeoutMs_ && last) break;
      left = spent <= 0 ? connectTimeoutMs_ : static_cast<int>(std::max<int64_t>(0, connectTimeoutMs_ - spent));
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    try {
      ConnectTo(ai->ai_addr, ai->ai_addrlen, ip, left);
      last.reset();
      break;
    } catch (const TcpError& e) {
      last = e;
      if (Interrupted() || e.Kind() == TcpErrorKind::ClosedGracefully) break;
    }
  }
  if (last) throw *last;
  if (Handle() < 0) throw TcpError(TcpErrorKind::Resolve, "No address for " + host_ + ".");

  // The handler gets what is left of the time-out (a TLS handshake).
  int left = connectTimeoutMs_;
  if (connectTimeoutMs_ >= 0) {
    const int64_t spent = NowMs() - start;
    left = spent <= 0 ? connectTimeoutMs_ : static_cast<int>(std::max<int64_t>(1, connectTimeoutMs_ - spent));
  }
  RunConnectHook(LocalIpOf(Handle()));
  OpenSocket(Handle(), host_, left);
  DoStatus("Connected.");
  if (OnConnected) OnConnected();
}

void TcpClient::ConnectTo(const void* addr, unsigned addrLen, const std::string& ipText, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw TcpErrorFromErrno(errno);
  SetConnectingSocket(fd);  // from here a stop can wake the wait
  DoStatus("Connecting to " + ipText + ".");
  auto fail = [this](const TcpError& e) {
    CloseSocket(false);
    throw e;
  };
  int r;
  do {
    r = ::connect(fd, static_cast<const sockaddr*>(addr), addrLen);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EINPROGRESS) fail(TcpErrorFromErrno(errno));
  if (r != 0) {
    // A shutdown() that came before connect() started is lost on the socket,
    // so the wait goes in slices that look at the interrupt flag. The time
    // spent is counted from the slices, not from the clock.
    constexpr int kSliceMs = 100;
    int left = timeoutMs;
    int ready = 0;
    for (;;) {
      if (Interrupted()) fail(TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully));
      const int slice = left < 0 ? kSliceMs : std::min(left, kSliceMs);
      ready = WaitFd(fd, POLLOUT, slice);
      if (ready != 0) break;
      if (left >= 0) {
        left -= slice;
        if (left <= 0) fail(TcpError(TcpErrorKind::ConnectTimeout, kTextConnectTimedOut));
      }
    }
    if (ready < 0) fail(TcpErrorFromErrno(errno));
    if (Interrupted()) fail(TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) fail(TcpErrorFromErrno(err));
  }
  if (Interrupted()) fail(TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully));
}

}  // namespace platform
