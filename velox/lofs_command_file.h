#pragma once
// The local file service's command file: a 12-byte header (offset 4: the
// 32-bit command code, 0x40 = move the listed files to the Trash; offset 8:
// the 16-bit header length, 12; little-endian) followed by a body of
// zero-terminated UTF-16LE paths with "\" separators. The list ends at an
// empty string or at the end of the data; a last string without its
// terminator still counts, an odd last byte does not.
//
// The readers are plain functions on bytes or a file name, with bounded
// reads, so they can be fed any input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int64_t kLoFSHeaderSize = 12;
inline constexpr int64_t kLoFSMaxBodySize = 16777216;  // 16 MiB
inline constexpr int64_t kLoFSMaxFileSize = kLoFSMaxBodySize + kLoFSHeaderSize;
inline constexpr uint32_t kLoFSDeleteCommand = 0x40;

// The outcome of reading a command file. step 0: read, paths hold the list
// (UTF-8, "/" separators). Otherwise step is the number that the error lines
// carry ("Can not process LoFS CommandFile [" + step + "]: " + file) and
// detail the second line:
//   1 size 0 or less            "Size = 0"
//   2 size above the limit      "Size > 16777216 Can not be OK"
//   3 cannot be opened          system error text
//   6 header not read in full   system error text + " 12 " + bytes read
//   7 header length not 12      system error text + " 12 " + header length
//   8 command not 0x40          the code as eight hex digits
//   10 body size out of range   body size + " " + 16777216
//   11 body not read in full    body size + " " + bytes read
struct LoFSCommandRead {
  int step = 0;
  std::string detail;
  uint32_t command = 0;
  std::vector<std::string> paths;
};

// The first error line of a refused file.
std::string LoFSCommandErrorLine(int step, const std::string& file);

// The paths of a body.
std::vector<std::string> ParseLoFSDeleteList(std::string_view body);

// The checks and the list of a whole file held in memory (its size is the
// size of `bytes`); the system error texts are those of code 0.
LoFSCommandRead ParseLoFSCommandBytes(std::string_view bytes);

// The tunnel's checks before it hands a file over: its size, that it opens,
// and the header (steps 1 to 8); the body is left to the reader below.
LoFSCommandRead ReadLoFSCommandHeader(const std::string& path);

// Reads the file at `path`: its size, the header and the body, each checked
// as above. Only regular files are read; the file is closed in every case.
LoFSCommandRead ReadLoFSCommandFile(const std::string& path);
