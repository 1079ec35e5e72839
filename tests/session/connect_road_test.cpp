/*
 * Tests the Connect road of the main window. ComputeSessionGeometry is checked directly against
 * fixed monitor layouts: fixed and custom sizes, full-screen modes with and without a task bar,
 * and the virtual screen of all monitors. The window tests build a shown window through
 * ConnectRoadFixture, with farm, gateway and tunnel off by default. Each test presses Connect,
 * then reads the launcher's settings, the message boxes that were asked and the log lines. Tunnel
 * starts are replaced through Services() by FakeStarter, which fails a chosen number of times so
 * that the local port search can be traced.
 */
#include "session/connect_road.h"

#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/punycode.h"
#include "foundation/settings.h"
#include "session/gui/dialogs.h"
#include "session/core/printers.h"
#include "session/select_printer_dialog.h"
#include "session/rdp_launcher.h"
#include "velox/handoff.h"
#include "connect_road_fixture.h"
#include "keymap_search_gate.h"

namespace {

using kxtest::Monitor;
using kxtest::WindowFixture;

// ---------------------------------------------------------------- geometry

TEST(ConnectRoadGeometry, FixedSizesAndCustomSize) {
  // The pointer at (2000, 10) lies on the second monitor, which starts at x 1920, so every case is
  // placed at 1920, 0.
  FixedScreenInfo screens({Monitor(0, 0, 1920, 1080, true), Monitor(1920, 0, 1280, 1024)}, QPoint(2000, 10));
  // index is the desktop-size choice, w and h are the custom size, and width and height are the
  // expected result.
  struct Case {
    int index;
    uint16_t w, h;
    int width, height;
  } cases[] = {
      {0, 0, 0, 640, 480},        {1, 0, 0, 800, 600},         {2, 0, 0, 1024, 768},
      {3, 0, 0, 1152, 864},       {4, 0, 0, 1280, 1024},       {7, 1000, 700, 1000, 700},
      {7, 20480, 700, 800, 600},  {7, 1000, 20480, 800, 600},  {7, 20479, 20479, 20479, 20479},
      {7, 0, 700, 800, 600},      {-1, 1000, 700, 1000, 700},
  };
  // Index 7 and index -1 both take the custom size. A zero dimension, or one of 20480 or more,
  // gives 800 x 600, while 20479 is still accepted.
  for (const Case& c : cases) {
    const SessionGeometry g = ComputeSessionGeometry(screens, false, c.index, c.w, c.h, 0, 0, 1);
    EXPECT_EQ(g.width, c.width) << c.index;
    EXPECT_EQ(g.height, c.height) << c.index;
    EXPECT_EQ(g.screenMode, 0);
    // The monitor under the pointer gives the position.
    EXPECT_EQ(g.left, 1920);
    EXPECT_EQ(g.top, 0);
  }
}

TEST(ConnectRoadGeometry, FullScreenModes) {
  // Second monitor with a 40-pixel panel at its bottom.
  MonitorInfo panel{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 984), false};
  FixedScreenInfo screens({Monitor(0, 0, 1920, 1080, true), panel}, QPoint(2000, 10));

  SessionGeometry g = ComputeSessionGeometry(screens, false, 6, 0, 0, 0, 0, 1);
  EXPECT_EQ(g.screenMode, 6);
  EXPECT_EQ(g.width, 1280);
  // Mode 6 takes the whole monitor rather than its work area. The last argument is added to the
  // height: 1024 + 1 = 1025.
  EXPECT_EQ(g.height, 1025);

  // With a task bar the work area is the session.
  g = ComputeSessionGeometry(screens, false, 5, 0, 0, 0, 0, 1);
  EXPECT_EQ(g.screenMode, 5);
  EXPECT_FALSE(g.noTaskbar);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 984);

  // Without one the whole monitor plus the work-around.
  screens.SetCursor(QPoint(10, 10));
  // With the pointer on the first monitor and a last argument of 3, the height becomes 1080 + 3 =
  // 1083 and the session starts at x 0.
  g = ComputeSessionGeometry(screens, false, 5, 0, 0, 0, 0, 3);
  EXPECT_TRUE(g.noTaskbar);
  EXPECT_EQ(g.width, 1920);
  EXPECT_EQ(g.height, 1083);
  EXPECT_EQ(g.left, 0);

  // All monitors: the virtual screen, from the window's monitor corner.
  g = ComputeSessionGeometry(screens, true, 2, 0, 0, 1920, 0, 1);
  // Mode 2 becomes mode 5 when all monitors are used. The width is 1920 + 1280 = 3200, and the
  // height is the virtual screen's 1080 plus 1.
  EXPECT_EQ(g.screenMode, 5);
  EXPECT_EQ(g.left, 1920);
  EXPECT_EQ(g.width, 3200);
  EXPECT_EQ(g.height, 1081);
}

