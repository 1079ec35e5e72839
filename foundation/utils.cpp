/*
 * Implements the shared path, file, listing, error-text and short-text routines; the only state
 * kept between calls is the atomic work-file counter. File copies all go through CopyKeepingTime,
 * which writes a hidden work file beside the target and renames it over the target only when
 * complete. CopyFileCoded maps its results to the kFile codes, and MoveFileOrCopy tries a rename
 * first and falls back to copy-and-unlink. A listing starts with DirFindFirst, which puts an open
 * folder and a read buffer into the caller's TSearchRec. DirFindNext then walks the getdents64
 * records from that buffer, so it works only after a successful DirFindFirst.
 */
#include "foundation/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/file_status.h"

// ---------------------------------------------------------------------------
// Path delimiters

std::string BackslashToSlash(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string SlashToBackslash(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string AddPathDelimiter(const std::string& path) {
  std::string out = BackslashToSlash(path);
  // The empty check comes first, so "" gives "/" instead of indexing an empty string.
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string StripPathDelimiter(const std::string& path) {
  std::string out = BackslashToSlash(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// Files

namespace {

// fetch_add hands each work-file attempt of any thread a distinct number within the process; the
// pid in the name separates processes.
std::atomic<uint64_t> g_copyCounter{0};


// Only ASCII a-z are folded, so bytes of 128 and above must match exactly.
bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

void CloseFd(int fd) {
  // Linux releases the descriptor even when close reports EINTR; a retry
  // could close a descriptor another thread has just been given.
  if (fd >= 0) close(fd);
}

// Loops because write may accept fewer bytes than asked; a zero return becomes EIO so the loop
// cannot spin for ever.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// For failures that leave errno at 0, the caller still gets a nonzero code.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Copies source to target keeping its times. The data goes to a hidden
// work file beside the target that replaces the target only when complete,
// so a failed copy never leaves a half file nor harms an existing target.
// The work file gets the permission bits mode (-1: the source's).
// Returns 0, kFileIsFolder, or a system error code (0 when none was set).
int CopyKeepingTime(const std::string& source, const std::string& target, int mode) {
  errno = 0;
  // O_NONBLOCK so that a FIFO cannot hang the open; cleared below.
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    CloseFd(in);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    CloseFd(in);
    return kFileIsFolder;
  }
  if (!S_ISREG(st.st_mode)) {  // devices and pipes never end
    CloseFd(in);
    return EINVAL;
  }
  int flags = fcntl(in, F_GETFL);
  if (flags >= 0) fcntl(in, F_SETFL, flags & ~O_NONBLOCK);

  const size_t slash = target.rfind('/');
  // The folder keeps its trailing "/" so the work file is created beside the target and the final
  // rename stays within one file system; a target without "/" puts the work file in the current
  // directory.
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string work;
  int out = -1;
  // O_EXCL makes a taken name fail with EEXIST, and the next counter value is tried, up to 100
  // times; any other error ends the search at once.
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    work = folder + ".kxcopy" + std::to_string(getpid()) + "_" +
           std::to_string(g_copyCounter.fetch_add(1)) + ".part";
    out = open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
               mode >= 0 ? static_cast<mode_t>(mode) : st.st_mode & 0777);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int e = errno;
    CloseFd(in);
    return e;
  }

  int error = 0;
  // The 128 KiB buffer is allocated with nothrow, so a failed allocation becomes ENOMEM instead of
  // an exception.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[128 * 1024]);
  if (!buffer) error = ENOMEM;
  while (error == 0) {
    ssize_t n = read(in, buffer.get(), 128 * 1024);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoOr(EIO);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer.get(), static_cast<size_t>(n))) error = ErrnoOr(EIO);
  }
  CloseFd(in);
  if (error == 0) {
    // The times come from the fstat done before reading, and they are set on the work file while
    // it is still open.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out, times) != 0) error = ErrnoOr(EIO);
  }
  // close reports delayed write errors (full disk, network file systems).
  if (close(out) != 0 && error == 0) error = ErrnoOr(EIO);
  // rename replaces an existing target in one step, so readers of the target see either the old
  // file or the full copy.
  if (error == 0 && rename(work.c_str(), target.c_str()) != 0) error = ErrnoOr(EIO);
  if (error != 0) {
    int saved = error;
    // unlink may overwrite errno; the copy's error is put back for the caller.
    unlink(work.c_str());
    errno = saved;
    return saved;
  }
  return 0;
}

// CopyFileWithCode with the new file's permission bits (-1: the source's).
int32_t CopyFileCoded(const std::string& source, const std::string& target, int mode) {
  try {
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      // ENOTDIR means a part of the path is a file, so the source is reported as missing.
      if (errno == ENOENT || errno == ENOTDIR) return kFileMissing;
      return errno != 0 ? errno : kFileCopyFailed;
    }
    if (S_ISDIR(st.st_mode)) return kFileIsFolder;
    int rc = CopyKeepingTime(source, target, mode);
    if (rc == 0 || rc == kFileIsFolder) return rc;
    // Positive values are errno codes and pass through; any other failure becomes kFileCopyFailed.
    return rc > 0 ? rc : kFileCopyFailed;
  } catch (...) {
    return errno != 0 ? errno : kFileException;
  }
}

}  // namespace

