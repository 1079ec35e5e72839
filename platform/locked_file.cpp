/*
 * Holds one file open read-write under an exclusive flock taken without waiting, and reads and
 * writes it at explicit offsets with pread and pwrite, so no shared file position is involved.
 * Open must succeed before the other calls do anything; on a closed file each returns -1 or false.
 * Write, truncate and sync failures leave their text in error_, while Size and ReadAt report only
 * through their return value.
 */
#include "platform/locked_file.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
}  // namespace

LockedFile::~LockedFile() { Close(); }

bool LockedFile::Open(const std::string& path, bool create) {
  Close();
  error_.clear();
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd;
  // Both open and flock are retried when a signal interrupts them.
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = "Cannot open " + path + ": " + ErrnoText(errno);
    return false;
  }
  // The lock belongs to this open file description, so another open of the
  // same file, in this process too, cannot take it.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file description holds the lock; other errors carry their
    // errno text.
    error_ = err == EWOULDBLOCK ? "File is locked by another holder: " + path
                                : "Cannot lock " + path + ": " + ErrnoText(err);
    return false;
  }
  fd_ = fd;
  return true;
}

void LockedFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
    fd_ = -1;
  }
}

int64_t LockedFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t LockedFile::ReadAt(int64_t offset, void* data, size_t size) const {
  if (fd_ < 0 || offset < 0) return -1;
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A short file ends the loop early, so the count returned can be below size; reading past the
    // end returns 0.
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool LockedFile::WriteAt(int64_t offset, const void* data, size_t size) {
  if (fd_ < 0 || offset < 0) {
    error_ = fd_ < 0 ? "File is not open" : "Negative offset";
    return false;
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte pwrite would loop for ever, so it is reported as EIO; bytes already written stay
    // in the file.
    if (n <= 0) {
      error_ = "Cannot write: " + ErrnoText(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LockedFile::Truncate(int64_t size) {
  if (fd_ < 0 || size < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) error_ = "Cannot truncate: " + ErrnoText(errno);
  return rc == 0;
}

bool LockedFile::Sync() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) != 0) {
    error_ = "Cannot sync: " + ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace platform
