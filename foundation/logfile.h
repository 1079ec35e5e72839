#pragma once
// The program's log file: a text file of bounded size used as a ring.
//
// File layout: bytes 0-2 EF BB BF, bytes 3-13 the next write position in
// decimal right-aligned with blanks, bytes 14-15 CR LF, then from offset 16
// the log lines, each ending in CR LF. A line that would reach the size
// limit is written right after the header again; the file is never
// truncated.
//
// Each message becomes lines of "DD-MM-YYYY HH:NN:SS.zzz|Info|" (or
// "|Warning|", "|Error|"), the indentation (dots that follow "Begin"/"End"
// messages) and at most 220 bytes of text (cut at a UTF-8 character
// boundary); continuation lines carry 23 blanks in place of the stamp.
// A message repeated at the same level is written once and then counted
// ("... [5x]").
//
// The file is held with an exclusive lock taken without waiting, so a second
// open (in this process or another) leaves the object inactive. Every
// operation is guarded by the object's own lock: tunnel threads share a log.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/locked_file.h"

// Size of the position header at the start of every log file.
inline constexpr int64_t kLogHeaderSize = 16;
// Limit used when the requested one is outside 20..200000 KB.
inline constexpr int64_t kLogDefaultSizeLimit = 10485760;
// Most bytes of message text on one line.
inline constexpr std::size_t kLogLinePiece = 220;

// Inserts ".utf8" before a final ".log" (any letter case) of a name longer
// than 9 bytes that does not already end in ".utf8.log".
std::string NormalizeLogFileName(const std::string& name);

// The size limit in bytes for a limit given in KB.
int64_t LogSizeLimitBytes(int64_t sizeLimitKB);

// Reads the write position from the first bytes of a log file. Empty when
// the byte order mark is missing, the text is not a number, or the value is
// below 16 or above sizeLimit; the caller then starts at offset 16. Reads
// only the first 16 bytes of data.
std::optional<int64_t> ParseLogHeader(std::string_view data, int64_t sizeLimit);
// The 16 header bytes for a position.
std::string FormatLogHeader(int64_t position);

// Number of leading bytes of text, at most maxBytes, that end on a UTF-8
// character boundary (a multi-byte character is never split).
std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes);

// Rebuilds a text as CR LF separated pieces of at most 216 bytes.
std::string WrapLogText(const std::string& text);

// Current local time as DD-MM-YYYY HH:NN:SS.zzz, as 17 digits
// DDMMYYYYHHNNSSzzz and the date as 8 digits DDMMYYYY.
std::string LogUnitNowStamp();
std::string LogUnitNowDigits();
std::string LogUnitDateDigits();

class TLogFile {
 public:
  // Opens (or creates, with its folder) the file; sizeLimitKB outside
  // 20..200000 gives a 10 MB limit. Never throws for file errors: test
  // Active() to see whether the file is open.
  TLogFile(const std::string& fileName, int64_t sizeLimitKB);
  // Stops the log when StopLog() was not called.
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Write a message and return its display copy: the first line's stamp,
  // tag and indentation followed by the message (at most 220 bytes). An
  // empty message writes nothing and returns an empty text.
  std::string Info(const std::string& message);
  std::string Warning(const std::string& message);
  std::string Error(const std::string& message);

  // Writes the first min(count, HexDumpLimit) bytes, 16 a line.
  void HexDump(const void* buffer, std::size_t count, bool withStamp);

  // Writes the pending repeat lines and the stop line, rewrites the header
  // and closes the file. The object stays inactive afterwards.
  void StopLog();

  bool Active() const;
  std::string FileName() const;
  int64_t SizeLimit() const;
  int64_t Position() const;
  std::string Indent() const;

 private:
  enum Level { kInfo = 0, kWarning = 1, kError = 2 };
  struct RepeatState {
    std::string text;
    int32_t count = 0;
    std::string time;
  };

  std::string Message(Level level, const std::string& message);
  void ReadHeader();
  void WriteHeader();
  void WriteLine();
  // A "Begin" text indents what follows, an "End" text takes one dot back;
  // markerFollows tells whether "|BEGIN"/"|END" occurs in the text.
  void IndentBegin(std::string_view text, bool markerFollows);
  void IndentEnd(std::string_view text, bool markerFollows);
  void FlushRepeats(Level level);
  void FlushInfoRepeats() { FlushRepeats(kInfo); }
  void FlushWarningRepeats() { FlushRepeats(kWarning); }
  void FlushErrorRepeats() { FlushRepeats(kError); }
  void StopLogLocked();

  mutable std::mutex mutex_;
  std::string LineBuffer;
  std::string FileName_;
  std::string Prefix;
  std::string Indent_;
  RepeatState repeat_[3];
  int32_t HexDumpLimit = 256;
  int64_t SizeLimit_ = kLogDefaultSizeLimit;
  int64_t Position_ = kLogHeaderSize;
  bool Active_ = false;
  platform::LockedFile Handle;
};
