#include "session/gui/timer.h"

// A repeating QTimer is not delivered again while its slot is on the stack.
// A single-shot timer armed anew before the handler runs is a fresh timer,
// which a nested loop does deliver.
KxTimer::KxTimer(QObject* parent, const QString& name) : QObject(parent) {
  setObjectName(name);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &KxTimer::Fire);
}

void KxTimer::SetInterval(int ms) {
  interval_ = ms;
  if (enabled_) timer_.start(interval_);
}

void KxTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled_)
    timer_.start(interval_);
  else
    timer_.stop();
}

void KxTimer::Fire() {
  if (!enabled_) return;
  timer_.start(interval_);
  if (OnTimer) OnTimer(this);
}
