/*
 * Tests the process-wide handoff state that a relay thread fills and the GUI side empties: error
 * texts and flags, the option mask, the numbered print file queue, the LoFS delete request with
 * its trash queue, and the shared server, farm and session names. The fixture resets all of it
 * before and after each test, so no test sees another's leftovers. Each Take call returns a value
 * and clears it, and the threaded tests check that a handover neither loses nor duplicates jobs
 * nor tears a text.
 */
#include "velox/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class HandoffTest : public ::testing::Test {
 protected:
  // The state is global, so a test that fails midway would otherwise leave queue entries and flags
  // behind for the next one.
  void SetUp() override { ResetHandoff(); }
  void TearDown() override { ResetHandoff(); }
};

TEST_F(HandoffTest, StartValues) {
  EXPECT_EQ(VeloxLastError(), "");
  EXPECT_EQ(VeloxErrorWatch(), 1);
  EXPECT_EQ(SslLastErrorText(), "");
  EXPECT_FALSE(SslShowErrorFlag());
  EXPECT_TRUE(AcceptClientUpdates());
  EXPECT_FALSE(AcceptBuildsOverPlainTunnel());
  EXPECT_EQ(ShowPrinterDialogRequest(), 0);
  // Print queue entries are numbered from 1 to kPrintFileQueueSize, not from 0.
  for (int i = 1; i <= kPrintFileQueueSize; ++i) EXPECT_EQ(PrintFileQueueEntry(i), "");
  EXPECT_FALSE(PendingOptionMaskChanged());
  EXPECT_EQ(LoFSHandoffState(), lofsIdle);
  EXPECT_EQ(TrashQueueCount(), 0u);
  EXPECT_EQ(LoFSCommandFile(), "");
  EXPECT_EQ(LoFSResultText(), "");
  EXPECT_EQ(LoFSResultCode(), 0);
}

TEST_F(HandoffTest, TheOptionMaskIsTakenOnceWithItsFlag) {
  int64_t mask = -1;
  // With no pending change, Take returns false and leaves its out parameter alone, so mask keeps
  // -1.
  EXPECT_FALSE(TakePendingOptionMask(mask));
  EXPECT_EQ(mask, -1);
  SetPendingOptionMask(0x1F3);
  EXPECT_TRUE(PendingOptionMaskChanged());
  EXPECT_EQ(PendingOptionMask(), 0x1F3);
  EXPECT_TRUE(TakePendingOptionMask(mask));
  EXPECT_EQ(mask, 0x1F3);
  EXPECT_FALSE(TakePendingOptionMask(mask));
  EXPECT_EQ(PendingOptionMask(), 0x1F3);  // the mask stays, only the flag goes
}

TEST_F(HandoffTest, ResetTrashQueueEmptiesTheDeleteRequestButLeavesItsState) {
  AppendToTrashQueue({"/a", "/b"});
  SetLoFSCommandFile("cmd");
  SetLoFSResultText("done");
  SetLoFSResultCode(7);
  SetLoFSDeleteCount(2);
  SetLoFSHandoffState(lofsDone);
  // ResetTrashQueue clears the queue, command file, result text, code and delete count, but not
  // the handoff state.
  ResetTrashQueue();
  EXPECT_EQ(TrashQueueCount(), 0u);
  EXPECT_EQ(LoFSCommandFile(), "");
  EXPECT_EQ(LoFSResultText(), "");
  EXPECT_EQ(LoFSResultCode(), 0);
  EXPECT_EQ(LoFSDeleteCount(), 0);
  EXPECT_EQ(LoFSHandoffState(), lofsDone);  // the caller's
}

TEST_F(HandoffTest, TheTrashQueueIsTakenFromTheFrontAndTheResultTextGrowsByLines) {
  AppendToTrashQueue({"/a", "/b"});
  AppendToTrashQueue({"/c"});
  PushTrashQueueFront("/z");
  // PushTrashQueueFront puts "/z" before everything appended, and the appends keep their own
  // order.
  EXPECT_EQ(TrashQueueCopy(), (std::vector<std::string>{"/z", "/a", "/b", "/c"}));
  EXPECT_EQ(TrashQueueFirst(), "/z");
  std::string path;
  ASSERT_TRUE(TakeTrashQueueFirst(path));
  EXPECT_EQ(path, "/z");
  EXPECT_EQ(TrashQueueCount(), 3u);
  ClearTrashQueue();
  EXPECT_FALSE(TakeTrashQueueFirst(path));
  // An empty queue gives an empty first path rather than failing.
  EXPECT_EQ(TrashQueueFirst(), "");
  AppendLoFSResultText("one");
  AppendLoFSResultText("two");
  // Lines are joined with CRLF, and no separator follows the last one.
  EXPECT_EQ(LoFSResultText(), "one\r\ntwo");
}

