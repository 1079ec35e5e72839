/*
 * Runs a TCP listener on the loopback address and gives each accepted connection its own thread.
 * Start binds and listens, makes two eventfds (wakeFd_ wakes the listener for a stop or a finished
 * worker, stopWakeFd_ is signalled when a stop is requested) and starts ListenLoop. AcceptOne
 * adopts each new socket, applies the connection limit, builds a TcpContext and starts
 * RunConnection on a new Worker. RunConnection calls the handlers in order, then releases its
 * context, marks the worker finished and wakes the listener, which joins it. mutex_ guards
 * workers_ and their contexts; runMutex_ keeps Start and the stops apart.
 */
#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/clock.h"

namespace platform {

namespace {

constexpr int kListenBacklog = 15;

// Adds one to the eventfd counter, which makes a poll() on it readable; an interrupted write is
// retried.
void Signal(int fd) {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

// ---- TcpContext ----

TcpContext::TcpContext(std::unique_ptr<TcpConnection> connection) : connection_(std::move(connection)) {}

TcpContext::~TcpContext() = default;

// The flag is set under the same lock as LinkConnection, so a connection linked after this call is
// interrupted at once and none slips through.
void TcpContext::Interrupt() {
  std::lock_guard<std::mutex> lock(linkMutex_);
  interrupted_ = true;
  if (connection_) connection_->Interrupt();
  // Linked pointers are called here, so a connection must be unlinked before it is destroyed.
  for (TcpConnection* c : linked_) c->Interrupt();
}

void TcpContext::LinkConnection(TcpConnection* connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> lock(linkMutex_);
  linked_.push_back(connection);
  if (interrupted_) connection->Interrupt();
}

void TcpContext::UnlinkConnection(TcpConnection* connection) {
  std::lock_guard<std::mutex> lock(linkMutex_);
  // Removes every entry for that pointer; an unknown pointer changes nothing.
  linked_.erase(std::remove(linked_.begin(), linked_.end(), connection), linked_.end());
}

// ---- TcpServer ----

std::string MaxConnectionsExceededText(int maxConnections, const std::string& peerIp, uint16_t peerPort) {
  return "Max [" + std::to_string(maxConnections) + "] connections exceeded: " + peerIp + "." +
         std::to_string(peerPort);
}

TcpServer::TcpServer() = default;

void TcpServer::SetStopRequested(bool value) {
  // The flag is set before the signal, so a thread woken by the eventfd already sees it.
  stopRequested_ = value;
  const int fd = stopWakeFd_;
  if (value && fd >= 0) Signal(fd);
}

void TcpServer::ReportCut(DeliveryKind kind, const std::string& why, size_t undelivered) const {
  if (!OnDeliveryCut) return;
  // An exception from the handler is swallowed, so a report never stops the caller.
  try {
    OnDeliveryCut(DeliveryCutLine(kind, why, undelivered));
  } catch (...) {
  }
}

void TcpServer::CloseWhenDelivered(int fd, std::string unsent, int stallLimitMs, CutAfter cutAfter) {
  // Accepted sockets go to the closer by descriptor, with no delivery marks.
  closer_->Take(fd, std::move(unsent),
                DeliveryTerms{stallLimitMs, DeliveryKind::Accepted, OnDeliveryCut, {}, std::move(cutAfter)});
}

void TcpServer::CloseOutgoingWhenDelivered(std::unique_ptr<TcpConnection> connection, std::string unsent,
                                           int stallLimitMs, std::vector<DeliveryMark> marks) {
  // A null connection is ignored; outgoing ones carry marks but no CutAfter.
  if (!connection) return;
  closer_->Take(std::move(connection), std::move(unsent),
                DeliveryTerms{stallLimitMs, DeliveryKind::Outgoing, OnDeliveryCut, std::move(marks), {}});
}

// Stop joins every thread, so destruction waits for all connections.
TcpServer::~TcpServer() { Stop(); }

void TcpServer::DoLogging(const std::string& text) {
  if (OnLogging) OnLogging(text);
}

size_t TcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // RunConnection clears the context before it sets finished, so an ending worker not yet reaped
  // no longer counts.
  return static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->context != nullptr; }));
}

size_t TcpServer::EndingInOrderCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const auto& w) {
    return w->context != nullptr && (w->context->EndingInOrder() || w->context->Executing());
  }));
}

// A connection whose peer has gone no longer counts against the limit,
// though its thread may still be ending: a program that reconnects at once
// is taken.
size_t TcpServer::OpenConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const auto& w) {
    // A worker without a connection or whose peer is gone does not count towards maxConnections_.
    return w->context != nullptr && w->context->Connection() != nullptr && !w->context->Connection()->PeerGone();
  }));
}

