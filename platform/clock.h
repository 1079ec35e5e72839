#pragma once
// The one seam for time: every time-out, stamp and sleep goes through the
// current clock so tests can move time instead of waiting for it.
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;           // monotonic milliseconds
  virtual int64_t NowUtcMs() = 0;        // milliseconds since 1970-01-01 UTC
  virtual void SleepMs(int64_t ms) = 0;  // a fake clock advances instead of sleeping
  // Offset of local time from UTC at the given UTC time, in seconds.
  virtual int64_t LocalOffsetSeconds(int64_t utcSeconds);
};

Clock& SystemClock();
Clock& CurrentClock();
void SetClock(Clock* clock);  // nullptr restores the system clock

// Shorthands on the current clock.
inline int64_t NowMs() { return CurrentClock().NowMs(); }
inline int64_t NowUtcMs() { return CurrentClock().NowUtcMs(); }
inline void SleepMs(int64_t ms) { CurrentClock().SleepMs(ms); }

// A clock for tests: time stands still unless advanced; SleepMs advances it.
// With sleeps held, a sleep instead waits until another thread has advanced
// the clock past its end: a loop that waits on the clock sees time pass only
// when the test says so, however fast it turns.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t utcMs = 1700000000000, int64_t offsetSeconds = 0)
      : mono_(1000000), utc_(utcMs), offset_(offsetSeconds) {}
  int64_t NowMs() override;
  int64_t NowUtcMs() override;
  void SleepMs(int64_t ms) override;
  int64_t LocalOffsetSeconds(int64_t) override { return offset_; }
  void Advance(int64_t ms);
  void SetUtcMs(int64_t utcMs);
  void HoldSleeps(bool hold);  // false also ends the sleeps waiting
  // A held sleep that began at fromMs or later is waiting.
  bool SleepingSince(int64_t fromMs) const;

 private:
  int64_t mono_;
  int64_t utc_;
  int64_t offset_;
  mutable std::mutex mutex_;  // guards the fields below; Advance takes it to wake held sleeps
  std::condition_variable advanced_;
  bool holdSleeps_ = false;
  std::vector<int64_t> sleepStarts_;  // of the held sleeps waiting
};

// Installs a clock for the life of the object.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) { SetClock(clock); }
  ~ScopedClock() { SetClock(nullptr); }
};

}  // namespace platform
