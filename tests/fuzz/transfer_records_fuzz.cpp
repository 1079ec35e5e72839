// Arbitrary transfer records of the server (r00B, r00D, the cancels of both
// directions, r024) against a temporary machine: a home with a file, a dot
// folder and a link that leads out of it, a folder outside it, and a working
// folder the process sits in while the records are handled.
//
// The input is a run of records: a selector byte, a length byte and that
// many bytes of the record's body (the rest zero). In the names of a start
// record a leading "@" stands for the machine's base folder. After the run
// the finished slots are cleaned up as the pump would.
//
// Whatever the server sends, nothing appears, goes or changes outside the
// home: the base folder holds only what it held, the outside folder and the
// working folder stay empty, and the outside file keeps its content.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_machine.h"
#include "foundation/utils.h"
#include "velox/server_commands.h"
#include "velox/transfer_from_server.h"
#include "velox/transfers.h"

namespace {

struct Kind {
  const char* code;
  size_t size;
};
constexpr Kind kKinds[] = {{"r00B", 1136}, {"r00D", 15548}, {"r00C", 14}, {"r020", 14},
                           {"r021", 14},   {"r017", 14},    {"r019", 14}, {"r024", 11}};

FuzzMachine& M() {
  static FuzzMachine m("kx_transfer_fuzz");
  return m;
}

void PutName(char* field, const uint8_t* data, size_t n) {
  const std::string out = M().WithBase(std::string(reinterpret_cast<const char*>(data), n));
  std::memcpy(field, out.data(), std::min<size_t>(out.size(), 264));
}

struct Relay {
  TunnelProfile profile;
  VeloxRecordHandlers handlers{[] { return M().roots; }};
  TunnelServer server{profile, "", false};
  TunnelContext context{nullptr, server};
  Relay() {
    profile.handlers = &handlers;
    context.UpstreamClient.reset();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMachine& m = M();
  Relay relay;  // slots of one connection per input
  TunnelRelay tunnelRelay(relay.profile, relay.context);
  CHECK(::chdir(m.cwd.c_str()) == 0);
  for (size_t at = 0; at + 2 <= size;) {
    const Kind& kind = kKinds[data[at] % std::size(kKinds)];
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* body = data + at + 2;
    at += 2 + n;
    std::string record(kind.size, '\0');
    std::memcpy(record.data(), kind.code, 4);
    const uint16_t word = static_cast<uint16_t>(kind.size);
    if (kind.size < 1000) std::memcpy(record.data() + 4, &word, 2);
    if (std::strcmp(kind.code, "r00B") == 0 && n > 0) {
      // Body bytes: the start kind, then the target name and after a "|" the source name.
      auto& d = *reinterpret_cast<type_VeloxFile_details*>(record.data() + 4);
      d.State = body[0] % 3 == 0 ? 1 : body[0] % 3 == 1 ? 0x21 : 8;
      d.TransferId = 1 + (body[0] >> 4);
      d.TransferSize = static_cast<int8_t>(body[0]) & 0x3F;
      const std::string rest(reinterpret_cast<const char*>(body + 1), n - 1);
      const size_t bar = rest.find('|');
      PutName(d.TargetName, body + 1, bar == std::string::npos ? n - 1 : bar);
      if (bar != std::string::npos) PutName(d.FileName, body + 2 + bar, n - 2 - bar);
    } else {
      std::memcpy(record.data() + 4 + (kind.size < 1000 ? 2 : 0), body,
                  std::min(n, kind.size - 4 - (kind.size < 1000 ? 2 : 0)));
    }
    relay.handlers.HandleRecord(tunnelRelay, kind.code, reinterpret_cast<const uint8_t*>(record.data()));
  }
  CleanUpFinishedTransfers(tunnelRelay);
  CHECK(::chdir(m.ownCwd.c_str()) == 0);

  m.CheckNothingEscaped();
  CHECK(std::filesystem::is_symlink(m.home + "/out"));
  return 0;
}
