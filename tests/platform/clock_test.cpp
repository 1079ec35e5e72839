/*
 * Tests the replaceable clock: NowMs, NowUtcMs and SleepMs go through the current clock, a
 * ManualClock moves only when advanced or slept on, and ScopedClock installs a clock and puts the
 * system clock back.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  // The first argument sets the UTC time in ms, so 1000 becomes 1250 after a 250 ms sleep. The
  // second sets the local offset in seconds.
  platform::ManualClock clock(1000, 3600);
  platform::ScopedClock scope(&clock);
  const int64_t start = platform::NowMs();
  EXPECT_EQ(platform::NowMs(), start);
  platform::SleepMs(250);  // a fake sleep advances instead of waiting
  EXPECT_EQ(platform::NowMs(), start + 250);
  EXPECT_EQ(platform::NowUtcMs(), 1250);
  EXPECT_EQ(platform::CurrentClock().LocalOffsetSeconds(0), 3600);
}

// Held, a sleep ends only once another thread has moved the clock past
// its end, however the moves are split.
TEST(Clock, AHeldSleepWaitsForTheClockToPassItsEnd) {
  platform::ManualClock clock;
  // With sleeps held, SleepMs blocks until Advance carries the clock to the sleep's end, and
  // SleepingSince(start) sees the sleeper.
  clock.HoldSleeps(true);
  const int64_t start = clock.NowMs();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepMs(100);
    woke = true;
  });
  // Polls every 5 ms for at most 2000 rounds, so a hang fails after about 10 seconds instead of
  // blocking the test run.
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return clock.SleepingSince(start); }));
  clock.Advance(60);
  clock.Advance(39);
  // 60 + 39 = 99 ms is one short of the 100 ms sleep, so the sleeper must still be waiting.
  EXPECT_TRUE(clock.SleepingSince(start));
  clock.Advance(1);
  EXPECT_TRUE(waitFor([&] { return woke.load(); }));
  sleeper.join();
  EXPECT_FALSE(clock.SleepingSince(start));
  EXPECT_EQ(clock.NowMs(), start + 100);
}

TEST(Clock, SystemClockRestoredAfterScope) {
  {
    platform::ManualClock clock;
    platform::ScopedClock scope(&clock);
    EXPECT_EQ(&platform::CurrentClock(), &clock);
  }
  EXPECT_EQ(&platform::CurrentClock(), &platform::SystemClock());
}
