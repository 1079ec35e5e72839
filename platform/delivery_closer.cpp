#include "platform/delivery_closer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/socket_util.h"
#include "platform/tcp_connection.h"

namespace platform {

namespace {

// How often the queue is looked at while the end still waits to be taken:
// only the queue tells when the peer has taken the rest.
constexpr int kEndLookMs = 10;
// Reads of what the peer sends, at most, in one step: a peer that never
// stops sending cannot hold the step.
constexpr int kMostDropsPerStep = 64;

// Reads and drops what the peer has sent; false once the peer's end has
// been read. Throws TcpError for a reset or a failed transport.
bool DropReceived(TcpConnection& c, int most) {
  char sink[16384];
  for (int i = 0; i < most; ++i) {
    try {
      if (c.ReadAvailable(sink, sizeof sink) == 0) break;
    } catch (const TcpError& e) {
      if (e.Kind() != TcpErrorKind::ClosedGracefully || e.OsError() != 0) throw;
      return false;
    }
  }
  return true;
}

}  // namespace

Delivery::Delivery(TcpConnection& connection, std::string unsent, int stallLimitMs, DeliveryKind kind)
    : connection_(connection), unsent_(std::move(unsent)), limitMs_(stallLimitMs), kind_(kind) {}

short Delivery::Events() const {
  const bool reads = !peerEnded_;
  short events = reads ? static_cast<short>(POLLIN | POLLRDHUP) : 0;
  if (!endSent_) {
    // A transport that must read before it writes on is woken by reading.
    if (!connection_.WriteWaitsForRead()) {
      events |= POLLOUT;
    } else if (reads) {
      events |= POLLIN;
    }
  }
  return events;
}

bool Delivery::Step() {
  if (finished_) return true;
  TcpConnection& c = connection_;
  if (c.Interrupted()) return finished_ = true;  // a stop cuts it
  try {
    if (!peerEnded_) peerEnded_ = !DropReceived(c, kMostDropsPerStep);
    while (sent_ < unsent_.size()) {
      const iovec piece{unsent_.data() + sent_, unsent_.size() - sent_};
      const std::size_t n = c.WriteSome(&piece, 1);
      if (n == 0) break;
      sent_ += n;
      stall_.Moved();
    }
    if (sent_ == unsent_.size() && !endSent_ && c.EndSending()) {
      endSent_ = true;
      std::string().swap(unsent_);
      sent_ = 0;
    }
  } catch (const TcpError&) {
    // Reset or failed: nothing more can go, and nothing is left to cut.
    whole_ = !c.Interrupted();
    return finished_ = true;
  }
  const int fd = c.Handle();
  const bool taken = endSent_ && UnsentBytes(fd) == 0;
  if (taken && (peerEnded_ || kind_ == DeliveryKind::Accepted)) {
    whole_ = true;
    return finished_ = true;
  }
  const int look = endSent_ && !taken ? kEndLookMs : kStallLookMs;
  waitMs_ = stall_.NextWait(fd, limitMs_, look);
  if (waitMs_ < 0) waitMs_ = look;  // no limit: the queue still tells the end
  if (waitMs_ > 0) return false;
  // The limit: whole only when everything, our end included, was taken.
  whole_ = taken;
  return finished_ = true;
}

void Delivery::Close() {
  TcpConnection& c = connection_;
  if (whole_ || c.Handle() < 0) return c.Disconnect(false);
  if (kind_ == DeliveryKind::Accepted) {
    ResetOnClose(c.Handle());
    return c.Disconnect(false);
  }
  // Cut short: what the peer sent so far is read, so the close itself
  // resets nothing; the transport's end goes out without waiting.
  if (!peerEnded_) {
    try {
      DropReceived(c, kMostDropsPerStep);
    } catch (const TcpError&) {
    }
  }
  c.Disconnect(!endSent_);
}

DeliveryCloser::DeliveryCloser(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DeliveryCloser::~DeliveryCloser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  CloseAll();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DeliveryCloser::Wake() {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(wakeFd_, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void DeliveryCloser::End(Entry& entry) {
  try {
    entry.delivery->Close();
  } catch (...) {
  }
}

void DeliveryCloser::Take(int fd, std::string unsent, int stallLimitMs) {
  auto connection = std::make_unique<TcpConnection>();
  try {
    connection->Adopt(fd);  // closes the socket when it fails
  } catch (const TcpError&) {
    return;
  }
  Take(std::move(connection), std::move(unsent), stallLimitMs, DeliveryKind::Accepted);
}

void DeliveryCloser::Take(std::unique_ptr<TcpConnection> connection, std::string unsent, int stallLimitMs,
                          DeliveryKind kind) {
  Entry entry;
  entry.delivery = std::make_unique<Delivery>(*connection, std::move(unsent), stallLimitMs, kind);
  entry.connection = std::move(connection);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ending_ || entry.delivery->Step()) return End(entry);
  waiting_.push_back(std::move(entry));
  while (waiting_.size() > most_) {
    End(waiting_.front());
    waiting_.pop_front();
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&DeliveryCloser::Run, this);
    } catch (...) {
      // Without a thread nothing can wait: the end comes now.
      End(waiting_.back());
      waiting_.pop_back();
      return;
    }
  }
  Wake();
}

void DeliveryCloser::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : waiting_) End(e);
  waiting_.clear();
}

std::size_t DeliveryCloser::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

void DeliveryCloser::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout = -1;
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ending_) return;
      for (const Entry& e : waiting_) {
        fds.push_back({e.connection->Handle(), e.delivery->Events(), 0});
        const int wait = e.delivery->WaitMs();
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    // A socket closed meanwhile by a stop or an eviction only wakes this early.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->delivery->Step()) {
        End(*it);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace platform
