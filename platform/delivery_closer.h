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

class TcpConnection;

// Whose end it is.
enum class DeliveryKind {
  // An accepted connection (the local program): done once the peer has
  // taken everything. Cut short, the connection is reset, so the peer can
  // tell a cut stream from a whole one.
  Accepted,
  // An outgoing connection (a server, maybe far away): once the peer has
  // taken our end, its own end is awaited too (within the stall limit), as
  // a close with unread bytes could make it drop what it has not read yet.
  // Cut short, it is closed after reading what is there.
  Outgoing,
};

// One connection on its way to its end; the connection stays the caller's.
class Delivery {
 public:
  Delivery(TcpConnection& connection, std::string unsent, int stallLimitMs, DeliveryKind kind);
  // Moves on without waiting; true once finished.
  bool Step();
  // What to wait for, and for how long at most, before the next Step.
  short Events() const;
  int WaitMs() const { return waitMs_; }
  // Ends the connection: in order once finished, cut short otherwise.
  void Close();

 private:
  TcpConnection& connection_;
  std::string unsent_;
  std::size_t sent_ = 0;
  int limitMs_;
  DeliveryKind kind_;
  bool endSent_ = false;
  bool peerEnded_ = false;  // the peer's end has been read
  bool finished_ = false;
  bool whole_ = false;  // finished without being cut short
  int waitMs_ = 0;
  StallWatch stall_;
};

class DeliveryCloser {
 public:
  // At most `most` connections wait at once: beyond them the oldest is cut.
  explicit DeliveryCloser(std::size_t most = 8);
  ~DeliveryCloser();  // cuts what still waits
  DeliveryCloser(const DeliveryCloser&) = delete;
  DeliveryCloser& operator=(const DeliveryCloser&) = delete;

  // Takes an accepted connection's socket over (any thread).
  void Take(int fd, std::string unsent, int stallLimitMs);
  // Takes a connection over with its transport (any thread).
  void Take(std::unique_ptr<TcpConnection> connection, std::string unsent, int stallLimitMs, DeliveryKind kind);
  // A stop: every connection that still waits is cut now.
  void CloseAll();
  std::size_t Count() const;

 private:
  struct Entry {
    std::unique_ptr<TcpConnection> connection;
    std::unique_ptr<Delivery> delivery;
  };
  void Run();
  void Wake();
  static void End(Entry& entry);

  const std::size_t most_;
  int wakeFd_ = -1;
  mutable std::mutex mutex_;  // guards everything below; a Step runs under it
  std::deque<Entry> waiting_;  // oldest first
  bool ending_ = false;
  std::thread thread_;  // started with the first connection
};

}  // namespace platform
