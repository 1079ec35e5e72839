// The work timer's delete request of the local file service with long lists
// of paths that are all refused, the window's log list attached: the longest
// tick (the moves and checks of one tick stop at 80 % of the 1000 ms
// interval, so it stays near 800 ms) and how the whole request grows with
// the list (linearly: the last column stays near 1), with the size of the
// text sent back to the server.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/lofs_files.h"
#include "fixtures/temp_dir.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "velox/handoff.h"
#include "session/main_window.h"

namespace {

std::string CommandFile(int paths) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(paths));
  for (int i = 0; i < paths; ++i) names.push_back("/nonexistent-kx/f-" + std::to_string(i));
  return kxtest::CommandHeader() + kxtest::CommandBody(names);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  kxtest::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  home.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\n");
  SetMainLogFile(std::make_unique<TLogFile>(home.file("main.utf8.log"), 2000));
  Tform_XClient window;
  for (KxTimer* t : {window.Timer_GetMeAnUpdateLogging, window.Timer_Linux, window.Timer_RefreshServerList,
                     window.Timer_AutoClose})
    t->SetEnabled(false);

  std::printf("%8s %6s %14s %10s %12s %10s %8s\n", "paths", "ticks", "longest tick", "total", "text sent", "log lines",
              "growth");
  double firstPerPath = 0;
  for (int paths : {8000, 16000, 32000, 64000, 128000, 256000}) {
    const std::string file = home.write("rdpAppDir/qor_LoFS_1.qor", CommandFile(paths));
    ResetTrashQueue();
    SetLoFSCommandFile(file);
    SetLoFSHandoffState(lofsFound);
    const int logBefore = window.lb_Logging->count();
    int ticks = 0;
    qint64 longest = 0;
    QElapsedTimer total;
    total.start();
    while (LoFSHandoffState() != lofsDone && ticks < 100000) {
      QElapsedTimer tick;
      tick.start();
      window.Timer_GetMeAnUpdateLoggingTimer(window.Timer_GetMeAnUpdateLogging);
      longest = std::max(longest, tick.elapsed());
      ++ticks;
    }
    const qint64 ms = total.elapsed();
    const std::size_t sent = LoFSResultText().size();
    const double perPath = static_cast<double>(ms) / paths;
    if (firstPerPath == 0) firstPerPath = perPath > 0 ? perPath : 1e-9;
    std::printf("%8d %6d %11lld ms %7lld ms %8zu bytes %10d %8.2f\n", paths, ticks, static_cast<long long>(longest),
                static_cast<long long>(ms), sent, window.lb_Logging->count() - logBefore, perPath / firstPerPath);
    ResetTrashQueue();
    SetLoFSHandoffState(lofsIdle);
  }
  std::printf("before: every path resolved in one tick, each refused path a log line and a copy of the text;\n"
              "8k / 16k / 32k / 64k refused paths took 0.35 / 0.86 / 2.5 / 14.3 s in that one tick.\n");
  if (auto log = SetMainLogFile(nullptr)) log->StopLog();
  return 0;
}
