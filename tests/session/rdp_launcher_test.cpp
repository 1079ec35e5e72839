/*
 * Tests the remote-desktop launcher by running it against a fake program that writes its
 * arguments, working folder and standard input to a record file and behaves as the mode in its
 * environment says. The fixture's Launcher makes a launcher owned by the window, and each test
 * calls RunClient, which returns only after the program has ended and runs queued events while it
 * waits. Timers queued with After therefore fire during the session to poll, stop or terminate it.
 * Results are read back from the record file, the launcher's ConnectionLog, the window's log memo,
 * the main log and the scripted dialogs.
 */
#include "session/rdp_launcher.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "foundation/environment.h"
#include "session/gui/dialogs.h"
#include "window_fixture.h"

namespace {

using kxtest::ReadFile;

// The fake program lives in the folder that KX_FAKE_PROGRAMS_DIR names at build time.
std::string FakeRdp() { return std::string(KX_FAKE_PROGRAMS_DIR) + "/fake_rdp"; }

// Splits on '\n' only: "a\nb\n" gives {"a", "b"}, a last line without a newline is kept, and a
// '\r' stays part of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True only for an exact whole-line match; a line that merely contains the text does not count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class RdpLauncher : public kxtest::WindowFixture {
 protected:
  // The base SetUp runs first; the scripted dialogs are then installed, so every question the
  // session asks is recorded and answered from a queue instead of waiting for a user.
  void SetUp() override {
    WindowFixture::SetUp();
    dialogs_ = std::make_shared<ScriptedDialogs>();
    SetDialogs(dialogs_);
  }

  // A launcher owned by the window, running the fake program in the given mode.
  tform_rdesktop17_RDPObject& Launcher(const std::string& mode, uint8_t kind = 0) {
    // A test that makes several launchers reuses the one window, so launchers and the checks on
    // the window's tabs all act on the same window.
    Tform_XClient& w = window_ ? *window_ : Make();
    // The window owns the new launcher and holds a reference to it in RDPObject, which later tests
    // see cleared when the launcher is freed.
    tform_rdesktop17_RDPObject* l = w.NewLauncher();
    l->SetProgramOverride(FakeRdp());
    // Kind 1 makes the fake act as xfreerdp; any other kind makes it act as rdesktop.
    l->SetExtraEnvironment({"FAKE_RDP_RECORD=" + record_, "FAKE_RDP_MODE=" + mode,
                            std::string("FAKE_RDP_KIND=") + (kind == 1 ? "xfreerdp" : "rdesktop")});
    // After a termination request the program gets 200 ms before it is killed; the stubborn test
    // relies on this to see exit code 128 + 9.
    l->SetTerminateGraceMs(200);
    // A fake that waits for input it never gets must not hang the test. The
    // guard goes with its launcher, so a test of several sessions gets one
    // guard per session, not one for all of them.
    QTimer::singleShot(15000, l, [] { TerminateApplication(); });
    l->SetClientKind(kind);
    l->SetClientWorkingDir(work_.path());
    l->SetServer("ts1.example");
    l->SetServerWorkingDir("mreb1");
    l->SetCaption("anna :: ts1.example");
    return *l;
  }

  // Reads the record file anew on each call, so it shows the record of the latest run.
  std::vector<std::string> Record() const { return Lines(ReadFile(record_)); }
  // Keeps only the lines that start with "arg:" (rfind at position 0 is a starts-with test) and
  // strips that prefix, keeping their order.
  std::vector<std::string> RecordedArgs() const {
    std::vector<std::string> args;
    for (const std::string& line : Record())
      if (line.rfind("arg:", 0) == 0) args.push_back(line.substr(4));
    return args;
  }
  // The main log accumulates over the whole test, so counts taken from it include earlier
  // launchers.
  std::string MainLogText() const { return ReadFile(logs_.file("main.utf8.log")); }
  // Reads the window's Connection Log memo, so it needs window_ to exist.
  std::string Memo() const { return window_->txt_RDPConnectionLog->toPlainText().toStdString(); }

  // Runs fn once, after ms, inside the session loop.
  void After(int ms, std::function<void()> fn) { QTimer::singleShot(ms, window_.get(), std::move(fn)); }

  // Declared before record_, so it is built first and record_ can be initialised from its path.
  kxtest::TempDir work_;
  std::string record_ = work_.file("record.txt");
  std::shared_ptr<ScriptedDialogs> dialogs_;
  // Counts the polls in the live-output test; after 200 of them the poll gives up rather than
  // waiting forever.
  int polls_ = 0;
};

