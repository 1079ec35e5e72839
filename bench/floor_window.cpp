// The floor of the start-up benchmark: a bare Qt 6 window with the tabs the
// client's main window shows at start (same captions, order and hidden tabs,
// the same design size), and nothing else: no settings, no logs, no searches.
#include <QApplication>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Floor window");
  window.resize(480, 390);
  QFont f("sans");
  f.setPixelSize(11);
  window.setFont(f);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Terminal Server"));
  auto* tabs = new QTabWidget(&window);
  tabs->setUsesScrollButtons(false);
  tabs->setElideMode(Qt::ElideNone);
  layout->addWidget(tabs, 1);
  const struct {
    const char* caption;
    bool shown;
  } sheets[] = {{"Authorization", true}, {"Settings", true},   {"Velox", true},         {"SSL", false},
                {"Connections", true},   {"Support", true},    {"Connection Log", true}, {"Farm Info", false},
                {"Monitor Info", true},  {"X11 - XQuartz", false}, {"Logging", false},   {"OpenSSL", false}};
  for (const auto& sheet : sheets) {
    auto* page = new QWidget(tabs);
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(sheet.caption, page));
    const int i = tabs->addTab(page, sheet.caption);
    tabs->setTabVisible(i, sheet.shown);
  }
  window.show();
  return app.exec();
}
