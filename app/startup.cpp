#include "app/startup.h"

#include <QSocketNotifier>
#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/environment.h"
#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "foundation/timestamps.h"
#include "foundation/trash.h"
#include "foundation/utils.h"
#include "platform/process_setup.h"
#include "session/connect_road.h"
#include "session/gui/app.h"
#include "session/core/keymaps.h"
#include "session/main_window.h"
#include "session/core/printers.h"
#include "session/rdp_launcher.h"
#include "session/select_printer_dialog.h"
#include "session/system_probe.h"
#include "session/window_services.h"
#include "platform/tcp_client.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/cert_install.h"
#include "sslgateway/openssl_binding.h"
#include "sslgateway/ssl_gateway.h"
#include "velox/handoff.h"
#include "velox/velox_listener.h"

std::string ClientSetupMessages;

namespace {

// ---- module steps ---------------------------------------------------------------------------

void FinaliseNames() { ClearSharedNames(); }

void InitialiseUtilities() { StartEnvironmentSnapshot(); }
void FinaliseUtilities() { FreeEnvSnapshot(); }

void InitialiseTrash() {
  ResetTrashQueue();
  SetLoFSHandoffState(lofsIdle);
}
void FinaliseTrash() {
  ResetTrashQueue();
  FinalizeTrash();
}

// Every outgoing TCP connect notes its local address for the tunnels.
void InitialiseConnectionComponents() { InstallLocalAddressHook(); }
void FinaliseConnectionComponents() { platform::SetOutgoingConnectHook(nullptr); }

// The connect road starts the Velox listener, the end of a session stops it.
void InitialiseVelox() {
  InitialiseVeloxTunnel();
  Services().Start_Velox_TCP_Client_Server = [](const VeloxStartRequest& r) {
    return Start_Velox_TCP_Client_Server(r);
  };
  Services().Stop_Velox_TCP_Client_Server = [](TLogFile* log, const std::string& reason) {
    Stop_Velox_TCP_Client_Server(log, reason);
  };
}
void FinaliseVelox() {
  Stop_Velox_TCP_Client_Server(nullptr, "2");
  FinaliseVeloxTunnel();
}

void InitialiseKeyboardMaps() {
  // The dialog settings test the stored keymap folders and search for
  // new ones through these.
  KeymapFolderChecks& checks = KeymapChecks();
  checks.isRdesktopKeymapsFolder = [](const std::string& folder) {
    return IsRdesktopKeymapsFolder(folder, MainLogFile());
  };
  checks.findRdesktopKeymaps = [] { return FindRdesktopKeymaps(MainLogFile()); };
  checks.isFreerdpKeymapsFolder = [](const std::string& folder) {
    return IsFreerdpKeymapsFolder(folder, MainLogFile());
  };
  checks.findFreerdpKeymaps = [] { return FindFreerdpKeymaps(MainLogFile()); };
}

void InitialiseLocalPrinters() {
  CreatePrinterModule();
  InstallPrinterDiscovery();
}
void FinaliseLocalPrinters() {
  DropPrinterDiscovery();
  FreePrinterModule();
}

// Certificate installation and the library-fault flag of the certificate
// reader, for the main window's first show.
void InitialiseSslGateway() {
  Services().MergeCertificates = [](const std::string& path1, const std::string& path2, TLogFile* log) {
    return MergeCertificates(path1, path2, log);
  };
  Services().ReplaceCertificates = [](const std::string& path1, const std::string& path2,
                                      const std::string& certName,
                                      TLogFile* log) { return ReplaceCertificates(path1, path2, certName, log); };
  Services().GetSslGetCertificateBug = [] { return SslGetCertificateBug(); };
  Services().SetSslGetCertificateBug = [](bool value) { SetSslGetCertificateBug(value); };
  // The connect road starts the gateway listener, the end of a session stops it.
  InitialiseSslGatewayModule();
  Services().Start_SSL_TCP_Client_Server = [](const SslGatewayStartRequest& r) {
    return Start_SSL_TCP_Client_Server(r);
  };
  Services().Stop_SSL_TCP_Client_Server = [](TLogFile* log, const std::string& reason) {
    return Stop_SSL_TCP_Client_Server(log, reason);
  };
}
void FinaliseSslGateway() { FinaliseSslGatewayModule(); }

void InitialiseTransferSlots() { ClearPrintFileQueue(); }
// The values read from "clientsetup.ini" go with the transfer module.
void FinaliseTransferSlots() { ResetClientSetup(); }

// The window's parts that live outside the window class.
void InitialiseMainWindow() {
  InstallSystemProbe();
  InstallConnectRoadServices();
}
void FinaliseMainWindow() { ResetDialogSettings(); }

void FinaliseProgram() { ClientSetupMessages.clear(); }

// ---- last chance ------------------------------------------------------------------------------

std::string Demangle(const char* name) {
  if (name == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::string AddressText(uintptr_t address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(address));
  return buf;
}

void TerminateHandler() {
  DieOfUnhandledException(std::current_exception(), reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

// ---- close signals ------------------------------------------------------------------------------

int g_closeSignalPipe[2] = {-1, -1};

// The main block has ended on its own way.
std::atomic<bool> g_mainBlockEnded{false};

// The window has gone: what the tunnels' connections still carry to their
// peers gets its last seconds, then is cut; the lines go to the main log
// before it stops.
void FinishTunnelEndsAtExit() {
  try {
    FinishTunnelEnds();
    LogTunnelEndLines();
  } catch (...) {
  }
}

// A display that goes away under the event loop ends the process through
// exit() in the platform plugin. That way out is taken like Close: the
// session's child ends, the tunnels stop, and the main log stops last.
void EndOnLostDisplay() {
  if (g_mainBlockEnded.exchange(true)) return;
  try {
    if (form_XClient != nullptr) form_XClient->EndWithoutDisplay();
    FinishTunnelEndsAtExit();
    std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr);
    if (log) log->StopLog();
  } catch (...) {
  }
}

extern "C" void CloseSignalHandler(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_closeSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

// ---- modules -----------------------------------------------------------------------------------

const std::vector<ProgramModule>& ProgramModules() {
  // Modules whose functions are null either keep their state in constant or
  // zero-initialised storage, or are tunnel and certificate modules that
  // put their routines into Services() once they are part of the program.
  static const std::vector<ProgramModule> modules = {
      {"language and branding pack", nullptr, nullptr},
      {"file and folder names", nullptr, FinaliseNames},
      {"utilities", InitialiseUtilities, FinaliseUtilities},
      {"Trash service", InitialiseTrash, FinaliseTrash},
      {"delete-files dialog", nullptr, nullptr},
      {"punycode codec", nullptr, nullptr},
      {"connection component additions", InitialiseConnectionComponents, FinaliseConnectionComponents},
      {"OpenSSL binding", nullptr, FinaliseOpenSslBinding},
      {"keyboard maps", InitialiseKeyboardMaps, nullptr},
      {"work files and transfer folders", nullptr, nullptr},
      {"Velox records", nullptr, nullptr},
      {"local printers", InitialiseLocalPrinters, FinaliseLocalPrinters},
      {"transfer slots and print-file queue", InitialiseTransferSlots, FinaliseTransferSlots},
      {"SSL gateway", InitialiseSslGateway, FinaliseSslGateway},
      {"Velox tunnel", InitialiseVelox, FinaliseVelox},
      {"select-client-printer dialog", nullptr, nullptr},
      {"main window", InitialiseMainWindow, FinaliseMainWindow},
      {"program module", nullptr, FinaliseProgram},
  };
  return modules;
}

void InitialiseModules(const std::vector<ProgramModule>& modules) {
  for (const ProgramModule& m : modules)
    if (m.initialise) m.initialise();
}

void FinaliseModules(const std::vector<ProgramModule>& modules) {
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (!it->finalise) continue;
    try {
      it->finalise();
    } catch (...) {
      // One module's release does not stop the others.
    }
  }
}

// ---- last-chance handler ------------------------------------------------------------------------

std::vector<std::string> UnhandledExceptionLines(std::exception_ptr error, uintptr_t address) {
  std::vector<std::string> lines;
  lines.push_back("An unhandled exception occurred at $" + AddressText(address) + " :");
  if (!error) {
    lines.push_back("Exception object unknown is not of class Exception.");
  } else {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      lines.push_back(Demangle(typeid(e).name()) + " : " + e.what());
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      lines.push_back("Exception object " + Demangle(type ? type->name() : nullptr) + " is not of class Exception.");
    }
  }
  lines.push_back("  $" + AddressText(address));
  return lines;
}

void UnhandledExceptionLogger(std::exception_ptr error, uintptr_t address) {
  try {
    for (const std::string& line : UnhandledExceptionLines(error, address)) LogError(line);
  } catch (...) {
    // Nothing more can be done here.
  }
}

void InstallUnhandledExceptionLogger() { std::set_terminate(TerminateHandler); }

void DieOfUnhandledException(std::exception_ptr error, uintptr_t address) {
  UnhandledExceptionLogger(error, address);
  std::_Exit(kUnhandledExceptionExitCode);
}

// ---- application object --------------------------------------------------------------------------

KxApplication::KxApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool KxApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    HandleApplicationException(e.what());
  } catch (...) {
    HandleApplicationException("unknown exception");
  }
  return false;
}

