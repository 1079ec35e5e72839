/*
 * Drives the delete-files dialog with clicks and keys and checks the globals it writes:
 * DeleteFilesAnswer, DeleteFilesCancelled and DeleteFilesRemember. AskQuestion shows the button
 * panel and clears the answer and both flags. ShowProgress shows the progress panel and clears the
 * answer. Each button or key stores its code and hides the dialog. Later tests cover progress-bar
 * writes, the optional list of file names and the window's size limits.
 */
#include "session/delete_files_dialog.h"

#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "fixtures/program_state.h"
#include "qt_test_app.h"

namespace {

class DeleteFilesDialogTest : public ::testing::Test {
 protected:
  kxtest::ProgramState state_;
  // Placed between state_ and dialog because members are built in declaration order, and the
  // application has to exist before any widget.
  QApplication& app_ = kxtest::QtApp();  // before the dialog
  Tform_DeleteFiles_mreb dialog;
};

struct ButtonCase {
  const char* name;
  // A pointer to member, so one loop can click Yes, No or Cancel on the same dialog.
  QPushButton* Tform_DeleteFiles_mreb::*button;
  int answer;
  bool cancelled;
};

TEST_F(DeleteFilesDialogTest, EachButtonRecordsItsAnswerAndCloses) {
  // Yes stores 6, No stores 7 and Cancel stores 2, and of these three only Cancel sets the
  // cancelled flag.
  const ButtonCase cases[] = {
      {"Yes", &Tform_DeleteFiles_mreb::bn_Yes, 6, false},
      {"No", &Tform_DeleteFiles_mreb::bn_No, 7, false},
      {"Cancel", &Tform_DeleteFiles_mreb::bn_Cancel, 2, true},
  };
  for (const ButtonCase& c : cases) {
    dialog.AskQuestion("Delete File / Folder?\n report.pdf");
    ASSERT_TRUE(dialog.isVisible()) << c.name;
    // Every round starts at 0, which shows that AskQuestion clears the previous round's answer.
    EXPECT_EQ(DeleteFilesAnswer, 0) << c.name;
    QTest::mouseClick(dialog.*c.button, Qt::LeftButton);
    EXPECT_EQ(DeleteFilesAnswer, c.answer) << c.name;
    EXPECT_EQ(DeleteFilesCancelled, c.cancelled) << c.name;
    EXPECT_FALSE(dialog.isVisible()) << c.name;
  }
}

TEST_F(DeleteFilesDialogTest, EnterAnswersNo) {
  dialog.AskQuestion("Delete 2 Files / Folders?");
  // No is the default button, so Return answers 7 rather than Yes.
  EXPECT_TRUE(dialog.bn_No->isDefault());
  QTest::keyClick(&dialog, Qt::Key_Return);
  EXPECT_EQ(DeleteFilesAnswer, 7);
  EXPECT_FALSE(dialog.isVisible());
}

// Esc is the Cancel button of either mode, not a close without an answer.
TEST_F(DeleteFilesDialogTest, EscapeIsCancel) {
  dialog.AskQuestion("Delete File / Folder?\n a");
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(DeleteFilesAnswer, 2);
  EXPECT_TRUE(DeleteFilesCancelled);
  EXPECT_FALSE(dialog.isVisible());

  // The flag is cleared by hand so the second half proves that Escape sets it again in progress
  // mode.
  DeleteFilesCancelled = false;
  dialog.ShowProgress(1, 1, 3, "Deleting Files / Folders....");
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(DeleteFilesAnswer, 2);
  EXPECT_TRUE(DeleteFilesCancelled);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(DeleteFilesDialogTest, ClosingWithoutAnswerLeavesZero) {
  dialog.AskQuestion("Delete File / Folder?\n a");
  // Closing the window is not an answer: the answer stays 0 and cancelled stays false.
  dialog.close();
  EXPECT_EQ(DeleteFilesAnswer, 0);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(DeleteFilesCancelled);
}

TEST_F(DeleteFilesDialogTest, CancelDuringProgressIsClearedByTheNextQuestion) {
  dialog.ShowProgress(1, 0, 3, "Deleting Files / Folders....");
  ASSERT_TRUE(dialog.isVisible());
  QTest::mouseClick(dialog.bn_Cancel2, Qt::LeftButton);
  EXPECT_EQ(DeleteFilesAnswer, 2);
  EXPECT_TRUE(DeleteFilesCancelled);
  EXPECT_FALSE(dialog.isVisible());

  // Remember is set first so the next AskQuestion can be seen to clear it along with the cancelled
  // flag.
  DeleteFilesRemember = true;
  dialog.AskQuestion("Delete permanently?");
  EXPECT_FALSE(DeleteFilesCancelled);
  EXPECT_FALSE(DeleteFilesRemember);
  EXPECT_EQ(DeleteFilesAnswer, 0);
}

TEST_F(DeleteFilesDialogTest, ResetKeepsTheAnswer) {
  DeleteFilesAnswer = 6;
  DeleteFilesCancelled = true;
  DeleteFilesRemember = true;
  // ResetDeleteFilesAnswer clears only the two flags, and the answer 6 survives.
  ResetDeleteFilesAnswer();
  EXPECT_EQ(DeleteFilesAnswer, 6);
  EXPECT_FALSE(DeleteFilesCancelled);
  EXPECT_FALSE(DeleteFilesRemember);
}

TEST_F(DeleteFilesDialogTest, ModesSwitchThePanels) {
  dialog.AskQuestion("Delete File / Folder?\n a");
  EXPECT_TRUE(dialog.panel_Buttons->isVisible());
  EXPECT_FALSE(dialog.panel_Progress->isVisible());
  EXPECT_EQ(dialog.st_InfoDelete->text(), "Delete File / Folder?\n a");

  // A stale answer of 7 is planted to show that ShowProgress resets it to 0.
  DeleteFilesAnswer = 7;
  dialog.ShowProgress(1, 1, 2, "Deleting Files / Folders....");
  EXPECT_EQ(DeleteFilesAnswer, 0);
  EXPECT_FALSE(dialog.panel_Buttons->isVisible());
  EXPECT_TRUE(dialog.panel_Progress->isVisible());
  EXPECT_EQ(dialog.st_InfoDelete->text(), "Deleting Files / Folders....");
}

struct ProgressCase {
  int min, position, max;
};

TEST_F(DeleteFilesDialogTest, ProgressSetsMinimumThenMaximumThenPosition) {
  // Each step from the previous one; a position beyond the old maximum and
  // a maximum below the old position must both come out right.
  const ProgressCase steps[] = {{1, 1, 10}, {1, 15, 20}, {1, 1, 3}, {5, 7, 10}, {1, 0, 1}, {1, 1, 1}};
  for (const ProgressCase& s : steps) {
    dialog.ShowProgress(s.min, s.position, s.max, "Deleting Files / Folders....");
    EXPECT_EQ(dialog.pg_Delete->minimum(), s.min);
    EXPECT_EQ(dialog.pg_Delete->maximum(), s.max);
    // A position below the minimum reads back as the minimum: for {1, 0, 1} the value is 1.
    EXPECT_EQ(dialog.pg_Delete->value(), std::max(s.position, s.min)) << s.min << " " << s.position << " " << s.max;
  }
}

TEST_F(DeleteFilesDialogTest, SameProgressLeavesTheBarUntouched) {
  dialog.ShowProgress(1, 2, 5, "Deleting Files / Folders....");
  // ProgressWrites counts writes to the bar, so repeating a call adds none and a new position adds
  // exactly one.
  const int writes = dialog.ProgressWrites();
  dialog.ShowProgress(1, 2, 5, "Deleting Files / Folders....");
  EXPECT_EQ(dialog.ProgressWrites(), writes);
  dialog.ShowProgress(1, 3, 5, "Deleting Files / Folders....");
  EXPECT_EQ(dialog.ProgressWrites(), writes + 1);
}

TEST_F(DeleteFilesDialogTest, SeveralFilesShowWhichInAScrollableList) {
  std::vector<std::string> names;
  // Forty names, one text block each in the read-only list, and while the list shows, the maximum
  // height rises above 240.
  for (int i = 0; i < 40; ++i) names.push_back("/home/u/Documents/report-" + std::to_string(i) + ".pdf");
  dialog.AskQuestion("Delete 40 Files / Folders?", names);
  ASSERT_TRUE(dialog.memo_FileNames->isVisible());
  EXPECT_TRUE(dialog.memo_FileNames->isReadOnly());
  EXPECT_EQ(dialog.memo_FileNames->document()->blockCount(), 40);
  EXPECT_EQ(dialog.memo_FileNames->document()->findBlockByNumber(39).text(),
            "/home/u/Documents/report-39.pdf");
  EXPECT_GT(dialog.maximumHeight(), 240);

  // The next question without names and the progress display hide the list again.
  dialog.AskQuestion("Delete File / Folder?\n a");
  EXPECT_FALSE(dialog.memo_FileNames->isVisible());
  // A question without names brings back the 240 limit, and ShowProgress hides the list even after
  // a question that had names.
  EXPECT_EQ(dialog.maximumHeight(), 240);
  dialog.AskQuestion("Delete 2 Files / Folders?", {"a", "b"});
  dialog.ShowProgress(1, 0, 2, "Deleting Files / Folders....");
  EXPECT_FALSE(dialog.memo_FileNames->isVisible());
}

TEST_F(DeleteFilesDialogTest, WindowKeepsItsSizeLimits) {
  EXPECT_EQ(dialog.windowTitle(), "Delete Files");
  // The window stays above others, with width held between 460 and 640 and height between 190 and
  // 240.
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dialog.minimumWidth(), 460);
  EXPECT_EQ(dialog.maximumWidth(), 640);
  EXPECT_EQ(dialog.minimumHeight(), 190);
  EXPECT_EQ(dialog.maximumHeight(), 240);
  dialog.AskQuestion("x");
  // A resize to 1000 by 1000 is clamped to the maximum width and height.
  dialog.resize(1000, 1000);
  EXPECT_LE(dialog.width(), 640);
  EXPECT_LE(dialog.height(), 240);
  EXPECT_EQ(dialog.st_InfoDelete->text(), "x");  // the re-wrap puts the text back
}

}  // namespace
