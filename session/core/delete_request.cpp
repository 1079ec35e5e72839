#include "session/core/delete_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "foundation/environment.h"
#include "foundation/log.h"
#include "foundation/timestamps.h"
#include "foundation/trash.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "session/core/work_timer.h"
#include "velox/handoff.h"
#include "velox/lofs_command_file.h"
#include "velox/path_policy.h"

int32_t DeleteFilesAnswer = 0;
bool DeleteFilesCancelled = false;
bool DeleteFilesRemember = false;

void ResetDeleteFilesAnswer() {
  DeleteFilesCancelled = false;
  DeleteFilesRemember = false;
}

namespace {

constexpr int32_t kYes = 6;
constexpr int32_t kNo = 7;
constexpr int32_t kCancel = 2;

void SetState(uint8_t state) { SetLoFSHandoffState(state); }

}  // namespace

DeleteRequest::DeleteRequest(WindowMaker makeWindow, TrashMover moveToTrash)
    : makeWindow_(std::move(makeWindow)), moveToTrash_(std::move(moveToTrash)) {}

DeleteRequest::~DeleteRequest() = default;

void DeleteRequest::Step(int64_t budgetMs) {
  const uint8_t state = LoFSHandoffState();
  if (state != lofsFound) ForgetPaths();
  switch (state) {
    case lofsFound: Found(budgetMs); return;
    case lofsAsk: Ask(); return;
    case lofsWaitFirstAnswer: WaitFirstAnswer(); return;
    case lofsDeleting: Deleting(budgetMs); return;
    case lofsAskForGood: AskForGood(); return;
    case lofsWaitForGoodAnswer: WaitForGoodAnswer(); return;
    case lofsFinishing: Finishing(); return;
    default:
      // 0 and 3 belong to the local file service.
      return;
  }
}

// ---- the steps --------------------------------------------------------------------------

void DeleteRequest::Found(int64_t budgetMs) {
  const int64_t stepStart = platform::NowMs();
  const std::string file = LoFSCommandFile();
  if (file_.empty() || file_ != file) {
    LoFSCommandRead read = ReadLoFSCommandFile(file);
    if (read.step != 0) {
      LogError(LoFSCommandErrorLine(read.step, file));
      LogError(read.detail);
      SetState(lofsDone);
      return;
    }
    file_ = file;
    paths_ = std::move(read.paths);
    resolved_ = 0;
    pathLines_ = 0;
    refused_ = false;
    // A Cancel belongs to the request it was given for; this one is asked anew.
    DeleteFilesCancelled = false;
    ClearTrashQueue();
  }
  // Every path from the server is resolved once here and must stay inside
  // the home folder; the queue holds the resolved paths. A long list is
  // resolved over several steps, each within the budget.
  const std::string home = GetHomeDir();
  std::vector<std::string> resolvedPaths;
  while (resolved_ < paths_.size()) {
    const std::string& path = paths_[resolved_++];
    const pathpolicy::Verdict verdict = pathpolicy::ResolveDeletePath(path, home);
    if (verdict.ok()) {
      resolvedPaths.push_back(verdict.path);
    } else {
      refused_ = true;
      AddPathLine("Can not Move file [" + path + "] to Trash: " + verdict.reason, false);
    }
    if (AbsDiff64(platform::NowMs(), stepStart) >= budgetMs) break;
  }
  AppendToTrashQueue(std::move(resolvedPaths));
  if (resolved_ < paths_.size()) return;  // the next step goes on
  SetLoFSDeleteCount(static_cast<int32_t>(TrashQueueCount()));
  ForgetPaths();
  SetState(lofsAsk);
}

void DeleteRequest::Ask() {
  const std::vector<std::string> paths = TrashQueueCopy();
  if (paths.empty() || DeleteFilesCancelled) {
    SetState(lofsFinishing);
    return;
  }
  if (!EnsureWindow()) return;
  const std::string question = paths.size() == 1 ? "Delete File / Folder?\n " + FileNamePart(paths.front())
                                                 : "Delete " + std::to_string(paths.size()) + " Files / Folders?";
  window_->AskQuestion(question, paths, false);
  SetState(lofsWaitFirstAnswer);
}

void DeleteRequest::WaitFirstAnswer() {
  const int32_t answer = DeleteFilesAnswer;
  if (answer == kYes) {
    LogInfo("User selected Yes [fID 6]");
    SetLoFSResultCode(0);
    DeleteFilesCancelled = false;
    DeleteFilesRemember = false;
    SetState(lofsDeleting);
  } else if (answer == kNo || answer == kCancel) {
    LogInfo("User selected No or Cancel [fID 6]");
    SetLoFSResultCode(kDeleteDeclinedByUser);
    SetState(lofsFinishing);
  } else if (answer == 0) {
    WaitOrFail();
  } else {
    Fail();
  }
}

void DeleteRequest::Deleting(int64_t budgetMs) {
  const int64_t stepStart = platform::NowMs();
  if (TrashQueueCount() > 0 && !DeleteFilesCancelled) {
    const int count = LoFSDeleteCount();
    if (window_)
      window_->ShowProgress(1, count - static_cast<int>(TrashQueueCount()), count, "Deleting Files / Folders....");
    std::string path;
    while (TakeTrashQueueFirst(path)) {
      std::string messages;
      const int32_t rc = moveToTrash_(path, messages);
      SetLoFSResultCode(rc);
      if (rc != kTrashMoved) {
        LogError(messages);
        AddPathLine("Can not Move file [" + path + "] to Trash: " + DeleteResultText(rc), true);
        if (DeleteFilesRemember) {
          DeleteForGood(path, lofsDeleting);
        } else {
          PushTrashQueueFront(path);
          SetState(lofsAskForGood);
          return;
        }
        break;
      }
      if (TrashQueueCount() == 0 || AbsDiff64(platform::NowMs(), stepStart) >= budgetMs) break;
    }
  }
  if (TrashQueueCount() > 0 && DeleteFilesCancelled) CancelledWithFilesLeft();
  if (TrashQueueCount() == 0 || DeleteFilesCancelled) SetState(lofsFinishing);
}

