/*
 * Runs the main window's farm-list exchange against a scripted fake farm server and checks what
 * reaches the fields, the grid, the stored list files and the log. The fixture points HOME and a
 * test directory variable at temporary directories and sets a main log so the log front end feeds
 * AllLogLines. Make sets short time-outs and turns off the automatic timers, so each test calls
 * RefreshServerList or Read_V001C003_file itself. A refresh sends the V001C003 command first, and
 * when that reply is not a complete list it sends the V001C001 command. A complete reply ends with
 * an EOF line and is written to a list file. Later tests cover the refresh timer's countdown and
 * images, the load-balancing check boxes and the first-time server panel.
 */
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_farm_server.h"
#include "fixtures/refusing_port.h"
#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "platform/clock.h"
#include "platform/tcp_client.h"
#include "qt_test_app.h"
#include "session/gui/app.h"
#include "session/main_window.h"

namespace {

using kxtest::FakeFarmServer;
using kxtest::FarmReplyText;

// A farm reply starts with a header of farm address, two ports, preferred server and domain. One
// row per server follows, with address, three ports and name, and the last port lands in grid
// column 4, the port a refresh connects to. EOF ends the reply.
const std::vector<std::string> kGoodList = {
    "farm.example.com 3389 3391 TS02 CORP",
    "10.0.0.1 3389 3391 3390 TS01",
    "10.0.0.2 3389 3391 3390 TS02",
    "EOF",
};
// The same list as the stored file holds it: each line followed by an empty line, and a newline
// after EOF.
const char kGoodListFile[] =
    "farm.example.com 3389 3391 TS02 CORP\n\n10.0.0.1 3389 3391 3390 TS01\n\n10.0.0.2 3389 3391 3390 TS02\n\nEOF\n";

// Every line the log front end shows (the window's list keeps only the last 1000).
class AllLogLines : public LogListSink {
 public:
  void AddLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// A clock whose sleeps pass 1 ms of real time while they advance it by
// their whole length: a 30 s wait takes a fraction of a second, and events
// still get their turn.
class CrawlingClock : public platform::ManualClock {
 public:
  void SleepMs(int64_t ms) override {
    QThread::msleep(1);
    Advance(ms);
  }
};

class FarmListWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::QtApp();
    state_ = std::make_unique<kxtest::ProgramState>();
    // HOME decides where the app's list files go (see AppFile), and KXFARM_TEST_DIR is what the
    // %KXFARM_TEST_DIR% arguments in later tests expand to.
    state_->SetEnv("HOME", home_.path());
    state_->SetEnv("KXFARM_TEST_DIR", files_.path());
    SetProgramDirForTests(program_.path());
    // The log front end writes (and feeds the log list) only with a main log.
    SetMainLogFile(std::make_unique<TLogFile>(logDir_.file("main.log"), 2000));
  }

  void TearDown() override {
    // The refresh timer is stopped before the window is destroyed, and the window goes before the
    // program state, the reverse of their creation.
    if (window_) {
      window_->Timer_RefreshServerList->SetEnabled(false);
      window_.reset();
    }
    state_.reset();
  }

  // Builds a fresh window, replacing any earlier one. It uses 2 s connect and read limits, a 5 s
  // overall wait and no minimum wait. Load balancing is on, the gateway and hostname asking are
  // off, and the grid has two rows of five columns whose row 1 the tests fill with GridRow.
  Tform_XClient& Make(std::vector<std::string> args = {}) {
    window_ = std::make_unique<Tform_XClient>(std::move(args));
    SetLogListSink(&log_);
    Tform_XClient& w = *window_;
    EXPECT_NE(w.ServerListClient, nullptr);
    w.ServerListClient->SetConnectTimeout(2000);
    w.ServerListClient->SetReadTimeout(2000);
    w.ServerListWaitLimitMs = 5000;
    w.ServerListMinWaitMs = 0;
    w.Timer_AutoClose->SetEnabled(false);
    w.cb_DoLoadBalancing->setChecked(true);
    w.cb_DoSSLGateway->setChecked(false);
    w.cb_DoAskLoadBalancingHostname->setChecked(false);
    w.rb_SingleConnectionUsage->setChecked(true);
    w.Edit_UserName_Auth->setText("bob");
    w.StringGrid_Servers_FarmInfo->SetColCount(5);
    w.StringGrid_Servers_FarmInfo->SetRowCount(2);
    // The tests ask the farm themselves.
    w.Timer_RefreshServerList->SetEnabled(false);
    w.Timer_RefreshServerList->SetTag(0);
    return w;
  }