TEST(ConnectRoadGeometry, FullScreenWithoutTaskbarOnAMonitorWithoutWorkArea) {
  MonitorInfo small{QRect(0, 0, 640, 150), QRect(), true};
  FixedScreenInfo screens({small}, QPoint(1, 1));
  // Even with an empty work area the whole monitor width of 640 is used, and the 150-pixel height
  // comes out as 200.
  const SessionGeometry g = ComputeSessionGeometry(screens, false, 5, 0, 0, 0, 0, 1);
  EXPECT_EQ(g.width, 640);
  EXPECT_EQ(g.height, 200);
}

// ---------------------------------------------------------------- the road in the window

// A tunnel start that fails on the first ports and records what it got.
struct FakeStarter {
  // The number of leading Start calls that fail. The call whose count equals this value also sets
  // the Velox last error when errorText is not empty.
  int failures = 0;
  std::string errorText;  // set on the last failing start
  // Every local port asked for, in the order asked.
  std::vector<uint16_t> ports;
  std::string host;
  uint16_t upstreamPort = 0;
  int64_t features = 0;
  std::string clientId;
  // Starts at 1, so the 0 expected later can only have come from the request.
  uint16_t clientIdWord = 1;
  TLogFile* logFile = nullptr;
  bool showBar = false;
  bool useWord = false;
  uint16_t maxConnections = 0;

  // Calls 1 to failures return false and later calls return true. With failures 3, ports 4000 to
  // 4002 fail and 4003 starts.
  bool Start(uint16_t local) {
    ports.push_back(local);
    if (static_cast<int>(ports.size()) <= failures) {
      if (static_cast<int>(ports.size()) == failures && !errorText.empty()) SetVeloxLastError(errorText);
      return false;
    }
    return true;
  }
};

class ConnectRoad : public kxtest::ConnectRoadFixture {
 protected:
  // A plain direct connection: no farm, gateway or tunnel, and user alice with no domain or
  // password. Desktop size index 2 gives 1024 x 768, and both list waits are zero so that no test
  // blocks on a server list.
  Tform_XClient& Window(bool onScreen = true) {
    Tform_XClient& w = ShownWithFakeProgram(onScreen);
    w.ServerListMinWaitMs = 0;
    w.ServerListWaitLimitMs = 0;
    w.cb_DoLoadBalancing->setChecked(false);
    w.cb_DoSSLGateway->setChecked(false);
    w.cb_DoVelox->setChecked(false);
    w.Edit_UserName_Auth->setText("alice");
    w.Edit_Domain_Auth->setText("");
    w.Edit_Password_Auth->setText("");
    w.cb_Desktopsize->setCurrentIndex(2);
    return w;
  }

  // Sends the Velox start to fake, copying the request fields before Start decides success from
  // the count of ports tried. fake is captured by reference, so it must live as long as the window
  // may start a tunnel.
  void InstallVelox(FakeStarter& fake) {
    Services().Start_Velox_TCP_Client_Server = [&fake](const VeloxStartRequest& r) {
      fake.clientId = r.ClientIdText;
      fake.clientIdWord = r.ClientIdWord;
      fake.useWord = r.UseClientIdWord;
      fake.host = r.UpstreamHost;
      fake.upstreamPort = r.UpstreamPort;
      fake.showBar = r.ShowConnectionBar;
      fake.features = r.ClientFeatures;
      fake.maxConnections = r.MaxConnections;
      fake.logFile = r.LogFile;
      return fake.Start(r.LocalPort);
    };
  }

  // When no launcher exists, this records a failure and returns empty settings, so the later field
  // checks fail instead of dereferencing null.
  RdpLaunchSettings LauncherSettings() {
    EXPECT_NE(window_->RDPObject, nullptr);
    return window_->RDPObject ? window_->RDPObject->Settings() : RdpLaunchSettings{};
  }
};

