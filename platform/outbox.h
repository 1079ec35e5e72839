#pragma once
// Bytes on their way to a peer that takes them at its own pace: what the
// connection does not take at once waits here, in order, and goes out with
// later flushes, so nothing ever waits for the peer. The bytes are kept in
// one piece: a transport that must be given the same bytes again (TLS)
// finds them at the front.
//
// Every byte queued has a place in the box's stream: Position() is the end
// of what was queued so far, and Left(position) tells whether every byte
// before it has gone to the connection (or been handed over). Bytes thrown
// away (Clear) break the stream: no position behind them ever leaves.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/stall_watch.h"

namespace platform {

class TcpConnection;

class Outbox {
 public:
  std::size_t Size() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }
  uint64_t Position() const { return front_ + Size(); }
  bool Left(uint64_t position) const { return position <= front_ && position <= droppedFrom_; }
  // Bytes before the position were thrown away: it never leaves.
  bool Lost(uint64_t position) const { return position > droppedFrom_; }
  // The stream position of the first byte that waits.
  uint64_t Front() const { return front_; }

  // Room for n bytes behind what waits, to fill in place; Commit(k) then
  // adds the first k of them.
  uint8_t* Reserve(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }
  void Append(const void* data, std::size_t n);

  // The pieces behind what waits: what waits goes first, as far as the
  // connection takes it; when nothing waits then, as much as the connection
  // takes at once goes out straight from the pieces; the rest is kept.
  // Returns the bytes of the pieces written now. Throws the connection's
  // TcpError (what waits stays).
  std::size_t Send(TcpConnection& c, const iovec* iov, int count);
  // What waits, as far as the connection takes it now; the bytes written.
  std::size_t Flush(TcpConnection& c);
  // Bytes have waited for limitMs (kNoTimeout: never) while the peer took
  // none (a look at the socket's queue; see StallWatch).
  bool Stalled(const TcpConnection& c, int limitMs);

  // Hands what waits over and empties the box.
  std::string Take();
  // Throws what waits away.
  void Clear();

 private:
  std::vector<uint8_t> bytes_;
  std::size_t start_ = 0, end_ = 0;
  uint64_t front_ = 0;                 // the stream position of the first byte that waits
  uint64_t droppedFrom_ = UINT64_MAX;  // where the first bytes thrown away began
  StallWatch stall_;
};

}  // namespace platform
