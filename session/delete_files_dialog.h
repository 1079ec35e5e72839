#pragma once
// The small non-modal window the work timer's delete request uses: a Yes /
// No / Cancel question with a "Remember Answer" box, and a progress display
// with its own Cancel button. It does no file work; it records the user's
// answer in the variables of session/core/delete_request.h, which the
// request polls on the timer's ticks (GUI thread only).
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "session/core/delete_request.h"

class Tform_DeleteFiles_mreb : public QDialog, public DeleteQuestionWindow {
  Q_OBJECT
 public:
  explicit Tform_DeleteFiles_mreb(QWidget* parent = nullptr);
  ~Tform_DeleteFiles_mreb() override;

  // Question mode: shows text, and below it the names (when given) in a
  // scrollable read-only list, so a request for several files shows which.
  // Focus goes to bn_No; DeleteFilesAnswer := 0; the window is shown.
  void AskQuestion(const std::string& text, const std::vector<std::string>& names = {});
  // Progress mode: text, and the bar's minimum, maximum and position, each
  // set only when it differs, in that order; DeleteFilesAnswer := 0; shown.
  void ShowProgress(int min, int position, int max, const std::string& text) override;

  // The delete request's view of it: the question with the "Remember
  // Answer" box shown (unchecked) or hidden, whether it is still shown, and
  // the box.
  void AskQuestion(const std::string& text, const std::vector<std::string>& names, bool rememberBox) override;
  bool Shown() const override { return isVisible(); }
  bool RememberChecked() const override { return cb_RememberAnswer->isChecked(); }

  void bn_YesClick();
  void bn_NoClick();
  void bn_CancelClick();
  void bn_Cancel2Click();
  void FormResize();
  void FormDestroy() {}

  // How many times ShowProgress wrote to the bar (its minimum, maximum or position).
  int ProgressWrites() const { return progressWrites_; }

  QLabel* img_Trash = nullptr;
  QLabel* st_InfoDelete = nullptr;
  QPlainTextEdit* memo_FileNames = nullptr;  // names of a question, hidden when there are none
  QWidget* panel_Buttons = nullptr;
  QPushButton* bn_Yes = nullptr;
  QPushButton* bn_No = nullptr;
  QPushButton* bn_Cancel = nullptr;
  QCheckBox* cb_RememberAnswer = nullptr;
  QWidget* panel_Progress = nullptr;
  QProgressBar* pg_Delete = nullptr;
  QPushButton* bn_Cancel2 = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Esc is the Cancel button of the mode shown, not a close without an answer.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ApplySizeLimits();
  void CentreOnScreen();

  int progressWrites_ = 0;
};
