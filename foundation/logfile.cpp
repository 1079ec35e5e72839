/*
 * Keeps a bounded-size log file that is reused as a ring, and turns each message into stamped,
 * tagged, indented lines of at most 220 bytes. The public members of TLogFile take mutex_ and then
 * call private helpers that expect the lock to be held already. Message splits the text, and
 * WriteLine places each line at Position_, wrapping back to offset 16 when the next line would
 * reach SizeLimit_. WriteHeader records Position_ in the first 16 bytes, so that ReadHeader in a
 * later constructor resumes at the same spot. repeat_ holds one pending repeat per level until
 * FlushRepeats writes its count.
 */
#include "foundation/logfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/timestamps.h"
#include "platform/text.h"

namespace {

// UTF-8 byte order mark at the start of every header; ParseLogHeader rejects data whose first
// three bytes differ.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxIndent = 10;
// Bytes of a repeated text kept on its "[Nx]" line.
constexpr std::size_t kRepeatTextCut = 210;
// Piece length used by WrapLogText.
constexpr std::size_t kWrapPiece = 216;
// Width of the stamp; continuation lines put this many blanks in its place.
constexpr std::size_t kStampWidth = 23;  // DD-MM-YYYY HH:NN:SS.zzz

// Indexed by Level, so kInfo, kWarning and kError must stay 0, 1 and 2.
const char* const kTags[3] = {"|Info|", "|Warning|", "|Error|"};

using platform::UpperAscii;

// Only text is folded to upper case, so upperWord must already be upper case; otherwise it never
// matches.
bool StartsWithUpper(std::string_view text, std::string_view upperWord) {
  if (text.size() < upperWord.size()) return false;
  for (std::size_t i = 0; i < upperWord.size(); ++i)
    if (UpperAscii(text[i]) != upperWord[i]) return false;
  return true;
}

bool EndsWithUpper(std::string_view text, std::string_view upperWord) {
  if (text.size() < upperWord.size()) return false;
  return StartsWithUpper(text.substr(text.size() - upperWord.size()), upperWord);
}

// Start of the last occurrence of upperWord (ASCII case ignored), or npos.
std::size_t LastIndexUpper(std::string_view text, std::string_view upperWord) {
  if (text.size() < upperWord.size()) return std::string_view::npos;
  // Counts down from the last start at which upperWord still fits, so the first match found is the
  // last occurrence.
  for (std::size_t i = text.size() - upperWord.size() + 1; i-- > 0;)
    if (StartsWithUpper(text.substr(i), upperWord)) return i;
  return std::string_view::npos;
}

// True when the last occurrence begins at or after offset, which means the part of the message
// from offset still holds the marker.
bool FollowsAt(std::size_t lastIndex, std::size_t offset) {
  return lastIndex != std::string_view::npos && lastIndex >= offset;
}

}  // namespace

// "client.log" (10 bytes) becomes "client.utf8.log", with the letter case of the final four bytes
// kept; "a.log" is 5 bytes and stays as it is.
std::string NormalizeLogFileName(const std::string& name) {
  if (name.size() > 9 && EndsWithUpper(name, ".LOG") && !EndsWithUpper(name, ".UTF8.LOG"))
    return name.substr(0, name.size() - 4) + ".utf8" + name.substr(name.size() - 4);
  return name;
}

// 20 gives 20480 bytes and 200000 gives 204800000; 19 or 200001 gives the default 10485760.
int64_t LogSizeLimitBytes(int64_t sizeLimitKB) {
  if (sizeLimitKB >= 20 && sizeLimitKB <= 200000) return sizeLimitKB * 1024;
  return kLogDefaultSizeLimit;
}

std::optional<int64_t> ParseLogHeader(std::string_view data, int64_t sizeLimit) {
  // Only the 16 header bytes count, leaving 13 bytes after the mark.
  if (data.size() > static_cast<std::size_t>(kLogHeaderSize)) data = data.substr(0, kLogHeaderSize);
  if (data.substr(0, kBom.size()) != kBom) return std::nullopt;
  std::string_view text = data.substr(kBom.size());
  const std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // At most 13 digits fit in the header, far inside 64 bits.
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // A position inside the header, or past the limit after the limit was lowered, falls back to the
  // caller's start at 16.
  if (value < kLogHeaderSize || value > sizeLimit) return std::nullopt;
  return value;
}

