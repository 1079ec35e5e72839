/*
 * Reads and checks the local file service's command file, either from bytes in memory or from a
 * file on disk. The checks run in a fixed order: total size, header length field, command code,
 * body size, and finally the list of paths. Each refusal is a LoFSCommandRead built by Refuse,
 * carrying its step number and detail text; once the command code has been read, it is carried
 * into later refusals. Both readers share these helpers, so the order of checks is the same; the
 * file reader adds the open step and the short-body step.
 */
#include "velox/lofs_command_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/punycode.h"
#include "foundation/utils.h"

namespace {

// Little-endian: the bytes 40 00 00 00 give 0x40. Four bytes must exist from at.
uint32_t ReadU32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Little-endian: the bytes 0C 00 give 12.
uint16_t ReadU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8);
}

LoFSCommandRead Refuse(int step, std::string detail) {
  LoFSCommandRead r;
  r.step = step;
  r.detail = std::move(detail);
  return r;
}

// Refuses a size of 0 or less as step 1, and a size above header plus 16 MiB body as step 2. true
// means refused.
bool SizeRefused(int64_t size, LoFSCommandRead& out) {
  if (size <= 0) {
    out = Refuse(1, "Size = 0");
    return true;
  }
  if (size > kLoFSMaxFileSize) {
    out = Refuse(2, "Size > " + std::to_string(kLoFSMaxBodySize) + " Can not be OK");
    return true;
  }
  return false;
}

// Header checks on the bytes read; the error code goes into the texts of [6] and [7].
bool HeaderRefused(std::string_view header, int error, LoFSCommandRead& out, uint16_t& headerSize) {
  if (header.size() < static_cast<size_t>(kLoFSHeaderSize)) {
    // Nothing, or only part of the header: its fields are not there to test.
    out = Refuse(6, OsErrorText(static_cast<uint32_t>(error)) + " 12 " + std::to_string(header.size()));
    return true;
  }
  // With at least 12 bytes present, both fields can be read: the length at offset 8 and the
  // command at offset 4.
  headerSize = ReadU16(header, 8);
  if (headerSize != kLoFSHeaderSize) {
    out = Refuse(7, OsErrorText(static_cast<uint32_t>(error)) + " 12 " + std::to_string(headerSize));
    return true;
  }
  const uint32_t command = ReadU32(header, 4);
  // The code stays in out even when it is refused, so a caller can report which command arrived.
  if (command != kLoFSDeleteCommand) {
    out = Refuse(8, LongToHex(command));
    out.command = command;
    return true;
  }
  out.command = command;
  return false;
}

bool BodySizeRefused(int64_t bodySize, LoFSCommandRead& out) {
  // Fewer than 2 bytes cannot hold one UTF-16 unit. The command is saved around Refuse because
  // Refuse builds a fresh result.
  if (bodySize < 2 || bodySize > kLoFSMaxBodySize) {
    const uint32_t command = out.command;
    out = Refuse(10, std::to_string(bodySize) + " " + std::to_string(kLoFSMaxBodySize));
    out.command = command;
    return true;
  }
  return false;
}

// Reads up to n bytes, retrying short reads; stops at the end of the file or an error.
int64_t ReadFull(int fd, char* buffer, int64_t n, int& error) {
  int64_t done = 0;
  error = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, buffer + done, static_cast<size_t>(n - done));
    if (got < 0) {
      // An interrupted read is retried. Any other error stops the loop, keeps what was read so far
      // and leaves the count for the caller to compare.
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // 0 means end of file, so a file shorter than its recorded size yields a short count.
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Closes the descriptor when a reader returns, whichever path it takes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string LoFSCommandErrorLine(int step, const std::string& file) {
  return "Can not process LoFS CommandFile [" + std::to_string(step) + "]: " + file;
}

// Walks the body two bytes at a time. A zero unit ends the current path; a zero with nothing
// collected ends the whole list. Example: "a\0b\0\0c\0" gives a and b, and c is never reached.
// units = size/2 drops an odd last byte.
std::vector<std::string> ParseLoFSDeleteList(std::string_view body) {
  std::vector<std::string> paths;
  std::u16string current;
  const size_t units = body.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = ReadU16(body, i * 2);
    if (unit != 0) {
      current.push_back(unit);
      continue;
    }
    if (current.empty()) return paths;
    paths.push_back(BackslashToSlash(puny::Utf16ToUtf8(current)));
    current.clear();
  }
  // A final path without its terminating zero still counts.
  if (!current.empty()) paths.push_back(BackslashToSlash(puny::Utf16ToUtf8(current)));
  return paths;
}

