#include "session/system_probe.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <exception>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "session/gui_dialogs.h"
#include "session/main_window.h"
#include "session/window_services.h"
#include "session/window_settings.h"

uint8_t UnameProbeStep = 0;
uint8_t SslProbeStep = 0;
uint8_t RdesktopProbeStep = 0;
uint8_t XfreerdpProbeStep = 0;
uint8_t XfreerdpHelpProbeStep = 0;
uint8_t KbdListProbeStep = 0;
uint8_t ZipProbeStep = 0;
uint8_t DateProbeStep = 0;
uint8_t LprProbeStep = 0;
bool ProbeTickBusy = false;

namespace {

constexpr int64_t kDefaultProbeTimeLimitMs = 3000;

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
const std::vector<ProbeChain>& Chains() {
  static const std::vector<ProbeChain> chains = {
      {&UnameProbeStep, {{{"uname", "-a"}, "Read_X_version", "uname", 1, ProbeTest::None}}},
      {&SslProbeStep,
       {{{"ssleay", "version", "-v", "-p"}, "Read_SSL_version", "ssl", 1, ProbeTest::None},
        {{"whereis", "-b", "ssleay"}, "whereis ssleay", "ssl", 4, ProbeTest::None},
        {{"openssl", "version", "-v", "-p"}, "Read_OpenSSL_version", "ssl", 11, ProbeTest::OpenSSLVersion},
        {{"whereis", "-b", "openssl"}, "whereis openssl", "ssl", 14, ProbeTest::OpenSSLFound}}},
      {&RdesktopProbeStep,
       {{{"rdesktop"}, "Read_RDP_version", "rdp", 1, ProbeTest::None},
        {{"whereis", "-b", "rdesktop"}, "whereis rdesktop", "rdp", 4, ProbeTest::RdesktopFound}}},
      {&XfreerdpProbeStep,
       {{{"xfreerdp", "--version"}, "Read_RDP_version", "rdp", 1, ProbeTest::None},
        {{"whereis", "-b", "xfreerdp"}, "whereis xfreerdp", "rdp", 4, ProbeTest::XfreerdpFound}}},
      {&XfreerdpHelpProbeStep, {{{"xfreerdp", "--help"}, "", "rdp", 1, ProbeTest::None}}},
      {&KbdListProbeStep, {{{"xfreerdp", "--kbd-list"}, "", "rdp", 1, ProbeTest::None}}},
      {&ZipProbeStep,
       {{{"zip", "-???"}, "Read_ZIP_version", "zip", 1, ProbeTest::None},
        {{"whereis", "-b", "zip"}, "whereis zip", "zip", 4, ProbeTest::ZipFound}}},
      {&DateProbeStep, {{{"date", "-u"}, "date UTC", "UTC", 1, ProbeTest::None}}},
      {&LprProbeStep, {{{"whereis", "lpr"}, "whereis lpr", "lpr", 1, ProbeTest::None}}},
  };
  return chains;
}

ProbeChildRunner* g_runner = nullptr;
int64_t g_timeLimitMs = kDefaultProbeTimeLimitMs;

// The running (or last) child: its start time, ticks left and output so far.
int64_t g_childStartMs = 0;
int g_ticksLeft = 0;
std::string g_output;
bool g_outputCut = false;
QPointer<QTimer> g_drainTimer;

// The runner of a window: the injected one, else its Process_GetInfo.
class RunnerOf {
 public:
  explicit RunnerOf(Tform_XClient& form) : own_(form.Process_GetInfo) {}
  ProbeChildRunner& operator*() { return g_runner ? *g_runner : own_; }
  ProbeChildRunner* operator->() { return &**this; }

