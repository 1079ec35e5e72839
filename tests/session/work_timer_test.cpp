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
#include "window_fixture.h"

namespace {

using kxtest::WindowFixture;

std::string FakeProgram(const std::string& name) { return std::string(KX_FAKE_PROGRAMS_DIR) + "/" + name; }

// Processes GUI events until the condition holds; false when it still does
// not after a generous limit (a hung child, not a speed requirement).
bool WaitUntil(const std::function<bool()>& done, int limitMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    ProcessMessages();
    QThread::msleep(5);
  }
  return true;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- command files of the local file service

std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string CommandHeader(uint32_t command = 0x40) { return U32(0) + U32(command) + U16(12) + U16(0); }
// Paths as the server sends them: UTF-16LE with "\" separators, each ended by a zero.
std::string CommandBody(const std::vector<std::string>& paths) {
  std::string body;
  for (const std::string& p : paths) {
    for (char c : p) body += U16(static_cast<unsigned char>(c == '/' ? '\\' : c));
    body += U16(0);
  }
  return body + U16(0);
}

class WorkTimer : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    dialogs_ = std::make_shared<ScriptedDialogs>();
    SetDialogs(dialogs_);
    Services().Stop_Velox_TCP_Client_Server = [this](TLogFile*, const std::string& reason) {
      stops_.push_back("velox " + reason);
    };
    Services().Stop_SSL_TCP_Client_Server = [this](TLogFile*, const std::string& reason) {
      stops_.push_back("ssl " + reason);
      return true;
    };
    Services().FindRdesktopKeymaps = [this] { return home_.path() + "/keymaps"; };
    Services().FindFreerdpKeymaps = [this] { return home_.path() + "/keymaps"; };
  }

  void TearDown() override {
    if (window_) {
      window_->Timer_GetMeAnUpdateLogging->SetEnabled(false);
      window_->Timer_AutoClose->SetEnabled(false);
    }
    WindowFixture::TearDown();
  }

  Tform_XClient& Window() {
    Tform_XClient& w = MakeShown();
    w.LprProgram = FakeProgram("fake_lpr.sh");
    w.TunnelErrorPauseMs = 0;
    w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) { l.SetProgramOverride(FakeProgram("road_fake_rdp.sh")); };
    stops_.clear();  // the first show resets the tunnels once
    return w;
  }

  void Tick() { window_->Timer_GetMeAnUpdateLoggingTimer(window_->Timer_GetMeAnUpdateLogging); }

  // The three printers of the fake lpstat in the printer lists and the combo.
  void DiscoverPrinters(Tform_XClient& w) {
    SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
    ASSERT_EQ(GetPrinters(), 0);
    w.cbx_LocalPrinters->clear();
    for (const std::string& d : PrinterDescriptions()) w.cbx_LocalPrinters->addItem(QString::fromStdString(d));
  }

  // A Trash under XDG_DATA_HOME; withFiles false leaves out its "files" folder
  // so every move fails.
  std::string MakeTrash(bool withFiles = true) {
    const std::string data = home_.path() + "/data";
    ::mkdir(data.c_str(), 0700);
    ::mkdir((data + "/Trash").c_str(), 0700);
    ::mkdir((data + "/Trash/info").c_str(), 0700);
    if (withFiles) ::mkdir((data + "/Trash/files").c_str(), 0700);
    state_->SetEnv("XDG_DATA_HOME", data);
    std::string messages, folder;
    GetTrashFolder(messages, folder);
    return data + "/Trash";
  }

  // Hands a command file over as the relay does (state 1).
  void HandOver(const std::string& content) {
    const std::string file = home_.write("rdpAppDir/qor_LoFS_1.qor", content);
    {
      std::lock_guard<std::mutex> lock(TrashLock);
      LoFSCommandFile = file;
    }
    LoFSHandoffState = 1;
  }

  std::string ResultText() {
    std::lock_guard<std::mutex> lock(TrashLock);
    return LoFSResultText;
  }

  int TrashCount(const std::string& trash) {
    int n = 0;
    TSearchRec rec;
    for (int rc = DirFindFirst(trash + "/files", faAnyFile, rec); rc == 0; rc = DirFindNext(rec))
      if (rec.Name != "." && rec.Name != "..") ++n;
    return n;
  }

  std::shared_ptr<ScriptedDialogs> dialogs_;
  std::vector<std::string> stops_;
};

