// Connection files come from anywhere (argument 1 connects at once): the whole
// file in, settings out. Once written by the program, a file must read back to
// the same settings (the first read may still drop what the format cannot hold,
// such as control characters at the end of a value).
#include <cstdint>
#include <string>

#include "session/rdp_file.h"

namespace {
RdpReadContext Context() {
  RdpReadContext ctx;
  ctx.prefix = "qor";
  ctx.login = "fuzzer";
  ctx.keyboardLayoutsFor = [](int engine) {
    return engine == 0 ? std::vector<std::string>{"(default)", "de", "en-us"}
                       : std::vector<std::string>{"(default)", "German", "US"};
  };
  return ctx;
}

// The window fills the engine and its keyboard list before any file is read.
std::string ReadAndWrite(std::string_view bytes, const RdpReadContext& ctx) {
  RdpSettings s;
  s.rdpBinaryItem = 0;
  s.keyboardLayouts = ctx.keyboardLayoutsFor(0);
  s.keyboardLayoutItem = 0;
  ApplyRdpLines(SplitRdpLines(bytes), s, ctx);
  return RdpSettingsToText(s, ctx.prefix, ctx.login);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RdpReadContext ctx = Context();
  const std::string once = ReadAndWrite(std::string_view(reinterpret_cast<const char*>(data), size), ctx);
  const std::string twice = ReadAndWrite(once, ctx);
  if (ReadAndWrite(twice, ctx) != twice) __builtin_trap();
  return 0;
}
