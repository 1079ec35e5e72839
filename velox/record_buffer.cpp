#include "velox/record_buffer.h"

#include <algorithm>
#include <cstring>

void RecordBuffer::Commit(std::size_t n) { fill_ += std::min(n, Space()); }

std::size_t RecordBuffer::Append(const void* data, std::size_t n) {
  const std::size_t take = std::min(n, Space());
  if (take > 0) std::memcpy(Tail(), data, take);
  fill_ += take;
  return take;
}

void RecordBuffer::Remove(std::size_t n) {
  if (n >= fill_) {
    std::memset(bytes_.data(), 0, fill_);
    fill_ = 0;
    return;
  }
  std::memmove(bytes_.data(), bytes_.data() + n, fill_ - n);
  std::memset(bytes_.data() + fill_ - n, 0, n);
  fill_ -= n;
}