void DisableQtHighDpiScaling() {
  if (std::getenv("QT_ENABLE_HIGHDPI_SCALING") != nullptr) return;
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  // Desktops export these for Qt programs; they would scale the window anyway
  // while the monitor table stays in screen pixels.
  ::unsetenv("QT_SCALE_FACTOR");
  ::unsetenv("QT_SCREEN_SCALE_FACTORS");
}

// ---- main block -------------------------------------------------------------------------------------

void OpenMainLog(const std::string& appDataDir) {
  constexpr int64_t kMainLogSizeKB = 2000;
  std::string folder = appDataDir;
  if (folder.empty() || folder.back() != '/') folder += '/';

  std::unique_ptr<TLogFile> log;
  try {
    log = std::make_unique<TLogFile>(folder + GetMainLogFileName(), kMainLogSizeKB);
  } catch (...) {
    log.reset();
  }
  // Another running instance holds the file: one more try under a time stamp.
  if (!log || !log->Active()) {
    try {
      if (log) log->StopLog();
      log.reset();
      log = std::make_unique<TLogFile>(folder + NowCompactStamp() + "_" + GetMainLogFileName(), kMainLogSizeKB);
      if (!log->Active()) {
        log->StopLog();
        log.reset();
      }
    } catch (...) {
      log.reset();
    }
  }
  std::unique_ptr<TLogFile> old = SetMainLogFile(std::move(log));
  if (old) {
    try {
      old->StopLog();
    } catch (...) {
    }
  }
}

