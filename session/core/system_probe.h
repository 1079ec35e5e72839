#pragma once
// The Qt-free parts of the probe at start-up: the chains of commands and
// their step state, the runner of the children, the tests on their output,
// the final verdict and the host-type query. The window's tick that drives
// them is in session/system_probe.cpp.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"

class TLogFile;

// ---- step state -------------------------------------------------------------------------

// One byte per chain: 0 idle or done, 1 to do, other values the steps
// (start n, clean up n+1, read n+2 for each command of the chain).
extern uint8_t UnameProbeStep;         // "uname -a"
extern uint8_t SslProbeStep;           // ssleay and openssl; the third command starts at 11
extern uint8_t RdesktopProbeStep;      // "rdesktop", "whereis -b rdesktop"
extern uint8_t XfreerdpProbeStep;      // "xfreerdp --version", "whereis -b xfreerdp"
extern uint8_t XfreerdpHelpProbeStep;  // "xfreerdp --help"
extern uint8_t KbdListProbeStep;       // "xfreerdp --kbd-list"
extern uint8_t ZipProbeStep;           // "zip -???", "whereis -b zip"
extern uint8_t DateProbeStep;          // "date -u"
extern uint8_t LprProbeStep;           // "whereis lpr"

// FormCreate: all chains idle, then (when the probe is allowed) all to do.
void ClearProbeSteps();
void MarkProbeStepsToDo();
bool AllProbeStepsDone();

// ---- the children -------------------------------------------------------------------------

// Runs the probe's children one at a time.
class ProbeChildRunner {
 public:
  virtual ~ProbeChildRunner() = default;
  // False with error set when the program could not be started.
  virtual bool Start(const std::vector<std::string>& argv, std::string& error) = 0;
  // Whether the child still runs; keeps its output moving.
  virtual bool Running() = 0;
  // The output (error stream joined) gathered since the last call.
  virtual std::string TakeOutput() = 0;
  virtual void Terminate(int signal) = 0;
};

// The real programs, through a child-process object (the window's Process_GetInfo).
class ChildProcessProbeRunner : public ProbeChildRunner {
 public:
  explicit ChildProcessProbeRunner(platform::ChildProcess& process) : process_(process) {}
  bool Start(const std::vector<std::string>& argv, std::string& error) override;
  bool Running() override;
  std::string TakeOutput() override;
  void Terminate(int signal) override;

 private:
  platform::ChildProcess& process_;
};

// ---- reading the output -------------------------------------------------------------------------

// What the read step does with a command's output.
enum class ProbeTest { None, OpenSSLVersion, OpenSSLFound, RdesktopFound, XfreerdpFound, ZipFound };

struct ProbeReadResult {
  bool found = false;        // the tested program was found
  std::string infoLine;      // extra log lines (empty: none)
  std::string warningLine;
};

// The test of one read step on a child's output. The found tests look for
// "/" + the program name anywhere in the output (case-sensitive): "whereis"
// prints the name, a colon and the paths it found. The OpenSSL version test
// notes a "0.9.8y" release.
ProbeReadResult ApplyProbeTest(ProbeTest test, const std::string& output, bool sslGetCertificateBug);

// The command as one line for the log ("uname -a").
std::string ProbeCommandLine(const std::vector<std::string>& argv);

// ---- the chains ---------------------------------------------------------------------------------

// One command of a chain: its steps are start (firstStep), clean up and read.
struct ProbeCommand {
  std::vector<std::string> argv;
  const char* label;  // empty: "Begin (" + command + ")" and "End"
  const char* tag;    // exception tag
  uint8_t firstStep;
  ProbeTest test;
};

struct ProbeChain {
  uint8_t* step;
  std::vector<ProbeCommand> commands;
};

// The chains in the order they run.
const std::vector<ProbeChain>& ProbeChains();

// ---- the final check -------------------------------------------------------------------------

struct ProbeFindings {
  bool rdesktop = false, xfreerdp = false, openssl = false, zip = false;
  unsigned openSSLBugCounter = 0;
  bool sslGetCertificateBug = false;
  bool tellUserAboutOpenSSLBug = true;
  std::string setupDoSSL;            // "yes" (any case): the SSL gateway needs openssl
  std::string openSSLWarningCaption;  // the caption of lb_OpenSSL_Warning
};

struct ProbeVerdict {
  bool showOpenSSLTab = false;  // shown and made the active tab
  bool disableConnect = false;  // Connect off, first tab active, the connection tabs hidden
  bool hideSupport = false;
  std::string text;  // the message box text; empty: no box
};

ProbeVerdict ProbeFinalVerdict(const ProbeFindings& findings);

// ---- host type ------------------------------------------------------------------------------------

// bash's HOSTTYPE is the machine part of the system type that "bash
// --version" shows in brackets: "(x86_64-pc-linux-gnu)" gives "x86_64".
// Empty when the output holds no such text.
std::string HostTypeFromVersionOutput(const std::string& output);

// Asks bash for its host type with "bash --version" (argv replaceable; no
// shell line is run), waits for it; problems go to Log when given ("xGHT: ...").
void GetHostType(TLogFile* Log, std::string& HostType,
                 const std::vector<std::string>& argv = {"bash", "--version"});
std::string GetHostType(TLogFile* Log);

// The host-type query FormCreate logs. The program sets GetHostType, tests a
// stand-in; unset, it gives "" and runs nothing.
void SetHostTypeQuery(std::function<std::string(TLogFile*)> query);
std::string QueryHostType(TLogFile* Log);
// Runs the query on a worker thread now (Log must outlive it); the next
// QueryHostType takes that result instead of asking again. The owner drops a
// result never taken, after the worker ended, before Log goes.
void StartHostTypeQueryEarly(TLogFile* Log);
void DropEarlyHostTypeQuery();
