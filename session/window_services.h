#pragma once
// What the main window calls in the libraries that live outside the
// session: the two tunnels, certificate installation and the certificate
// reader's flag. Each puts its routines into Services() while the program
// initialises its modules (before the main window exists); an entry left
// alone does the harmless thing noted beside it, so the window works while a
// library is missing and tests replace only what they look at. The session's
// own areas (launcher, probe, printers, keymaps) have their own seams.
//
// GUI thread only, except where an entry says otherwise.
#include <cstdint>
#include <functional>
#include <string>

#include "sslgateway/ssl_start_request.h"
#include "velox/tunnel_requests.h"

class TLogFile;

struct WindowServices {
  WindowServices();

  // ---- Velox tunnel
  std::function<void(TLogFile* log, const std::string& reason)> Stop_Velox_TCP_Client_Server;  // no-op

  // Starts the Velox listener on one local port (the connect road tries 4000
  // to 4019); true when it listens. Default: false (no tunnel).
  std::function<bool(const VeloxStartRequest& request)> Start_Velox_TCP_Client_Server;

  // ---- SSL gateway
  // Starts the SSL gateway listener on the request's local port; true when
  // it listens. Default: false (no tunnel).
  std::function<bool(const SslGatewayStartRequest& request)> Start_SSL_TCP_Client_Server;
  std::function<bool(TLogFile* log, const std::string& reason)> Stop_SSL_TCP_Client_Server;    // true

  // ---- certificate installation (program "certs" folder, user's "certs" folder)
  std::function<int(const std::string& path1, const std::string& path2, TLogFile* log)> MergeCertificates;  // 0
  std::function<int(const std::string& path1, const std::string& path2, const std::string& certName,
                    TLogFile* log)>
      ReplaceCertificates;  // 0

  // Process-wide flag of the certificate reader: the library's
  // SSL_get_certificate fault was seen. Default: a flag kept here.
  std::function<bool()> GetSslGetCertificateBug;
  std::function<void(bool)> SetSslGetCertificateBug;
};

WindowServices& Services();
// Back to the defaults (tests).
void ResetWindowServices();

// ---- exceptions that reach the event loop

// The application's handler for an exception that escaped an event handler;
// the main window installs its own while it exists. Without one the message
// goes to the log as an error.
void SetApplicationExceptionHandler(std::function<void(const std::string& message)> handler);
void HandleApplicationException(const std::string& message);

// ---- application title

// The title the desktop shows for the program (and that X11 windows carry
// when their caption does not already end in it).
void SetApplicationTitle(const std::string& title);
std::string ApplicationTitle();

// ---- end of the program

// Stops the main log and frees the language pack; both the normal end of
// the main block and the auto-close timer run it, the second call finds
// nothing left to do.
void ShutdownMainLogAndLanguagePack();