TEST_F(ConnectRoad, ParseHostPortDefaultsFollowTheMode) {
  Tform_XClient& w = Window();
  struct Case {
    bool ssl, velox;
    std::string text;
    bool tunnelled;
    int port;
  } cases[] = {
      {false, false, "srv", false, 3389}, {false, true, "srv", true, 3389}, {true, false, "srv", true, 3443},
      {true, true, "srv", true, 3443},    {false, false, "srv:3390", false, 3390},
      {true, false, "srv:9", true, 3443},
  };
  // Without a port, SSL gives 3443 and otherwise 3389, and either tunnel marks the host as
  // tunnelled. With SSL an explicit port is ignored, so srv:9 still yields 3443.
  for (const Case& c : cases) {
    w.cb_DoSSLGateway->setChecked(c.ssl);
    w.cb_DoVelox->setChecked(c.velox);
    // The flag is seeded opposite to the expected value, so a call that leaves it untouched fails
    // the check.
    bool tunnelled = !c.tunnelled;
    int port = -1;
    w.ParseHostPort(c.text, tunnelled, port);
    EXPECT_EQ(tunnelled, c.tunnelled) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_F(ConnectRoad, OptionMaskTable) {
  Tform_XClient& w = Window();
  ASSERT_GE(w.cbx_PSPDFPrinterFilesSelect->count(), 4);
  // The base mask is 3. With Velox, each print-job index adds 4 (index 3 gives 3 + 12 = 15), and
  // index -1 adds nothing.
  EXPECT_EQ(VeloxOptionMask(w), 3u);
  // The print-job choice counts only with Velox.
  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(3);
  EXPECT_EQ(VeloxOptionMask(w), 3u);
  w.cb_DoVelox->setChecked(true);
  for (int item = 0; item < 4; ++item) {
    w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(item);
    EXPECT_EQ(VeloxOptionMask(w), 3u + 4u * item);
  }
  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(-1);
  EXPECT_EQ(VeloxOptionMask(w), 3u);
  const std::pair<QCheckBox*, uint64_t> bits[] = {
      {w.cb_FTIcon_StartMenu, 0x10},     {w.cb_FTIcon_Desktop, 0x20},      {w.cb_PrinterIcon_StartMenu, 0x40},
      {w.cb_PrinterIcon_Desktop, 0x80},  {w.cb_FTIcon_ConnectionBar, 0x100}, {w.cb_PrinterIcon_ConnectionBar, 0x200},
  };
  // All icon boxes are cleared first so that each bit is seen alone. Together the six bits make
  // 0x3F0, so all of them give 3 | 0x3F0 = 0x3F3.
  for (const auto& [box, bit] : bits) box->setChecked(false);
  for (const auto& [box, bit] : bits) {
    box->setChecked(true);
    EXPECT_EQ(VeloxOptionMask(w), 3u | bit) << bit;
    box->setChecked(false);
  }
  for (const auto& [box, bit] : bits) box->setChecked(true);
  // The print choice is still -1 here, so only the icon bits join the base 3.
  EXPECT_EQ(VeloxOptionMask(w), 0x3F3u);
}

TEST_F(ConnectRoad, NoHostEndsTheClickWithAMessageAndNoFile) {
  Tform_XClient& w = Window();
  ::unlink((AppDir() + "/qor_farm.rdp").c_str());
  // A host with only a port gives an empty name. The click stops before writing the connection
  // file, asks one OK question box and enables Connect again.
  w.Edit_Host_Auth->setText(":3390");
  w.bn_Connect_AuthClick();
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "A problem occured: I do not have a hostname to connect to...");
  EXPECT_EQ(dialogs_->asked[0].flags, static_cast<unsigned>(MB_OK | MB_ICONQUESTION));
  EXPECT_EQ(CountLog("Cannot connect: no hostname to connect to..."), 1);
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_FALSE(kxtest::FileExists(AppDir() + "/qor_farm.rdp"));
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
  EXPECT_EQ(CountLog("End Connect"), 1);
}

TEST_F(ConnectRoad, FarmWithoutVeloxEndsTheClick) {
  Tform_XClient& w = Window();
  w.cb_DoLoadBalancing->setChecked(true);
  w.cb_DoAskLoadBalancingHostname->setChecked(false);
  w.cb_DoVelox->setChecked(true);
  w.ServerListComplete = false;
  w.FarmAddress = "farm1:3389";
  w.FarmRdpPort = "3389";
  // There is no complete list and no asking, so the no-list line is logged; the Velox port of 0
  // still produces the Velox message and no launcher.
  w.FarmVeloxPort = "0";
  w.bn_Connect_AuthClick();
  EXPECT_EQ(CountLog("I have no serverlist and I can also not ask the user for a hostname...."), 1);
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "A problem occured: Velox is not supported by this server...");
  EXPECT_EQ(w.RDPObject, nullptr);
}

