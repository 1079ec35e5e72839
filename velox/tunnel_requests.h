#pragma once
// What the connect road hands a tunnel start: one request with named fields
// instead of a row of positional arguments, several of them adjacent flags.
#include <cstdint>
#include <string>

class TLogFile;

struct VeloxStartRequest {
  TLogFile* LogFile = nullptr;     // the caller's log (the main log); may be null
  std::string ClientIdText;        // the user id of r001
  uint16_t ClientIdWord = 0;       // the Word of r001 when UseClientIdWord is set
  bool UseClientIdWord = false;    // else r001 carries 1
  std::string UpstreamHost;        // the Velox server
  uint16_t UpstreamPort = 0;
  uint16_t LocalPort = 0;          // the listener's port on 127.0.0.1
  bool ShowConnectionBar = false;  // told to the server in r012
  int64_t ClientFeatures = 0;      // the client's feature bits of r006
  uint16_t MaxConnections = 0;     // local connections at once; 0: no limit
};
