// lpstat output is read from another program: device lines and descriptions.
#include <cstdint>
#include <string>

#include "session/core/printers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const auto lines = SplitPrinterOutputLines(output);
  const auto devices = ParseLpstatDevices(lines);
  for (const std::string& device : devices) {
    if (device.find('\n') != std::string::npos) __builtin_trap();  // a name is one line
    if (device.find(": ") != std::string::npos) __builtin_trap();  // the address is never part of it
    ParseLpstatDescription(lines, device);
  }
  ParseLpstatDescription(lines, "");
  return 0;
}