std::string FormatLogHeader(int64_t position) {
  char digits[32];
  // 11 characters, right-aligned, plus the 3-byte mark and CR LF make exactly 16 bytes; the
  // largest limit, 204800000, needs only 9 digits.
  std::snprintf(digits, sizeof digits, "%11lld", static_cast<long long>(position));
  return std::string(kBom) + digits + "\r\n";
}

std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  auto isCont = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // When the byte at maxBytes starts a character (or is ASCII), cutting there splits nothing.
  if (!isCont(maxBytes)) return maxBytes;
  // Walk back over at most three continuation bytes to the lead byte.
  std::size_t j = maxBytes;
  while (j > 0 && maxBytes - j < 3 && isCont(j)) --j;
  const unsigned char lead = static_cast<unsigned char>(text[j]);
  std::size_t len = 0;
  // Example: with C3 A9 at bytes 219-220 and maxBytes 220, j stops at 219 with lead C3, so len is
  // 2; 219+2 exceeds 220, so the cut is at 219 and the whole character goes to the next piece.
  if (lead >= 0xF0 && lead <= 0xF7)
    len = 4;
  else if (lead >= 0xE0)
    len = (lead <= 0xEF) ? 3 : 0;
  else if (lead >= 0xC0)
    len = 2;
  // Stray continuation bytes are not a character: cut where asked.
  if (len == 0 || j + len <= maxBytes) return maxBytes;
  return j;
}

// A 500-byte ASCII text becomes pieces of 216, 216 and 68 bytes joined by CR LF.
std::string WrapLogText(const std::string& text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t n = Utf8CutLength(rest, kWrapPiece);
    if (!out.empty()) out += "\r\n";
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

std::string LogUnitNowStamp() { return NowLogStamp(); }
std::string LogUnitNowDigits() { return NowCompactStamp(); }
std::string LogUnitDateDigits() { return DateToDigits8(NowLocal()); }

// ---- TLogFile -----------------------------------------------------------------

TLogFile::TLogFile(const std::string& fileName, int64_t sizeLimitKB) {
  // Taken so that no other member runs on a half-built object.
  std::lock_guard<std::mutex> guard(mutex_);
  FileName_ = NormalizeLogFileName(fileName);
  SizeLimit_ = LogSizeLimitBytes(sizeLimitKB);
  const std::string now = NowLogStamp();
  for (RepeatState& r : repeat_) r.time = now;

  struct stat st {};
  bool opened = false;
  bool created = false;
  // An existing file is opened without create, which keeps its contents and header.
  if (::stat(FileName_.c_str(), &st) == 0) {
    opened = Handle.Open(FileName_, /*create=*/false);
  } else if (!FileName_.empty()) {
    const std::filesystem::path parent = std::filesystem::path(FileName_).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    opened = Handle.Open(FileName_, /*create=*/true);
    created = opened;
  }
  // Failure to open (for example the file is already locked) leaves Active_ false, so every writer
  // returns at once.
  if (!opened) {
    Handle.Close();
    return;
  }
  Active_ = true;
  // A new file gets a header for position 16 before ReadHeader reads it back; an existing file
  // keeps its own.
  if (created) WriteHeader();
  ReadHeader();
  LineBuffer = NowLogStamp() + " Log Started: " + FileName_ + " [UTC:" + DateTimeToLogStamp(NowUtc()) + "] " +
               " " + std::to_string(Position_) + " [386: " + "4" + "]";
  // WriteLine runs while the lock is held, so this line comes first in every session.
  WriteLine();
}

TLogFile::~TLogFile() {
  std::lock_guard<std::mutex> guard(mutex_);
  StopLogLocked();
}

bool TLogFile::Active() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Active_;
}

std::string TLogFile::FileName() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return FileName_;
}

int64_t TLogFile::SizeLimit() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return SizeLimit_;
}

int64_t TLogFile::Position() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Position_;
}

std::string TLogFile::Indent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Indent_;
}

