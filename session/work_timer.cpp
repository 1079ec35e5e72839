// The one-second work timer: auto-connect, one print job at a time with lpr,
// tunnel errors that end the session, the local file service's delete
// requests, and the server's request for the printer dialog. It is the only
// place where the tunnels' results reach the window; it polls the hand-off
// values and takes each one exactly once.
#include "session/core/work_timer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/environment.h"
#include "foundation/log.h"
#include "foundation/timestamps.h"
#include "foundation/trash.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "session/delete_files_dialog.h"
#include "session/gui/dialogs.h"
#include "session/main_window.h"
#include "session/core/printers.h"
#include "session/rdp_launcher.h"
#include "session/window_services.h"
#include "session/gui/text.h"
#include "velox/handoff.h"
#include "velox/lofs_command_file.h"
#include "velox/path_policy.h"

using window_text::Q;
using window_text::S;

namespace {

// Ticks a print job may run before it is stopped.
constexpr int kLprTicks = 30;
constexpr int32_t kDeclinedByUser = 1223;
constexpr int32_t kDeleteFailed = 1;


// ---- the hand-off values of the Trash module (guarded there)

std::string CommandFile() {
  std::lock_guard<std::mutex> lock(TrashLock);
  return LoFSCommandFile;
}

std::size_t QueueCount() {
  std::lock_guard<std::mutex> lock(TrashLock);
  return TrashQueue.size();
}

std::string QueueFirst() {
  std::lock_guard<std::mutex> lock(TrashLock);
  return TrashQueue.empty() ? std::string() : TrashQueue.front();
}

std::vector<std::string> QueueCopy() {
  std::lock_guard<std::mutex> lock(TrashLock);
  return std::vector<std::string>(TrashQueue.begin(), TrashQueue.end());
}

bool QueueTakeFirst(std::string& path) {
  std::lock_guard<std::mutex> lock(TrashLock);
  if (TrashQueue.empty()) return false;
  path = std::move(TrashQueue.front());
  TrashQueue.pop_front();
  return true;
}

void QueuePushFront(const std::string& path) {
  std::lock_guard<std::mutex> lock(TrashLock);
  TrashQueue.push_front(path);
}

void QueueClear() {
  std::lock_guard<std::mutex> lock(TrashLock);
  TrashQueue.clear();
}

// Appends after CR LF when the text is not empty.
void AppendResultText(const std::string& text) {
  std::lock_guard<std::mutex> lock(TrashLock);
  if (!LoFSResultText.empty()) LoFSResultText += "\r\n";
  LoFSResultText += text;
}

std::string ResultText() {
  std::lock_guard<std::mutex> lock(TrashLock);
  return LoFSResultText;
}

void SetResultText(const std::string& text) {
  std::lock_guard<std::mutex> lock(TrashLock);
  LoFSResultText = text;
}

void SetState(uint8_t state) { LoFSHandoffState.store(state, std::memory_order_release); }

}  // namespace

// ---------------------------------------------------------------- the tick

void Tform_XClient::Timer_GetMeAnUpdateLoggingTimer(KxTimer*) {
  // 1. Outside the guard: the call returns only after the session, and the
  // ticks inside it must do their duties.
  if (AutoConnectPending) {
    AutoConnectPending = false;
    bn_Connect_AuthClick();
  }
  // 2.
  if (WorkTimerBusy) return;
  WorkTimerBusy = true;
  struct ClearBusy {
    bool& busy;
    ~ClearBusy() { busy = false; }
  } clearBusy{WorkTimerBusy};

  // 3.-6., each on its own so a failure of one leaves the others their turn.
  try {
    WorkTimerPrint();
  } catch (const std::exception& e) {
    LogError(std::string("Excp lpr 2:") + e.what());
  }
  try {
    WorkTimerTunnelErrors();
  } catch (const std::exception& e) {
    LogError(std::string("Excp tunnel error:") + e.what());
  }
  try {
    WorkTimerDeleteStep();
  } catch (const std::exception& e) {
    LogError(std::string("Excp LoFS:") + e.what());
  }
  if (TakeShowPrinterDialogRequest()) ShowPrinterDialog();
}