  // The window with the exchange's own 30 s limits, asking the farm in row 1.
  Tform_XClient& MakeWithTheRealLimits(const FakeFarmServer& farm) {
    Tform_XClient& w = Make();
    w.ServerListClient->SetReadTimeout(30000);
    w.ServerListWaitLimitMs = 30000;
    GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));
    return w;
  }

  // Writes name, address and load-balancing port into columns 0, 1 and 4, growing the grid when
  // the row does not exist yet. Columns 2 and 3 keep whatever they held.
  static void GridRow(Tform_XClient& w, int row, const std::string& name, const std::string& ip,
                      const std::string& lbPort) {
    KxStringGrid* g = w.StringGrid_Servers_FarmInfo;
    if (g->RowCount() <= row) g->SetRowCount(row + 1);
    g->SetCell(0, row, QString::fromStdString(name));
    g->SetCell(1, row, QString::fromStdString(ip));
    g->SetCell(4, row, QString::fromStdString(lbPort));
  }

  std::string Cell(Tform_XClient& w, int col, int row) {
    return w.StringGrid_Servers_FarmInfo->Cell(col, row).toStdString();
  }

  // Counts log lines containing the text, so a test can require a message once, or twice when both
  // commands were tried.
  int Logged(const std::string& text) const {
    int n = 0;
    for (const auto& line : log_.lines) n += line.find(text) != std::string::npos;
    return n;
  }

  // Stored lists live under HOME/rdpAppDir, named by the two list-form helpers.
  std::string AppFile(const std::string& name) const { return home_.path() + "/rdpAppDir/" + name; }
  std::string V3File() const { return AppFile(GetFarmListV001C003FileName()); }
  std::string V1File() const { return AppFile(GetFarmListV001C001FileName()); }
  void WriteAppFile(const std::string& name, const std::string& content) const {
    home_.write("rdpAppDir/" + name, content);
  }

  kxtest::TempDir home_, program_, files_, logDir_;
  AllLogLines log_;
  std::unique_ptr<Tform_XClient> window_;
  std::unique_ptr<kxtest::ProgramState> state_;
};

TEST_F(FarmListWindow, ListWithHeaderFillsFieldsGridAndFile) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  Tform_XClient& w = Make();
  // A stale older-form file is planted to show that a complete new-form list removes it.
  WriteAppFile(GetFarmListV001C001FileName(), "old\nEOF\n");
  GridRow(w, 1, "TS02", "127.0.0.1", std::to_string(farm.Port()));
  // Row 1 is selected while it names TS02. The new list puts TS02 in row 2, and the selection
  // follows the name there.
  w.StringGrid_Servers_FarmInfo->SetRow(1);

  w.RefreshServerList("1");

  // Exactly one request is sent: the command, the user name and CRLF. There is no fallback because
  // the reply ended with EOF.
  EXPECT_EQ(farm.Requests(), (std::vector<std::string>{"V001C003bob\r\n"}));
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_TRUE(w.ServerListDone);
  EXPECT_FALSE(w.ServerListRefreshBusy);
  EXPECT_EQ(w.FarmAddress, "farm.example.com");
  EXPECT_EQ(w.FarmRdpPort, "3389");
  EXPECT_EQ(w.FarmVeloxPort, "3391");
  // The header's fourth and fifth fields fill the preferred-server and domain labels on both tabs,
  // and the domain edit too.
  EXPECT_EQ(w.Label_value_PreferredServer_Auth->text().toStdString(), "TS02");
  EXPECT_EQ(w.label_value_PreferredServer_FarmInfo->text().toStdString(), "TS02");
  EXPECT_EQ(w.label_value_Domain_FarmInfo->text().toStdString(), "CORP");
  EXPECT_EQ(w.Label_value_PreferredDomain_Auth->text().toStdString(), "CORP");
  EXPECT_EQ(w.Edit_Domain_Auth->text().toStdString(), "CORP");
  // The list's two servers take rows 1 and 2, so the count is 3.
  ASSERT_EQ(w.StringGrid_Servers_FarmInfo->RowCount(), 3);
  EXPECT_EQ(Cell(w, 0, 1), "TS01");
  EXPECT_EQ(Cell(w, 1, 1), "10.0.0.1");
  EXPECT_EQ(Cell(w, 2, 1), "3389");
  EXPECT_EQ(Cell(w, 3, 1), "3391");
  EXPECT_EQ(Cell(w, 4, 1), "3390");
  EXPECT_EQ(Cell(w, 0, 2), "TS02");
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->Row(), 2);  // the chosen server stays chosen
  EXPECT_EQ(kxtest::ReadFile(V3File()), kGoodListFile);
  EXPECT_FALSE(kxtest::FileExists(V1File()));
  // The list is written through a .tmp file, which must be gone afterwards, with the file handle
  // closed.
  EXPECT_FALSE(kxtest::FileExists(V3File() + ".tmp"));
  EXPECT_FALSE(w.ServerListFileOpen);
  EXPECT_EQ(Logged("did supply a list."), 1);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
  EXPECT_TRUE(w.bn_Close_Auth->isEnabled());

  // The stored list reads back the same.
  w.FarmAddress.clear();
  // The values are cleared first so they can only come back from the stored file.
  w.ServerListComplete = false;
  w.Edit_Domain_Auth->clear();
  w.Read_V001C003_file("", false);
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.FarmAddress, "farm.example.com");
  EXPECT_EQ(w.Edit_Domain_Auth->text().toStdString(), "");  // SetDomain false
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->RowCount(), 3);
  EXPECT_EQ(Logged("End Read_V001C003_file: true"), 1);
}

