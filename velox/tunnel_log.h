#pragma once
// A tunnel's log: one log file that every connection thread of the tunnel
// writes, each write under the log's lock. The start of a tunnel opens it
// (under a time-stamped name when the usual file is held elsewhere) and the
// stop closes it; writes while no log is open are dropped. Each opening is
// a session of its own: a line meant for one session's log never goes into
// a later one's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velox/handoff.h"

class TLogFile;

// Opens folder + "/" + fileName with a limit of 2000 KB; when that file
// cannot be opened, folder + "/" + the current time as DDMMYYYYHHNNSSzzz +
// "_" + localPort + "_" + fileName. Null when neither opens. Never throws.
std::unique_ptr<TLogFile> OpenTunnelLogFile(const std::string& folder, const std::string& fileName,
                                            uint16_t localPort);

class TunnelLogChannel {
 public:
  TunnelLogChannel();
  ~TunnelLogChannel();
  TunnelLogChannel(const TunnelLogChannel&) = delete;
  TunnelLogChannel& operator=(const TunnelLogChannel&) = delete;

  // Never throw.
  void Info(const std::string& text);
  void Warning(const std::string& text);
  void Error(const std::string& text);

  // Writes the line at that level while a log is open; false otherwise.
  bool WriteIfOpen(TunnelLineLevel level, const std::string& text);
  // The same while the log of that session (see Session) is still the one
  // open; false otherwise.
  bool WriteIfOpen(uint64_t session, TunnelLineLevel level, const std::string& text);
  // The session of the log opened last: a number of its own for every Open.
  uint64_t Session() const;

  // Stops a log still open, then opens folder + "/" + fileName with a limit
  // of 2000 KB; when that file cannot be opened, folder + "/" + the current
  // time as DDMMYYYYHHNNSSzzz + "_" + localPort + "_" + fileName. Without
  // either the tunnel runs without a log. True when a log is open.
  bool Open(const std::string& folder, const std::string& fileName, uint16_t localPort);
  // Writes the closing lines and closes the file.
  void Stop();
  bool IsOpen() const;
  // The name of the open log file (with ".utf8" before ".log"); empty without one.
  std::string FileName() const;

 private:
  bool WriteLocked(TunnelLineLevel level, const std::string& text);

  mutable std::mutex lock_;
  std::unique_ptr<TLogFile> log_;
  uint64_t session_ = 0;  // under lock_
};
