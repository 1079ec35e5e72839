#pragma once
// A main window in a private HOME and program folder, with its own main log
// so log lines reach the window's log list, one 1920 x 1080 monitor at 96
// pixels per inch, and the system probe switched off in the user ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "qt_test_app.h"
#include "session/gui/app.h"
#include "session/gui/screen.h"
#include "session/main_window.h"
#include "session/window_services.h"
#include "session/window_settings.h"

namespace kxtest {

inline MonitorInfo Monitor(int left, int top, int width, int height, bool primary = false) {
  return MonitorInfo{QRect(left, top, width, height), QRect(left, top, width, height), primary};
}

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QtApp();
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    setenv("HOME", home_.path().c_str(), 1);
    SetProgramDirForTests(program_.path());
    ResetWindowServices();
    ResetDialogSettings();
    ResetApplicationTerminating();
    OpenSSLBugCounter = 0;
    TellUserAboutOpenSSLBug = true;
    SetScreens(std::make_shared<FixedScreenInfo>(std::vector<MonitorInfo>{Monitor(0, 0, 1920, 1080, true)},
                                                 QPoint(100, 100), 96));
    home_.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\n");
    std::unique_ptr<TLogFile> old = SetMainLogFile(std::make_unique<TLogFile>(logs_.file("main.utf8.log"), 2000));
    if (old) old->StopLog();
  }

  void TearDown() override {
    // Services a test set may point into the test's own locals.
    ResetWindowServices();
    // As in the program: a window is closed (hidden) before it is freed.
    if (window_) window_->hide();
    window_.reset();
    std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr);
    if (log) log->StopLog();
    SetLogListSink(nullptr);
    SetScreens(nullptr);
    if (oldHome_.empty())
      unsetenv("HOME");
    else
      setenv("HOME", oldHome_.c_str(), 1);
    SetProgramDirForTests("");
    ResetWindowServices();
    ResetDialogSettings();
    ResetApplicationTerminating();
    OpenSSLBugCounter = 0;
    TellUserAboutOpenSSLBug = true;
  }

  // The window with its periodic timers off (tests drive handlers directly).
  Tform_XClient& Make(std::vector<std::string> args = {}) {
    window_ = std::make_unique<Tform_XClient>(std::move(args));
    QuietTimers();
    return *window_;
  }

  void QuietTimers() {
    window_->Timer_GetMeAnUpdateLogging->SetEnabled(false);
    window_->Timer_Linux->SetEnabled(false);
    window_->Timer_RefreshServerList->SetEnabled(false);
  }

  // Make() followed by the first show's work.
  Tform_XClient& MakeShown() {
    Tform_XClient& w = Make();
    w.FormShow();
    QuietTimers();
    w.Timer_AutoClose->SetEnabled(false);
    return w;
  }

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

  std::string AppDir() const { return home_.path() + "/rdpAppDir"; }
  std::string UserIni() const { return AppDir() + "/qor.ini"; }

  TempDir home_;
  TempDir program_;
  TempDir logs_;
  std::string oldHome_;
  std::unique_ptr<Tform_XClient> window_;
};

}  // namespace kxtest
