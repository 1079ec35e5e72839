/*
 * Finds the monitor for a point and supplies the Qt screen data, through one provider that can be
 * swapped for the whole process. MonitorAt and VirtualScreen work only from what Monitors()
 * returns, so a test layout drives them exactly like real screens. QtScreenInfo multiplies each
 * screen's geometry by its device pixel ratio to report physical pixels. Screens() gives the
 * provider set by SetScreens, else a static Qt one.
 */
#include "session/gui/screen.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <climits>
#include <cmath>

int ScreenInfo::MonitorAt(const QPoint& p) const {
  const auto monitors = Monitors();
  int best = -1;
  long long bestDistance = LLONG_MAX;
  for (int i = 0; i < static_cast<int>(monitors.size()); ++i) {
    const QRect& r = monitors[i].bounds;
    // A monitor that contains the point wins at once. Otherwise the squared distance to the
    // nearest edge is compared: point (2000,100) against bounds 0..1919 gives dx=81, d=6561.
    if (r.contains(p)) return i;
    const long long dx = p.x() < r.left() ? r.left() - p.x() : (p.x() > r.right() ? p.x() - r.right() : 0);
    const long long dy = p.y() < r.top() ? r.top() - p.y() : (p.y() > r.bottom() ? p.y() - r.bottom() : 0);
    const long long d = dx * dx + dy * dy;
    // The comparison is strict, so the first of two equally near monitors is kept.
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

QRect ScreenInfo::VirtualScreen() const {
  QRect all;
  // The start is a null QRect, which united() ignores, so with no monitors the result stays empty.
  for (const auto& m : Monitors()) all = all.united(m.bounds);
  return all;
}

namespace {
// With scaling off the ratio is 1; keep the sizes physical should a user force it on.
QRect Physical(const QRect& r, qreal ratio) {
  if (ratio == 1.0) return r;
  return QRect(std::lround(r.x() * ratio), std::lround(r.y() * ratio), std::lround(r.width() * ratio),
               std::lround(r.height() * ratio));
}
}  // namespace

std::vector<MonitorInfo> QtScreenInfo::Monitors() const {
  std::vector<MonitorInfo> out;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (QScreen* s : QGuiApplication::screens()) {
    const qreal ratio = s->devicePixelRatio();
    out.push_back({Physical(s->geometry(), ratio), Physical(s->availableGeometry(), ratio), s == primary});
  }
  return out;
}

QPoint QtScreenInfo::CursorPos() const { return QCursor::pos(); }

int QtScreenInfo::PixelsPerInch() const {
  const QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return 96;
  // Logical DPI times the ratio, so 96 at ratio 1.5 gives 144.
  return static_cast<int>(std::lround(s->logicalDotsPerInch() * s->devicePixelRatio()));
}

namespace {
std::shared_ptr<ScreenInfo>& Current() {
  static std::shared_ptr<ScreenInfo> screens;
  return screens;
}
}  // namespace

ScreenInfo& Screens() {
  static QtScreenInfo qt;
  auto& c = Current();
  // A provider set by a test wins; otherwise the static Qt one is used.
  return c ? *c : qt;
}

void SetScreens(std::shared_ptr<ScreenInfo> screens) { Current() = std::move(screens); }