int32_t CopyFileWithCode(const std::string& source, const std::string& target) {
  return CopyFileCoded(source, target, -1);
}

int32_t CopyFileWithMode(const std::string& source, const std::string& target, uint32_t mode) {
  // Only the nine permission bits are kept, so 04755 is passed on as 0755.
  return CopyFileCoded(source, target, static_cast<int>(mode & 0777));
}

int32_t MoveFileOrCopy(const std::string& source, const std::string& target) {
  // Starting at kFileFailed means names equal apart from ASCII case, or one file under two names,
  // return -1 with nothing touched.
  int32_t result = kFileFailed;
  bool copied = false;
  // Starts true so that an exception before the check can never lead the undo step to remove a
  // target.
  bool targetExisted = true;
  std::string src, dst;
  try {
    src = StripPathDelimiter(source);
    dst = StripPathDelimiter(target);
    if (!platform::EntryExists(src)) return kFileMissing;
    targetExisted = platform::EntryExists(dst);
    // Two spellings of one file ("d/./a", a linked folder) count as the same
    // name: copying onto it and removing the source would lose the file.
    struct stat srcStat {}, dstStat {};
    const bool sameFile = targetExisted && stat(src.c_str(), &srcStat) == 0 && stat(dst.c_str(), &dstStat) == 0 &&
                          srcStat.st_dev == dstStat.st_dev && srcStat.st_ino == dstStat.st_ino;
    const bool differ = !EqualsIgnoreAsciiCase(src, dst) && !sameFile;
    if (!targetExisted && differ) {
      // A rename is tried only when the target is absent; an existing target is overwritten
      // through the copy path instead.
      if (rename(src.c_str(), dst.c_str()) == 0 && platform::EntryExists(dst)) result = kFileOk;
    }
    if (result != kFileOk && differ) {
      struct stat st;
      const bool haveStatus = stat(src.c_str(), &st) == 0;
      // A folder that could not be renamed is never copied, and the result is -4.
      if (haveStatus && S_ISDIR(st.st_mode)) {
        result = kFileIsFolder;
      } else {
        int rc = CopyKeepingTime(src, dst, -1);
        copied = rc == 0;
        // The source is removed only after a complete copy that is seen at the target; if the copy
        // or the unlink fails, result stays -1 and the copy's code is dropped.
        if (copied && platform::EntryExists(dst) && unlink(src.c_str()) == 0) {
          result = kFileOk;
          if (haveStatus) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            // Sets the target's times again from the source status read before the copy; a failure
            // here is ignored.
            utimensat(AT_FDCWD, dst.c_str(), times, 0);
          }
        }
      }
    }
  } catch (...) {
    // errno here may come from any call made before the exception.
    result = errno != 0 ? errno : kFileException;
  }
  // A copy whose source could not be removed is taken back, so the file
  // does not end up in both places; a rename is never undone here.
  if (result != kFileOk && !targetExisted && copied) unlink(dst.c_str());
  return result;
}

