/*
 * Sends log messages to one process-wide main log file and, optionally, to a log list sink. A
 * message is split into lines, and each line that is not empty and holds no password key goes to
 * the main log at its level. The text the log returns for that line is then passed to the sink.
 * Both the main log and the sink are swapped under the same recursive lock that writing holds. The
 * file also builds the "time|I|" style prefixes for message lines collected in vectors or joined
 * text.
 */
#include "foundation/log.h"

#include "foundation/logfile.h"
#include "foundation/timestamps.h"

namespace {

// The front end belongs to the GUI thread; the lock only keeps an install or
// removal of the main log or the list from racing a write. Recursive because
// a log list may log while it adds a line.
std::recursive_mutex& FrontLock() {
  static std::recursive_mutex lock;
  return lock;
}

// A function-local static, so the slot exists on first use whatever the order of static
// initialisation.
std::unique_ptr<TLogFile>& MainLogSlot() {
  static std::unique_ptr<TLogFile> log;
  return log;
}

LogListSink* g_sink = nullptr;

// Splits like a string list given a whole text: at CR LF, LF and CR; a
// trailing line break does not add an empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  // Example: "a\r\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::size_t n = text.size();
  while (start < n) {
    std::size_t i = start;
    while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
    lines.emplace_back(text, start, i - start);
    // CR LF is taken as one break; a lone CR or LF moves on by one character.
    if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')
      i += 2;
    else if (i < n)
      i += 1;
    start = i;
  }
  return lines;
}

enum class Level { kInfo, kWarning, kError };

void WriteMessage(Level level, const std::string& message) {
  try {
    std::lock_guard<std::recursive_mutex> guard(FrontLock());
    TLogFile* log = MainLogSlot().get();
    // Without an active main log the whole message is dropped, and the sink gets nothing either.
    if (log == nullptr || !log->Active()) return;
    for (const std::string& line : SplitLines(message)) {
      // Empty lines come from consecutive breaks and are skipped, as are lines carrying the
      // password key.
      if (line.empty() || LineHoldsPasswordKey(line)) continue;
      std::string shown;
      switch (level) {
        case Level::kInfo: shown = log->Info(line); break;
        case Level::kWarning: shown = log->Warning(line); break;
        case Level::kError: shown = log->Error(line); break;
      }
      // The sink gets the line as the log formatted it, not the raw message line.
      if (g_sink != nullptr) g_sink->AddLine(shown);
    }
  } catch (...) {
    // Logging must never take its caller down; the rest of the message goes.
  }
}

}  // namespace

std::unique_ptr<TLogFile> SetMainLogFile(std::unique_ptr<TLogFile> log) {
  std::lock_guard<std::recursive_mutex> guard(FrontLock());
  // Hands the previous log back, so the caller decides when it is destroyed.
  std::unique_ptr<TLogFile> old = std::move(MainLogSlot());
  MainLogSlot() = std::move(log);
  return old;
}

// The pointer outlives the lock and stays valid only until SetMainLogFile replaces the log and its
// returned owner releases it.
TLogFile* MainLogFile() {
  std::lock_guard<std::recursive_mutex> guard(FrontLock());
  return MainLogSlot().get();
}

void SetLogListSink(LogListSink* sink) {
  std::lock_guard<std::recursive_mutex> guard(FrontLock());
  g_sink = sink;
}

LogListSink* GetLogListSink() {
  std::lock_guard<std::recursive_mutex> guard(FrontLock());
  return g_sink;
}

// Drops the oldest lines from the front until at most kLogListLimit remain.
void TrimLogList(std::deque<std::string>& lines) {
  while (lines.size() > kLogListLimit) lines.pop_front();
}

void LogListLines::AddLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.push_back(line);
  TrimLogList(lines_);
}

std::vector<std::string> LogListLines::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::size_t LogListLines::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_.size();
}

void LogListLines::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}

void LogInfo(const std::string& message) { WriteMessage(Level::kInfo, message); }
void LogWarning(const std::string& message) { WriteMessage(Level::kWarning, message); }
void LogError(const std::string& message) { WriteMessage(Level::kError, message); }

// Only the line's letters are lowered, so "PASSWORD 51" matches but "password51" does not.
bool LineHoldsPasswordKey(const std::string& line) {
  static constexpr std::string_view kKey = "password 51";
  if (line.size() < kKey.size()) return false;
  for (std::size_t i = 0; i + kKey.size() <= line.size(); ++i) {
    std::size_t k = 0;
    while (k < kKey.size()) {
      char c = line[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kKey[k]) break;
      ++k;
    }
    if (k == kKey.size()) return true;
  }
  return false;
}

std::string FormatLogTime(double dateTime) {
  uint16_t year, month, day, hour, minute, second, ms;
  // A date the decoder rejects yields this fixed error text instead of a time.
  if (!DecodeDateTime(dateTime, year, month, day, hour, minute, second, ms)) return "Err: GDTS-30";
  return ZeroPad2(hour) + ":" + ZeroPad2(minute) + ":" + ZeroPad2(second) + "." + ZeroPad3(ms);
}

std::string NowLogTime() { return FormatLogTime(NowLocal()); }

std::string MsgPrefixInfo() { return NowLogTime() + "|I|"; }
std::string MsgPrefixWarning() { return NowLogTime() + "|W|"; }
std::string MsgPrefixError() { return NowLogTime() + "|E|"; }

void AddMsgInfo(std::vector<std::string>& lines, const std::string& message) {
  lines.push_back(MsgPrefixInfo() + message);
}
void AddMsgWarning(std::vector<std::string>& lines, const std::string& message) {
  lines.push_back(MsgPrefixWarning() + message);
}
void AddMsgError(std::vector<std::string>& lines, const std::string& message) {
  lines.push_back(MsgPrefixError() + message);
}

// The separator goes only between lines, so the text never starts or ends with a break.
void AppendMsgLine(std::string& text, const std::string& line, const std::string& lineBreak) {
  if (!text.empty()) text += lineBreak;
  text += line;
}
