/*
 * Tests of the main window's periodic work tick: printing queued files through a fake lpr,
 * reporting tunnel errors, opening the printer dialog on the server's request, handling delete
 * requests handed over by the relay, and running sessions with a fake RDP program. The WorkTimer
 * fixture builds on WindowFixture. It replaces the dialog layer with a scripted recorder, records
 * tunnel stop calls in stops_, and points keymap lookups at the test home. Tests either call
 * Tick() to run the logging timer's handler one step at a time, or enable the real timers and play
 * the server side from QTimer lambdas while bn_Connect_AuthClick runs its session loop. WaitUntil
 * pumps GUI events while child processes finish.
 */
#include "session/core/work_timer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/trash.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "session/delete_files_dialog.h"
#include "session/gui/dialogs.h"
#include "session/core/printers.h"
#include "session/rdp_launcher.h"
#include "session/select_printer_dialog.h"
#include "velox/handoff.h"
#include "fixtures/lofs_files.h"
#include "fixtures/velox_test_server.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "velox/tunnel_fixture.h"
#include "velox/transfers.h"
#include "velox/velox_listener.h"
#include "window_fixture.h"

namespace {

using kxtest::CommandBody;
using kxtest::CommandHeader;

using kxtest::WindowFixture;

// Builds the path of a script that stands in for lpr, lpstat or the RDP client by appending the
// name to the KX_FAKE_PROGRAMS_DIR macro; the path is not checked to exist.
std::string FakeProgram(const std::string& name) { return std::string(KX_FAKE_PROGRAMS_DIR) + "/" + name; }

// Processes GUI events until the condition holds; false when it still does
// not after a generous limit (a hung child, not a speed requirement).
bool WaitUntil(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    // The condition is checked before each pass, so a condition that already holds returns at
    // once; otherwise the wait lasts at most about limitMs plus one pass.
    if (t.elapsed() > limitMs) return false;
    // Lets queued events and timers run, so that a child's exit or a timer callback can change
    // what done() sees; the 5 ms sleep keeps the loop from spinning.
    ProcessMessages();
    QThread::msleep(5);
  }
  return true;
}

// Returns an empty vector when the file cannot be opened, so a missing argument file fails the
// comparison instead of throwing.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


