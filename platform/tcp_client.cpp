#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace platform {

namespace {

std::mutex gHookMutex;
// Never destroyed, nor is the resolver below: connecting threads read them
// until the process has stopped them.
std::function<void(const std::string&)>& Hook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void RunConnectHook(const std::string& localIp) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = Hook();
  }
  if (hook) hook(localIp);
}

std::mutex gResolverMutex;
NameResolver& Resolver() {
  static auto* resolver = new NameResolver;
  return *resolver;
}

int SystemResolve(const std::string& host, const std::string& service, addrinfo** found) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  return ::getaddrinfo(host.c_str(), service.c_str(), &hints, found);
}

// One name lookup, shared by the thread that runs it and the one that waits.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  int err = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found) ::freeaddrinfo(found);
  }
};

constexpr int kResolveSliceMs = 100;

void FreeAddrInfo(addrinfo* p) {
  if (p) ::freeaddrinfo(p);
}

}  // namespace

void SetNameResolver(NameResolver resolver) {
  std::lock_guard<std::mutex> lock(gResolverMutex);
  Resolver() = std::move(resolver);
}

// A lookup cannot be woken: it runs on a thread of its own that nobody
// waits for, and the connecting thread leaves it when it is interrupted.
std::unique_ptr<addrinfo, void (*)(addrinfo*)> TcpClient::Resolve() {
  NameResolver resolve;
  {
    std::lock_guard<std::mutex> lock(gResolverMutex);
    resolve = Resolver();
  }
  if (!resolve) resolve = SystemResolve;
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, resolve, host = host_, service = std::to_string(port_)] {
    addrinfo* found = nullptr;
    const int rc = resolve(host, service, &found);
    const int err = errno;
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->rc = rc;
    lookup->err = err;
    lookup->found = found;
    lookup->finished = true;
    lookup->done.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to spare: resolve here
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->done.wait_for(lock, std::chrono::milliseconds(kResolveSliceMs), [&] { return lookup->finished; })) {
    if (Interrupted()) throw TcpError(TcpErrorKind::ClosedGracefully, kTextClosedGracefully);
  }
  if (lookup->rc != 0) {
    const int err = lookup->rc == EAI_SYSTEM ? lookup->err : 0;
    throw TcpError(TcpErrorKind::Resolve, lookup->rc == EAI_SYSTEM ? SocketErrorText(err) : ::gai_strerror(lookup->rc),
                   err);
  }
  return {std::exchange(lookup->found, nullptr), FreeAddrInfo};
}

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
  const auto list = Resolve();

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
