// The settings tab's keyboard combo, filled from the keymap search's results,
// and the check of the stored keymap folders at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "keymap_search_gate.h"
#include "window_fixture.h"
#include "foundation/settings.h"
#include "qt_test_app.h"
#include "session/core/keymaps.h"
#include "session/main_window.h"

namespace {

// A keymaps folder at dir/rel holding the given files.
std::string MakeKeymaps(const kxtest::TempDir& dir, const std::string& rel, const std::vector<std::string>& files) {
  std::filesystem::create_directories(dir.file(rel));
  for (const std::string& f : files) dir.write(rel + "/" + f, "map\n");
  return dir.file(rel);
}

class KeymapsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::QtApp();
    state_ = std::make_unique<kxtest::ProgramState>();
    state_->SetEnv("HOME", home_.path());
    form_ = std::make_unique<Tform_XClient>();
    form_->cb_RDPbinary->clear();
    form_->cb_RDPbinary->addItems({"rdesktop", "xfreerdp"});
  }
  void TearDown() override {
    form_.reset();
    state_.reset();
  }
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    for (int i = 0; i < form_->cbx_KeyboardLayout->count(); ++i)
      items.push_back(form_->cbx_KeyboardLayout->itemText(i).toStdString());
    return items;
  }

  kxtest::TempDir home_;
  kxtest::TempDir maps_;
  std::unique_ptr<kxtest::ProgramState> state_;
  std::unique_ptr<Tform_XClient> form_;
};

TEST_F(KeymapsWindow, EngineSwitchReplacesTheList) {
  RdesktopKeymapFolder = MakeKeymaps(maps_, "rdesktop/keymaps", {"common", "modifiers", "sv", "de"});
  form_->cb_RDPbinary->setCurrentIndex(0);
  form_->FillKeyboardLayouts();
  EXPECT_EQ(Items(), (std::vector<std::string>{"(default)", "de", "sv"}));
  EXPECT_EQ(form_->cbx_KeyboardLayout->currentIndex(), 0);

  form_->cbx_KeyboardLayout->setCurrentIndex(2);
  form_->cb_RDPbinary->setCurrentIndex(1);
  form_->FillKeyboardLayouts();
  const std::vector<std::string> items = Items();
  ASSERT_EQ(items.size(), kXfreerdpLayoutCount + 1);
  EXPECT_EQ(items[0], "(default)");
  EXPECT_EQ(items[1], "Arabic (101)");
  EXPECT_EQ(items[2], "Albanian");
  EXPECT_EQ(items[141], "US");
  EXPECT_EQ(items[144], "Vietnamese");
  for (std::size_t i = 0; i < kXfreerdpLayoutCount; ++i)
    EXPECT_EQ(items[i + 1], XfreerdpLayoutNames[i] ? XfreerdpLayoutNames[i] : "");
  EXPECT_EQ(form_->cbx_KeyboardLayout->currentIndex(), 0);
}

TEST_F(KeymapsWindow, EngineOutOfRangeBecomesRdesktop) {
  RdesktopKeymapFolder = MakeKeymaps(maps_, "rdesktop/keymaps", {"common", "modifiers", "fi"});
  form_->cb_RDPbinary->setCurrentIndex(-1);
  form_->FillKeyboardLayouts();
  EXPECT_EQ(form_->cb_RDPbinary->currentIndex(), 0);
  EXPECT_EQ(Items(), (std::vector<std::string>{"(default)", "fi"}));
}

TEST_F(KeymapsWindow, InvalidStoredFolderLeavesOnlyDefault) {
  RdesktopKeymapFolder = maps_.file("missing/rdesktop/keymaps");
  form_->cb_RDPbinary->setCurrentIndex(0);
  form_->FillKeyboardLayouts();
  EXPECT_EQ(Items(), std::vector<std::string>{"(default)"});
}

}  // namespace

// ---- the check of the stored folders at start-up

class KeymapsStartUp : public kxtest::WindowFixture {
 protected:
  static std::vector<std::string> Items(const Tform_XClient& w) {
    std::vector<std::string> items;
    for (int i = 0; i < w.cbx_KeyboardLayout->count(); ++i) items.push_back(w.cbx_KeyboardLayout->itemText(i).toStdString());
    return items;
  }
  kxtest::TempDir maps_;
  kxtest::KeymapSearchGate gate_;
};

