// The Connect button with load balancing: the farm is asked for its server
// list during the click, and the session goes to the server the list names;
// without a list the click ends with the ask panel or the error image.
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fake_farm_server.h"
#include "fixtures/refusing_port.h"
#include "foundation/names.h"
#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "session/connect_road.h"
#include "session/gui/dialogs.h"
#include "session/rdp_launcher.h"
#include "velox/handoff.h"
#include "connect_road_fixture.h"

namespace {

using kxtest::FakeFarmServer;
using kxtest::FarmReplyText;

const char kWantLine[] = "Want to connect. Get server list, and wait for result...";
const char kHereLine[] = "Server list is here. Connect...";
const char kNoListLine[] = "I have no serverlist and I can also not ask the user for a hostname....";

// A farm list whose server rows point back at the fake farm, so the next
// refresh asks the same farm again.
std::string FarmReply(const std::string& header, uint16_t farmPort) {
  const std::string lb = std::to_string(farmPort);
  return FarmReplyText({header, "127.0.0.1 3389 3391 " + lb + " TS01", "127.0.0.1 3389 3391 " + lb + " TS02", "EOF"});
}

class ConnectRoadFarm : public kxtest::ConnectRoadFixture {
 protected:
  void TearDown() override {
    if (window_) window_->Timer_AutoClose->SetEnabled(false);
    ConnectRoadFixture::TearDown();
  }

  // Load balancing on, no SSL gateway, no Velox, no asking; no list yet.
  Tform_XClient& Window() {
    Tform_XClient& w = ShownWithFakeProgram();
    // The exchange ends on "EOF" or on the close; the limit is only a bound.
    w.ServerListMinWaitMs = 0;
    w.ServerListWaitLimitMs = 5000;
    w.ServerListClient->SetConnectTimeout(2000);
    w.ServerListClient->SetReadTimeout(2000);
    w.rb_SingleConnectionUsage->setChecked(true);
    w.cb_DoSSLGateway->setChecked(false);
    w.cb_DoLoadBalancing->setChecked(true);
    w.cb_DoAskLoadBalancingHostname->setChecked(false);
    w.cb_DoVelox->setChecked(false);
    w.Edit_UserName_Auth->setText("alice");
    w.Edit_Domain_Auth->setText("");
    w.Edit_Password_Auth->setText("");
    w.cb_Desktopsize->setCurrentIndex(2);
    w.cb_RDPbinary->setCurrentIndex(0);
    w.ServerListComplete = false;
    w.FarmAddress.clear();
    w.FarmRdpPort.clear();
    w.FarmVeloxPort.clear();
    w.StringGrid_Servers_FarmInfo->SetColCount(5);
    w.StringGrid_Servers_FarmInfo->SetRowCount(2);
    for (int c = 0; c < 5; ++c) w.StringGrid_Servers_FarmInfo->SetCell(c, 1, QString());
    return w;
  }

  // A farm server row of the Farm Info grid: its address and load-balancing port.
  static void FarmRow(Tform_XClient& w, int row, const std::string& ip, uint16_t lbPort) {
    KxStringGrid* g = w.StringGrid_Servers_FarmInfo;
    if (g->RowCount() <= row) g->SetRowCount(row + 1);
    g->SetCell(0, row, QStringLiteral("TS0%1").arg(row));
    g->SetCell(1, row, QString::fromStdString(ip));
    g->SetCell(4, row, QString::number(lbPort));
  }

  // A complete list kept from an earlier exchange, read as at start-up.
  void StoredList(Tform_XClient& w, const std::string& header) {
    home_.write("rdpAppDir/" + GetFarmListV001C003FileName(), header + "\nEOF\n");
    w.Read_V001C003_file("", false);
    ASSERT_TRUE(w.ServerListComplete);
  }

  // Index of the first log line holding text (after `from`), -1 when none.
  int LogIndex(const std::string& text, int from = 0) const {
    const std::vector<std::string> lines = LogLines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }

