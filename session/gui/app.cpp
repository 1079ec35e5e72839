/*
 * Runs GUI events from inside code that waits, and ends every such wait when the program
 * terminates. ProcessMessagesAndSleep runs a local event loop for the given time, woken early by
 * readable handles, and lists it under a mutex so WakeWaits can post a quit to each;
 * TerminateApplication sets an atomic flag, wakes the waits and quits the main loop.
 */
#include "session/gui/app.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::atomic<bool> g_terminating{false};
// The nested waits running now, so that a termination ends them all.
std::mutex g_waitsMutex;
std::vector<QEventLoop*>& Waits() {
  static std::vector<QEventLoop*> waits;
  return waits;
}
}  // namespace

void ProcessMessages() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ProcessMessagesAndSleep(int ms, std::initializer_list<int> wakeHandles) {
  ProcessMessages();
  if (ApplicationTerminating() || ms <= 0) return;
  if (!QCoreApplication::instance()) {
    QThread::msleep(static_cast<unsigned long>(ms));
    return;
  }
  // Sleeps until the time is up, handling events as they come: the
  // window's timers fire on time, and nothing else wakes the thread.
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
  for (int handle : wakeHandles) {
    if (handle < 0) continue;
    // Each handle gets its own notifier, freed when the wait returns.
    notifiers.push_back(std::make_unique<QSocketNotifier>(handle, QSocketNotifier::Read));
    QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
  }
  {
    std::lock_guard<std::mutex> lock(g_waitsMutex);
    Waits().push_back(&loop);
  }
  // Checked again after the loop is listed: a termination before this point is caught here, one
  // after it reaches the loop through WakeWaits.
  if (!ApplicationTerminating()) loop.exec();
  std::lock_guard<std::mutex> lock(g_waitsMutex);
  Waits().erase(std::find(Waits().begin(), Waits().end(), &loop));
}

bool ApplicationTerminating() { return g_terminating.load(std::memory_order_acquire); }

void WakeWaits() {
  std::lock_guard<std::mutex> lock(g_waitsMutex);
  // Queued, so each loop quits from its own event processing.
  for (QEventLoop* loop : Waits()) QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}

void TerminateApplication() {
  g_terminating.store(true, std::memory_order_release);
  WakeWaits();
  if (QCoreApplication::instance()) QCoreApplication::quit();
}

void ResetApplicationTerminating() { g_terminating.store(false, std::memory_order_release); }