void TcpServer::Start() {
  std::lock_guard<std::mutex> run(runMutex_);
  // A second Start while running does nothing; without OnExecute nothing is opened.
  if (active_) return;
  if (!OnExecute) throw TcpError(TcpErrorKind::Other, kTextNoExecuteHandler);

  const std::string where = "127.0.0.1:" + std::to_string(defaultPort_);
  // Non-blocking, so an accept after poll() returns at once if the pending connection has gone.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    throw TcpError(TcpErrorKind::Bind, "Could not create socket: " + SocketErrorText(err), err);
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(defaultPort_);
  // Only the loopback address is bound; where names it in error texts.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    throw TcpError(TcpErrorKind::Bind, "Could not bind socket " + where + ": " + SocketErrorText(err), err);
  }
  if (::listen(fd, kListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    throw TcpError(TcpErrorKind::Bind, "Could not listen on " + where + ": " + SocketErrorText(err), err);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The second eventfd is tried only when the first succeeded; errno then belongs to whichever
  // call failed.
  const int stopWake = wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopWake < 0) {
    const int err = errno;
    ::close(fd);
    if (wake >= 0) ::close(wake);
    throw TcpError(TcpErrorKind::Other, SocketErrorText(err), err);
  }
  listenFd_ = fd;
  wakeFd_ = wake;
  stopWakeFd_ = stopWake;
  boundPort_ = LocalPortOf(fd);
  // Both flags are cleared before the thread starts, so a previous stop does not end the new loop.
  stopping_ = false;
  stopRequested_ = false;
  try {
    listener_ = std::thread(&TcpServer::ListenLoop, this);
  } catch (const std::system_error& e) {
    ::close(listenFd_);
    ::close(wakeFd_);
    ::close(stopWakeFd_.exchange(-1));
    // On failure every descriptor is closed and active_ stays false.
    listenFd_ = wakeFd_ = -1;
    throw TcpError(TcpErrorKind::Other, e.what());
  }
  active_ = true;
}

namespace {
// The server whose listener or connection thread this is; set when such a
// thread begins, so asking needs neither a lock nor the thread objects.
thread_local const TcpServer* t_ownerServer = nullptr;
}  // namespace

bool TcpServer::IsOwnThread() const { return t_ownerServer == this; }

void TcpServer::CloseListener() {
  if (listener_.joinable()) {
    // stopping_ is set before the signal and the socket is closed only after the join, so the loop
    // never polls a closed descriptor.
    stopping_ = true;
    Signal(wakeFd_);
    listener_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TcpServer::StopListening() {
  // Checked before the lock: from its own listener or connection thread the join would wait for
  // itself.
  if (IsOwnThread()) throw std::logic_error("TcpServer::StopListening called from one of its own threads");
  std::lock_guard<std::mutex> run(runMutex_);
  CloseListener();
}

void TcpServer::StopInOrder(int64_t graceMs, int64_t mostMs) {
  SetStopRequested(true);
  StopListening();
  // A connection at work sees the stop at its next execute call and then
  // ends in order with work of bounded size (the rest of what its peer
  // sent, handed on): a busy machine may take it beyond the grace, before
  // it even sees the stop, and a cut would lose what it has read.
  const int64_t start = NowMs();
  for (;;) {
    // For example, graceMs 1000 and mostMs 5000: the loop ends as soon as no connection is left,
    // after 1 s once none is ending in order or executing, and at 5 s in any case; Stop then cuts
    // the rest.
    if (ConnectionCount() == 0) break;
    const int64_t waited = NowMs() - start;
    if (waited >= graceMs && (EndingInOrderCount() == 0 || waited >= mostMs)) break;
    SleepMs(10);
  }
  Stop();
}

void TcpServer::Stop() {
  // Refused before the lock: a stop already running on another thread holds
  // it while it waits for this very thread.
  if (IsOwnThread()) throw std::logic_error("TcpServer::Stop called from one of its own threads");
  std::lock_guard<std::mutex> run(runMutex_);
  if (!active_) return;
  SetStopRequested(true);

  // No new connections from here on.
  CloseListener();

  // Cut every connection still running, then wait for every thread.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : workers_) {
      if (w->context) w->context->Interrupt();
    }
  }
  // The list itself changes only here and on the (joined) listener thread.
  for (const auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
  }
  ::close(wakeFd_);
  ::close(stopWakeFd_.exchange(-1));
  wakeFd_ = -1;
  active_ = false;
}

