#include "session/system_probe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"
#include "platform/clock.h"
#include "qt_test_app.h"
#include "session/gui/dialogs.h"
#include "session/main_window.h"
#include "session/window_services.h"
#include "session/window_settings.h"

namespace {

const char* const kInstallSentence =
    "\r\nPlease install these packages, or contact your Administrator in case of questions.";

// Children by script: output, how many polls they run, a hang, a failed start.
class ScriptedRunner : public ProbeChildRunner {
 public:
  struct Script {
    std::string output;
    int runningPolls = 0;
    bool hang = false;
    bool failStart = false;
  };
  std::map<std::string, Script> scripts;  // by command line; missing: no output, ends at once
  std::vector<std::string> started;
  std::vector<std::pair<std::string, int>> kills;  // signals that hit a running child
  std::map<std::string, int> runningPolls;         // polls that found the child running

  bool Start(const std::vector<std::string>& argv, std::string& error) override {
    command_ = ProbeCommandLine(argv);
    started.push_back(command_);
    script_ = scripts.count(command_) ? scripts[command_] : Script{};
    if (script_.failStart) {
      running_ = false;
      error = "Cannot start " + argv[0] + ": No such file or directory";
      return false;
    }
    running_ = true;
    pending_ = script_.output;
    polls_ = script_.runningPolls;
    return true;
  }
  bool Running() override {
    if (!running_) return false;
    if (script_.hang || polls_-- > 0) {
      ++runningPolls[command_];
      return true;
    }
    running_ = false;
    return false;
  }
  std::string TakeOutput() override { return std::exchange(pending_, ""); }
  void Terminate(int signal) override {
    if (!running_) return;
    kills.emplace_back(command_, signal);
    running_ = false;
  }

 private:
  std::string command_;
  Script script_;
  std::string pending_;
  int polls_ = 0;
  bool running_ = false;
};

const std::vector<std::string> kAllCommands = {
    "uname -a",           "ssleay version -v -p", "whereis -b ssleay",  "openssl version -v -p",
    "whereis -b openssl", "rdesktop",             "whereis -b rdesktop", "xfreerdp --version",
    "whereis -b xfreerdp", "xfreerdp --help",     "xfreerdp --kbd-list", "zip -???",
    "whereis -b zip",     "date -u",              "whereis lpr"};

// A window with a temp HOME, a main log, a recorded log list, scripted
// dialogs and children, and a manual clock.
class SystemProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::QtApp();
    state_ = std::make_unique<kxtest::ProgramState>();
    state_->SetEnv("HOME", home_.path());
    SetProgramDirForTests(home_.path());
    form_ = std::make_unique<Tform_XClient>();
    ClearProbeSteps();
    SetMainLogFile(std::make_unique<TLogFile>(home_.file("probe.log"), 200));
    SetLogListSink(&lines_);
    dialogs_ = std::make_shared<ScriptedDialogs>();
    SetDialogs(dialogs_);
    platform::SetClock(&clock_);
    SetProbeChildRunner(&runner_);
  }

  void TearDown() override {
    form_.reset();
    state_.reset();
  }

  // Ticks until the probe switches its timer off; the clock moves one
  // interval a tick. Returns the number of ticks.
  int RunProbe(int64_t advanceMs = 500) {
    MarkProbeStepsToDo();
    form_->Timer_Linux->SetEnabled(true);
    int ticks = 0;
    while (form_->Timer_Linux->Enabled() && ticks < 1000) {
      form_->Timer_LinuxTimer(form_->Timer_Linux);
      clock_.Advance(advanceMs);
      ++ticks;
    }
    return ticks;
  }

  void ScriptAllFound() {
    runner_.scripts["whereis -b openssl"].output = "openssl: /usr/bin/openssl\n";
    runner_.scripts["whereis -b rdesktop"].output = "rdesktop: /usr/bin/rdesktop\n";
    runner_.scripts["whereis -b xfreerdp"].output = "xfreerdp: /usr/bin/xfreerdp\n";
    runner_.scripts["whereis -b zip"].output = "zip: /usr/bin/zip\n";
  }

  int LineIndex(const std::string& part) const {
    const std::vector<std::string> lines = lines_.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  bool Logged(const std::string& part) const { return LineIndex(part) >= 0; }

  void SetDoSSL(const std::string& value) {
    home_.write("clientsetup.ini", "[settings]\nDoSSL=" + value + "\n");
    std::string messages;
    ReadClientSetup(messages, home_.path());
    ASSERT_EQ(SetupDoSSL(), value);
  }

  kxtest::TempDir home_;
  std::unique_ptr<kxtest::ProgramState> state_;
  std::unique_ptr<Tform_XClient> form_;
  LogListLines lines_;
  std::shared_ptr<ScriptedDialogs> dialogs_;
  platform::ManualClock clock_;
  ScriptedRunner runner_;
};

}  // namespace

