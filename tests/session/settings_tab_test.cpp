/*
 * Tests the main window's settings tabs on a fake screen set-up. They cover window heights per
 * pixel density, tab-bar layout, grid column sharing, the monitor table and the
 * full-screen-on-all-monitors rule, and desktop-size presets and custom edits. They also cover the
 * rules that link check boxes, printer discovery running on its own thread after the first show,
 * and texts from language packs. Each test builds a window through WindowFixture and drives its
 * handlers directly, by changing widgets in code, or both. Results are read back from widget
 * state, window fields, written connection files and counted log lines.
 */
#include <QApplication>
#include <unistd.h>

#include <functional>
#include <QFontInfo>
#include <QTabBar>

#include <atomic>
#include <map>
#include <thread>
#include <set>

#include "fixtures/pack_builder.h"
#include "session/core/printers.h"
#include "session/gui/captions.h"
#include "session/select_printer_dialog.h"
#include "foundation/branding.h"
#include "window_fixture.h"

namespace {

using kxtest::Monitor;
using kxtest::WindowFixture;

class SettingsTab : public WindowFixture {
 protected:
  // Installs a fixed screen description, so monitor geometry, pointer position and pixels per inch
  // are set by the test instead of the machine. The default is 96 ppi with the pointer at the
  // origin.
  void UseScreens(std::vector<MonitorInfo> monitors, QPoint cursor = {}, int ppi = 96) {
    SetScreens(std::make_shared<FixedScreenInfo>(std::move(monitors), cursor, ppi));
  }
};

// ---- window heights

struct HeightCase {
  // Pixels per inch of the fake screen, with the expected compact and full window heights.
  int ppi;
  int compact;
  int full;
};
// Names each parameter by its ppi in test output.
void PrintTo(const HeightCase& c, std::ostream* os) { *os << c.ppi << " ppi"; }

class SettingsTabHeight : public SettingsTab, public ::testing::WithParamInterface<HeightCase> {};

// Between 96 and 120 ppi the compact height grows by 75 and the full height by 153, and by 76 and
// 153 again at 144. Only part of each height scales; the rest stays fixed.
TEST_P(SettingsTabHeight, ScaledExceptTheFixedPart) {
  UseScreens({Monitor(0, 0, 1920, 1080)}, {}, GetParam().ppi);
  Tform_XClient& w = Make();
  w.rb_SingleConnectionUsage->setChecked(true);
  EXPECT_EQ(w.GetCompactFormHeight(), GetParam().compact);
  EXPECT_EQ(w.GetFullFormHeight(), GetParam().full);
}

INSTANTIATE_TEST_SUITE_P(Ppi, SettingsTabHeight,
                         ::testing::Values(HeightCase{96, 390, 700}, HeightCase{120, 465, 853},
                                           HeightCase{144, 541, 1006}));

// Multiple-connection usage adds the connection combo panel to the compact height: 390 + 30 = 420.
// The full height stays 700.
TEST_F(SettingsTab, CompactHeightGrowsByTheConnectionComboInMultipleUsage) {
  Tform_XClient& w = Make();
  w.pn_cmbx_FolderMultipleConnectionsRDPFiles->setFixedHeight(30);
  w.rb_MultipleConnectionUsage->setChecked(true);
  EXPECT_EQ(w.GetCompactFormHeight(), 420);
  EXPECT_EQ(w.GetFullFormHeight(), 700);
}

// Choosing a tab applies its height and keeps the window on its monitor.
TEST_F(SettingsTab, TabChangeAppliesTheHeightAndKeepsTheWindowOnItsMonitor) {
  UseScreens({Monitor(0, 0, 1920, 800)});
  Tform_XClient& w = Make();
  w.rb_SingleConnectionUsage->setChecked(true);
  w.show();
  w.move(100, 300);
  w.PageControl_jol->setCurrentWidget(w.TabSheet_Settings);
  w.PageControl_jolChange();
  // A full-height tab raises the minimum height to 700.
  EXPECT_EQ(w.minimumHeight(), 700);
  EXPECT_GE(w.height(), 700);
  // At y 300 a 700-high window would reach past the 800-pixel monitor, so it is moved up until its
  // bottom sits 40 pixels above the monitor's bottom edge.
  EXPECT_EQ(w.y(), 800 - w.height() - 40);
  w.PageControl_jol->setCurrentWidget(w.TabSheet_Authorization);
  w.PageControl_jolChange();
  // A compact tab lowers the minimum and shrinks the window back to exactly 390.
  EXPECT_EQ(w.minimumHeight(), 390);
  EXPECT_EQ(w.height(), 390);
}

// Whichever tab is chosen, every shown tab lies inside the visible part of
// the tab bar (no scrolling, no clipped caption) and the window keeps the
// heights of its compact and full view; also with the hidden tabs revealed
// and with the larger font of a 120 pixels-per-inch screen.
class SettingsTabBar : public SettingsTab, public ::testing::WithParamInterface<int> {};

TEST_P(SettingsTabBar, EveryTabStaysInSight) {
  const int ppi = GetParam();
  UseScreens({Monitor(0, 0, 1920, 1080)}, {}, ppi);
  Tform_XClient& w = MakeShown();
  // The font is scaled by ppi/96, for example 12 px becomes 15 px at 120 ppi.
  if (ppi != 96) {
    // Fonts are given in points: a screen of more pixels per inch draws them larger.
    QFont f = w.font();
    f.setPixelSize(QFontInfo(f).pixelSize() * ppi / 96);
    w.setFont(f);
  }
  w.show();
  QApplication::processEvents();
  QTabBar* bar = w.PageControl_jol->tabBar();
  for (bool revealed : {false, true}) {
    // A shift-click on the tab bar reveals the hidden tabs, so at least 8 tabs must then be shown
    // instead of 5.
    if (revealed) w.PageControl_jolMouseDown(Qt::LeftButton, Qt::ShiftModifier);
    std::vector<int> shown;
    for (int i = 0; i < w.PageControl_jol->count(); ++i)
      if (w.PageControl_jol->isTabVisible(i)) shown.push_back(i);
    ASSERT_GE(shown.size(), revealed ? 8u : 5u);
    // Each tab's rectangle is recorded the first time it is seen and must stay the same whichever
    // tab is chosen, so the bar never scrolls or reflows.
    std::map<int, QRect> firstPlace;  // a tab stays where the user saw it
    for (int chosen : shown) {
      w.PageControl_jol->setCurrentIndex(chosen);
      QApplication::processEvents();
      const QString name = w.PageControl_jol->tabText(chosen);
      // The bar itself lies inside the window.
      const QRect barInWindow(bar->mapTo(&w, QPoint(0, 0)), bar->size());
      EXPECT_TRUE(w.rect().contains(barInWindow)) << name.toStdString();
      for (int i : shown) {
        const QRect r = bar->tabRect(i);
        EXPECT_TRUE(bar->rect().contains(r))
            << "on " << name.toStdString() << ": tab " << w.PageControl_jol->tabText(i).toStdString() << " at "
            << r.x() << "+" << r.width() << " in a bar of " << bar->width();
        // A tab at least as wide as its caption's text advance shows the caption unclipped.
        EXPECT_GE(r.width(), bar->fontMetrics().horizontalAdvance(w.PageControl_jol->tabText(i)))
            << w.PageControl_jol->tabText(i).toStdString();
        if (!firstPlace.count(i)) firstPlace[i] = r;
        EXPECT_EQ(r, firstPlace[i]) << "on " << name.toStdString() << ": tab "
                                    << w.PageControl_jol->tabText(i).toStdString() << " moved";
      }
      const QWidget* tab = w.PageControl_jol->widget(chosen);
      // These four tabs use the compact height and all others use the full height.
      const bool compact = tab == w.TabSheet_Authorization || tab == w.TabSheet_Support ||
                           tab == w.TabSheet_MonitorInfo || tab == w.TabSheet_OpenSSL;
      EXPECT_EQ(w.height(), compact ? w.GetCompactFormHeight() : w.GetFullFormHeight()) << name.toStdString();
    }
  }
  w.hide();
}

// Names the instances "96ppi" and "120ppi".
INSTANTIATE_TEST_SUITE_P(Ppi, SettingsTabBar, ::testing::Values(96, 120),
                         [](const auto& info) { return std::to_string(info.param) + "ppi"; });

// A resize shares the grids' widths out: the farm list 3:3:1:1:1, the
// connection list one column over its whole width.
TEST_F(SettingsTab, ResizeSharesOutTheColumnWidths) {
  // Five columns are needed so the 3:3:1:1:1 split can be checked.
  Tform_XClient& w = Make();
  w.StringGrid_Servers_FarmInfo->SetColCount(5);
  w.resize(900, 700);
  w.show();
  w.PageControl_jol->setCurrentWidget(w.TabSheet_FarmInfo);
  QApplication::processEvents();
  w.FormResize();
  const int cw = w.StringGrid_Servers_FarmInfo->viewport()->width();
  ASSERT_GT(cw, 200);
  // The shares total 9 units, and integer division drops the remainder: a 900-wide viewport gives
  // unit 100 and widths 300, 300, 100, 100, 100. The width must exceed 200 so the unit is not
  // zero.
  const int unit = cw / 9;
  const int expected[5] = {3 * unit, 3 * unit, unit, unit, unit};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(w.StringGrid_Servers_FarmInfo->ColWidth(c), expected[c]) << c;

  w.PageControl_jol->setCurrentWidget(w.TabSheet_MultipleConnections);
  QApplication::processEvents();
  w.FormResize();
  EXPECT_EQ(w.str_FolderMultipleConnectionsRDPFiles->ColWidth(0),
            w.str_FolderMultipleConnectionsRDPFiles->viewport()->width());
}

// ---- monitors

TEST_F(SettingsTab, TwoEqualMonitorsAllowFullScreenOnAll) {
  // The pointer at x 2000 lies on the second monitor, so the window is placed there.
  UseScreens({Monitor(0, 0, 1920, 1080, true), Monitor(1920, 0, 1920, 1080)}, QPoint(2000, 500));
  Tform_XClient& w = Make();
  // The width is read before FillMonitorInfo because that call moves the window using its width.
  const int widthBefore = w.width();
  w.FillMonitorInfo();
  EXPECT_TRUE(w.cb_FullScreenAllMonitors->isEnabled());
  // Row 0 is the header and rows 1 and 2 describe the two monitors.
  ASSERT_EQ(w.StringGrid_MonitorInfo->RowCount(), 3);
  const char* row2[] = {"2", "1920", "0", "1920", "1080"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(w.StringGrid_MonitorInfo->Cell(c, 2).toStdString(), row2[c]);
  // Placed on the monitor under the pointer.
  EXPECT_EQ(w.y(), 100);
  // The window is centred horizontally on the pointer's monitor and placed 100 pixels from the
  // top.
  EXPECT_EQ(w.x(), 1920 + (1920 - widthBefore) / 2);
  EXPECT_EQ(CountLog(" Multiple monitors of the same size: 1920 x 1080"), 1);
  EXPECT_EQ(CountLog(" Desktopsize: 3840 x 1080"), 1);
  EXPECT_EQ(CountLog(" number of monitors: 2"), 1);
}

// Full screen on all monitors is enabled only with more than one monitor, all the same size. A
// single extra pixel of height turns it off.
TEST_F(SettingsTab, MonitorLayoutsDecideFullScreenOnAll) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    bool enabled;
    const char* line;
  } cases[] = {
      {"different", {Monitor(0, 0, 1920, 1080), Monitor(1920, 0, 1280, 1024)}, false, " Multiple monitors, different sizes"},
      {"one", {Monitor(0, 0, 1920, 1080)}, false, " 1 Monitor"},
      {"three equal", {Monitor(0, 0, 800, 600), Monitor(800, 0, 800, 600), Monitor(1600, 0, 800, 600)}, true,
       " Multiple monitors of the same size: 800 x 600"},
      {"last differs", {Monitor(0, 0, 800, 600), Monitor(800, 0, 800, 600), Monitor(1600, 0, 800, 601)}, false,
       " Multiple monitors, different sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseScreens(c.monitors);
    Tform_XClient& w = Make();
    // The box starts in the opposite state, so the expectation shows FillMonitorInfo set it.
    w.cb_FullScreenAllMonitors->setEnabled(!c.enabled);
    w.FillMonitorInfo();
    EXPECT_EQ(w.cb_FullScreenAllMonitors->isEnabled(), c.enabled);
    EXPECT_EQ(CountLog(c.line), 1);
    EXPECT_EQ(w.StringGrid_MonitorInfo->RowCount(), static_cast<int>(c.monitors.size()) + 1);
  }
}

// The desktop origin becomes the smallest left and top over all monitors: -1280 and -200 here.
TEST_F(SettingsTab, MonitorsLeftOrAboveLowerTheDesktopOrigin) {
  UseScreens({Monitor(0, 0, 1920, 1080), Monitor(-1280, -200, 1280, 1024)});
  Tform_XClient& w = Make();
  // Both fields are reset to 0 so the negative results can only come from this call.
  w.MonitorLeft = 0;
  w.MonitorTop = 0;
  w.FillMonitorInfo();
  EXPECT_EQ(w.MonitorLeft, -1280);
  EXPECT_EQ(w.MonitorTop, -200);
  EXPECT_EQ(w.StringGrid_MonitorInfo->Cell(1, 2).toStdString(), "-1280");
  EXPECT_EQ(CountLog(" Desktop Left: -1280"), 1);
  EXPECT_EQ(CountLog(" monitor: 1: left.top: -1280.-200 width.height: 1280.1024"), 1);
}

// With 101 monitors nothing is listed or logged. The window stays at 100,100 instead of moving to
// the pointer's monitor, and the grid keeps the row count set before.
TEST_F(SettingsTab, MoreThanAHundredMonitorsAreNotListed) {
  std::vector<MonitorInfo> many;
  for (int i = 0; i < 101; ++i) many.push_back(Monitor(i * 100, 0, 100, 100));
  UseScreens(many, QPoint(5050, 50));
  Tform_XClient& w = Make();
  // A row count set beforehand shows the grid is left untouched.
  w.StringGrid_MonitorInfo->SetRowCount(2);
  w.FillMonitorInfo();
  EXPECT_EQ(w.x(), 100);
  EXPECT_EQ(w.y(), 100);
  EXPECT_EQ(w.StringGrid_MonitorInfo->RowCount(), 2);
  EXPECT_EQ(CountLog(" monitor: "), 0);
}

// With no monitor at all the window keeps its default position, full screen on all monitors is
// off, and the closing log line is still written.
TEST_F(SettingsTab, NoMonitorAtAll) {
  UseScreens({});
  Tform_XClient& w = Make();
  w.FillMonitorInfo();
  EXPECT_EQ(w.x(), 100);
  EXPECT_FALSE(w.cb_FullScreenAllMonitors->isEnabled());
  EXPECT_EQ(CountLog("End Monitor information"), 1);
}

// ---- desktop size

TEST_F(SettingsTab, StartValuesOfInitSettings) {
  // The fake discovery returns matching device and description lists, with one extra log line.
  SetPrinterDiscovery([] {
    PrinterDiscovery d;
    d.devices = {"lp0", "office"};
    d.descriptions = {"Laser", "Office Printer"};
    d.logLines = {"12:00:00.000|I|lpstat: /usr/bin/lpstat"};
    return d;
  });
  Tform_XClient& w = Make();
  w.InitSettings();
  // Discovery finishes asynchronously, so the test waits until the printer combos settle before
  // checking them.
  ASSERT_TRUE(PrintersSettled(w));
  // There are eight size items: five fixed sizes, then items 5 and 6, then item 7 for a custom
  // width and height. Item 6 is the default, so the size edits are empty and disabled.
  EXPECT_EQ(w.cb_Desktopsize->count(), 8);
  EXPECT_EQ(w.cb_Desktopsize->currentIndex(), 6);
  EXPECT_EQ(w.cb_Desktopsize->itemText(7).toStdString(), "Width x Height");
  EXPECT_TRUE(w.edit_Desktopsize_width->text().isEmpty());
  EXPECT_FALSE(w.edit_Desktopsize_width->isEnabled());
  EXPECT_EQ(w.cb_Colors->currentIndex(), 3);
  EXPECT_EQ(w.cb_Colors->count(), 5);
  EXPECT_EQ(w.cbx_Sound->currentIndex(), 2);
  EXPECT_EQ(w.cbx_WindowsKeys->currentIndex(), 1);
  EXPECT_TRUE(w.cb_DisplayConnectionBar->isChecked());
  EXPECT_FALSE(w.cb_ConnectPrinters->isChecked());
  EXPECT_FALSE(w.Edit_UserName_Auth->text().isEmpty());
  // The combos show descriptions, while the log lines use device names.
  ASSERT_EQ(w.cbx_LocalPrinters->count(), 2);
  EXPECT_EQ(w.cbx_LocalPrinters1->itemText(1).toStdString(), "Office Printer");
  EXPECT_EQ(w.cbx_LocalPrinters->currentIndex(), 0);
  EXPECT_EQ(CountLog("printersX: 0"), 1);
  EXPECT_EQ(CountLog("Printer Device[1]: office"), 1);
  EXPECT_EQ(CountLog("   Description[1]: Office Printer"), 1);
}

// The printer discovery runs child programs, which slow the building of the
// window down: it starts once the window is on screen, runs once on a thread
// of its own, and its result fills the printer boxes, choosing the printer
// the connection file names. A later InitSettings asks anew.
TEST_F(SettingsTab, PrinterDiscoveryStartsOnceTheWindowIsOnScreen) {
  home_.write("rdpAppDir/qor_farm.rdp", "qor_preferredprinter:s:office\n");
  // The counters are atomic because the discovery callback runs on another thread.
  std::atomic<int> runs{0};
  std::atomic<bool> onWindowThread{false};
  const std::thread::id windowThread = std::this_thread::get_id();
  SetPrinterDiscovery([&] {
    ++runs;
    if (std::this_thread::get_id() == windowThread) onWindowThread = true;
    PrinterDiscovery d;
    d.devices = {"lp0", "office"};
    d.descriptions = {"Laser", "Office"};
    return d;
  });
  Tform_XClient& w = Make();
  w.show();
  // After the first show and its timers, InitSettings has finished while the discovery has not yet
  // run, so the window was not held up by it.
  QuietTimers();
  EXPECT_TRUE(w.FirstShowDone);
  EXPECT_EQ(runs, 0) << "the window waited for the discovery";
  EXPECT_EQ(w.cbx_LocalPrinters->count(), 0);
  EXPECT_EQ(CountLog("End InitSettings"), 1);

  // The result reaches the window only through the event loop, so events are processed until the
  // pending flag drops, giving up after ten seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.PrinterDiscoveryPending && std::chrono::steady_clock::now() < end) QApplication::processEvents();
  ASSERT_FALSE(w.PrinterDiscoveryPending);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(onWindowThread);
  ASSERT_EQ(w.cbx_LocalPrinters->count(), 2);
  // The connection file names device "office", and its description "Office" becomes the choice in
  // both combos.
  EXPECT_EQ(w.cbx_LocalPrinters->currentText().toStdString(), "Office");
  EXPECT_EQ(w.cbx_LocalPrinters1->currentText().toStdString(), "Office");
  EXPECT_EQ(CountLog("Printer Device[1]: office"), 1);
  // By the time a later InitSettings returns, the discovery has run a second time.
  w.InitSettings();
  EXPECT_EQ(runs, 2);
  w.hide();
}

// A fresh profile shows the performance and print-job items that a session
// uses (no choice means "Low" and leaving print files on the server), and
// the connection file gets their item numbers.
TEST_F(SettingsTab, FreshProfileShowsTheItemsInUse) {
  Tform_XClient& w = MakeShown();
  EXPECT_EQ(w.cb_Performance->currentIndex(), 0);
  EXPECT_EQ(w.cb_Performance->currentText().toStdString(), "Low");
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), 0);
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentText().toStdString(), "Leave print files on the Server");
  // Write_RDP_file returns the path it wrote. A fresh profile writes item number 0 for both
  // performance and print jobs.
  const std::string path = w.Write_RDP_file(AppDir() + "/qor_farm.rdp", "t");
  const std::string text = kxtest::ReadFile(path);
  EXPECT_NE(text.find("qor_performance:i:0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("qor_Velox_PrinterOption:i:0\n"), std::string::npos) << text;
}

// A file that names no print-job item (older files hold -1) shows the item
// whose behaviour it gets.
TEST_F(SettingsTab, FileWithoutPrintJobItemShowsTheItemInUse) {
  // The file uses CRLF line endings. Its stored -1 shows item 0, the behaviour such a file gets,
  // while a later stored 2 is shown as is.
  home_.write("rdpAppDir/qor_farm.rdp", "qor_Velox_PrinterOption:i:-1\r\nqor_connectbyVelox:i:1\r\n");
  Tform_XClient& w = MakeShown();
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), 0);
  home_.write("rdpAppDir/qor_farm.rdp", "qor_Velox_PrinterOption:i:2\r\nqor_connectbyVelox:i:1\r\n");
  w.Read_RDP_file(AppDir() + "/qor_farm.rdp");
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), 2);
}

