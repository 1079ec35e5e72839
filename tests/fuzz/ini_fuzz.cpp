// Ini files are edited by hand and by other programs.
#include <cstdint>
#include <string>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::IniFile ini("/nonexistent/fuzz.ini");
  ini.ParseText(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& section : ini.Sections())
    for (const std::string& key : ini.Keys(section)) {
      ini.ReadString(section, key, "");
      ini.ReadInteger(section, key, 0);
      ini.ReadBool(section, key, false);
    }
  ini.WriteString("settings", "Language", "x");
  ini.WriteInteger("Version", "Count", 7);
  if (ini.ReadString("settings", "language", "") != "x") __builtin_trap();  // a write must read back
  ini.EraseSection("settings");
  return 0;
}
