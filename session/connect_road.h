#pragma once
// The connect road's Qt parts outside the window class: the option mask from
// the window's boxes and the geometry of a session. The Qt-free parts are in
// session/core/connect_road.h; the road itself is
// Tform_XClient::bn_Connect_AuthClick.
#include <QRect>
#include <cstdint>

#include "session/core/connect_road.h"

class ScreenInfo;
class Tform_XClient;

// The client's option bits (see the core's VeloxOptionMask) from the window's
// check boxes and the print-job choice.
uint64_t VeloxOptionMask(Tform_XClient& window);

// Session size and position from the screen settings.
struct SessionGeometry {
  int left = 0;
  int top = 0;
  int width = 800;
  int height = 600;
  int screenMode = 0;     // 0 window, 5 full screen (work area), 6 full screen
  bool noTaskbar = false; // full screen without task bar: the monitor has no panel
};

// desktopSizeIndex: item of cb_Desktopsize (0..4 fixed sizes, 5 full screen
// without the task bar, 6 full screen, anything else the custom size).
// allMonitors: cb_FullScreenAllMonitors enabled and checked. The monitor is
// the one under the pointer; the work area of a monitor stands for the
// client size of a maximised window on it.
SessionGeometry ComputeSessionGeometry(const ScreenInfo& screens, bool allMonitors, int desktopSizeIndex,
                                       uint16_t desktopWidth, uint16_t desktopHeight, int monitorLeft,
                                       int monitorTop, int fullScreenWorkaround);

// Largest side a session window can have on X11 (16-bit signed coordinates).
inline constexpr int kMaxSessionSide = 32767;

// Puts the road's option mask into the printer dialog (so Apply sends the
// same mask the road gave the tunnel) and the tunnels' hand-off flags into
// the window's services. Called while the program initialises its modules.
void InstallConnectRoadServices();