void TLogFile::ReadHeader() {
  if (!Active_) return;
  char buf[kLogHeaderSize] = {};
  const int64_t got = Handle.ReadAt(0, buf, sizeof buf);
  std::string_view data(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
  // A missing or bad header restarts writing right after the header instead of failing.
  Position_ = ParseLogHeader(data, SizeLimit_).value_or(kLogHeaderSize);
}

void TLogFile::WriteHeader() {
  if (!Active_) return;
  // The return value is ignored, like line writes: the position is rewritten after the next
  // message.
  const std::string header = FormatLogHeader(Position_);
  (void)Handle.WriteAt(0, header.data(), header.size());
}

void TLogFile::WriteLine() {
  if (!Active_) return;
  // A line longer than the ring is cut so that it still ends inside the
  // limit; the callers' lines are far shorter.
  const std::size_t room = static_cast<std::size_t>(SizeLimit_ - kLogHeaderSize - 1);
  // Keeps line plus CR LF below SizeLimit_ - 16, so a single line can never run past the limit
  // even right after a wrap.
  if (LineBuffer.size() + 2 > room) LineBuffer.resize(Utf8CutLength(LineBuffer, room - 2));
  LineBuffer += "\r\n";
  const int64_t n = static_cast<int64_t>(LineBuffer.size());
  // Example: limit 20480, position 20400, 100-byte line: 20500 ≥ 20480, so it goes to 16; older
  // bytes after it stay until they are overwritten.
  if (Position_ + n >= SizeLimit_) Position_ = kLogHeaderSize;
  // Write errors are not reported: logging goes on.
  (void)Handle.WriteAt(Position_, LineBuffer.data(), LineBuffer.size());
  Position_ += n;
}

void TLogFile::IndentBegin(std::string_view text, bool markerFollows) {
  // Ten dots at most; when inactive the indentation never changes.
  if (Active_ && Indent_.size() < kMaxIndent && (StartsWithUpper(text, "BEGIN") || markerFollows))
    Indent_ += '.';
}

void TLogFile::IndentEnd(std::string_view text, bool markerFollows) {
  if (Active_ && !Indent_.empty() && (StartsWithUpper(text, "END") || markerFollows))
    Indent_.pop_back();
}

void TLogFile::FlushRepeats(Level level) {
  RepeatState& r = repeat_[level];
  // A text seen only once was already written in full, so only a count above 1 adds a "[Nx]" line,
  // stamped with the time of the last repeat.
  if (Active_ && !r.text.empty() && r.count > 1) {
    LineBuffer = r.time + kTags[level] + Indent_ +
                 r.text.substr(0, Utf8CutLength(r.text, kRepeatTextCut)) + " [" +
                 std::to_string(r.count) + "x]";
    WriteLine();
    WriteHeader();
  }
  // Reset even when nothing was written, so the next identical message is treated as new.
  r.text.clear();
  r.count = 0;
}

std::string TLogFile::Message(Level level, const std::string& message) {
  if (message.empty()) return {};
  RepeatState& r = repeat_[level];
  // When the text differs, its own level is flushed first; this clears r.text, so the test at 364
  // is true only for a direct repeat at the same level.
  if (message != r.text) FlushRepeats(level);
  // Any message ends a repeat run at the other levels too, keeping counted lines in time order.
  for (Level other : {kInfo, kWarning, kError})
    if (other != level) FlushRepeats(other);

  // Where the last "|BEGIN" and "|END" start: the rest of the message from
  // an offset holds one exactly when its last occurrence is at or after it.
  const std::size_t lastBegin = LastIndexUpper(message, "|BEGIN");
  const std::size_t lastEnd = LastIndexUpper(message, "|END");
  const std::string_view whole = message;

  // "End x", or a message holding "|END", loses one dot before it is written, so it lines up with
  // its "Begin x".
  IndentEnd(whole, FollowsAt(lastEnd, 0));
  const std::string tag = kTags[level];
  Prefix = NowLogStamp() + tag;
  // The display copy keeps the indentation reached after the End step and shows at most 220 bytes
  // of the raw message, breaks included.
  std::string display = Prefix + Indent_ + message.substr(0, Utf8CutLength(message, kLogLinePiece));

  // Example: the same text three times writes it once, then counts up to 3; the next different
  // message or StopLog writes "... [3x]".
  if (message == r.text) {
    ++r.count;
    r.time = NowLogStamp();
    return display;
  }

  std::size_t offset = 0;  // start of the part not yet written
  while (offset < message.size()) {
    const std::string_view work = whole.substr(offset);
    // The earliest line break of any kind ends the line, so a message with
    // mixed breaks never puts a bare LF or CR inside a written line. Only a
    // break within the next piece matters: searching further would make a
    // long message cost its length once for every piece.
    const std::size_t sep = work.substr(0, kLogLinePiece).find_first_of("\r\n");
    std::size_t sepLen = 1;
    if (sep != std::string_view::npos && work[sep] == '\r' && sep + 1 < work.size() &&
        work[sep + 1] == '\n')
      sepLen = 2;
    std::size_t lineLen;
    std::size_t consumed;
    // A break found in the first 220 bytes ends the line there; CR LF is consumed as one break, CR
    // or LF alone as one byte.
    if (sep != std::string_view::npos && sep < kLogLinePiece) {
      lineLen = sep;
      consumed = sep + sepLen;
    } else {
      lineLen = Utf8CutLength(work, kLogLinePiece);
      consumed = lineLen;
    }
    // Empty lines, such as the middle of "a\r\n\r\nb", are not written, but their breaks are still
    // consumed.
    if (lineLen > 0) {
      LineBuffer = Prefix + Indent_;
      LineBuffer.append(work.substr(0, lineLen));
      WriteLine();
      WriteHeader();
    }
    // "Begin x" adds one dot after its line, so what follows is indented; "|BEGIN" adds one for
    // each line at or before its position.
    IndentBegin(work, FollowsAt(lastBegin, offset));
    offset += consumed;
    // Uses only the text still unwritten; for a single-line message this is empty and no marker
    // lies at or after the end, so nothing changes.
    IndentEnd(whole.substr(offset), FollowsAt(lastEnd, offset));
    // Lines after the first carry blanks instead of the stamp.
    Prefix = std::string(kStampWidth, ' ') + tag;
  }
  // Remembered so that an identical next message is counted instead of written.
  r.text = message;
  r.count = 1;
  return display;
}

std::string TLogFile::Info(const std::string& message) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Message(kInfo, message);
}

