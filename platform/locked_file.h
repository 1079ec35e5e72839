#pragma once
// A file held with an exclusive advisory lock (flock), taken without waiting:
// a second open of the same file fails, in this process or another.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Opens read-write (created with mode 0600 when create is set); false when
  // the file cannot be opened or another holder has the lock.
  bool Open(const std::string& path, bool create = true);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  int64_t Size() const;  // -1 on failure
  // Reads up to size bytes at offset; the number read, -1 on failure.
  int64_t ReadAt(int64_t offset, void* data, size_t size) const;
  bool WriteAt(int64_t offset, const void* data, size_t size);
  bool Truncate(int64_t size);
  bool Sync();
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace platform
