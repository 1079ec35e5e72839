// The window layer's part of the program state: every kxtest::ProgramState of
// a GUI test program also resets what the window and its forms keep.
#include "fixtures/program_state.h"
#include "session/delete_files_dialog.h"
#include "session/gui/app.h"
#include "session/gui/dialogs.h"
#include "session/gui/screen.h"
#include "session/main_window.h"
#include "session/select_printer_dialog.h"
#include "session/system_probe.h"
#include "session/window_services.h"
#include "session/window_settings.h"

namespace {

const bool kWindowLayer = kxtest::ProgramState::AddLayerReset([] {
  form_XClient = nullptr;
  SetSelectPrinterOptionMaskSource(nullptr);
  ResetWindowServices();
  ResetApplicationTerminating();
  SetScreens(nullptr);
  SetDialogs(nullptr);
  ResetDeleteFilesAnswer();
  DeleteFilesAnswer = 0;
  OpenSSLBugCounter = 0;
  TellUserAboutOpenSSLBug = true;
  SetProbeChildRunner(nullptr);
  SetProbeTimeLimitMs(0);
  ProbeTickBusy = false;
});

}  // namespace