// Each test gets a fresh window from WindowFixture; message boxes land in dialogs_->asked instead
// of blocking, and every tunnel stop is recorded as "velox <reason>" or "ssl <reason>".
class WorkTimer : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    dialogs_ = std::make_shared<ScriptedDialogs>();
    SetDialogs(dialogs_);
    // Both stop services only append to stops_, so no real tunnel is touched; the SSL one also
    // reports success by returning true.
    Services().Stop_Velox_TCP_Client_Server = [this](TLogFile*, const std::string& reason) {
      stops_.push_back("velox " + reason);
    };
    Services().Stop_SSL_TCP_Client_Server = [this](TLogFile*, const std::string& reason) {
      stops_.push_back("ssl " + reason);
      return true;
    };
    // Both keymap lookups answer with the same folder under the test home, so the keymap check
    // never reads the system's folders.
    KeymapChecks().findRdesktopKeymaps = [this] { return home_.path() + "/keymaps"; };
    KeymapChecks().findFreerdpKeymaps = [this] { return home_.path() + "/keymaps"; };
  }

  void TearDown() override {
    // The periodic timers are switched off before the base tear down, so that neither can fire
    // while the window goes away.
    if (window_) {
      window_->Timer_GetMeAnUpdateLogging->SetEnabled(false);
      window_->Timer_AutoClose->SetEnabled(false);
    }
    WindowFixture::TearDown();
  }

  Tform_XClient& Window() {
    // MakeShown runs the first show; only after it are the fake lpr and the fake RDP program
    // swapped in, and a pause of 0 lets tunnel error handling run at test speed.
    Tform_XClient& w = MakeShown();
    w.LprProgram = FakeProgram("fake_lpr.sh");
    w.TunnelErrorPauseMs = 0;
    w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) { l.SetProgramOverride(FakeProgram("road_fake_rdp.sh")); };
    stops_.clear();  // the first show resets the tunnels once
    return w;
  }

  // Started with a connection file to open at once: the first show done,
  // the periodic timers still, the fake programs in place.
  Tform_XClient& AutoConnectWindow() {
    // The connection file uses CRLF lines; passing its path to Make is what gives the window a
    // connection to open at start.
    const std::string rdp = home_.write("session.rdp", "full address:s:ts1\r\nusername:s:alice\r\n");
    Make({rdp});
    Tform_XClient& w = *window_;
    // The first show runs here by hand, not through MakeShown, so the fake programs are set after
    // it, as in Window().
    w.FormShow();
    QuietTimers();
    w.Timer_AutoClose->SetEnabled(false);
    w.LprProgram = FakeProgram("fake_lpr.sh");
    w.TunnelErrorPauseMs = 0;
    w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) { l.SetProgramOverride(FakeProgram("road_fake_rdp.sh")); };
    return w;
  }

  // Calls the logging timer's handler directly, with that timer as the sender, so each call is
  // exactly one tick whatever the timer's interval or enabled state.
  void Tick() { window_->Timer_GetMeAnUpdateLoggingTimer(window_->Timer_GetMeAnUpdateLogging); }

  // The three printers of the fake lpstat in the printer lists and the combo.
  void DiscoverPrinters(Tform_XClient& w) {
    SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
    // The second program is /bin/true; the assert expects GetPrinters to return 0 after the
    // discovery.
    ASSERT_EQ(GetPrinters(), 0);
    w.cbx_LocalPrinters->clear();
    // The combo is rebuilt from PrinterDescriptions, so index i is the i-th discovered printer,
    // which the tests rely on when they pick index 0 or 2.
    for (const std::string& d : PrinterDescriptions()) w.cbx_LocalPrinters->addItem(QString::fromStdString(d));
  }

  std::string MakeTrash(bool withFiles = true) { return kxtest::MakeTrash(home_.path(), *state_, withFiles); }

  // Hands a command file over as the relay does (state 1).
  void HandOver(const std::string& content) {
    // The file is written and registered before the state becomes lofsFound, so the first tick
    // finds both the file and the state.
    SetLoFSCommandFile(home_.write("rdpAppDir/qor_LoFS_1.qor", content));
    SetLoFSHandoffState(lofsFound);
  }

  std::string ResultText() { return LoFSResultText(); }

  int TrashCount(const std::string& trash) { return kxtest::TrashFileCount(trash); }

  std::shared_ptr<ScriptedDialogs> dialogs_;
  // Stop calls in order since the clear in Window(); tests compare the whole list.
  std::vector<std::string> stops_;
};

// ---------------------------------------------------------------- printing

TEST_F(WorkTimer, TwoJobsArePrintedOneAfterTheOther) {
  Tform_XClient& w = Window();
  DiscoverPrinters(w);
  w.cbx_LocalPrinters->setCurrentIndex(2);  // the device whose name holds blanks and shell characters
  const std::string job1 = home_.write("print/job 1.ps", "%!PS");
  const std::string job2 = home_.write("print/job2.ps", "%!PS");
  // AddToPrintFileQueue returns the slot it used, so the two jobs take slots 1 and 2 in order.
  ASSERT_EQ(AddToPrintFileQueue(job1), 1);
  ASSERT_EQ(AddToPrintFileQueue(job2), 2);

  Tick();  // starts job 1
  // A started job sets the tag to 30; each tick while lpr runs lowers it by one (see the
  // thirty-ticks test), and 0 means idle.
  EXPECT_EQ(w.Process_LPR_Tag, 30);
  EXPECT_EQ(CountLog("Printer Description: Odd One"), 1);
  EXPECT_EQ(CountLog("Printer Device     : odd name;$(touch x)"), 1);
  // The device name is logged quoted as one argument; its blanks and shell characters must stay
  // literal.
  EXPECT_EQ(CountLog("lpr -P \"odd name;$(touch x)\" \"" + job1 + "\""), 1);
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();  // logs job 1's output
  EXPECT_EQ(CountLog("Begin logging: lpr -P"), 1);
  EXPECT_EQ(CountLog("request id is fake-1 (1 file(s))"), 1);
  EXPECT_EQ(CountLog("End logging  : lpr -P"), 1);
  EXPECT_EQ(w.Process_LPR_Tag, 0);
  // The second job stays queued through the logging tick, so only one lpr runs at a time.
  EXPECT_EQ(PrintFileQueueEntry(2), job2);  // not yet
  Tick();  // starts job 2
  EXPECT_EQ(PrintFileQueueEntry(2), "");
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();

  // Both runs' arguments come one per line, each run ending with "--", in queue order.
  EXPECT_EQ(ReadLines(home_.file("lpr.args")),
            (std::vector<std::string>{"-P", "odd name;$(touch x)", job1, "--", "-P", "odd name;$(touch x)", job2,
                                      "--"}));
  // Nothing ran through a shell.
  EXPECT_FALSE(kxtest::FileExists(home_.file("x")));
  EXPECT_FALSE(kxtest::FileExists(home_.file("print/x")));
}