TEST_F(FarmListWindow, FallsBackToTheOlderList) {
  FakeFarmServer farm;
  // The first reply has a line but no EOF, so the window falls back to the older command, which
  // the second script answers.
  farm.Script({"partial\r\n"});  // closed without "EOF"
  farm.Script({FarmReplyText({"old form", "EOF"})});
  Tform_XClient& w = Make();
  WriteAppFile(GetFarmListV001C003FileName(), "x\nEOF\n");
  // Old values are planted to show that the older form clears the farm fields, puts "..." in the
  // domain label and leaves the grid with one empty row.
  w.FarmAddress = "old";
  w.FarmRdpPort = "1";
  w.label_value_Domain_FarmInfo->setText("D");
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));

  w.RefreshServerList("2");

  EXPECT_EQ(farm.Requests(), (std::vector<std::string>{"V001C003bob\r\n", "V001C001bob\r\n"}));
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.FarmAddress, "");
  EXPECT_EQ(w.FarmRdpPort, "");
  EXPECT_EQ(w.label_value_Domain_FarmInfo->text().toStdString(), "...");
  ASSERT_EQ(w.StringGrid_Servers_FarmInfo->RowCount(), 2);
  EXPECT_EQ(Cell(w, 0, 1), "");
  EXPECT_EQ(Cell(w, 1, 1), "");
  // The older list is stored in its own file in the same blank-line form, and the new-form file
  // planted above is removed.
  EXPECT_EQ(kxtest::ReadFile(V1File()), "old form\n\nEOF\n");
  EXPECT_FALSE(kxtest::FileExists(V3File()));
}

TEST_F(FarmListWindow, EofInsideAServerNameEndsTheList) {
  FakeFarmServer farm;
  // Over the network, a line holding EOF anywhere ends the list and is itself kept as a row. GEOFF
  // stays in row 1, and the TS02 line after it is dropped.
  farm.Script({FarmReplyText({"farm 3389 3391 P D", "10.0.0.1 3389 3391 3390 GEOFF", "10.0.0.2 3389 3391 3390 TS02",
                              "EOF"})});
  Tform_XClient& w = Make();
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));

  w.RefreshServerList("1");

  EXPECT_TRUE(w.ServerListComplete);
  ASSERT_EQ(w.StringGrid_Servers_FarmInfo->RowCount(), 2);
  EXPECT_EQ(Cell(w, 0, 1), "GEOFF");
  EXPECT_EQ(w.ServerListLines.back(), "10.0.0.1 3389 3391 3390 GEOFF");
}

TEST_F(FarmListWindow, CloseWithoutEofKeepsTheStoredList) {
  FakeFarmServer farm;
  // Neither reply ends with EOF before the farm closes, so both attempts log the close as a TCP
  // error.
  farm.Script({"farm 1 2 3 4\r\n10.0.0.1 1 2 3 A\r\n"});
  farm.Script({"farm 1 2 3 4\r\n"});
  Tform_XClient& w = Make();
  // With hostname asking on, the failure shows the first-time panel in place of the user panel.
  w.cb_DoAskLoadBalancingHostname->setChecked(true);
  WriteAppFile(GetFarmListV001C003FileName(), "keep me\nEOF\n");
  w.FarmAddress = "old";
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));

  w.RefreshServerList("1");

  EXPECT_FALSE(w.ServerListComplete);
  EXPECT_TRUE(w.ServerListDone);
  // -10 starts the error animation (ErrorAnimationLastsFiveSeconds shows how it depends on the
  // timer interval).
  EXPECT_EQ(w.BusyImageState, -10);
  EXPECT_EQ(Logged("Excp CDCTF Read 5: Connection Closed Gracefully."), 2);
  EXPECT_EQ(Logged("Load Balancing: TCP error"), 2);
  EXPECT_EQ(w.FarmAddress, "old");
  // The stored list is untouched, and neither form leaves a temporary file.
  EXPECT_EQ(kxtest::ReadFile(V3File()), "keep me\nEOF\n");
  EXPECT_FALSE(kxtest::FileExists(V3File() + ".tmp"));
  EXPECT_FALSE(kxtest::FileExists(V1File() + ".tmp"));
  EXPECT_FALSE(w.panel_AskFirstTime->isHidden());
  EXPECT_TRUE(w.Panel_UserPswDomain->isHidden());
}