// ---------------------------------------------------------------- printing

TEST_F(WorkTimer, TwoJobsArePrintedOneAfterTheOther) {
  Tform_XClient& w = Window();
  DiscoverPrinters(w);
  w.cbx_LocalPrinters->setCurrentIndex(2);  // the device whose name holds blanks and shell characters
  const std::string job1 = home_.write("print/job 1.ps", "%!PS");
  const std::string job2 = home_.write("print/job2.ps", "%!PS");
  ASSERT_EQ(AddToPrintFileQueue(job1), 1);
  ASSERT_EQ(AddToPrintFileQueue(job2), 2);

  Tick();  // starts job 1
  EXPECT_EQ(w.Process_LPR_Tag, 30);
  EXPECT_EQ(CountLog("Printer Description: Odd One"), 1);
  EXPECT_EQ(CountLog("Printer Device     : odd name;$(touch x)"), 1);
  EXPECT_EQ(CountLog("lpr -P \"odd name;$(touch x)\" \"" + job1 + "\""), 1);
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();  // logs job 1's output
  EXPECT_EQ(CountLog("Begin logging: lpr -P"), 1);
  EXPECT_EQ(CountLog("request id is fake-1 (1 file(s))"), 1);
  EXPECT_EQ(CountLog("End logging  : lpr -P"), 1);
  EXPECT_EQ(w.Process_LPR_Tag, 0);
  EXPECT_EQ(PrintFileQueueEntry(2), job2);  // not yet
  Tick();  // starts job 2
  EXPECT_EQ(PrintFileQueueEntry(2), "");
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();

  EXPECT_EQ(ReadLines(home_.file("lpr.args")),
            (std::vector<std::string>{"-P", "odd name;$(touch x)", job1, "--", "-P", "odd name;$(touch x)", job2,
                                      "--"}));
  // Nothing ran through a shell.
  EXPECT_FALSE(kxtest::FileExists(home_.file("x")));
  EXPECT_FALSE(kxtest::FileExists(home_.file("print/x")));
}

TEST_F(WorkTimer, AMissingFileIsDroppedAndTheNextFollows) {
  Tform_XClient& w = Window();
  DiscoverPrinters(w);
  w.cbx_LocalPrinters->setCurrentIndex(0);
  const std::string gone = home_.file("print/gone.ps");
  const std::string next = home_.write("print/next.ps", "%!PS");
  AddToPrintFileQueue(gone);
  AddToPrintFileQueue(next);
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
  w.cbx_LocalPrinters->clear();
  AddToPrintFileQueue(job);
  Tick();
  EXPECT_EQ(CountLog(" no Local Printers"), 1);

  w.cbx_LocalPrinters->addItem("Desk Printer");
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
  EXPECT_FALSE(dialogs_->asked.size());
}

TEST_F(WorkTimer, AJobStillRunningAfterThirtyTicksIsStopped) {
  Tform_XClient& w = Window();
  w.LprProgram = home_.write("slow_lpr.sh", "#!/bin/sh\necho started\nexec sleep 60\n");
  ::chmod(w.LprProgram.c_str(), 0700);
  w.cbx_LocalPrinters->clear();
  w.cbx_LocalPrinters->addItem("p");
  w.cbx_LocalPrinters->setCurrentIndex(0);
  AddToPrintFileQueue(home_.write("print/a.ps", "%!PS"));
  Tick();
  ASSERT_TRUE(w.Process_LPR.Running());
  for (int i = 0; i < 29; ++i) Tick();
  EXPECT_EQ(w.Process_LPR_Tag, 1);
  Tick();  // the 30th tick ends it
  EXPECT_EQ(w.Process_LPR_Tag, 0);
  ASSERT_TRUE(WaitUntil([&] { return !w.Process_LPR.Running(); }));
  Tick();  // idle again: nothing logged for the stopped job
  EXPECT_EQ(CountLog("Begin logging:"), 0);
}

// ---------------------------------------------------------------- tunnel errors