// ---------------------------------------------------------------- printing

void Tform_XClient::WorkTimerPrint() {
  bool running = false;
  try {
    running = Process_LPR.Running();
  } catch (...) {
    running = false;
  }
  if (running) {
    if (Process_LPR_Tag > 0) {
      --Process_LPR_Tag;
      if (Process_LPR_Tag == 0) Process_LPR.Terminate(15);
    }
    return;
  }
  if (Process_LPR_Tag > 0) {
    // The job has ended: its output goes to the log.
    LogInfo("Begin logging: " + Process_LPR_CommandLine);
    try {
      const std::string output = window_text::Trim(Process_LPR.ReadAvailable());
      if (!output.empty()) LogInfo(output);
    } catch (const std::exception& e) {
      LogError(std::string("Excp lpr:") + e.what());
    }
    LogInfo("End logging  : " + Process_LPR_CommandLine);
    Process_LPR_Tag = 0;
    return;
  }

  const std::string file = TakeFirstPrintFile();
  if (file.empty()) return;
  try {
    if (!platform::EntryExists(file)) {
      LogError("Can not print: " + file);
      LogError(" file does not exist (anymore)");
      return;
    }
    if (cbx_LocalPrinters->count() == 0) {
      LogError("Can not print: " + file);
      LogError(" no Local Printers");
      return;
    }
    const int item = cbx_LocalPrinters->currentIndex();
    if (item < 0) {
      LogWarning("No printer selected. File: " + file + " can not be printed");
      return;
    }
    const std::string description = S(cbx_LocalPrinters->itemText(item));
    const std::vector<std::string> devices = PrinterDevices();
    std::string device;
    if (item < static_cast<int>(devices.size())) {
      device = devices[static_cast<std::size_t>(item)];
    } else {
      LogWarning("Can not find the printer device name for the printer with the description: " + description);
      device = description;
    }
    LogInfo("Printer Description: " + description);
    LogInfo("Printer Device     : " + device);
    const std::string command = LprCommandText(device, file);
    LogInfo(command);
    try {
      platform::ChildOptions options;
      options.argv = LprArguments(LprProgram, device, file);
      options.stdinPipe = false;
      Process_LPR_Tag = kLprTicks;
      Process_LPR_CommandLine = command;
      if (!Process_LPR.Start(options)) throw std::runtime_error(Process_LPR.Error());
    } catch (const std::exception& e) {
      LogError(std::string("Excp lpr 1:") + e.what());
    }
  } catch (const std::exception& e) {
    LogError("Can not print: " + file);
    LogError(e.what());
  }
}

// ---------------------------------------------------------------- tunnel errors

void Tform_XClient::WorkTimerTunnelErrors() {
  // Each text is taken and emptied in one step; a text a relay sets later is
  // the next tick's.
  const std::string sslText = TakeSslLastErrorText();
  const std::string veloxText = TakeVeloxLastError();
  if (sslText.empty() && veloxText.empty()) return;

  std::string error;
  if (!sslText.empty()) {
    error = sslText;
    LogError("SSL: " + error);
  }
  if (!veloxText.empty()) {
    error = veloxText;  // the Velox text wins
    LogError("Velox: " + error);
  }
  ResetAfterSession();
  setVisible(true);
  try {
    if (RDPObject != nullptr) RDPObject->StopClient();
    else if (Process_RDP.Running()) Process_RDP.Terminate(15);
  } catch (...) {
  }
  try {
    if (RDPObject != nullptr) RDPObject->hide();
  } catch (...) {
  }
  // Shown once: both flags are cleared below, so a later text of the same
  // session only reaches the log.
  if ((VeloxErrorWatch() != 0 || SslShowErrorFlag()) && !error.empty())
    Dialogs().MessageBox(this, Q(error), windowTitle(), MB_OK | MB_ICONWARNING);
  SetVeloxErrorWatch(0);
  Services().Stop_Velox_TCP_Client_Server(MainLogFile(), "3");
  if (TunnelErrorPauseMs > 0) platform::SleepMs(TunnelErrorPauseMs);
  SetSslShowErrorFlag(false);
  Services().Stop_SSL_TCP_Client_Server(MainLogFile(), "3");
  ClosePrinterDialog();
}

