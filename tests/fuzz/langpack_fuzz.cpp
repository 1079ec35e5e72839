// Language packs may come from a server: the loader, the text decoder and the
// line search must survive any bytes.
#include <cstdint>
#include <string>

#include "foundation/branding.h"
#include "foundation/langpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  switch (data[0] % 3) {
    case 0:
      LoadLanguagePackFromBuffer(data + 1, size - 1);
      GetLangText("004", "00000001", "default");
      FreeLanguagePack();
      break;
    case 1:
      DecodeLangText(text.substr(1));
      break;
    default: {
      std::string value;
      FindLangLine(text.data() + 1, text.size() - 1, "004", "00000001", value);
      FindLangLine(text.data() + 1, text.size() - 1, "000", "00000003", value);
      break;
    }
  }
  // Whatever a pack said, the branding may never name a path.
  for (const std::string& v : {cAppName(), cAppPrefix(), cAppTitle(), sDesktopFilename()})
    if (!IsSafeBrandingValue(v)) __builtin_trap();
  ResetBranding();
  return 0;
}