TEST_F(SettingsTab, PrinterFailureEmptiesTheLists) {
  // A discovery that throws empties the printer combos, stale entries included, and logs the
  // exception's message.
  SetPrinterDiscovery([]() -> PrinterDiscovery { throw std::runtime_error("no lpstat"); });
  Tform_XClient& w = Make();
  w.cbx_LocalPrinters->addItem("stale");
  w.InitSettings();
  ASSERT_TRUE(PrintersSettled(w));
  EXPECT_EQ(w.cbx_LocalPrinters->count(), 0);
  EXPECT_EQ(CountLog("Can not handle Local Printers: no lpstat"), 1);
}

// Items 0 to 4 set fixed sizes, fill the edits and keep them disabled.
TEST_F(SettingsTab, SizePresets) {
  Tform_XClient& w = Make();
  w.InitSettings();
  const int sizes[5][2] = {{640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}};
  for (int i = 0; i < 5; ++i) {
    w.cb_Desktopsize->setCurrentIndex(i);
    w.cb_DesktopsizeChange();
    EXPECT_EQ(w.DesktopWidth, sizes[i][0]);
    EXPECT_EQ(w.DesktopHeight, sizes[i][1]);
    EXPECT_EQ(w.edit_Desktopsize_width->text().toInt(), sizes[i][0]);
    EXPECT_FALSE(w.edit_Desktopsize_width->isEnabled());
  }
  // Custom keeps the last size and opens the edits.
  w.cb_Desktopsize->setCurrentIndex(7);
  w.cb_DesktopsizeChange();
  EXPECT_EQ(w.DesktopWidth, 1280);
  EXPECT_EQ(w.edit_Desktopsize_height->text().toStdString(), "1024");
  EXPECT_TRUE(w.edit_Desktopsize_height->isEnabled());
  // Full screen empties them.
  w.cb_Desktopsize->setCurrentIndex(5);
  w.cb_DesktopsizeChange();
  EXPECT_TRUE(w.edit_Desktopsize_width->text().isEmpty());
  EXPECT_TRUE(w.edit_Desktopsize_height->text().isEmpty());
}

