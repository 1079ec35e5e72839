#pragma once
// The SSL gateway's log and its user-visible error texts.
//
// The gateway writes to its own log file while it runs; the listener's start
// installs it and its stop removes it again. Every write is serialised by
// one lock, so the connection threads share the log. A warning or an error
// stands twice in the gateway log: once as an information line, once at its
// level. Without an installed log the routines write nothing.
#include <cstdint>
#include <string>

#include "velox/handoff.h"

class TLogFile;

// Installs the gateway log (null removes it). The log must outlive its
// installation; the caller keeps it. Each installation is a session of its
// own: a line meant for one session's log never goes into a later one's.
void SetSslGatewayLog(TLogFile* log);
TLogFile* SslGatewayLog();
// The session of the last installation: a number of its own for each.
uint64_t SslGatewayLogSession();

void SslLogInfo(const std::string& text);
void SslLogWarning(const std::string& text);
void SslLogError(const std::string& text);
// The same at that level while a gateway log is installed; false otherwise.
bool SslLogIfOpen(TunnelLineLevel level, const std::string& text);
// The same while the gateway log of that session is still the one
// installed; false otherwise.
bool SslLogIfOpen(uint64_t session, TunnelLineLevel level, const std::string& text);

// The warning while the fault counter of SSL_get_certificate is set (by a
// crash or kill during an earlier certificate listing). The library of this
// build has no such fault and its checks do not use that call: nothing is
// accepted or offered unchecked because of the counter.
inline constexpr const char* kSslGetCertificateCounterText =
    "OpenSSL bug ssl_get_certificate is set from an earlier run; this OpenSSL has no such fault, certificates "
    "are checked as usual";

// The user-visible texts "...[SSLE01]" to "...[SSLE33]"; empty outside 1..33.
std::string SslErrorText(int code);
