// The local file service's command file as the server could send it: the
// header checks and the list of paths, then every path through the check
// that keeps deletions inside the home folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velox/lofs_command_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const LoFSCommandRead read = ParseLoFSCommandBytes(bytes);
  if (read.step == 0) {
    for (const std::string& path : read.paths) {
      std::string resolved, reason;
      ResolveDeletePath(path, "/nonexistent-fuzz-home", resolved, reason);
    }
  }
  ParseLoFSDeleteList(bytes);
  return 0;
}
