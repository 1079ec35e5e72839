#pragma once
// The connect road's parts that do not need the window: the host and port
// texts, the geometry of a session and the search for a local tunnel port.
// The road itself is Tform_XClient::bn_Connect_AuthClick.
#include <QRect>
#include <cstdint>
#include <functional>
#include <string>

class ScreenInfo;
class Tform_XClient;

// The part of an address before the first ":"; the whole text when it holds
// none. Nothing is trimmed.
std::string HostOfAddress(const std::string& text);

// The port after the first ":" of a host text: at most 5 characters, all
// digits, 10..65534. False (port unchanged) for anything else.
bool ParsePortAfterColon(const std::string& text, int& port);

// A port of the farm list: a whole number 0..65535, else `fallback`.
int FarmPortNumber(const std::string& text, int fallback);

// The client's option bits, from the window's check boxes and the print-job
// choice: 3 always; with Velox 0, 4, 8 or 12 for print-job item 0..3; 0x10
// file-transfer icon in the start menu, 0x20 on the desktop, 0x40 printer
// icon in the start menu, 0x80 on the desktop, 0x100 file-transfer icon on
// the connection bar, 0x200 printer icon on the connection bar.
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

// Local ports of the tunnel listeners.
inline constexpr uint16_t kFirstTunnelPort = 4000;
inline constexpr uint16_t kLastTunnelPort = 4019;

// Tries the ports 4000 to 4019 in order with `start` until a start succeeds
// or `errorPending` reports a tunnel error text (checked after each start).
// The port where the search stopped; 0 when all 20 starts failed without one.
uint16_t FindTunnelPort(const std::function<bool(uint16_t port)>& start,
                        const std::function<bool()>& errorPending);

// Puts the road's option mask into the printer dialog (so Apply sends the
// same mask the road gave the tunnel) and the tunnels' hand-off flags into
// the window's services. Called while the program initialises its modules.
void InstallConnectRoadServices();