TEST_F(WorkTimer, TunnelErrorsOfBothTunnelsInOneTick) {
  Tform_XClient& w = Window();
  w.hide();
  SetVeloxErrorWatch(1);
  SetSslShowErrorFlag(true);
  SetSslLastErrorText("The SSL connection with the Server is lost. [SSLE23]");
  SetVeloxLastError("Cannot connect to server [VeloxE17]\r\nConnection refused");
  Tick();
  EXPECT_EQ(CountLog("SSL: The SSL connection with the Server is lost. [SSLE23]"), 1);
  EXPECT_EQ(CountLog("Velox: Cannot connect to server [VeloxE17]"), 1);
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "Cannot connect to server [VeloxE17]\r\nConnection refused");
  EXPECT_EQ(dialogs_->asked[0].flags, static_cast<unsigned>(MB_OK | MB_ICONWARNING));
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(VeloxErrorWatch(), 0);
  EXPECT_FALSE(SslShowErrorFlag());
  EXPECT_EQ(VeloxLastError(), "");
  EXPECT_EQ(SslLastErrorText(), "");
  // The reset after the session stops both with "1", then the error handling with "3".
  EXPECT_EQ(stops_, (std::vector<std::string>{"velox 1", "ssl 1", "velox 3", "ssl 3"}));

  // A later text of the same session is logged, not shown again.
  SetVeloxLastError("Lost [VeloxE23]");
  Tick();
  EXPECT_EQ(CountLog("Velox: Lost [VeloxE23]"), 1);
  EXPECT_EQ(dialogs_->asked.size(), 1u);
}

TEST_F(WorkTimer, NothingHappensWithoutAnErrorText) {
  Window();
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
  w.WorkTimerBusy = true;
  Tick();
  EXPECT_EQ(PrintFileQueueEntry(1), job);
  EXPECT_EQ(VeloxLastError(), "E [VeloxE23]");
  EXPECT_TRUE(w.WorkTimerBusy);
  w.WorkTimerBusy = false;
  Tick();
  EXPECT_EQ(PrintFileQueueEntry(1), "");
  EXPECT_EQ(VeloxLastError(), "");
  EXPECT_FALSE(w.WorkTimerBusy);
}

// ---------------------------------------------------------------- printer dialog

TEST_F(WorkTimer, ServerRequestOpensThePrinterDialog) {
  Tform_XClient& w = Window();
  SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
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
  HandOver(CommandHeader() + CommandBody({file}));

  Tick();  // 1: read
  EXPECT_EQ(LoFSHandoffState.load(), lofsAsk);
  EXPECT_EQ(LoFSDeleteCount.load(), 1);
  Tick();  // 4: ask
  EXPECT_EQ(LoFSHandoffState.load(), lofsWaitFirstAnswer);
  ASSERT_NE(w.form_DeleteFiles_mreb, nullptr);
  EXPECT_EQ(w.form_DeleteFiles_mreb->st_InfoDelete->text().toStdString(), "Delete File / Folder?\n a.txt");
  EXPECT_TRUE(w.form_DeleteFiles_mreb->cb_RememberAnswer->isHidden());
  Tick();  // no answer yet: waits
  EXPECT_EQ(LoFSHandoffState.load(), lofsWaitFirstAnswer);
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();  // 6: yes
  EXPECT_EQ(CountLog("User selected Yes [fID 6]"), 1);
  EXPECT_EQ(LoFSHandoffState.load(), lofsDeleting);
  Tick();  // 20: moved, list empty
  EXPECT_FALSE(kxtest::FileExists(file));
  EXPECT_EQ(TrashCount(trash), 1);
  EXPECT_EQ(LoFSHandoffState.load(), lofsFinishing);
  Tick();  // 2: done
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_EQ(LoFSResultCode.load(), 0);
  EXPECT_EQ(ResultText(), "");
  EXPECT_EQ(w.form_DeleteFiles_mreb, nullptr);
  Tick();  // 3 belongs to the relay
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
}

TEST_F(WorkTimer, ThreeFilesAskedAtOnceAndDeclined) {
  Tform_XClient& w = Window();
  MakeTrash();
  std::vector<std::string> files;
  for (const char* n : {"a", "b", "c"}) files.push_back(home_.write(std::string("docs/") + n, n));
  HandOver(CommandHeader() + CommandBody(files));
  Tick();
  Tick();
  ASSERT_NE(w.form_DeleteFiles_mreb, nullptr);
  EXPECT_EQ(w.form_DeleteFiles_mreb->st_InfoDelete->text().toStdString(), "Delete 3 Files / Folders?");
  w.form_DeleteFiles_mreb->bn_NoClick();
  Tick();
  EXPECT_EQ(CountLog("User selected No or Cancel [fID 6]"), 1);
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_EQ(LoFSResultCode.load(), 1223);
  EXPECT_EQ(ResultText(), "Delete Files/Folders cancelled by user");
  for (const std::string& f : files) EXPECT_TRUE(kxtest::FileExists(f));
}