// A farm that accepts and stays silent: the exchange waits in short slices
// while the window's events run, and each of the two requests ends by
// time-out after the 30 s limit, not as a TCP error.
TEST_F(FarmListWindow, SilenceEndsByTimeOutWhileTheWindowWorks) {
  FakeFarmServer farm;
  // Two silent scripts, one for each command.
  farm.Script({"", false});
  farm.Script({"", false});
  Tform_XClient& w = MakeWithTheRealLimits(farm);
  CrawlingClock clock;
  platform::ScopedClock scoped(&clock);
  int eventsDuringExchange = 0;
  QTimer events;
  events.setInterval(5);
  // Counts timer ticks seen while the refresh is busy, which proves the window's events keep
  // running during the exchange.
  QObject::connect(&events, &QTimer::timeout, [&] { eventsDuringExchange += w.ServerListRefreshBusy; });
  events.start();
  const int64_t begin = clock.NowMs();

  w.RefreshServerList("1");

  events.stop();
  // Two requests, each ending at the 30 s limit, move the crawling clock by at least 60000 ms.
  EXPECT_GE(clock.NowMs() - begin, 60000);
  EXPECT_EQ(farm.WaitForRequests(2).size(), 2u);
  EXPECT_GT(eventsDuringExchange, 0);
  EXPECT_FALSE(w.ServerListComplete);
  EXPECT_EQ(Logged("Excp CDCTF Read 5"), 0);
  EXPECT_EQ(Logged("Load Balancing: TCP error"), 0);
  EXPECT_EQ(w.BusyImageState, 1);  // the busy animation, not the error one
  // Each timed-out request logs a disconnect rather than a TCP error.
  EXPECT_EQ(Logged("Load Balancing: disconnected"), 2);
  EXPECT_FALSE(w.ServerListClient->Connected());
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
}

// A close request (what SIGTERM sends) ends a waiting exchange at once.
TEST_F(FarmListWindow, ClosingEndsAWaitingExchange) {
  FakeFarmServer farm;
  farm.Script({"", false});
  Tform_XClient& w = MakeWithTheRealLimits(farm);
  CrawlingClock clock;
  platform::ScopedClock scoped(&clock);
  // The close comes 20 ms of real time into the wait. The refresh must return with the clean-up
  // done, well before one 30 s limit passes on the fake clock.
  QTimer::singleShot(20, &w, [&] { w.close(); });
  const int64_t begin = clock.NowMs();

  w.RefreshServerList("1");

  EXPECT_TRUE(w.CloseCleanupDone);
  EXPECT_LT(clock.NowMs() - begin, 30000);
  EXPECT_FALSE(w.ServerListComplete);
  EXPECT_EQ(Logged("Excp CDCTF Read 5"), 0);
}

// Bytes of a farm reach the log, the labels and the grid with control
// characters and broken UTF-8 escaped.
TEST_F(FarmListWindow, ControlBytesOfTheFarmAreEscaped) {
  FakeFarmServer farm;
  // The header carries an escape sequence, and the row carries a NUL (hence the explicit length of
  // 30) and bytes that are not valid UTF-8.
  farm.Script({FarmReplyText({"farm.example.com 3389 3391 TS\x1B[2J CORP",
                              std::string("10.0.0.1 3389 3391 3390 N\0UL\xFF\xC3", 30), "EOF"})});
  Tform_XClient& w = Make();
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));

  w.RefreshServerList("1");

  ASSERT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.Label_value_PreferredServer_Auth->text().toStdString(), "TS\\x1B[2J");
  EXPECT_EQ(w.label_value_PreferredServer_FarmInfo->text().toStdString(), "TS\\x1B[2J");
  // Each such byte becomes a backslash, an x and two upper-case hex digits.
  EXPECT_EQ(Cell(w, 0, 1), "N\\x00UL\\xFF\\xC3");
  EXPECT_EQ(Logged("farm.example.com 3389 3391 TS\\x1B[2J CORP"), 1);
  EXPECT_EQ(Logged("10.0.0.1 3389 3391 3390 N\\x00UL\\xFF\\xC3"), 1);
  // No log line may keep a byte below 0x20, DEL or 0xFF after escaping.
  for (const std::string& line : log_.lines) {
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_FALSE(b < 0x20 || b == 0x7F || b == 0xFF) << line;
    }
  }
}

// An empty preferred-server or domain field shows as empty; "..." only
// stands for a list that gives no header.
TEST_F(FarmListWindow, EmptyHeaderFieldsShowEmpty) {
  Tform_XClient& w = Make();
  // The header ends in two blanks, so the preferred-server and domain fields are present but
  // empty.
  WriteAppFile(GetFarmListV001C003FileName(), "farm 3389 3391  \n10.0.0.1 3389 3391 3390 S1\nEOF\n");
  w.Read_V001C003_file("", true);
  ASSERT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.FarmAddress, "farm");
  for (QLabel* label : {w.Label_value_PreferredServer_Auth, w.label_value_PreferredServer_FarmInfo,
                        w.Label_value_PreferredDomain_Auth, w.label_value_Domain_FarmInfo})
    EXPECT_EQ(label->text().toStdString(), "") << label->objectName().toStdString();
}

