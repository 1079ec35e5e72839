#pragma once
// A window timer with a free integer tag that keeps ticking while one of its
// own handlers runs a nested message loop: the session loop of a Connect click
// or a work-timer tick must still see later ticks of the same timer. Handlers
// that must not run twice at once carry their own guard flag.
#include <QObject>
#include <QTimer>
#include <functional>

class KxTimer : public QObject {
  Q_OBJECT
 public:
  explicit KxTimer(QObject* parent = nullptr, const QString& name = {});

  void SetInterval(int ms);
  int Interval() const { return interval_; }
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  std::function<void(KxTimer*)> OnTimer;

 private:
  void Fire();

  QTimer timer_;
  int interval_ = 1000;
  bool enabled_ = false;
  int tag_ = 0;
};
