/*
 * SetUp saves five environment variables, including whether each was set at all, then redirects
 * them and resets the process-wide branding, dialog settings and window services before any window
 * exists. It also creates the data folder and a fake keymap folder and opens a main log. TearDown
 * undoes this in reverse: window first, then dialogs, log sink and log, then the saved variables.
 * Make builds a new window for each call, attaches the log list, stops its timers and fills the
 * combo boxes that connection files refer to. Logged searches the main log file, and Listed
 * searches the in-memory log list.
 */
#pragma once
// A main window over temporary folders for the connection-file and
// connection-manager tests: HOME, the temp folder and the program folder
// point into fresh folders, the login name is fixed, a main log is open and
// the window's combo boxes hold their items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "qt_test_app.h"
#include "session/gui/app.h"
#include "session/gui/dialogs.h"
#include "session/main_window.h"
#include "session/window_services.h"

namespace kxtest {

class ConnectionWindowEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    QtApp();
    ResetApplicationTerminating();
    // An unset variable is saved as nullopt, so TearDown unsets it rather than leaving it set to
    // an empty value.
    for (const char* name : {"HOME", "TMP", "TEMP", "TMPDIR", "USER"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", home_.path().c_str(), 1);
    setenv("TMP", tmp_.path().c_str(), 1);
    // With TEMP and TMPDIR unset, TMP is the only temp-folder variable left, and it points into
    // tmp_.
    unsetenv("TEMP");
    unsetenv("TMPDIR");
    setenv("USER", "tester", 1);
    SetProcessEnvForTests(std::nullopt);
    SetProgramDirForTests(program_.path());
    ResetBranding();
    ResetDialogSettings();
    ResetWindowServices();
    // The data folder exists before any window or test writes into it, with mode 0700 (owner
    // only).
    mkdir(DataDir().c_str(), 0700);
    // Four empty keymap files in a fake folder that Make points the window at.
    keymaps_ = home_.path() + "/keys/rdesktop/keymaps";
    home_.write("keys/rdesktop/keymaps/common", "");
    home_.write("keys/rdesktop/keymaps/modifiers", "");
    home_.write("keys/rdesktop/keymaps/fr", "");
    home_.write("keys/rdesktop/keymaps/de", "");
    logName_ = logs_.file("main.utf8.log");
    SetMainLogFile(std::make_unique<TLogFile>(logName_, 2000));
  }

  void TearDown() override {
    // The window is destroyed before the dialogs, log sink and main log it may still use are
    // detached.
    window_.reset();
    SetDialogs(nullptr);
    SetLogListSink(nullptr);
    // SetMainLogFile hands back the log it replaces, which is stopped here before it is freed.
    if (std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr)) log->StopLog();
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    SetProgramDirForTests("");
    ResetDialogSettings();
    ResetWindowServices();
  }

  // The old window is destroyed before the new one is built, so two windows never exist at once.
  Tform_XClient& Make(std::vector<std::string> args = {}) {
    window_.reset();
    window_ = std::make_unique<Tform_XClient>(std::move(args));
    SetLogListSink(&list_);
    Tform_XClient& w = *window_;
    // Timers are stopped right after construction so none fires while a test runs.
    for (KxTimer* t : {w.Timer_AutoClose, w.Timer_Linux, w.Timer_RefreshServerList, w.Timer_GetMeAnUpdateLogging})
      t->SetEnabled(false);
    RdesktopKeymapFolder = keymaps_;
    Fill(w.cb_Desktopsize, {"640 x 480", "800 x 600", "1024 x 768", "1152 x 864", "1280 x 1024",
                            "Full Screen - taskbar", "Full Screen", "Width x Height"});
    Fill(w.cb_Colors, {"256", "15", "16", "24", "32"});
    Fill(w.cbx_Sound, {"here", "server", "none"});
    Fill(w.cbx_WindowsKeys, {"here", "server", "full screen"});
    Fill(w.cbx_PSPDFPrinterFilesSelect, {"a", "b", "c", "d"});
    Fill(w.cb_Performance, {"Low", "Average", "Maximum"});
    Fill(w.cb_RDPbinary, {"rdesktop", "xfreerdp"});
    w.cb_RDPbinary->setCurrentIndex(0);
    Fill(w.cbx_SelectCert, {"Alpha", "Beta"});
    Fill(w.cbx_LocalPrinters, {"laser", "ink"});
    Fill(w.cbx_LocalPrinters1, {"laser", "ink"});
    w.FillKeyboardLayouts();
    return w;
  }