LoFSCommandRead ParseLoFSCommandBytes(std::string_view bytes) {
  LoFSCommandRead out;
  const auto size = static_cast<int64_t>(bytes.size());
  if (SizeRefused(size, out)) return out;
  uint16_t headerSize = 0;
  // The view's size stands for the file size, and error 0 goes into the texts of steps 6 and 7.
  if (HeaderRefused(bytes.substr(0, static_cast<size_t>(kLoFSHeaderSize)), 0, out, headerSize)) return out;
  // HeaderRefused lets only a length of 12 through, so the body is everything after the first 12
  // bytes.
  const int64_t bodySize = size - headerSize;
  if (BodySizeRefused(bodySize, out)) return out;
  out.paths = ParseLoFSDeleteList(bytes.substr(static_cast<size_t>(headerSize)));
  return out;
}

namespace {

// Size, open and header checks of the file at path; the file stays open in
// `file`, positioned behind the header. False when refused (out says why).
bool OpenAndCheckHeader(const std::string& path, Fd& file, int64_t& size, uint16_t& headerSize,
                        LoFSCommandRead& out) {
  size = GetFileSize64(path);
  if (SizeRefused(size, out)) return false;
  // Not blocking: a pipe put in the file's place must not hang the reader;
  // a link put there is not followed.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (file.fd < 0) {
    out = Refuse(3, OsErrorText(static_cast<uint32_t>(errno)));
    return false;
  }
  struct stat st {};
  // fstat on the open descriptor checks the object that was actually opened, not whatever the name
  // points to afterwards.
  if (::fstat(file.fd, &st) != 0) {
    out = Refuse(3, OsErrorText(static_cast<uint32_t>(errno)));
    return false;
  }
  // A directory gets EISDIR's text and any other non-regular object EINVAL's, both reported as
  // step 3.
  if (!S_ISREG(st.st_mode)) {
    out = Refuse(3, OsErrorText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return false;
  }
  char header[kLoFSHeaderSize];
  int error = 0;
  // A short or failed read leaves got below 12, which HeaderRefused turns into step 6 with the
  // read error's text.
  const int64_t got = ReadFull(file.fd, header, kLoFSHeaderSize, error);
  return !HeaderRefused(std::string_view(header, static_cast<size_t>(got)), error, out, headerSize);
}

}  // namespace

LoFSCommandRead ReadLoFSCommandHeader(const std::string& path) {
  LoFSCommandRead out;
  Fd file;
  int64_t size = 0;
  uint16_t headerSize = 0;
  // The boolean is not needed: out already holds the step and detail, and Fd closes the file on
  // return.
  OpenAndCheckHeader(path, file, size, headerSize, out);
  return out;
}

LoFSCommandRead ReadLoFSCommandFile(const std::string& path) {
  LoFSCommandRead out;
  Fd file;
  int64_t size = 0;
  uint16_t headerSize = 0;
  if (!OpenAndCheckHeader(path, file, size, headerSize, out)) return out;

  // size was taken by name before the open. If the file has since shrunk, the read below finds
  // fewer bytes, and step 11 reports that.
  const int64_t bodySize = size - headerSize;
  if (BodySizeRefused(bodySize, out)) return out;
  std::string body(static_cast<size_t>(bodySize), '\0');
  int error = 0;
  const int64_t read = ReadFull(file.fd, body.data(), bodySize, error);
  if (read != bodySize) {
    const uint32_t command = out.command;
    out = Refuse(11, std::to_string(bodySize) + " " + std::to_string(read));
    out.command = command;
    return out;
  }
  out.paths = ParseLoFSDeleteList(body);
  return out;
}