// A print job of the server through the Velox tunnel: the relay stores it in
// the print-files folder and queues it, the next tick hands it to lpr.
TEST_F(WorkTimer, AServerPrintJobReachesTheQueueAndLpr) {
  Tform_XClient& w = Window();
  // A single item with no discovery behind it, so the description "office" also serves as the
  // device name.
  w.cbx_LocalPrinters->clear();
  w.cbx_LocalPrinters->addItem("office");
  w.cbx_LocalPrinters->setCurrentIndex(0);

  kxtest::VeloxTestServer server;
  VeloxStartRequest r;
  r.ClientIdText = "127.0.0.1";
  r.UseClientIdWord = true;
  r.UpstreamHost = "127.0.0.1";
  r.UpstreamPort = server.Port();
  r.ClientFeatures = 3 | 0xC;  // print files on the client
  r.MaxConnections = 1;
  ASSERT_TRUE(Start_Velox_TCP_Client_Server(r));
  // The local struct stops the tunnel with reason "2" whenever the test leaves, also after a
  // failed ASSERT.
  struct StopTunnel {
    ~StopTunnel() { Stop_Velox_TCP_Client_Server(nullptr, "2"); }
  } stopTunnel;
  // A client connection to the tunnel's bound port, after which the test server sees an opening.
  kxtest::RawProgram program(VeloxServer()->BoundPort());
  // Waits for an opening whose r006 is filled before any file records are sent.
  ASSERT_TRUE(kxtest::VeloxTestServer::WaitFor([&] {
    const auto o = server.Openings();
    return !o.empty() && !o.back().r006.empty();
  }));

  const std::string job = "%!PS-Adobe-3.0\n(the server's job) show\n";
  // The start record carries the server path, a target inside the print-files folder, size,
  // transfer id and the MD5 of the content; the size equals the transfer size, so one payload
  // whose EndOffset is the full size completes the transfer.
  auto start = NewRecord<type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer>("r00B");
  PutFileName(start.Details.FileName, "C:\\spool\\job7.ps");
  PutFileName(start.Details.TargetName, "%ipcPrintFileFolder%\\job7.ps");
  start.Details.FileSize = static_cast<int64_t>(job.size());
  start.Details.TransferId = 0x700000007;
  start.Details.State = 0x21;  // a print job
  start.Details.TransferSize = static_cast<int64_t>(job.size());
  start.Details.FileStamp = NowFileStamp();
  start.Details.Checksum = MD5String(job);
  auto payload = NewRecord<type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad>("r00D");
  payload.PayLoad.TransferId = start.Details.TransferId;
  payload.PayLoad.TransferSize = start.Details.TransferSize;
  payload.PayLoad.EndOffset = start.Details.TransferSize;
  std::memcpy(payload.PayLoad.Data, job.data(), job.size());
  server.Send(kxtest::RecordBytes(start) + kxtest::RecordBytes(payload));

  // The relay stores the job in the print-files folder under the home, and the queue holds that
  // full path.
  const std::string printed = home_.path() + "/" + GetPrintFilesFolderName() + "/job7.ps";
  ASSERT_TRUE(kxtest::VeloxTestServer::WaitFor([&] { return PrintFileQueueEntry(1) == printed; }));
  EXPECT_EQ(kxtest::ReadFile(printed), job);

  Tick();  // takes the job and starts lpr
  EXPECT_EQ(PrintFileQueueEntry(1), "");
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();  // logs its output
  EXPECT_EQ(ReadLines(home_.file("lpr.args")), (std::vector<std::string>{"-P", "office", printed, "--"}));
  EXPECT_EQ(CountLog("request id is fake-1 (1 file(s))"), 1);
}