  static void Fill(QComboBox* combo, const std::vector<const char*>& items) {
    combo->clear();
    for (const char* item : items) combo->addItem(item);
    // Index -1 leaves no item selected, so a value loaded from a connection file is what sets the
    // selection.
    combo->setCurrentIndex(-1);
  }

  std::string DataDir() const { return home_.path() + "/rdpAppDir"; }

  // Everything the window holds that a connection file carries.
  static std::string Describe(const Tform_XClient& w) {
    std::ostringstream o;
    // Each field is written as a combo index, 0/1 or text. Two descriptions can then be compared
    // as strings to check that a file round-trip kept the window's state.
    auto idx = [](const QComboBox* c) { return c->currentIndex(); };
    auto on = [](const QCheckBox* c) { return c->isChecked() ? 1 : 0; };
    auto txt = [](const QLineEdit* e) { return e->text().toStdString(); };
    o << "size=" << idx(w.cb_Desktopsize) << " " << w.DesktopWidth << "x" << w.DesktopHeight
      << " colors=" << idx(w.cb_Colors) << " keys=" << idx(w.cbx_WindowsKeys) << " sound=" << idx(w.cbx_Sound)
      << " bar=" << on(w.cb_DisplayConnectionBar) << " drives=" << on(w.cb_ConnectDiskDrives)
      << " printers=" << on(w.cb_ConnectPrinters) << " host=" << txt(w.Edit_Host_Auth) << " vport=" << w.FarmVeloxPort
      << " user=" << txt(w.Edit_UserName_Auth) << " domain=" << txt(w.Edit_Domain_Auth)
      << " save=" << on(w.cb_SaveMyPassword_Auth) << " pw=" << txt(w.Edit_Password_Auth) << " hide=" << w.HideSettings
      << " allmon=" << on(w.cb_FullScreenAllMonitors) << " fsw=" << int(w.FullScreenWorkaround)
      << " velox=" << on(w.cb_DoVelox) << " popt=" << idx(w.cbx_PSPDFPrinterFilesSelect)
      << " ssl=" << on(w.cb_DoSSLGateway) << " lb=" << on(w.cb_DoLoadBalancing)
      << " asklb=" << on(w.cb_DoAskLoadBalancingHostname) << " cert=" << idx(w.cbx_SelectCert)
      << " printer=" << idx(w.cbx_LocalPrinters) << " printer1=" << idx(w.cbx_LocalPrinters1)
      << " perf=" << idx(w.cb_Performance) << " bin=" << idx(w.cb_RDPbinary)
      << " kbd=" << w.cbx_KeyboardLayout->currentText().toStdString() << " ft=" << on(w.cb_FTIcon_StartMenu)
      << on(w.cb_FTIcon_Desktop) << on(w.cb_FTIcon_ConnectionBar) << " pi=" << on(w.cb_PrinterIcon_StartMenu)
      << on(w.cb_PrinterIcon_Desktop) << on(w.cb_PrinterIcon_ConnectionBar)
      << " custom=" << txt(w.edit_CustomRDPoptions);
    return o.str();
  }

  // The main log's bytes.
  std::string LogText() const { return ReadFile(logName_); }
  // Rereads the whole log file on each call, so it sees every line written up to now.
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
  bool Listed(const std::string& text) const {
    for (const std::string& line : list_.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Returns the permission bits together with setuid, setgid and sticky, or 0 when stat fails.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  TempDir home_, tmp_, program_, logs_, files_;
  std::string keymaps_, logName_;
  LogListLines list_;
  std::unique_ptr<Tform_XClient> window_;
  // Name and prior value of each redirected environment variable, in the order SetUp saved them.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kxtest
