// Punycode names arrive from servers and certificates.
#include <cstdint>
#include <string>

#include "foundation/punycode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::u16string decoded = PunyDecode(text);
  if (decoded.size() > size) __builtin_trap();  // decoding never grows a text
  PunyDisplayName(text);
  PunyDecodeUtf8(text);
  // A decoded name must encode again without trouble.
  PunyEncode(decoded);
  PunyEncodeUtf8(text);
  return 0;
}
