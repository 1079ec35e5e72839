#pragma once
// The receive buffer of a tunnel connection: the bytes received from the
// server, cut record by record from its start. Bytes behind the valid ones
// are always zero.
#include <array>
#include <cstddef>
#include <cstdint>

#include "velox/records.h"

class RecordBuffer {
 public:
  static constexpr std::size_t kCapacity = kAllOfThemSize;

  const uint8_t* Data() const { return bytes_.data(); }
  std::size_t Fill() const { return fill_; }
  std::size_t Space() const { return kCapacity - fill_; }
  bool Full() const { return fill_ == kCapacity; }

  // Where the next received bytes go (Space() bytes), and how many came.
  uint8_t* Tail() { return bytes_.data() + fill_; }
  void Commit(std::size_t n);
  // Copies as many bytes as fit; returns how many that were.
  std::size_t Append(const void* data, std::size_t n);
  // Removes n bytes from the front, moving the rest up and zeroing the freed
  // tail; n at or beyond the fill empties the buffer.
  void Remove(std::size_t n);
  void Clear() { Remove(kCapacity); }

 private:
  std::array<uint8_t, kCapacity> bytes_{};
  std::size_t fill_ = 0;
};
