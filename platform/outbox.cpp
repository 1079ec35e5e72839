/*
 * Keeps unsent bytes in one vector between start_ and end_, with front_ counting every byte that
 * has left, so stream positions survive compaction. Send and Flush give bytes to WriteSome and
 * advance by what it took; Take and Clear empty the box.
 */
#include "platform/outbox.h"

#include <algorithm>
#include <cstring>

#include "platform/tcp_connection.h"

namespace platform {

uint8_t* Outbox::Reserve(std::size_t n) {
  if (start_ == end_) start_ = end_ = 0;
  if (bytes_.size() - end_ < n) {
    // What waits moves to the front, or the box grows: at least twice what
    // it must hold, so moves stay rare while a steady stream waits.
    const std::size_t waiting = end_ - start_;
    // Example: size 100, start 60, end 90, n 40: 30 wait, 70 would be free and 30 ≤ 50, so the
    // bytes move; with n 80 the box grows to 2*(30+80) = 220.
    if (start_ > 0 && bytes_.size() - waiting >= n && waiting <= bytes_.size() / 2) {
      std::memmove(bytes_.data(), bytes_.data() + start_, waiting);
    } else {
      std::vector<uint8_t> grown(2 * (waiting + n));
      if (waiting > 0) std::memcpy(grown.data(), bytes_.data() + start_, waiting);
      bytes_.swap(grown);
    }
    start_ = 0;
    end_ = waiting;
  }
  return bytes_.data() + end_;
}

void Outbox::Append(const void* data, std::size_t n) {
  if (n == 0) return;
  std::memcpy(Reserve(n), data, n);
  Commit(n);
}

std::size_t Outbox::Send(TcpConnection& c, const iovec* iov, int count) {
  Flush(c);
  std::size_t written = 0;
  if (Empty()) {
    written = c.WriteSome(iov, count);
    front_ += written;
    if (written > 0) stall_.Moved();
  }
  std::size_t at = 0;  // where piece i starts in the stream of all pieces
  for (int i = 0; i < count; at += iov[i].iov_len, ++i) {
    // Pieces wholly written are skipped, and the first partly written one is kept from its
    // unwritten offset: with 5 written of pieces 3 and 4 bytes long, the last 2 of the second are
    // kept.
    if (written >= at + iov[i].iov_len) continue;
    const std::size_t from = written > at ? written - at : 0;
    Append(static_cast<const uint8_t*>(iov[i].iov_base) + from, iov[i].iov_len - from);
  }
  return written;
}

std::size_t Outbox::Flush(TcpConnection& c) {
  if (Empty()) return 0;
  const iovec piece{bytes_.data() + start_, Size()};
  const std::size_t n = c.WriteSome(&piece, 1);
  start_ += n;
  front_ += n;
  if (n > 0) stall_.Moved();
  return n;
}

bool Outbox::Stalled(const TcpConnection& c, int limitMs) {
  if (Empty() || limitMs < 0) {
    stall_.Moved();
    return false;
  }
  return stall_.Look(c.Handle()) >= limitMs;
}

std::string Outbox::Take() {
  std::string out(reinterpret_cast<const char*>(bytes_.data() + start_), Size());
  front_ += Size();
  start_ = end_ = 0;
  return out;
}

void Outbox::Clear() {
  if (!Empty()) droppedFrom_ = std::min(droppedFrom_, front_);
  front_ += Size();
  start_ = end_ = 0;
}

}  // namespace platform