TEST_F(FarmListWindow, RefusedConnectionTriesBothCommands) {
  Tform_XClient& w = Make();
  // A port that refuses: both commands try it and each logs a connect and a refusal. The error
  // also reaches the first-time panel's label while the panel stays hidden.
  const kxtest::RefusingPort refusing;
  const uint16_t port = refusing.Port();
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(port));

  w.RefreshServerList("1");

  EXPECT_FALSE(w.ServerListComplete);
  EXPECT_EQ(Logged("Connect to 127.0.0.1:" + std::to_string(port) + " for the load balancing list"), 2);
  EXPECT_EQ(Logged("Connect error: Connection refused."), 2);
  EXPECT_EQ(w.LabelInfo_EnterAnServerForTheFarm_AskFirstTime->text().toStdString(),
            "Connect error: Connection refused.");
  EXPECT_FALSE(w.panel_AskFirstTime->isVisibleTo(&w));  // asking is off
}

TEST_F(FarmListWindow, OverLongRepliesAreRefused) {
  FakeFarmServer farm;
  farm.Script({std::string(20000, 'x'), false});  // one piece without CR
  farm.Script({std::string(5000, '\n') + "\r", false});  // one short piece of 5000 lines
  Tform_XClient& w = Make();
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));

  w.RefreshServerList("1");

  EXPECT_FALSE(w.ServerListComplete);
  // The first reply breaks the line-length limit and the second the limit on the number of lines.
  // The kept lines stay at or below 4096, and no file of either form is stored.
  EXPECT_EQ(Logged("Excp CDCTF Read 5: Max line length exceeded."), 1);
  EXPECT_EQ(Logged("Excp CDCTF Read 5: Farm list too long."), 1);
  EXPECT_LE(w.ServerListLines.size(), 4096u);
  EXPECT_FALSE(kxtest::FileExists(V3File()));
  EXPECT_FALSE(kxtest::FileExists(V1File()));
  EXPECT_FALSE(kxtest::FileExists(V3File() + ".tmp"));
  EXPECT_FALSE(kxtest::FileExists(V1File() + ".tmp"));
}

TEST_F(FarmListWindow, RowsWithoutAValidHostAndPortAreNeverAsked) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  Tform_XClient& w = Make();
  const std::string port = std::to_string(farm.Port());
  // Ports 0, 65535 and abc, an address that looks like an option and one with a shell separator
  // are all skipped. Only row 6 reaches the farm, and only the option-like address is logged as
  // not a valid host.
  GridRow(w, 1, "A", "127.0.0.1", "0");
  GridRow(w, 2, "B", "127.0.0.1", "65535");
  GridRow(w, 3, "C", "127.0.0.1", "abc");
  GridRow(w, 4, "D", "-oProxyCommand=x", port);
  GridRow(w, 5, "E", "127.0.0.1;reboot", port);
  GridRow(w, 6, "F", "127.0.0.1", port);

  w.RefreshServerList("1");

  EXPECT_EQ(Logged("for the load balancing list"), 1);
  EXPECT_EQ(farm.Accepted(), 1u);
  EXPECT_EQ(Logged("not a valid host: -oProxyCommand=x"), 1);
  EXPECT_TRUE(w.ServerListComplete);
}

TEST_F(FarmListWindow, InvalidAddressIsRefusedByTheExchange) {
  Tform_XClient& w = Make();
  // ConnectForServerList checks the address itself: a host name with a blank is refused with a
  // message, the exchange is marked done and Connect is enabled again.
  w.ConnectForServerList("host name", 3390, "V001C003");
  EXPECT_EQ(w.LabelInfo_EnterAnServerForTheFarm_AskFirstTime->text().toStdString(),
            "Connect error: Invalid host name or port.");
  EXPECT_TRUE(w.ServerListDone);
  EXPECT_TRUE(w.bn_Connect_Auth->isEnabled());
}

TEST_F(FarmListWindow, ListFileFromArgumentTwoWrittenAndReadBack) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  // The entry at index 1 names the list file, with %KXFARM_TEST_DIR% expanded from the
  // environment. It replaces the app-directory file for writing and wins over the path passed to
  // Read_V001C003_file.
  const std::vector<std::string> args = {"", "%KXFARM_TEST_DIR%/list2.txt"};
  {
    // The block ends the use of the first window before the second Make replaces it.
    Tform_XClient& w = Make(args);
    GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));
    w.RefreshServerList("1");
    EXPECT_TRUE(w.ServerListComplete);
  }
  EXPECT_EQ(kxtest::ReadFile(files_.file("list2.txt")), kGoodListFile);
  EXPECT_FALSE(kxtest::FileExists(V3File()));

  Tform_XClient& again = Make(args);
  again.Read_V001C003_file(AppFile("other.txt"), true);
  EXPECT_EQ(Logged("File: " + files_.file("list2.txt")), 1);
  EXPECT_TRUE(again.ServerListComplete);
  EXPECT_EQ(again.FarmAddress, "farm.example.com");
  EXPECT_EQ(again.Edit_Domain_Auth->text().toStdString(), "CORP");
}

