/*
 * Keeps one installed gateway log behind a single lock and writes text lines to it at three
 * levels, dropping every line while no log is installed. SetSslGatewayLog swaps the log and raises
 * a session number. The session overload of SslLogIfOpen compares that number, so a thread that
 * captured it earlier writes only into the log it started with. SslErrorText maps codes 1 to 33 to
 * the user-visible texts without taking the lock.
 */
#include "sslgateway/gateway_log.h"

#include <mutex>

#include "foundation/logfile.h"

namespace {

// Allocated once and never deleted, so a thread that logs while static objects are being destroyed
// still finds a live mutex.
std::mutex& SslLogLock() {
  static auto* m = new std::mutex;  // outlives every connection thread
  return *m;
}
TLogFile* g_gatewayLog = nullptr;  // under SslLogLock
uint64_t g_gatewayLogSession = 0;  // under SslLogLock

// A warning or an error stands twice: as an information line, then at its level.
void WriteLocked(TunnelLineLevel level, const std::string& text) {
  // The caller holds SslLogLock and has checked g_gatewayLog. The information line comes first, so
  // the information stream holds every line whatever its level.
  g_gatewayLog->Info(text);
  if (level == TunnelLineLevel::Warning) g_gatewayLog->Warning(text);
  if (level == TunnelLineLevel::Error) g_gatewayLog->Error(text);
}

const char* const kSslErrorTexts[33] = {
    "Unrecoverable error. Cannot forward data. [SSLE01]",
    "Cannot accept client to server. Version error. [SSLE02]",
    "Cannot connect to Farm: no username is given. [SSLE03]",
    "Cannot connect to Farm: no server list for username. [SSLE04]",
    "Cannot connect to Farm: invalid server list for username. [SSLE05]",
    "Error Connect client to server. [SSLE06]",
    "Error Connect client to server. [SSLE07]",
    "Write client to server. [SSLE08]",
    "Write client to server. [SSLE09]",
    "Write client to server. [SSLE10]",
    "Write client to server. [SSLE11]",
    "Error Write server to client. [SSLE12]",
    "Error reading server. [SSLE13]",
    "Logical error. [SSLE14]",
    "Error Write client to server. [SSLE15]",
    "Error while processing the client connection. [SSLE16]",
    "Error while connect the client to the server. [SSLE17]",
    "Error while write data from the client to the server. [SSLE18]",
    "Error: It is not possible to write data from client to the server. [SSLE19]",
    "Error while disconnecting local client. [SSLE20]",
    "Can not connect to Server: Unknown Server certificate. [SSLE21]",
    "Unrecoverable error. Cannot forward data. [SSLE22]",
    "The SSL connection with the Server is lost. [SSLE23]",
    "Error while write data from the client to the server. [SSLE24]",
    "Logical error. Incomplete data. [SSLE25]",
    "Error: It is not possible to accept the connection from the client to the server. Version error. [SSLE26]",
    "Error while read data from the client to the server. [SSLE27]",
    "Error: It is not possible to write date from the client to the server. [SSLE28]",
    "Logical error. [SSLE29]",
    "Error while processing data between the client and the server. [SSLE30]",
    "It is not possible to start the Client: no Client certificate selected. [SSLE31]",
    "It is not possible to start the client: path does not exist. [SSLE32]",
    "It is not possible to start the client: it is not possible to obtain the list of allowed Servers. [SSLE33]",
};

}  // namespace

void SetSslGatewayLog(TLogFile* log) {
  std::lock_guard<std::mutex> g(SslLogLock());
  g_gatewayLog = log;
  // Counts every call, a null one too. A session captured as 3 becomes stale when the stop sets 4,
  // and stays stale when the next start sets 5, so a later run's log never gets its lines.
  ++g_gatewayLogSession;
}

uint64_t SslGatewayLogSession() {
  std::lock_guard<std::mutex> g(SslLogLock());
  return g_gatewayLogSession;
}

TLogFile* SslGatewayLog() {
  std::lock_guard<std::mutex> g(SslLogLock());
  return g_gatewayLog;
}

// The result of SslLogIfOpen is dropped: without a log these write nothing and report nothing.
void SslLogInfo(const std::string& text) { SslLogIfOpen(TunnelLineLevel::Info, text); }
void SslLogWarning(const std::string& text) { SslLogIfOpen(TunnelLineLevel::Warning, text); }
void SslLogError(const std::string& text) { SslLogIfOpen(TunnelLineLevel::Error, text); }

bool SslLogIfOpen(TunnelLineLevel level, const std::string& text) {
  std::lock_guard<std::mutex> g(SslLogLock());
  if (!g_gatewayLog) return false;
  WriteLocked(level, text);
  return true;
}

bool SslLogIfOpen(uint64_t session, TunnelLineLevel level, const std::string& text) {
  std::lock_guard<std::mutex> g(SslLogLock());
  // Both checks run under the same lock as SetSslGatewayLog, so the log cannot be swapped between
  // the session test and the write.
  if (!g_gatewayLog || session != g_gatewayLogSession) return false;
  WriteLocked(level, text);
  return true;
}

std::string SslErrorText(int code) {
  // Codes are 1-based: 1 gives index 0, the [SSLE01] text, and 33 gives the last entry. 0,
  // negatives and 34 upward give the empty string.
  if (code < 1 || code > 33) return "";
  return kSslErrorTexts[code - 1];
}