// One typed value: the size item chosen, which edit gets the text, the text typed, the text shown
// afterwards, and the resulting desktop side.
struct EditCase {
  int item;
  bool width;
  const char* typed;
  const char* shown;
  int value;  // the desktop side afterwards
};
void PrintTo(const EditCase& c, std::ostream* os) {
  *os << "item " << c.item << (c.width ? " width [" : " height [") << c.typed << "]";
}

class SettingsTabEdit : public SettingsTab, public ::testing::WithParamInterface<EditCase> {};

// The sides start at 1111 and 2222, so an unchanged value proves the handler left it alone.
TEST_P(SettingsTabEdit, CustomSizeFallsBack) {
  const EditCase& c = GetParam();
  Tform_XClient& w = Make();
  w.InitSettings();
  w.cb_Desktopsize->setCurrentIndex(c.item);
  w.DesktopWidth = 1111;
  w.DesktopHeight = 2222;
  QLineEdit* edit = c.width ? w.edit_Desktopsize_width : w.edit_Desktopsize_height;
  edit->setText(c.typed);
  if (c.width)
    w.edit_Desktopsize_widthChange();
  else
    w.edit_Desktopsize_heightChange();
  EXPECT_EQ(edit->text().toStdString(), c.shown);
  EXPECT_EQ(c.width ? w.DesktopWidth : w.DesktopHeight, c.value);
}

