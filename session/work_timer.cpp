// The one-second work timer: auto-connect, one print job at a time with lpr,
// tunnel errors that end the session, the local file service's delete
// requests, and the server's request for the printer dialog. It is the only
// place where the tunnels' results reach the window; it polls the hand-off
// values and takes each one exactly once.
#include <stdexcept>

#include "foundation/log.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "session/core/delete_request.h"
#include "session/core/printers.h"
#include "session/core/work_timer.h"
#include "session/delete_files_dialog.h"
#include "session/gui/dialogs.h"
#include "session/gui/text.h"
#include "session/main_window.h"
#include "session/rdp_launcher.h"
#include "session/window_services.h"
#include "velox/handoff.h"

using window_text::Q;
using window_text::S;

namespace {

// Ticks a print job may run before it is stopped.
constexpr int kLprTicks = 30;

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
  // Lines about the ends of tunnel connections whose tunnel log has closed.
  LogTunnelEndLines();
}

// ---------------------------------------------------------------- printing

void Tform_XClient::WorkTimerPrint() {
  if (Process_LPR.Running()) {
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
  if (RDPObject) {
    RDPObject->StopClient();
    RDPObject->hide();
  }
  // Shown once: both flags are cleared below, so a later text of the same
  // session only reaches the log.
  if ((VeloxErrorWatch() != 0 || SslShowErrorFlag()) && !error.empty())
    WorkTimerMessageBox(error, MB_OK | MB_ICONWARNING);
  SetVeloxErrorWatch(0);
  Services().Stop_Velox_TCP_Client_Server(MainLogFile(), "3");
  if (TunnelErrorPauseMs > 0) platform::SleepMs(TunnelErrorPauseMs);
  SetSslShowErrorFlag(false);
  Services().Stop_SSL_TCP_Client_Server(MainLogFile(), "3");
  ClosePrinterDialog();
}

int Tform_XClient::WorkTimerMessageBox(const std::string& text, unsigned flags) {
  ++WorkTimerBoxesOpen;
  struct Closed {
    int& open;
    ~Closed() { --open; }
  } closed{WorkTimerBoxesOpen};
  return Dialogs().MessageBox(this, Q(text), windowTitle(), flags);
}

// ---------------------------------------------------------------- delete requests

void Tform_XClient::WorkTimerDeleteStep() {
  // What the work timer may spend on a request in one tick.
  deleteRequest_->Step(static_cast<int64_t>(Timer_GetMeAnUpdateLogging->Interval()) * 8 / 10);
}

Tform_DeleteFiles_mreb* Tform_XClient::DeleteFilesDialog() const {
  return dynamic_cast<Tform_DeleteFiles_mreb*>(deleteRequest_->Window());
}
