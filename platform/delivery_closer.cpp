#include "platform/delivery_closer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/socket_util.h"

namespace platform {

namespace {

// How often the queue is looked at once the end has been sent: only the
// queue tells when the peer has taken the rest.
constexpr int kEndLookMs = 10;
// Reads of what the peer sends, at most, in one step: a peer that never
// stops sending cannot hold the step.
constexpr int kMostDropsPerStep = 64;

}  // namespace

Delivery::Delivery(int fd, std::string unsent, int stallLimitMs)
    : fd_(fd), unsent_(std::move(unsent)), limitMs_(stallLimitMs) {}

short Delivery::Events() const {
  return static_cast<short>(POLLIN | POLLRDHUP | (sent_ < unsent_.size() ? POLLOUT : 0));
}

bool Delivery::Step() {
  if (finished_) return true;
  char sink[16384];
  for (int i = 0; i < kMostDropsPerStep; ++i) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return finished_ = true;  // closed or reset
    break;
  }
  while (sent_ < unsent_.size()) {
    const ssize_t n = ::send(fd_, unsent_.data() + sent_, unsent_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      stall_.Moved();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return finished_ = true;
  }
  if (sent_ == unsent_.size() && !shut_) {
    ::shutdown(fd_, SHUT_WR);
    shut_ = true;
    std::string().swap(unsent_);
    sent_ = 0;
  }
  if (shut_ && UnsentBytes(fd_) == 0) return finished_ = true;
  const int look = shut_ ? kEndLookMs : kStallLookMs;
  waitMs_ = stall_.NextWait(fd_, limitMs_, look);
  if (waitMs_ < 0) waitMs_ = look;  // no limit: the queue still tells the end
  return finished_ = waitMs_ == 0;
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

void DeliveryCloser::Take(int fd, std::string unsent, int stallLimitMs) {
  auto delivery = std::make_unique<Delivery>(fd, std::move(unsent), stallLimitMs);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ending_ || delivery->Step()) {
    ::close(fd);
    return;
  }
  waiting_.push_back(std::move(delivery));
  while (waiting_.size() > most_) {
    ::close(waiting_.front()->Fd());
    waiting_.pop_front();
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&DeliveryCloser::Run, this);
    } catch (...) {
      // Without a thread nothing can wait: the end comes now.
      ::close(waiting_.back()->Fd());
      waiting_.pop_back();
      return;
    }
  }
  Wake();
}

void DeliveryCloser::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : waiting_) ::close(d->Fd());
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
      for (const auto& d : waiting_) {
        fds.push_back({d->Fd(), d->Events(), 0});
        timeout = timeout < 0 ? d->WaitMs() : std::min(timeout, d->WaitMs());
      }
    }
    // A socket closed meanwhile by a stop or an eviction only wakes this early.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->Step()) {
        ::close((*it)->Fd());
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace platform
