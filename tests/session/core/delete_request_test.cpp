// The delete request on its own: a scripted question window and the real
// Trash under a private XDG_DATA_HOME; no main window.
#include "session/core/delete_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/lofs_files.h"
#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/trash.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "velox/handoff.h"

namespace {

using kxtest::CommandBody;
using kxtest::CommandHeader;


// The question window as a script: it records what it was told and answers
// as the real window's buttons do.
class ScriptedWindow : public DeleteQuestionWindow {
 public:
  void AskQuestion(const std::string& question, const std::vector<std::string>& shownNames, bool box) override {
    ResetDeleteFilesAnswer();
    text = question;
    names = shownNames;
    rememberBox = box;
    remember = false;
    DeleteFilesAnswer = 0;
    shown = true;
  }
  void ShowProgress(int min, int position, int max, const std::string& progressText) override {
    text = progressText;
    progressMin = min;
    progressPosition = position;
    progressMax = max;
    DeleteFilesAnswer = 0;
    shown = true;
  }
  bool Shown() const override { return shown; }
  bool RememberChecked() const override { return remember; }

  void Yes() { Answer(6); }
  void No() { Answer(7); }
  void Cancel() {
    DeleteFilesCancelled = true;
    Answer(2);
  }

  std::string text;
  std::vector<std::string> names;
  bool rememberBox = false;
  bool remember = false;
  int progressMin = -1, progressPosition = -1, progressMax = -1;
  bool shown = false;

 private:
  void Answer(int32_t answer) {
    DeleteFilesAnswer = answer;
    shown = false;
  }
};

class DeleteRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.SetEnv("HOME", home_.path());
    SetMainLogFile(std::make_unique<TLogFile>(logs_.file("main.utf8.log"), 2000));
    SetLogListSink(&lines_);
  }

  // One tick of the work timer (interval 1000 ms, 80 % of it the budget).
  void Tick() { request_.Step(800); }

  ScriptedWindow& Win() { return *static_cast<ScriptedWindow*>(request_.Window()); }

  std::string MakeTrash(bool withFiles = true) { return kxtest::MakeTrash(home_.path(), state_, withFiles); }

  // Hands a command file over as the relay does (state 1).
  void HandOver(const std::string& content) {
    SetLoFSCommandFile(home_.write("rdpAppDir/qor_LoFS_1.qor", content));
    SetLoFSHandoffState(lofsFound);
  }

  std::string ResultText() { return LoFSResultText(); }

  int CountLog(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines_.Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  int TrashCount(const std::string& trash) { return kxtest::TrashFileCount(trash); }

  kxtest::TempDir home_, logs_;
  kxtest::ProgramState state_;
  LogListLines lines_;
  // What the program gives the request: a window (here the script) and the Trash.
  bool windowCanBeMade_ = true;
  DeleteRequest::TrashMover mover_ = [](const std::string& path, std::string& messages) {
    return MoveFileToTrash(path, messages);
  };
  DeleteRequest request_{[this]() -> std::unique_ptr<DeleteQuestionWindow> {
                           if (!windowCanBeMade_) return nullptr;
                           return std::make_unique<ScriptedWindow>();
                         },
                         [this](const std::string& path, std::string& messages) { return mover_(path, messages); }};
};

TEST_F(DeleteRequestTest, ThreeFilesAskedAtOnceAndDeclined) {
  MakeTrash();
  std::vector<std::string> files;
  for (const char* n : {"a", "b", "c"}) files.push_back(home_.write(std::string("docs/") + n, n));
  HandOver(CommandHeader() + CommandBody(files));
  Tick();
  Tick();
  ASSERT_NE(request_.Window(), nullptr);
  EXPECT_EQ(Win().text, "Delete 3 Files / Folders?");
  Win().No();
  Tick();
  EXPECT_EQ(CountLog("User selected No or Cancel [fID 6]"), 1);
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(LoFSResultCode(), 1223);
  EXPECT_EQ(ResultText(), "Delete Files/Folders cancelled by user");
  for (const std::string& f : files) EXPECT_TRUE(kxtest::FileExists(f));
}