TEST_F(WorkTimer, AMissingFileIsDroppedAndTheNextFollows) {
  Tform_XClient& w = Window();
  DiscoverPrinters(w);
  w.cbx_LocalPrinters->setCurrentIndex(0);
  // home_.file only builds a path, so gone.ps is queued without existing.
  const std::string gone = home_.file("print/gone.ps");
  const std::string next = home_.write("print/next.ps", "%!PS");
  AddToPrintFileQueue(gone);
  AddToPrintFileQueue(next);
  // The first tick drops the missing file and logs why, with no lpr started (tag 0); the next file
  // waits for the following tick.
  Tick();
  EXPECT_EQ(CountLog("Can not print: " + gone), 1);
  EXPECT_EQ(CountLog(" file does not exist (anymore)"), 1);
  EXPECT_EQ(w.Process_LPR_Tag, 0);
  Tick();
  EXPECT_EQ(CountLog("Printer Device     : office"), 1);
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  EXPECT_EQ(ReadLines(home_.file("lpr.args")), (std::vector<std::string>{"-P", "office", next, "--"}));
}

TEST_F(WorkTimer, PrinterChoiceFailures) {
  Tform_XClient& w = Window();
  const std::string job = home_.write("print/a.ps", "%!PS");
  // With an empty combo the job is dropped with the "no Local Printers" log.
  w.cbx_LocalPrinters->clear();
  AddToPrintFileQueue(job);
  Tick();
  EXPECT_EQ(CountLog(" no Local Printers"), 1);

  w.cbx_LocalPrinters->addItem("Desk Printer");
  // An index of -1 leaves an item in the combo but no selection.
  w.cbx_LocalPrinters->setCurrentIndex(-1);
  AddToPrintFileQueue(job);
  Tick();
  EXPECT_EQ(CountLog("No printer selected. File: " + job + " can not be printed"), 1);

  // No discovered device for the item: the description stands in.
  w.cbx_LocalPrinters->setCurrentIndex(0);
  AddToPrintFileQueue(job);
  Tick();
  EXPECT_EQ(CountLog("Can not find the printer device name for the printer with the description: Desk Printer"), 1);
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  EXPECT_EQ(ReadLines(home_.file("lpr.args")), (std::vector<std::string>{"-P", "Desk Printer", job, "--"}));
  // None of the three failures opens a message box; they only log.
  EXPECT_FALSE(dialogs_->asked.size());
}

TEST_F(WorkTimer, AJobStillRunningAfterThirtyTicksIsStopped) {
  Tform_XClient& w = Window();
  // A script that prints one line and then sleeps 60 s, so the job outlasts the tick limit; chmod
  // makes it executable.
  w.LprProgram = home_.write("slow_lpr.sh", "#!/bin/sh\necho started\nexec sleep 60\n");
  ::chmod(w.LprProgram.c_str(), 0700);
  w.cbx_LocalPrinters->clear();
  w.cbx_LocalPrinters->addItem("p");
  w.cbx_LocalPrinters->setCurrentIndex(0);
  AddToPrintFileQueue(home_.write("print/a.ps", "%!PS"));
  Tick();
  ASSERT_TRUE(w.Process_LPR.Running());
  // 30 at the start minus 29 ticks leaves 1, so the job is still running here.
  for (int i = 0; i < 29; ++i) Tick();
  EXPECT_EQ(w.Process_LPR_Tag, 1);
  Tick();  // the 30th tick ends it
  EXPECT_EQ(w.Process_LPR_Tag, 0);
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();  // idle again: nothing logged for the stopped job
  // The output of a stopped job is dropped, so no Begin logging line appears.
  EXPECT_EQ(CountLog("Begin logging:"), 0);
}

// ---------------------------------------------------------------- tunnel errors

TEST_F(WorkTimer, TunnelErrorsOfBothTunnelsInOneTick) {
  Tform_XClient& w = Window();
  // The window starts hidden, so the test can see the error handling show it again.
  w.hide();
  SetVeloxErrorWatch(1);
  SetSslShowErrorFlag(true);
  SetSslLastErrorText("The SSL connection with the Server is lost. [SSLE23]");
  SetVeloxLastError("Cannot connect to server [VeloxE17]\r\nConnection refused");
  Tick();
  EXPECT_EQ(CountLog("SSL: The SSL connection with the Server is lost. [SSLE23]"), 1);
  EXPECT_EQ(CountLog("Velox: Cannot connect to server [VeloxE17]"), 1);
  // Both texts are logged, but only the Velox text opens a box, with OK and warning flags.
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "Cannot connect to server [VeloxE17]\r\nConnection refused");
  EXPECT_EQ(dialogs_->asked[0].flags, static_cast<unsigned>(MB_OK | MB_ICONWARNING));
  EXPECT_TRUE(w.isVisible());
  // The tick clears the watch, the flag and both texts, so the same error is not handled twice.
  EXPECT_EQ(VeloxErrorWatch(), 0);
  EXPECT_FALSE(SslShowErrorFlag());
  EXPECT_EQ(VeloxLastError(), "");
  EXPECT_EQ(SslLastErrorText(), "");
  // The reset after the session stops both with "1", then the error handling with "3".
  EXPECT_EQ(stops_, (std::vector<std::string>{"velox 1", "ssl 1", "velox 3", "ssl 3"}));

  // A later text of the same session is logged, not shown again.
  SetVeloxLastError("Lost [VeloxE23]");
  // The new text comes with the watch already cleared: it is logged but opens no second box.
  Tick();
  EXPECT_EQ(CountLog("Velox: Lost [VeloxE23]"), 1);
  EXPECT_EQ(dialogs_->asked.size(), 1u);
}