// Under the custom item, values from 0 to 20480 are taken. Values over 20480, non-numbers and -1
// fall back to 1024 for the width and 800 for the height. Empty text keeps the old side. Under
// items 5 and 6 the edit is emptied and the side is left alone.
INSTANTIATE_TEST_SUITE_P(Table, SettingsTabEdit,
                         ::testing::Values(EditCase{7, true, "1600", "1600", 1600},
                                           EditCase{7, true, "20480", "20480", 20480},
                                           EditCase{7, true, "20481", "1024", 1024},
                                           EditCase{7, true, "word", "1024", 1024},
                                           EditCase{7, true, "-1", "1024", 1024},
                                           EditCase{7, true, "0", "0", 0},
                                           EditCase{7, false, "20481", "800", 800},
                                           EditCase{7, false, "word", "800", 800},
                                           EditCase{7, false, "900", "900", 900},
                                           EditCase{7, true, "", "", 1111},
                                           EditCase{5, true, "word", "", 1111},
                                           EditCase{6, false, "99999", "", 2222}));

// ---- check-box rules

TEST_F(SettingsTab, SslGatewayForcesVelox) {
  // Turning the SSL gateway on ticks Velox and locks it, shows the Velox tab, and enables the
  // print-job and certificate choices.
  Tform_XClient& w = Make();
  w.cb_DoVelox->setChecked(false);
  w.cb_DoSSLGateway->setChecked(true);
  w.cb_DoSSLGatewayClick();
  EXPECT_TRUE(w.cb_DoVelox->isChecked());
  EXPECT_FALSE(w.cb_DoVelox->isEnabled());
  EXPECT_TRUE(w.cbx_PSPDFPrinterFilesSelect->isEnabled());
  EXPECT_TRUE(w.TabShown(w.TabSheet_Velox));
  EXPECT_TRUE(w.cbx_SelectCert->isEnabled());

  // Turning SSL off unlocks Velox but leaves it ticked, and disables the certificate choice.
  w.cb_DoSSLGateway->setChecked(false);
  w.cb_DoSSLGatewayClick();
  EXPECT_TRUE(w.cb_DoVelox->isEnabled());
  EXPECT_TRUE(w.cb_DoVelox->isChecked());
  EXPECT_FALSE(w.cbx_SelectCert->isEnabled());
}

