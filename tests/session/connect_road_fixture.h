#pragma once
// A shown main window whose Connect runs the fake remote-desktop program
// (it ends at once and leaves its arguments in HOME/rdp.args), with scripted
// message boxes and fresh tunnel hand-off values.
#include <memory>
#include <string>

#include "session/gui/dialogs.h"
#include "session/rdp_launcher.h"
#include "session/window_services.h"
#include "velox/handoff.h"
#include "window_fixture.h"

namespace kxtest {

class ConnectRoadFixture : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    dialogs_ = std::make_shared<ScriptedDialogs>();
    SetDialogs(dialogs_);
    home_.write("rdp.stop", "");
    KeymapChecks().findRdesktopKeymaps = [this] { return home_.path() + "/keymaps"; };
    KeymapChecks().findFreerdpKeymaps = [this] { return home_.path() + "/keymaps"; };
  }
  // The window shown, its launcher running the fake program.
  Tform_XClient& ShownWithFakeProgram(bool onScreen = true) {
    Tform_XClient& w = MakeShown(onScreen);
    w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) {
      l.SetProgramOverride(std::string(KX_FAKE_PROGRAMS_DIR) + "/road_fake_rdp.sh");
    };
    return w;
  }

  std::shared_ptr<ScriptedDialogs> dialogs_;
};

}  // namespace kxtest
