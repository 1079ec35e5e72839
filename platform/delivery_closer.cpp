#include "platform/delivery_closer.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_util.h"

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

const char* PeerName(DeliveryKind kind) { return kind == DeliveryKind::Accepted ? "the program" : "the server"; }

// A mark whose bytes went into the socket while the system told no count
// of acknowledged bytes: only an empty queue shows the peer has them.
constexpr int64_t kTakenWhenEmpty = INT64_MAX;

}  // namespace

std::string DeliveryCutLine(DeliveryKind kind, const std::string& why, std::size_t undelivered) {
  return std::string("Cut the end of the connection to ") + PeerName(kind) + " (" + why +
         "): " + std::to_string(undelivered) + " bytes not delivered";
}

std::string DeliveryLeftLine(DeliveryKind kind, const std::string& why, std::size_t undelivered) {
  return std::string("Left the end of the connection to ") + PeerName(kind) + " to the system (" + why +
         "): " + std::to_string(undelivered) + " bytes not delivered yet";
}

Delivery::Delivery(TcpConnection& connection, std::string unsent, DeliveryTerms terms, int peerEndWaitMs)
    : connection_(connection),
      unsent_(std::move(unsent)),
      terms_(std::move(terms)),
      markAcks_(terms_.marks.size(), -1),
      peerEndWaitMs_(peerEndWaitMs) {}

short Delivery::Events() const {
  if (finished_) return 0;
  // Each side waits for what its transport waits for, as the relay does: a
  // read that must write first (a TLS handshake put off behind a record not
  // written whole) for the socket to take bytes, not for the bytes it takes
  // none of until then; a write that must read first for bytes to come.
  // Waiting on a way that has ended (our end sent, the peer's end read)
  // would wake at once every time: such a side waits for the time alone.
  short events = 0;
  if (!peerEnded_) {
    if (!connection_.ReadWaitsForWrite()) {
      events |= POLLIN | POLLRDHUP;
    } else if (!endSent_) {
      events |= POLLOUT;
    }
  }
  if (!endSent_ && !ResetEndDue()) {
    if (!connection_.WriteWaitsForRead()) {
      events |= POLLOUT;
    } else if (!peerEnded_) {
      events |= POLLIN;
    }
  }
  // Both ends exchanged: the socket reports a hang-up at once however long
  // the rest takes, so only the time wakes the next look.
  return events;
}

bool Delivery::MarkTaken(std::size_t index) const {
  const int64_t target = markAcks_[index];
  if (target < 0) return false;
  const int fd = connection_.Handle();
  if (target == kTakenWhenEmpty) return UnsentBytes(fd) == 0;
  return BytesAcked(fd) >= target;
}

void Delivery::FollowMarks() {
  const int fd = connection_.Handle();
  for (std::size_t i = nextMark_; i < terms_.marks.size() && terms_.marks[i].offset <= written_; ++i) {
    if (markAcks_[i] >= 0) continue;
    // Everything in the socket now, the mark's bytes among them, is taken
    // once the peer's acknowledgements reach this far.
    const int64_t acked = BytesAcked(fd);
    const long queued = UnsentBytes(fd);
    markAcks_[i] = acked >= 0 && queued >= 0 ? acked + queued : kTakenWhenEmpty;
  }
  for (; nextMark_ < terms_.marks.size() && MarkTaken(nextMark_); ++nextMark_) {
    DeliveryMark& mark = terms_.marks[nextMark_];
    if (mark.done) mark.done(MarkOutcome::Taken);
  }
}

void Delivery::EndMarks(MarkOutcome rest) {
  for (; nextMark_ < terms_.marks.size(); ++nextMark_) {
    DeliveryMark& mark = terms_.marks[nextMark_];
    const MarkOutcome outcome = whole_ || MarkTaken(nextMark_) ? MarkOutcome::Taken : rest;
    if (mark.done) mark.done(outcome);
  }
}

void Delivery::Cut(const std::string& why) {
  if (finished_ && (whole_ || peerGone_ || resetNow_ || !cutWhy_.empty())) return;
  finished_ = true;
  cutWhy_ = why;
}