TEST_F(ConnectRoad, FarmRdpPortIsUsedDirectly) {
  Tform_XClient& w = Window();
  w.cb_DoLoadBalancing->setChecked(true);
  w.cb_DoVelox->setChecked(false);  // the RDP port itself, without the tunnel load balancing turns on
  // A refresh that stays busy: the road waits, then goes on with the list it has.
  w.ServerListRefreshBusy = true;
  w.ServerListComplete = true;
  // Only the host part of the farm address is used: farm7:3389 connects to farm7, and the port
  // comes from FarmRdpPort, giving 3390.
  w.FarmAddress = "farm7:3389";
  w.FarmRdpPort = "3390";
  w.FarmVeloxPort = "3391";
  w.bn_Connect_AuthClick();
  w.ServerListRefreshBusy = false;
  EXPECT_EQ(CountLog("Want to connect. However, refresh serverlist is busy, so wait 30 seconds..."), 1);
  const RdpLaunchSettings s = LauncherSettings();
  EXPECT_EQ(s.ServerAddress, "farm7");
  EXPECT_EQ(s.ServerPort, 3390);
}

// Connect waits for the keymap search that started with the window: the
// layout the connection file names, missing from the list until the search
// found the keymaps, is the one the session gets.
TEST_F(ConnectRoad, WaitsForTheKeymapSearchOfTheStart) {
  const std::string found = home_.path() + "/opt/rdesktop/keymaps";
  for (const char* f : {"common", "modifiers", "de"}) home_.write(std::string("opt/rdesktop/keymaps/") + f, "");
  home_.write("rdpAppDir/qor_farm.rdp", "full address:s:ts1.example\nqor_keyboardlayout:s:de\n");
  // The gate holds the keymap search that the window starts until Open is called. It is opened 100
  // ms into the click, so Connect has to wait for the search before the layout de can be chosen.
  kxtest::KeymapSearchGate gate;
  gate.Install(found, "/usr/share/freerdp/keymaps");
  Tform_XClient& w = Window();
  ASSERT_TRUE(w.KeymapCheckPending);
  // Before the search ends the list offers only (default), so the de named by the file cannot be
  // selected yet.
  EXPECT_EQ(w.cbx_KeyboardLayout->currentText().toStdString(), "(default)");
  QTimer::singleShot(100, &w, [&gate] { gate.Open(); });
  w.bn_Connect_AuthClick();
  EXPECT_FALSE(w.KeymapCheckPending);
  EXPECT_EQ(CountLog("Connect waits for the keymap folder search"), 1);
  EXPECT_EQ(LauncherSettings().Keyboard, "de");
  EXPECT_EQ(LauncherSettings().ClientWorkingDir, home_.path() + "/opt/rdesktop/");
  // The connection file is written again on Connect and still names de.
  EXPECT_NE(kxtest::ReadFile(AppDir() + "/qor_farm.rdp").find("qor_keyboardlayout:s:de\n"), std::string::npos);
}

