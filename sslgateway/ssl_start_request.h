#pragma once
// What the connect road hands the SSL gateway's start: one request with named
// fields instead of twelve positional arguments, several of them adjacent
// flags that are easy to swap.
#include <cstdint>
#include <string>

class TLogFile;

struct SslGatewayStartRequest {
  TLogFile* LogFile = nullptr;      // the caller's log (the main log); may be null
  std::string IPAddressOrUserName;  // r001: the farm user name, else "127.0.0.1"
  uint16_t FarmMarker = 0;          // r001: $FFFF through farm load balancing, else 0
  std::string GatewayHost;          // host name or address of the server's gateway
  uint16_t GatewayPort = 0;
  uint16_t LocalPort = 0;           // the listener's port on 127.0.0.1
  bool Keep = true;                 // stored by the listener, read by nothing; the road passes true
  bool DoVelox = false;             // r006 and r010 are sent
  bool ShowConnectionBar = false;   // told to the server in r012
  int64_t OptionMask = 0;           // the client's feature bits of r006
  uint16_t MaxConnections = 1;      // local connections at once
  std::string CertName;             // the chosen client certificate (file name part)
};