 private:
  ChildProcessProbeRunner own_;
};

void KeepOutput(const std::string& chunk) {
  if (chunk.empty()) return;
  const std::size_t room = kProbeOutputLimit > g_output.size() ? kProbeOutputLimit - g_output.size() : 0;
  if (chunk.size() > room) g_outputCut = true;
  g_output.append(chunk, 0, std::min(room, chunk.size()));
}

// Moves the child's output along and kills it once its time is up. True
// while it runs.
bool PumpChild(ProbeChildRunner& runner) {
  const bool running = runner.Running();
  KeepOutput(runner.TakeOutput());
  if (running && platform::NowMs() - g_childStartMs >= g_timeLimitMs) runner.Terminate(SIGKILL);
  return running;
}

void StopDrainTimer() {
  if (g_drainTimer) g_drainTimer->stop();
}

// Reads the child's output between ticks so a talkative child never waits
// on a full pipe.
void StartDrainTimer(Tform_XClient& form) {
  if (g_drainTimer && g_drainTimer->parent() != &form) delete g_drainTimer.data();
  if (!g_drainTimer) {
    g_drainTimer = new QTimer(&form);
    g_drainTimer->setInterval(kProbeDrainIntervalMs);
    QObject::connect(g_drainTimer, &QTimer::timeout, &form, [&form] {
      RunnerOf runner(form);
      if (!PumpChild(*runner)) StopDrainTimer();
    });
  }
  g_drainTimer->start();
}

bool& FoundFlag(Tform_XClient& form, ProbeTest test) {
  switch (test) {
    case ProbeTest::OpenSSLFound:
      return form.OpenSSLFound;
    case ProbeTest::RdesktopFound:
      return form.RdesktopFound;
    case ProbeTest::XfreerdpFound:
      return form.XfreerdpFound;
    case ProbeTest::ZipFound:
      return form.ZipFound;
    default:
      break;
  }
  throw std::logic_error("no found flag");
}

bool SslGetCertificateBugNow() {
  const auto& get = Services().GetSslGetCertificateBug;
  return get ? get() : false;
}

void StartStep(Tform_XClient& form, const ProbeCommand& command) {
  RunnerOf runner(form);
  g_output.clear();
  g_outputCut = false;
  const int interval = form.Timer_Linux ? form.Timer_Linux->Interval() : 500;
  g_ticksLeft = static_cast<int>(g_timeLimitMs / (interval > 0 ? interval : 500));
  g_childStartMs = platform::NowMs();
  std::string error;
  if (!runner->Start(command.argv, error)) throw std::runtime_error(error);
  StartDrainTimer(form);
}

void CleanUpStep(Tform_XClient& form) {
  RunnerOf runner(form);
  StopDrainTimer();
  runner->Terminate(SIGTERM);
  KeepOutput(runner->TakeOutput());
}

void ReadStep(Tform_XClient& form, const ProbeCommand& command) {
  RunnerOf runner(form);
  KeepOutput(runner->TakeOutput());
  const std::string commandLine = ProbeCommandLine(command.argv);
  const std::string label = command.label;
  LogInfo(label.empty() ? "Begin (" + commandLine + ")" : "Begin " + label + " (" + commandLine + ")");
  const std::string output = g_output;
  g_output.clear();
  LogInfo(platform::Trim(output));
  if (g_outputCut) LogWarning("Output cut at " + std::to_string(kProbeOutputLimit) + " bytes");
  const ProbeReadResult result = ApplyProbeTest(command.test, output, SslGetCertificateBugNow());
  if (!result.warningLine.empty()) LogWarning(result.warningLine);
  if (!result.infoLine.empty()) LogInfo(result.infoLine);
  if (result.found) FoundFlag(form, command.test) = true;
  LogInfo(label.empty() ? "End" : "End " + label);
}

// Performs the step the chain stands at and advances it.
void RunChainStep(Tform_XClient& form, const ProbeChain& chain) {
  uint8_t& step = *chain.step;
  const uint8_t current = step;
  for (std::size_t i = 0; i < chain.commands.size(); ++i) {
    const ProbeCommand& command = chain.commands[i];
    if (current < command.firstStep || current > command.firstStep + 2) continue;
    const int phase = current - command.firstStep;
    step = phase < 2 ? static_cast<uint8_t>(current + 1)
                     : (i + 1 < chain.commands.size() ? chain.commands[i + 1].firstStep : 0);
    try {
      if (phase == 0)
        StartStep(form, command);
      else if (phase == 1)
        CleanUpStep(form);
      else
        ReadStep(form, command);
    } catch (const std::exception& e) {
      LogError("Excp " + std::string(command.tag) + " " + std::to_string(current) + ":" + std::to_string(step) +
               ": " + e.what());
    }
    return;
  }
  // A value no command owns: the chain cannot go on.
  step = 0;
}

struct BusyGuard {
  BusyGuard() { ProbeTickBusy = true; }
  ~BusyGuard() { ProbeTickBusy = false; }
};

bool ContainsText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- step state

void ClearProbeSteps() {
  for (const ProbeChain& chain : Chains()) *chain.step = 0;
}

void MarkProbeStepsToDo() {
  for (const ProbeChain& chain : Chains()) *chain.step = 1;
}

bool AllProbeStepsDone() {
  for (const ProbeChain& chain : Chains())
    if (*chain.step != 0) return false;
  return true;
}

int ProbeTicksLeft() { return g_ticksLeft; }

void SetProbeChildRunner(ProbeChildRunner* runner) { g_runner = runner; }

void SetProbeTimeLimitMs(int64_t ms) { g_timeLimitMs = ms > 0 ? ms : kDefaultProbeTimeLimitMs; }

int64_t ProbeTimeLimitMs() { return g_timeLimitMs; }

// ---- the real children

bool ChildProcessProbeRunner::Start(const std::vector<std::string>& argv, std::string& error) {
  platform::ChildOptions options;
  options.argv = argv;
  options.stdinPipe = false;
  if (process_.Start(options)) return true;
  error = process_.Error();
  return false;
}

bool ChildProcessProbeRunner::Running() { return process_.Running(); }

std::string ChildProcessProbeRunner::TakeOutput() { return process_.ReadAvailable(); }

void ChildProcessProbeRunner::Terminate(int signal) { process_.Terminate(signal); }

// ---- reading the output

std::string ProbeCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

ProbeReadResult ApplyProbeTest(ProbeTest test, const std::string& output, bool sslGetCertificateBug) {
  ProbeReadResult result;
  switch (test) {
    case ProbeTest::None:
      break;
    case ProbeTest::OpenSSLVersion:
      if (ContainsText(output, "0.9.8y")) {
        if (sslGetCertificateBug)
          result.warningLine = "OpenSSL 0.9.8y on OSX contains a bug in the function SSL_get_certificate() .....";
        else
          result.infoLine = "Apple seems to have fixed OpenSSL 0.9.8y, function SSL_get_certificate() .....";
      }
      break;
    case ProbeTest::OpenSSLFound:
      result.found = ContainsText(output, "/openssl");
      break;
    case ProbeTest::RdesktopFound:
      result.found = ContainsText(output, "/rdesktop");
      break;
    case ProbeTest::XfreerdpFound:
      result.found = ContainsText(output, "/xfreerdp");
      break;
    case ProbeTest::ZipFound:
      result.found = ContainsText(output, "/zip");
      break;
  }
  return result;
}

// ---- the final check

ProbeVerdict ProbeFinalVerdict(const ProbeFindings& f) {
  ProbeVerdict verdict;
  std::string& text = verdict.text;
  if (f.openSSLBugCounter > 0 || f.sslGetCertificateBug) {
    verdict.showOpenSSLTab = true;
    if (f.tellUserAboutOpenSSLBug && f.openSSLBugCounter == 2) text = f.openSSLWarningCaption + "\r\n";
  }
  const bool sslNeeded = EqualsIgnoringCase(f.setupDoSSL, "yes");
  if (!f.rdesktop && !f.xfreerdp) text += "Can not find rdesktop or xfreerdp.\r\n";
  if (!f.openssl && sslNeeded) text += "Can not find openssl.\r\n";
  if (!f.zip) text += "Can not find zip.\r\n";
  if (!text.empty()) {
    verdict.disableConnect = (!f.rdesktop && !f.xfreerdp) || (!f.openssl && sslNeeded);
    verdict.hideSupport = !f.zip;
    text += "\r\nPlease install these packages, or contact your Administrator in case of questions.";
  }
  return verdict;
}

void ProbeFinalCheck(Tform_XClient& form) {
  ProbeFindings findings;
  findings.rdesktop = form.RdesktopFound;
  findings.xfreerdp = form.XfreerdpFound;
  findings.openssl = form.OpenSSLFound;
  findings.zip = form.ZipFound;
  findings.openSSLBugCounter = OpenSSLBugCounter;
  findings.sslGetCertificateBug = SslGetCertificateBugNow();
  findings.tellUserAboutOpenSSLBug = TellUserAboutOpenSSLBug;
  findings.setupDoSSL = SetupDoSSL();
  findings.openSSLWarningCaption = form.lb_OpenSSL_Warning ? form.lb_OpenSSL_Warning->text().toStdString() : "";
  const ProbeVerdict verdict = ProbeFinalVerdict(findings);

  if (verdict.showOpenSSLTab) {
    form.ShowTab(form.TabSheet_OpenSSL, true);
    form.PageControl_jol->setCurrentWidget(form.TabSheet_OpenSSL);
  }
  if (verdict.text.empty()) return;
  if (verdict.disableConnect) {
    form.bn_Connect_Auth->setEnabled(false);
    form.PageControl_jol->setCurrentIndex(0);
    for (QWidget* tab : {form.TabSheet_Settings, form.TabSheet_Velox, form.TabSheet_SSL,
                         form.TabSheet_MultipleConnections, form.TabSheet_FarmInfo})
      form.ShowTab(tab, false);
  }
  if (verdict.hideSupport) form.ShowTab(form.TabSheet_Support, false);
  LogInfo(verdict.text);
  Dialogs().MessageBox(&form, QString::fromStdString(verdict.text), form.windowTitle() + " Package Error",
                       MB_OK | MB_ICONERROR);
}

// ---- the tick

void Tform_XClient::Timer_LinuxTimer(KxTimer*) {
  if (ProbeTickBusy) return;
  BusyGuard busy;
  try {
    if (AllProbeStepsDone()) {
      StopDrainTimer();
      Timer_Linux->SetEnabled(false);
      return;
    }
    RunnerOf runner(*this);
    if (PumpChild(*runner)) {
      if (g_ticksLeft > 0) --g_ticksLeft;
      return;
    }
    for (const ProbeChain& chain : Chains()) {
      if (*chain.step == 0) continue;
      RunChainStep(*this, chain);
      break;
    }
    if (AllProbeStepsDone()) ProbeFinalCheck(*this);
  } catch (const std::exception& e) {
    LogError(std::string("Excp LT: ") + e.what());
  }
}

// ---- host type

// The first line names the system in its last brackets; its words are
// translated with the user's language, so only the brackets are looked at.
std::string HostTypeFromVersionOutput(const std::string& output) {
  for (const std::string& line : TextLines(output)) {
    if (line.empty()) continue;
    const std::size_t open = line.rfind('(');
    const std::size_t close = line.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) break;
    const std::string system = line.substr(open + 1, close - open - 1);
    const std::size_t dash = system.find('-');
    if (dash == std::string::npos || dash == 0) break;
    return system.substr(0, dash);
  }
  return {};
}

void GetHostType(TLogFile* Log, std::string& HostType, const std::vector<std::string>& argv) {
  HostType.clear();
  platform::ChildProcess process;
  try {
    platform::ChildOptions options;
    options.argv = argv;
    options.stdinPipe = false;
    if (!process.Start(options)) throw std::runtime_error(process.Error());
    process.WaitFor(-1);
    const std::string output = process.ReadAvailable();
    if (TextLines(output).empty()) {
      if (Log) Log->Warning("xGHT: no result [2]");
    } else {
      HostType = HostTypeFromVersionOutput(output);
    }
  } catch (const std::exception& e) {
    if (Log) Log->Error(std::string("xGHT: ") + e.what());
  }
  try {
    process.Terminate(SIGTERM);
  } catch (...) {
  }
}

std::string GetHostType(TLogFile* Log) {
  std::string hostType;
  GetHostType(Log, hostType);
  return hostType;
}

void InstallSystemProbeServices() {
  WindowServices& services = Services();
  services.GetHostType = [](TLogFile* log) { return GetHostType(log); };
  services.ClearProbeSteps = [] { ClearProbeSteps(); };
  services.MarkProbeStepsToDo = [] { MarkProbeStepsToDo(); };
}