TEST_F(FarmListWindow, ListFileFromArgumentFourWhenTwoIsMissing) {
  files_.write("list4.txt", "farm4 3389 0 P4 DOM4\n10.0.0.3 3389 0 3390 GEOFF\n10.0.0.4 3389 0 3390 S4\nEOF\n");
  // The file at index 1 does not exist, so the one at index 3 is read instead, and its Velox port
  // of 0 is kept as given.
  Tform_XClient& w = Make({"", "%KXFARM_TEST_DIR%/missing.txt", "", "%KXFARM_TEST_DIR%/list4.txt"});
  w.Read_V001C003_file("", true);
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.FarmAddress, "farm4");
  EXPECT_EQ(w.FarmVeloxPort, "0");
  EXPECT_EQ(Cell(w, 0, 1), "GEOFF");  // a name holding "eof" hides no row of a stored list
  EXPECT_EQ(Cell(w, 0, 2), "S4");
}

TEST_F(FarmListWindow, ListFileBesideTheChosenConnection) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  farm.Script({FarmReplyText(kGoodList)});
  Tform_XClient& w = Make();
  files_.write("conns/Work.rdp", "");
  // Multiple usage with the folder of the settings: the folder is listed and Work opened.
  SetMultipleConnectionsSetting(true, files_.file("conns"));
  w.rb_MultipleConnectionUsage->setChecked(true);
  ASSERT_EQ(w.cmbx_FolderMultipleConnectionsRDPFiles->currentText().toStdString(), "Work");
  w.cb_DoLoadBalancing->setChecked(true);  // the file had no load balancing
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));

  w.RefreshServerList("1");
  EXPECT_EQ(kxtest::ReadFile(files_.file("conns/Work." + GetFarmListV001C003FileName())), kGoodListFile);

  // No connection chosen: the list is received but not stored.
  w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(-1);
  // The previous refresh rebuilt the grid, so it is cut back to two rows and row 1 is pointed at
  // the fake farm again.
  w.StringGrid_Servers_FarmInfo->SetRowCount(2);
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));
  w.RefreshServerList("1");
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_FALSE(kxtest::FileExists(V3File()));
}

TEST_F(FarmListWindow, StoredListsThatCannotBeUsed) {
  Tform_XClient& w = Make();
  w.FarmAddress = "keep";
  // With no file the miss is logged, and the old farm address is kept.
  w.Read_V001C003_file("", true);
  EXPECT_EQ(Logged("File does not exist: " + V3File()), 1);
  EXPECT_EQ(w.FarmAddress, "keep");

  // Without "EOF" the list is not taken.
  WriteAppFile(GetFarmListV001C003FileName(), "farm 3389 3391 P D\n10.0.0.1 1 2 3 A\n");
  w.Read_V001C003_file("", true);
  EXPECT_FALSE(w.ServerListComplete);
  EXPECT_EQ(w.FarmAddress, "keep");

  // Values of the header that fail their checks stay out of the fields.
  WriteAppFile(GetFarmListV001C003FileName(), "-oProxyCommand=x 3389 70000 P -dBAD\nEOF\n");
  w.Read_V001C003_file("", true);
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.FarmAddress, "");
  // 3389 passes. 70000 is out of the port range, and the option-like address and the domain
  // starting with a dash are refused.
  EXPECT_EQ(w.FarmRdpPort, "3389");
  EXPECT_EQ(w.FarmVeloxPort, "");
  EXPECT_EQ(w.Edit_Domain_Auth->text().toStdString(), "");
  EXPECT_EQ(w.Label_value_PreferredDomain_Auth->text().toStdString(), "");
  EXPECT_EQ(Logged("farm address is not a valid host"), 1);

  // The farm's texts are never taken as rich text.
  WriteAppFile(GetFarmListV001C003FileName(), "farm 3389 3391 <b>P</b> D\nEOF\n");
  w.Read_V001C003_file("", true);
  EXPECT_EQ(w.Label_value_PreferredServer_Auth->text().toStdString(), "<b>P</b>");
  EXPECT_EQ(w.Label_value_PreferredServer_Auth->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.label_value_PreferredServer_FarmInfo->textFormat(), Qt::PlainText);

  // A header without a blank: no farm values, the rows still come.
  WriteAppFile(GetFarmListV001C003FileName(), "farmonly\n10.0.0.1 3389 3391 3390 S1\nEOF\n");
  w.FarmAddress = "x";
  w.Read_V001C003_file("", true);
  // A header without a blank gives no farm values: the address is cleared and the label shows
  // "...", yet the server rows are still read.
  EXPECT_EQ(w.FarmAddress, "");
  EXPECT_EQ(w.label_value_PreferredServer_FarmInfo->text().toStdString(), "...");
  EXPECT_EQ(Cell(w, 0, 1), "S1");
}

