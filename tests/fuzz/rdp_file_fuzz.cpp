// Connection files come from anywhere (argument 1 connects at once): the whole
// file in, settings out. Three properties:
//  - the settings read from any file, written and read again, write the same
//    text, except for a line whose value ended in bytes the line reader trims
//    (the reader strips "<" and ">" from a user name, which can leave blanks
//    or control bytes at its end);
//  - once written by the program, a file reads back to the same text;
//  - settings built from the same bytes, written and read back, come back
//    field by field, except a text value the format cannot hold (one that
//    ends in a byte <= 0x20).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "session/core/rdp_file.h"
#include "fuzz_check.h"

namespace {

const std::vector<std::string> kCerts = {"Cert A", "cert b"};
const std::vector<std::string> kPrinters = {"Office", "lp"};
const std::vector<std::string> kPrinters1 = {"LP"};

std::vector<std::string> LayoutsFor(int engine) {
  return engine == 0 ? std::vector<std::string>{"(default)", "de", "en-us"}
                     : std::vector<std::string>{"(default)", "German", "US"};
}

RdpReadContext Context() {
  RdpReadContext ctx;
  ctx.prefix = "qor";
  ctx.login = "fuzzer";
  ctx.keyboardLayoutsFor = LayoutsFor;
  return ctx;
}

// The window fills the engine and its lists before any file is read.
RdpSettings FreshSettings() {
  RdpSettings s;
  s.rdpBinaryItem = 0;
  s.keyboardLayouts = LayoutsFor(0);
  s.keyboardLayoutItem = 0;
  s.certItems = kCerts;
  s.printerItems = kPrinters;
  s.printer1Items = kPrinters1;
  return s;
}

RdpSettings Read(std::string_view bytes, const RdpReadContext& ctx) {
  RdpSettings s = FreshSettings();
  ApplyRdpLines(SplitRdpLines(bytes), s, ctx);
  return s;
}

std::string ReadAndWrite(std::string_view bytes, const RdpReadContext& ctx) {
  return RdpSettingsToText(Read(bytes, ctx), ctx.prefix, ctx.login);
}

std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Written texts of the first and second round: same lines, each equal or
// the first one's line with its trailing bytes <= 0x20 gone.
bool SameUpToTrim(const std::string& first, const std::string& second) {
  const auto a = LinesOf(first), b = LinesOf(second);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (a[i].empty() || static_cast<unsigned char>(a[i].back()) > 0x20) return false;
    if (platform::Trim(a[i]) != b[i]) return false;
  }
  return true;
}

// A value the line format keeps as it is (the line reader trims its end).
bool Holdable(const std::string& v) { return v.empty() || static_cast<unsigned char>(v.back()) > 0x20; }

int InList(const std::vector<std::string>& items, int item) {
  return item >= 0 && static_cast<std::size_t>(item) < items.size() ? item : -1;
}

uint16_t Dimension(uint16_t v, uint16_t fallback) { return v >= 1 && v <= 20480 ? v : fallback; }