std::string TLogFile::Warning(const std::string& message) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Message(kWarning, message);
}

std::string TLogFile::Error(const std::string& message) {
  std::lock_guard<std::mutex> guard(mutex_);
  return Message(kError, message);
}

void TLogFile::HexDump(const void* buffer, std::size_t count, bool withStamp) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Active_ || buffer == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // At most HexDumpLimit (256) bytes, which is 16 rows.
  const std::size_t total = std::min<std::size_t>(count, static_cast<std::size_t>(HexDumpLimit));
  for (std::size_t at = 0; at < total; at += 16) {
    const std::size_t n = std::min<std::size_t>(16, total - at);
    std::string hex;
    std::string chars;
    char cell[8];
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char b = bytes[at + i];
      std::snprintf(cell, sizeof cell, "%02X ", b);
      hex += cell;
      chars += (b < 32 || b > 127) ? '.' : static_cast<char>(b);
    }
    // Pads the hex column to 16 × 3 characters, so a short last row, such as 4 of 20 bytes, keeps
    // the offset column aligned.
    hex.resize(48, ' ');
    // Offset of the row, as 4 hex digits.
    std::snprintf(cell, sizeof cell, "%04X", static_cast<unsigned>(at & 0xFFFF));
    LineBuffer = (withStamp ? NowLogStamp() : std::string()) + "|$|" + Indent_ + hex + cell + " " + chars;
    WriteLine();
  }
  // Written once after all rows rather than after each line.
  WriteHeader();
}

void TLogFile::StopLog() {
  std::lock_guard<std::mutex> guard(mutex_);
  StopLogLocked();
}

void TLogFile::StopLogLocked() {
  // A second call, such as the destructor after StopLog, writes nothing.
  if (!Active_) return;
  FlushRepeats(kInfo);
  FlushRepeats(kError);
  FlushRepeats(kWarning);
  LineBuffer = NowLogStamp() + " Log stopped";
  WriteLine();
  WriteHeader();
  Handle.Close();
  Active_ = false;
}