  // The arguments the remote-desktop program was started with (none: no session).
  std::vector<std::string> ProgramArgs() const {
    std::vector<std::string> args;
    if (!kxtest::FileExists(home_.file("rdp.args"))) return args;
    std::istringstream in(kxtest::ReadFile(home_.file("rdp.args")));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  bool ProgramGot(const std::string& arg) const {
    for (const std::string& a : ProgramArgs())
      if (a == arg) return true;
    return false;
  }

  bool AskPanelShown(Tform_XClient& w) const {
    return !w.panel_AskFirstTime->isHidden() && w.Panel_UserPswDomain->isHidden() &&
           w.bn_OkFirstTimeServer_AskFirstTime->isDefault() && !w.bn_Connect_Auth->isDefault();
  }
};

// ---------------------------------------------------------------- the list arrives

TEST_F(ConnectRoadFarm, ListFetchedDuringTheClickNamesTheServer) {
  FakeFarmServer farm;
  farm.Script({FarmReply("farm.example.com 3390 3391 TS02 CORP", farm.Port())});
  Tform_XClient& w = Window();
  w.cb_DoAskLoadBalancingHostname->setChecked(true);  // no list yet: asking allows the fetch
  FarmRow(w, 1, "127.0.0.1", farm.Port());

  w.bn_Connect_AuthClick();

  EXPECT_EQ(farm.Requests(), (std::vector<std::string>{"V001C003alice\r\n"}));
  // The road's lines around the refresh, in order.
  const int lb = LogIndex("DoLoadBalancing");
  const int want = LogIndex(kWantLine);
  const int refresh = LogIndex("Begin Refresh server list: 1");
  const int supplied = LogIndex("Server 127.0.0.1:" + std::to_string(farm.Port()) + " did supply a list.");
  const int here = LogIndex(kHereLine);
  const int connect = LogIndex("RDP object: connect");
  const int end = LogIndex("End Connect");
  ASSERT_GE(lb, 0);
  EXPECT_LT(lb, want);
  EXPECT_LT(want, refresh);
  EXPECT_LT(refresh, supplied);
  EXPECT_LT(supplied, here);
  EXPECT_LT(here, connect);
  EXPECT_LT(connect, end);
  EXPECT_EQ(CountLog(kWantLine), 1);
  EXPECT_EQ(CountLog(kHereLine), 1);
  EXPECT_EQ(CountLog(kNoListLine), 0);

  // Host and RDP port from the list's header line; the domain too.
  ASSERT_NE(w.RDPObject, nullptr);
  const RdpLaunchSettings s = w.RDPObject->Settings();
  EXPECT_EQ(s.ServerAddress, "farm.example.com");
  EXPECT_EQ(s.ServerPort, 3390);
  EXPECT_EQ(s.Domain, "CORP");
  EXPECT_EQ(s.UserName, "CORP\\alice");
  EXPECT_EQ(s.Caption, "alice :: farm.example.com");
  // The session ran.
  EXPECT_TRUE(ProgramGot("farm.example.com:3390"));
  EXPECT_EQ(CountLog("Write_qor_RDP_file[3]"), 1);

  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_TRUE(w.panel_AskFirstTime->isHidden());
  EXPECT_GE(w.BusyImageState, 0);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
  EXPECT_TRUE(w.bn_Close_Auth->isEnabled());
  EXPECT_FALSE(w.ServerListRefreshBusy);
}

// A list is fetched for every connection, also when one is present, and the
// fresh one counts. With Velox the tunnel goes to the listed Velox port and
// the program to the local listener.
TEST_F(ConnectRoadFarm, StoredListIsRefreshedAndTheVeloxTunnelUsesTheFreshOne) {
  FakeFarmServer farm;
  farm.Script({FarmReply("farm2.example.com 3390 3395 TS01 NEWDOM", farm.Port())});
  Tform_XClient& w = Window();
  StoredList(w, "old.example.com 3389 3391 TS09 OLDDOM");
  ASSERT_EQ(w.FarmAddress, "old.example.com");
  w.cb_DoVelox->setChecked(true);
  FarmRow(w, 1, "127.0.0.1", farm.Port());
  std::string upstreamHost;
  int upstreamPort = -1;
  bool tunnelled = false;
  Services().Start_Velox_TCP_Client_Server = [&](const VeloxStartRequest& r) {
    upstreamHost = r.UpstreamHost;
    upstreamPort = r.UpstreamPort;
    tunnelled = r.UseClientIdWord;
    return true;
  };

  w.bn_Connect_AuthClick();

  EXPECT_EQ(farm.Requests().size(), 1u);
  EXPECT_EQ(CountLog(kHereLine), 1);
  EXPECT_EQ(upstreamHost, "farm2.example.com");
  EXPECT_EQ(upstreamPort, 3395);
  EXPECT_TRUE(tunnelled);
  ASSERT_NE(w.RDPObject, nullptr);
  EXPECT_EQ(w.RDPObject->Settings().ServerAddress, "127.0.0.1");
  EXPECT_EQ(w.RDPObject->Settings().ServerPort, 4000);
  EXPECT_EQ(w.RDPObject->Settings().Domain, "NEWDOM");
  EXPECT_TRUE(ProgramGot("127.0.0.1:4000"));
  // The kept file holds the fresh list now.
  EXPECT_EQ(kxtest::ReadFile(AppDir() + "/" + GetFarmListV001C003FileName()).substr(0, 17), "farm2.example.com");
}

TEST_F(ConnectRoadFarm, FreshListWithoutVeloxStopsAVeloxConnect) {
  FakeFarmServer farm;
  farm.Script({FarmReply("farm.example.com 3389 0 TS01 CORP", farm.Port())});
  Tform_XClient& w = Window();
  w.cb_DoAskLoadBalancingHostname->setChecked(true);
  w.cb_DoVelox->setChecked(true);
  FarmRow(w, 1, "127.0.0.1", farm.Port());
  bool started = false;
  Services().Start_Velox_TCP_Client_Server = [&](const VeloxStartRequest&) {
    started = true;
    return true;
  };

  w.bn_Connect_AuthClick();

  EXPECT_EQ(CountLog(kHereLine), 1);
  EXPECT_EQ(CountLog("Cannot connect: Velox not supported by this server..."), 1);
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "A problem occured: Velox is not supported by this server...");
  EXPECT_FALSE(started);
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_TRUE(ProgramArgs().empty());
}

// ---------------------------------------------------------------- no list

// Without a list and without asking, the farm is not asked at all; the go-on
// check then stops the click without a message.
TEST_F(ConnectRoadFarm, NoListAndNoAskingAsksNoFarm) {
  FakeFarmServer farm;
  farm.Script({FarmReply("farm.example.com 3390 3391 TS02 CORP", farm.Port())});
  Tform_XClient& w = Window();
  FarmRow(w, 1, "127.0.0.1", farm.Port());
  w.FarmAddress = "stale.example.com";
  w.FarmRdpPort = "3389";
  w.FarmVeloxPort = "3391";

  w.bn_Connect_AuthClick();

  EXPECT_EQ(CountLog(kNoListLine), 1);
  EXPECT_EQ(CountLog(kWantLine), 0);
  EXPECT_EQ(farm.Accepted(), 0u);
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_TRUE(ProgramArgs().empty());
  EXPECT_EQ(CountLog("End Connect"), 1);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
}

// While the window closes itself the farm is not asked and nothing connects.
TEST_F(ConnectRoadFarm, ClosingWindowNeitherAsksTheFarmNorConnects) {
  FakeFarmServer farm;
  Tform_XClient& w = Window();
  StoredList(w, "farm.example.com 3390 3391 TS02 CORP");
  FarmRow(w, 1, "127.0.0.1", farm.Port());
  w.Timer_AutoClose->SetEnabled(true);

  w.bn_Connect_AuthClick();
  w.Timer_AutoClose->SetEnabled(false);

  EXPECT_EQ(CountLog(kWantLine), 0);
  EXPECT_EQ(farm.Accepted(), 0u);
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_TRUE(ProgramArgs().empty());
}

// A farm that refuses, closes without "EOF" or stays silent: the click waits
// for the list (at least 500 ms, at most a little over 30 s on the window's
// clock), then shows the ask panel when asking is on, else the error image,
// and the go-on check ends the click: no message, no session.
enum class FarmFault { Refuses, ClosesWithoutEof, Silent };
struct NoListCase {
  const char* name;
  FarmFault fault;
  bool ask;
};
void PrintTo(const NoListCase& c, std::ostream* os) { *os << c.name; }

class ConnectRoadFarmNoList : public ConnectRoadFarm, public ::testing::WithParamInterface<NoListCase> {};

TEST_P(ConnectRoadFarmNoList, EndsWithThePanelOrTheErrorImage) {
  const NoListCase& c = GetParam();
  FakeFarmServer farm;
  const kxtest::RefusingPort refusing;
  uint16_t port = farm.Port();
  switch (c.fault) {
    case FarmFault::Refuses:
      port = refusing.Port();
      break;
    case FarmFault::ClosesWithoutEof:
      farm.Script({"farm.example.com 3390 3391 TS02 CORP\r\n"});
      farm.Script({"farm.example.com 3390 3391 TS02 CORP\r\n"});
      break;
    case FarmFault::Silent:
      farm.Script({"", false});
      farm.Script({"", false});
      break;
  }
  Tform_XClient& w = Window();
  StoredList(w, "stale.example.com 3389 3391 TS09 OLDDOM");
  w.cb_DoAskLoadBalancingHostname->setChecked(c.ask);
  FarmRow(w, 1, "127.0.0.1", port);
  // The wait bounds as the window has them; time moves only by the waits' sleeps.
  w.ServerListMinWaitMs = 500;
  w.ServerListWaitLimitMs = 30000;
  w.ServerListClient->SetReadTimeout(100);  // the silent farm: one short real wait per exchange
  platform::ManualClock clock;
  platform::ScopedClock scoped(&clock);
  const int64_t start = clock.NowMs();

  w.bn_Connect_AuthClick();

  const int64_t spent = clock.NowMs() - start;
  // Both commands were tried on the one farm server.
  EXPECT_EQ(CountLog("Connect to 127.0.0.1:" + std::to_string(port) + " for the load balancing list"), 2);
  if (c.fault != FarmFault::Refuses) {
    EXPECT_EQ(farm.WaitForRequests(2), (std::vector<std::string>{"V001C003alice\r\n", "V001C001alice\r\n"}));
  } else {
    EXPECT_EQ(CountLog("Connect error: Connection refused."), 2);
  }
  EXPECT_EQ(CountLog(kWantLine), 1);
  EXPECT_EQ(CountLog(kHereLine), 0);
  EXPECT_FALSE(w.ServerListComplete);
  // Two exchanges of at least 500 ms each, then the road's own wait of 30 s.
  EXPECT_GT(spent, 30000 + 2 * 500);
  EXPECT_LT(spent, 30000 + 2 * 500 + 500);

  if (c.ask) {
    EXPECT_TRUE(AskPanelShown(w));
    EXPECT_TRUE(w.images_error->isHidden());
  } else {
    EXPECT_FALSE(w.images_error->isHidden());
    EXPECT_EQ(w.BusyImageState, -10);  // 5 s of error animation at 500 ms
    EXPECT_TRUE(w.panel_AskFirstTime->isHidden());
  }

  // The go-on check stops the click quietly; the kept values stay.
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_EQ(CountLog("Cannot connect"), 0);
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_TRUE(ProgramArgs().empty());
  EXPECT_EQ(w.FarmAddress, "stale.example.com");
  EXPECT_EQ(kxtest::ReadFile(AppDir() + "/" + GetFarmListV001C003FileName()),
            "stale.example.com 3389 3391 TS09 OLDDOM\nEOF\n");
  EXPECT_EQ(CountLog("End Connect"), 1);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
  EXPECT_TRUE(w.bn_Close_Auth->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Farms, ConnectRoadFarmNoList,
                         ::testing::Values(NoListCase{"RefusesNoAsking", FarmFault::Refuses, false},
                                           NoListCase{"RefusesAsking", FarmFault::Refuses, true},
                                           NoListCase{"ClosesWithoutEof", FarmFault::ClosesWithoutEof, false},
                                           NoListCase{"SilentAsking", FarmFault::Silent, true},
                                           NoListCase{"SilentNoAsking", FarmFault::Silent, false}),
                         [](const ::testing::TestParamInfo<NoListCase>& info) { return info.param.name; });

// No farm server known at all: the click asks for one with the panel; as the
// road has no host either, it also says so. Once the panel's farm has given a
// list, the next Connect reaches the server the list names.
TEST_F(ConnectRoadFarm, NoFarmKnownAsksForOneAndTheAnsweredFarmConnects) {
  FakeFarmServer farm;
  farm.Script({FarmReply("farm.example.com 3390 3391 TS02 CORP", farm.Port())});
  farm.Script({FarmReply("farm.example.com 3392 3391 TS02 CORP", farm.Port())});
  Tform_XClient& w = Window();
  w.cb_DoAskLoadBalancingHostname->setChecked(true);
  w.ServerListWaitLimitMs = 0;  // no list can come

  w.bn_Connect_AuthClick();

  EXPECT_EQ(CountLog(kWantLine), 1);
  EXPECT_EQ(CountLog("for the load balancing list"), 0);
  EXPECT_EQ(farm.Accepted(), 0u);
  EXPECT_TRUE(AskPanelShown(w));
  EXPECT_GE(w.BusyImageState, 0);  // no error animation with the panel
  EXPECT_EQ(CountLog("Cannot connect: no hostname to connect to..."), 1);
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "A problem occured: I do not have a hostname to connect to...");
  EXPECT_EQ(w.RDPObject, nullptr);
  EXPECT_TRUE(ProgramArgs().empty());
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());