// With exactly one certificate listed and none selected, turning SSL on selects it.
TEST_F(SettingsTab, SingleCertificateIsChosenWithSsl) {
  Tform_XClient& w = Make();
  w.cbx_SelectCert->addItem("alice");
  w.cbx_SelectCert->setCurrentIndex(-1);
  w.cb_DoSSLGateway->setChecked(true);
  w.cb_DoSSLGatewayClick();
  EXPECT_EQ(w.cbx_SelectCert->currentIndex(), 0);
}

// Inputs are the load-balancing and SSL boxes. The expectations cover domain and host fields, the
// preferred-server panel, the refresh timer, the list button and the ask-for-a-farm controls.
struct DependencyCase {
  bool lb, ssl;
  bool domainVisible, hostVisible, preferredVisible, timer, getList, askEnabled;
};
void PrintTo(const DependencyCase& c, std::ostream* os) {
  *os << (c.lb ? "load balancing" : "no load balancing") << (c.ssl ? ", SSL" : ", no SSL");
}

class SettingsTabDependency : public SettingsTab, public ::testing::WithParamInterface<DependencyCase> {};

TEST_P(SettingsTabDependency, LoadBalancingAndSsl) {
  const DependencyCase& c = GetParam();
  Tform_XClient& w = Make();
  w.show();
  QuietTimers();
  w.cb_DoLoadBalancing->setChecked(c.lb);
  w.cb_DoSSLGateway->setChecked(c.ssl);
  // The tag is cleared so a tag of 3 can only come from the handler.
  w.Timer_RefreshServerList->SetTag(0);
  w.cb_DoSSLGatewayClick();
  EXPECT_EQ(w.Edit_Domain_Auth->isVisibleTo(&w), c.domainVisible);
  EXPECT_EQ(w.Label_Domain_Auth->isVisibleTo(&w), c.domainVisible);
  EXPECT_EQ(w.Edit_Host_Auth->isVisibleTo(&w), c.hostVisible);
  EXPECT_EQ(w.Panel_PreferredServerDomain_Auth->isVisibleTo(&w), c.preferredVisible);
  EXPECT_EQ(w.Timer_RefreshServerList->Enabled(), c.timer);
  EXPECT_EQ(w.Timer_RefreshServerList->Tag(), c.timer ? 3 : 0);
  EXPECT_EQ(w.bn_GetList->isEnabled(), c.getList);
  EXPECT_EQ(w.cb_DoAskLoadBalancingHostname->isEnabled(), c.askEnabled);
  EXPECT_EQ(w.bn_OtherFarm_Auth->isVisibleTo(&w), c.askEnabled);
  if (!c.timer) {
    EXPECT_FALSE(w.images_error->isVisibleTo(&w));
  }
  // The timer is stopped so it cannot fire after the test.
  w.Timer_RefreshServerList->SetEnabled(false);
  w.hide();
}