TEST_F(WorkTimer, NothingHappensWithoutAnErrorText) {
  Window();
  // A tick with no error text stops no tunnel and asks nothing.
  Tick();
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(dialogs_->asked.empty());
}

// A tick that starts inside another one does nothing but a pending auto-connect.
TEST_F(WorkTimer, ANestedTickLeavesTheDutiesToTheOuterOne) {
  Tform_XClient& w = Window();
  w.cbx_LocalPrinters->clear();
  w.cbx_LocalPrinters->addItem("office");
  w.cbx_LocalPrinters->setCurrentIndex(0);
  const std::string job = home_.write("print/a.ps", "%!PS");
  AddToPrintFileQueue(job);
  SetVeloxLastError("E [VeloxE23]");
  // With WorkTimerBusy set, the tick acts as a nested one: the queued job and the Velox text stay,
  // and it does not clear the flag.
  w.WorkTimerBusy = true;
  Tick();
  EXPECT_EQ(PrintFileQueueEntry(1), job);
  EXPECT_EQ(VeloxLastError(), "E [VeloxE23]");
  EXPECT_TRUE(w.WorkTimerBusy);
  w.WorkTimerBusy = false;
  // With the flag cleared, the same tick does both duties and leaves the flag false.
  Tick();
  EXPECT_EQ(PrintFileQueueEntry(1), "");
  EXPECT_EQ(VeloxLastError(), "");
  EXPECT_FALSE(w.WorkTimerBusy);
}

// ---------------------------------------------------------------- printer dialog

TEST_F(WorkTimer, ServerRequestOpensThePrinterDialog) {
  Tform_XClient& w = Window();
  SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
  // The tick sets the request back to 0 and creates form_SelectClientPrinter; the dialog is closed
  // at the end so it does not outlive the test.
  SetShowPrinterDialogRequest(1);
  Tick();
  EXPECT_EQ(ShowPrinterDialogRequest(), 0);
  EXPECT_NE(form_SelectClientPrinter, nullptr);
  w.ClosePrinterDialog();
}

// ---------------------------------------------------------------- delete requests

TEST_F(WorkTimer, OneFileGoesToTheTrash) {
  Tform_XClient& w = Window();
  const std::string trash = MakeTrash();
  const std::string file = home_.write("docs/a.txt", "a");
  // The command file names one file; each tick below moves the handoff one step, and the tick
  // comments give the step it handled.
  HandOver(CommandHeader() + CommandBody({file}));

  Tick();  // 1: read
  EXPECT_EQ(LoFSHandoffState(), lofsAsk);
  EXPECT_EQ(LoFSDeleteCount(), 1);
  Tick();  // 4: ask
  EXPECT_EQ(LoFSHandoffState(), lofsWaitFirstAnswer);
  ASSERT_NE(w.DeleteFilesDialog(), nullptr);
  // With a single file the question names it, and the remember-answer box stays hidden.
  EXPECT_EQ(w.DeleteFilesDialog()->st_InfoDelete->text().toStdString(), "Delete File / Folder?\n a.txt");
  EXPECT_TRUE(w.DeleteFilesDialog()->cb_RememberAnswer->isHidden());
  Tick();  // no answer yet: waits
  EXPECT_EQ(LoFSHandoffState(), lofsWaitFirstAnswer);
  // The click only records the answer; the next tick reads it.
  w.DeleteFilesDialog()->bn_YesClick();
  Tick();  // 6: yes
  EXPECT_EQ(CountLog("User selected Yes [fID 6]"), 1);
  EXPECT_EQ(LoFSHandoffState(), lofsDeleting);
  Tick();  // 20: moved, list empty
  EXPECT_FALSE(kxtest::FileExists(file));
  EXPECT_EQ(TrashCount(trash), 1);
  EXPECT_EQ(LoFSHandoffState(), lofsFinishing);
  Tick();  // 2: done
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(LoFSResultCode(), 0);
  EXPECT_EQ(ResultText(), "");
  // Finishing also closes and drops the dialog.
  EXPECT_EQ(w.DeleteFilesDialog(), nullptr);
  Tick();  // 3 belongs to the relay
  // The tick leaves lofsDone alone, so the state stays until the relay moves it on.
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
}