TEST_F(RdpLauncher, OutputReachesTheConnectionLogAndTheWindow) {
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  // Returns once the program has ended.
  l.RunClient();
  EXPECT_EQ(l.SessionActive, 0);
  // One start entry, the program's three output lines, then the exit reason: five in all.
  ASSERT_EQ(l.ConnectionLog.size(), 5u);
  // The start entry holds the folder, a CRLF, then the command, which begins with the default
  // 1024x800 size shown in the settings test.
  EXPECT_EQ(l.ConnectionLog[0].rfind("Start rdesktop in: " + work_.path() + "\r\nrdesktop -g 1024x800 ", 0), 0u);
  EXPECT_EQ(l.ConnectionLog[1], "first line");
  EXPECT_EQ(l.ConnectionLog[2], "second line");
  // Output that ends without a newline still becomes its own entry.
  EXPECT_EQ(l.ConnectionLog[3], "no end");
  // Exit code 3 from rdesktop counts as a failure, so its reason is appended to the log.
  EXPECT_EQ(l.ConnectionLog[4], "The remote-desktop program ended with exit code 3");
  const std::string memo = Memo();
  for (const char* text : {"first line", "second line", "no end", "Start rdesktop in: "})
    EXPECT_NE(memo.find(text), std::string::npos) << text;
  EXPECT_EQ(CountLog("About to connect..."), 1);
  EXPECT_EQ(CountLog("Begin Connection logging"), 1);
  EXPECT_EQ(CountLog("End Connection logging"), 1);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
  // At least once, because the line can reach the main log more than once.
  EXPECT_GE(CountLog("second line"), 1);
  // The program ran with the built argument vector in the client folder.
  const RdpCommandLine expected = BuildRdpCommandLine(l.Settings(), GetLoginName(), GetHomeDir());
  // argv[0] is left out because the program that actually ran is the override, not the built
  // program name.
  EXPECT_EQ(RecordedArgs(), std::vector<std::string>(expected.argv.begin() + 1, expected.argv.end()));
  EXPECT_TRUE(Has(Record(), "cwd:" + work_.path()));
  // The window comes back.
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->Timer_AutoClose->Enabled());
}

TEST_F(RdpLauncher, RdesktopReadsThePasswordFromStandardInput) {
  // With a space, quotes and an option-like word it would be split or read as options if it ever
  // went into argv; every check below looks for its "Pa55" part.
  const std::string password = "Pa55 \"w0rd\" -x";
  tform_rdesktop17_RDPObject& l = Launcher("stdin");
  l.SetUserName("anna");
  l.SetPassword(password);
  l.RunClient();
  const std::vector<std::string> args = RecordedArgs();
  // The password reached the program only through standard input.
  EXPECT_TRUE(Has(Record(), "stdin:" + password));
  for (const std::string& a : args) EXPECT_EQ(a.find("Pa55"), std::string::npos) << a;
  // "-p" and "-" are checked each on their own, not that they stand next to each other.
  EXPECT_TRUE(Has(args, "-p"));
  EXPECT_TRUE(Has(args, "-"));
  EXPECT_EQ(MainLogText().find("Pa55"), std::string::npos);
  // The logged command shows the password masked as XXX.
  EXPECT_NE(MainLogText().find("-u anna -p XXX"), std::string::npos);
  for (const std::string& line : l.ConnectionLog) EXPECT_EQ(line.find("Pa55"), std::string::npos);
  EXPECT_EQ(Memo().find("Pa55"), std::string::npos);
}

TEST_F(RdpLauncher, XfreerdpGetsThePasswordOnItsPrompt) {
  const std::string password = "s3cret word";
  // In this mode the fake prompts for a password and the launcher answers the prompt with it.
  tform_rdesktop17_RDPObject& l = Launcher("password", 1);
  l.SetUserName("anna");
  l.SetPassword(password);
  l.RunClient();
  EXPECT_TRUE(Has(Record(), "stdin:" + password));
  for (const std::string& a : RecordedArgs()) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  EXPECT_TRUE(Has(RecordedArgs(), "/u:anna"));
  // An unset domain still produces an empty /d: argument.
  EXPECT_TRUE(Has(RecordedArgs(), "/d:"));
  EXPECT_EQ(MainLogText().find("s3cret"), std::string::npos);
  EXPECT_TRUE(Has(l.ConnectionLog, "logged on"));
  // Answering the password prompt must not open a dialog.
  EXPECT_TRUE(dialogs_->asked.empty());
}

