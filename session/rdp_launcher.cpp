#include "session/rdp_launcher.h"

#include <csignal>

#include <sys/stat.h>

#include <QCloseEvent>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "foundation/environment.h"
#include "foundation/log.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "session/gui/app.h"
#include "session/gui/dialogs.h"

extern char** environ;

namespace {

// Limits that keep a chatty program from growing the log without end.
constexpr size_t kConnectionLogMaxLines = 10000;
constexpr size_t kPendingLineMax = 64 * 1024;
constexpr size_t kPromptWindowMax = 16 * 1024;
// The step of the session loop while a stop waits for the program to go.
constexpr int kStopCheckMs = 50;

std::string JoinLines(const std::vector<std::string>& lines, const char* separator) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += separator;
    text += lines[i];
  }
  return text;
}

}  // namespace

tform_rdesktop17_RDPObject::tform_rdesktop17_RDPObject(QWidget* Owner) : QWidget(Owner, Qt::Window) {
  setObjectName("form_rdesktop17_RDPObject");
  hide();
}

tform_rdesktop17_RDPObject::~tform_rdesktop17_RDPObject() { FormDestroy(); }

void tform_rdesktop17_RDPObject::FormDestroy() {
  // A destructor lets nothing escape: a failure of the session's end is given up.
  try {
    EndConnection();
  } catch (...) {
  }
  ConnectionLog.clear();
}

void tform_rdesktop17_RDPObject::closeEvent(QCloseEvent* event) {
  // The launcher is never closed by itself: closing it closes the main window.
  event->ignore();
  FormClose();
}

void tform_rdesktop17_RDPObject::FormClose() { emit CloseRequested(); }

void tform_rdesktop17_RDPObject::OwnerClosing() { ownerClosing_ = true; }

// ---- settings ------------------------------------------------------------------------

void tform_rdesktop17_RDPObject::SetServerWorkingDir(const std::string& v) { settings_.ServerWorkingDir = v; }
void tform_rdesktop17_RDPObject::SetServer(const std::string& v) { settings_.ServerAddress = v; }
void tform_rdesktop17_RDPObject::SetPort(int32_t v) { settings_.ServerPort = v; }
void tform_rdesktop17_RDPObject::SetScreenWidth(int32_t v) { settings_.ScreenWidth = v; }
void tform_rdesktop17_RDPObject::SetScreenHeight(int32_t v) { settings_.ScreenHeight = v; }
void tform_rdesktop17_RDPObject::SetColorDepth(int32_t v) { settings_.ColorDepth = v; }
void tform_rdesktop17_RDPObject::SetSoundMode(int32_t v) { settings_.SoundMode = v; }
void tform_rdesktop17_RDPObject::SetRedirectDisk(bool v) { settings_.RedirectDisk = v; }
void tform_rdesktop17_RDPObject::SetPrinter(const std::string& v) { settings_.Printer = v; }
void tform_rdesktop17_RDPObject::SetExperience(char v) { settings_.Experience = v; }
void tform_rdesktop17_RDPObject::SetUserName(const std::string& v) { settings_.UserName = v; }
void tform_rdesktop17_RDPObject::SetPassword(const std::string& v) { settings_.Password = v; }
void tform_rdesktop17_RDPObject::SetDomain(const std::string& v) { settings_.Domain = v; }
void tform_rdesktop17_RDPObject::SetScreenMode(int32_t v) { settings_.ScreenMode = v; }
void tform_rdesktop17_RDPObject::SetKeyboard(const std::string& v) { settings_.Keyboard = v; }
void tform_rdesktop17_RDPObject::SetClientWorkingDir(const std::string& v) { settings_.ClientWorkingDir = v; }
void tform_rdesktop17_RDPObject::SetClientKind(uint8_t v) { settings_.ClientKind = v; }
void tform_rdesktop17_RDPObject::SetCustomOptions(const std::string& v) { settings_.CustomOptions = v; }
void tform_rdesktop17_RDPObject::SetShowConnectionBar(bool v) { settings_.ShowConnectionBar = v; }
void tform_rdesktop17_RDPObject::SetWindowsKeyMode(int32_t v) { settings_.WindowsKeyMode = v; }
void tform_rdesktop17_RDPObject::SetScreenLeft(int32_t v) { settings_.ScreenLeft = v; }
void tform_rdesktop17_RDPObject::SetScreenTop(int32_t v) { settings_.ScreenTop = v; }
void tform_rdesktop17_RDPObject::SetDesiredScreenWidth(int32_t v) { settings_.DesiredScreenWidth = v; }
void tform_rdesktop17_RDPObject::SetDesiredScreenHeight(int32_t v) { settings_.DesiredScreenHeight = v; }
void tform_rdesktop17_RDPObject::SetCaption(const std::string& v) { setWindowTitle(QString::fromStdString(v)); }
std::string tform_rdesktop17_RDPObject::Caption() const { return windowTitle().toStdString(); }
void tform_rdesktop17_RDPObject::SetViaSslGateway(bool v) { settings_.ViaSslGateway = v; }