TEST_F(WorkTimer, ProgressCoversTheWholeList) {
  Tform_XClient& w = Window();
  const std::string trash = MakeTrash();
  std::vector<std::string> files;
  for (const char* n : {"a", "b", "c"}) files.push_back(home_.write(std::string("docs/") + n, n));
  HandOver(CommandHeader() + CommandBody(files));
  Tick();
  Tick();
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();
  Tick();
  ASSERT_NE(w.form_DeleteFiles_mreb, nullptr);
  EXPECT_EQ(w.form_DeleteFiles_mreb->pg_Delete->minimum(), 1);
  EXPECT_EQ(w.form_DeleteFiles_mreb->pg_Delete->maximum(), 3);
  EXPECT_EQ(w.form_DeleteFiles_mreb->st_InfoDelete->text().toStdString(), "Deleting Files / Folders....");
  EXPECT_EQ(TrashCount(trash), 3);
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
}

// Cancel during the progress leaves files undeleted: the server hears of it,
// and the next request is asked again instead of passing as done.
TEST_F(WorkTimer, CancelDuringTheProgressIsNoSuccessAndTheNextRequestIsAsked) {
  Tform_XClient& w = Window();
  const std::string trash = MakeTrash();
  const std::string first = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({first}));
  Tick();
  Tick();
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();
  ASSERT_EQ(LoFSHandoffState.load(), lofsDeleting);
  w.form_DeleteFiles_mreb->bn_Cancel2Click();
  Tick();
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_EQ(LoFSResultCode.load(), 1223);
  EXPECT_EQ(ResultText(), "Delete Files/Folders cancelled by user");
  EXPECT_TRUE(kxtest::FileExists(first));

  ResetTrashQueue();  // the relay reports and frees the hand-off
  LoFSHandoffState = 0;
  HandOver(CommandHeader() + CommandBody({first}));
  Tick();
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsWaitFirstAnswer);
  ASSERT_NE(w.form_DeleteFiles_mreb, nullptr);
  w.form_DeleteFiles_mreb->bn_YesClick();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_EQ(LoFSResultCode.load(), 0);
  EXPECT_FALSE(kxtest::FileExists(first));
  EXPECT_EQ(TrashCount(trash), 1);
}

TEST_F(WorkTimer, ClosingTheDialogEndsTheRequestWithResultOne) {
  Tform_XClient& w = Window();
  MakeTrash();
  const std::string file = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({file}));
  Tick();
  Tick();
  w.form_DeleteFiles_mreb->close();  // the window manager's close: no answer
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsFinishing);
  Tick();
  EXPECT_EQ(LoFSResultCode.load(), 1);
  EXPECT_EQ(ResultText(), "Error while deleting Files/Folders:\r\nOperation not permitted [1]");
  EXPECT_TRUE(kxtest::FileExists(file));
}

// Esc on the question is Cancel: the server hears "cancelled by user", not a failure.
TEST_F(WorkTimer, EscapeOnTheQuestionCancelsTheRequest) {
  Tform_XClient& w = Window();
  MakeTrash();
  const std::string file = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({file}));
  Tick();
  Tick();
  ASSERT_NE(w.form_DeleteFiles_mreb, nullptr);
  QTest::keyClick(w.form_DeleteFiles_mreb, Qt::Key_Escape);
  Tick();
  EXPECT_EQ(CountLog("User selected No or Cancel [fID 6]"), 1);
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_EQ(LoFSResultCode.load(), 1223);
  EXPECT_EQ(ResultText(), "Delete Files/Folders cancelled by user");
  EXPECT_TRUE(kxtest::FileExists(file));
}

