// The ring position header is read back from a file anyone could have changed.
#include <cstdint>
#include <string_view>

#include "foundation/logfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int64_t limit : {int64_t{0}, int64_t{16}, int64_t{20480}, int64_t{2048000}}) {
    const auto pos = ParseLogHeader(text, limit);
    if (pos && (*pos < 16 || *pos > limit)) __builtin_trap();  // a position outside the ring
  }
  return 0;
}
