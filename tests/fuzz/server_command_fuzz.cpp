// Arbitrary r015 commands of the server against a temporary machine: a home
// (with a file, a dot folder and a link that leads out of it), a folder
// outside it and a working folder the process sits in.
//
// The first byte chooses the command (one the client knows, or the next four
// bytes as it stands); the rest is the body. In names a leading "@" stands
// for the machine's base folder, so absolute paths into it can be formed.
//
// Whatever the server sends, nothing appears, goes or changes outside the
// home: the base folder holds only what it held, the outside folder and the
// working folder stay empty, and the outside file keeps its content.
#include <dirent.h>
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
#include "velox/transfers.h"

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;

constexpr uint32_t kCommands[] = {0x20, 0x30, 0x50, 0x60, 0x80, 0x21, 0x22, 0x23, 0xA0, 0xA8,
                                  0xB0, 0x110, 0x140, 0x150, 0x160, 0xE0, 0x24, 0x70};

FuzzMachine& M() {
  static FuzzMachine m("kx_command_fuzz");
  return m;
}

struct Relay {
  TunnelProfile profile;
  TunnelServer server{profile, "", false};
  TunnelContext context{nullptr, server};
  Relay() { context.UpstreamClient.reset(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMachine& m = M();
  static Relay relay;
  if (size == 0) return 0;
  R015 r = NewRecord<R015>("r015");
  r.RecordSize = sizeof r;
  size_t at = 1;
  if (data[0] < std::size(kCommands)) {
    r.Command = kCommands[data[0]];
  } else if (size >= 5) {
    std::memcpy(&r.Command, data + 1, 4);
    at = 5;
  }
  // The body: names get their "@" expanded, the rest is taken as it stands.
  const std::string rest(reinterpret_cast<const char*>(data + at), size - at);
  if (r.Command == 0x20 || r.Command == 0x30) {
    const size_t split = rest.find('|');
    const std::string first = M().WithBase(rest.substr(0, split));
    const std::string second = split == std::string::npos ? std::string() : M().WithBase(rest.substr(split + 1));
    std::memcpy(r.Body.TwoNames.From, first.data(), std::min(first.size(), sizeof r.Body.TwoNames.From));
    std::memcpy(r.Body.TwoNames.To, second.data(), std::min(second.size(), sizeof r.Body.TwoNames.To));
  } else {
    std::memcpy(&r.Body, rest.data(), std::min(rest.size(), sizeof r.Body));
  }
  TunnelRelay tunnelRelay(relay.profile, relay.context);
  // Relative names must never land in the working folder.
  CHECK(::chdir(m.cwd.c_str()) == 0);
  HandleServerCommand(tunnelRelay, reinterpret_cast<const uint8_t*>(&r), [&m] { return m.roots; });
  CHECK(::chdir(m.ownCwd.c_str()) == 0);

  m.CheckNothingEscaped();
  // Renaming the link inside home moves the entry, never what it points at:
  // it must still be a link to the outside folder; put it back for the next input.
  if (!std::filesystem::is_symlink(m.home + "/out")) {
    std::string moved;
    for (auto it = std::filesystem::recursive_directory_iterator(m.home);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      if (it->is_symlink() && std::filesystem::read_symlink(it->path()) == m.outside) moved = it->path().string();
    CHECK(!moved.empty());
    std::filesystem::rename(moved, m.home + "/out");
  }
  CHECK(std::filesystem::exists(m.home + "/.ssh"));
  return 0;
}