TEST_F(RdpLauncher, XfreerdpWithoutCredentialsNotesItInTheConnectionLog) {
  tform_rdesktop17_RDPObject& l = Launcher("lines", 1);
  l.RunClient();
  // The note about missing credentials comes first, before the start entry.
  ASSERT_GE(l.ConnectionLog.size(), 2u);
  EXPECT_EQ(l.ConnectionLog[0].rfind("No username and password are entered ==> ", 0), 0u);
  EXPECT_EQ(l.ConnectionLog[1].rfind("Start xfreerdp in: ", 0), 0u);
  EXPECT_TRUE(Has(RecordedArgs(), "-sec-nla"));
  EXPECT_FALSE(Has(RecordedArgs(), "-sec-tls"));
}

TEST_F(RdpLauncher, CertificateQuestionGoesToTheUser) {
  // Each row gives the client kind, whether the connection goes through the SSL gateway, the
  // answer queued for the dialog, and the reply expected on standard input.
  const struct {
    uint8_t kind;
    bool gateway;
    int answer;  // 0: no dialog expected
    const char* sent;
  } rows[] = {{1, false, IDYES, "y"},  {1, false, IDNO, "n"},  {0, false, IDYES, "yes"},
              {0, false, IDNO, "no"},  {1, true, 0, "y"},       {0, true, 0, "yes"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.kind) + (row.gateway ? " gateway " : " direct ") + row.sent);
    // The dialogs are shared by every row, so each row starts with an empty record and at most one
    // queued answer.
    dialogs_->asked.clear();
    dialogs_->answers.clear();
    if (row.answer) dialogs_->answers.push_back(row.answer);
    tform_rdesktop17_RDPObject& l = Launcher("cert", row.kind);
    l.SetViaSslGateway(row.gateway);
    // Taken before the run, because the dialog's caption must equal the window title.
    const QString title = window_->windowTitle();
    l.RunClient();
    EXPECT_TRUE(Has(Record(), std::string("stdin:") + row.sent));
    // The program went on after receiving the reply, in every row.
    EXPECT_TRUE(Has(l.ConnectionLog, "after answer"));
    // Through the gateway no dialog appears and the reply sent is still the affirmative one.
    if (row.answer) {
      ASSERT_EQ(dialogs_->asked.size(), 1u);
      // The lines that matter in the window's own words; the program's
      // banners and folder lines only in the log.
      const std::string text = dialogs_->asked[0].text.toStdString();
      // The dialog carries the certificate details in the window's own wording.
      for (const char* line : {"Server: 127.0.0.1:4000\n", "Common name: fake-server\n", "Subject: CN = fake-server\n",
                               "Fingerprint: aa:bb:cc\n", "Warning: the certificate was issued for \"fake-server\"",
                               "Do you trust this certificate?"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
      // The program's banner, folder line, thumbprint and its own answer hints are kept out of the
      // dialog.
      for (const char* noise : {"@@@", "creating directory", "Thumbprint", "(Y/T/N)", "(yes/no)"})
        EXPECT_EQ(text.find(noise), std::string::npos) << noise << " in\n" << text;
      // The low four bits of the flags select the buttons and the next four bits the icon.
      EXPECT_EQ(dialogs_->asked[0].flags & 0xF, unsigned(MB_YESNO));
      EXPECT_EQ(dialogs_->asked[0].flags & 0xF0, unsigned(MB_ICONWARNING));
      EXPECT_EQ(dialogs_->asked[0].caption, title);
    } else {
      EXPECT_TRUE(dialogs_->asked.empty());
    }
    // The question is still logged in full, banner and all, whatever the row.
    for (const char* line : {"Certificate question of the remote-desktop program:",
                             "@      WARNING: CERTIFICATE NAME MISMATCH!      @",
                             "creating directory /tmp/fake-home/.config/freerdp", "\tThumbprint:  aa:bb:cc"})
      EXPECT_TRUE(Logged(line)) << line;
    // Frees this row's launcher before the next row makes another one on the same window.
    FreeRdpLauncher(&l);
  }
}

TEST_F(RdpLauncher, LinesArriveInTheWindowDuringTheSession) {
  tform_rdesktop17_RDPObject& l = Launcher("stay");
  std::string seen;
  bool active = false;
  // Polls until the line is there, then ends the program's session.
  std::function<void()> poll = [&] {
    if (Memo().find("session running") != std::string::npos || ++polls_ > 200) {
      seen = Memo();
      active = l.SessionActive == 1;
      l.Process().Terminate(15);
    } else {
      After(20, poll);
    }
  };
  // Queued before RunClient, so the first poll fires inside the session's loop.
  After(20, poll);
  l.RunClient();
  EXPECT_NE(seen.find("session running"), std::string::npos);
  EXPECT_TRUE(active);
  // Once the program has ended, the session is marked inactive again.
  EXPECT_EQ(l.SessionActive, 0);
}

TEST_F(RdpLauncher, LoopEndsWhenTheApplicationTerminates) {
  tform_rdesktop17_RDPObject& l = Launcher("stay");
  // Ending the application ends the program with TERM, so its exit code is 128 + 15.
  After(150, [] { TerminateApplication(); });
  l.RunClient();
  EXPECT_FALSE(l.Process().Running());
  EXPECT_EQ(l.Process().ExitCode(), 128 + 15);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
}

TEST_F(RdpLauncher, ProgramIgnoringTerminationIsKilled) {
  // This mode ignores TERM, so the program is killed after the grace period: 128 + 9.
  tform_rdesktop17_RDPObject& l = Launcher("stubborn");
  After(150, [] { TerminateApplication(); });
  l.RunClient();
  EXPECT_FALSE(l.Process().Running());
  EXPECT_EQ(l.Process().ExitCode(), 128 + 9);
  EXPECT_TRUE(Has(l.ConnectionLog, "ignoring TERM"));
}

TEST_F(RdpLauncher, ProgramThatCannotStartStillEndsTheSession) {
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  // The override is replaced with a path that does not exist, so the start fails.
  l.SetProgramOverride(work_.path() + "/no-such-program");
  l.RunClient();
  // The error line and the connection-log entry both reach the main log, hence two.
  EXPECT_EQ(CountLog("Cannot start " + work_.path() + "/no-such-program"), 2);  // the error, the connection log
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
  EXPECT_EQ(l.SessionActive, 0);
  EXPECT_TRUE(window_->isVisible());
  // A failed start brings the window back on its Connection Log tab.
  EXPECT_EQ(window_->PageControl_jol->currentWidget(), window_->TabSheet_RDPConnectionLog);
  EXPECT_NE(Memo().find("Cannot start " + work_.path() + "/no-such-program"), std::string::npos);
}

// A program that ends with a failure code (a wrong password, a closed port, a
// server it cannot speak to) brings the window back on its Connection Log
// tab, where its output says why; an ordinary end leaves the tab as it was.
TEST_F(RdpLauncher, FailureExitShowsTheConnectionLog) {
  // For each client kind, the exit codes that count as a failure and those that count as an
  // ordinary end.
  const struct {
    uint8_t kind;
    int code;
    bool failed;
  } rows[] = {{1, 147, true}, {1, 132, true}, {0, 76, true}, {0, 3, true},
              {1, 0, false},  {1, 11, false}, {0, 0, false}, {0, 62, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.kind) + " exit " + std::to_string(row.code));
    // Made and shown once; later rows reuse the same window.
    Tform_XClient& w = window_ ? *window_ : MakeShown();
    // Each row starts hidden on the Authorization tab, so that both the window coming back and any
    // change of tab can be seen.
    w.PageControl_jol->setCurrentWidget(w.TabSheet_Authorization);
    w.hide();
    tform_rdesktop17_RDPObject& l = Launcher("exit", row.kind);
    // Sets the code the fake ends with.
    l.SetExtraEnvironment({"FAKE_RDP_RECORD=" + record_, "FAKE_RDP_MODE=exit",
                           "FAKE_RDP_EXIT=" + std::to_string(row.code)});
    const std::string exitLine = "The remote-desktop program ended with exit code " + std::to_string(row.code);
    // The main log keeps the lines of earlier rows, so only the increase after this run is
    // compared.
    const int before = CountLog(exitLine);
    l.RunClient();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.PageControl_jol->currentWidget() == w.TabSheet_RDPConnectionLog, row.failed);
    // The program's own output reaches the memo whether or not it failed.
    EXPECT_NE(Memo().find("program says why"), std::string::npos);
    EXPECT_EQ(Memo().find(exitLine) != std::string::npos, row.failed);
    EXPECT_EQ(CountLog(exitLine) - before, row.failed ? 1 : 0);
    FreeRdpLauncher(&l);
  }
}

