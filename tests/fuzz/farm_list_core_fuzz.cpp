// Farm replies come from the network unauthenticated: whatever they hold, the
// list stays within its limits and every address and port taken from it has
// passed its check.
#include <cstdint>
#include <string>

#include "session/farm_list_core.h"

namespace {
void CheckParsed(const FarmReply& reply) {
  const FarmReplyLimits limits;
  if (reply.lines.size() > limits.maxLines || FarmLinesBytes(reply.lines) > limits.maxTotalBytes) __builtin_trap();
  for (const char* command : {kFarmCommandV001C003, kFarmCommandV001C001}) {
    const FarmListInfo info = ParseFarmList(reply.lines, command);
    int port = 0;
    if (!info.farmAddress.empty() && !IsValidFarmHost(info.farmAddress)) __builtin_trap();
    if (!info.farmRdpPort.empty() && !ParseFarmPort(info.farmRdpPort, 1, 65535, port)) __builtin_trap();
    if (!info.domain.empty() && info.domain != "..." && !IsValidFarmDomain(info.domain)) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckParsed(ReadFarmReply(bytes));
  CheckParsed(ReadFarmListText(bytes));
  return 0;
}
