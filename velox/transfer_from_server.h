#pragma once
// Files the server sends to the client: the start record r00B (the decision
// whether to take the file, the overwrite modes, the slot), the payload
// records r00D written at the slot's position, the completion (unzip, MD5,
// copy into place, modification time, print queue, client update), the
// cancel records of both directions, the size limit r024 and the clean-up
// of finished server-to-client slots.
//
// The target is resolved once, by the path policy, when the r00B arrives,
// and kept with the slot: a link planted during the transfer changes
// nothing, and a refused target is declined before any byte is stored.
// The received bytes go to a file of the receive folder, open for the
// slot's life; the target is only ever replaced whole (that file renamed
// into place, or a copy under a temporary name renamed). Of a zipped file
// only the expected entry is unpacked, next to the receive file, and only
// up to the size announced for it. The whole file is finished on a thread
// of its own.
//
// Runs on the connection's thread.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/md5.h"

#include "velox/path_policy.h"
#include "velox/relay_pump.h"

// The finishing of one received file (unpacking, digest check, target
// folder, move into place, time), run on a thread of its own so that the
// session's bytes keep flowing meanwhile. The connection's thread fills
// the input, starts the worker and, once done is set, joins it and takes
// the lines and the outcome over. Destroying it stops and joins the worker.
struct FinishingReceivedFile {
  // Input.
  int slot = 0;
  std::string receiveFile;  // the received bytes
  std::string unpackFile;   // a zipped file's entry is unpacked here
  std::string target;       // resolved
  std::string named;        // as the server named it
  bool intoAppFolder = false;
  bool zipped = false;
  std::string entry;  // the file's name inside the archive
  int64_t limit = 0;  // the most an unpacked entry may hold
  mode_t mode = 0666;
  TMDDigest checksum{};
  type_VeloxFile_DateTimeStamp stamp{};
  bool digested = false;  // digest holds the received bytes' digest
  TMDDigest digest{};
  // Outcome.
  std::vector<std::pair<bool, std::string>> lines;  // (error, text) in order
  uint32_t state = 3;                                // 4 delivered, 3 failed
  std::string reply, replyTag;                       // a command-7 reply to send
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
  std::thread worker;

  FinishingReceivedFile() = default;
  FinishingReceivedFile(const FinishingReceivedFile&) = delete;
  FinishingReceivedFile& operator=(const FinishingReceivedFile&) = delete;
  ~FinishingReceivedFile() {
    stop.store(true);
    if (worker.joinable()) worker.join();
  }
};

// Print mode of the client's features that prints received jobs locally.
inline constexpr int64_t kPrintModeMask = 0xC;
inline constexpr int64_t kPrintOnClient = 0xC;

void HandleStartOfTransfer(TunnelRelay& relay, const uint8_t* record, const pathpolicy::Roots& roots);
void HandlePayload(TunnelRelay& relay, const uint8_t* record);
// r020, r021, r00C, r017, r019.
void HandleTransferCancel(TunnelRelay& relay, std::string_view code, const uint8_t* record);
void HandleMaxSizeInfo(TunnelRelay& relay, const uint8_t* record);
// Deletes the receive files of finished server-to-client slots and frees
// them, and frees finished client-to-server slots.
void CleanUpFinishedTransfers(TunnelRelay& relay);