TEST_F(DeleteRequestTest, ProgressCoversTheWholeList) {
  const std::string trash = MakeTrash();
  std::vector<std::string> files;
  for (const char* n : {"a", "b", "c"}) files.push_back(home_.write(std::string("docs/") + n, n));
  HandOver(CommandHeader() + CommandBody(files));
  Tick();
  Tick();
  Win().Yes();
  Tick();
  Tick();
  ASSERT_NE(request_.Window(), nullptr);
  EXPECT_EQ(Win().progressMin, 1);
  EXPECT_EQ(Win().progressMax, 3);
  EXPECT_EQ(Win().text, "Deleting Files / Folders....");
  EXPECT_EQ(TrashCount(trash), 3);
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
}

// Cancel during the progress leaves files undeleted: the server hears of it,
// and the next request is asked again instead of passing as done.
TEST_F(DeleteRequestTest, CancelDuringTheProgressIsNoSuccessAndTheNextRequestIsAsked) {
  const std::string trash = MakeTrash();
  const std::string first = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({first}));
  Tick();
  Tick();
  Win().Yes();
  Tick();
  ASSERT_EQ(LoFSHandoffState(), lofsDeleting);
  Win().Cancel();
  Tick();
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(LoFSResultCode(), 1223);
  EXPECT_EQ(ResultText(), "Delete Files/Folders cancelled by user");
  EXPECT_TRUE(kxtest::FileExists(first));

  ResetTrashQueue();  // the relay reports and frees the hand-off
  SetLoFSHandoffState(lofsIdle);
  HandOver(CommandHeader() + CommandBody({first}));
  Tick();
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsWaitFirstAnswer);
  ASSERT_NE(request_.Window(), nullptr);
  Win().Yes();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(LoFSResultCode(), 0);
  EXPECT_FALSE(kxtest::FileExists(first));
  EXPECT_EQ(TrashCount(trash), 1);
}

// Esc on the question is Cancel: the server hears "cancelled by user", not a failure.
TEST_F(DeleteRequestTest, RefusedCommandFiles) {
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
    EXPECT_EQ(LoFSHandoffState(), lofsDone) << c.line1;
    EXPECT_EQ(CountLog("Can not process LoFS CommandFile " + c.line1 + ": " + file), 1);
    EXPECT_EQ(CountLog(c.line2), 1) << c.line2;
    EXPECT_EQ(LoFSResultCode(), 0);
    EXPECT_EQ(request_.Window(), nullptr);
  }
}

TEST_F(DeleteRequestTest, AFailedMoveAsksForAPermanentDeleteAndRemembersIt) {
  MakeTrash(false);  // moves fail
  const std::string a = home_.write("docs/a.txt", "a");
  const std::string b = home_.write("docs/b.txt", "b");
  HandOver(CommandHeader() + CommandBody({a, b}));
  Tick();
  Tick();
  Win().Yes();
  Tick();
  Tick();  // 20: the move of a fails
  EXPECT_EQ(LoFSHandoffState(), lofsAskForGood);
  EXPECT_EQ(CountLog("Can not Move file [" + a + "] to Trash: "), 1);
  Tick();  // 5: ask
  EXPECT_EQ(LoFSHandoffState(), lofsWaitForGoodAnswer);
  EXPECT_EQ(Win().text,
            "Can not move File / Folder to Trash:\n a.txt\r\nDelete permanently?");
  EXPECT_TRUE(Win().rememberBox);
  EXPECT_FALSE(Win().remember);
  Win().remember = true;
  Win().Yes();
  Tick();  // 7: yes, remembered
  EXPECT_EQ(CountLog("User selected Yes [fID 7]"), 1);
  EXPECT_EQ(CountLog("User selected \"Permanent Delete\" for file: " + a), 1);
  EXPECT_EQ(CountLog("Deleted file [" + a + "] permanently [fiD 7]"), 1);
  EXPECT_FALSE(kxtest::FileExists(a));
  Tick();  // 20: b fails too and goes for good without a question
  EXPECT_EQ(CountLog("Deleted file [" + b + "] permanently [fiD 20]"), 1);
  EXPECT_FALSE(kxtest::FileExists(b));
  EXPECT_EQ(LoFSHandoffState(), lofsFinishing);
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
}