void PrepareMainBlock() {
  // 2.
  SetApplicationTitle("kivraX");
  // 3. A failure to change the folder is ignored.
  const std::string appDataDir = GetAppDataDir();
  [[maybe_unused]] int ignored = ::chdir(appDataDir.c_str());
  // 4.
  ClientSetupMessages.clear();
  ReadClientSetup(ClientSetupMessages);
  // 5. Without the named pack: the one in memory or the first of the program folder.
  if (!LoadLanguagePack(AddPathDelimiter(GetProgramDir()) + SetupLanguage())) LoadLanguagePack("");
  // 6. The log front end splits messages into lines on its own.
  // 7, 8. The pack's cAppName names the main log.
  OpenMainLog(GetAppDataDir());
  // 9.
  LogInfo(ClientSetupMessages);
}

void EndMainBlock() {
  DropEarlyHostTypeQuery();
  ShutdownMainLogAndLanguagePack();
}

void InstallCloseSignals() {
  if (g_closeSignalPipe[0] >= 0) return;
  if (::pipe2(g_closeSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_closeSignalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char buf[16];
    while (::read(g_closeSignalPipe[0], buf, sizeof buf) > 0) {
    }
    if (form_XClient != nullptr)
      form_XClient->close();
    else
      TerminateApplication();
  });
  struct sigaction sa {};
  sa.sa_handler = CloseSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int RunProgram(int argc, char** argv) {
  platform::SetupProcess();
  DisableQtHighDpiScaling();
  InitialiseModules();
  int exitCode = 0;
  try {
    // 1.
    InstallUnhandledExceptionLogger();
    // 2 to 9, before the application object: without a usable display that
    // object ends the process, and the application folder, the set-up
    // lines and the main log must exist by then.
    PrepareMainBlock();
    // The window logs the host type while it is built: its child program
    // runs meanwhile instead of on the way to the window.
    StartHostTypeQueryEarly(MainLogFile());
  } catch (...) {
    DieOfUnhandledException(std::current_exception(), reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  }
  {
    KxApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    try {
      // 10. The window's command line: what Qt left of ours.
      std::vector<std::string> args;
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      InstallCloseSignals();
      // Closing the window ends the event loop (and every nested one); the
      // window is freed once the loop has returned.
      auto* form = new Tform_XClient(std::move(args));
      form_XClient = form;
      form->show();
      // Registered after everything the handler uses exists, so it runs
      // before their destructors.
      std::atexit(EndOnLostDisplay);
      if (!ApplicationTerminating()) exitCode = QApplication::exec();
      g_mainBlockEnded = true;
      delete form;
      FinishTunnelEndsAtExit();
      // 11.
      EndMainBlock();
    } catch (...) {
      DieOfUnhandledException(std::current_exception(), reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    }
  }
  FinaliseModules();
  return exitCode;
}
