/*
 * Tests for the GUI layer: KxTimer ticks, including re-entry from inside a tick and a handler that
 * stops its own timer, and ProcessMessagesAndSleep waits that end on termination, on a readable
 * handle or on WakeWaits. They also check monitor lookup on a fixed two-monitor layout, scripted
 * dialog answers, and KxStringGrid's fixed title row. Tests that build real Qt objects call
 * kxtest::QtApp() first; the fixed screen and scripted dialog tests do without it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>

#include "session/gui/app.h"
#include "session/gui/dialogs.h"
#include "session/gui/grid.h"
#include "session/gui/screen.h"
#include "session/gui/timer.h"
#include "fixtures/program_state.h"
#include "session/qt_test_app.h"

TEST(GuiTimer, KeepsTickingWhileItsOwnHandlerRunsANestedLoop) {
  kxtest::QtApp();
  KxTimer timer(nullptr, "Timer_Work");
  timer.SetInterval(5);
  int depth = 0, maxDepth = 0, ticks = 0;
  // Only the outermost tick, at depth 1, runs a nested loop. Ticks that arrive inside it return at
  // once, so the depth never goes past 2.
  timer.OnTimer = [&](KxTimer* t) {
    ++ticks;
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    if (depth == 1) {
      // The session loop of a Connect click: later ticks must arrive in here.
      QElapsedTimer waited;
      waited.start();
      while (ticks < 5 && waited.elapsed() < 5000) ProcessMessagesAndSleep(5);
    }
    --depth;
    // Tag grows once per handler that returns. Tag equal to ticks at the end shows every nested
    // tick finished.
    t->SetTag(t->Tag() + 1);
  };
  timer.SetEnabled(true);
  QElapsedTimer waited;
  waited.start();
  while (ticks < 5 && waited.elapsed() < 5000) ProcessMessagesAndSleep(5);
  timer.SetEnabled(false);
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(maxDepth, 2);  // the nested ticks ran inside the first one
  EXPECT_EQ(timer.Tag(), ticks);
}

TEST(GuiTimer, DisabledTimerDoesNotFire) {
  kxtest::QtApp();
  KxTimer timer;
  timer.SetInterval(1);
  int ticks = 0;
  timer.OnTimer = [&](KxTimer* t) {
    ++ticks;
    t->SetEnabled(false);  // a handler may stop its own timer
  };
  timer.SetEnabled(true);
  // A 1 ms interval would give many ticks in 50 ms, so exactly one tick shows the handler's
  // SetEnabled(false) took effect.
  ProcessMessagesAndSleep(50);
  EXPECT_EQ(ticks, 1);
}

TEST(GuiApp, TerminatingEndsANestedWait) {
  kxtest::QtApp();
  kxtest::ProgramState state;
  KxTimer timer;
  timer.SetInterval(1);
  timer.OnTimer = [](KxTimer*) { TerminateApplication(); };
  timer.SetEnabled(true);
  QElapsedTimer waited;
  waited.start();
  ProcessMessagesAndSleep(60000);
  EXPECT_TRUE(ApplicationTerminating());
  EXPECT_LT(waited.elapsed(), 30000);
  timer.SetEnabled(false);
}

// A wait ends early when one of its handles becomes readable, or when it is
// woken; the bound only keeps a broken wait from hanging the test.
TEST(GuiApp, AWaitEndsOnItsHandlesAndWhenWoken) {
  kxtest::QtApp();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  KxTimer writer;
  writer.SetInterval(1);
  writer.OnTimer = [&](KxTimer* t) {
    t->SetEnabled(false);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
  };
  writer.SetEnabled(true);
  QElapsedTimer waited;
  waited.start();
  // The list holds -1 beside the pipe's read end; the writer's single byte makes that end readable
  // and ends the 60 s wait.
  ProcessMessagesAndSleep(60000, {-1, fds[0]});
  EXPECT_LT(waited.elapsed(), 30000);

  KxTimer waker;
  waker.SetInterval(1);
  waker.OnTimer = [](KxTimer* t) {
    t->SetEnabled(false);
    WakeWaits();
  };
  waker.SetEnabled(true);
  waited.restart();
  ProcessMessagesAndSleep(60000);
  EXPECT_LT(waited.elapsed(), 30000);
  // Being woken must not be taken for termination.
  EXPECT_FALSE(ApplicationTerminating());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(GuiScreen, MonitorUnderOrNearestThePointer) {
  // Monitor 0 spans x -1280..-1 and y 0..1023; monitor 1 spans x 0..1919 and y 0..1079. The cursor
  // is at (-10,10).
  FixedScreenInfo screens({{QRect(-1280, 0, 1280, 1024), QRect(-1280, 0, 1280, 1000), false},
                           {QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050), true}},
                          QPoint(-10, 10), 120);
  struct Case {
    QPoint p;
    int monitor;
  } cases[] = {{{-10, 10}, 0}, {{0, 0}, 1}, {{1919, 1079}, 1}, {{5000, 500}, 1}, {{-3000, 100}, 0}, {{-5, 1060}, 1}};
  for (const auto& c : cases) EXPECT_EQ(screens.MonitorAt(c.p), c.monitor) << c.p.x() << "," << c.p.y();
  EXPECT_EQ(screens.MonitorUnderCursor(), 0);
  // The union of x -1280..1919 and y 0..1079 gives width 3200 and height 1080.
  EXPECT_EQ(screens.VirtualScreen(), QRect(-1280, 0, 3200, 1080));
  EXPECT_EQ(FixedScreenInfo({}).MonitorAt({0, 0}), -1);
}

TEST(GuiScreen, RealScreensAreReported) {
  kxtest::QtApp();
  QtScreenInfo screens;
  ASSERT_FALSE(screens.Monitors().empty());
  EXPECT_GT(screens.PixelsPerInch(), 0);
  EXPECT_FALSE(screens.VirtualScreen().isEmpty());
}

TEST(GuiDialogs, ScriptedAnswersAndDefaults) {
  kxtest::ProgramState state;
  auto scripted = std::make_shared<ScriptedDialogs>();
  SetDialogs(scripted);
  // The single scripted IDYES is used by the first box. The second yes/no box then gets IDNO, and
  // the OK box gets IDOK.
  scripted->answers = {IDYES};
  EXPECT_EQ(Dialogs().MessageBox(nullptr, "Delete: a", "x", MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(Dialogs().MessageBox(nullptr, "Delete: b", "x", MB_YESNO), IDNO);
  EXPECT_EQ(Dialogs().MessageBox(nullptr, "note", "x", MB_OK), IDOK);
  EXPECT_EQ(Dialogs().SelectDirectory(nullptr, "c", "/"), QString());
  ASSERT_EQ(scripted->asked.size(), 3u);
  EXPECT_EQ(scripted->asked[0].text, "Delete: a");
}

TEST(GuiGrid, TitleRowIsRowZeroAndCannotBeChosen) {
  kxtest::QtApp();
  KxStringGrid grid(nullptr, "StringGrid_MonitorInfo");
  grid.SetColCount(5);
  grid.SetRowCount(2);
  grid.SetCell(0, 0, "Monitor");
  grid.SetCell(0, 1, "1");
  // SetCell takes the column first and the row second, so row 3 grows the grid from 2 rows to 4.
  grid.SetCell(4, 3, "1080");  // grows the grid
  EXPECT_EQ(grid.RowCount(), 4);
  EXPECT_EQ(grid.Cell(0, 0), "Monitor");
  EXPECT_EQ(grid.Cell(4, 3), "1080");
  EXPECT_EQ(grid.Cell(3, 3), "");
  EXPECT_FALSE(grid.item(0, 0)->flags() & Qt::ItemIsSelectable);
  // Row 0 is the title row, so choosing it must leave the current row elsewhere.
  grid.SetRow(0);
  EXPECT_NE(grid.Row(), 0);
  grid.SetRow(2);
  EXPECT_EQ(grid.Row(), 2);
}
