#pragma once
// What the main window calls in areas that do not live in the window class:
// the two tunnels, certificate installation, printer discovery, the system
// probe and the keymap folder tests. Each area puts its routines into
// Services() while the program initialises its modules (before the main
// window exists); an entry left alone does the harmless thing noted beside
// it, so the window works while an area is missing and tests replace only
// what they look at.
//
// GUI thread only, except where an entry says otherwise.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sslgateway/ssl_start_request.h"
#include "velox/tunnel_requests.h"

class TLogFile;
class tform_rdesktop17_RDPObject;

// Result of printer discovery: the status code and the three lists.
struct PrinterDiscovery {
  int result = 0;                         // 0 success, negative on failure
  std::vector<std::string> devices;       // "PrinterDevices"
  std::vector<std::string> descriptions;  // "PrinterDescriptions"
  std::vector<std::string> logLines;      // message lines of the discovery
};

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


  // ---- printers
  std::function<PrinterDiscovery()> GetPrinters;  // result 0, empty lists
  // Gives the print-job choice to the select-client-printer dialog when it
  // is open. No-op.
  std::function<void(int index)> SetPrinterDialogPrintJobChoice;

  // ---- system probe
  std::function<std::string(TLogFile* log)> GetHostType;  // ""
  std::function<void()> ClearProbeSteps;                  // no-op
  std::function<void()> MarkProbeStepsToDo;               // no-op

  // ---- the launcher object of a session (RDPObject)
  std::function<bool(tform_rdesktop17_RDPObject*)> RdpSessionActive;  // false
  std::function<void(tform_rdesktop17_RDPObject*)> RdpEndConnection;  // no-op
  std::function<void(tform_rdesktop17_RDPObject*)> FreeRdpObject;     // no-op

  // ---- keymap folders of the dialog settings; unset: the stored folder is kept
  std::function<bool(const std::string&)> IsRdesktopKeymapsFolder;
  std::function<std::string()> FindRdesktopKeymaps;
  std::function<bool(const std::string&)> IsFreerdpKeymapsFolder;
  std::function<std::string()> FindFreerdpKeymaps;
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
