/*
 * Measures how long a socket's send queue has gone without shrinking. A write time-out then counts
 * only the time in which the peer took nothing, and the waits are cut into slices so the queue is
 * looked at again.
 */
#include "platform/stall_watch.h"

#include <algorithm>

#include "platform/socket_util.h"

namespace platform {

int64_t StallWatch::Look(int fd) {
  const int64_t now = clock_->NowMs();
  const long queue = UnsentBytes(fd);
  if (!counting_) {
    counting_ = true;
    since_ = now;
    queue_ = queue;
    return 0;
  }
  // An unknown queue (-1) on either look never resets the count.
  if (queue >= 0 && queue_ >= 0 && queue < queue_) since_ = now;
  queue_ = queue;
  return now - since_;
}

int StallWatch::NextWait(int fd, int limitMs, int lookMs) {
  if (limitMs < 0) return -1;
  const int64_t left = limitMs - Look(fd);
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, std::max(lookMs, 1)));
}

}  // namespace platform