void TcpServer::ListenLoop() {
  t_ownerServer = this;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A poll() failure other than EINTR is logged and ends the listener thread.
      DoLogging("Listener: " + SocketErrorText(errno));
      return;
    }
    if (stopping_) return;
    if (fds[1].revents & POLLIN) {
      BeforeWakeDrain();
      uint64_t count;
      // The eventfd is non-blocking, so this reads until the counter is empty.
      while (::read(wakeFd_, &count, sizeof count) > 0) {
      }
      // The drain may have eaten the signal of a stop that came after the
      // check above; the flag is set before the signal, so look again.
      if (stopping_) return;
      ReapFinished();
    }
    if (fds[0].revents & POLLIN) AcceptOne();
  }
}

void TcpServer::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->finished) {
        // Threads are moved out under the lock and joined after it; a finished worker has already
        // released mutex_.
        done.push_back(std::move((*it)->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void TcpServer::AcceptOne() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Out-of-resource errors are logged and followed by a 100 ms pause; other failures, such as a
    // connection gone before accept, are dropped silently.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      DoLogging("Accept: " + SocketErrorText(err));
      ::poll(nullptr, 0, 100);  // the pending connection stays readable: do not spin
    }
    return;
  }
  auto connection = std::make_unique<TcpConnection>(this);
  try {
    // A failed Adopt has already closed the socket, so only a log line is left to write.
    connection->Adopt(fd);
  } catch (const std::exception& e) {
    DoLogging(std::string("Accept: ") + e.what());
    return;
  }

  const int max = maxConnections_;
  // Checked after Adopt so the refusal line can name the peer; with max 2 and two live peers, a
  // third is refused and closed without an orderly close.
  if (max > 0 && OpenConnectionCount() >= static_cast<size_t>(max)) {
    LogRefusal(MaxConnectionsExceededText(max, connection->PeerAddress(), connection->PeerPort()));
    connection->Disconnect(false);
    return;
  }

  std::unique_ptr<TcpContext> context;
  try {
    context = factory_ ? factory_(std::move(connection)) : std::make_unique<TcpContext>(std::move(connection));
  } catch (const std::exception& e) {
    DoLogging(std::string("Cannot create the connection context: ") + e.what());
    return;
  }
  // A factory that returns null drops the connection.
  if (!context) return;

  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker is in the list before its thread starts, and RunConnection takes mutex_ first, so
    // it sees the stored context.
    workers_.push_back(std::make_unique<Worker>());
    Worker* worker = workers_.back().get();
    worker->context = std::move(context);
    try {
      worker->thread = std::thread(&TcpServer::RunConnection, this, worker);
    } catch (const std::system_error& e) {
      failure = e.what();
      // The context is taken back so it is destroyed outside mutex_.
      context = std::move(worker->context);
      workers_.pop_back();
    }
  }
  if (!failure.empty()) {
    context.reset();
    DoLogging("Cannot start the connection thread: " + failure);
  }
}

void TcpServer::RunConnection(Worker* worker) {
  t_ownerServer = this;
  TcpContext* context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context = worker->context.get();
  }
  auto report = [&](const std::string& message) {
    if (!OnException) return;
    try {
      OnException(*context, message);
    } catch (...) {
    }
  };
  auto guarded = [&](const std::function<void()>& step) {
    try {
      step();
      return true;
    } catch (const TcpError& e) {
      // An orderly close by the peer is a normal end and is not reported.
      if (e.Kind() != TcpErrorKind::ClosedGracefully) report(e.what());
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("Unknown exception");
    }
    return false;
  };

  // If BeforeRun fails, connect and execute are skipped, but OnDisconnect, AfterRun and the
  // disconnect below still run.
  if (guarded([&] { context->BeforeRun(); })) {
    guarded([&] {
      if (OnConnect) OnConnect(*context);
      TcpConnection* c = context->Connection();
      context->executing_ = true;
      while (c && c->StillConnected()) OnExecute(*context);
      context->executing_ = false;
    });
  }
  guarded([&] {
    if (OnDisconnect) OnDisconnect(*context);
  });
  guarded([&] { context->AfterRun(); });
  guarded([&] {
    if (TcpConnection* c = context->Connection()) c->Disconnect(false);
  });

  // Out of the list first, so a stop no longer reaches it, then destroyed.
  std::unique_ptr<TcpContext> dying;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out of the worker under the lock, so Stop's interrupt loop cannot reach a context
    // being destroyed.
    dying = std::move(worker->context);
  }
  dying.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only after destruction, so a reaped worker never owns live state; the signal below makes
    // the listener join it.
    worker->finished = true;
  }
  Signal(wakeFd_);
}

}  // namespace platform
