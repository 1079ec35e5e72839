#pragma once
// Monitors, pointer and pixels per inch behind an interface so tests can lay
// out a fake desktop. All sizes are physical pixels: the program turns off
// Qt's own high-DPI scaling, so one window pixel is one screen pixel, and the
// sizes given to the remote-desktop program are what the user sees.
#include <QPoint>
#include <QRect>
#include <memory>
#include <vector>

struct MonitorInfo {
  QRect bounds;    // left, top, width, height
  QRect workArea;  // without panels and task bars
  bool primary = false;
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  virtual std::vector<MonitorInfo> Monitors() const = 0;
  virtual QPoint CursorPos() const = 0;
  virtual int PixelsPerInch() const = 0;

  // Index of the monitor under the point, else the nearest one; -1 with none.
  int MonitorAt(const QPoint& p) const;
  int MonitorUnderCursor() const { return MonitorAt(CursorPos()); }
  // The union of all monitors.
  QRect VirtualScreen() const;
};

// The screens of the running application.
class QtScreenInfo : public ScreenInfo {
 public:
  std::vector<MonitorInfo> Monitors() const override;
  QPoint CursorPos() const override;
  int PixelsPerInch() const override;
};

// A fixed layout for tests.
class FixedScreenInfo : public ScreenInfo {
 public:
  FixedScreenInfo(std::vector<MonitorInfo> monitors, QPoint cursor = {}, int ppi = 96)
      : monitors_(std::move(monitors)), cursor_(cursor), ppi_(ppi) {}
  std::vector<MonitorInfo> Monitors() const override { return monitors_; }
  QPoint CursorPos() const override { return cursor_; }
  int PixelsPerInch() const override { return ppi_; }
  void SetCursor(QPoint p) { cursor_ = p; }

 private:
  std::vector<MonitorInfo> monitors_;
  QPoint cursor_;
  int ppi_;
};

// The screen information the windows use; the Qt one unless a test set another.
ScreenInfo& Screens();
void SetScreens(std::shared_ptr<ScreenInfo> screens);  // nullptr: back to Qt
