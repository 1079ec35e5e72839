// Cost of one log line as the log grows: 20,000 lines go through the log
// front end (main log file and the main window's log list, which keeps the
// last 1000). Prints the time per line of the first and the last thousand
// and their ratio (a line should cost the same at line 10 and line 100,000),
// once with the log list off screen (the Logging tab hidden, as at start)
// and once with it on screen; medians of five runs, each from an empty list,
// with the event loop running every ten lines.
#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "session/main_window.h"

namespace {

constexpr int kLines = 20000;
constexpr int kBlock = 1000;
constexpr int kLinesPerPass = 10;
constexpr int kRuns = 5;

std::string MakeTempDir() {
  char pattern[] = "/tmp/kx-log-bench.XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return dir;
}

struct FirstLast {
  double first = 0, last = 0;  // microseconds per line
};

// One run from an empty list: 20,000 lines, the time per line of the first
// and of the last thousand.
FirstLast RunOnce(Tform_XClient& window) {
  window.lb_Logging->clear();
  QApplication::processEvents();
  QElapsedTimer clock;
  FirstLast r;
  for (int block = 0; block < kLines / kBlock; ++block) {
    clock.start();
    for (int i = 0; i < kBlock; ++i) {
      const int n = block * kBlock + i;
      // Lines of different lengths, as the start-up block writes them.
      LogInfo("bench line " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 97), 'x'));
      // The event loop runs between a few lines (a handler logs several).
      if (n % kLinesPerPass == kLinesPerPass - 1) QApplication::processEvents();
    }
    const double perLine = static_cast<double>(clock.nsecsElapsed()) / 1000.0 / kBlock;
    if (std::getenv("KX_BENCH_VERBOSE"))
      std::fprintf(stderr, "  lines %5d..%5d: %8.1f us/line\n", block * kBlock, (block + 1) * kBlock - 1, perLine);
    if (block == 0) r.first = perLine;
    r.last = perLine;
  }
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Run(const char* what, Tform_XClient& window) {
  RunOnce(window);  // warms caches and the log file up
  std::vector<double> first, last;
  for (int run = 0; run < kRuns; ++run) {
    const FirstLast r = RunOnce(window);
    first.push_back(r.first);
    last.push_back(r.last);
  }
  const double f = Median(first), l = Median(last);
  std::printf("%-20s first 1000: %7.1f us/line   last 1000: %7.1f us/line   ratio %.2f   (median of %d runs; list holds %d)\n",
              what, f, l, l / f, kRuns, window.lb_Logging->model()->rowCount());
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string home = MakeTempDir();
  setenv("HOME", home.c_str(), 1);
  SetProgramDirForTests(home);
  QApplication app(argc, argv);
  SetMainLogFile(std::make_unique<TLogFile>(home + "/bench.utf8.log", 2000));

  {
    Tform_XClient window;
    window.show();
    QApplication::processEvents();
    Run("list off screen:", window);
    window.PageControl_jolMouseDown(Qt::LeftButton, Qt::ShiftModifier);  // reveals the Logging tab
    window.PageControl_jol->setCurrentWidget(window.TabSheet_Logging);
    QApplication::processEvents();
    Run("list on screen:", window);
    window.hide();
  }
  if (std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr)) log->StopLog();
  SetLogListSink(nullptr);
  std::string rm = "rm -rf '" + home + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
