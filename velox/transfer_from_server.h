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
// into place, or a copy under a temporary name renamed). A zipped file is
// unpacked in a private folder of its own, and only the expected entry.
//
// Runs on the connection's thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "velox/path_policy.h"
#include "velox/relay_pump.h"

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

// Unpacks the entry named `entry` (a plain file name) of the ZIP file into a
// new private folder (mode 0700) below tempRoot and returns the unpacked
// file's path in `out` (empty on failure; the folder is then gone). Only that
// entry is extracted, and it must be a regular file. The caller removes the
// folder (RemovePrivateFolder) when done. Messages get the unzip lines.
bool UnzipEntryPrivately(const std::string& zipFile, const std::string& entry, const std::string& tempRoot,
                         std::string& out, std::string& messages);
void RemovePrivateFolder(const std::string& unpackedFile);
