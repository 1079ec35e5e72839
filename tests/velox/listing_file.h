#pragma once
// The local file service's listing file read with nothing of the writer's,
// and the server's listing request r014, for the tests of either tunnel.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/velox_test_server.h"
#include "velox/records.h"
#include "velox/transfers.h"
#include "velox/work_files.h"

namespace kxtest {

struct ListingEntry {
  std::string name;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, reserved = 0;
  int64_t size = 0;
  bool operator==(const ListingEntry&) const = default;
};

struct Listing {
  bool wellFormed = false;
  std::string path;
  std::vector<ListingEntry> entries;  // by name
};

namespace listing_detail {

inline uint64_t Le(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

// A zero-filled text field: its text up to the first zero, and whether the
// rest is all zeros.
inline std::string Field(const std::string& s, size_t at, size_t width, bool& zeroFilled) {
  const std::string f = s.substr(at, width);
  const size_t end = f.find('\0');
  zeroFilled = end != std::string::npos && f.find_first_not_of('\0', end) == std::string::npos;
  return f.substr(0, end);
}

}  // namespace listing_detail

inline Listing DecodeListing(const std::string& data) {
  using listing_detail::Field;
  using listing_detail::Le;
  Listing l;
  if (data.size() < 264 || (data.size() - 264) % 280 != 0) return l;
  bool ok = true, zero = false;
  l.path = Field(data, 0, 264, zero);
  ok = ok && zero;
  for (size_t at = 264; at < data.size(); at += 280) {
    ListingEntry e;
    e.name = Field(data, at, 264, zero);
    ok = ok && zero;
    e.year = static_cast<int>(Le(data, at + 264, 2));
    e.month = static_cast<uint8_t>(data[at + 266]);
    e.day = static_cast<uint8_t>(data[at + 267]);
    e.hour = static_cast<uint8_t>(data[at + 268]);
    e.minute = static_cast<uint8_t>(data[at + 269]);
    e.second = static_cast<uint8_t>(data[at + 270]);
    e.reserved = static_cast<uint8_t>(data[at + 271]);
    e.size = static_cast<int64_t>(Le(data, at + 272, 8));
    l.entries.push_back(e);
  }
  std::sort(l.entries.begin(), l.entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  l.wellFormed = ok;
  return l;
}

// A local path as the server names it.
inline std::string Wire(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The server's request for a listing of the folder.
inline std::string ListingRequestBytes(const std::string& folder, uint16_t flags) {
  auto r = NewRecord<type_record_RDPEncap_Tell_RDPServer_GiveMeFileListingOfFolder>("r014");
  r.RecordSize = 272;
  r.Request = flags;
  PutFileName(r.Folder, folder);
  return RecordBytes(r);
}

// The complete listings the client sent to the server, oldest first.
inline std::vector<VeloxTestServer::ClientTransfer> ListingsAt(const VeloxTestServer& server) {
  std::vector<VeloxTestServer::ClientTransfer> out;
  for (const auto& t : server.TransfersFromClient())
    if (t.target.rfind(GetFolderListingPrefix(), 0) == 0 && t.complete) out.push_back(t);
  return out;
}

// Those of them that list the folder (as the server names it).
inline std::vector<VeloxTestServer::ClientTransfer> ListingsAt(const VeloxTestServer& server,
                                                               const std::string& wirePath) {
  std::vector<VeloxTestServer::ClientTransfer> out = ListingsAt(server);
  std::erase_if(out, [&](const VeloxTestServer::ClientTransfer& t) { return DecodeListing(t.data).path != wirePath; });
  return out;
}

}  // namespace kxtest