TEST_F(WorkTimer, RefusedCommandFiles) {
  Window();
  struct Case {
    std::string content;
    std::string line1;
    std::string line2;
  } cases[] = {
      {CommandHeader(), "[10]", "0 16777216"},
      {CommandHeader(0x41) + CommandBody({"/x"}), "[8]", "00000041"},
      {std::string(), "[1]", "Size = 0"},
  };
  for (const Case& c : cases) {
    HandOver(c.content);
    const std::string file = home_.file("rdpAppDir/qor_LoFS_1.qor");
    Tick();
    EXPECT_EQ(LoFSHandoffState.load(), lofsDone) << c.line1;
    EXPECT_EQ(CountLog("Can not process LoFS CommandFile " + c.line1 + ": " + file), 1);
    EXPECT_EQ(CountLog(c.line2), 1) << c.line2;
    EXPECT_EQ(LoFSResultCode.load(), 0);
    EXPECT_EQ(window_->form_DeleteFiles_mreb, nullptr);
  }
}

TEST_F(WorkTimer, AFailedMoveAsksForAPermanentDeleteAndRemembersIt) {
  Tform_XClient& w = Window();
  MakeTrash(false);  // moves fail
  const std::string a = home_.write("docs/a.txt", "a");
  const std::string b = home_.write("docs/b.txt", "b");
  HandOver(CommandHeader() + CommandBody({a, b}));
  Tick();
  Tick();
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();
  Tick();  // 20: the move of a fails
  EXPECT_EQ(LoFSHandoffState.load(), lofsAskForGood);
  EXPECT_EQ(CountLog("Can not Move file [" + a + "] to Trash: "), 1);
  Tick();  // 5: ask
  EXPECT_EQ(LoFSHandoffState.load(), lofsWaitForGoodAnswer);
  EXPECT_EQ(w.form_DeleteFiles_mreb->st_InfoDelete->text().toStdString(),
            "Can not move File / Folder to Trash:\n a.txt\r\nDelete permanently?");
  EXPECT_FALSE(w.form_DeleteFiles_mreb->cb_RememberAnswer->isHidden());
  EXPECT_FALSE(w.form_DeleteFiles_mreb->cb_RememberAnswer->isChecked());
  w.form_DeleteFiles_mreb->cb_RememberAnswer->setChecked(true);
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();  // 7: yes, remembered
  EXPECT_EQ(CountLog("User selected Yes [fID 7]"), 1);
  EXPECT_EQ(CountLog("User selected \"Permanent Delete\" for file: " + a), 1);
  EXPECT_EQ(CountLog("Deleted file [" + a + "] permanently [fiD 7]"), 1);
  EXPECT_FALSE(kxtest::FileExists(a));
  Tick();  // 20: b fails too and goes for good without a question
  EXPECT_EQ(CountLog("Deleted file [" + b + "] permanently [fiD 20]"), 1);
  EXPECT_FALSE(kxtest::FileExists(b));
  EXPECT_EQ(LoFSHandoffState.load(), lofsFinishing);
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
}

TEST_F(WorkTimer, NoToAPermanentDeleteKeepsTheFile) {
  Tform_XClient& w = Window();
  MakeTrash(false);
  const std::string a = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({a}));
  Tick();
  Tick();
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();
  Tick();
  Tick();
  w.form_DeleteFiles_mreb->bn_NoClick();
  Tick();
  EXPECT_EQ(CountLog("User selected No [fID 7]"), 1);
  EXPECT_EQ(LoFSHandoffState.load(), lofsDeleting);
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsFinishing);
  EXPECT_TRUE(kxtest::FileExists(a));
}

// Every reading of this clock takes 1 ms: a tick's 800 ms budget runs out
// after a known amount of work.
class SteppingClock : public platform::ManualClock {
 public:
  int64_t NowMs() override {
    Advance(1);
    return ManualClock::NowMs();
  }
};

