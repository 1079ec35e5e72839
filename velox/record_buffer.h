#pragma once
// The receive buffer of a tunnel connection: the bytes received from the
// server, cut record by record from its start. Records are seen through a
// window of kCapacity bytes at the front (Data(), Fill()); behind it a
// staging area takes whole large reads, so the window refills from memory
// as records are removed. Bytes behind the received ones, as far as the
// window reaches, are always zero.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velox/records.h"

class RecordBuffer {
 public:
  static constexpr std::size_t kCapacity = kAllOfThemSize;
  // What one read from the server may bring at least.
  static constexpr std::size_t kMinRead = 256 * 1024;

  RecordBuffer();

  // The window: the first Fill() (at most kCapacity) of the received bytes.
  const uint8_t* Data() const { return bytes_.data() + start_; }
  std::size_t Fill() const { return Staged() < kCapacity ? Staged() : kCapacity; }
  std::size_t Space() const { return kCapacity - Fill(); }
  bool Full() const { return Fill() == kCapacity; }
  // Every received byte not yet removed (the window and what waits behind it).
  std::size_t Staged() const { return end_ - start_; }

  // Where bytes that complete the window go (Space() bytes), and how many came.
  uint8_t* Tail() { return bytes_.data() + end_; }
  void Commit(std::size_t n);
  // Copies as many bytes as fit into the window; returns how many that were.
  std::size_t Append(const void* data, std::size_t n);

  // Room for one large read (at least kMinRead bytes) behind the received
  // bytes, moving them to the front when needed; then CommitRead(n).
  uint8_t* ReadTail(std::size_t& room);
  void CommitRead(std::size_t n);

  // Removes n bytes from the front (all of them when n is at or beyond
  // Staged()). Removed bytes stay in place until the next ReadTail, so a
  // gather write may still point at them.
  void Remove(std::size_t n);
  void Clear() { Remove(Staged()); }

 private:
  void Grown(std::size_t oldEnd);

  // The staging area and the window's reach behind its end.
  static constexpr std::size_t kStaging = 2 * kMinRead;
  std::vector<uint8_t> bytes_;
  std::size_t start_ = 0, end_ = 0;
  // Bytes from here on have never been written: zero. Below it, only the
  // window's reach behind the received bytes is kept zero.
  std::size_t dirty_ = 0;
};