int64_t GetFileSize64(const std::string& fileName) {
  struct stat st;
  // Any stat failure gives -1, not only a missing file.
  if (stat(fileName.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int32_t ValidateWindowsFileName(const std::string& name) {
  static const char* const kReserved[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Checks run in order and the first match wins: "com1." has no bad byte, is not a reserved name
  // itself, but starts with "COM1." once upper-cased, so it returns 5 and never reaches the
  // trailing-dot check (6).
  if (name.empty()) return 1;
  if (name.find_first_of("<>:\"/\\|?*") != std::string::npos) return 2;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32) return 3;
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const char* r : kReserved)
    if (upper == r) return 4;
  for (const char* r : kReserved)
    if (upper.rfind(std::string(r) + ".", 0) == 0) return 5;
  if (name.back() == '.') return 6;
  if (name.find('\x7F') != std::string::npos) return 7;
  return 0;
}

// ---------------------------------------------------------------------------
// Directory listing over raw directory entries

namespace {
constexpr size_t kDirBufferSize = 32024;
}

// fd is the open folder, buffer holds one getdents64 block, length counts its valid bytes, and
// position is the offset of the next record; end, once set, makes every later call return 2 at
// once.
struct DirFindHandle {
  int fd = -1;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  size_t position = 0;
  bool end = false;
};

void DirFindHandleDeleter::operator()(DirFindHandle* handle) const noexcept {
  if (!handle) return;
  CloseFd(handle->fd);
  delete handle;
}

int32_t DirFindFirst(const std::string& path, int32_t /*attrMask*/, TSearchRec& rec) {
  // The record is reset first, so a failed call leaves no handle, name or attributes from an
  // earlier listing.
  rec.FindHandle.reset();
  rec.Time = 0;
  rec.Size = 0;
  rec.Attr = 0;
  rec.Name.clear();
  rec.Path.clear();
  struct stat st;
  // The codes are the Linux errno values ENOENT, ENOTDIR, EACCES and ENOMEM; 13 is returned for
  // any open failure.
  if (stat(path.c_str(), &st) != 0) return 2;
  if (!S_ISDIR(st.st_mode)) return 20;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 13;
  std::unique_ptr<DirFindHandle, DirFindHandleDeleter> handle(new (std::nothrow) DirFindHandle);
  if (!handle) {
    CloseFd(fd);
    return 12;
  }
  handle->fd = fd;
  handle->buffer.reset(new (std::nothrow) char[kDirBufferSize]);
  if (!handle->buffer) return 12;
  // The handle goes into the record only when it is complete, and from then on the record closes
  // the folder.
  rec.FindHandle = std::move(handle);
  rec.Path = path;
  // A readable folder always lists at least "." and "..", so an empty folder still returns 0 here.
  return DirFindNext(rec);
}

int32_t DirFindNext(TSearchRec& rec) {
  DirFindHandle* h = rec.FindHandle.get();
  if (!h || h->fd < 0 || !h->buffer) return 22;
  // Fields are read by offset with memcpy because records sit at arbitrary offsets in a char
  // buffer.
  constexpr size_t kInoOffset = offsetof(struct dirent64, d_ino);
  constexpr size_t kReclenOffset = offsetof(struct dirent64, d_reclen);
  constexpr size_t kNameOffset = offsetof(struct dirent64, d_name);
  for (;;) {
    if (h->end) return 2;
    // A buffer is refilled only when used up; getdents64 returns 0 at the end and a negative value
    // on error, and both end the listing with 2.
    if (h->position >= h->length) {
      ssize_t n;
      do {
        n = getdents64(h->fd, h->buffer.get(), kDirBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        h->end = true;
        return 2;
      }
      h->length = static_cast<size_t>(n);
      h->position = 0;
    }
    const char* entry = h->buffer.get() + h->position;
    const size_t left = h->length - h->position;
    uint16_t reclen = 0;
    // A record needs at least the fixed header and one name byte.
    if (left < kNameOffset + 1) {
      h->end = true;
      return 2;
    }
    std::memcpy(&reclen, entry + kReclenOffset, sizeof reclen);
    // Checking reclen against the bytes left keeps position inside the buffer.
    if (reclen < kNameOffset + 1 || reclen > left) {  // malformed block
      h->end = true;
      return 2;
    }
    h->position += reclen;
    uint64_t ino = 0;
    std::memcpy(&ino, entry + kInoOffset, sizeof ino);
    // An inode of 0 marks an unused record; the loop goes on to the next one.
    if (ino == 0) continue;
    // strnlen is bounded by the record, so a name without a terminator cannot be read past it.
    const size_t nameLength = strnlen(entry + kNameOffset, reclen - kNameOffset);
    rec.Name.assign(entry + kNameOffset, nameLength);
    rec.Attr = 0;
    rec.Time = 0;
    rec.Size = 0;
    if (!rec.Name.empty() && rec.Name[0] == '.' && rec.Name != "." && rec.Name != "..")
      rec.Attr |= faHidden;
    struct stat st;
    // With flags 0 fstatat follows links, so a link to a folder gets faDirectory and the size of
    // its target; when it fails, Time and Size stay 0.
    if (fstatat(h->fd, rec.Name.c_str(), &st, 0) == 0) {
      rec.Time = static_cast<int64_t>(st.st_mtime);
      rec.Size = static_cast<int64_t>(st.st_size);
      if (S_ISDIR(st.st_mode)) rec.Attr |= faDirectory;
      // faReadOnly needs read access without write access: an entry that is neither readable nor
      // writable does not get it.
      if (faccessat(h->fd, rec.Name.c_str(), R_OK, 0) == 0 &&
          faccessat(h->fd, rec.Name.c_str(), W_OK, 0) != 0)
        rec.Attr |= faReadOnly;
    }
    return 0;
  }
}

void DirFindClose(TSearchRec& rec) { rec.FindHandle.reset(); }

// ---------------------------------------------------------------------------
// System errors

std::string OsErrorText(uint32_t code) {
  char buffer[256];
  buffer[0] = '\0';
  // The GNU strerror_r returns a pointer that may not point into buffer, so its result is used;
  // code 2 gives "No such file or directory [2]".
  const char* message = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return std::string(message ? message : "") + " [" + std::to_string(code) + "]";
}

int32_t LastOsError() { return errno; }

// ---------------------------------------------------------------------------
// Short texts

namespace {
// Digits are filled from the right and higher bits are dropped: Hex(0x1AB, 2) gives "AB".
std::string Hex(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}
}  // namespace

std::string BoolToText(bool value) { return value ? "true" : "false"; }
std::string ByteToHex(uint8_t value) { return Hex(value, 2); }
std::string WordToHex(uint16_t value) { return Hex(value, 4); }
std::string LongToHex(uint32_t value) { return Hex(value, 8); }
// 0x0000000100000002 gives "00000001.00000002".
std::string Int64ToDottedHex(uint64_t value) {
  return LongToHex(static_cast<uint32_t>(value >> 32)) + "." +
         LongToHex(static_cast<uint32_t>(value & 0xFFFFFFFFu));
}
uint8_t LowByte(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }

bool SplitLineSixFields(const std::string& line, std::string& f1, std::string& f2,
                        std::string& f3, std::string& f4, std::string& f5,
                        std::string& f6) {
  // rfind with position 0 is a starts-with test.
  if (line.rfind("#", 0) == 0 || line.rfind("EOF", 0) == 0) return false;
  std::string* fields[6] = {&f1, &f2, &f3, &f4, &f5, &f6};
  const bool hasBlank = line.find(' ') != std::string::npos;
  size_t start = 0;
  // "a b c" sets f1 "a", f2 "b", f3 "c" and returns true with f4 to f6 unchanged; "a b c d e f g"
  // puts "f g" into f6.
  for (int i = 0; i < 5; ++i) {
    const size_t blank = line.find(' ', start);
    if (blank == std::string::npos) {
      *fields[i] = line.substr(start);
      return hasBlank;
    }
    *fields[i] = line.substr(start, blank - start);
    start = blank + 1;
  }
  f6 = line.substr(start);
  return true;
}

std::string MakeSafeName(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Each byte is judged alone, so a two-byte UTF-8 letter becomes "__".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}

std::string FormatMaxFileSize(bool unlimited, uint16_t value, uint16_t unit) {
  if (unlimited) return "unlimited";
  const char* name = "MB";
  // An unknown unit keeps "MB" and a fixed 1 GiB whatever the value: unit 7 and value 5 give "5MB
  // (1073741824 bytes)".
  uint64_t bytes = 1073741824ULL;  // an unknown unit keeps the old log text
  switch (unit) {
    case 0:
      name = "kB";
      bytes = uint64_t{value} * 1024ULL;
      break;
    case 1:
      name = "MB";
      bytes = uint64_t{value} * 1048576ULL;
      break;
    case 2:
      name = "GB";
      bytes = uint64_t{value} * 1073741824ULL;
      break;
    default:
      break;
  }
  return std::to_string(value) + name + " (" + std::to_string(bytes) + " bytes)";
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // CR LF ends one line only: "a\r\n\r\nb" gives "a", "" and "b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // A last line without a line ending is kept only when it is not empty.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool ReadFully(int fd, void* buffer, size_t length, size_t& got) {
  got = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (got < length) {
    // At end of file the loop stops and the call returns true with got below length, so the caller
    // must compare them.
    const ssize_t n = ::read(fd, bytes + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool ReadFileText(const std::string& path, std::string& text, size_t maxBytes) {
  text.clear();
  // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  // The size is checked up front from fstat; the check inside the loop catches a file that grows
  // while it is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > maxBytes) ok = false;
  }
  ::close(fd);
  // On any failure the text is cleared, so a caller never sees part of a file.
  if (!ok) text.clear();
  return ok;
}