// Only load balancing without SSL starts the timer, shows the preferred-server panel and enables
// asking for a farm. With SSL the host field stays visible and the timer stays off.
INSTANTIATE_TEST_SUITE_P(Table, SettingsTabDependency,
                         ::testing::Values(DependencyCase{false, false, true, true, false, false, false, false},
                                           DependencyCase{true, false, false, false, true, true, true, true},
                                           DependencyCase{false, true, true, true, false, false, false, false},
                                           DependencyCase{true, true, false, true, false, false, true, false}));

// Unticking Velox hides its tab and disables the print-job choice, unless all tabs have been
// revealed.
TEST_F(SettingsTab, VeloxTabFollowsTheBoxUntilAllTabsAreShown) {
  Tform_XClient& w = Make();
  w.cb_DoVelox->setChecked(false);
  w.cb_DoVeloxClick();
  EXPECT_FALSE(w.TabShown(w.TabSheet_Velox));
  EXPECT_FALSE(w.cbx_PSPDFPrinterFilesSelect->isEnabled());
  w.AllTabsShown = true;
  w.ShowTab(w.TabSheet_Velox, true);
  w.cb_DoVeloxClick();
  EXPECT_TRUE(w.TabShown(w.TabSheet_Velox));
}

// The second printer combo is enabled only while printers are connected.
TEST_F(SettingsTab, PrinterChoiceFollowsConnectPrinters) {
  Tform_XClient& w = Make();
  w.cb_ConnectPrinters->setChecked(true);
  w.cb_ConnectPrintersClick();
  EXPECT_TRUE(w.cbx_LocalPrinters1->isEnabled());
  w.cb_ConnectPrinters->setChecked(false);
  w.cb_ConnectPrintersClick();
  EXPECT_FALSE(w.cbx_LocalPrinters1->isEnabled());
}

// The dialog is quick to build with no scheduler, because discovery finds nothing.
TEST_F(SettingsTab, PrintJobChoiceReachesTheDialogWithoutEcho) {
  SetPrinterPrograms(std::string(KX_FAKE_PROGRAMS_DIR) + "/lpstat_no_scheduler.sh", "/bin/true");  // quick
  Tform_XClient& w = Make();
  form_XClient = &w;
  w.ApplyLanguageTexts();
  w.ShowPrinterDialog();
  ASSERT_NE(form_SelectClientPrinter, nullptr);
  QComboBox* dialogChoice = form_SelectClientPrinter->cbx_PSPDFPrinterFilesSelect;
  std::vector<int> given;
  // Records each index the dialog's combo takes, so a bounce back from the window would show up as
  // extra entries.
  QObject::connect(dialogChoice, &QComboBox::currentIndexChanged, [&](int index) { given.push_back(index); });
  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(2);  // the change runs the handler
  // The dialog follows once; its copy back to the window stops at the guard.
  EXPECT_EQ(given, std::vector<int>{2});
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), 2);
  w.ClosePrinterDialog();
}

// Every change handler runs when the program changes its box or field, as
// when the user does.
struct ProgramChangeCase {
  // A named change made in code, and a check that the matching handler's effects followed.
  const char* name;
  std::function<void(Tform_XClient&)> change;
  std::function<bool(Tform_XClient&)> followed;
};