TEST_F(HandoffTest, TakeEmptiesTheErrorTexts) {
  SetVeloxLastError("Cannot connect [VeloxE17]\r\nrefused");
  SetSslLastErrorText("lost [SSLE23]");
  EXPECT_EQ(TakeVeloxLastError(), "Cannot connect [VeloxE17]\r\nrefused");
  EXPECT_EQ(VeloxLastError(), "");
  // A second Take finds the text already emptied.
  EXPECT_EQ(TakeVeloxLastError(), "");
  EXPECT_EQ(TakeSslLastErrorText(), "lost [SSLE23]");
  EXPECT_EQ(SslLastErrorText(), "");
}

TEST_F(HandoffTest, PrintQueueFillsFirstFreeEntryAndRefusesAnEleventh) {
  // Add returns the 1-based index it filled; a full queue and an empty path both give 0.
  for (int i = 1; i <= kPrintFileQueueSize; ++i) EXPECT_EQ(AddToPrintFileQueue("/p/" + std::to_string(i)), i);
  EXPECT_EQ(AddToPrintFileQueue("/p/11"), 0);
  EXPECT_EQ(AddToPrintFileQueue(""), 0);
  // A freed middle entry is the next one taken.
  SetPrintFileQueueEntry(4, "");
  // The search for a free entry starts at 1 each time, so freeing entry 4 makes 4 the next one
  // filled.
  EXPECT_EQ(AddToPrintFileQueue("/p/new"), 4);
  EXPECT_EQ(PrintFileQueueEntry(4), "/p/new");
  // Indices outside 1..kPrintFileQueueSize read as empty instead of failing.
  EXPECT_EQ(PrintFileQueueEntry(0), "");
  EXPECT_EQ(PrintFileQueueEntry(11), "");
}

TEST_F(HandoffTest, TakeFirstPrintFileTakesEntriesInOrder) {
  SetPrintFileQueueEntry(3, "/c");
  SetPrintFileQueueEntry(7, "/g");
  // The lowest filled entry comes first (3 before 7), and taking it empties it.
  EXPECT_EQ(TakeFirstPrintFile(), "/c");
  EXPECT_EQ(PrintFileQueueEntry(3), "");
  EXPECT_EQ(TakeFirstPrintFile(), "/g");
  EXPECT_EQ(TakeFirstPrintFile(), "");
  SetPrintFileQueueEntry(1, "/a");
  ClearPrintFileQueue();
  EXPECT_EQ(TakeFirstPrintFile(), "");
}

TEST_F(HandoffTest, PrinterDialogRequestIsTakenOnce) {
  SetShowPrinterDialogRequest(1);
  EXPECT_TRUE(TakeShowPrinterDialogRequest());
  EXPECT_FALSE(TakeShowPrinterDialogRequest());
}

// A relay thread queues print jobs and sets error texts while the GUI side
// takes them: every queued job comes out exactly once and no text is torn.
TEST_F(HandoffTest, TwoThreadsHandOverEveryJobOnce) {
  constexpr int kJobs = 2000;
  std::thread relay([&] {
    for (int i = 0; i < kJobs; ++i) {
      const std::string path = "/print/job" + std::to_string(i);
      while (AddToPrintFileQueue(path) == 0) std::this_thread::yield();
      // Each text is 64 copies of one letter, so a torn read would show mixed letters or a wrong
      // length, which the checks below catch.
      SetVeloxLastError(std::string(64, static_cast<char>('a' + i % 26)));
    }
  });
  std::set<std::string> seen;
  int taken = 0;
  while (taken < kJobs) {
    const std::string job = TakeFirstPrintFile();
    if (!job.empty()) {
      // A false second member means the job was handed out twice.
      EXPECT_TRUE(seen.insert(job).second) << job;
      ++taken;
    } else {
      std::this_thread::yield();
    }
    // The error text is taken on every pass; it is empty whenever the relay has not set a new one
    // since.
    const std::string text = TakeVeloxLastError();
    if (!text.empty()) {
      ASSERT_EQ(text.size(), 64u);
      EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
  }
  relay.join();
  EXPECT_EQ(taken, kJobs);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs));
}

TEST_F(HandoffTest, SharedNamesAcrossThreads) {
  SetServerName("srv1");
  SetFarmName("farm");
  SetSessionId("mreb01012024000000000");
  EXPECT_EQ(ServerName(), "srv1");
  EXPECT_EQ(FarmName(), "farm");
  // TakeSessionId returns the id and clears it, while ServerName and FarmName are plain reads.
  EXPECT_EQ(TakeSessionId(), "mreb01012024000000000");
  EXPECT_EQ(SessionId(), "");

  // Writers and readers on several threads go through the guard.
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &taken] {
      for (int i = 0; i < 200; ++i) {
        SetSessionId("id" + std::to_string(t));
        SetFarmName(std::string(static_cast<size_t>(i % 50), 'f'));
        // One thread's Take can empty another thread's id, so the test only expects at least one
        // success.
        if (!TakeSessionId().empty()) ++taken;
        (void)FarmName();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(taken.load(), 0);
  ClearSharedNames();
  EXPECT_EQ(ServerName(), "");
  EXPECT_EQ(FarmName(), "");
}

}  // namespace
