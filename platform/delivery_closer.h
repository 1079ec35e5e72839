#pragma once
// The end of a connection that loses nothing of what was written to it:
// the bytes still to send go out first and the end of the sending side
// follows them; what the peer sends meanwhile is read and dropped (a close
// with unread bytes would reset the connection and drop what is still on
// its way); the socket is closed once the peer has taken everything (the
// socket's queue, the end included, is acknowledged), has closed or reset,
// or took nothing for the stall limit.
//
// A listener hands such ends to a DeliveryCloser: one thread carries all of
// them, so the connection's own thread, and everything else it holds, ends
// at once.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/stall_watch.h"

namespace platform {

// One socket on its way to its end; the socket stays the caller's.
class Delivery {
 public:
  Delivery(int fd, std::string unsent, int stallLimitMs);
  int Fd() const { return fd_; }
  // Moves on without waiting; true once finished.
  bool Step();
  // What to wait for, and for how long at most, before the next Step.
  short Events() const;
  int WaitMs() const { return waitMs_; }

 private:
  int fd_;
  std::string unsent_;
  std::size_t sent_ = 0;
  int limitMs_;
  bool shut_ = false;
  bool finished_ = false;
  int waitMs_ = 0;
  StallWatch stall_;
};

class DeliveryCloser {
 public:
  // At most `most` sockets wait at once: beyond them the oldest is closed.
  explicit DeliveryCloser(std::size_t most = 8);
  ~DeliveryCloser();  // closes what still waits
  DeliveryCloser(const DeliveryCloser&) = delete;
  DeliveryCloser& operator=(const DeliveryCloser&) = delete;

  // Takes the socket over (any thread); see Delivery.
  void Take(int fd, std::string unsent, int stallLimitMs);
  // A stop: every socket that still waits is closed now.
  void CloseAll();
  std::size_t Count() const;

 private:
  void Run();
  void Wake();

  const std::size_t most_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;  // guards everything below; a Step runs under it
  std::deque<std::unique_ptr<Delivery>> waiting_;  // oldest first
  bool ending_ = false;
  std::thread thread_;  // started with the first socket
};

}  // namespace platform
