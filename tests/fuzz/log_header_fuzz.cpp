// The ring position header is read back from a file anyone could have changed.
// A position read is inside the ring, only the first 16 bytes count, and a
// header the program wrote reads back as the position it holds.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/logfile.h"
#include "fuzz_check.h"

namespace {
// The largest position the header's eleven digits can show.
constexpr int64_t kMaxShown = 99999999999;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view head = text.substr(0, static_cast<std::size_t>(kLogHeaderSize));
  for (int64_t limit : {int64_t{0}, int64_t{16}, int64_t{20480}, int64_t{2048000}, kMaxShown}) {
    const auto pos = ParseLogHeader(text, limit);
    CHECK(!pos || (*pos >= kLogHeaderSize && *pos <= limit));  // a position inside the ring
    CHECK(ParseLogHeader(head, limit) == pos);
    if (pos) {
      const std::string again = FormatLogHeader(*pos);
      CHECK(again.size() == static_cast<std::size_t>(kLogHeaderSize));
      CHECK(ParseLogHeader(again, limit) == pos);
    }
  }
  // Any position the writer may hold comes back, and not beyond a smaller ring.
  uint64_t raw = 0;
  std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
  const int64_t position = kLogHeaderSize + static_cast<int64_t>(raw % uint64_t(kMaxShown - kLogHeaderSize + 1));
  const std::string header = FormatLogHeader(position);
  CHECK(header.size() == static_cast<std::size_t>(kLogHeaderSize));
  CHECK(ParseLogHeader(header, position) == position);
  CHECK(!ParseLogHeader(header, position - 1));
  return 0;
}
