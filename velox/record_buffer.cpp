#include "velox/record_buffer.h"

#include <algorithm>
#include <cstring>

// The window may reach kCapacity bytes behind the last received byte.
RecordBuffer::RecordBuffer() : bytes_(kStaging + kCapacity, 0) {}

void RecordBuffer::Commit(std::size_t n) { end_ += std::min(n, Space()); }

std::size_t RecordBuffer::Append(const void* data, std::size_t n) {
  const std::size_t take = std::min(n, Space());
  if (take > 0) std::memcpy(Tail(), data, take);
  end_ += take;
  return take;
}

uint8_t* RecordBuffer::ReadTail(std::size_t& room) {
  if (end_ + kMinRead > kStaging) {
    // Move the received bytes to the front and zero what they leave behind.
    const std::size_t staged = Staged();
    std::memmove(bytes_.data(), bytes_.data() + start_, staged);
    std::memset(bytes_.data() + staged, 0, end_ - staged);
    start_ = 0;
    end_ = staged;
  }
  room = kStaging - end_;
  return bytes_.data() + end_;
}

void RecordBuffer::CommitRead(std::size_t n) { end_ += std::min(n, kStaging - end_); }

void RecordBuffer::Remove(std::size_t n) { start_ += std::min(n, Staged()); }
