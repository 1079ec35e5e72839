/*
 * Holds the default entries of Services(), the exception-handler slot and the application title,
 * each in a function-local static so it exists on first use even when another module's
 * initialisation reaches it first. ResetWindowServices restores all of it plus the three
 * client-update permissions. The shutdown routine stops the main log before it frees the language
 * pack.
 */
#include "session/window_services.h"

#include <QGuiApplication>
#include <atomic>

#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "velox/handoff.h"

namespace {

std::atomic<bool> g_sslGetCertificateBug{false};

std::function<void(const std::string&)>& ExceptionHandler() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

std::string& TitleText() {
  static std::string title;
  return title;
}

}  // namespace

WindowServices::WindowServices() {
  Stop_Velox_TCP_Client_Server = [](TLogFile*, const std::string&) {};
  Stop_SSL_TCP_Client_Server = [](TLogFile*, const std::string&) { return true; };
  Start_Velox_TCP_Client_Server = [](const VeloxStartRequest&) { return false; };
  Start_SSL_TCP_Client_Server = [](const SslGatewayStartRequest&) { return false; };
  MergeCertificates = [](const std::string&, const std::string&, TLogFile*) { return 0; };
  ReplaceCertificates = [](const std::string&, const std::string&, const std::string&, TLogFile*) { return 0; };
  GetSslGetCertificateBug = [] { return g_sslGetCertificateBug.load(); };
  SetSslGetCertificateBug = [](bool v) { g_sslGetCertificateBug = v; };
}

WindowServices& Services() {
  static WindowServices services;
  return services;
}

// Assigning a freshly constructed object puts every default lambda back and drops whatever a
// library or test installed; the flag is cleared on its own because the defaults only read it.
void ResetWindowServices() {
  Services() = WindowServices();
  g_sslGetCertificateBug = false;
  SetAcceptClientUpdates(true);
  SetAcceptBuildsOverPlainTunnel(false);
  SetAllowListingsBeyondHome(false);
}

void SetApplicationExceptionHandler(std::function<void(const std::string&)> handler) {
  ExceptionHandler() = std::move(handler);
}

// Returning inside the try means the log line is written only when no handler is set or when the
// handler throws.
void HandleApplicationException(const std::string& message) {
  if (ExceptionHandler()) {
    try {
      ExceptionHandler()(message);
      return;
    } catch (...) {
      // The handler itself failed; the log line below still tells.
    }
  }
  LogError("App Excp: " + message);
}

void SetApplicationTitle(const std::string& title) {
  TitleText() = title;
  QGuiApplication::setApplicationDisplayName(QString::fromStdString(title));
}

std::string ApplicationTitle() { return TitleText(); }

// SetMainLogFile(nullptr) hands back the log that was installed, so a second call receives null
// and skips StopLog; the language pack is freed even when stopping throws.
void ShutdownMainLogAndLanguagePack() {
  try {
    std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr);
    if (log) log->StopLog();
  } catch (...) {
    // A log that cannot be stopped is given up.
  }
  FreeLanguagePack();
}