// A long list is resolved over several ticks, each within the budget, and
// only the first refused paths are written out one by one; the rest are
// summed up, in the log and in the text sent back.
TEST_F(WorkTimer, ALongListIsResolvedInSlicesWithBoundedLines) {
  Tform_XClient& w = Window();
  const std::string trash = MakeTrash();
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) paths.push_back("/nonexistent-kx-test/f" + std::to_string(i));
  const std::string inside = home_.write("docs/a.txt", "a");
  paths.push_back(inside);
  HandOver(CommandHeader() + CommandBody(paths));
  int ticks = 0;
  {
    SteppingClock clock;
    platform::ScopedClock scoped(&clock);
    while (LoFSHandoffState.load() == lofsFound && ticks < 100) {
      const int64_t before = clock.NowMs();
      Tick();
      ++ticks;
      EXPECT_LT(clock.NowMs() - before, 1000) << "tick " << ticks;
    }
  }
  EXPECT_GT(ticks, 1);
  ASSERT_EQ(LoFSHandoffState.load(), lofsAsk);
  EXPECT_EQ(LoFSDeleteCount.load(), 1);
  EXPECT_EQ(CountLog("Can not Move file [/nonexistent-kx-test/"), 20);

  Tick();
  ASSERT_NE(w.form_DeleteFiles_mreb, nullptr);
  EXPECT_EQ(w.form_DeleteFiles_mreb->st_InfoDelete->text().toStdString(), "Delete File / Folder?\n a.txt");
  w.form_DeleteFiles_mreb->bn_YesClick();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_EQ(TrashCount(trash), 1);
  EXPECT_EQ(LoFSResultCode.load(), 1);
  const std::string text = ResultText();
  int lines = 0;
  for (size_t at = text.find("Can not Move file ["); at != std::string::npos;
       at = text.find("Can not Move file [", at + 1))
    ++lines;
  EXPECT_EQ(lines, 20);
  EXPECT_NE(text.find("\r\n... 2980 more files / folders could not be handled\r\n"), std::string::npos);
  EXPECT_NE(text.find("Error while deleting Files/Folders:\r\nOperation not permitted [1]"), std::string::npos);
  EXPECT_EQ(CountLog("... 2980 more files / folders could not be handled"), 2);  // its own line and the whole text
}

// Paths from the server stay inside the home folder.
TEST_F(WorkTimer, PathsOutsideHomeAreRefused) {
  Tform_XClient& w = Window();
  const std::string trash = MakeTrash();
  const std::string inside = home_.write("docs/a.txt", "a");
  kxtest::TempDir elsewhere;
  const std::string outside = elsewhere.write("b.txt", "b");
  HandOver(CommandHeader() + CommandBody({inside, outside, home_.path() + "/docs/../../x"}));
  Tick();
  EXPECT_EQ(LoFSDeleteCount.load(), 1);
  EXPECT_EQ(CountLog("Can not Move file [" + outside + "] to Trash: outside the home folder"), 1);
  Tick();
  EXPECT_EQ(w.form_DeleteFiles_mreb->st_InfoDelete->text().toStdString(), "Delete File / Folder?\n a.txt");
  w.form_DeleteFiles_mreb->bn_YesClick();
  Tick();
  Tick();
  Tick();
  EXPECT_EQ(LoFSHandoffState.load(), lofsDone);
  EXPECT_FALSE(kxtest::FileExists(inside));
  EXPECT_TRUE(kxtest::FileExists(outside));
  EXPECT_EQ(TrashCount(trash), 1);
  EXPECT_EQ(LoFSResultCode.load(), 1);
  const std::string text = ResultText();
  EXPECT_NE(text.find("Can not Move file [" + outside + "] to Trash: outside the home folder"), std::string::npos);
  EXPECT_NE(text.find("Error while deleting Files/Folders:\r\nOperation not permitted [1]"), std::string::npos);
}

// ---------------------------------------------------------------- sessions

TEST_F(WorkTimer, ASessionHidesTheWindowAndLogsTheProgramsOutput) {
  Tform_XClient& w = Window();
  w.show();
  w.Edit_Host_Auth->setText("ts1");
  w.cb_DoLoadBalancing->setChecked(false);
  w.cb_DoVelox->setChecked(false);
  w.cb_DoSSLGateway->setChecked(false);
  bool hiddenDuringSession = false;
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (kxtest::FileExists(home_.file("rdp.args"))) {
      hiddenDuringSession = !w.isVisible();
      home_.write("rdp.stop", "");
    }
  });
  watch.start();
  w.bn_Connect_AuthClick();
  watch.stop();
  EXPECT_TRUE(hiddenDuringSession);
  EXPECT_TRUE(w.isVisible());
  EXPECT_NE(w.txt_RDPConnectionLog->toPlainText().toStdString().find("fake rdp: session up"), std::string::npos);
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
  EXPECT_EQ(CountLog("Write_qor_RDP_file[51]"), 1);
  const std::vector<std::string> args = ReadLines(home_.file("rdp.args"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[args.size() - 2], "ts1:3389");
}

