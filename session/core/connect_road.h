#pragma once
// The connect road's parts that need neither the window nor Qt: the host and
// port texts, the option mask from plain values and the search for a local
// tunnel port. The road itself is Tform_XClient::bn_Connect_AuthClick
// (session/connect_road.cpp).
#include <cstdint>
#include <functional>
#include <string>

// Server ports when the host text names none.
inline constexpr int kDefaultRdpPort = 3389;
inline constexpr int kDefaultSslPort = 3443;

// The part of an address before the first ":"; the whole text when it holds
// none. Nothing is trimmed.
std::string HostOfAddress(const std::string& text);

// The port after the first ":" of a host text: at most 5 characters, all
// digits, 10..65534. False (port unchanged) for anything else.
bool ParsePortAfterColon(const std::string& text, int& port);

// The mode's default port and whether the session goes through a tunnel
// (SSL gateway 3443, Velox and direct 3389; the SSL gateway wins), then the
// port of the host text as ParsePortAfterColon reads it. True when the text
// named a port.
bool ParseHostPort(const std::string& text, bool sslGateway, bool velox, bool& tunnelled, int& port);

// A port of the farm list: a whole number 0..65535, else `fallback`.
int FarmPortNumber(const std::string& text, int fallback);

// What the client's option bits are made from: the window's check boxes and
// the print-job choice.
struct VeloxOptionChoices {
  bool velox = false;
  int printJobItem = -1;  // item of the print-job combo, -1 none
  bool fileTransferIconStartMenu = false;
  bool fileTransferIconDesktop = false;
  bool printerIconStartMenu = false;
  bool printerIconDesktop = false;
  bool fileTransferIconConnectionBar = false;
  bool printerIconConnectionBar = false;
};

// 3 always; with Velox 0, 4, 8 or 12 for print-job item 0..3; 0x10
// file-transfer icon in the start menu, 0x20 on the desktop, 0x40 printer
// icon in the start menu, 0x80 on the desktop, 0x100 file-transfer icon on
// the connection bar, 0x200 printer icon on the connection bar.
uint64_t VeloxOptionMask(const VeloxOptionChoices& choices);

// Local ports of the tunnel listeners.
inline constexpr uint16_t kFirstTunnelPort = 4000;
inline constexpr uint16_t kLastTunnelPort = 4019;

// Tries the ports 4000 to 4019 in order with `start` until a start succeeds
// or `errorPending` reports a tunnel error text (checked after each start).
// The port where the search stopped; 0 when all 20 starts failed without one.
uint16_t FindTunnelPort(const std::function<bool(uint16_t port)>& start,
                        const std::function<bool()>& errorPending);