// ---------------------------------------------------------------- delete requests

// A line about one path for the result text and the log. A request may name
// millions of paths: only the first lines go into the text (and the text is
// logged only while it grows), the others are counted and summed up once the
// request ends, so neither the text sent back nor the log grows with the list.
void Tform_XClient::AddDeletePathLine(const std::string& line, bool logWholeText) {
  if (DeleteRequestPathLines++ >= kDeletePathLinesKept) return;
  AppendResultText(line);
  LogError(logWholeText ? ResultText() : line);
}

namespace {

// Deletes one path for good (a link itself, an empty folder, or a file).
void DeleteForGood(Tform_XClient& w, const std::string& path, int state) {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st);
  if (rc == 0) rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  const std::string tag = " [fiD " + std::to_string(state) + "]";
  if (rc != 0) {
    const int error = errno;
    LoFSResultCode.store(error, std::memory_order_release);
    w.AddDeletePathLine("Can not Delete file [" + path + "]: " + OsErrorText(static_cast<uint32_t>(error)) + tag,
                        true);
  } else {
    LogWarning("Deleted file [" + path + "] permanently" + tag);
  }
}

void Fail() {
  LoFSResultCode.store(kDeleteFailed, std::memory_order_release);
  SetState(lofsFinishing);
}

// Cancel while files were still waiting: not every file was deleted, so the
// request must not end as a success.
void CancelledWithFilesLeft() {
  LogInfo("User selected Cancel [fID 20]");
  LoFSResultCode.store(kDeclinedByUser, std::memory_order_release);
}

}  // namespace