TEST_F(ConnectRoad, LauncherSettingsFromTheWindow) {
  Tform_XClient& w = Window();
  // The folder above the keymaps folder is the program's working folder.
  home_.write("opt/rd/share/rdesktop/keymaps/common", "");
  KeymapChecks().findRdesktopKeymaps = [this] { return home_.path() + "/opt/rd/share/rdesktop/keymaps/"; };
  w.Edit_Host_Auth->setText("ts1.example:3390");
  w.Edit_Domain_Auth->setText("CORP");
  w.Edit_Password_Auth->setText("secret");
  // Colour index 2 gives 16 bits, and performance index 2 gives experience 'l'.
  w.cb_Colors->setCurrentIndex(2);
  w.cbx_Sound->setCurrentIndex(1);
  w.cb_Performance->setCurrentIndex(2);
  w.cb_RDPbinary->setCurrentIndex(0);
  w.cbx_KeyboardLayout->clear();
  w.cbx_KeyboardLayout->addItem("(default)");
  w.cbx_KeyboardLayout->addItem("de");
  w.cbx_KeyboardLayout->setCurrentIndex(1);
  w.cb_ConnectDiskDrives->setChecked(true);
  w.edit_CustomRDPoptions->setText("-z");
  w.bn_Connect_AuthClick();

  const RdpLaunchSettings s = LauncherSettings();
  EXPECT_EQ(s.ServerAddress, "ts1.example");
  EXPECT_EQ(s.ServerPort, 3390);
  // For rdesktop the domain is joined to the user as CORP\alice, while the Domain field keeps CORP
  // on its own.
  EXPECT_EQ(s.UserName, "CORP\\alice");
  EXPECT_EQ(s.Domain, "CORP");
  EXPECT_EQ(s.Password, "secret");
  EXPECT_EQ(s.ColorDepth, 16);
  EXPECT_EQ(s.SoundMode, 1);
  EXPECT_EQ(s.Experience, 'l');
  EXPECT_EQ(s.Keyboard, "de");
  EXPECT_EQ(s.ClientKind, 0);
  EXPECT_EQ(s.ClientWorkingDir, home_.path() + "/opt/rd/share/rdesktop/");
  EXPECT_TRUE(s.RedirectDisk);
  EXPECT_EQ(s.CustomOptions, "-z");
  EXPECT_EQ(s.ScreenWidth, 1024);
  EXPECT_EQ(s.ScreenHeight, 768);
  EXPECT_EQ(s.ScreenMode, 0);
  EXPECT_EQ(s.Caption, "alice :: ts1.example");
  // The session id: "mreb" and 17 digits.
  ASSERT_EQ(s.ServerWorkingDir.size(), 21u);
  EXPECT_EQ(s.ServerWorkingDir.substr(0, 4), "mreb");
  EXPECT_EQ(s.ServerWorkingDir.find_first_not_of("0123456789", 4), std::string::npos);
  EXPECT_EQ(CountLog("Colors: 16"), 1);
  EXPECT_EQ(CountLog("using rdesktop"), 1);
  EXPECT_EQ(CountLog("width:  1024"), 1);
  // The connection was saved first (single connection usage, reason "3").
  EXPECT_EQ(CountLog("Write_qor_RDP_file[3]"), 1);
  EXPECT_TRUE(kxtest::FileExists(AppDir() + "/qor_farm.rdp"));
}

// The printer list shows descriptions; the program gets the queue's name.
TEST_F(ConnectRoad, RedirectedPrinterIsTheQueueOfTheChosenDescription) {
  Tform_XClient& w = Window();
  w.Edit_Host_Auth->setText("ts1");
  SetPrinterPrograms(std::string(KX_FAKE_PROGRAMS_DIR) + "/lpstat_two_printers.sh", "/bin/true");
  // The fake lpstat reports two queues, and GetPrinters must return 0. The combo is then filled
  // with their descriptions rather than their queue names.
  ASSERT_EQ(GetPrinters(), 0);
  w.cbx_LocalPrinters1->clear();
  for (const std::string& d : PrinterDescriptions()) w.cbx_LocalPrinters1->addItem(QString::fromStdString(d));
  const int office = w.cbx_LocalPrinters1->findText("Office Laser 1");
  ASSERT_GE(office, 0);
  w.cbx_LocalPrinters1->setCurrentIndex(office);
  w.cb_ConnectPrinters->setChecked(true);
  w.bn_Connect_AuthClick();
  // The chosen description, Office Laser 1, maps back to the queue name office.
  EXPECT_EQ(LauncherSettings().Printer, "office");
  SetPrinterPrograms("");
}

// Connect pressed before the printer discovery has reported (the window
// starts it once it is on screen) waits for it: the printer the connection
// file names is the one the session gets.
TEST_F(ConnectRoad, WaitsForThePrinterDiscoveryOfTheStart) {
  // The printer name in the file differs in case from the description, yet the discovered list
  // still selects Office Laser 1.
  home_.write("rdpAppDir/qor_farm.rdp", "full address:s:ts1.example\nqor_preferredprinter:s:office laser 1\n");
  InstallPrinterDiscovery();
  SetPrinterPrograms(std::string(KX_FAKE_PROGRAMS_DIR) + "/lpstat_two_printers.sh", "/bin/true");
  // With Window(false) the window is not on screen, so discovery is still pending when Connect is
  // pressed.
  Tform_XClient& w = Window(false);
  ASSERT_TRUE(w.PrinterDiscoveryPending);
  EXPECT_EQ(w.cbx_LocalPrinters1->count(), 0);
  w.cb_ConnectPrinters->setChecked(true);
  w.bn_Connect_AuthClick();
  EXPECT_FALSE(w.PrinterDiscoveryPending);
  EXPECT_EQ(CountLog("Connect waits for the printer discovery"), 1);
  EXPECT_EQ(w.cbx_LocalPrinters1->currentText().toStdString(), "Office Laser 1");
  EXPECT_EQ(LauncherSettings().Printer, "office");
  SetPrinterPrograms("");
}

