#pragma once
// The small commands and replies both sides exchange in r015: what the
// client does for each command the server sends (messages, folders to make,
// renames, pause and continue of transfers, the overwrite mode, the clock
// exchange, builds and a few switches), the routine that sends a command,
// and the announcement of the home folder.
//
// Every client path the server names goes through the path policy once;
// a refused one is logged and answered like a failure, never touched.
// Runs on the connection's own thread.
#include <cstdint>
#include <functional>
#include <string>

#include "velox/path_policy.h"
#include "velox/relay_pump.h"

// The 16 bytes that identify this build to the server in the 0xE0 reply.
extern const TMDDigest kClientBuildConstant;

// The answer bytes of the 0xB0 and 0x100 command groups (1, 2 or 3; 0 until
// a server sets them). Stored, read by nothing else.
uint8_t CommandAnswerB0();
uint8_t CommandAnswer100();
void ResetCommandAnswers();

// Sends r015 with the command and the text (Punycode of the UTF-8 text, cut
// to 252 characters) in the message view. Nothing is sent without a server
// connection; false when the write failed (the relay logged it and
// disconnected the local client).
bool SendVeloxCommand(TunnelRelay& relay, const std::string& text, uint32_t command, const std::string& tag);

// The folders the server's paths may reach (tests give temporary ones).
using RootsSource = std::function<pathpolicy::Roots()>;

// Handles one complete, size-checked r015 at the front of the receive buffer.
void HandleServerCommand(TunnelRelay& relay, const uint8_t* record, const RootsSource& roots);

// When the server has asked for the home folder: tells it the home folder
// (command 16, "\" separators) and the time-zone bias (0x70) once.
void AnnounceHomeFolder(TunnelRelay& relay);

// The Velox tunnel's records and work beyond the relay itself.
class VeloxRecordHandlers : public TunnelRecordHandlers {
 public:
  explicit VeloxRecordHandlers(RootsSource roots = pathpolicy::CurrentRoots) : roots_(std::move(roots)) {}
  void HandleRecord(TunnelRelay& relay, std::string_view code, const uint8_t* record) override;
  void OutgoingWork(TunnelRelay& relay, OutgoingStep step) override;
  bool TransferToServerBusy(TunnelRelay& relay) override;
  bool AnswerWaiting(TunnelRelay& relay) override;

 private:
  // The connection's roots, resolved from roots_ the first time (the log
  // tells which folders were refused).
  const pathpolicy::Roots& RootsOf(TunnelRelay& relay);

  RootsSource roots_;
};