void Tform_XClient::WorkTimerDeleteStep() {
  const uint8_t state = LoFSHandoffState.load(std::memory_order_acquire);

  auto ensureDialog = [this]() -> bool {
    if (form_DeleteFiles_mreb == nullptr) {
      try {
        form_DeleteFiles_mreb = new Tform_DeleteFiles_mreb(this);
      } catch (const std::exception& e) {
        LogError(std::string("Excp close fADF: ") + e.what());
        form_DeleteFiles_mreb = nullptr;
      }
    }
    if (form_DeleteFiles_mreb == nullptr) {
      LogError("Can not create fADF");
      Fail();
      return false;
    }
    return true;
  };
  // No answer yet: go on waiting while the dialog is shown; a dialog closed
  // without an answer ends the request.
  auto waitOrFail = [this] {
    if (form_DeleteFiles_mreb == nullptr || !form_DeleteFiles_mreb->isVisible()) Fail();
  };

  // What the work timer may spend on a request in one tick.
  const int64_t budget = static_cast<int64_t>(Timer_GetMeAnUpdateLogging->Interval()) * 8 / 10;
  if (state != lofsFound) {
    DeleteRequestPaths.clear();
    DeleteRequestPaths.shrink_to_fit();
    DeleteRequestResolved = 0;
    DeleteRequestFile.clear();
  }

  switch (state) {
    case lofsFound: {
      const int64_t tickStart = platform::NowMs();
      const std::string file = CommandFile();
      if (DeleteRequestFile.empty() || DeleteRequestFile != file) {
        LoFSCommandRead read = ReadLoFSCommandFile(file);
        if (read.step != 0) {
          LogError(LoFSCommandErrorLine(read.step, file));
          LogError(read.detail);
          SetState(lofsDone);
          return;
        }
        DeleteRequestFile = file;
        DeleteRequestPaths = std::move(read.paths);
        DeleteRequestResolved = 0;
        DeleteRequestPathLines = 0;
        DeleteRequestRefused = false;
        // A Cancel belongs to the request it was given for; this one is asked anew.
        DeleteFilesCancelled = false;
        QueueClear();
      }
      // Every path from the server is resolved once here and must stay
      // inside the home folder; the list holds the resolved paths. A long
      // list is resolved over several ticks, each within the budget.
      const std::string home = GetHomeDir();
      std::vector<std::string> resolvedPaths;
      while (DeleteRequestResolved < DeleteRequestPaths.size()) {
        const std::string& path = DeleteRequestPaths[DeleteRequestResolved++];
        const pathpolicy::Verdict verdict = pathpolicy::ResolveDeletePath(path, home);
        if (verdict.ok()) {
          resolvedPaths.push_back(verdict.path);
        } else {
          DeleteRequestRefused = true;
          AddDeletePathLine("Can not Move file [" + path + "] to Trash: " + verdict.reason, false);
        }
        if (AbsDiff64(platform::NowMs(), tickStart) >= budget) break;
      }
      {
        std::lock_guard<std::mutex> lock(TrashLock);
        for (std::string& p : resolvedPaths) TrashQueue.push_back(std::move(p));
      }
      if (DeleteRequestResolved < DeleteRequestPaths.size()) return;  // the next tick goes on
      LoFSDeleteCount.store(static_cast<int32_t>(QueueCount()), std::memory_order_release);
      DeleteRequestPaths.clear();
      DeleteRequestPaths.shrink_to_fit();
      DeleteRequestResolved = 0;
      DeleteRequestFile.clear();
      SetState(lofsAsk);
      return;
    }

    case lofsAsk: {
      const std::vector<std::string> paths = QueueCopy();
      if (paths.empty() || DeleteFilesCancelled) {
        SetState(lofsFinishing);
        return;
      }
      if (!ensureDialog()) return;
      form_DeleteFiles_mreb->cb_RememberAnswer->setVisible(false);
      const std::string question = paths.size() == 1
                                       ? "Delete File / Folder?\n " + FileNamePart(paths.front())
                                       : "Delete " + std::to_string(paths.size()) + " Files / Folders?";
      form_DeleteFiles_mreb->AskQuestion(question, paths);
      SetState(lofsWaitFirstAnswer);
      return;
    }

    case lofsWaitFirstAnswer: {
      const int32_t answer = DeleteFilesAnswer;
      if (answer == 6) {
        LogInfo("User selected Yes [fID 6]");
        LoFSResultCode.store(0, std::memory_order_release);
        DeleteFilesCancelled = false;
        DeleteFilesRemember = false;
        SetState(lofsDeleting);
      } else if (answer == 7 || answer == 2) {
        LogInfo("User selected No or Cancel [fID 6]");
        LoFSResultCode.store(kDeclinedByUser, std::memory_order_release);
        SetState(lofsFinishing);
      } else if (answer == 0) {
        waitOrFail();
      } else {
        Fail();
      }
      return;
    }

    case lofsDeleting: {
      DeleteTickStartMs = platform::NowMs();
      if (QueueCount() > 0 && !DeleteFilesCancelled) {
        const int count = LoFSDeleteCount.load(std::memory_order_acquire);
        try {
          if (form_DeleteFiles_mreb != nullptr)
            form_DeleteFiles_mreb->ShowProgress(1, count - static_cast<int>(QueueCount()), count,
                                                "Deleting Files / Folders....");
        } catch (...) {
          delete form_DeleteFiles_mreb;
          form_DeleteFiles_mreb = nullptr;
        }
        std::string path;
        while (QueueTakeFirst(path)) {
          std::string messages;
          const int32_t rc = MoveFileToTrash(path, messages);
          LoFSResultCode.store(rc, std::memory_order_release);
          if (rc != kTrashMoved) {
            LogError(messages);
            AddDeletePathLine("Can not Move file [" + path + "] to Trash: " + DeleteResultText(rc), true);
            if (DeleteFilesRemember) {
              DeleteForGood(*this, path, lofsDeleting);
            } else {
              QueuePushFront(path);
              SetState(lofsAskForGood);
              return;
            }
            break;
          }
          if (QueueCount() == 0 || AbsDiff64(platform::NowMs(), DeleteTickStartMs) >= budget) break;
        }
      }
      if (QueueCount() > 0 && DeleteFilesCancelled) CancelledWithFilesLeft();
      if (QueueCount() == 0 || DeleteFilesCancelled) SetState(lofsFinishing);
      return;
    }

    case lofsAskForGood: {
      const std::string first = QueueFirst();
      if (first.empty() || DeleteFilesCancelled) {
        if (!first.empty()) CancelledWithFilesLeft();
        SetState(lofsFinishing);
        return;
      }
      if (!ensureDialog()) return;
      form_DeleteFiles_mreb->AskQuestion(
          "Can not move File / Folder to Trash:\n " + FileNamePart(first) + "\r\nDelete permanently?", {first});
      form_DeleteFiles_mreb->cb_RememberAnswer->setChecked(false);
      form_DeleteFiles_mreb->cb_RememberAnswer->setVisible(true);
      SetState(lofsWaitForGoodAnswer);
      return;
    }

    case lofsWaitForGoodAnswer: {
      if (QueueCount() == 0) {
        SetState(lofsFinishing);
        return;
      }
      const int32_t answer = DeleteFilesAnswer;
      if (answer == 6) {
        LogInfo("User selected Yes [fID 7]");
        std::string path;
        QueueTakeFirst(path);
        LoFSResultCode.store(0, std::memory_order_release);
        DeleteFilesCancelled = false;
        DeleteFilesRemember =
            form_DeleteFiles_mreb != nullptr && form_DeleteFiles_mreb->cb_RememberAnswer->isChecked();
        if (DeleteFilesRemember) LogWarning("User selected \"Permanent Delete\" for file: " + path);
        DeleteForGood(*this, path, lofsWaitForGoodAnswer);
        SetState(lofsDeleting);
      } else if (answer == 7) {
        LogInfo("User selected No [fID 7]");
        std::string path;
        QueueTakeFirst(path);
        SetState(lofsDeleting);
      } else if (answer == 2) {
        LogInfo("User selected Cancel [fID 7]");
        LoFSResultCode.store(kDeclinedByUser, std::memory_order_release);
        SetState(lofsFinishing);
      } else if (answer == 0) {
        waitOrFail();
      } else {
        Fail();
      }
      return;
    }

    case lofsFinishing: {
      if (form_DeleteFiles_mreb != nullptr) {
        try {
          delete form_DeleteFiles_mreb;
        } catch (const std::exception& e) {
          LogError(std::string("Error closing fADF: ") + e.what());
        }
        form_DeleteFiles_mreb = nullptr;
      }
      int32_t code = LoFSResultCode.load(std::memory_order_acquire);
      if (code == 0 && DeleteRequestRefused) {
        code = EPERM;
        LoFSResultCode.store(code, std::memory_order_release);
      }
      DeleteRequestRefused = false;
      if (code == kDeclinedByUser) {
        SetResultText("Delete Files/Folders cancelled by user");
        LogInfo("Delete Files/Folders cancelled by user");
      } else if (code != 0) {
        if (DeleteRequestPathLines > kDeletePathLinesKept) {
          const std::string more = "... " + std::to_string(DeleteRequestPathLines - kDeletePathLinesKept) +
                                   " more files / folders could not be handled";
          AppendResultText(more);
          LogError(more);
        }
        AppendResultText("Error while deleting Files/Folders:\r\n" + DeleteResultText(code));
        LogError(ResultText());
      } else {
        SetResultText("");
      }
      DeleteRequestPathLines = 0;
      SetState(lofsDone);
      return;
    }

    default:
      // 0 and 3 belong to the local file service.
      return;
  }
}
