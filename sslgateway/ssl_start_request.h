#pragma once
// What the connect road hands the SSL gateway's start: one request with named
// fields instead of twelve positional arguments, several of them adjacent
// flags that are easy to swap.
#include <cstdint>
#include <string>

class TLogFile;

struct SslStartRequest {
  TLogFile* LogFile = nullptr;      // the caller's log (the main log); may be null
  std::string IPAddressOrUserName;  // the farm user name with load balancing, else "127.0.0.1" (r001)
  uint16_t FarmMarker = 0;          // 0xFFFF through farm load balancing, else 0 (r001)
  std::string GatewayHost;          // host name or address of the server's gateway
  uint16_t GatewayPort = 0;
  uint16_t LocalPort = 0;           // the listener's port on 127.0.0.1
  bool StoredFlag = true;           // kept by the listener and read by nothing; the road passes true
  bool DoVelox = false;             // only then are the features and session records sent
  bool ShowConnectionBar = false;   // sent in the ShowRDPConnectionBar record
  int64_t OptionMask = 0;           // the client's feature bits (r006)
  uint16_t MaxConnections = 1;      // local connections at once
  std::string CertName;             // the name part of the client certificate's files in "certs"
};