TEST_F(WorkTimer, ClosingTheDialogEndsTheRequestWithResultOne) {
  Tform_XClient& w = Window();
  MakeTrash();
  const std::string file = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({file}));
  Tick();
  Tick();
  w.DeleteFilesDialog()->close();  // the window manager's close: no answer
  Tick();
  // Without an answer, nothing is deleted and the request goes straight to finishing.
  EXPECT_EQ(LoFSHandoffState(), lofsFinishing);
  Tick();
  EXPECT_EQ(LoFSResultCode(), 1);
  EXPECT_EQ(ResultText(), "Error while deleting Files/Folders:\r\nOperation not permitted [1]");
  // Result 1 with the permission text, and the file stays where it was.
  EXPECT_TRUE(kxtest::FileExists(file));
}

TEST_F(WorkTimer, EscapeOnTheQuestionCancelsTheRequest) {
  Tform_XClient& w = Window();
  MakeTrash();
  const std::string file = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({file}));
  Tick();
  Tick();
  ASSERT_NE(w.DeleteFilesDialog(), nullptr);
  // Escape counts as No or Cancel, as the log line shows.
  QTest::keyClick(w.DeleteFilesDialog(), Qt::Key_Escape);
  Tick();
  EXPECT_EQ(CountLog("User selected No or Cancel [fID 6]"), 1);
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  // The cancel code and text are what the relay gets back; the file is untouched.
  EXPECT_EQ(LoFSResultCode(), 1223);
  EXPECT_EQ(ResultText(), "Delete Files/Folders cancelled by user");
  EXPECT_TRUE(kxtest::FileExists(file));
}

// ---------------------------------------------------------------- sessions

TEST_F(WorkTimer, ASessionHidesTheWindowAndLogsTheProgramsOutput) {
  Tform_XClient& w = Window();
  w.show();
  w.Edit_Host_Auth->setText("ts1");
  // Load balancing, Velox and the SSL gateway are off, so the session starts the fake RDP program
  // directly.
  w.cb_DoLoadBalancing->setChecked(false);
  w.cb_DoVelox->setChecked(false);
  w.cb_DoSSLGateway->setChecked(false);
  bool hiddenDuringSession = false;
  QTimer watch;
  watch.setInterval(10);
  // Runs inside the session loop: once the fake program has written rdp.args, the lambda notes
  // whether the window is hidden and writes rdp.stop to end the session.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (kxtest::FileExists(home_.file("rdp.args"))) {
      hiddenDuringSession = !w.isVisible();
      home_.write("rdp.stop", "");
    }
  });
  watch.start();
  // Returns only after the session ends, so the checks below see the state after it.
  w.bn_Connect_AuthClick();
  watch.stop();
  EXPECT_TRUE(hiddenDuringSession);
  EXPECT_TRUE(w.isVisible());
  EXPECT_NE(w.txt_RDPConnectionLog->toPlainText().toStdString().find("fake rdp: session up"), std::string::npos);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
  EXPECT_EQ(CountLog("Write_qor_RDP_file[51]"), 1);
  const std::vector<std::string> args = ReadLines(home_.file("rdp.args"));
  ASSERT_FALSE(args.empty());
  // The host is passed as host:3389, as the next to last argument.
  EXPECT_EQ(args[args.size() - 2], "ts1:3389");
}