TEST_F(SettingsTab, ProgramChangesRunTheHandlers) {
  const ProgramChangeCase cases[] = {
      {"SSL gateway box", [](Tform_XClient& w) { w.cb_DoSSLGateway->setChecked(true); },
       [](Tform_XClient& w) {
         return w.cb_DoVelox->isChecked() && !w.cb_DoVelox->isEnabled() && w.cbx_SelectCert->isEnabled();
       }},
      {"load balancing box", [](Tform_XClient& w) { w.cb_DoLoadBalancing->setChecked(true); },
       [](Tform_XClient& w) {
         return w.Edit_Domain_Auth->isHidden() && !w.bn_OtherFarm_Auth->isHidden() &&
                w.Timer_RefreshServerList->Enabled() && w.Timer_RefreshServerList->Tag() == 3;
       }},
      {"Velox box", [](Tform_XClient& w) { w.cb_DoVelox->setChecked(true); },
       [](Tform_XClient& w) { return w.TabShown(w.TabSheet_Velox) && w.cbx_PSPDFPrinterFilesSelect->isEnabled(); }},
      {"connect printers box", [](Tform_XClient& w) { w.cb_ConnectPrinters->setChecked(true); },
       [](Tform_XClient& w) { return w.cbx_LocalPrinters1->isEnabled(); }},
      {"ask-for-a-farm box",
       [](Tform_XClient& w) {
         w.ShowAskFirstTimePanel();
         w.cb_DoAskLoadBalancingHostname->setChecked(!w.cb_DoAskLoadBalancingHostname->isChecked());
       },
       [](Tform_XClient& w) { return w.panel_AskFirstTime->isHidden() && w.bn_OtherFarm_Auth->isHidden(); }},
      {"desktop size", [](Tform_XClient& w) { w.cb_Desktopsize->setCurrentIndex(2); },
       [](Tform_XClient& w) {
         return w.edit_Desktopsize_width->text() == "1024" && w.edit_Desktopsize_height->text() == "768" &&
                w.DesktopWidth == 1024 && w.DesktopHeight == 768;
       }},
      {"width edit",
       [](Tform_XClient& w) {
         w.cb_Desktopsize->setCurrentIndex(7);
         w.edit_Desktopsize_width->setText("20481");
       },
       [](Tform_XClient& w) { return w.edit_Desktopsize_width->text() == "1024" && w.DesktopWidth == 1024; }},
      {"height edit",
       [](Tform_XClient& w) {
         w.cb_Desktopsize->setCurrentIndex(7);
         w.edit_Desktopsize_height->setText("1000");
       },
       [](Tform_XClient& w) { return w.DesktopHeight == 1000; }},
      {"user name edit",
       [](Tform_XClient& w) {
         w.Edit_Password_Auth->setText("pw");
         w.Edit_UserName_Auth->setText("");
       },
       [](Tform_XClient& w) {
         return w.Edit_Password_Auth->text().isEmpty() && w.Timer_RefreshServerList->Tag() == 3;
       }},
      {"domain edit", [](Tform_XClient& w) { w.Edit_Domain_Auth->setText("CORP"); },
       [](Tform_XClient& w) { return w.Timer_RefreshServerList->Tag() == 3; }},
      {"engine", [](Tform_XClient& w) { w.cb_RDPbinary->setCurrentIndex(1); },
       [](Tform_XClient& w) { return w.cbx_KeyboardLayout->findText("Arabic (101)") >= 0; }},
      {"usage", [](Tform_XClient& w) { w.rb_MultipleConnectionUsage->setChecked(true); },
       [](Tform_XClient& w) {
         return w.ed_FolderMultipleConnectionsRDPFiles->isEnabled() &&
                !w.pn_cmbx_FolderMultipleConnectionsRDPFiles->isHidden() &&
                w.cmbx_FolderMultipleConnectionsRDPFiles->count() == 1;
       }},
  };
  // Resetting the window makes it save its state on closing, and removing the connection file
  // afterwards returns the next window to the defaults.
  for (const ProgramChangeCase& c : cases) {
    // Each case starts from the defaults: the last window's closing saved its state.
    window_.reset();
    ::unlink((AppDir() + "/qor_farm.rdp").c_str());
    Tform_XClient& w = MakeShown();
    c.change(w);
    EXPECT_TRUE(c.followed(w)) << c.name;
  }
}

// Filling or emptying a list chooses nothing: the handlers do not run on a
// half-made list (the size fields keep what the last choice gave them).
TEST_F(SettingsTab, FillingAListRunsNoHandler) {
  // Adding the first item to an empty QComboBox makes it current and emits a change. The unchanged
  // 1900 x 1000 shows the handler ignored it, while a real choice to item 1 sets the width to 800.
  Tform_XClient& w = MakeShown();
  w.DesktopWidth = 1900;
  w.DesktopHeight = 1000;
  w.cb_Desktopsize->clear();
  w.cb_Desktopsize->addItem("640 x 480");
  w.cb_Desktopsize->addItem("800 x 600");
  EXPECT_EQ(w.DesktopWidth, 1900);
  EXPECT_EQ(w.DesktopHeight, 1000);
  w.cb_Desktopsize->setCurrentIndex(1);
  EXPECT_EQ(w.DesktopWidth, 800);
}

TEST_F(SettingsTab, SplitterLimits) {
  Tform_XClient& w = Make();
  w.TabSheet_subSSL_Server->resize(400, 800);
  w.pn_SSL_UseServerCert->setFixedHeight(20);
  w.pn_SSL_DeleteNotUseServerCert->setFixedHeight(30);
  // The margins are the sheet height minus its contents height.
  const int margins = 800 - w.TabSheet_subSSL_Server->contentsRect().height();
  // The upper limit is what is left of 800 after the margins, a 120 floor, the two fixed panels
  // (20 and 30) and the handle. With no margins and a 5-pixel handle the limit is 625, so
  // positions 121 to 624 are accepted.
  const int limit = 800 - margins - 120 - 20 - 30 - w.splitter_SSL_UseServerCert->handleWidth();
  EXPECT_FALSE(w.splitter_SSL_UseServerCertCanResize(120));
  EXPECT_TRUE(w.splitter_SSL_UseServerCertCanResize(121));
  EXPECT_TRUE(w.splitter_SSL_UseServerCertCanResize(limit - 1));
  EXPECT_FALSE(w.splitter_SSL_UseServerCertCanResize(limit));
}

// ---- language texts

