#pragma once
// Local printer discovery with the print system's lpstat program.
//
// GetPrinters fills two parallel lists: item i of a printer combo box is
// PrinterDescriptions()[i] and prints on PrinterDevices()[i]. Every command
// is started from an argument vector (a printer name is its own argument,
// never part of a shell line), with a small fixed environment, and is polled
// every 30 ms for at most 3000 ms on platform::NowMs/SleepMs.
//
// GetPrinters and RunPrinterCommand run on the GUI thread (they block it for
// the length of the commands); the list readers below may be called from any
// thread, they return copies taken under the module's lock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- result codes ------------------------------------------------------------

// RunPrinterCommand
constexpr int kPrinterCmdOk = 0;
constexpr int kPrinterCmdFailed = -100;       // the child could not be started / unexpected failure
constexpr int kPrinterCmdNoProcess = -101;    // no process object (module freed)
constexpr int kPrinterCmdBusy = -102;         // the previous child still runs; nothing started
constexpr int kPrinterCmdTimedOut = -110;     // did not end within kPrinterCmdTimeoutMs, terminated
constexpr int kPrinterCmdTerminateFailed = -111;  // did not end, and stopping it failed

// GetPrinters: the last command's result, or one of these.
constexpr int kGetPrintersNoLogLines = -2;
constexpr int kGetPrintersNoDevices = -3;
constexpr int kGetPrintersNoDescriptions = -4;
constexpr int kGetPrintersNoChildOutput = -5;
constexpr int kGetPrintersListsDiffer = -6;
constexpr int kGetPrintersException = -7;

constexpr int64_t kPrinterCmdPollMs = 30;
constexpr int64_t kPrinterCmdTimeoutMs = 3000;
// Output beyond this many bytes of one command is dropped.
constexpr std::size_t kPrinterCmdMaxOutput = 4 * 1024 * 1024;

// ---- discovery ---------------------------------------------------------------

// Result of a discovery: the status code and the three lists.
struct PrinterDiscovery {
  int result = 0;                         // 0 success, negative on failure
  std::vector<std::string> devices;       // "PrinterDevices"
  std::vector<std::string> descriptions;  // "PrinterDescriptions"
  std::vector<std::string> logLines;      // message lines of the discovery
};

// The discovery the settings tab runs at the first show. The program sets
// DiscoverPrinters (lpstat), tests a stand-in; unset, it finds no printers
// (result 0, empty lists) and runs nothing.
void SetPrinterDiscovery(std::function<PrinterDiscovery()> discovery);
PrinterDiscovery StartUpPrinterDiscovery();
// Runs the discovery on a worker thread now; `done` runs on that thread when
// it has ended. The next StartUpPrinterDiscovery takes that result (waiting
// for it) instead of running its own. The window and the module's clean-up
// drop a result never taken, after the worker ended.
void StartPrinterDiscovery(std::function<void()> done = {});
void DropPrinterDiscovery();
// GetPrinters, and copies of the lists it filled.
PrinterDiscovery DiscoverPrinters();

// Discovers the printers: "whereis lpstat", "lpstat -v", then "lpstat -l -p"
// for each device. 0 on success; see the codes above.
int GetPrinters();

// Runs one command with the module's child process. argv[0] is the program
// (looked up in PATH when it holds no "/"). commandText is what the log lines
// show; empty: argv joined with blanks. Returns one of kPrinterCmd*.
int RunPrinterCommand(const std::vector<std::string>& argv, const std::string& commandText = {});

// "LANG=C" and HOME, TMP, TEMP, TMPDIR, PATH, LOGNAME, HOSTNAME, HOSTTYPE,
// PWD, USER, UID from the environment snapshot (those with a value), in this
// order, then CUPS_SERVER, CUPS_USER and CUPS_ENCRYPTION when set (process
// environment first, then the snapshot). Nothing else of the user's
// environment reaches the children.
void BuildChildEnvironment();

// Appends prefix + text to the log lines while the list exists.
void AddPrinterLogLine(const std::string& text, const std::string& prefix);

// ---- the module's lists (copies) --------------------------------------------

std::vector<std::string> PrinterDevices();
std::vector<std::string> PrinterDescriptions();
std::vector<std::string> PrinterLogLines();       // "time|I|text" lines of the last discovery
std::vector<std::string> PrinterChildOutput();    // output lines of the last command
std::vector<std::string> PrinterChildErrors();    // error lines of the last command
std::vector<std::string> PrinterChildEnvironment();
// The device of combo item `index`; "" when there is none.
std::string PrinterDeviceAt(int index);

// ---- module life ---------------------------------------------------------------

// The module creates its process and lists when the program starts. Freeing
// terminates a running child (signal 15) and drops the lists; every routine
// then reports the missing object. Creating again restores them (empty).
void CreatePrinterModule();
void FreePrinterModule();

// The programs the discovery runs; "" restores "lpstat" / "whereis".
void SetPrinterPrograms(const std::string& lpstat, const std::string& whereis = {});

// ---- lpstat output ---------------------------------------------------------------

// Splits output into lines at LF; a CR before the LF is dropped.
std::vector<std::string> SplitPrinterOutputLines(const std::string& output);
// Device names from "lpstat -v" lines: "device for " + name + ": " + address.
// The name ends at the first colon followed by a blank (a queue name may
// hold ":"), else at the first colon. Lines without that start
// (case-sensitive) or without a colon add nothing.
std::vector<std::string> ParseLpstatDevices(const std::vector<std::string>& lines);
// The description from "lpstat -l -p" lines: the text after the label
// "description:" (any letter case), trimmed; the last such line wins; the
// device name when there is none or it is empty.
std::string ParseLpstatDescription(const std::vector<std::string>& lines, const std::string& device);