// ---- the step machine

TEST_F(SystemProbe, RunsEveryCommandInOrderOneStepPerTick) {
  ScriptAllFound();
  runner_.scripts["uname -a"].output = "Linux box 6.1.0 x86_64 GNU/Linux\n";
  const int ticks = RunProbe();
  EXPECT_EQ(runner_.started, kAllCommands);
  // Three steps per command, the last one runs the final check, and one
  // more tick finds every chain idle and stops the timer.
  EXPECT_EQ(ticks, static_cast<int>(kAllCommands.size()) * 3 + 1);
  EXPECT_TRUE(AllProbeStepsDone());
  EXPECT_FALSE(form_->Timer_Linux->Enabled());
  EXPECT_TRUE(form_->RdesktopFound && form_->XfreerdpFound && form_->OpenSSLFound && form_->ZipFound);
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_TRUE(runner_.kills.empty());

  const int begin = LineIndex("Begin Read_X_version (uname -a)");
  ASSERT_GE(begin, 0);
  const std::vector<std::string> lines = lines_.Lines();
  EXPECT_NE(lines[begin + 1].find("Linux box 6.1.0 x86_64 GNU/Linux"), std::string::npos);
  EXPECT_NE(lines[begin + 2].find("End Read_X_version"), std::string::npos);
  EXPECT_TRUE(Logged("Begin whereis openssl (whereis -b openssl)"));
  EXPECT_TRUE(Logged("Begin Read_ZIP_version (zip -???)"));
  EXPECT_TRUE(Logged("Begin date UTC (date -u)"));
  EXPECT_TRUE(Logged("Begin whereis lpr (whereis lpr)"));
}

TEST_F(SystemProbe, UnlabelledCommandsLogBareBeginAndEnd) {
  runner_.scripts["xfreerdp --help"].output = "usage text\n";
  RunProbe();
  const int begin = LineIndex("Begin (xfreerdp --help)");
  ASSERT_GE(begin, 0);
  const std::vector<std::string> lines = lines_.Lines();
  EXPECT_NE(lines[begin + 1].find("usage text"), std::string::npos);
  const std::string& end = lines[begin + 2];
  EXPECT_EQ(end.substr(end.size() - 3), "End");
  EXPECT_TRUE(Logged("Begin (xfreerdp --kbd-list)"));
}

TEST_F(SystemProbe, ChildRunningKeepsTheChainWaiting) {
  runner_.scripts["date -u"].runningPolls = 2;
  const int ticks = RunProbe();
  EXPECT_EQ(ticks, static_cast<int>(kAllCommands.size()) * 3 + 1 + 2);
  EXPECT_EQ(runner_.runningPolls["date -u"], 2);
  EXPECT_TRUE(runner_.kills.empty());
}

struct HangCase {
  int interval;     // Timer_Linux interval
  int64_t limitMs;  // injected limit (0: the default 3000 ms)
  int ticks;        // ticks the hanging child is seen running, the last one kills it
};

TEST_F(SystemProbe, HangingChildIsKilledWhenItsTimeIsUp) {
  for (const HangCase& c : {HangCase{500, 0, 6}, HangCase{1000, 0, 3}, HangCase{500, 1000, 2}}) {
    SCOPED_TRACE(c.interval);
    runner_ = ScriptedRunner();
    ScriptAllFound();
    runner_.scripts["rdesktop"].hang = true;
    form_->Timer_Linux->SetInterval(c.interval);
    SetProbeTimeLimitMs(c.limitMs);
    const int ticks = RunProbe(c.interval);
    EXPECT_EQ(runner_.runningPolls["rdesktop"], c.ticks);
    EXPECT_EQ(runner_.kills, (std::vector<std::pair<std::string, int>>{{"rdesktop", SIGKILL}}));
    // The chain goes on with the next command.
    EXPECT_EQ(runner_.started, kAllCommands);
    EXPECT_EQ(ticks, static_cast<int>(kAllCommands.size()) * 3 + 1 + c.ticks);
    EXPECT_TRUE(form_->RdesktopFound);
  }
}

TEST_F(SystemProbe, TicksLeftFollowTheTimerInterval) {
  runner_.scripts["uname -a"].hang = true;
  MarkProbeStepsToDo();
  form_->Timer_Linux->SetInterval(1000);
  form_->Timer_LinuxTimer(form_->Timer_Linux);
  EXPECT_EQ(ProbeTicksLeft(), 3);
  form_->Timer_LinuxTimer(form_->Timer_Linux);
  EXPECT_EQ(ProbeTicksLeft(), 2);
}

