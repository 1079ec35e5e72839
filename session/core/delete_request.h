#pragma once
// The local file service's delete request, one step per tick of the work
// timer: the command file the tunnel handed over (velox/handoff.h) is read,
// every path in it is resolved once and must stay inside the home folder,
// the user is asked, the files go to the Trash (or, when the user says so,
// are deleted for good), and the result is left in the hand-off for the
// tunnel to send back. Long lists are resolved and moved in slices, each
// within the step's time budget, so the window stays responsive; the lines
// about single paths are bounded.
//
// The question window and the Trash are given to it, so it runs without the
// main window: the program gives it the delete-files dialog and
// MoveFileToTrash. GUI thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---- the user's answers --------------------------------------------------------------

// Written by the question window, read by the steps.
// 0 no answer yet, 6 Yes, 7 No, 2 Cancel.
extern int32_t DeleteFilesAnswer;
// A Cancel button was pressed.
extern bool DeleteFilesCancelled;
// The copy of the window's "Remember Answer" box for the items that follow.
extern bool DeleteFilesRemember;
// Clears DeleteFilesCancelled and DeleteFilesRemember (not DeleteFilesAnswer).
void ResetDeleteFilesAnswer();

// Result codes the request leaves besides the Trash's own and errno values.
inline constexpr int32_t kDeleteDeclinedByUser = 1223;
inline constexpr int32_t kDeleteFailed = 1;

// ---- the question window -------------------------------------------------------------

class DeleteQuestionWindow {
 public:
  virtual ~DeleteQuestionWindow() = default;
  // Question mode: text, and the names (when given) in a list; rememberBox
  // shows the "Remember Answer" box, unchecked. Sets DeleteFilesAnswer to 0
  // and the window is shown.
  virtual void AskQuestion(const std::string& text, const std::vector<std::string>& names, bool rememberBox) = 0;
  // Progress mode: text and the bar's range and position; shown.
  virtual void ShowProgress(int min, int position, int max, const std::string& text) = 0;
  // Still shown: a window closed without an answer ends the request.
  virtual bool Shown() const = 0;
  virtual bool RememberChecked() const = 0;
};

// ---- the request -----------------------------------------------------------------------

class DeleteRequest {
 public:
  // Makes the question window when one is needed; null when it cannot be made.
  using WindowMaker = std::function<std::unique_ptr<DeleteQuestionWindow>()>;
  // Moves one path to the Trash: a Trash result code (0 moved), message
  // lines appended to messages.
  using TrashMover = std::function<int32_t(const std::string& path, std::string& messages)>;

  DeleteRequest(WindowMaker makeWindow, TrashMover moveToTrash);
  ~DeleteRequest();
  DeleteRequest(const DeleteRequest&) = delete;
  DeleteRequest& operator=(const DeleteRequest&) = delete;

  // One step of the state the hand-off holds (nothing in states 0 and 3,
  // which belong to the tunnel). budgetMs bounds what a step spends on a
  // long list.
  void Step(int64_t budgetMs);

  // The question window while one is open; null otherwise.
  DeleteQuestionWindow* Window() const { return window_.get(); }
  // Frees the question window (the main window closes).
  void CloseWindow() { window_.reset(); }

  // Lines about single paths kept in the result text and the log; the
  // others are only counted.
  static constexpr int kPathLinesKept = 20;

 private:
  void Found(int64_t budgetMs);
  void Ask();
  void WaitFirstAnswer();
  void Deleting(int64_t budgetMs);
  void AskForGood();
  void WaitForGoodAnswer();
  void Finishing();

  bool EnsureWindow();
  void WaitOrFail();
  void Fail();
  void CancelledWithFilesLeft();
  void DeleteForGood(const std::string& path, int state);
  void AddPathLine(const std::string& line, bool logWholeText);
  void ForgetPaths();

  WindowMaker makeWindow_;
  TrashMover moveToTrash_;
  std::unique_ptr<DeleteQuestionWindow> window_;
  // The paths of the command file being resolved (that state may take
  // several steps), how many are done, and the file they came from.
  std::vector<std::string> paths_;
  std::size_t resolved_ = 0;
  std::string file_;
  // The request named paths that were refused.
  bool refused_ = false;
  // Lines about single paths so far.
  int pathLines_ = 0;
};
