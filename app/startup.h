#pragma once
// Start-up and shutdown of the process: the fixed order in which the modules
// set up their shared state, the main block (last-chance handler, title,
// application folder, "clientsetup.ini", language pack, main log, main
// window, event loop), and the teardown in reverse.
//
// Everything here runs on the GUI thread.
#include <QApplication>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// ---- module initialisation ------------------------------------------------------------

struct ProgramModule {
  const char* name;
  void (*initialise)();  // null: the module sets up nothing
  void (*finalise)();    // null: the module releases nothing
};

// The program's own modules in their initialisation order.
const std::vector<ProgramModule>& ProgramModules();
// Runs the modules' set-up in order / their release in reverse order.
void InitialiseModules(const std::vector<ProgramModule>& modules = ProgramModules());
void FinaliseModules(const std::vector<ProgramModule>& modules = ProgramModules());

// ---- last-chance handler ------------------------------------------------------------------

inline constexpr int kUnhandledExceptionExitCode = 217;

// The three lines written for an exception that no handler caught.
std::vector<std::string> UnhandledExceptionLines(std::exception_ptr error, uintptr_t address);
// Writes them with LogError (they reach the main log only when it exists).
void UnhandledExceptionLogger(std::exception_ptr error, uintptr_t address);
// Makes the logger the process-wide handler: an exception that escapes
// everything is logged and the process ends with exit code 217.
void InstallUnhandledExceptionLogger();
// Logs the exception being handled (or error) and ends the process with 217.
[[noreturn]] void DieOfUnhandledException(std::exception_ptr error, uintptr_t address);

// ---- main block ---------------------------------------------------------------------------------

// Message lines of reading "clientsetup.ini", written once the main log exists.
extern std::string ClientSetupMessages;

// The application object: an exception that escapes an event handler goes
// to the application's exception handler (the main window's, while it
// exists) and the program goes on.
class KxApplication : public QApplication {
 public:
  KxApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Qt's own scaling off unless the user asked for it: the program works in
// physical pixels. Call before the application object is created.
void DisableQtHighDpiScaling();

// Opens the main log in the folder (cAppName + "_FarmClient.utf8.log"), or,
// when that file is held by another instance, once more under a time-stamped
// name. Installs the result (null when neither opened) as the main log.
void OpenMainLog(const std::string& appDataDir);

// Main block steps 2 to 9: title, working folder, "clientsetup.ini",
// language pack, main log, the collected set-up messages.
void PrepareMainBlock();

// Step 11: the main log stopped and the language pack freed.
void EndMainBlock();

// SIGTERM, SIGINT and SIGHUP close the main window like its Close button
// (once the event loop runs). Needs the application object.
void InstallCloseSignals();

// The whole program: module initialisation, main block steps 1 to 9, the
// application object, the main window and its event loop, step 11,
// finalisation. Returns the process's exit code.
int RunProgram(int argc, char** argv);