// A program ended by a signal that asks it to end (logout, kill) ended as
// meant; one that crashed failed.
TEST_F(RdpLauncher, EndBySignalIsAFailureOnlyWhenItWasNoEndRequest) {
  const struct {
    const char* signal;
    int code;
    bool failed;
  } rows[] = {{"TERM", 128 + 15, false}, {"HUP", 128 + 1, false}, {"SEGV", 128 + 11, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.signal);
    Tform_XClient& w = window_ ? *window_ : MakeShown();
    w.PageControl_jol->setCurrentWidget(w.TabSheet_Authorization);
    tform_rdesktop17_RDPObject& l = Launcher("signal", 1);
    l.SetExtraEnvironment({"FAKE_RDP_RECORD=" + record_, "FAKE_RDP_MODE=signal",
                           std::string("FAKE_RDP_SIGNAL=") + row.signal});
    l.RunClient();
    EXPECT_EQ(l.Process().ExitCode(), row.code);
    // Only the crash switches to the Connection Log tab.
    EXPECT_EQ(w.PageControl_jol->currentWidget() == w.TabSheet_RDPConnectionLog, row.failed);
    FreeRdpLauncher(&l);
  }
}

// A session the program stops on request (Close, a tunnel error) is no failure
// of the program; one started from a connection file that fails stays open
// to show why instead of closing itself.
TEST_F(RdpLauncher, FailureShownUnlessTheEndWasAsked) {
  Tform_XClient& w = MakeShown();
  tform_rdesktop17_RDPObject& stopped = Launcher("stay");
  // A stop the launcher asks for ends the program with TERM, and the tab stays as it was.
  After(150, [&] { stopped.StopClient(); });
  stopped.RunClient();
  EXPECT_EQ(stopped.Process().ExitCode(), 128 + 15);
  EXPECT_EQ(w.PageControl_jol->currentWidget(), w.TabSheet_Authorization);
  FreeRdpLauncher(&stopped);

  // In this mode an ordinary end arms the auto-close; here the failure must keep the window open
  // instead.
  w.RdpFromCommandLine = true;
  tform_rdesktop17_RDPObject& failing = Launcher("exit", 1);
  failing.SetExtraEnvironment({"FAKE_RDP_RECORD=" + record_, "FAKE_RDP_MODE=exit", "FAKE_RDP_EXIT=131"});
  w.hide();
  failing.RunClient();
  EXPECT_TRUE(w.isVisible());
  // The failure must not arm the auto-close timer.
  EXPECT_FALSE(w.Timer_AutoClose->Enabled());
  EXPECT_EQ(w.PageControl_jol->currentWidget(), w.TabSheet_RDPConnectionLog);
  // Cleared so the flag does not affect the rest of the test.
  w.RdpFromCommandLine = false;
}

