#pragma once
// The SSL gateway's log and its user-visible error texts.
//
// The gateway writes to its own log file while it runs; the listener's start
// installs it and its stop removes it again. Every write is serialised by
// one lock, so the connection threads share the log. A warning or an error
// stands twice in the gateway log: once as an information line, once at its
// level. Without an installed log the routines write nothing.
#include <string>

class TLogFile;

// Installs the gateway log (null removes it). The log must outlive its
// installation; the caller keeps it.
void SetSslGatewayLog(TLogFile* log);
TLogFile* SslGatewayLog();

void SslLogInfo(const std::string& text);
void SslLogWarning(const std::string& text);
void SslLogError(const std::string& text);

// The warning about library builds whose SSL_get_certificate crashes.
inline constexpr const char* kSslGetCertificateDefectText =
    "OpenSSL bug SSL_get_certificate: NULL ptr deref when calling SSL_get_certificate. Update your Operating "
    "System or the OpenSSL libraries";

// The user-visible texts "...[SSLE01]" to "...[SSLE33]"; empty outside 1..33.
std::string SslErrorText(int code);
