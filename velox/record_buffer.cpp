#include "velox/record_buffer.h"

#include <algorithm>
#include <cstring>

// The window may reach kCapacity bytes behind the last received byte.
RecordBuffer::RecordBuffer() : bytes_(kStaging + kCapacity, 0) {}

void RecordBuffer::Commit(std::size_t n) {
  const std::size_t oldEnd = end_;
  end_ += std::min(n, Space());
  Grown(oldEnd);
}

std::size_t RecordBuffer::Append(const void* data, std::size_t n) {
  const std::size_t take = std::min(n, Space());
  if (take > 0) std::memcpy(Tail(), data, take);
  Commit(take);
  return take;
}

uint8_t* RecordBuffer::ReadTail(std::size_t& room) {
  if (end_ + kMinRead > kStaging) {
    // Move the received bytes to the front; what the window can reach
    // behind them is zeroed, older bytes further on wait until it can.
    const std::size_t staged = Staged();
    std::memmove(bytes_.data(), bytes_.data() + start_, staged);
    start_ = 0;
    end_ = staged;
    const std::size_t to = std::min(staged + kCapacity, dirty_);
    if (staged < to) std::memset(bytes_.data() + staged, 0, to - staged);
  }
  room = kStaging - end_;
  return bytes_.data() + end_;
}

void RecordBuffer::CommitRead(std::size_t n) {
  const std::size_t oldEnd = end_;
  end_ += std::min(n, kStaging - end_);
  Grown(oldEnd);
}

// Bytes came in behind oldEnd: [end_, oldEnd + kCapacity) was zero already,
// the rest of the window's new reach may hold bytes of an earlier round.
void RecordBuffer::Grown(std::size_t oldEnd) {
  const std::size_t from = std::max(end_, oldEnd + kCapacity);
  const std::size_t to = std::min(end_ + kCapacity, dirty_);
  if (from < to) std::memset(bytes_.data() + from, 0, to - from);
  dirty_ = std::max(dirty_, end_);
}

void RecordBuffer::Remove(std::size_t n) { start_ += std::min(n, Staged()); }
