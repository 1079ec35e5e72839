#pragma once
// One QApplication for every GUI test of the program (offscreen platform).
#include <QApplication>
#include <cstdlib>

namespace kxtest {
inline QApplication& QtApp() {
  static int argc = 1;
  static char name[] = "session_tests";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}
}  // namespace kxtest