TEST_F(DeleteRequestTest, NoToAPermanentDeleteKeepsTheFile) {
  MakeTrash(false);
  const std::string a = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({a}));
  Tick();
  Tick();
  Win().Yes();
  Tick();
  Tick();
  Tick();
  Win().No();
  Tick();
  EXPECT_EQ(CountLog("User selected No [fID 7]"), 1);
  EXPECT_EQ(LoFSHandoffState(), lofsDeleting);
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsFinishing);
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
TEST_F(DeleteRequestTest, ALongListIsResolvedInSlicesWithBoundedLines) {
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
    while (LoFSHandoffState() == lofsFound && ticks < 100) {
      const int64_t before = clock.NowMs();
      Tick();
      ++ticks;
      EXPECT_LT(clock.NowMs() - before, 1000) << "tick " << ticks;
    }
  }
  EXPECT_GT(ticks, 1);
  ASSERT_EQ(LoFSHandoffState(), lofsAsk);
  EXPECT_EQ(LoFSDeleteCount(), 1);
  EXPECT_EQ(CountLog("Can not Move file [/nonexistent-kx-test/"), 20);

  Tick();
  ASSERT_NE(request_.Window(), nullptr);
  EXPECT_EQ(Win().text, "Delete File / Folder?\n a.txt");
  Win().Yes();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(TrashCount(trash), 1);
  EXPECT_EQ(LoFSResultCode(), 1);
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
TEST_F(DeleteRequestTest, PathsOutsideHomeAreRefused) {
  const std::string trash = MakeTrash();
  const std::string inside = home_.write("docs/a.txt", "a");
  kxtest::TempDir elsewhere;
  const std::string outside = elsewhere.write("b.txt", "b");
  HandOver(CommandHeader() + CommandBody({inside, outside, home_.path() + "/docs/../../x"}));
  Tick();
  EXPECT_EQ(LoFSDeleteCount(), 1);
  EXPECT_EQ(CountLog("Can not Move file [" + outside + "] to Trash: outside the home folder"), 1);
  Tick();
  EXPECT_EQ(Win().text, "Delete File / Folder?\n a.txt");
  Win().Yes();
  Tick();
  Tick();
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_FALSE(kxtest::FileExists(inside));
  EXPECT_TRUE(kxtest::FileExists(outside));
  EXPECT_EQ(TrashCount(trash), 1);
  EXPECT_EQ(LoFSResultCode(), 1);
  const std::string text = ResultText();
  EXPECT_NE(text.find("Can not Move file [" + outside + "] to Trash: outside the home folder"), std::string::npos);
  EXPECT_NE(text.find("Error while deleting Files/Folders:\r\nOperation not permitted [1]"), std::string::npos);
}


TEST_F(DeleteRequestTest, AWindowThatCannotBeMadeEndsTheRequestWithResultOne) {
  MakeTrash();
  const std::string file = home_.write("docs/a.txt", "a");
  HandOver(CommandHeader() + CommandBody({file}));
  windowCanBeMade_ = false;
  Tick();
  Tick();
  EXPECT_EQ(CountLog("Can not create fADF"), 1);
  EXPECT_EQ(LoFSHandoffState(), lofsFinishing);
  Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(LoFSResultCode(), 1);
  EXPECT_TRUE(kxtest::FileExists(file));
}

// The request moves with the mover it was given, one path after the other,
// in the order the server named them.
TEST_F(DeleteRequestTest, TheGivenTrashMoverMovesEveryPath) {
  std::vector<std::string> moved;
  mover_ = [&moved](const std::string& path, std::string&) {
    moved.push_back(path);
    return kTrashMoved;
  };
  std::vector<std::string> files;
  for (const char* n : {"c", "a", "b"}) files.push_back(home_.write(std::string("docs/") + n, n));
  HandOver(CommandHeader() + CommandBody(files));
  Tick();
  Tick();
  EXPECT_EQ(Win().names, files);
  Win().Yes();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(LoFSHandoffState(), lofsDone);
  EXPECT_EQ(moved, files);
  EXPECT_EQ(LoFSResultCode(), 0);
}

}  // namespace