TEST_F(ConnectRoad, XfreerdpGetsTheUserAloneAndDefaultKeyboardNothing) {
  Tform_XClient& w = Window();
  w.Edit_Host_Auth->setText("ts1");
  w.Edit_Domain_Auth->setText("CORP");
  // Binary index 1 gives client kind 1. For this client the (default) layout passes an empty
  // keyboard, performance index 0 gives 'm', and no port gives 3389.
  w.cb_RDPbinary->setCurrentIndex(1);
  w.cbx_KeyboardLayout->clear();
  w.cbx_KeyboardLayout->addItem("(default)");
  w.cbx_KeyboardLayout->setCurrentIndex(0);
  w.cb_Performance->setCurrentIndex(0);
  w.bn_Connect_AuthClick();
  const RdpLaunchSettings s = LauncherSettings();
  EXPECT_EQ(s.UserName, "alice");
  EXPECT_EQ(s.Domain, "CORP");
  EXPECT_EQ(s.Keyboard, "");
  EXPECT_EQ(s.ClientKind, 1);
  EXPECT_EQ(s.Experience, 'm');
  EXPECT_EQ(s.ServerPort, 3389);
}

TEST_F(ConnectRoad, VeloxSearchesTheFirstFreeLocalPort) {
  Tform_XClient& w = Window();
  FakeStarter fake;
  fake.failures = 3;
  InstallVelox(fake);
  w.cb_DoVelox->setChecked(true);
  w.cb_DisplayConnectionBar->setChecked(true);
  w.Edit_Host_Auth->setText("ts1:3391");
  w.bn_Connect_AuthClick();
  EXPECT_EQ(fake.ports, (std::vector<uint16_t>{4000, 4001, 4002, 4003}));
  EXPECT_TRUE(fake.showBar);
  EXPECT_EQ(fake.host, "ts1");
  EXPECT_EQ(fake.upstreamPort, 3391);
  EXPECT_EQ(fake.clientId, "127.0.0.1");
  EXPECT_EQ(fake.clientIdWord, 0);
  EXPECT_TRUE(fake.useWord);
  EXPECT_EQ(fake.maxConnections, 1);
  EXPECT_EQ(fake.logFile, MainLogFile());
  EXPECT_EQ(static_cast<uint64_t>(fake.features), VeloxOptionMask(w));
  const RdpLaunchSettings s = LauncherSettings();
  EXPECT_EQ(s.ServerAddress, "127.0.0.1");
  EXPECT_EQ(s.ServerPort, 4003);
}

TEST_F(ConnectRoad, AnErrorTextStopsTheSearchAndTheSessionStillStarts) {
  Tform_XClient& w = Window();
  FakeStarter fake;
  // The second failure also sets an error text. The search stops there after two ports instead of
  // trying 4002, and the launcher still gets 4001.
  fake.failures = 2;
  fake.errorText = "Cannot start [VeloxE05]";
  InstallVelox(fake);
  w.cb_DoVelox->setChecked(true);
  w.Edit_Host_Auth->setText("ts1");
  w.bn_Connect_AuthClick();
  EXPECT_EQ(fake.ports.size(), 2u);
  EXPECT_EQ(LauncherSettings().ServerPort, 4001);
  // The work timer shows and handles the text.
  EXPECT_EQ(VeloxLastError(), "Cannot start [VeloxE05]");
}