// The window reaches the screen while the searches still walk the disk; they
// run off the window's thread in their order, and the keyboard list is
// refilled from their result on the window's thread.
TEST_F(KeymapsStartUp, SearchesRunOffTheWindowThreadAndRefillTheList) {
  const std::string found = MakeKeymaps(maps_, "opt/rdesktop/keymaps", {"common", "modifiers", "fr", "de"});
  gate_.Install(found, "/usr/share/freerdp/keymaps");
  Tform_XClient& w = Make();
  w.show();
  QuietTimers();
  EXPECT_TRUE(w.FirstShowDone);
  EXPECT_TRUE(gate_.Calls().empty()) << "a search started before the window was on screen";
  EXPECT_FALSE(gate_.ended) << "the window waited for the searches";
  EXPECT_EQ(Items(w), std::vector<std::string>{"(default)"});  // the folder is not known yet

  gate_.Open();
  ASSERT_TRUE(kxtest::KeymapSearchGate::Settled(w));
  EXPECT_FALSE(gate_.onWindowThread);
  EXPECT_EQ(gate_.Calls(), (std::vector<std::string>{"rdesktop", "freerdp"}));
  EXPECT_EQ(RdesktopKeymapFolder, found);
  EXPECT_EQ(XfreerdpKeymapFolder, "/usr/share/freerdp/keymaps");
  EXPECT_EQ(Items(w), (std::vector<std::string>{"(default)", "de", "fr"}));
  w.hide();
}

// A stored folder that is still valid is not searched for.
TEST_F(KeymapsStartUp, ValidStoredFolderIsKept) {
  const std::string stored = MakeKeymaps(maps_, "usr/rdesktop/keymaps", {"common", "modifiers", "sv"});
  home_.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\nrdesktop keymap folder=" +
                                       stored + "\n");
  gate_.Install("/never", "/usr/share/freerdp/keymaps");
  gate_.Open();
  Tform_XClient& w = MakeShown();
  ASSERT_TRUE(kxtest::KeymapSearchGate::Settled(w));
  EXPECT_EQ(gate_.Calls(), std::vector<std::string>{"freerdp"});
  EXPECT_EQ(RdesktopKeymapFolder, stored);
  EXPECT_EQ(Items(w), (std::vector<std::string>{"(default)", "sv"}));
}

// Closing the window while `find` still walks the disk ends that walk; so
// does the auto-close timer when it gives the window up and stops the log.
class KeymapsSlowFind : public KeymapsStartUp {
 protected:
  // A window whose start-up search runs a `find` that takes a minute; its pid.
  pid_t StartSlowSearch() {
    const std::string pidFile = maps_.file("find.pid");
    const std::string slowFind = maps_.write("slow-find", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
    ::chmod(slowFind.c_str(), 0755);
    KeymapChecks().isFreerdpKeymapsFolder = [](const std::string&) { return false; };
    KeymapChecks().findFreerdpKeymaps = [slowFind] {
      std::string folder;
      FindFreerdpKeymaps(MainLogFile(), folder, {"/"}, kFreerdpKeymapsDefault, slowFind);
      return folder;
    };
    Tform_XClient& w = MakeShown();
    for (int i = 0; i < 500 && kxtest::ReadFile(pidFile).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(w.KeymapCheckPending);
    return std::atoi(kxtest::ReadFile(pidFile).c_str());
  }
};

TEST_F(KeymapsSlowFind, ClosingTheWindowEndsARunningSearch) {
  const pid_t pid = StartSlowSearch();
  ASSERT_GT(pid, 0);
  window_.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "find still runs";
}

TEST_F(KeymapsSlowFind, GivingTheWindowUpEndsTheSearchBeforeTheLogStops) {
  const pid_t pid = StartSlowSearch();
  ASSERT_GT(pid, 0);
  for (int tick = 1; tick <= 6; ++tick) window_->Timer_AutoCloseTimer(window_->Timer_AutoClose);
  EXPECT_EQ(MainLogFile(), nullptr);
  EXPECT_NE(::kill(pid, 0), 0) << "find still runs after the log stopped";
}