TEST_F(RdpLauncher, StartedFromTheCommandLineArmsAutoClose) {
  tform_rdesktop17_RDPObject& l = Launcher("exit");
  window_->RdpFromCommandLine = true;
  l.RunClient();
  EXPECT_EQ(CountLog("AutoClose client..."), 1);
  // After an ordinary end the auto-close timer is armed and the window stays hidden.
  EXPECT_TRUE(window_->Timer_AutoClose->Enabled());
  EXPECT_FALSE(window_->isVisible());
  // Turned off again before teardown.
  window_->Timer_AutoClose->SetEnabled(false);
}

TEST_F(RdpLauncher, CloseRequestedDuringTheSessionKeepsTheWindowHidden) {
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  // An enabled auto-close timer before the session ends counts as a requested close, so the window
  // is not shown again.
  window_->Timer_AutoClose->SetEnabled(true);
  l.RunClient();
  EXPECT_FALSE(window_->isVisible());
  window_->Timer_AutoClose->SetEnabled(false);
}

// The launcher needs no main window: on its own (or under any widget) it runs
// the program and reports what the window would show and the session's end.
TEST_F(RdpLauncher, WithoutTheMainWindowItRunsAndReports) {
  // Two passes: a launcher with no owner at all, and one owned by a plain widget.
  QWidget other;
  for (QWidget* owner : {static_cast<QWidget*>(nullptr), &other}) {
    ::unlink(record_.c_str());
    // Made before the launcher: its end (the destructor's too) still reports.
    std::vector<std::string> lines, texts;
    std::vector<bool> ends;
    auto l = std::make_unique<tform_rdesktop17_RDPObject>(owner);
    l->SetProgramOverride(FakeRdp());
    l->SetExtraEnvironment({"FAKE_RDP_RECORD=" + record_, "FAKE_RDP_MODE=lines", "FAKE_RDP_KIND=rdesktop"});
    l->SetClientWorkingDir(work_.path());
    QObject::connect(l.get(), &tform_rdesktop17_RDPObject::ConnectionLogLineAdded,
                     [&](const QString& line) { lines.push_back(line.toStdString()); });
    QObject::connect(l.get(), &tform_rdesktop17_RDPObject::ConnectionLogReplaced,
                     [&](const QString& text) { texts.push_back(text.toStdString()); });
    QObject::connect(l.get(), &tform_rdesktop17_RDPObject::SessionEnded, [&](bool failed) { ends.push_back(failed); });
    l->RunClient();
    EXPECT_EQ(l->SessionActive, 0);
    EXPECT_TRUE(kxtest::FileExists(record_));
    // The fake ends with rdesktop's failure code 3: the reason closes the log.
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second line", "no end",
                                               "The remote-desktop program ended with exit code 3"}));
    ASSERT_EQ(texts.size(), 2u);  // the start text, then the whole log at the end
    EXPECT_NE(texts[1].find("second line"), std::string::npos);
    // Exactly one session end, reported as a failure because of exit code 3.
    EXPECT_EQ(ends, std::vector<bool>{true});
  }
}