TEST_F(WorkTimer, AutoConnectPrintsDuringTheSessionAndClosesTheProgramAfterwards) {
  const std::string rdp = home_.write("session.rdp", "full address:s:ts1\r\nusername:s:alice\r\n");
  Make({rdp});
  Tform_XClient& w = *window_;
  w.FormShow();
  QuietTimers();
  w.Timer_AutoClose->SetEnabled(false);
  w.LprProgram = FakeProgram("fake_lpr.sh");
  w.TunnelErrorPauseMs = 0;
  w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) { l.SetProgramOverride(FakeProgram("road_fake_rdp.sh")); };
  ASSERT_TRUE(w.RdpFromCommandLine);
  ASSERT_TRUE(w.AutoConnectPending);
  w.cbx_LocalPrinters->clear();
  w.cbx_LocalPrinters->addItem("office");
  w.cbx_LocalPrinters->setCurrentIndex(0);
  const std::string job = home_.write("print/job.ps", "%!PS");

  // Once the program runs a print job arrives; the program ends once it is printed.
  QTimer relay;
  relay.setInterval(10);
  bool queued = false;
  QObject::connect(&relay, &QTimer::timeout, [&] {
    if (!queued && kxtest::FileExists(home_.file("rdp.args"))) queued = AddToPrintFileQueue(job) != 0;
    if (kxtest::FileExists(home_.file("lpr.args"))) home_.write("rdp.stop", "");
  });
  relay.start();
  w.Timer_GetMeAnUpdateLogging->SetInterval(20);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return kxtest::FileExists(home_.file("rdp.stop")) && w.Timer_AutoClose->Enabled(); }));
  relay.stop();

  EXPECT_EQ(ReadLines(home_.file("lpr.args")), (std::vector<std::string>{"-P", "office", job, "--"}));
  EXPECT_EQ(CountLog("AutoClose client..."), 1);
  EXPECT_FALSE(w.isVisible());
  // Auto-close: the window closes after three ticks, the program ends after six.
  w.Timer_AutoClose->SetInterval(10);
  ASSERT_TRUE(WaitUntil([] { return ApplicationTerminating(); }));
}

TEST_F(WorkTimer, ATunnelErrorEndsTheSessionWithExactlyOneMessage) {
  Tform_XClient& w = Window();
  w.Edit_Host_Auth->setText("ts1");
  w.cb_DoVelox->setChecked(true);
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
  QObject::connect(&relay, &QTimer::timeout, [&] {
    if (step == 0 && kxtest::FileExists(home_.file("rdp.args"))) {
      SetVeloxLastError("The connection with the Server is lost. [VeloxE23]");
      step = 1;
    } else if (step == 1 && !w.Process_RDP.Running()) {
      SetVeloxLastError("Local client write failed [VeloxE27]");
      step = 2;
    }
  });
  relay.start();
  w.Timer_GetMeAnUpdateLogging->SetInterval(20);
  w.Timer_GetMeAnUpdateLogging->SetEnabled(true);
  w.bn_Connect_AuthClick();
  ASSERT_TRUE(WaitUntil([&] { return step == 2 && VeloxLastError().empty(); }));
  relay.stop();
  w.Timer_GetMeAnUpdateLogging->SetEnabled(false);

  EXPECT_FALSE(kxtest::FileExists(home_.file("rdp.stop")));  // the session was ended, not finished
  EXPECT_EQ(CountLog("Velox: The connection with the Server is lost. [VeloxE23]"), 1);
  EXPECT_EQ(CountLog("Velox: Local client write failed [VeloxE27]"), 1);
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].text.toStdString(), "The connection with the Server is lost. [VeloxE23]");
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
}

TEST_F(WorkTimer, AProgramIgnoringTheEndRequestIsKilledAfterTheGraceTime) {
  Tform_XClient& w = Window();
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
  EXPECT_FALSE(w.Process_RDP.Running());
  EXPECT_FALSE(kxtest::FileExists(home_.file("rdp.stop")));
  EXPECT_EQ(CountLog("SSL: Gateway gone"), 1);
  EXPECT_EQ(CountLog("fake rdp: session ended"), 0);  // killed, not ended by itself
  EXPECT_EQ(CountLog("RdpClientDisconnected"), 1);
}

}  // namespace
