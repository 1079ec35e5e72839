// The window's tables and its connection log as the user meets them on
// screen: sized from the width each one really shows, from the first show of
// its tab on, and every line of the log readable whole.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include "window_fixture.h"

namespace {

using kxtest::Monitor;
using kxtest::WindowFixture;

class WindowTables : public WindowFixture {
 protected:
  // The window on screen, its first show done, on the given tab.
  Tform_XClient& Shown(QWidget* tab = nullptr) {
    Tform_XClient& w = MakeShown();
    w.show();
    QApplication::processEvents();
    if (tab) Select(w, tab);
    return w;
  }

  static void Select(Tform_XClient& w, QWidget* tab) {
    w.ShowTab(tab, true);
    w.PageControl_jol->setCurrentWidget(tab);
    QApplication::processEvents();
  }

  static void Resize(Tform_XClient& w, int width) {
    w.resize(width, w.height());
    QApplication::processEvents();
  }

  // Column 0 a third of the width the grid shows, the other four equal parts
  // of the rest, nothing behind a scroll bar.
  static void ExpectMonitorColumns(const Tform_XClient& w, const std::string& when) {
    SCOPED_TRACE(when);
    const KxStringGrid* grid = w.StringGrid_MonitorInfo;
    const int shown = grid->viewport()->width();
    ASSERT_GT(shown, 300);
    EXPECT_EQ(grid->ColWidth(0), shown / 3);
    int sum = grid->ColWidth(0);
    for (int c = 1; c <= 4; ++c) {
      EXPECT_EQ(grid->ColWidth(c), (shown - shown / 3) / 4) << c;
      sum += grid->ColWidth(c);
    }
    EXPECT_LE(sum, shown);
    EXPECT_GE(sum, shown - 4);
    EXPECT_EQ(grid->horizontalScrollBar()->maximum(), 0);
  }
};

// The columns were sized from the hidden tab's width at the first show (25 to
// 35 px: "M...", "1..."), and after a resize from the tab's width, wider than
// the grid: the Height column hid behind a horizontal scroll bar.
TEST_F(WindowTables, MonitorInfoColumnsFollowTheWidthTheGridShows) {
  SetScreens(std::make_shared<FixedScreenInfo>(
      std::vector<MonitorInfo>{Monitor(0, 0, 1280, 1024, true), Monitor(1280, 0, 1920, 1080)}, QPoint(100, 100), 96));
  Tform_XClient& w = Shown(nullptr);
  Select(w, w.TabSheet_MonitorInfo);
  ExpectMonitorColumns(w, "first show of the tab");
  Resize(w, w.width() + 300);
  ExpectMonitorColumns(w, "wider");
  Resize(w, w.minimumWidth());
  ExpectMonitorColumns(w, "narrower");
  // Sized while another tab is current: right again when it comes back.
  Select(w, w.TabSheet_Authorization);
  Resize(w, w.width() + 150);
  Select(w, w.TabSheet_MonitorInfo);
  ExpectMonitorColumns(w, "resized while hidden");
}

// The connection list's one column stayed about 100 px wide (a widget's size
// before it is first shown) and cut the names: coming from a tab of the same
// height the window is not resized.
TEST_F(WindowTables, ConnectionListColumnSpansTheGrid) {
  Tform_XClient& w = Shown(nullptr);
  w.rb_MultipleConnectionUsage->setChecked(true);
  Select(w, w.TabSheet_Settings);
  Select(w, w.TabSheet_MultipleConnections);
  const KxStringGrid* list = w.str_FolderMultipleConnectionsRDPFiles;
  EXPECT_GT(list->viewport()->width(), 300);
  EXPECT_EQ(list->ColWidth(0), list->viewport()->width());
  Resize(w, w.width() + 200);
  EXPECT_EQ(list->ColWidth(0), list->viewport()->width());
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
}

// xfreerdp's error lines were cut at the right edge of the Connection Log.
TEST_F(WindowTables, EveryConnectionLogLineIsReadableWhole) {
  Tform_XClient& w = Shown(nullptr);
  const QString longLine =
      "[05:44:58:832] [20374:20384] [ERROR][com.freerdp.core] - transport_connect_tls:freerdp_set_last_error_ex "
      "ERRCONNECT_TLS_CONNECT_FAILED [0x00020008]";
  const QString thumbprint =
      "\tThumbprint:  46:42:4a:f3:fc:92:44:7e:51:08:32:65:7f:19:f9:7d:dc:0c:49:de:99:37:e6:4e:d3:0a:d3:39:79:49:81:06";
  w.txt_RDPConnectionLog->setPlainText("Start xfreerdp in: /usr/share/freerdp/");
  for (int i = 0; i < 60; ++i) w.txt_RDPConnectionLog->appendPlainText(i % 2 ? longLine : thumbprint);
  Select(w, w.TabSheet_RDPConnectionLog);
  for (int width : {w.width(), w.minimumWidth(), w.width() + 400}) {
    Resize(w, width);
    SCOPED_TRACE(width);
    const QPlainTextEdit* log = w.txt_RDPConnectionLog;
    const int shown = log->viewport()->width();
    // Nothing lies to the right of what is shown, and every line fits in it.
    EXPECT_EQ(log->horizontalScrollBar()->maximum(), 0);
    for (QTextBlock b = log->document()->firstBlock(); b.isValid(); b = b.next()) {
      log->document()->documentLayout()->blockBoundingRect(b);  // laid out
      const QTextLayout* layout = b.layout();
      ASSERT_NE(layout, nullptr);
      for (int i = 0; i < layout->lineCount(); ++i)
        EXPECT_LE(layout->lineAt(i).naturalTextWidth(), shown) << b.text().toStdString();
    }
  }
}

}  // namespace