bool Delivery::Step() {
  if (finished_) return true;
  TcpConnection& c = connection_;
  if (c.Interrupted()) {
    Cut("a stop");
    return true;
  }
  try {
    if (!peerEnded_) peerEnded_ = !DropReceived(c, kMostDropsPerStep);
    while (sent_ < unsent_.size()) {
      const iovec piece{unsent_.data() + sent_, unsent_.size() - sent_};
      const std::size_t n = c.WriteSome(&piece, 1);
      if (n == 0) break;
      sent_ += n;
      written_ += n;
      stall_.Moved();
    }
    FollowMarks();
    if (sent_ == unsent_.size() && !endSent_ && !ResetEndDue() && c.EndSending()) {
      endSent_ = true;
      std::string().swap(unsent_);
      sent_ = 0;
    }
  } catch (const TcpError& e) {
    // A peer that closed or reset takes nothing more; any other failure
    // ends the end as a cut of ours.
    if (e.IsClosedPeer()) {
      peerGone_ = true;
      finished_ = true;
    } else {
      Cut(e.what());
    }
    return true;
  }
  const int fd = c.Handle();
  if (ResetEndDue() && UnsentBytes(fd) == 0) {
    resetNow_ = true;
    return finished_ = true;
  }
  const bool taken = endSent_ && UnsentBytes(fd) == 0;
  if (taken && (peerEnded_ || terms_.kind == DeliveryKind::Accepted)) {
    whole_ = true;
    return finished_ = true;
  }
  if (ConnectionOver(fd)) {
    // Reset by the peer, or its end came after ours was taken.
    whole_ = taken;
    peerGone_ = !taken;
    return finished_ = true;
  }
  if (taken) {
    // Everything is the peer's: its own end gets a few seconds, not the
    // write limit, so a peer that keeps sending cannot keep us reading.
    const int64_t now = SystemClock().NowMs();
    if (takenAtMs_ < 0) takenAtMs_ = now;
    const int64_t left = peerEndWaitMs_ - (now - takenAtMs_);
    if (left <= 0) {
      whole_ = true;
      return finished_ = true;
    }
    waitMs_ = static_cast<int>(left);
    return false;
  }
  const int look = endSent_ || ResetEndDue() ? kEndLookMs : kStallLookMs;
  waitMs_ = stall_.NextWait(fd, terms_.stallLimitMs, look);
  if (waitMs_ < 0) waitMs_ = look;  // no limit: the queue still tells the end
  if (waitMs_ > 0) return false;
  Cut("nothing moved for " + std::to_string(terms_.stallLimitMs) + " ms");
  return true;
}

std::size_t Delivery::Undelivered() const {
  long queued = UnsentBytes(connection_.Handle());
  // Once our end is out, the queue counts it as one byte until it is taken.
  if (endSent_ && queued > 0) --queued;
  return terms_.cutAfter.lost + (endSent_ ? 0 : unsent_.size() - sent_) +
         static_cast<std::size_t>(std::max(queued, 0L));
}

void Delivery::LeaveToSystem(const std::string& why) {
  TcpConnection& c = connection_;
  const int fd = c.Handle();
  if (finished_ || fd < 0) return Close();
  finished_ = true;
  EndMarks(MarkOutcome::LeftToSystem);
  // What the peer sent so far is read from the socket itself: a transport
  // must not answer it now. Bytes that come later make the system reset.
  char sink[16384];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  const std::size_t undelivered = Undelivered();
  c.Disconnect(false);
  if (undelivered > 0 && terms_.report) terms_.report(DeliveryLeftLine(terms_.kind, why, undelivered));
}

void Delivery::Close() {
  EndMarks(MarkOutcome::Lost);
  TcpConnection& c = connection_;
  if (c.Handle() < 0) return;
  if (!resetNow_ && (whole_ || peerGone_ || cutWhy_.empty())) return c.Disconnect(false);
  // A stream that is not whole, taken by the peer: only what was lost
  // before the hand-over counts, and a peer that ended first is not told.
  const std::size_t undelivered = Undelivered();
  const bool quiet = resetNow_ && terms_.cutAfter.quiet;
  // Now, not at the close: the closing thread may be polling the socket,
  // which keeps it open (and sending) until that poll returns.
  AbortConnection(c.Handle());
  c.Disconnect(false);
  if (terms_.report && !quiet)
    terms_.report(DeliveryCutLine(terms_.kind, resetNow_ ? terms_.cutAfter.why : cutWhy_, undelivered));
}

