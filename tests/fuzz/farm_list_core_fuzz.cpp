// Farm replies come from the network unauthenticated: whatever they hold, the
// list stays within its limits and every address and port taken from it has
// passed its check, and every line shown or logged is plain UTF-8 text
// without control characters.
//
// Each input is read twice: whole under the default limits, and from its
// fourth byte on under small limits taken from its first three bytes, so the
// refusals are reached. Limits only refuse: a reply the small limits accept
// reads the same under the default ones.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/text.h"
#include "session/core/farm_list.h"
#include "fuzz_check.h"

namespace {

void CheckWithin(const FarmReply& reply, const FarmReplyLimits& limits) {
  CHECK(reply.lines.size() <= limits.maxLines);
  CHECK(FarmLinesBytes(reply.lines) <= limits.maxTotalBytes);
  bool eof = false;
  for (const std::string& line : reply.lines) {
    CHECK(line.size() <= limits.maxPieceLength);
    CHECK(line.find_first_of("\r\n") == std::string::npos);
    eof = eof || FarmLineHasEof(line);
  }
  // Complete means an "EOF" line was read; an open list has none.
  if (reply.state == FarmReplyState::Complete) CHECK(eof);
  if (reply.state == FarmReplyState::Open) CHECK(!eof);
}

// What the log and the labels receive: no control byte, and valid UTF-8
// (escaping it again changes nothing).
void CheckShown(const FarmReply& reply) {
  for (const std::string& line : reply.lines) {
    const std::string shown = platform::EscapeNetworkText(line);
    for (char c : shown) CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    CHECK(platform::EscapeNetworkText(shown) == shown);
  }
}

// The client stops reading a reply at its first "EOF" line.
void CheckReplyEnd(const FarmReply& reply) {
  for (std::size_t i = 0; i + 1 < reply.lines.size(); ++i) CHECK(!FarmLineHasEof(reply.lines[i]));
}

void CheckParsed(const FarmReply& reply) {
  for (const char* command : {kFarmCommandV001C003, kFarmCommandV001C001}) {
    const FarmListInfo info = ParseFarmList(reply.lines, command);
    int port = 0;
    CHECK(info.farmAddress.empty() || IsValidFarmHost(info.farmAddress));
    CHECK(info.farmRdpPort.empty() || ParseFarmPort(info.farmRdpPort, 1, 65535, port));
    CHECK(info.domain.empty() || info.domain == "..." || IsValidFarmDomain(info.domain));
  }
}

// A small reply that fits the small limits fits the default ones the same way.
void CheckSmallAgrees(const FarmReply& small, const FarmReply& full) {
  if (small.state == FarmReplyState::TooLong) return;
  CHECK(full.state == small.state);
  CHECK(full.lines == small.lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FarmReplyLimits defaults;
  const FarmReply reply = ReadFarmReply(bytes), list = ReadFarmListText(bytes);
  CheckWithin(reply, defaults);
  CheckWithin(list, defaults);
  CheckReplyEnd(reply);
  CheckShown(reply);
  CheckParsed(reply);
  CheckParsed(list);

  if (size < 3) return 0;
  FarmReplyLimits small;
  small.maxPieceLength = data[0] % 64;
  small.maxLines = data[1] % 16;
  small.maxTotalBytes = data[2] % 128;
  const std::string_view rest = bytes.substr(3);
  const FarmReply smallReply = ReadFarmReply(rest, small), smallList = ReadFarmListText(rest, small);
  CheckWithin(smallReply, small);
  CheckWithin(smallList, small);
  CheckReplyEnd(smallReply);
  CheckSmallAgrees(smallReply, ReadFarmReply(rest));
  CheckSmallAgrees(smallList, ReadFarmListText(rest));
  return 0;
}
