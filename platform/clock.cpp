/*
 * Supplies the time behind every time-out: RealClock reads the steady and system clocks, and a
 * global atomic pointer picks the current clock, falling back to the system one when unset.
 * ManualClock keeps time in atomics that move only through Advance or SetUtcMs. Its SleepMs either
 * advances time itself or, with sleeps held, blocks until another thread's Advance or
 * HoldSleeps(false) wakes it.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

int64_t Clock::LocalOffsetSeconds(int64_t utcSeconds) {
  time_t t = static_cast<time_t>(utcSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  // tm_gmtoff is seconds east of UTC, so one hour ahead gives 3600.
  return local.tm_gmtoff;
}

namespace {
class RealClock : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t NowUtcMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

std::atomic<Clock*> g_current{nullptr};
}  // namespace

Clock& SystemClock() {
  static auto* clock = new RealClock;  // outlives every thread that tells the time
  return *clock;
}

Clock& CurrentClock() {
  // Acquire pairs with the release in SetClock, so a clock installed on another thread is seen
  // fully built.
  Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

void SetClock(Clock* clock) { g_current.store(clock, std::memory_order_release); }

// The manual clock is read from relay threads too; keep its fields atomic.
int64_t ManualClock::NowMs() { return __atomic_load_n(&mono_, __ATOMIC_ACQUIRE); }
int64_t ManualClock::NowUtcMs() { return __atomic_load_n(&utc_, __ATOMIC_ACQUIRE); }
void ManualClock::Advance(int64_t ms) {
  {
    // Taking the mutex keeps a sleeper between its check and its wait from missing this wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    __atomic_add_fetch(&mono_, ms, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&utc_, ms, __ATOMIC_ACQ_REL);
  }
  advanced_.notify_all();
}

void ManualClock::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Not held: the sleep is just an advance and returns at once.
  if (!holdSleeps_) {
    lock.unlock();
    Advance(ms);
    return;
  }
  const int64_t start = ManualClock::NowMs();
  sleepStarts_.push_back(start);
  // With start 1000000 and ms 50, this waits until Advance brings the clock to 1000050 or beyond.
  advanced_.wait(lock, [&] { return ManualClock::NowMs() - start >= ms || !holdSleeps_; });
  // Sleeps with equal starts share a value, so removing any one entry keeps the count right.
  sleepStarts_.erase(std::find(sleepStarts_.begin(), sleepStarts_.end(), start));
}

void ManualClock::HoldSleeps(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdSleeps_ = hold;
  }
  advanced_.notify_all();
}

bool ManualClock::SleepingSince(int64_t fromMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(sleepStarts_.begin(), sleepStarts_.end(), [&](int64_t start) { return start >= fromMs; });
}
void ManualClock::SetUtcMs(int64_t utcMs) { __atomic_store_n(&utc_, utcMs, __ATOMIC_RELEASE); }

}  // namespace platform
