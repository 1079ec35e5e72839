/*
 * Reads the host and port out of an address text, picks the mode's default port and tunnel flag,
 * builds the client's option bits from plain choices, and searches the local tunnel ports in
 * order.
 */
#include "session/core/connect_road.h"

#include "platform/text.h"

std::string HostOfAddress(const std::string& text) {
  const std::size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

bool ParsePortAfterColon(const std::string& text, int& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  // At most five characters follow the colon, so "h:123456" reads 12345 and the sixth digit is
  // ignored.
  const std::string digits = text.substr(colon + 1, 5);
  if (digits.empty()) return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 10 || n > 65534) return false;
  port = n;
  return true;
}

bool ParseHostPort(const std::string& text, bool sslGateway, bool velox, bool& tunnelled, int& port) {
  // Defaults are written first because ParsePortAfterColon leaves port untouched when the text
  // names none.
  port = sslGateway ? kDefaultSslPort : kDefaultRdpPort;
  tunnelled = sslGateway || velox;
  return ParsePortAfterColon(text, port);
}

int FarmPortNumber(const std::string& text, int fallback) {
  const auto n = platform::ParseDecimal(text);
  if (!n || *n < 0 || *n > 65535) return fallback;
  return static_cast<int>(*n);
}

uint64_t VeloxOptionMask(const VeloxOptionChoices& c) {
  uint64_t mask = 3;  // universal printer and file transfer
  // Item times 4 lands in bits 2 and 3; item 2 gives 8, so the mask becomes 11.
  if (c.velox && c.printJobItem >= 0 && c.printJobItem <= 3) mask |= static_cast<uint64_t>(c.printJobItem) * 4;
  if (c.fileTransferIconStartMenu) mask |= 0x10;
  if (c.fileTransferIconDesktop) mask |= 0x20;
  if (c.printerIconStartMenu) mask |= 0x40;
  if (c.printerIconDesktop) mask |= 0x80;
  if (c.fileTransferIconConnectionBar) mask |= 0x100;
  if (c.printerIconConnectionBar) mask |= 0x200;
  return mask;
}

uint16_t FindTunnelPort(const std::function<bool(uint16_t)>& start, const std::function<bool()>& errorPending) {
  for (uint16_t port = kFirstTunnelPort; port <= kLastTunnelPort; ++port) {
    if (start(port)) return port;
    // An error also ends the search, returning the port whose start failed.
    if (errorPending()) return port;
  }
  return 0;
}