TEST_F(FarmListWindow, TimerCountsDownAndRefreshesOnlyWhileVisible) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  farm.Script({FarmReplyText(kGoodList)});
  Tform_XClient& w = Make();
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));
  KxTimer* t = w.Timer_RefreshServerList;

  // Hidden: a request counts down to 0 without effect, and nothing is due.
  w.LastServerListRefresh = 0;
  // While hidden, three ticks bring a tag of 2 down to 0 without a request, and a last refresh at
  // time 0 makes none due.
  t->SetTag(2);
  w.Timer_RefreshServerListTimer(t);
  w.Timer_RefreshServerListTimer(t);
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(t->Tag(), 0);
  EXPECT_EQ(farm.Accepted(), 0u);

  // Once visible, a tick right after a refresh with tag 0 sends nothing, but a tag of 2 refreshes
  // on the next tick.
  w.FirstShowDone = true;
  w.show();
  w.LastServerListRefresh = platform::NowMs();
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(farm.Accepted(), 0u);
  t->SetTag(2);
  w.Timer_RefreshServerListTimer(t);  // 2 -> 1: refresh
  EXPECT_EQ(farm.Accepted(), 1u);
  EXPECT_TRUE(w.ServerListComplete);
  // Due by time: 300000 ms after the last refresh.
  w.StringGrid_Servers_FarmInfo->SetRowCount(2);
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));
  // Backdating the last refresh by 300000 ms makes one due without any tag.
  w.LastServerListRefresh = platform::NowMs() - 300000;
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(farm.Accepted(), 2u);
  w.hide();
}

TEST_F(FarmListWindow, TimerShowsTheBusyAndErrorImages) {
  Tform_XClient& w = Make();
  KxTimer* t = w.Timer_RefreshServerList;
  // One character per busy image and one for the error image: B or E when shown, - when hidden.
  auto shown = [&] {
    std::string s;
    for (QLabel* l : w.image_busy) s += l->isHidden() ? '-' : 'B';
    s += w.images_error->isHidden() ? '-' : 'E';
    return s;
  };
  w.LastServerListRefresh = platform::NowMs();
  w.BusyImageState = 0;
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(shown(), "B-----");
  EXPECT_EQ(w.BusyImageState, 0);  // not connected: stays idle

  // A tick shows the busy image at index BusyImageState and then advances it. 3 shows index 3 and
  // becomes 4, and 4 wraps to 0 when idle but to 1 while a refresh runs.
  w.BusyImageState = 3;
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(shown(), "---B--");
  EXPECT_EQ(w.BusyImageState, 4);
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(shown(), "----B-");
  EXPECT_EQ(w.BusyImageState, 0);
  w.BusyImageState = 4;
  w.ServerListRefreshBusy = true;
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(w.BusyImageState, 1);  // wraps while a refresh runs
  w.ServerListRefreshBusy = false;

  // Negative states show the error image and count up, so -2 is back at 0 after two ticks.
  w.BusyImageState = -2;
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(shown(), "-----E");
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(w.BusyImageState, 0);

  // With load balancing off, every image is hidden.
  w.cb_DoLoadBalancing->setChecked(false);
  w.Timer_RefreshServerListTimer(t);
  EXPECT_EQ(shown(), "------");
}

TEST_F(FarmListWindow, ErrorAnimationLastsFiveSeconds) {
  Tform_XClient& w = Make();
  // The start count follows the timer interval: -10 as built, and -5 once the interval is 1000 ms.
  w.HandleServerListTcpError();
  EXPECT_EQ(w.BusyImageState, -10);
  EXPECT_TRUE(w.ServerListDone);
  w.Timer_RefreshServerList->SetInterval(1000);
  w.HandleServerListTcpError();
  EXPECT_EQ(w.BusyImageState, -5);
}

TEST_F(FarmListWindow, LoadBalancingCheckBox) {
  Tform_XClient& w = Make();
  w.cb_DoLoadBalancing->setChecked(true);
  // The handler reads the check box's state, so each setChecked is followed by an explicit click
  // call.
  w.cb_DoLoadBalancingClick();
  EXPECT_TRUE(w.Timer_RefreshServerList->Enabled());
  EXPECT_EQ(w.Timer_RefreshServerList->Tag(), 3);
  EXPECT_TRUE(w.bn_GetList->isEnabled());
  EXPECT_TRUE(w.cb_DoAskLoadBalancingHostname->isEnabled());
  EXPECT_FALSE(w.bn_OtherFarm_Auth->isHidden());
  EXPECT_TRUE(w.Edit_Domain_Auth->isHidden());
  EXPECT_TRUE(w.Edit_Host_Auth->isHidden());
  EXPECT_FALSE(w.Panel_PreferredServerDomain_Auth->isHidden());
  EXPECT_TRUE(w.cb_DoVelox->isChecked());
  EXPECT_FALSE(w.cb_DoVelox->isEnabled());

  // The first-time panel and the error image are shown first so that turning load balancing off is
  // seen to hide both.
  w.ShowAskFirstTimePanel();
  w.images_error->show();
  w.cb_DoLoadBalancing->setChecked(false);
  w.cb_DoLoadBalancingClick();
  EXPECT_FALSE(w.Timer_RefreshServerList->Enabled());
  EXPECT_TRUE(w.images_error->isHidden());
  EXPECT_TRUE(w.panel_AskFirstTime->isHidden());
  EXPECT_FALSE(w.Panel_UserPswDomain->isHidden());
  EXPECT_FALSE(w.Edit_Host_Auth->isHidden());
  EXPECT_FALSE(w.Edit_Domain_Auth->isHidden());
  EXPECT_TRUE(w.cb_DoVelox->isEnabled());
  EXPECT_FALSE(w.bn_GetList->isEnabled());

  // With the SSL gateway the farm is not asked.
  w.cb_DoSSLGateway->setChecked(true);
  w.cb_DoLoadBalancing->setChecked(true);
  w.cb_DoLoadBalancingClick();
  EXPECT_FALSE(w.Timer_RefreshServerList->Enabled());
  EXPECT_FALSE(w.Edit_Host_Auth->isHidden());
  EXPECT_TRUE(w.bn_OtherFarm_Auth->isHidden());
  EXPECT_FALSE(w.cb_DoAskLoadBalancingHostname->isEnabled());

  // Clicking hostname asking while the gateway is on hides the first-time panel again.
  w.ShowAskFirstTimePanel();
  w.cb_DoAskLoadBalancingHostnameClick();
  EXPECT_TRUE(w.panel_AskFirstTime->isHidden());
  EXPECT_TRUE(w.bn_OtherFarm_Auth->isHidden());
}

