/*
 * Lifecycle tests for the main window, built through WindowFixture. They cover the start-up log
 * block, first-show work done once, revealing hidden tabs, closing with and without a running
 * session, auto-close ticks, the log list's cap and measuring cost, caption mode tags, session
 * reset, choice of connection file, farm name updates, restoring load balancing, switching
 * connections and certificate installation. Services() hooks are replaced by lambdas that count or
 * record the tunnel stops and certificate operations. A global gtest environment points HOME at a
 * private temporary folder for the whole program.
 */
#include <QApplication>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTest>
#include <sys/stat.h>

#include <csignal>

#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/tcp_client.h"
#include "session/core/system_probe.h"
#include "session/rdp_launcher.h"
#include "velox/handoff.h"
#include "window_fixture.h"

namespace {

using kxtest::Monitor;
using kxtest::WindowFixture;

// Every window of this test program writes its user ini and connection file
// into HOME: give the whole program a private one, so a test that does not
// set its own never touches the real home folder.
class PrivateHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // setenv with overwrite 1 replaces HOME before the first test, so any window built without a
    // test-set HOME writes into this folder.
    home_ = std::make_unique<kxtest::TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<kxtest::TempDir> home_;
};
// AddGlobalTestEnvironment takes ownership of the environment. Storing its result in a namespace
// constant registers it at static initialization, before the tests run.
[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

class MainWindowLife : public WindowFixture {};

TEST_F(MainWindowLife, CreationWritesTheStartUpBlock) {
  // A fixed host type makes the "Host type" log line predictable.
  SetHostTypeQuery([](TLogFile*) { return std::string("x86_64-test"); });
  Make();
  EXPECT_EQ(CountLog("Application     : "), 1);
  EXPECT_EQ(CountLog("version         : 6.1.119.1"), 1);
  EXPECT_EQ(CountLog("build           : 01-Nov-2015"), 1);
  EXPECT_EQ(CountLog("AppDirectory    : " + AppDir()), 1);
  EXPECT_EQ(CountLog("HomeDirectory   : " + home_.path()), 1);
  EXPECT_EQ(CountLog("Host type       : x86_64-test"), 1);
  EXPECT_EQ(CountLog("Personal Trash  : "), 1);
  // The user ini switched the probe off.
  EXPECT_EQ(CountLog("I will not query OS and files for versions"), 1);
  // The server list client exists as soon as the window is built, with 30000 ms connect and read
  // timeouts.
  EXPECT_NE(window_->ServerListClient, nullptr);
  EXPECT_EQ(window_->ServerListClient->ConnectTimeout(), 30000);
  EXPECT_EQ(window_->ServerListClient->ReadTimeout(), 30000);
}

TEST_F(MainWindowLife, ProbeRunsWhenTheUserIniAllowsIt) {
  home_.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=yes\n");
  Tform_XClient w;
  // The user ini allows the probe, so Timer_Linux starts enabled and no probe step has run yet.
  EXPECT_TRUE(w.Timer_Linux->Enabled());
  EXPECT_FALSE(AllProbeStepsDone());  // every chain to do
  w.Timer_Linux->SetEnabled(false);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(false);
}

TEST_F(MainWindowLife, FormShowRunsItsWorkOnce) {
  Tform_XClient& w = Make();
  w.show();
  QuietTimers();
  EXPECT_TRUE(w.FirstShowDone);
  // The first show logs InitSettings and ReadAllIniValues once each and fills the engine combo
  // with two entries. It keeps FarmInfo, SSL and Logging hidden and opens on the Authorization
  // tab.
  EXPECT_EQ(CountLog("Begin InitSettings"), 1);
  EXPECT_EQ(CountLog("Begin ReadAllIniValues"), 1);
  EXPECT_EQ(w.cb_RDPbinary->count(), 2);
  EXPECT_FALSE(w.TabShown(w.TabSheet_FarmInfo));
  EXPECT_FALSE(w.TabShown(w.TabSheet_SSL));
  EXPECT_FALSE(w.TabShown(w.TabSheet_Logging));
  EXPECT_TRUE(w.TabShown(w.TabSheet_Settings));
  EXPECT_EQ(w.PageControl_jol->currentWidget(), w.TabSheet_Authorization);

  // A changed setting survives a second show untouched.
  w.cb_RDPbinary->setCurrentIndex(1);
  w.hide();
  w.show();
  QuietTimers();
  // The second show does not redo InitSettings, so the engine choice of 1 and the two entries stay
  // as they were.
  EXPECT_EQ(CountLog("Begin InitSettings"), 1);
  EXPECT_EQ(w.cb_RDPbinary->currentIndex(), 1);
  EXPECT_EQ(w.cb_RDPbinary->count(), 2);
  w.Timer_AutoClose->SetEnabled(false);
  w.hide();
}

TEST_F(MainWindowLife, FirstShowLeavesTheCrashMarkerLowered) {
  home_.write("rdpAppDir/qor.ini",
              "[dialog settings]\nquery OS and files for versions=no\n[OpenSSL]\nOpenSSL bug ssl_get_certificate=3\n");
  Tform_XClient& w = Make();
  Services().SetSslGetCertificateBug(false);
  w.FormShow();
  QuietTimers();
  platform::IniFile ini(UserIni());
  // One first show moves the stored counter from 3 to 4. It also sets OpenSSLBugCounter to the
  // same 4 and turns the services flag back on after the test cleared it.
  EXPECT_EQ(ini.ReadString("OpenSSL", "OpenSSL bug ssl_get_certificate", ""), "4");
  EXPECT_EQ(OpenSSLBugCounter, 4);
  EXPECT_TRUE(Services().GetSslGetCertificateBug());
}

// One reveal case: the HideSettings value, the mouse state passed to the page control handler, the
// starting OpenSSLBugCounter, and the expected results for the hidden tabs and the OpenSSL tab.
struct RevealCase {
  const char* name;
  bool hideSettings;
  Qt::KeyboardModifiers modifiers;
  Qt::MouseButtons buttons;
  uint8_t counter;
  bool revealed;
  bool openSslShown;
};
// Gives gtest the case's name in failure messages.
void PrintTo(const RevealCase& c, std::ostream* os) { *os << c.name; }

class MainWindowReveal : public WindowFixture, public ::testing::WithParamInterface<RevealCase> {};

// Only a shift plus left-button press with settings not hidden reveals FarmInfo and Logging. SSL
// and X11XQuartz stay hidden in every case. The OpenSSL tab appears only when the reveal happens
// with a nonzero counter.
TEST_P(MainWindowReveal, ShiftLeftClickShowsHiddenTabs) {
  const RevealCase& c = GetParam();
  Tform_XClient& w = MakeShown();
  w.HideSettings = c.hideSettings;
  OpenSSLBugCounter = c.counter;
  w.PageControl_jolMouseDown(c.buttons, c.modifiers);
  EXPECT_EQ(w.AllTabsShown, c.revealed);
  EXPECT_EQ(w.TabShown(w.TabSheet_FarmInfo), c.revealed);
  EXPECT_EQ(w.TabShown(w.TabSheet_Logging), c.revealed);
  EXPECT_FALSE(w.TabShown(w.TabSheet_SSL));
  EXPECT_FALSE(w.TabShown(w.TabSheet_X11XQuartz));
  EXPECT_EQ(w.TabShown(w.TabSheet_OpenSSL), c.openSslShown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowReveal,
    ::testing::Values(RevealCase{"ShiftLeft", false, Qt::ShiftModifier, Qt::LeftButton, 0, true, false},
                      RevealCase{"ShiftLeftWithCounter", false, Qt::ShiftModifier, Qt::LeftButton, 2, true, true},
                      RevealCase{"HideSettings", true, Qt::ShiftModifier, Qt::LeftButton, 2, false, false},
                      RevealCase{"NoShift", false, Qt::NoModifier, Qt::LeftButton, 0, false, false},
                      RevealCase{"ShiftRight", false, Qt::ShiftModifier, Qt::RightButton, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowLife, ShiftClickOnTheTabBarReveals) {
  Tform_XClient& w = MakeShown();
  QTabBar* bar = w.PageControl_jol->tabBar();
  // A real click on the centre of tab 0 goes through the tab bar and must reach the same reveal as
  // the direct handler call.
  QTest::mouseClick(bar, Qt::LeftButton, Qt::ShiftModifier, bar->tabRect(0).center());
  EXPECT_TRUE(w.AllTabsShown);
  EXPECT_TRUE(w.TabShown(w.TabSheet_FarmInfo));
  EXPECT_FALSE(w.TabShown(w.TabSheet_SSL));
}

TEST_F(MainWindowLife, CloseWithoutSessionRunsTheCleanupOnce) {
  int veloxStops = 0;
  std::vector<std::string> reasons;
  Services().Stop_Velox_TCP_Client_Server = [&](TLogFile*, const std::string& r) {
    ++veloxStops;
    reasons.push_back(r);
  };
  Tform_XClient& w = MakeShown();
  // Stops made while the window was being built and shown are not counted.
  veloxStops = 0;
  reasons.clear();
  w.show();
  // With no session running, close is accepted. It runs the cleanup, frees the server list client,
  // arms the auto-close timer and stops the velox tunnel with reason "2".
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(w.CloseCleanupDone);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.ServerListClient, nullptr);
  EXPECT_TRUE(w.Timer_AutoClose->Enabled());
  EXPECT_EQ(reasons, std::vector<std::string>{"2"});
  // The user ini holds the window's sections and the dialog settings.
  platform::IniFile ini(UserIni());
  EXPECT_EQ(ini.ReadString("Version", "Version", ""), "6.1.119.1");
  EXPECT_TRUE(ini.ValueExists("dialog settings", "font name"));
  // A second cleanup (the destructor's) does nothing more.
  w.Timer_AutoClose->SetEnabled(false);
  window_.reset();
  EXPECT_EQ(veloxStops, 1);
}

TEST_F(MainWindowLife, CloseDuringASessionHidesAndEndsTheChild) {
  Tform_XClient& w = MakeShown();
  // The launcher's child process stands for a running session.
  platform::ChildProcess& program = w.NewLauncher()->Process();
  ASSERT_TRUE(program.Start({"sleep", "30"}));
  w.show();
  // A running session makes close refuse. The window hides, the cleanup waits, and the child is
  // asked to end.
  EXPECT_FALSE(w.close());
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.CloseCleanupDone);
  EXPECT_TRUE(w.Timer_AutoClose->Enabled());
  ASSERT_TRUE(program.WaitFor(5000));
  // A child ended by SIGTERM reports 128 + 15 = 143.
  EXPECT_EQ(program.ExitCode(), 128 + SIGTERM);
  w.Timer_AutoClose->SetEnabled(false);
}

TEST_F(MainWindowLife, AutoCloseClosesAtTheThirdTick) {
  Tform_XClient& w = MakeShown();
  platform::ChildProcess& program = w.NewLauncher()->Process();
  ASSERT_TRUE(program.Start({"sleep", "30"}));
  w.show();
  w.close();
  ASSERT_TRUE(program.WaitFor(5000));
  // With the timer off, only the hand-driven ticks below count.
  w.Timer_AutoClose->SetEnabled(false);
  for (int tick = 1; tick <= 2; ++tick) {
    w.Timer_AutoCloseTimer(w.Timer_AutoClose);
    EXPECT_FALSE(w.CloseCleanupDone) << tick;
  }
  // The third tick sets Tag to 3 and runs the cleanup. It neither terminates the application nor
  // stops the main log.
  w.Timer_AutoCloseTimer(w.Timer_AutoClose);
  EXPECT_EQ(w.Timer_AutoClose->Tag(), 3);
  EXPECT_TRUE(w.CloseCleanupDone);
  EXPECT_FALSE(ApplicationTerminating());
  EXPECT_NE(MainLogFile(), nullptr);
  w.Timer_AutoClose->SetEnabled(false);
}

TEST_F(MainWindowLife, AutoCloseGivesUpAtTheSixthTick) {
  // A session program that ignores the polite signal keeps the window from closing.
  kxtest::TempDir bin;
  // The script ignores TERM, so the polite stop never ends it.
  const std::string stubborn = bin.write("stubborn", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n");
  ::chmod(stubborn.c_str(), 0700);
  Tform_XClient& w = MakeShown();
  platform::ChildProcess& program = w.NewLauncher()->Process();
  ASSERT_TRUE(program.Start({stubborn}));
  platform::SleepMs(200);  // let the shell set its trap
  w.show();
  w.close();
  w.Timer_AutoClose->SetEnabled(false);
  // Ticks 1 to 5 keep waiting for the child and do not terminate the application.
  for (int tick = 1; tick <= 5; ++tick) {
    w.Timer_AutoCloseTimer(w.Timer_AutoClose);
    EXPECT_FALSE(ApplicationTerminating()) << tick;
  }
  EXPECT_FALSE(w.CloseCleanupDone);
  // The sixth tick gives up: it terminates the application and stops the main log.
  w.Timer_AutoCloseTimer(w.Timer_AutoClose);
  EXPECT_TRUE(ApplicationTerminating());
  EXPECT_EQ(MainLogFile(), nullptr);  // stopped on the way out
  w.Timer_AutoClose->SetEnabled(false);
  // TERM is trapped, so only SIGKILL ends the script.
  program.Terminate(SIGKILL);
  program.WaitFor(5000);
}

TEST_F(MainWindowLife, ExceptionsReachingTheLoopAreLoggedAndShowTheWindow) {
  Tform_XClient& w = MakeShown();
  w.hide();
  // An exception message reaching the loop is logged with the "App Excp: " prefix and brings the
  // hidden window back.
  HandleApplicationException("boom");
  EXPECT_EQ(CountLog("App Excp: boom"), 1);
  EXPECT_TRUE(w.isVisible());
  w.hide();
}

TEST_F(MainWindowLife, LogListKeepsTheLastThousandLines) {
  Tform_XClient& w = Make();
  w.lb_Logging->clear();
  for (int i = 0; i < 1005; ++i) LogInfo("line " + std::to_string(i));
  ASSERT_EQ(w.lb_Logging->count(), 1000);
  EXPECT_NE(w.lb_Logging->item(0)->text().indexOf("line 5"), -1);
  EXPECT_NE(w.lb_Logging->item(999)->text().indexOf("line 1004"), -1);
}

// Adding a line measures a bounded number of items, however many the list
// holds: a line costs the same at the start and after hours of logging.
TEST_F(MainWindowLife, LogLineMeasuresFewItemsWhateverTheListHolds) {
  // Counts sizeHint calls, that is, how many items the list measures.
  class CountingDelegate : public QStyledItemDelegate {
   public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
      ++measured;
      return QStyledItemDelegate::sizeHint(option, index);
    }
    mutable int measured = 0;
  };
  Tform_XClient& w = MakeShown();
  w.show();
  // The shift-left reveal makes the Logging tab available, so its list is on screen and laid out.
  w.PageControl_jolMouseDown(Qt::LeftButton, Qt::ShiftModifier);
  w.PageControl_jol->setCurrentWidget(w.TabSheet_Logging);
  auto* delegate = new CountingDelegate(w.lb_Logging);
  w.lb_Logging->setItemDelegate(delegate);
  auto addLines = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Lines carry 0 to 49 extra characters, so the items differ in width.
      LogInfo("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x'));
      // Events are processed every ten lines, so the list lays out while lines arrive and not only
      // once at the end.
      if (i % 10 == 9) QApplication::processEvents();
    }
    QApplication::processEvents();
  };
  addLines(100);
  delegate->measured = 0;
  addLines(100);
  // The first 100 lines warm the list up; the next 100, counted here, give the cost on a short
  // list.
  const int few = delegate->measured;
  // 1200 lines in all fill the list to its 1000-line cap, so the next lines each drop an old one.
  addLines(1000);  // the list is full
  delegate->measured = 0;
  addLines(100);
  const int full = delegate->measured;
  // On a full list, 100 lines must measure fewer than 300 items and fewer than the short-list
  // count plus 100.
  EXPECT_LT(full, 300) << "items measured for 100 lines";
  EXPECT_LT(full, few + 100) << few;
  // The newest line is in sight.
  const QModelIndex last = w.lb_Logging->model()->index(w.lb_Logging->model()->rowCount() - 1, 0);
  EXPECT_TRUE(w.lb_Logging->viewport()->rect().intersects(w.lb_Logging->visualRect(last)));
  w.hide();
}

TEST_F(MainWindowLife, LogListNeverShowsThePasswordKey) {
  Make();
  // The password value must not reach the log that CountLog searches.
  LogInfo("password 51:b:secret");
  EXPECT_EQ(CountLog("secret"), 0);
}

// Checkbox states and farm velox port as input; tags as the expected caption suffix, also used as
// the case's printed name.
struct CaptionCase {
  bool velox, ssl, loadBalancing;
  const char* farmVeloxPort;
  const char* tags;
};
void PrintTo(const CaptionCase& c, std::ostream* os) { *os << "[" << c.tags << "]"; }

class MainWindowCaption : public WindowFixture, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(MainWindowCaption, ModeTags) {
  const CaptionCase& c = GetParam();
  Tform_XClient& w = Make();
  {
    // The boxes as the table gives them, without the rules that tie them.
    const QSignalBlocker velox(w.cb_DoVelox), ssl(w.cb_DoSSLGateway), lb(w.cb_DoLoadBalancing);
    w.cb_DoVelox->setChecked(c.velox);
    w.cb_DoSSLGateway->setChecked(c.ssl);
    w.cb_DoLoadBalancing->setChecked(c.loadBalancing);
  }
  w.FarmVeloxPort = c.farmVeloxPort;
  // The returned caption, the window title and ApplicationTitle must all equal "Base" plus the
  // tags.
  const std::string caption = w.SetCaptionModeTags("Base");
  EXPECT_EQ(caption, std::string("Base") + c.tags);
  EXPECT_EQ(w.windowTitle().toStdString(), caption);
  EXPECT_EQ(ApplicationTitle(), caption);
}

INSTANTIATE_TEST_SUITE_P(Table, MainWindowCaption,
                         ::testing::Values(CaptionCase{false, false, false, "", ""},
                                           CaptionCase{true, false, false, "", " [ Velox ]"},
                                           CaptionCase{true, false, true, "", " [ Velox ] [ Load Balancing ]"},
                                           CaptionCase{true, true, true, "3391", " [ Velox ] [ Load Balancing ]"},
                                           CaptionCase{false, true, false, "3391", " [ SSL ]"},
                                           CaptionCase{false, true, true, "3391", " [ SSL and Velox ] [ Load Balancing ]"},
                                           CaptionCase{false, true, true, "0", " [ SSL ] [ Load Balancing ]"},
                                           CaptionCase{false, true, true, "", " [ SSL ] [ Load Balancing ]"},
                                           CaptionCase{false, false, true, "3391", " [ Load Balancing ]"}));

TEST_F(MainWindowLife, ResetAfterSessionStopsBothTunnels) {
  std::vector<std::string> calls;
  Services().Stop_Velox_TCP_Client_Server = [&](TLogFile*, const std::string& r) { calls.push_back("velox " + r); };
  Services().Stop_SSL_TCP_Client_Server = [&](TLogFile*, const std::string& r) {
    calls.push_back("ssl " + r);
    return true;
  };
  Tform_XClient& w = Make();
  // The reset stops velox first and then SSL, both with reason "1", and puts the title back to the
  // application title plus " Client".
  w.ResetAfterSession();
  EXPECT_EQ(calls, (std::vector<std::string>{"velox 1", "ssl 1"}));
  EXPECT_EQ(w.windowTitle().toStdString(), GetAppTitle() + " Client");
}

TEST_F(MainWindowLife, CurrentConnectionFileByUsage) {
  Tform_XClient& w = Make();
  w.rb_SingleConnectionUsage->setChecked(true);
  // Single usage always uses qor_farm.rdp in the application folder.
  EXPECT_EQ(w.CurrentRdpFilePath(), AppDir() + "/qor_farm.rdp");
  w.rb_MultipleConnectionUsage->setChecked(true);
  w.ed_FolderMultipleConnectionsRDPFiles->setText("/data/conns");
  w.cmbx_FolderMultipleConnectionsRDPFiles->clear();
  // Multiple usage with an empty chooser gives an empty path.
  EXPECT_EQ(w.CurrentRdpFilePath(), "");
  w.cmbx_FolderMultipleConnectionsRDPFiles->addItem("Office.RDP");
  w.cmbx_FolderMultipleConnectionsRDPFiles->addItem("home");
  w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(0);
  // "Office.RDP" becomes "Office.rdp", and "home", which has no extension, becomes "home.rdp".
  EXPECT_EQ(w.CurrentRdpFilePath(), "/data/conns/Office.rdp");
  w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(1);
  EXPECT_EQ(w.CurrentRdpFilePath(), "/data/conns/home.rdp");
}

TEST_F(MainWindowLife, SelectingConnectionsSavesTheCurrentFile) {
  Tform_XClient& w = MakeShown();
  const std::string rdp = AppDir() + "/qor_farm.rdp";
  ::unlink(rdp.c_str());
  // Switching to the multiple connections tab writes the current connection file again after it
  // was deleted.
  w.PageControl_jol->setCurrentWidget(w.TabSheet_MultipleConnections);
  EXPECT_TRUE(kxtest::FileExists(rdp));
}

TEST_F(MainWindowLife, UpdateFarmNameTakesTheTunnelsName) {
  Tform_XClient& w = Make();
  // The farm name is taken over with load balancing on.
  w.cb_DoLoadBalancing->setChecked(true);
  w.Edit_Domain_Auth->setText("OLD");
  SetFarmName("NEWFARM");
  // The tunnel's name "NEWFARM" replaces "OLD" in the domain edit and the farm info label and is
  // logged.
  w.UpdateFarmNameAndSave("51");
  EXPECT_EQ(w.Edit_Domain_Auth->text().toStdString(), "NEWFARM");
  EXPECT_EQ(w.label_value_Domain_FarmInfo->text().toStdString(), "NEWFARM");
  EXPECT_EQ(CountLog("Farmname: NEWFARM"), 1);
  // Same name in another letter case: nothing changes.
  w.Edit_Domain_Auth->setText("newfarm");
  // "newfarm" matches "NEWFARM" without regard to case, so the edit keeps the user's spelling.
  w.UpdateFarmNameAndSave("51");
  EXPECT_EQ(w.Edit_Domain_Auth->text().toStdString(), "newfarm");
  // The server's name is shown and logged with its control characters escaped.
  SetFarmName("EVIL\x1B[2J");
  w.UpdateFarmNameAndSave("51");
  // The escape byte is shown and logged as the four characters \x1B.
  EXPECT_EQ(w.label_value_Domain_FarmInfo->text().toStdString(), "EVIL\\x1B[2J");
  EXPECT_EQ(CountLog("Farmname: EVIL\\x1B[2J"), 1);
  // Clears the farm name so later tests start without it.
  SetFarmName("");
}

// Load balancing saved on: after a restart the Authorization tab is the one
// of load balancing at once (no domain or host field, the farm's values and
// "Other Farm" shown), not only after the connection was saved again.
TEST_F(MainWindowLife, RestartWithLoadBalancingShowsTheFarmFields) {
  home_.write("rdpAppDir/qor_farm.rdp",
              "qor_doloadbalancing:s:yes\nqor_doaskloadbalancinghostname:s:yes\nusername:s:alice\n");
  Tform_XClient& w = MakeShown();
  // A saved yes for load balancing must check the box and set the farm layout on the first show.
  ASSERT_TRUE(w.cb_DoLoadBalancing->isChecked());
  EXPECT_TRUE(w.Edit_Domain_Auth->isHidden());
  EXPECT_TRUE(w.Label_Domain_Auth->isHidden());
  EXPECT_TRUE(w.Edit_Host_Auth->isHidden());
  EXPECT_FALSE(w.Panel_PreferredServerDomain_Auth->isHidden());
  EXPECT_FALSE(w.bn_OtherFarm_Auth->isHidden());
  EXPECT_TRUE(w.cb_DoAskLoadBalancingHostname->isEnabled());
  EXPECT_TRUE(w.cb_DoVelox->isChecked());
  // With load balancing on, velox is checked and locked, and its tab is shown.
  EXPECT_FALSE(w.cb_DoVelox->isEnabled());
  EXPECT_TRUE(w.TabShown(w.TabSheet_Velox));
  // The first show asks for no refresh of its own.
  EXPECT_EQ(w.Timer_RefreshServerList->Tag(), 0);
}

// Choosing another connection fills the user name from its file, and that
// change asks for a fresh farm list two ticks later, as typing does.
TEST_F(MainWindowLife, SwitchingConnectionsAsksForAFreshFarmList) {
  kxtest::TempDir conns;
  conns.write("Home.rdp", "username:s:bob\nqor_doloadbalancing:s:yes\n");
  conns.write("Office.rdp", "username:s:alice\nqor_doloadbalancing:s:yes\n");
  // Multiple connections from the conns folder, with Office as the last connection chosen.
  home_.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\n"
                                   "Client does multiple connections=yes\n"
                                   "Client does multiple connections folder=" + conns.path() + "\n"
                                   "Last Connection chosen=Office\n");
  Tform_XClient& w = MakeShown();
  ASSERT_EQ(w.cmbx_FolderMultipleConnectionsRDPFiles->currentText().toStdString(), "Office");
  EXPECT_TRUE(w.ed_FolderMultipleConnectionsRDPFiles->isEnabled());
  EXPECT_FALSE(w.pn_cmbx_FolderMultipleConnectionsRDPFiles->isHidden());
  EXPECT_EQ(w.Edit_UserName_Auth->text().toStdString(), "alice");
  KxTimer* t = w.Timer_RefreshServerList;
  EXPECT_EQ(t->Tag(), 0);
  // With FirstShowDone already set, this show skips the first-show work.
  w.FirstShowDone = true;
  w.show();
  w.LastServerListRefresh = platform::NowMs();

  // The user picks Home in the chooser.
  w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, the signal for a user's choice, so it is emitted by
  // hand.
  emit w.cmbx_FolderMultipleConnectionsRDPFiles->activated(0);

  EXPECT_EQ(w.Edit_UserName_Auth->text().toStdString(), "bob");
  // The change sets the refresh timer's Tag to 3. The first tick below refreshes nothing and the
  // second logs the refresh.
  EXPECT_EQ(t->Tag(), 3);
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(CountLog("Begin Refresh server list: 2"), 0);
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(CountLog("Begin Refresh server list: 2"), 1);
  w.hide();
}

