#pragma once
// Files the client sends to the server: queueing a transfer (a temporary
// copy in the send folder, zipped when that is worth it), and the outgoing
// work that sends its start record and its payload records: one per
// transfer and round, in slot order, rounds repeated while the server has
// room for them.
//
// The intermediate copy and the archive are made in a private folder of
// their own (mode 0700, a fresh name), never in a fixed shared place.
// Runs on the connection's thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "platform/delivery_closer.h"
#include "velox/path_policy.h"
#include "velox/relay_pump.h"

// Files up to one chunk or from this size on are sent as they are; files in
// between are zipped.
inline constexpr int64_t kCopyUnzippedUpTo = 15520;
inline constexpr int64_t kCopyUnzippedFrom = 104857600;
constexpr bool SentAsItIs(int64_t size) { return size <= kCopyUnzippedUpTo || size >= kCopyUnzippedFrom; }

// The size limit in bytes: value << 10 for unit 0, << 20 for unit 1, << 30
// for unit 2, 1 GiB for any other unit.
int64_t MaxSizeBytes(uint16_t value, uint16_t unit);

struct TempCopy {
  bool zipped = false;
  std::string messages;  // message lines, each after CR LF
  std::string result;    // "OK" or why not
  std::string file;      // the copy in the folder; empty on failure
};

// Copies (or zips) the open file source into folder under a new temporary
// name; sourceName names it in the messages and in the archive. A source
// below 0 is a file that was not found.
TempCopy CopyAndZipToTemp(int source, const std::string& sourceName, const TMDDigest& checksum,
                          const std::string& folder, int64_t id, bool noSizeLimit, uint16_t limitValue,
                          uint16_t limitUnit, const std::string& privateRoot);

// Queues the file for the server under the destination name (the source's
// file name when empty). The source must be a path the caller resolved; it
// is opened once without following a link (pathpolicy::OpenFileForReading),
// and its digest, size, time and copy all come from that descriptor.
// False with the reason in result when it is not queued.
bool StartFileTransferToServer(TunnelRelay& relay, const std::string& source, const std::string& destination,
                               const std::string& logTag, int64_t id, bool noSizeLimit, const pathpolicy::Roots& roots,
                               std::string& result);

// One pass over the client-to-server slots (unless paused): start records
// for queued transfers, one payload record for each running one.
void SendTransfersToServer(TunnelRelay& relay);
// A transfer is done ("Done Filetransfer to Server", state 11) once its
// last record has left the queue to the server, not when it was queued: a
// queue thrown away at the server's close leaves it undone.
void FinishSentTransfers(TunnelRelay& relay);

// The transfers to the server still under way when its connection ends.
// One whose records did not all reach the queue has stopped. One whose
// last record is queued goes with the server's end when that is orderly
// (inOrder): its mark (in the bytes ToServer hands over) tells "Done" once
// the server has taken that record, the stopped line when the end is cut
// before, and a line of its own when the client's exit leaves it to the
// system. When the end is cut now, only a transfer whose last record the
// server has already taken is done. log: the tunnel's carried-end log.
std::vector<platform::DeliveryMark> EndTransfersToServer(
    TunnelContext& context, bool inOrder, const std::function<void(TunnelLineLevel, const std::string&)>& log);

// Tells the server that the transfer to it with this id has stopped (r021);
// a failed write ends the connection like any other.
void WriteTransferToServerCancel(TunnelRelay& relay, int64_t id, const std::string& tag);
// Some client-to-server slot is queued or sending, or its last record has
// left and it is to be finished.
bool AnyTransferToServer(const TunnelContext& context);
