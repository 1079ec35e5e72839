#pragma once
// Log front end of the GUI thread and the message lines of components.
//
// LogInfo/LogWarning/LogError write a message to the main log and show each
// written line in the main window's log list. A message is split into lines
// at CR LF, LF and CR; every line is a message of its own for the log file.
// Lines that hold the connection-file password key ("password 51", any ASCII
// letter case) are never written nor shown.
//
// Components that do not log themselves collect message lines:
//   MsgPrefixInfo() + "text"  ->  "HH:MM:SS.zzz|I|text"
// and hand them to their caller, which writes them with LogInfo later.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TLogFile;

// ---- Main log -------------------------------------------------------------

// Installs the main log (null removes it) and returns the one it replaces,
// which the caller stops with StopLog(). The front end writes nothing while
// no main log is installed or the installed one is not Active().
std::unique_ptr<TLogFile> SetMainLogFile(std::unique_ptr<TLogFile> log);
// The installed main log or null. For direct writes on the GUI thread only.
TLogFile* MainLogFile();

// ---- Log list of the main window ------------------------------------------

// Most lines the log list holds; the oldest go first.
inline constexpr std::size_t kLogListLimit = 1000;

// The main window's log list. AddLine receives one display copy of a
// written log line (time stamp, level tag, indentation, at most 220
// characters of text); the list keeps at most kLogListLimit lines, dropping
// the oldest (TrimLogList). Called on the thread that logs (the GUI thread).
class LogListSink {
 public:
  virtual ~LogListSink() = default;
  virtual void AddLine(const std::string& line) = 0;
};

// Installs the log list (null while the main window does not exist). The
// sink must outlive its installation.
void SetLogListSink(LogListSink* sink);
LogListSink* GetLogListSink();

// A log list kept in memory, capped at kLogListLimit lines.
class LogListLines : public LogListSink {
 public:
  void AddLine(const std::string& line) override;
  std::vector<std::string> Lines() const;
  std::size_t Count() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Deletes the oldest lines of a list while it holds more than kLogListLimit.
void TrimLogList(std::deque<std::string>& lines);

// ---- Front end --------------------------------------------------------------

// Write a message to the main log at that level and to the log list.
// Never throw; a failure drops the rest of the message.
void LogInfo(const std::string& message);
void LogWarning(const std::string& message);
void LogError(const std::string& message);

// True when a line holds the password key "password 51" (ASCII case ignored).
bool LineHoldsPasswordKey(const std::string& line);

// ---- Message lines ----------------------------------------------------------

// Time of day of a date-time value (days since 1899-12-30, local time) as
// HH:MM:SS.zzz; "Err: GDTS-30" when the value cannot be converted.
std::string FormatLogTime(double dateTime);
// FormatLogTime of the current local time.
std::string NowLogTime();

// NowLogTime() followed by "|I|", "|W|" or "|E|".
std::string MsgPrefixInfo();
std::string MsgPrefixWarning();
std::string MsgPrefixError();

// Collecting message lines in a list, one line an item.
void AddMsgInfo(std::vector<std::string>& lines, const std::string& message);
void AddMsgWarning(std::vector<std::string>& lines, const std::string& message);
void AddMsgError(std::vector<std::string>& lines, const std::string& message);

// Appends a line to a message text, putting lineBreak first when the text is
// not empty.
void AppendMsgLine(std::string& text, const std::string& line,
                   const std::string& lineBreak = "\r\n");
