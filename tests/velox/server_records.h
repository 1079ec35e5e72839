#pragma once
// Records the server sends to the client: r015 commands (the clock exchange
// among them), and a file as its start record r00B and the payload records
// r00D of at most one chunk each.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/velox_test_server.h"
#include "foundation/md5.h"
#include "foundation/punycode.h"
#include "foundation/zipmaster.h"
#include "foundation/timestamps.h"
#include "velox/records.h"
#include "velox/transfers.h"

namespace kxtest {

// The r015 commands the client acts on (the messages by their low bits).
inline constexpr uint32_t kHandledServerCommands[] = {0x11,  0x12,  0x13,  0x20,  0x30,  0x50,  0x60,
                                                      0x80,  0xA0,  0xA8,  0xB0,  0xC0,  0xD0,  0xE0,
                                                      0x100, 0x110, 0x120, 0x140, 0x150, 0x160};

// An r015 with the command and an empty body.
inline type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply ServerCommand(uint32_t command) {
  auto r = NewRecord<type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply>("r015");
  r.RecordSize = 538;
  r.Command = command;
  return r;
}

// Records a server may send right behind a short r003: each command above
// with an empty body, r008 with and without features, r011, r023 and r024.
inline std::vector<std::string> RecordsBehindAShortR003() {
  auto r011 = NewRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>("r011");
  PutText(r011.UserName, "alice");
  std::vector<std::string> out = {RecordBytes(Make_Features("r008", 0)), RecordBytes(Make_Features("r008", 3)),
                                  RecordBytes(r011), RecordBytes(Make_r023("srv")), SizeWordRecord("r024", 11, 11)};
  for (uint32_t command : kHandledServerCommands) out.push_back(RecordBytes(ServerCommand(command)));
  return out;
}

// The clock exchange 0xA0 with the server's clock offsetSeconds ahead of now.
inline type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply ServerClock(int64_t offsetSeconds) {
  auto r = ServerCommand(0xA0);
  r.Body.Stamp = DateTimeToFileStamp(NowUtc() + static_cast<double>(offsetSeconds) / 86400.0);
  return r;
}

// What the message field of an r015 reply holds of a text, read back: the
// text's Punycode form cut to the field, so a long path in it (one in the
// test's own folder, wherever that is) loses its end as the reply does.
inline std::string AsReplied(const std::string& text) {
  const std::string puny = PunyEncodeUtf8(text);
  return PunyDecodeUtf8(puny.substr(0, sizeof ServerCommand(0).Body.Message));
}

// Data bytes of one r00D.
inline constexpr size_t kPayloadChunk = 15520;

// A file the server sends.
struct Sent {
  std::string content;
  std::string target;  // as the server names it
  int64_t id = 0;
  uint32_t kind = 1;
  bool zip = false;
  std::string entry = "file.bin";  // its name on the server
  FileStamp stamp{2021, 3, 4, 5, 6, 7, 0};
};

// The r00B of a file whose payload (the content, or its ZIP) is given.
inline std::string StartBytes(const Sent& s, const std::string& payload) {
  auto r = NewRecord<type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer>("r00B");
  type_VeloxFile_details& d = r.Details;
  PutFileName(d.FileName, "C:\\srv\\" + s.entry);
  PutFileName(d.TargetName, s.target);
  d.FileSize = static_cast<int64_t>(s.content.size());
  d.Zipped = s.zip ? -1 : 0;
  d.TransferId = s.id;
  d.State = s.kind;
  d.TransferSize = static_cast<int64_t>(payload.size());
  d.FileStamp = s.stamp;
  d.Checksum = MD5String(s.content);
  return RecordBytes(r);
}

// The r00D records of the payload (one empty record for an empty one).
inline std::vector<std::string> PayloadBytes(int64_t id, const std::string& payload) {
  std::vector<std::string> out;
  for (size_t at = 0; at == 0 || at < payload.size(); at += kPayloadChunk) {
    auto r = NewRecord<type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad>("r00D");
    r.PayLoad.TransferId = id;
    r.PayLoad.TransferSize = static_cast<int64_t>(payload.size());
    const size_t n = std::min(kPayloadChunk, payload.size() - at);
    r.PayLoad.EndOffset = static_cast<int64_t>(at + n);
    std::memcpy(r.PayLoad.Data, payload.data() + at, n);
    out.push_back(RecordBytes(r));
    if (payload.empty()) break;
  }
  return out;
}

// The entry of a ZIP file as the client reads it; "unzip failed: " and why
// when it cannot.
inline std::string UnzippedEntry(const std::string& zipFile, const std::string& entry) {
  tZipMaster zip;
  zip.SetVerbose(false);
  zip.SetActive(true);
  zip.SetZipFileName(zipFile);
  std::string out, why;
  const auto sink = [&out](const char* data, size_t n) {
    out.append(data, n);
    return true;
  };
  if (zip.UnzipEntryTo(entry, int64_t{1} << 40, sink, why) != tZipMaster::EntryResult::kDone)
    return "unzip failed: " + why;
  return out;
}

}  // namespace kxtest