void CheckFieldsRoundTrip(const uint8_t* data, std::size_t size, const RdpReadContext& ctx) {
  FuzzedDataProvider in(data, size);
  RdpSettings s = FreshSettings();
  s.desktopSizeItem = in.ConsumeIntegralInRange(-1, 7);
  s.desktopWidth = in.ConsumeIntegralInRange<uint16_t>(0, 21000);
  s.desktopHeight = in.ConsumeIntegralInRange<uint16_t>(0, 21000);
  s.colorsItem = in.ConsumeIntegralInRange(-1, 5);
  s.windowsKeysItem = in.ConsumeIntegralInRange(-1, 3);
  s.soundItem = in.ConsumeIntegralInRange(-1, 3);
  s.printerOptionItem = in.ConsumeIntegralInRange(-1, 4);
  s.certItem = in.ConsumeIntegralInRange(-1, 2);
  s.printerItem = in.ConsumeIntegralInRange(-1, 2);
  s.performanceItem = in.ConsumeIntegralInRange(-1, 3);
  s.rdpBinaryItem = in.ConsumeIntegralInRange(-1, 2);
  s.fullScreenWorkaround = in.ConsumeIntegral<uint8_t>();
  s.keyboardLayouts = LayoutsFor(s.rdpBinaryItem == 1 ? 1 : 0);
  s.keyboardLayoutItem = in.ConsumeIntegralInRange(-1, 3);
  bool* const marks[] = {&s.displayConnectionBar,   &s.connectDiskDrives,     &s.connectPrinters,
                         &s.saveMyPassword,         &s.hideSettings,          &s.fullScreenAllMonitors,
                         &s.doVelox,                &s.doSSLGateway,          &s.doLoadBalancing,
                         &s.doAskLoadBalancingHostname, &s.ftIconStartMenu,   &s.ftIconDesktop,
                         &s.ftIconConnectionBar,    &s.printerIconStartMenu,  &s.printerIconDesktop,
                         &s.printerIconConnectionBar};
  for (bool* mark : marks) *mark = in.ConsumeBool();
  std::string* const texts[] = {&s.host,     &s.farmVeloxPort, &s.domain,      &s.farmAddress, &s.farmRdpPort,
                                &s.farmDomain, &s.farmName,    &s.password,    &s.userName,    &s.customRdpOptions};
  // No line breaks: the writer drops them (one would start a line of its own).
  for (std::string* text : texts) {
    *text = in.ConsumeRandomLengthString(64);
    std::erase_if(*text, [](char c) { return c == '\n' || c == '\r'; });
  }

  const std::string written = RdpSettingsToText(s, ctx.prefix, ctx.login);
  const RdpSettings r = Read(written, ctx);

  // Sizes: an item 0..4 brings its own size, any other size is checked on
  // reading and gives its item back.
  uint16_t w = Dimension(s.desktopWidth, 800), h = Dimension(s.desktopHeight, 600);
  int sizeItem = s.desktopSizeItem;
  if (!DesktopSizeOfItem(sizeItem, w, h) && sizeItem != kDesktopSizeFullScreen &&
      sizeItem != kDesktopSizeFullScreenTaskbar)
    sizeItem = DesktopSizeItemFor(w, h);
  CHECK(r.desktopSizeItem == sizeItem && r.desktopWidth == w && r.desktopHeight == h);

  CHECK(r.colorsItem == (s.colorsItem <= 4 ? s.colorsItem : -1));
  CHECK(r.windowsKeysItem == (s.windowsKeysItem <= 2 ? s.windowsKeysItem : -1));
  CHECK(r.soundItem == (s.soundItem <= 2 ? s.soundItem : -1));
  CHECK(r.printerOptionItem == (s.printerOptionItem <= 3 ? s.printerOptionItem : -1));
  CHECK(r.certItem == InList(kCerts, s.certItem));
  const int printer = InList(kPrinters, s.printerItem);
  CHECK(r.printerItem == printer);
  CHECK(r.printer1Item == (printer == 1 ? 0 : -1));  // "lp" is "LP" there
  CHECK(r.performanceItem == (s.performanceItem == 1 || s.performanceItem == 2 ? s.performanceItem : 0));
  CHECK(r.rdpBinaryItem == (s.rdpBinaryItem == 1 ? 1 : 0));
  CHECK(r.fullScreenWorkaround == (s.fullScreenWorkaround > 20 ? 1 : s.fullScreenWorkaround));
  CHECK(r.keyboardLayouts == s.keyboardLayouts);
  CHECK(r.keyboardLayoutItem == std::max(InList(s.keyboardLayouts, s.keyboardLayoutItem), 0));
  const bool* const readMarks[] = {&r.displayConnectionBar,   &r.connectDiskDrives,     &r.connectPrinters,
                                   &r.saveMyPassword,         &r.hideSettings,          &r.fullScreenAllMonitors,
                                   &r.doVelox,                &r.doSSLGateway,          &r.doLoadBalancing,
                                   &r.doAskLoadBalancingHostname, &r.ftIconStartMenu,   &r.ftIconDesktop,
                                   &r.ftIconConnectionBar,    &r.printerIconStartMenu,  &r.printerIconDesktop,
                                   &r.printerIconConnectionBar};
  for (std::size_t i = 0; i < sizeof marks / sizeof marks[0]; ++i)
    CHECK(*readMarks[i] == *marks[i]);

  // The password is written as printable text, so every byte comes back;
  // unsaved, the field holds none.
  CHECK(r.password == (s.saveMyPassword ? s.password : std::string()));

  // Under load balancing without the gateway the farm's server is written.
  const std::string host =
      s.doLoadBalancing && !s.doSSLGateway ? s.farmAddress + ":" + s.farmRdpPort : s.host;
  CHECK(!Holdable(host) || r.host == host);
  CHECK(!Holdable(s.farmVeloxPort) || r.farmVeloxPort == s.farmVeloxPort);
  CHECK(!Holdable(s.customRdpOptions) || r.customRdpOptions == s.customRdpOptions);
  std::string domain = s.domain;
  if (s.doLoadBalancing) {
    if (!s.farmDomain.empty() && s.farmDomain != "...") domain = s.farmDomain;
    else if (!s.farmName.empty()) domain = s.farmName;
  }
  CHECK(!Holdable(domain) || r.domain == (domain == "..." ? std::string() : domain));
  // A name that begins with "<" is written in brackets, so its end is safe.
  const bool bracketed = !s.userName.empty() && s.userName[0] == '<';
  CHECK(!(bracketed || Holdable(s.userName)) || r.userName == s.userName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RdpReadContext ctx = Context();
  const std::string once = ReadAndWrite(std::string_view(reinterpret_cast<const char*>(data), size), ctx);
  const std::string twice = ReadAndWrite(once, ctx);
  CHECK(SameUpToTrim(once, twice));
  CHECK(ReadAndWrite(twice, ctx) == twice);
  CheckFieldsRoundTrip(data, size, ctx);
  return 0;
}
