#pragma once
// The remote-desktop launcher: the settings of one session, the run of
// rdesktop or xfreerdp as its own child process, the connection log, and the
// end of the session.
//
// The launcher is a window that stays hidden; the connect road uses it only to
// measure a monitor's work area (geometry, showMaximized). Its window title is
// the session title (" -T "). It knows nothing of the main window: it reports
// the connection log's text and lines, the end of the session and a close of
// its own window through its signals, which the window that holds it
// connects; that window tells it when it shuts down (OwnerClosing).
//
// RunClient does not return while the program runs: it keeps the GUI alive
// with a nested loop (output into the connection log, messages processed,
// 50 ms sleeps), so the main window's timers tick during the session. The loop
// ends when the program exits, when the owner shuts down, when the launcher
// is freed or when the application is terminating.
//
// Free a launcher with FreeRdpLauncher: a launcher whose loop is still on the
// stack is freed only after the loop has returned.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "session/core/rdp_command_line.h"

class QCloseEvent;

// The longest wait of the session loop between looks at the program: its
// output and its end wake the loop at once, and so do the window's events.
inline constexpr int kSessionWaitMs = 1000;

class tform_rdesktop17_RDPObject : public QWidget {
  Q_OBJECT
 public:
  // Owner: the window that holds the launcher (the parent of its questions);
  // null for none.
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
  // Ends the session: the remaining output is logged, the program is ended
  // and SessionEnded is reported. Does nothing once the owner shuts down.
  void EndConnection();
  // Asks the running program to end (signal 15); the session loop kills it
  // (9) when it is still there after the grace time.
  void StopClient();

  // The owner shuts down: the loop ends, nothing more is logged, and
  // EndConnection touches nothing.
  void OwnerClosing();

  // 1 from the start of RunClient until EndConnection.
  int32_t SessionActive = 0;
  // Lines of the program's output (and the start text) of this session.
  std::vector<std::string> ConnectionLog;
  // The session's program (Process_RDP).
  platform::ChildProcess& Process() { return process_; }

 signals:
  // The connection log's whole text, at the start and at the end of a session.
  void ConnectionLogReplaced(const QString& text);
  // One more line of the program's output while it runs.
  void ConnectionLogLineAdded(const QString& line);
  // The session has ended; failed: the program failed (the reason is the
  // connection log's last lines).
  void SessionEnded(bool failed);
  // The launcher's own window was asked to close: the owner closes instead.
  void CloseRequested();

 public:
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
  platform::ChildProcess process_;
  bool ownerClosing_ = false;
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
// returned to the event loop. Null: nothing.
void FreeRdpLauncher(tform_rdesktop17_RDPObject* launcher);