DeliveryCloser::DeliveryCloser(std::size_t most, int peerEndWaitMs)
    : most_(std::max<std::size_t>(most, 1)), peerEndWaitMs_(peerEndWaitMs) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DeliveryCloser::~DeliveryCloser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  CloseAll("the closer ends");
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

void DeliveryCloser::Take(int fd, std::string unsent, DeliveryTerms terms) {
  auto connection = std::make_unique<TcpConnection>();
  try {
    connection->Adopt(fd);  // closes the socket when it fails
  } catch (const TcpError&) {
    return;
  }
  terms.kind = DeliveryKind::Accepted;
  Take(std::move(connection), std::move(unsent), std::move(terms));
}

std::size_t DeliveryCloser::CountLocked(DeliveryKind kind) const {
  return static_cast<std::size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.delivery->Kind() == kind; }));
}

void DeliveryCloser::Take(std::unique_ptr<TcpConnection> connection, std::string unsent, DeliveryTerms terms) {
  Entry entry;
  const DeliveryKind kind = terms.kind;
  entry.delivery = std::make_unique<Delivery>(*connection, std::move(unsent), std::move(terms), peerEndWaitMs_);
  entry.connection = std::move(connection);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ending_) entry.delivery->Cut("the closer ends");
  if (entry.delivery->Step()) return End(entry);
  waiting_.push_back(std::move(entry));
  if (CountLocked(kind) > most_) {
    const auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                     [&](const Entry& e) { return e.delivery->Kind() == kind; });
    oldest->delivery->Cut("more than " + std::to_string(most_) + " ends at once");
    End(*oldest);
    waiting_.erase(oldest);
    fewer_.notify_all();
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&DeliveryCloser::Run, this);
    } catch (...) {
      // Without a thread nothing can wait: the end comes now.
      waiting_.back().delivery->Cut("no thread to carry it");
      End(waiting_.back());
      waiting_.pop_back();
      fewer_.notify_all();
      return;
    }
  }
  Wake();
}

void DeliveryCloser::CloseAll(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : waiting_) {
    e.delivery->Cut(why);
    End(e);
  }
  waiting_.clear();
  fewer_.notify_all();
}

bool DeliveryCloser::Finish(int budgetMs, const std::string& why) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(budgetMs, 0));
  if (fewer_.wait_until(lock, deadline, [&] { return waiting_.empty(); })) return true;
  // What already lies in a socket is the system's to deliver; only what
  // still waits in our own queue is lost with us.
  bool none = true;
  for (Entry& e : waiting_) {
    if (e.delivery->InSocket()) {
      e.delivery->LeaveToSystem(why);
    } else {
      none = false;
      e.delivery->Cut(why);
      End(e);
    }
  }
  waiting_.clear();
  fewer_.notify_all();
  lock.unlock();
  Wake();
  return none;
}

std::size_t DeliveryCloser::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

std::size_t DeliveryCloser::Count(DeliveryKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountLocked(kind);
}

int64_t DeliveryCloser::ThreadCpuMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) return 0;
  clockid_t id;
  timespec t{};
  if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id) != 0 ||
      ::clock_gettime(id, &t) != 0)
    return 0;
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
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
        // A socket with nothing to wait for is left out: it would report
        // its hang-up at every poll.
        const short events = e.delivery->Events();
        fds.push_back({events != 0 ? e.connection->Handle() : -1, events, 0});
        const int wait = e.delivery->WaitMs();
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    // A socket closed meanwhile by a cut or an eviction only wakes this early.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bool ended = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->delivery->Step()) {
        End(*it);
        it = waiting_.erase(it);
        ended = true;
      } else {
        ++it;
      }
    }
    if (ended) fewer_.notify_all();
  }
}

DeliveryCloser& ProgramCloser() {
  static auto* closer = new DeliveryCloser;  // outlives every listener and connection thread
  return *closer;
}

}  // namespace platform