  // The user names a farm server in the panel.
  w.ServerListWaitLimitMs = 5000;
  w.edit_FirstTimeServerAddress_AskFirstTime->setText("127.0.0.1");
  w.edit_FirstTimeServerPort_AskFirstTime->setText(QString::number(farm.Port()));
  w.bn_OkFirstTimeServer_AskFirstTimeClick();
  ASSERT_TRUE(w.ServerListComplete);
  EXPECT_TRUE(w.panel_AskFirstTime->isHidden());

  w.bn_Connect_AuthClick();

  EXPECT_EQ(farm.Requests(), (std::vector<std::string>{"V001C003alice\r\n", "V001C003alice\r\n"}));
  EXPECT_EQ(CountLog(kHereLine), 1);
  ASSERT_NE(w.RDPObject, nullptr);
  EXPECT_EQ(w.RDPObject->Settings().ServerAddress, "farm.example.com");
  EXPECT_EQ(w.RDPObject->Settings().ServerPort, 3392);  // from the list of this click
  EXPECT_TRUE(ProgramGot("farm.example.com:3392"));
  EXPECT_EQ(dialogs_->asked.size(), 1u);
}

// ---------------------------------------------------------------- Connect stays disabled

// The Connect button stays disabled for the whole click. The list exchange
// of the click enables it again when it ends, so while the click still waits
// for the list (up to 30 s, window shown) the user can press Connect and a
// second click runs inside the first.
TEST_F(ConnectRoadFarm, ConnectStaysDisabledWhileTheClickWaitsForTheList) {
  Tform_XClient& w = Window();
  StoredList(w, "stale.example.com 3389 3391 TS09 OLDDOM");
  const kxtest::RefusingPort refusing;
  FarmRow(w, 1, "127.0.0.1", refusing.Port());
  w.ServerListMinWaitMs = 500;
  w.ServerListWaitLimitMs = 30000;
  platform::ManualClock clock;
  platform::ScopedClock scoped(&clock);
  // The user presses Connect as soon as the button is offered during the
  // road's own wait (Close is off only in the waits and the exchanges).
  bool pressed = false;
  QTimer user;
  user.setInterval(0);
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (!pressed && !w.bn_Close_Auth->isEnabled() && w.bn_Connect_Auth->isEnabled()) {
      pressed = true;
      w.bn_Connect_Auth->click();
    }
  });
  user.start();

  w.bn_Connect_AuthClick();
  user.stop();

  EXPECT_FALSE(pressed);
  EXPECT_EQ(CountLog("Begin Connect"), 1);
}

}  // namespace