// Its own window's close closes the window that holds it.
TEST_F(RdpLauncher, ClosingItsWindowClosesTheMainWindow) {
  Tform_XClient& w = MakeShown();
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  w.show();
  // The launcher is a widget; closing it runs the window's close cleanup, hides the window and
  // frees the launcher, so l must not be used afterwards.
  l.close();
  EXPECT_TRUE(w.CloseCleanupDone);
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.RDPObject.isNull());  // the close freed it
}

TEST_F(RdpLauncher, FreedDuringItsLoopGoesOnlyAfterTheLoop) {
  tform_rdesktop17_RDPObject& l = Launcher("stay");
  QPointer<tform_rdesktop17_RDPObject> watch(&l);
  After(100, [&] {
    // Freeing from inside the loop only marks the launcher; it is still alive at this point.
    FreeRdpLauncher(&l);
    EXPECT_FALSE(watch.isNull());
  });
  // The launcher survives its own loop even though it was freed during it.
  l.RunClient();  // the loop ends at its next check
  EXPECT_FALSE(watch.isNull());
  EXPECT_FALSE(watch->Process().Running());
  // Delivers the queued deferred deletes, which is when the launcher is actually destroyed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watch.isNull());
  EXPECT_TRUE(window_->RDPObject.isNull());
}

TEST_F(RdpLauncher, DestroyingTheLauncherEndsTheSessionAgainAndClearsTheReference) {
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  l.RunClient();
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
  FreeRdpLauncher(&l);
  EXPECT_TRUE(window_->RDPObject.isNull());
  // The destructor ends the session again, which logs a second disconnect.
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 2);
}

TEST_F(RdpLauncher, AfterCloseCleanupTheEndTouchesNothing) {
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  // Once close cleanup has started, an ended session changes no state and writes no log line, and
  // the later free writes nothing either.
  window_->CloseCleanupStarted();  // what CloseCleanup tells its launchers first
  l.SessionActive = 1;
  l.EndConnection();
  EXPECT_EQ(l.SessionActive, 1);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 0);
  FreeRdpLauncher(&l);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 0);
}

// The window holds its launcher until it is freed, and then holds nothing: a
// freed launcher is never reached through it.
TEST_F(RdpLauncher, TheWindowHoldsItsLauncherUntilItIsFreed) {
  tform_rdesktop17_RDPObject& l = Launcher("lines");
  EXPECT_EQ(window_->RDPObject.data(), &l);
  l.SessionActive = 1;
  l.EndConnection();
  EXPECT_EQ(l.SessionActive, 0);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
  FreeRdpLauncher(&l);
  EXPECT_TRUE(window_->RDPObject.isNull());
  // A null launcher is accepted and does nothing.
  FreeRdpLauncher(nullptr);  // nothing to free
}