RdpLaunchSettings tform_rdesktop17_RDPObject::Settings() const {
  RdpLaunchSettings s = settings_;
  s.Caption = Caption();
  return s;
}

// ---- session -------------------------------------------------------------------------

void tform_rdesktop17_RDPObject::RunClient() {
  ++runDepth_;
  LogInfo("About to connect...");
  ConnectionLog.clear();
  pending_.clear();
  promptWindow_.clear();
  passwordSent_ = false;
  stopAsked_ = false;
  failed_ = false;
  SessionActive = 1;

  {
    platform::ChildProcess& process = process_;
    commandLine_ = BuildRdpCommandLine(Settings(), GetLoginName(), GetHomeDir());
    for (const std::string& line : commandLine_.connectionLogLines) ConnectionLog.push_back(line);
    LogInfo(commandLine_.logText);
    ConnectionLog.push_back(commandLine_.logText);
    emit ConnectionLogReplaced(QString::fromStdString(JoinLines(ConnectionLog, "\n")));
    try {
      platform::ChildOptions options;
      options.argv = commandLine_.argv;
      if (!programOverride_.empty()) options.argv[0] = programOverride_;
      if (commandLine_.detachFromTerminal) {
        // Without a controlling terminal the program reads its prompts from
        // the pipe (with one it would ask on the terminal, unseen).
        options.newSession = true;
      }
      // xfreerdp 2 keeps its keymaps inside the program: its default folder
      // may not exist, and the program runs as well without one.
      if (platform::IsFolder(settings_.ClientWorkingDir)) options.workdir = settings_.ClientWorkingDir;
      options.stdinPipe = true;
      if (!extraEnv_.empty()) {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        for (const std::string& extra : extraEnv_) {
          const std::string name = extra.substr(0, extra.find('=') + 1);
          std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
          env.push_back(extra);
        }
        options.env = std::move(env);
      }
      stopAskedMs_ = -1;
      if (!process.Start(options)) throw std::runtime_error(process.Error());
      if (!commandLine_.initialStdin.empty()) SendToProgram(process, commandLine_.initialStdin);

      platform::SleepMs(50);
      ProcessMessages();
      platform::SleepMs(50);
      ProcessMessages();

      while (IsClientRunning()) {
        if (process.BytesAvailable() > 0) {
          TakeOutput(process);
          AnswerPrompts(process);
        }
        if (stopAskedMs_ >= 0 && platform::NowMs() - stopAskedMs_ >= terminateGraceMs_) {
          stopAskedMs_ = -1;
          process.Terminate(9);
        }
        // Asleep until the program writes or ends or the window has events;
        // the time-out only bounds the wait, short while a stop waits for its grace.
        ProcessMessagesAndSleep(stopAskedMs_ >= 0 ? kStopCheckMs : kSessionWaitMs,
                                {process.OutputHandle(), process.EndHandle()});
      }
      // A program that fails on its own (not stopped on request) leaves the
      // reason in its output: the window will show it.
      // Signals that ask a program to end (logout, a kill from a terminal)
      // end the session the way the user or the desktop meant it.
      const int signal = process.Running() ? 0 : process.TermSignal();
      const bool askedToEnd = signal == SIGTERM || signal == SIGHUP || signal == SIGINT;
      if (!process.Running() && !stopAsked_ && !askedToEnd && !ownerClosing_ && !ApplicationTerminating() &&
          IsFailureExitCode(settings_.ClientKind, process.ExitCode())) {
        failed_ = true;
        if (process.BytesAvailable() > 0) TakeOutput(process);  // its last words first
        FlushPendingLine();
        AddOutputLine("The remote-desktop program ended with exit code " + std::to_string(process.ExitCode()));
      }
    } catch (const std::exception& e) {
      if (!ownerClosing_) {
        LogError(e.what());
        failed_ = true;
        AddOutputLine(e.what());
      }
    }
  }

  EndConnection();
  // No copy of the password outlives the session's start.
  commandLine_.initialStdin.clear();
  commandLine_.passwordAnswer.clear();
  --runDepth_;
  // Freed while the loop ran: go once control is back in the event loop.
  if (freePending_ && runDepth_ == 0) deleteLater();
}

bool tform_rdesktop17_RDPObject::IsClientRunning() {
  if (ownerClosing_ || freePending_ || ApplicationTerminating()) return false;
  return process_.Running();
}