// Fixed fault: when no port could be opened the window used to stay hidden
// with no session to bring it back.
TEST_F(ConnectRoad, NoLocalPortShowsTheWindowAgainWithTheError) {
  Tform_XClient& w = Window();
  FakeStarter fake;
  // Twenty failures use up the whole range 4000 to 4019. The window is shown again, the message
  // names that range, and Connect is enabled again.
  fake.failures = 20;
  InstallVelox(fake);
  w.cb_DoVelox->setChecked(true);
  w.Edit_Host_Auth->setText("ts1");
  w.show();
  w.bn_Connect_AuthClick();
  EXPECT_EQ(fake.ports.size(), 20u);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(CountLog("Can not start the local listener on any port from 4000 to 4019"), 1);
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_NE(dialogs_->asked[0].text.toStdString().find("4000 to 4019"), std::string::npos);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
}

TEST_F(ConnectRoad, SslStartGetsTheGatewayAndThePunycodeCertificate) {
  Tform_XClient& w = Window();
  FakeStarter fake;
  fake.failures = 1;
  std::vector<SslGatewayStartRequest> requests;
  Services().Start_SSL_TCP_Client_Server = [&](const SslGatewayStartRequest& request) {
    requests.push_back(request);
    return fake.Start(request.LocalPort);
  };
  w.cb_DoSSLGateway->setChecked(true);
  // The two flags differ, so a swap between them shows.
  w.cb_DoVelox->setChecked(false);
  w.cb_DisplayConnectionBar->setChecked(true);
  w.cbx_SelectCert->clear();
  w.cbx_SelectCert->addItem(QString::fromUtf8("B\xc3\xbcro"));
  w.cbx_SelectCert->setCurrentIndex(0);
  // No host: the SSL road goes on and the gateway gets an empty host.
  w.Edit_Host_Auth->setText("");
  w.bn_Connect_AuthClick();
  EXPECT_TRUE(dialogs_->asked.empty());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].LocalPort, 4000);
  const SslGatewayStartRequest& r = requests[1];
  EXPECT_EQ(r.LocalPort, 4001);
  EXPECT_EQ(r.LogFile, MainLogFile());
  EXPECT_EQ(r.GatewayHost, "");
  // An empty host still gets the gateway's default port of 3443.
  EXPECT_EQ(r.GatewayPort, 3443);
  EXPECT_EQ(r.IPAddressOrUserName, "127.0.0.1");
  EXPECT_EQ(r.FarmMarker, 0);
  EXPECT_TRUE(r.Keep);
  EXPECT_FALSE(r.DoVelox);
  EXPECT_TRUE(r.ShowConnectionBar);
  EXPECT_EQ(r.OptionMask, static_cast<int64_t>(VeloxOptionMask(w)));
  // The certificate name is sent punycode-encoded, so it differs from the UTF-8 text shown in the
  // combo.
  EXPECT_EQ(r.CertName, PunyEncodeUtf8("B\xc3\xbcro"));
  EXPECT_NE(r.CertName, "B\xc3\xbcro");
  EXPECT_EQ(r.MaxConnections, 1);
  const RdpLaunchSettings s = LauncherSettings();
  EXPECT_EQ(s.ServerAddress, "127.0.0.1");
  EXPECT_EQ(s.ServerPort, 4001);
  EXPECT_TRUE(s.ViaSslGateway);
}

// A close (a signal from the session manager, say) handled while Connect is
// still preparing frees the launcher; the road must not touch it afterwards.
TEST_F(ConnectRoad, ACloseWhilePreparingEndsTheRoad) {
  Tform_XClient& w = Window();
  w.Edit_Host_Auth->setText("ts1");
  home_.write("rdp.stop", "");
  w.PrepareLauncher = [&w](tform_rdesktop17_RDPObject& l) {
    l.SetProgramOverride(std::string(KX_FAKE_PROGRAMS_DIR) + "/road_fake_rdp.sh");
    // The zero-delay close runs the next time the click lets events through. At that point a
    // launcher exists, but no program has been started.
    QTimer::singleShot(0, &w, [&w] { w.close(); });
  };
  w.bn_Connect_AuthClick();
  EXPECT_TRUE(w.CloseCleanupDone);
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_FALSE(kxtest::FileExists(home_.file("rdp.args")));  // no program was started
}

TEST_F(ConnectRoad, ASecondConnectFreesTheEarlierLauncher) {
  Tform_XClient& w = Window();
  w.Edit_Host_Auth->setText("ts1");
  w.bn_Connect_AuthClick();
  // A QPointer becomes null when its object is deleted, so the second click is seen to delete the
  // first launcher and create a new one.
  QPointer<tform_rdesktop17_RDPObject> first(w.RDPObject);
  ASSERT_FALSE(first.isNull());
  w.bn_Connect_AuthClick();
  EXPECT_TRUE(first.isNull());
  EXPECT_NE(w.RDPObject, nullptr);
}