TEST_F(SettingsTab, DefaultsWithoutAPack) {
  // Without a language pack every caption, grid header and combo item uses its built-in English
  // text.
  FreeLanguagePack();
  Tform_XClient& w = Make();
  // Five columns are needed before the farm grid's header row can be checked.
  w.StringGrid_Servers_FarmInfo->SetColCount(5);
  w.ApplyLanguageTexts();
  EXPECT_EQ(w.label_AppName->text().toStdString(), cAppTitle());
  EXPECT_EQ(w.PageControl_jol->tabText(w.PageControl_jol->indexOf(w.TabSheet_Authorization)).toStdString(),
            "Authorization");
  EXPECT_EQ(w.bn_Connect_Auth->text().toStdString(), "Connect");
  const char* farm[] = {"Server", "IP Address", "RDP Port", "Velox Port", "Load balancing Port"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(w.StringGrid_Servers_FarmInfo->Cell(c, 0).toStdString(), farm[c]);
  const char* monitor[] = {"Monitor", "Left", "Top", "Width", "Height"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(w.StringGrid_MonitorInfo->Cell(c, 0).toStdString(), monitor[c]);
  EXPECT_EQ(w.strg_SSL_ClientCertsUsed->ColCount(), 4);
  EXPECT_EQ(w.strg_SSL_ClientCertsUsed->Cell(0, 0).toStdString(), "Client Name");
  EXPECT_EQ(w.strg_SSL_ServerCertsNotUsed->Cell(0, 0).toStdString(), "Server Name");
  EXPECT_EQ(w.strg_SSL_ServerCertsNotUsed->Cell(3, 0).toStdString(), "Valid Until (UTC)");
  EXPECT_EQ(w.cb_Performance->count(), 3);
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->itemText(3).toStdString(), "Print print files on this Client");
  EXPECT_NE(w.st_UpdateVersion->text().indexOf("This version: 6.1.119.1"), -1);
  // A second call does not add items twice.
  w.ApplyLanguageTexts();
  EXPECT_EQ(w.cb_Performance->count(), 3);
}

// Every name of the caption table is a component that shows a caption.
TEST_F(SettingsTab, CaptionTableNamesRealComponents) {
  // Each caption table entry must be unique, name an existing child widget, and belong to
  // something that shows text: a tab page, label, button or group box.
  Tform_XClient& w = Make();
  std::set<std::string> seen;
  for (const LanguageCaption& c : LanguageCaptions()) {
    EXPECT_TRUE(seen.insert(c.component).second) << "twice: " << c.component;
    QWidget* widget = w.findChild<QWidget*>(QString::fromLatin1(c.component));
    ASSERT_NE(widget, nullptr) << c.component;
    const bool shows = w.PageControl_jol->indexOf(widget) >= 0 || qobject_cast<QLabel*>(widget) ||
                       qobject_cast<QAbstractButton*>(widget) || qobject_cast<QGroupBox*>(widget);
    EXPECT_TRUE(shows) << c.component;
  }
  EXPECT_EQ(seen.size(), 62u);
}

// A refill keeps what was chosen; "none chosen" stays none (written as -1).
TEST_F(SettingsTab, LanguageRefillKeepsTheChoice) {
  // Refilling a combo after new texts keeps its index, including -1 for no choice.
  Tform_XClient& w = Make();
  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(-1);
  w.cb_Performance->setCurrentIndex(-1);
  w.ApplyLanguageTexts();
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), -1);
  EXPECT_EQ(w.cb_Performance->currentIndex(), -1);
  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(2);
  w.cb_Performance->setCurrentIndex(1);
  w.ApplyLanguageTexts();
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), 2);
  EXPECT_EQ(w.cb_Performance->currentIndex(), 1);
}

TEST_F(SettingsTab, PackTextsReplaceCaptionsByComponent) {
  kxtest::LangPackSpec spec;
  // Each pack line is section-id, a colon, then the text. The same id in sections 002 and 004
  // reaches different components, and components the pack does not name keep their English text.
  spec.text =
      "004-00000010:Anmeldung\r\n"
      "004-00000201:Verbinden\r\n"
      "002-00000050:Hilfe\r\n"
      "004-00000050:Windows-Tasten\r\n"
      "004-00000106:IP-Adresse\r\n"
      "002-00000146:Links\r\n"
      "004-00000232:Breite x Hoehe\r\n"
      "002-00001610:Startmenue\r\n";
  const std::string pack = kxtest::BuildLangPack(spec);
  ASSERT_TRUE(LoadLanguagePackFromBuffer(pack.data(), pack.size()));
  Tform_XClient& w = Make();
  w.StringGrid_Servers_FarmInfo->SetColCount(5);
  w.ApplyLanguageTexts();
  // InitSettings runs after the texts, so the custom size item is filled from the pack.
  w.InitSettings();
  auto tabText = [&](QWidget* tab) { return w.PageControl_jol->tabText(w.PageControl_jol->indexOf(tab)).toStdString(); };
  EXPECT_EQ(tabText(w.TabSheet_Authorization), "Anmeldung");
  EXPECT_EQ(tabText(w.TabSheet_Support), "Hilfe");  // section 002, id 00000050
  EXPECT_EQ(w.Label_WindowsKeys->text().toStdString(), "Windows-Tasten");  // section 004, same id
  EXPECT_EQ(w.bn_Connect_Auth->text().toStdString(), "Verbinden");
  EXPECT_EQ(w.bn_Close_Auth->text().toStdString(), "Close");
  EXPECT_EQ(w.StringGrid_Servers_FarmInfo->Cell(1, 0).toStdString(), "IP-Adresse");
  EXPECT_EQ(w.StringGrid_MonitorInfo->Cell(1, 0).toStdString(), "Links");
  EXPECT_EQ(w.cb_Desktopsize->itemText(7).toStdString(), "Breite x Hoehe");
  EXPECT_EQ(w.cb_FTIcon_StartMenu->text().toStdString(), "Startmenue");
  // The pack is freed so later tests see the built-in texts.
  FreeLanguagePack();
}

}  // namespace
