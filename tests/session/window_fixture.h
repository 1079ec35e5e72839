#pragma once
// A main window in a private HOME, temp folder and program folder, between
// two resets of the program state (kxtest::ProgramState): its own main log,
// one 1920 x 1080 monitor at 96 pixels per inch, the login name "tester",
// and the system probe switched off in the user ini.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "qt_test_app.h"
#include "session/gui/app.h"
#include "session/gui/dialogs.h"
#include "session/gui/screen.h"
#include "session/main_window.h"
#include "session/window_services.h"
#include "session/window_settings.h"

namespace kxtest {

inline MonitorInfo Monitor(int left, int top, int width, int height, bool primary = false) {
  return MonitorInfo{QRect(left, top, width, height), QRect(left, top, width, height), primary};
}

// Answers like ScriptedDialogs and looks at the window while a dialog is
// open: the folder dialog (whileOpen, its start folders noted) or a message
// box (whileBoxOpen).
class WatchingDialogs : public ScriptedDialogs {
 public:
  std::function<void()> whileOpen;
  std::function<void()> whileBoxOpen;
  QString SelectDirectory(QWidget* parent, const QString& caption, const QString& start) override {
    starts.push_back(start.toStdString());
    if (whileOpen) whileOpen();
    return ScriptedDialogs::SelectDirectory(parent, caption, start);
  }
  int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) override {
    if (whileBoxOpen) whileBoxOpen();
    return ScriptedDialogs::MessageBox(parent, text, caption, flags);
  }
  std::vector<std::string> starts;
};

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QtApp();
    state_ = std::make_unique<ProgramState>();
    state_->SetEnv("HOME", home_.path());
    state_->SetEnv("TMP", tmp_.path());
    state_->UnsetEnv("TEMP");
    state_->UnsetEnv("TMPDIR");
    state_->SetEnv("USER", "tester");
    SetProgramDirForTests(program_.path());
    SetScreens(std::make_shared<FixedScreenInfo>(std::vector<MonitorInfo>{Monitor(0, 0, 1920, 1080, true)},
                                                 QPoint(100, 100), 96));
    if (probeOff_) home_.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\n");
    SetMainLogFile(std::make_unique<TLogFile>(LogName(), 2000));
  }

  void TearDown() override {
    // Services a test set may point into the test's own locals, and the
    // window's end still calls them.
    ResetWindowServices();
    // As in the program: a window is closed (hidden) before it is freed.
    if (window_) window_->hide();
    window_.reset();
    state_.reset();
  }

  // The window with its periodic timers off (tests drive handlers directly).
  Tform_XClient& Make(std::vector<std::string> args = {}) {
    window_.reset();
    window_ = std::make_unique<Tform_XClient>(std::move(args));
    QuietTimers();
    return *window_;
  }

  void QuietTimers() {
    window_->Timer_GetMeAnUpdateLogging->SetEnabled(false);
    window_->Timer_Linux->SetEnabled(false);
    window_->Timer_RefreshServerList->SetEnabled(false);
  }

  // Make() followed by the first show's work; on screen, as the user meets
  // it: the start-up probes started (its first paint starts them) and the
  // printer discovery's result in.
  Tform_XClient& MakeShown(bool onScreen = true) {
    Tform_XClient& w = Make();
    w.FormShow();
    QuietTimers();
    w.Timer_AutoClose->SetEnabled(false);
    if (onScreen) {
      EXPECT_TRUE(PrintersSettled(w));
    }
    return w;
  }

  // Starts the window's start-up probes and processes messages until the
  // printer discovery has reported (at most 10 s).
  static bool PrintersSettled(Tform_XClient& w) {
    w.StartStartUpProbes();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.PrinterDiscoveryPending && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !w.PrinterDiscoveryPending;
  }

  // The lines of the window's log list.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < window_->lb_Logging->count(); ++i) lines.push_back(window_->lb_Logging->item(i)->text().toStdString());
    return lines;
  }

  int CountLog(const std::string& text) const {
    int n = 0;
    for (const std::string& line : LogLines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  // The main log's file and bytes.
  std::string LogName() const { return logs_.file("main.utf8.log"); }
  std::string LogText() const { return ReadFile(LogName()); }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  std::string AppDir() const { return home_.path() + "/rdpAppDir"; }
  std::string UserIni() const { return AppDir() + "/qor.ini"; }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  TempDir home_, tmp_, program_, logs_;
  // Whether SetUp writes a user ini that switches the system probe off.
  bool probeOff_ = true;
  std::unique_ptr<ProgramState> state_;
  std::unique_ptr<Tform_XClient> window_;
};

// The connection-file and connection-manager tests: no user ini yet, an
// rdesktop keymaps folder, the window's combo boxes holding their items and
// its log lines also recorded in list_.
class ConnectionWindowEnv : public WindowFixture {
 protected:
  ConnectionWindowEnv() { probeOff_ = false; }

  void SetUp() override {
    WindowFixture::SetUp();
    mkdir(DataDir().c_str(), 0700);
    keymaps_ = home_.path() + "/keys/rdesktop/keymaps";
    for (const char* file : {"common", "modifiers", "fr", "de"}) home_.write(std::string("keys/rdesktop/keymaps/") + file, "");
  }

  Tform_XClient& Make(std::vector<std::string> args = {}) {
    Tform_XClient& w = WindowFixture::Make(std::move(args));
    w.Timer_AutoClose->SetEnabled(false);
    SetLogListSink(&list_);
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
    combo->setCurrentIndex(-1);
  }

  std::string DataDir() const { return AppDir(); }

  // Everything the window holds that a connection file carries.
  static std::string Describe(const Tform_XClient& w) {
    std::ostringstream o;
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

  bool Listed(const std::string& text) const {
    for (const std::string& line : list_.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir files_;
  std::string keymaps_;
  std::string logName_ = LogName();
  LogListLines list_;
};

}  // namespace kxtest