TEST_F(ConnectRoad, FarmVeloxPortAndTheFarmNameTheTunnelReports) {
  Tform_XClient& w = Window();
  FakeStarter fake;
  InstallVelox(fake);
  // This replaces the starter that InstallVelox just set with one that also reports a farm name
  // during the start.
  Services().Start_Velox_TCP_Client_Server = [&fake](const VeloxStartRequest& r) {
    fake.host = r.UpstreamHost;
    fake.upstreamPort = r.UpstreamPort;
    SetFarmName("Farm2");  // the server names its farm
    return fake.Start(r.LocalPort);
  };
  w.cb_DoLoadBalancing->setChecked(true);
  w.cb_DoVelox->setChecked(true);
  w.ServerListRefreshBusy = true;
  w.ServerListComplete = true;
  w.FarmAddress = "farm7";
  w.FarmRdpPort = "3389";
  w.FarmVeloxPort = "3391";
  w.Edit_Domain_Auth->setText("OLD");
  w.bn_Connect_AuthClick();
  w.ServerListRefreshBusy = false;
  EXPECT_EQ(fake.host, "farm7");
  EXPECT_EQ(fake.upstreamPort, 3391);
  // The reported farm name overwrites the domain field and the farm info label.
  EXPECT_EQ(w.Edit_Domain_Auth->text().toStdString(), "Farm2");
  EXPECT_EQ(w.label_value_Domain_FarmInfo->text().toStdString(), "Farm2");
  EXPECT_EQ(CountLog("Farmname: Farm2"), 1);

  // A farm port that is not a number gives the default port.
  w.ServerListRefreshBusy = true;
  w.FarmRdpPort = "x";
  w.bn_Connect_AuthClick();
  w.ServerListRefreshBusy = false;
  // The upstream port was the Velox port, 3391, before; once the RDP port does not parse, the
  // upstream port becomes 3389.
  EXPECT_EQ(fake.upstreamPort, 3389);
}

TEST_F(ConnectRoad, ASizeTooLargeForTheDisplayIsLimited) {
  Tform_XClient& w = Window();
  SetScreens(std::make_shared<FixedScreenInfo>(
      std::vector<MonitorInfo>{Monitor(0, 0, 20000, 1080, true), Monitor(20000, 0, 20000, 1080)}, QPoint(1, 1)));
  w.cb_FullScreenAllMonitors->setEnabled(true);
  w.cb_FullScreenAllMonitors->setChecked(true);
  w.Edit_Host_Auth->setText("ts1");
  w.bn_Connect_AuthClick();
  EXPECT_EQ(CountLog("Do fullscreen on all monitors"), 1);
  // Two 20000-pixel monitors side by side give 40000 x 1081, which is too wide. The session falls
  // back to a width of 1600, keeps the height and uses mode 5.
  EXPECT_EQ(CountLog("Can not do desired width x height: 40000 x 1081"), 1);
  const RdpLaunchSettings s = LauncherSettings();
  EXPECT_EQ(s.ScreenWidth, 1600);
  EXPECT_EQ(s.ScreenHeight, 1081);
  EXPECT_EQ(s.ScreenMode, 5);
}

TEST_F(ConnectRoad, ASizeThatCannotBeTakenEndsInTheExceptionHandler) {
  Tform_XClient& w = Window();
  // With no monitors at all the desired size is 0 x 1. The launcher is dropped, the window is
  // shown again and Connect is enabled again.
  SetScreens(std::make_shared<FixedScreenInfo>(std::vector<MonitorInfo>{}, QPoint(1, 1)));
  w.cb_FullScreenAllMonitors->setEnabled(true);
  w.cb_FullScreenAllMonitors->setChecked(true);
  w.Edit_Host_Auth->setText("ts1");
  w.show();
  w.bn_Connect_AuthClick();
  // Two warnings, then the exception line.
  EXPECT_EQ(CountLog("Can not do desired width x height: 0 x 1"), 3);
  // The count of three above includes this exception line, since it holds the same warning text.
  EXPECT_EQ(CountLog("Exception RDP object: Can not do desired width x height: 0 x 1"), 1);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
}

}  // namespace