void tform_rdesktop17_RDPObject::TakeOutput(platform::ChildProcess& process) {
  const std::string data = process.ReadAvailable();
  if (data.empty()) return;
  promptWindow_ += data;
  if (promptWindow_.size() > kPromptWindowMax) promptWindow_.erase(0, promptWindow_.size() - kPromptWindowMax);
  pending_ += data;
  size_t start = 0;
  for (;;) {
    const size_t end = pending_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    AddOutputLine(pending_.substr(start, end - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  if (pending_.size() > kPendingLineMax) FlushPendingLine();
}

void tform_rdesktop17_RDPObject::AddOutputLine(const std::string& line) {
  if (line.empty()) return;
  ConnectionLog.push_back(line);
  if (ConnectionLog.size() > kConnectionLogMaxLines)
    ConnectionLog.erase(ConnectionLog.begin(),
                        ConnectionLog.begin() + static_cast<std::ptrdiff_t>(ConnectionLog.size() - kConnectionLogMaxLines));
  emit ConnectionLogLineAdded(QString::fromStdString(line));
}

void tform_rdesktop17_RDPObject::FlushPendingLine() {
  std::string line;
  line.swap(pending_);
  AddOutputLine(line);
}

void tform_rdesktop17_RDPObject::AnswerPrompts(platform::ChildProcess& process) {
  if (answering_) return;
  const uint8_t kind = settings_.ClientKind;
  if (IsCertificateQuestion(kind, promptWindow_)) {
    // The program's whole text stays in the log; the user is shown what matters.
    if (!ownerClosing_) {
      LogInfo("Certificate question of the remote-desktop program:");
      for (const std::string& line : ReadableOutputLines(promptWindow_, promptWindow_.size() + 1)) LogInfo("  " + line);
    }
    answering_ = true;
    // Behind the SSL gateway its own check has verified the server already.
    const bool trust = settings_.ViaSslGateway || AskUserAboutCertificate();
    answering_ = false;
    FlushPendingLine();
    promptWindow_.clear();
    if (!ownerClosing_) LogInfo(trust ? "Server certificate trusted" : "Server certificate not trusted");
    if (process.Running()) SendToProgram(process, CertificateAnswer(kind, trust));
    return;
  }
  if (kind == 1 && IsPasswordPrompt(promptWindow_)) {
    FlushPendingLine();
    promptWindow_.clear();
    // The password goes once; a second prompt gets an empty line so the
    // program gives up instead of waiting for ever.
    const bool first = !passwordSent_ && !commandLine_.passwordAnswer.empty();
    passwordSent_ = true;
    SendToProgram(process, first ? commandLine_.passwordAnswer : std::string("\n"));
  }
}

bool tform_rdesktop17_RDPObject::AskUserAboutCertificate() {
  if (ownerClosing_ || ApplicationTerminating()) return false;
  QWidget* owner = parentWidget();
  CertificateDetails details = ParseCertificateQuestion(promptWindow_);
  // rdesktop does not say whom it asks about.
  if (details.server.empty())
    details.server = ServerArgument(settings_);
  const unsigned icon = details.nameMismatch || details.changed ? MB_ICONWARNING : MB_ICONQUESTION;
  const int answer = Dialogs().MessageBox(owner, QString::fromStdString(CertificateQuestionText(details)),
                                          owner ? owner->windowTitle() : windowTitle(), MB_YESNO | icon | MB_DEFBUTTON2);
  return answer == IDYES;
}

void tform_rdesktop17_RDPObject::SendToProgram(platform::ChildProcess& process, const std::string& data) {
  try {
    if (!process.WriteStdin(data))
      throw std::runtime_error(process.Error().empty() ? std::string("write failed") : process.Error());
  } catch (const std::exception& e) {
    if (!ownerClosing_) LogError(std::string("rdi: ") + e.what());
  }
}

void tform_rdesktop17_RDPObject::TerminateChild(platform::ChildProcess& process) {
  process.Terminate(15);
  if (!process.WaitFor(terminateGraceMs_)) {
    // A program that ignores the request is not left behind.
    process.Terminate(9);
    process.WaitFor(1000);
  }
}

void tform_rdesktop17_RDPObject::StopClient() {
  if (!process_.Running()) return;
  stopAsked_ = true;
  process_.Terminate(15);
  if (runDepth_ > 0) {
    if (stopAskedMs_ < 0) stopAskedMs_ = platform::NowMs();
    WakeWaits();  // the session loop watches the grace time from now
  } else {
    TerminateChild(process_);  // no loop to watch the grace time
  }
}

void tform_rdesktop17_RDPObject::EndConnection() {
  if (ownerClosing_) return;
  SessionActive = 0;
  // A launcher already let go of (freed while its loop ran) keeps its output
  // to itself.
  if (!freePending_) {
    LogInfo("Begin Connection logging");
    try {
      if (process_.BytesAvailable() > 0) TakeOutput(process_);
    } catch (const std::exception& e) {
      LogError(e.what());
    }
    FlushPendingLine();
    LogInfo(JoinLines(ConnectionLog, "\r\n"));
    LogInfo("End Connection logging");
    emit ConnectionLogReplaced(QString::fromStdString(JoinLines(ConnectionLog, "\n")));
  }
  if (process_.Running()) TerminateChild(process_);
  LogInfo("RdpClientDisconnected");
  hide();
  const bool failed = failed_;
  failed_ = false;
  emit SessionEnded(failed);
}

// ---- freeing --------------------------------------------------------------

void FreeRdpLauncher(tform_rdesktop17_RDPObject* launcher) {
  if (launcher == nullptr) return;
  if (launcher->runDepth_ > 0) {
    // Its loop is on the stack: it ends at its next check and the launcher
    // goes after RunClient has returned.
    launcher->freePending_ = true;
    return;
  }
  delete launcher;
}