TEST_F(WorkTimer, AutoConnectPrintsDuringTheSessionAndClosesTheProgramAfterwards) {
  Tform_XClient& w = AutoConnectWindow();
  ASSERT_TRUE(w.RdpFromCommandLine);
  ASSERT_TRUE(w.AutoConnectPending);
  ASSERT_TRUE(PrintersSettled(w));
  w.cbx_LocalPrinters->clear();
  w.cbx_LocalPrinters->addItem("office");
  w.cbx_LocalPrinters->setCurrentIndex(0);
  const std::string job = home_.write("print/job.ps", "%!PS");

  // Once the program runs a print job arrives; the program ends once it is printed.
  QTimer relay;
  relay.setInterval(10);
  bool queued = false;
  QObject::connect(&relay, &QTimer::timeout, [&] {
    // Queues the job once the fake program runs; a return of 0 leaves queued false, so the next
    // timeout tries again.
    if (!queued && kxtest::FileExists(home_.file("rdp.args"))) queued = AddToPrintFileQueue(job) != 0;
    // Once lpr has run, rdp.stop ends the session.
    if (kxtest::FileExists(home_.file("lpr.args"))) home_.write("rdp.stop", "");
  });
  relay.start();
  // The real logging timer at 20 ms drives the ticks, which print the job during the session.
  w.Timer_GetMeAnUpdateLogging->SetInterval(20);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(true);
  // Waits until the session has ended and the auto close is armed.
  ASSERT_TRUE(WaitUntil([&] { return kxtest::FileExists(home_.file("rdp.stop")) && w.Timer_AutoClose->Enabled(); }));
  relay.stop();

  EXPECT_EQ(ReadLines(home_.file("lpr.args")), (std::vector<std::string>{"-P", "office", job, "--"}));
  EXPECT_EQ(CountLog("AutoClose client..."), 1);
  EXPECT_FALSE(w.isVisible());
  // Auto-close: the window closes after three ticks, the program ends after six.
  w.Timer_AutoClose->SetInterval(10);
  ASSERT_TRUE(WaitUntil([] { return ApplicationTerminating(); }));
}

// Started with a connection to open at once, a session whose gateway
// failed ends (the program exits with 0, which arms the auto close) and the
// error box comes: the box stays until OK, whatever the auto close counts,
// and only then the window closes (third tick) and the program ends (sixth).
TEST_F(WorkTimer, AutoCloseWaitsUntilTheTunnelErrorBoxIsAnswered) {
  Tform_XClient& w = AutoConnectWindow();
  w.Timer_AutoClose->SetInterval(3600 * 1000);  // its ticks come from the test alone
  ASSERT_TRUE(w.AutoConnectPending);
  auto box = std::make_shared<kxtest::WatchingDialogs>();
  // WatchingDialogs calls whileBoxOpen while the box is up, so the six auto close ticks run under
  // the box.
  SetDialogs(box);
  bool closedUnderTheBox = false, endedUnderTheBox = false;
  box->whileBoxOpen = [&] {
    for (int tick = 1; tick <= 6; ++tick) w.Timer_AutoCloseTimer(w.Timer_AutoClose);
    closedUnderTheBox = w.CloseCleanupDone;
    endedUnderTheBox = ApplicationTerminating();
  };
  const std::string error = "Error while connect the client to the server. [SSLE17]\r\nConnection refused.";
  QTimer relay;
  relay.setInterval(10);
  bool reported = false;
  QObject::connect(&relay, &QTimer::timeout, [&] {
    if (kxtest::FileExists(home_.file("rdp.args"))) home_.write("rdp.stop", "");
    // The SSL error is reported once, only after the ended session has armed the auto close.
    if (!reported && w.Timer_AutoClose->Enabled()) {
      SetSslShowErrorFlag(true);
      SetSslLastErrorText(error);
      reported = true;
    }
  });
  relay.start();
  w.Timer_GetMeAnUpdateLogging->SetInterval(20);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(true);
  // Waits until the box was asked and the work tick that showed it has returned.
  ASSERT_TRUE(WaitUntil([&] { return !box->asked.empty() && !w.WorkTimerBusy; }));
  relay.stop();
  w.Timer_GetMeAnUpdateLogging->SetEnabled(false);

  ASSERT_EQ(box->asked.size(), 1u);
  EXPECT_EQ(box->asked[0].text.toStdString(), error);
  EXPECT_EQ(CountLog("AutoClose client..."), 1);
  EXPECT_FALSE(closedUnderTheBox);
  EXPECT_FALSE(endedUnderTheBox);
  // The six ticks under the box did not count: after it, ticks 1 and 2 do nothing, tick 3 closes
  // the window, and only tick 6 ends the program.
  for (int tick = 1; tick <= 2; ++tick) {
    w.Timer_AutoCloseTimer(w.Timer_AutoClose);
    EXPECT_FALSE(w.CloseCleanupDone) << tick;
  }
  w.Timer_AutoCloseTimer(w.Timer_AutoClose);
  EXPECT_TRUE(w.CloseCleanupDone);
  for (int tick = 4; tick <= 5; ++tick) {
    w.Timer_AutoCloseTimer(w.Timer_AutoClose);
    EXPECT_FALSE(ApplicationTerminating()) << tick;
  }
  w.Timer_AutoCloseTimer(w.Timer_AutoClose);
  EXPECT_TRUE(ApplicationTerminating());
}