TEST_F(RdpLauncher, SettersStoreTheirValues) {
  auto l = std::make_unique<tform_rdesktop17_RDPObject>(nullptr);
  // Taken as a copy before any setter runs, so d keeps the defaults.
  RdpLaunchSettings d = l->Settings();
  EXPECT_EQ(d.ServerPort, 3389);
  EXPECT_EQ(d.ScreenWidth, 1024);
  EXPECT_EQ(d.ScreenHeight, 800);
  EXPECT_EQ(d.ColorDepth, 15);
  EXPECT_EQ(d.Experience, 'b');
  EXPECT_EQ(d.ClientKind, 0);
  EXPECT_EQ(d.DesiredScreenWidth, 1024);
  EXPECT_EQ(d.DesiredScreenHeight, 800);
  EXPECT_FALSE(d.ShowConnectionBar);
  EXPECT_EQ(l->SessionActive, 0);
  EXPECT_FALSE(l->isVisible());
  // Every setter gets a distinct value, so a setter that wrote the wrong field would show up in
  // the checks below.
  l->SetServerWorkingDir("w");
  l->SetServer("s");
  // Port 0 is stored unchanged; the setter does not check it.
  l->SetPort(0);
  l->SetScreenWidth(1);
  l->SetScreenHeight(2);
  l->SetColorDepth(24);
  l->SetSoundMode(2);
  l->SetRedirectDisk(true);
  l->SetPrinter("p");
  l->SetExperience('l');
  l->SetUserName("u");
  l->SetPassword("pw");
  l->SetDomain("d");
  l->SetScreenMode(6);
  l->SetKeyboard("k");
  l->SetClientWorkingDir("c");
  l->SetClientKind(1);
  l->SetCustomOptions("o");
  l->SetShowConnectionBar(true);
  l->SetWindowsKeyMode(2);
  l->SetScreenLeft(5);
  l->SetScreenTop(6);
  l->SetDesiredScreenWidth(7);
  l->SetDesiredScreenHeight(8);
  l->SetCaption("cap");
  l->SetViaSslGateway(true);
  const RdpLaunchSettings s = l->Settings();
  EXPECT_EQ(s.ServerWorkingDir, "w");
  EXPECT_EQ(s.ServerAddress, "s");
  EXPECT_EQ(s.ServerPort, 0);
  EXPECT_EQ(s.ScreenWidth, 1);
  EXPECT_EQ(s.ScreenHeight, 2);
  EXPECT_EQ(s.ColorDepth, 24);
  EXPECT_EQ(s.SoundMode, 2);
  EXPECT_TRUE(s.RedirectDisk);
  EXPECT_EQ(s.Printer, "p");
  EXPECT_EQ(s.Experience, 'l');
  EXPECT_EQ(s.UserName, "u");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_EQ(s.Domain, "d");
  EXPECT_EQ(s.ScreenMode, 6);
  EXPECT_EQ(s.Keyboard, "k");
  EXPECT_EQ(s.ClientWorkingDir, "c");
  EXPECT_EQ(s.ClientKind, 1);
  EXPECT_EQ(s.CustomOptions, "o");
  EXPECT_TRUE(s.ShowConnectionBar);
  EXPECT_EQ(s.WindowsKeyMode, 2);
  EXPECT_EQ(s.ScreenLeft, 5);
  EXPECT_EQ(s.ScreenTop, 6);
  EXPECT_EQ(s.DesiredScreenWidth, 7);
  EXPECT_EQ(s.DesiredScreenHeight, 8);
  EXPECT_EQ(s.Caption, "cap");
  EXPECT_EQ(l->Caption(), "cap");
  EXPECT_TRUE(s.ViaSslGateway);
}

// ---- end to end (run by tests/scripts/e2e_rdp.sh) ------------------------------------
//
// Runs one real session through the launcher, set up from the environment:
//   KX_E2E_RESULT    file for the results (key=value lines)
//   KX_E2E_KIND      0 rdesktop, 1 xfreerdp
//   KX_E2E_SERVER, KX_E2E_PORT, KX_E2E_USER, KX_E2E_PASSWORD, KX_E2E_DOMAIN, KX_E2E_CUSTOM
//   KX_E2E_TRUST     "yes" or "no": the user's answer to certificate questions
//   KX_E2E_SECONDS   how long the session may run before it is ended
//   KX_E2E_SESMAN    a port on 127.0.0.1 where a stand-in for the server's
//                    session manager records what the server sends it
// The program's display is the DISPLAY of the environment.

std::string Env(const char* name, const char* fallback = "") {
  // Only an unset variable gets the fallback; a variable set to the empty string returns "".
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Accepts one connection on 127.0.0.1:port and keeps what arrives.
class RecordingListener {
 public:
  // SOCK_CLOEXEC keeps the socket out of programs started by exec; SO_REUSEADDR allows a quick
  // rebind of a port still in TIME_WAIT.
  explicit RecordingListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When bind or listen fails, fd_ becomes -1, no thread is started and Listening() reports
    // false.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The thread starts only after the socket is listening.
    thread_ = std::thread([this] { Run(); });
  }
  // Joins the thread before closing the socket, so Run never polls a closed descriptor.
  ~RecordingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Listening() const { return fd_ >= 0; }
  // data_ is read only after the join, so the thread has stopped writing it; a second call returns
  // the same data.
  std::string Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  // Polls in 50 ms steps to accept one client, checking stop_ between polls, then reads until end
  // of stream, an error, stop, or at least 65536 bytes.
  void Run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // The size is checked before each read, so up to 4095 bytes more can arrive: 65535 kept plus a
    // full 4096-byte read gives 69631.
    while (!stop_ && client >= 0 && data_.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      // A timeout or poll error goes back to the check of stop_ rather than reading.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      data_.append(buf, static_cast<size_t>(n));
    }
    if (client >= 0) ::close(client);
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string data_;
};