TEST_F(MainWindowLife, CertificatesInstalledOnlyWithDoSsl) {
  // A case gives DoSSL, the install option, the expected merge and replace counts, and whether the
  // certs folder must exist.
  struct Case {
    const char* doSsl;
    const char* option;
    int merges, replaces;
    bool certsFolder;
  } cases[] = {
      {"no", "merge", 0, 0, false},
      {"YES", "MeRgE", 1, 0, true},
      {"yes", "Replace", 0, 1, true},
      {"yes", "other", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.doSsl) + "/" + c.option);
    kxtest::TempDir home;
    // Each case gets a fresh HOME, so one case's certs folder cannot satisfy the next.
    state_->SetEnv("HOME", home.path());
    home.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\n");
    // The client setup file lies in the fixture's program folder and names the certificate
    // "alice".
    program_.write("clientsetup.ini", std::string("[settings]\nDoSSL=") + c.doSsl +
                                          "\nCertificate install option=" + c.option + "\nCertificate=alice\n");
    std::string messages;
    ReadClientSetup(messages, program_.path());
    int merges = 0, replaces = 0;
    std::string replacedName;
    Services().MergeCertificates = [&](const std::string&, const std::string&, TLogFile*) { return ++merges; };
    Services().ReplaceCertificates = [&](const std::string& from, const std::string& to, const std::string& name,
                                         TLogFile*) {
      // Replace copies from the program's certs folder into the home rdpAppDir/certs folder.
      EXPECT_EQ(from, program_.path() + "/certs");
      EXPECT_EQ(to, home.path() + "/rdpAppDir/certs");
      replacedName = name;
      return ++replaces;
    };
    MakeShown();
    EXPECT_EQ(merges, c.merges);
    EXPECT_EQ(replaces, c.replaces);
    EXPECT_EQ(kxtest::FileExists(home.path() + "/rdpAppDir/certs"), c.certsFolder);
    if (c.replaces) {
      EXPECT_EQ(replacedName, "alice");
    }
    // The window, the client setup and HOME are reset, so the next case starts from a clean state.
    window_.reset();
    ResetClientSetup();
    state_->SetEnv("HOME", home_.path());
  }
}

}  // namespace