TEST_F(WorkTimer, ATunnelErrorEndsTheSessionWithExactlyOneMessage) {
  Tform_XClient& w = Window();
  w.Edit_Host_Auth->setText("ts1");
  w.cb_DoVelox->setChecked(true);
  // No tunnel starts; the service clears the last error and arms the watch as a started tunnel
  // would.
  Services().Start_Velox_TCP_Client_Server = [](const VeloxStartRequest&) {
    SetVeloxLastError("");
    SetVeloxErrorWatch(1);
    return true;
  };
  // The relay reports an error once the program runs, and another one when
  // the program's connection goes.
  QTimer relay;
  relay.setInterval(10);
  int step = 0;
  // Step 0 to 1 reports the first error once the program runs; step 1 to 2 reports a second one
  // once there is no RDPObject or its process has stopped.
  QObject::connect(&relay, &QTimer::timeout, [&] {
    if (step == 0 && kxtest::FileExists(home_.file("rdp.args"))) {
      SetVeloxLastError("The connection with the Server is lost. [VeloxE23]");
      step = 1;
    } else if (step == 1 && (!w.RDPObject || !w.RDPObject->Process().Running())) {
      SetVeloxLastError("Local client write failed [VeloxE27]");
      step = 2;
    }
  });
  relay.start();
  w.Timer_GetMeAnUpdateLogging->SetInterval(20);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(true);
  w.bn_Connect_AuthClick();
  // Done when the second text has been taken by a tick.
  ASSERT_TRUE(WaitUntil([&] { return step == 2 && VeloxLastError().empty(); }));
  relay.stop();
  w.Timer_GetMeAnUpdateLogging->SetEnabled(false);

  EXPECT_FALSE(kxtest::FileExists(home_.file("rdp.stop")));  // the session was ended, not finished
  EXPECT_EQ(CountLog("Velox: The connection with the Server is lost. [VeloxE23]"), 1);
  EXPECT_EQ(CountLog("Velox: Local client write failed [VeloxE27]"), 1);
  // Only the first error opens a box; the second is only logged, and the window is shown again.
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "The connection with the Server is lost. [VeloxE23]");
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
}

TEST_F(WorkTimer, AProgramIgnoringTheEndRequestIsKilledAfterTheGraceTime) {
  Tform_XClient& w = Window();
  // The marker file makes the fake program ignore the end request, and the 100 ms grace time lets
  // the launcher kill it quickly.
  home_.write("rdp.ignore-term", "");
  w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) {
    l.SetProgramOverride(FakeProgram("road_fake_rdp.sh"));
    l.SetTerminateGraceMs(100);
  };
  w.Edit_Host_Auth->setText("ts1");
  QTimer relay;
  relay.setInterval(10);
  bool reported = false;
  QObject::connect(&relay, &QTimer::timeout, [&] {
    if (!reported && kxtest::FileExists(home_.file("rdp.args"))) {
      // Only the text is set, without the show flag; it is still logged and ends the session.
      SetSslLastErrorText("Gateway gone");
      reported = true;
    }
  });
  relay.start();
  w.Timer_GetMeAnUpdateLogging->SetInterval(20);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(true);
  w.bn_Connect_AuthClick();  // returns when the session loop ends
  relay.stop();
  w.Timer_GetMeAnUpdateLogging->SetEnabled(false);

  EXPECT_TRUE(reported);
  ASSERT_TRUE(w.RDPObject);
  EXPECT_FALSE(w.RDPObject->Process().Running());
  EXPECT_FALSE(kxtest::FileExists(home_.file("rdp.stop")));
  EXPECT_EQ(CountLog("SSL: Gateway gone"), 1);
  EXPECT_EQ(CountLog("fake rdp: session ended"), 0);  // killed, not ended by itself
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
}

}  // namespace
