/*
 * Opens a tunnel's log file, trying a time-stamped name if the usual one cannot be opened, and
 * wraps it in a channel whose one mutex serialises every write, open and stop. Open and Stop move
 * the file in or out under the lock, but do the slow open and close outside it. A session number
 * tags each opening, so lines bound to an old session are dropped.
 */
#include "velox/tunnel_log.h"

#include "foundation/logfile.h"
#include "foundation/timestamps.h"

namespace {
constexpr int64_t kTunnelLogSizeKB = 2000;
}  // namespace

std::unique_ptr<TLogFile> OpenTunnelLogFile(const std::string& folder, const std::string& fileName,
                                            uint16_t localPort) {
  std::unique_ptr<TLogFile> log;
  try {
    log = std::make_unique<TLogFile>(folder + "/" + fileName, kTunnelLogSizeKB);
    // A file that did not become active is stopped before the fallback name is tried, so it is
    // released first.
    if (!log->Active()) {
      log->StopLog();
      log = std::make_unique<TLogFile>(
          folder + "/" + NowCompactStamp() + "_" + std::to_string(localPort) + "_" + fileName, kTunnelLogSizeKB);
    }
    if (!log->Active()) {
      log->StopLog();
      log.reset();
    }
  } catch (...) {
    // Any throw while opening gives null, and the tunnel runs without a log.
    log.reset();
  }
  return log;
}

TunnelLogChannel::TunnelLogChannel() = default;

TunnelLogChannel::~TunnelLogChannel() { Stop(); }

// Runs with lock_ held. It returns true whenever a log exists, even if the write itself threw.
bool TunnelLogChannel::WriteLocked(TunnelLineLevel level, const std::string& text) {
  if (!log_) return false;
  try {
    switch (level) {
      case TunnelLineLevel::Info:
        log_->Info(text);
        break;
      case TunnelLineLevel::Warning:
        log_->Warning(text);
        break;
      case TunnelLineLevel::Error:
        log_->Error(text);
        break;
    }
  } catch (...) {
    // A log line is never worth ending a connection.
  }
  return true;
}

bool TunnelLogChannel::WriteIfOpen(TunnelLineLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  return WriteLocked(level, text);
}

bool TunnelLogChannel::WriteIfOpen(uint64_t session, TunnelLineLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  // With session 3 captured, a later Open makes it 4, so the line is refused even though a log is
  // open.
  return session == session_ && WriteLocked(level, text);
}

uint64_t TunnelLogChannel::Session() const {
  std::lock_guard<std::mutex> lock(lock_);
  return session_;
}

void TunnelLogChannel::Info(const std::string& text) { WriteIfOpen(TunnelLineLevel::Info, text); }
void TunnelLogChannel::Warning(const std::string& text) { WriteIfOpen(TunnelLineLevel::Warning, text); }
void TunnelLogChannel::Error(const std::string& text) { WriteIfOpen(TunnelLineLevel::Error, text); }

bool TunnelLogChannel::Open(const std::string& folder, const std::string& fileName, uint16_t localPort) {
  Stop();
  std::unique_ptr<TLogFile> log = OpenTunnelLogFile(folder, fileName, localPort);
  std::lock_guard<std::mutex> lock(lock_);
  log_ = std::move(log);
  // The session is raised even when opening fails, so writers of the previous session are refused.
  ++session_;
  return log_ != nullptr;
}

void TunnelLogChannel::Stop() {
  std::unique_ptr<TLogFile> log;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Writers see no log from this point on.
    log = std::move(log_);
  }
  if (!log) return;
  try {
    log->StopLog();
  } catch (...) {
  }
}

bool TunnelLogChannel::IsOpen() const {
  std::lock_guard<std::mutex> lock(lock_);
  return log_ != nullptr;
}

std::string TunnelLogChannel::FileName() const {
  std::lock_guard<std::mutex> lock(lock_);
  return log_ ? log_->FileName() : std::string();
}