TEST_F(SystemProbe, ProgramThatCannotStartIsLoggedAndTheChainGoesOn) {
  runner_.scripts["ssleay version -v -p"].failStart = true;
  runner_.scripts["zip -???"].failStart = true;
  ScriptAllFound();
  RunProbe();
  EXPECT_EQ(runner_.started, kAllCommands);
  EXPECT_TRUE(Logged("Excp ssl 1:2: Cannot start ssleay: No such file or directory"));
  EXPECT_TRUE(Logged("Excp zip 1:2: Cannot start zip"));
  EXPECT_TRUE(form_->OpenSSLFound && form_->ZipFound);
}

TEST_F(SystemProbe, BusyTickReturnsAtOnce) {
  MarkProbeStepsToDo();
  ProbeTickBusy = true;
  form_->Timer_LinuxTimer(form_->Timer_Linux);
  EXPECT_TRUE(runner_.started.empty());
  EXPECT_TRUE(ProbeTickBusy);
  ProbeTickBusy = false;
  form_->Timer_LinuxTimer(form_->Timer_Linux);
  EXPECT_EQ(runner_.started, std::vector<std::string>{"uname -a"});
  EXPECT_FALSE(ProbeTickBusy);
}

TEST_F(SystemProbe, IdleChainsOnlyStopTheTimer) {
  form_->Timer_Linux->SetEnabled(true);
  form_->Timer_LinuxTimer(form_->Timer_Linux);
  EXPECT_FALSE(form_->Timer_Linux->Enabled());
  EXPECT_TRUE(runner_.started.empty());
  EXPECT_TRUE(dialogs_->asked.empty());
}

TEST_F(SystemProbe, MissingProgramsEndInOnePackageErrorBox) {
  runner_.scripts["whereis -b openssl"].output = "openssl:\n";
  runner_.scripts["whereis -b rdesktop"].output = "rdesktop:\n";
  runner_.scripts["whereis -b xfreerdp"].output = "xfreerdp:\n";
  runner_.scripts["whereis -b zip"].output = "zip:\n";
  form_->setWindowTitle("Probe Window");
  RunProbe();
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(),
            std::string("Can not find rdesktop or xfreerdp.\r\nCan not find zip.\r\n") + kInstallSentence);
  EXPECT_EQ(dialogs_->asked[0].caption.toStdString(), "Probe Window Package Error");
  EXPECT_EQ(dialogs_->asked[0].flags, static_cast<unsigned>(MB_OK | MB_ICONERROR));
  EXPECT_FALSE(form_->bn_Connect_Auth->isEnabled());
  EXPECT_TRUE(Logged("Can not find rdesktop or xfreerdp."));
}

TEST_F(SystemProbe, OldOpenSSLVersionIsNoted) {
  ScriptAllFound();
  runner_.scripts["openssl version -v -p"].output = "OpenSSL 0.9.8y 5 Feb 2013\n";
  Services().SetSslGetCertificateBug(true);
  RunProbe();
  EXPECT_TRUE(Logged("OpenSSL 0.9.8y on OSX contains a bug in the function SSL_get_certificate() ....."));
}

// ---- final check

struct FinalCase {
  const char* name;
  bool rdesktop, xfreerdp, openssl, zip;
  const char* doSSL;
  unsigned counter;
  bool tellUser;
  bool certBug;
  const char* text;  // without the installation sentence; nullptr: no box
  bool connectEnabled;
  bool connectionTabsShown;
  bool supportShown;
  bool openSSLTab;
};