void DeleteRequest::AskForGood() {
  const std::string first = TrashQueueFirst();
  if (first.empty() || DeleteFilesCancelled) {
    if (!first.empty()) CancelledWithFilesLeft();
    SetState(lofsFinishing);
    return;
  }
  if (!EnsureWindow()) return;
  window_->AskQuestion("Can not move File / Folder to Trash:\n " + FileNamePart(first) + "\r\nDelete permanently?",
                       {first}, true);
  SetState(lofsWaitForGoodAnswer);
}

void DeleteRequest::WaitForGoodAnswer() {
  if (TrashQueueCount() == 0) {
    SetState(lofsFinishing);
    return;
  }
  const int32_t answer = DeleteFilesAnswer;
  if (answer == kYes) {
    LogInfo("User selected Yes [fID 7]");
    std::string path;
    TakeTrashQueueFirst(path);
    SetLoFSResultCode(0);
    DeleteFilesCancelled = false;
    DeleteFilesRemember = window_ != nullptr && window_->RememberChecked();
    if (DeleteFilesRemember) LogWarning("User selected \"Permanent Delete\" for file: " + path);
    DeleteForGood(path, lofsWaitForGoodAnswer);
    SetState(lofsDeleting);
  } else if (answer == kNo) {
    LogInfo("User selected No [fID 7]");
    std::string path;
    TakeTrashQueueFirst(path);
    SetState(lofsDeleting);
  } else if (answer == kCancel) {
    LogInfo("User selected Cancel [fID 7]");
    SetLoFSResultCode(kDeleteDeclinedByUser);
    SetState(lofsFinishing);
  } else if (answer == 0) {
    WaitOrFail();
  } else {
    Fail();
  }
}

void DeleteRequest::Finishing() {
  window_.reset();
  int32_t code = LoFSResultCode();
  if (code == 0 && refused_) {
    code = EPERM;
    SetLoFSResultCode(code);
  }
  refused_ = false;
  if (code == kDeleteDeclinedByUser) {
    SetLoFSResultText("Delete Files/Folders cancelled by user");
    LogInfo("Delete Files/Folders cancelled by user");
  } else if (code != 0) {
    if (pathLines_ > kPathLinesKept) {
      const std::string more =
          "... " + std::to_string(pathLines_ - kPathLinesKept) + " more files / folders could not be handled";
      AppendLoFSResultText(more);
      LogError(more);
    }
    AppendLoFSResultText("Error while deleting Files/Folders:\r\n" + DeleteResultText(code));
    LogError(LoFSResultText());
  } else {
    SetLoFSResultText("");
  }
  pathLines_ = 0;
  SetState(lofsDone);
}

// ---- helpers -------------------------------------------------------------------------------

bool DeleteRequest::EnsureWindow() {
  if (!window_ && makeWindow_) {
    try {
      window_ = makeWindow_();
    } catch (const std::exception& e) {
      LogError(std::string("Excp close fADF: ") + e.what());
    }
  }
  if (window_) return true;
  LogError("Can not create fADF");
  Fail();
  return false;
}

// No answer yet: go on waiting while the window is shown; a window closed
// without an answer ends the request.
void DeleteRequest::WaitOrFail() {
  if (!window_ || !window_->Shown()) Fail();
}

void DeleteRequest::Fail() {
  SetLoFSResultCode(kDeleteFailed);
  SetState(lofsFinishing);
}

// Cancel while files were still waiting: not every file was deleted, so the
// request must not end as a success.
void DeleteRequest::CancelledWithFilesLeft() {
  LogInfo("User selected Cancel [fID 20]");
  SetLoFSResultCode(kDeleteDeclinedByUser);
}

// Deletes one path for good (a link itself, an empty folder, or a file).
void DeleteRequest::DeleteForGood(const std::string& path, int state) {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st);
  if (rc == 0) rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  const std::string tag = " [fiD " + std::to_string(state) + "]";
  if (rc != 0) {
    const int error = errno;
    SetLoFSResultCode(error);
    AddPathLine("Can not Delete file [" + path + "]: " + OsErrorText(static_cast<uint32_t>(error)) + tag, true);
  } else {
    LogWarning("Deleted file [" + path + "] permanently" + tag);
  }
}

// A line about one path for the result text and the log. A request may name
// millions of paths: only the first lines go into the text (and the text is
// logged only while it grows), the others are counted and summed up once the
// request ends, so neither the text sent back nor the log grows with the list.
void DeleteRequest::AddPathLine(const std::string& line, bool logWholeText) {
  if (pathLines_++ >= kPathLinesKept) return;
  AppendLoFSResultText(line);
  LogError(logWholeText ? LoFSResultText() : line);
}

void DeleteRequest::ForgetPaths() {
  paths_.clear();
  paths_.shrink_to_fit();
  resolved_ = 0;
  file_.clear();
}
