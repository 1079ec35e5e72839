/*
 * Runs the system probes from the window's Linux timer, one step per tick. While a child process
 * runs, each tick only moves its output into a shared buffer and kills it with SIGKILL once the
 * time limit has passed; a drain timer does the same between ticks. Once no child runs, the first
 * chain with a non-zero step advances: each command owns three steps, which start the child,
 * terminate it and collect the rest of its output, then log the output, apply the command's test
 * and set the window's found flag. After the last step, ProbeFinalCheck applies the verdict to the
 * window.
 */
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
#include "session/gui/dialogs.h"
#include "session/main_window.h"
#include "session/window_services.h"
#include "session/window_settings.h"

// Set for the length of a tick by BusyGuard, so a tick that starts while another still runs, for
// example from a nested event loop, returns at once.
bool ProbeTickBusy = false;

namespace {

// Also used when SetProbeTimeLimitMs gets zero or a negative value.
constexpr int64_t kDefaultProbeTimeLimitMs = 3000;

// When null, each window uses its own Process_GetInfo.
ProbeChildRunner* g_runner = nullptr;
int64_t g_timeLimitMs = kDefaultProbeTimeLimitMs;

// The running (or last) child: its start time, ticks left and output so far.
int64_t g_childStartMs = 0;
// The time limit in ticks: 3000 ms with a 500 ms interval gives 6; it goes down once per tick
// while the child runs.
int g_ticksLeft = 0;
std::string g_output;
// Set when output was dropped at kProbeOutputLimit; ReadStep warns about it.
bool g_outputCut = false;
// A QPointer, so it turns null when the form that parents the timer is destroyed.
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
  // Bytes still free in the buffer, 0 once it is full; with 10 free, a 25-byte chunk keeps its
  // first 10 and marks the output as cut.
  const std::size_t room = kProbeOutputLimit > g_output.size() ? kProbeOutputLimit - g_output.size() : 0;
  if (chunk.size() > room) g_outputCut = true;
  g_output.append(chunk, 0, std::min(room, chunk.size()));
}

// Moves the child's output along and kills it once its time is up. True
// while it runs.
bool PumpChild(ProbeChildRunner& runner) {
  // Read before the output is taken, so what the child wrote just before it ended is still
  // collected on this pump.
  const bool running = runner.Running();
  KeepOutput(runner.TakeOutput());
  // Only a running child is killed; the next pump then reports it as stopped.
  if (running && platform::NowMs() - g_childStartMs >= g_timeLimitMs) runner.Terminate(SIGKILL);
  return running;
}

void StopDrainTimer() {
  if (g_drainTimer) g_drainTimer->stop();
}

// Reads the child's output between ticks so a talkative child never waits
// on a full pipe.
void StartDrainTimer(Tform_XClient& form) {
  // A timer parented to another form is replaced, so the lambda's captured form always outlives
  // the timer.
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

// Tests without a flag throw; RunChainStep catches and logs this.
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

// Without an installed service, the bug counts as absent.
bool SslGetCertificateBugNow() {
  const auto& get = Services().GetSslGetCertificateBug;
  return get ? get() : false;
}

void StartStep(Tform_XClient& form, const ProbeCommand& command) {
  RunnerOf runner(form);
  g_output.clear();
  g_outputCut = false;
  // Falls back to 500 ms when there is no timer or its interval is not positive.
  const int interval = form.Timer_Linux ? form.Timer_Linux->Interval() : 500;
  g_ticksLeft = static_cast<int>(g_timeLimitMs / (interval > 0 ? interval : 500));
  g_childStartMs = platform::NowMs();
  std::string error;
  // A failed start throws after the step has already advanced, so the chain still goes on to
  // clean-up and read.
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
  // The chain's shared counter; 0 means the chain is finished.
  uint8_t& step = *chain.step;
  const uint8_t current = step;
  for (std::size_t i = 0; i < chain.commands.size(); ++i) {
    const ProbeCommand& command = chain.commands[i];
    // A command owns steps firstStep to firstStep + 2; with firstStep 4, step 4 starts, 5 cleans
    // up and 6 reads, after which the counter jumps to the next command's firstStep or to 0.
    if (current < command.firstStep || current > command.firstStep + 2) continue;
    const int phase = current - command.firstStep;
    // Advanced before the work runs, so a step that throws is not repeated.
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
    // At most one step per call.
    return;
  }
  // A value no command owns: the chain cannot go on.
  step = 0;
}

// Clears the flag even when the tick throws.
struct BusyGuard {
  BusyGuard() { ProbeTickBusy = true; }
  ~BusyGuard() { ProbeTickBusy = false; }
};

}  // namespace

// ---- the runner and its limits

int ProbeTicksLeft() { return g_ticksLeft; }

void SetProbeChildRunner(ProbeChildRunner* runner) { g_runner = runner; }

void SetProbeTimeLimitMs(int64_t ms) { g_timeLimitMs = ms > 0 ? ms : kDefaultProbeTimeLimitMs; }

int64_t ProbeTimeLimitMs() { return g_timeLimitMs; }

// ---- the final check

void ProbeFinalCheck(Tform_XClient& form) {
  // ProbeFinalVerdict decides; this function only applies its verdict to the window.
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
  // The OpenSSL tab has already been shown; without text, nothing else changes.
  if (verdict.text.empty()) return;
  // Disabling leaves only the first page and the tabs outside this list.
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
    // Stops both timers, so the final check runs only on the tick that finished the last step.
    if (AllProbeStepsDone()) {
      StopDrainTimer();
      Timer_Linux->SetEnabled(false);
      return;
    }
    RunnerOf runner(*this);
    // While a child runs, no step advances.
    if (PumpChild(*runner)) {
      if (g_ticksLeft > 0) --g_ticksLeft;
      return;
    }
    // Chains run one after another in ProbeChains order; only one of them moves per tick.
    for (const ProbeChain& chain : ProbeChains()) {
      if (*chain.step == 0) continue;
      RunChainStep(*this, chain);
      break;
    }
    if (AllProbeStepsDone()) ProbeFinalCheck(*this);
  } catch (const std::exception& e) {
    LogError(std::string("Excp LT: ") + e.what());
  }
}

// ---- services

void InstallSystemProbe() {
  SetHostTypeQuery([](TLogFile* log) { return GetHostType(log); });
}