// A separate fixture name for the end-to-end test; the DISABLED_ prefix keeps it out of ordinary
// runs.
class RdpLauncherEndToEnd : public RdpLauncher {};

TEST_F(RdpLauncherEndToEnd, DISABLED_RunFromEnvironment) {
  const std::string resultFile = Env("KX_E2E_RESULT");
  ASSERT_FALSE(resultFile.empty()) << "run by tests/scripts/e2e_rdp.sh";
  // std::stoi throws on a value that is not a number.
  const uint8_t kind = static_cast<uint8_t>(std::stoi(Env("KX_E2E_KIND", "0")));
  const int seconds = std::stoi(Env("KX_E2E_SECONDS", "5"));
  const bool trust = Env("KX_E2E_TRUST", "yes") == "yes";
  std::unique_ptr<RecordingListener> sesman;
  // Made before the session, so it already listens when the server connects.
  if (!Env("KX_E2E_SESMAN").empty()) sesman = std::make_unique<RecordingListener>(std::stoi(Env("KX_E2E_SESMAN")));

  Tform_XClient& w = Make();
  tform_rdesktop17_RDPObject* l = w.NewLauncher();
  l->SetClientKind(kind);
  l->SetServer(Env("KX_E2E_SERVER", "127.0.0.1"));
  l->SetPort(std::stoi(Env("KX_E2E_PORT", "3389")));
  l->SetUserName(Env("KX_E2E_USER"));
  l->SetPassword(Env("KX_E2E_PASSWORD"));
  l->SetDomain(Env("KX_E2E_DOMAIN"));
  l->SetCustomOptions(Env("KX_E2E_CUSTOM"));
  l->SetScreenWidth(800);
  l->SetScreenHeight(600);
  l->SetColorDepth(16);
  l->SetSoundMode(2);
  l->SetKeyboard(kind == 1 ? "US" : "en-us");
  l->SetServerWorkingDir("mreb-e2e");
  l->SetClientWorkingDir(work_.path());
  l->SetCaption("e2e :: " + Env("KX_E2E_SERVER", "127.0.0.1"));
  // Answers up to five certificate questions, all alike.
  for (int i = 0; i < 5; ++i) dialogs_->answers.push_back(trust ? IDYES : IDNO);

  bool runningAtEnd = false;
  // At the deadline this notes whether the program was still running, then ends the application,
  // which ends RunClient's loop.
  After(seconds * 1000, [&] {
    runningAtEnd = l->Process().Running();
    TerminateApplication();
  });
  // Built from the same settings before the run, so the result file can list the arguments used.
  const RdpCommandLine command = BuildRdpCommandLine(l->Settings(), GetLoginName(), GetHomeDir());
  l->RunClient();

  std::ofstream out(resultFile);
  out << "running=" << (runningAtEnd ? 1 : 0) << "\n";
  out << "exit=" << l->Process().ExitCode() << "\n";
  out << "asked=" << dialogs_->asked.size() << "\n";
  // 1 only if the window is visible and on its Connection Log tab.
  out << "log_tab=" << (w.isVisible() && w.PageControl_jol->currentWidget() == w.TabSheet_RDPConnectionLog) << "\n";
  for (const std::string& a : command.argv) out << "arg=" << a << "\n";
  if (sesman) {
    if (!sesman->Listening()) {
      // busy means the port could not be bound.
      out << "sesman=busy\n";
    } else {
      const std::string got = sesman->Stop();
      out << "sesman_bytes=" << got.size() << "\n";
      // An empty user name or password counts as not found.
      out << "sesman_has_user=" << (!l->Settings().UserName.empty() &&
                                      got.find(l->Settings().UserName) != std::string::npos)
          << "\n";
      out << "sesman_has_password=" << (!l->Settings().Password.empty() &&
                                          got.find(l->Settings().Password) != std::string::npos)
          << "\n";
    }
  }
  for (const std::string& line : l->ConnectionLog) out << "log=" << line << "\n";
  const std::string mainLog = MainLogText();
  out << "password_in_main_log=" << (!l->Settings().Password.empty() &&
                                       mainLog.find(l->Settings().Password) != std::string::npos)
      << "\n";
  // Frees the launcher once its results have been written.
  FreeRdpLauncher(l);
}

}  // namespace
