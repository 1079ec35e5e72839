#pragma once
// The remote-desktop launcher: the settings of one session, the run of
// rdesktop or xfreerdp through the main window's Process_RDP, the connection
// log, and the end of the session.
//
// The launcher is a window that stays hidden; the connect road uses it only to
// measure a monitor's work area (geometry, showMaximized). Its window title is
// the session title (" -T "). Its owner is the main window; every step that
// touches the main window checks that the owner is a Tform_XClient.
//
// RunClient does not return while the program runs: it keeps the GUI alive
// with a nested loop (output into the connection log, messages processed,
// 50 ms sleeps), so the main window's timers tick during the session. The loop
// ends when the program exits, when the window shuts down (CloseCleanupDone)
// or when the application is terminating.
//
// Free a launcher with FreeRdpLauncher: a launcher whose loop is still on the
// stack is freed only after the loop has returned.
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "session/core/rdp_command_line.h"

namespace platform {
class ChildProcess;
}
class Tform_XClient;
class QCloseEvent;

class tform_rdesktop17_RDPObject : public QWidget {
  Q_OBJECT
 public:
  explicit tform_rdesktop17_RDPObject(QWidget* Owner);
  ~tform_rdesktop17_RDPObject() override;

  // ---- settings (each setter only stores its value)
  void SetServerWorkingDir(const std::string& value);
  void SetServer(const std::string& value);
  void SetPort(int32_t value);
  void SetScreenWidth(int32_t value);
  void SetScreenHeight(int32_t value);
  void SetColorDepth(int32_t value);
  void SetSoundMode(int32_t value);
  void SetRedirectDisk(bool value);
  void SetPrinter(const std::string& value);
  void SetExperience(char value);
  void SetUserName(const std::string& value);
  void SetPassword(const std::string& value);
  void SetDomain(const std::string& value);
  void SetScreenMode(int32_t value);
  void SetKeyboard(const std::string& value);
  void SetClientWorkingDir(const std::string& value);
  void SetClientKind(uint8_t value);
  void SetCustomOptions(const std::string& value);
  void SetShowConnectionBar(bool value);
  void SetWindowsKeyMode(int32_t value);
  void SetScreenLeft(int32_t value);
  void SetScreenTop(int32_t value);
  void SetDesiredScreenWidth(int32_t value);
  void SetDesiredScreenHeight(int32_t value);
  // The session's window title (the launcher's caption).
  void SetCaption(const std::string& value);
  std::string Caption() const;
  // The connection goes through the SSL gateway (its certificate check has
  // verified the server already).
  void SetViaSslGateway(bool value);

  // All settings as stored (the caption included).
  RdpLaunchSettings Settings() const;

  // ---- session
  void RunClient();
  bool IsClientRunning();
  void EndConnection();
  // Asks the running program to end (signal 15); the session loop kills it
  // (9) when it is still there after the grace time.
  void StopClient();

  // 1 from the start of RunClient until EndConnection.
  int32_t SessionActive = 0;
  // Lines of the program's output (and the start text) of this session.
  std::vector<std::string> ConnectionLog;

  // ---- seams (tests and the end-to-end script)
  // Runs this program instead of "rdesktop"/"xfreerdp" (argv[0] only).
  void SetProgramOverride(const std::string& path) { programOverride_ = path; }
  // Extra "NAME=value" entries for the program's environment.
  void SetExtraEnvironment(std::vector<std::string> env) { extraEnv_ = std::move(env); }
  // How long a program gets after signal 15 before it is killed (9).
  void SetTerminateGraceMs(int ms) { terminateGraceMs_ = ms; }
  // True while RunClient is on the stack.
  bool InRunClient() const { return runDepth_ > 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend void FreeRdpLauncher(tform_rdesktop17_RDPObject* launcher);

  Tform_XClient* OwnerWindow() const;
  bool CloseCleanupDone() const;
  void TakeOutput(platform::ChildProcess& process);
  void AddOutputLine(const std::string& line);
  void FlushPendingLine();
  void AnswerPrompts(platform::ChildProcess& process);
  bool AskUserAboutCertificate();
  void SendToProgram(platform::ChildProcess& process, const std::string& data);
  void TerminateChild(platform::ChildProcess& process);
  void FormClose();
  void FormDestroy();

  RdpLaunchSettings settings_;
  QWidget* owner_ = nullptr;
  std::string programOverride_;
  std::vector<std::string> extraEnv_;
  int terminateGraceMs_ = 3000;
  int64_t stopAskedMs_ = -1;   // when StopClient asked, -1: not asked
  bool stopAsked_ = false;     // the program was asked to end (not a failure of its own)
  bool failed_ = false;        // the program failed: the window shows its connection log
  RdpCommandLine commandLine_;
  std::string pending_;        // output after the last line end
  std::string promptWindow_;   // output since the last answer (prompts, certificate lines)
  bool passwordSent_ = false;
  bool answering_ = false;     // a certificate question is open
  int runDepth_ = 0;
  bool freePending_ = false;
};

// Frees a launcher now, or, while its RunClient loop runs, once the loop has
// returned to the event loop.
void FreeRdpLauncher(tform_rdesktop17_RDPObject* launcher);

// Puts the launcher's entries into Services() (session active, end, free).
void InstallLauncherServices();
