#include "session/gui/app.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>

namespace {
std::atomic<bool> g_terminating{false};
}

void ProcessMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ProcessMessagesAndSleep(int ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  do {
    ProcessMessages();
    if (ApplicationTerminating()) return;
    const qint64 left = ms - elapsed.elapsed();
    if (left <= 0) break;
    // Short slices keep timers of the window on time while we wait.
    QThread::msleep(static_cast<unsigned long>(left < 10 ? left : 10));
  } while (elapsed.elapsed() < ms);
}

bool ApplicationTerminating() { return g_terminating.load(std::memory_order_acquire); }

void TerminateApplication() {
  g_terminating.store(true, std::memory_order_release);
  if (QCoreApplication::instance()) QCoreApplication::quit();
}

void ResetApplicationTerminating() { g_terminating.store(false, std::memory_order_release); }
