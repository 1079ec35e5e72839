#pragma once
// Time without progress on a socket's way to its peer, on the system clock
// unless given another (the waits it bounds stay real polls). Progress is a
// write that put bytes into the socket, or the socket's queue towards the
// peer shrinking: the kernel calls a socket writable only once much of its
// queue has gone, so a peer that takes bytes slowly shows only in the
// queue. The queue is looked at when the count starts and at every look
// after; callers look at least every kStallLookMs, so a limit holds to that
// much.
#include <cstdint>

#include "platform/clock.h"

namespace platform {

inline constexpr int kStallLookMs = 250;

class StallWatch {
 public:
  // Not the current clock by default: a test that stands time still for
  // the program still has writes that end.
  explicit StallWatch(Clock& clock = SystemClock()) : clock_(&clock) {}
  // A write put bytes into the socket: the count starts again at the next look.
  void Moved() { counting_ = false; }
  // Looks at the socket's queue: milliseconds since the last progress (0
  // when this look starts the count).
  int64_t Look(int fd);
  // Looks, then the next wait in ms: until the next look or the end of
  // limitMs without progress, whichever comes first; 0 once that end is
  // reached; -1 without a limit (kNoTimeout), when nothing needs a look.
  int NextWait(int fd, int limitMs, int lookMs = kStallLookMs);

 private:
  Clock* clock_;
  bool counting_ = false;
  int64_t since_ = 0;
  long queue_ = -1;
};

}  // namespace platform