TEST_F(SystemProbe, FinalCheckTable) {
  const std::string warning = "It seems that the OpenSSL version of this system has a known bug.";
  form_->lb_OpenSSL_Warning->setText(QString::fromStdString(warning));
  form_->setWindowTitle("W");
  const std::string warnLine = warning + "\r\n";
  const FinalCase cases[] = {
      {"all found", true, true, true, true, "no", 0, true, false, nullptr, true, true, true, false},
      {"rdesktop without xfreerdp", true, false, true, true, "no", 0, true, false, nullptr, true, true, true, false},
      {"xfreerdp without rdesktop", false, true, true, true, "yes", 0, true, false, nullptr, true, true, true,
       false},
      {"no remote-desktop program", false, false, true, true, "no", 0, true, false,
       "Can not find rdesktop or xfreerdp.\r\n", false, false, true, false},
      {"openssl missing, no SSL", true, true, false, true, "no", 0, true, false, nullptr, true, true, true, false},
      {"openssl missing, SSL in any case", true, true, false, true, "YeS", 0, true, false,
       "Can not find openssl.\r\n", false, false, true, false},
      {"only zip missing", true, true, true, false, "no", 0, true, false, "Can not find zip.\r\n", true, true, false,
       false},
      {"everything missing", false, false, false, false, "yes", 0, true, false,
       "Can not find rdesktop or xfreerdp.\r\nCan not find openssl.\r\nCan not find zip.\r\n", false, false, false,
       false},
      {"OpenSSL fault seen twice", true, true, true, true, "no", 2, true, false, "@warn", true, true, true, true},
      {"OpenSSL fault, user not told", true, true, true, true, "no", 2, false, false, nullptr, true, true, true,
       true},
      {"OpenSSL fault seen three times", true, true, true, true, "no", 3, true, false, nullptr, true, true, true,
       true},
      {"certificate fault flag", true, true, true, true, "no", 0, true, true, nullptr, true, true, true, true},
      {"OpenSSL fault and zip missing", true, true, true, false, "no", 2, true, false, "@warnCan not find zip.\r\n",
       true, true, false, true},
  };
  for (const FinalCase& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_->asked.clear();
    for (QWidget* tab : {form_->TabSheet_Authorization, form_->TabSheet_Settings, form_->TabSheet_Velox,
                         form_->TabSheet_SSL, form_->TabSheet_MultipleConnections, form_->TabSheet_FarmInfo,
                         form_->TabSheet_Support, form_->TabSheet_Logging})
      form_->ShowTab(tab, true);
    form_->ShowTab(form_->TabSheet_OpenSSL, false);
    form_->PageControl_jol->setCurrentWidget(form_->TabSheet_Logging);
    form_->bn_Connect_Auth->setEnabled(true);
    form_->RdesktopFound = c.rdesktop;
    form_->XfreerdpFound = c.xfreerdp;
    form_->OpenSSLFound = c.openssl;
    form_->ZipFound = c.zip;
    SetDoSSL(c.doSSL);
    OpenSSLBugCounter = static_cast<uint8_t>(c.counter);
    TellUserAboutOpenSSLBug = c.tellUser;
    Services().SetSslGetCertificateBug(c.certBug);

    ProbeFinalCheck(*form_);

    if (c.text) {
      std::string expected = c.text;
      if (expected.rfind("@warn", 0) == 0) expected = warnLine + expected.substr(5);
      ASSERT_EQ(dialogs_->asked.size(), 1u);
      EXPECT_EQ(dialogs_->asked[0].text.toStdString(), expected + kInstallSentence);
      EXPECT_EQ(dialogs_->asked[0].caption.toStdString(), "W Package Error");
    } else {
      EXPECT_TRUE(dialogs_->asked.empty());
    }
    EXPECT_EQ(form_->bn_Connect_Auth->isEnabled(), c.connectEnabled);
    for (QWidget* tab : {form_->TabSheet_Settings, form_->TabSheet_Velox, form_->TabSheet_SSL,
                         form_->TabSheet_MultipleConnections, form_->TabSheet_FarmInfo})
      EXPECT_EQ(form_->TabShown(tab), c.connectionTabsShown) << tab->objectName().toStdString();
    EXPECT_EQ(form_->TabShown(form_->TabSheet_Support), c.supportShown);
    EXPECT_TRUE(form_->TabShown(form_->TabSheet_Authorization));
    EXPECT_EQ(form_->TabShown(form_->TabSheet_OpenSSL), c.openSSLTab);
    QWidget* current = form_->PageControl_jol->currentWidget();
    if (!c.connectEnabled)
      EXPECT_EQ(form_->PageControl_jol->currentIndex(), 0);
    else if (c.openSSLTab)
      EXPECT_EQ(current, form_->TabSheet_OpenSSL);
    else
      EXPECT_EQ(current, form_->TabSheet_Logging);
  }
}

// ---- the real programs

TEST_F(SystemProbe, RealInstalledProgramsAreAllFound) {
  // The window's own timers drive the run: Timer_Linux steps, the drain
  // timer reads the children meanwhile; the real clock times them.
  SetProbeChildRunner(nullptr);
  platform::SetClock(nullptr);
  MarkProbeStepsToDo();
  form_->Timer_Linux->SetInterval(5);
  form_->Timer_Linux->SetEnabled(true);
  QElapsedTimer cap;
  cap.start();
  while (form_->Timer_Linux->Enabled() && cap.elapsed() < 60000)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  EXPECT_FALSE(form_->Timer_Linux->Enabled());
  EXPECT_TRUE(AllProbeStepsDone());
  EXPECT_TRUE(form_->RdesktopFound);
  EXPECT_TRUE(form_->XfreerdpFound);
  EXPECT_TRUE(form_->OpenSSLFound);
  EXPECT_TRUE(form_->ZipFound);
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_TRUE(Logged("Begin Read_X_version (uname -a)"));
  EXPECT_TRUE(Logged("Begin whereis zip (whereis -b zip)"));
  EXPECT_TRUE(Logged("End whereis lpr"));
  EXPECT_FALSE(form_->Process_GetInfo.Running());
}
