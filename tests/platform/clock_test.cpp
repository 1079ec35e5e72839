#include <gtest/gtest.h>

#include "platform/clock.h"

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  platform::ManualClock clock(1000, 3600);
  platform::ScopedClock scope(&clock);
  const int64_t start = platform::NowMs();
  EXPECT_EQ(platform::NowMs(), start);
  platform::SleepMs(250);  // a fake sleep advances instead of waiting
  EXPECT_EQ(platform::NowMs(), start + 250);
  EXPECT_EQ(platform::NowUtcMs(), 1250);
  EXPECT_EQ(platform::CurrentClock().LocalOffsetSeconds(0), 3600);
}

TEST(Clock, SystemClockRestoredAfterScope) {
  {
    platform::ManualClock clock;
    platform::ScopedClock scope(&clock);
    EXPECT_EQ(&platform::CurrentClock(), &clock);
  }
  EXPECT_EQ(&platform::CurrentClock(), &platform::SystemClock());
}