TEST_F(FarmListWindow, TagRequests) {
  Tform_XClient& w = Make();
  KxTimer* t = w.Timer_RefreshServerList;
  t->SetTag(0);
  // The list button sets tag 2, and clearing the user name sets tag 3 and empties the password.
  // With the gateway on, neither sets a tag and the password stays.
  w.bn_GetListClick();
  EXPECT_EQ(t->Tag(), 2);

  w.Edit_Password_Auth->setText("secret");
  w.Edit_UserName_Auth->clear();
  w.Edit_UserName_AuthChange();
  EXPECT_EQ(t->Tag(), 3);
  EXPECT_TRUE(w.Edit_Password_Auth->text().isEmpty());

  w.Edit_Password_Auth->setText("secret");
  w.Edit_UserName_Auth->setText("bob");
  w.cb_DoSSLGateway->setChecked(true);
  t->SetTag(0);
  w.Edit_UserName_AuthChange();
  w.bn_GetListClick();
  EXPECT_EQ(t->Tag(), 0);
  EXPECT_EQ(w.Edit_Password_Auth->text().toStdString(), "secret");
}

TEST_F(FarmListWindow, AskFirstTimePanel) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  Tform_XClient& w = Make();
  w.bn_OtherFarm_AuthClick();
  EXPECT_FALSE(w.panel_AskFirstTime->isHidden());
  EXPECT_TRUE(w.Panel_UserPswDomain->isHidden());
  EXPECT_TRUE(w.bn_OkFirstTimeServer_AskFirstTime->isDefault());

  // Every bad port keeps the OK button enabled and reaches no farm.
  for (const char* bad : {"abc", "0", "65535", "1234567"}) {
    w.edit_FirstTimeServerAddress_AskFirstTime->setText("127.0.0.1");
    w.edit_FirstTimeServerPort_AskFirstTime->setText(bad);
    w.bn_OkFirstTimeServer_AskFirstTimeClick();
    EXPECT_TRUE(w.bn_OkFirstTimeServer_AskFirstTime->isEnabled());
  }
  EXPECT_EQ(farm.Accepted(), 0u);
  EXPECT_EQ(Logged("for the load balancing list"), 0);

  // A leftover error state and an older-form list file are set up so a successful answer can be
  // seen to reset the state to 0 and remove the file.
  w.BusyImageState = -3;
  const std::string oldList = V1File();
  {
    std::FILE* f = std::fopen(oldList.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  w.edit_FirstTimeServerPort_AskFirstTime->setText(QString::number(farm.Port()));
  w.bn_OkFirstTimeServer_AskFirstTimeClick();
  EXPECT_TRUE(w.ServerListComplete);
  EXPECT_EQ(w.BusyImageState, 0);
  EXPECT_TRUE(w.panel_AskFirstTime->isHidden());
  EXPECT_FALSE(w.Panel_UserPswDomain->isHidden());
  EXPECT_TRUE(w.bn_Connect_Auth->isDefault());
  EXPECT_EQ(w.FarmAddress, "farm.example.com");
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->RowCount(), 3);
  EXPECT_TRUE(w.bn_OkFirstTimeServer_AskFirstTime->isEnabled());
  EXPECT_FALSE(kxtest::FileExists(oldList));  // the other form's list is gone after a complete one
}

TEST_F(FarmListWindow, EmptyUserNameTakesTheLoginName) {
  FakeFarmServer farm;
  farm.Script({FarmReplyText(kGoodList)});
  Tform_XClient& w = Make();
  // With no user name, the field takes the login name, which is then sent after the command and
  // logged once.
  w.Edit_UserName_Auth->clear();
  GridRow(w, 1, "A", "127.0.0.1", std::to_string(farm.Port()));
  w.RefreshServerList("1");
  const std::string user = w.Edit_UserName_Auth->text().toStdString();
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(farm.Requests(), (std::vector<std::string>{"V001C003" + user + "\r\n"}));
  EXPECT_EQ(Logged("Load Balancing: send command: V001C003" + user), 1);
}

}  // namespace
