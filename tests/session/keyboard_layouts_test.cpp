// The settings tab's keyboard combo, filled from the keymap search's results.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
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
