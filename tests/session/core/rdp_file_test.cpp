/*
 * Tests the RDP connection file module: splitting text into trimmed lines, key lookup, file-name
 * extension helpers, clamping of numeric keys, writing RdpSettings as text and reading it back,
 * the password field keyed by prefix and login, and the guards on reading and writing files. Most
 * tests build a window state with Base, write it with RdpSettingsToText, and parse it with
 * SplitRdpLines followed by ApplyRdpLines. They then compare the result through Describe, which
 * flattens the compared fields into one string. Reading takes an RdpReadContext from Context,
 * which supplies the key prefix, the login and each engine's keyboard layout list. File tests work
 * in temporary folders, and FileSizeLimit makes a write fail on purpose.
 */
#include "session/core/rdp_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/file_size_limit.h"
#include "fixtures/temp_dir.h"

namespace {

// Prefix of the program's own keys, as in "qor_hidesettings"; writer and reader must use the same
// one, or the reader ignores those keys (see OwnKeysBelongToTheirPrefix).
const std::string kPrefix = "qor";
// Login passed to both password encoding and decoding; a file written under one login yields an
// empty password when read under another.
const std::string kLogin = "tester";

// Layout lists per engine; keyboardLayoutItem indexes one of them, with "(default)" at index 0.
const std::vector<std::string> kRdesktopLayouts = {"(default)", "de", "fr"};
const std::vector<std::string> kXfreerdpLayouts = {"(default)", "us", "gb", "ch"};

// Builds the read context the reader needs; the defaults give the same prefix and login the writer
// uses in these tests.
RdpReadContext Context(const std::string& prefix = kPrefix, const std::string& login = kLogin) {
  RdpReadContext ctx;
  ctx.prefix = prefix;
  ctx.login = login;
  // Engine item 1 maps to the xfreerdp list and every other value to the rdesktop list, so an
  // unknown engine number still yields a list to index.
  ctx.keyboardLayoutsFor = [](int engine) { return engine == 1 ? kXfreerdpLayouts : kRdesktopLayouts; };
  return ctx;
}

// A window state that reads back as itself.
RdpSettings Base() {
  RdpSettings s;
  s.desktopSizeItem = 1;
  s.colorsItem = 3;
  s.windowsKeysItem = 1;
  s.soundItem = 2;
  // Matches the port the reader restores when the key is absent, so a file with an empty or
  // missing port reads back equal to Base.
  s.farmVeloxPort = "3391";
  // The reader matches certificate and printer names against these lists; "Beta" at index 1 lets
  // "qor_certificate:s:beta" select item 1.
  s.certItems = {"Alpha", "Beta"};
  s.printerItems = {"laser", "ink"};
  // Kept equal to printerItems because one preferred-printer name sets both printerItem and
  // printer1Item on read.
  s.printer1Items = {"laser", "ink"};
  s.performanceItem = 0;
  s.rdpBinaryItem = 0;
  // The same list the context gives for engine 0, so reading qor_rdpbinary:i:0 restores an
  // identical list and Describe's list size matches.
  s.keyboardLayouts = kRdesktopLayouts;
  s.keyboardLayoutItem = 0;
  return s;
}

// Everything a file carries, as one comparable text.
std::string Describe(const RdpSettings& s) {
  // Fields left out here, such as the farm address, port, domain and name, and preferredPrinter,
  // never affect comparisons made through Describe.
  std::ostringstream o;
  // fullScreenWorkaround goes through int so it prints as a number whatever its integer type; the
  // layout list shows only as item and size.
  o << "size=" << s.desktopSizeItem << " " << s.desktopWidth << "x" << s.desktopHeight << " colors=" << s.colorsItem
    << " keys=" << s.windowsKeysItem << " sound=" << s.soundItem << " bar=" << s.displayConnectionBar
    << " drives=" << s.connectDiskDrives << " printers=" << s.connectPrinters << " host=" << s.host
    << " vport=" << s.farmVeloxPort << " user=" << s.userName << " domain=" << s.domain << " save=" << s.saveMyPassword
    << " pw=" << s.password << " hide=" << s.hideSettings << " allmon=" << s.fullScreenAllMonitors
    << " fsw=" << int(s.fullScreenWorkaround) << " velox=" << s.doVelox << " popt=" << s.printerOptionItem
    << " ssl=" << s.doSSLGateway << " lb=" << s.doLoadBalancing << " asklb=" << s.doAskLoadBalancingHostname
    << " cert=" << s.certItem << " printer=" << s.printerItem << " printer1=" << s.printer1Item
    << " perf=" << s.performanceItem << " bin=" << s.rdpBinaryItem << " kbd=" << s.keyboardLayoutItem << "/"
    << s.keyboardLayouts.size() << " ft=" << s.ftIconStartMenu << s.ftIconDesktop << s.ftIconConnectionBar
    << " pi=" << s.printerIconStartMenu << s.printerIconDesktop << s.printerIconConnectionBar
    << " custom=" << s.customRdpOptions;
  return o.str();
}

// start is a copy, so the caller's state is untouched; the parsed lines are applied over it, which
// keeps or resets absent keys by the reader's own rules.
RdpSettings ReadText(const std::string& text, RdpSettings start = Base(), const RdpReadContext& ctx = Context()) {
  ApplyRdpLines(SplitRdpLines(text), start, ctx);
  return start;
}

// A missing key fails the current test without stopping it and returns an empty string.
std::string ValueOf(const std::string& text, const std::string& key) {
  std::string v;
  EXPECT_TRUE(FindRdpValue(SplitRdpLines(text), key, v)) << key;
  return v;
}

// ---- lines and lookup ---------------------------------------------------------

TEST(RdpFileLines, SplitTrimsAndAcceptsBothLineEnds) {
  // An empty input yields no lines at all, not one empty line.
  EXPECT_TRUE(SplitRdpLines("").empty());
  // CRLF and LF both end a line, spaces and tabs are trimmed from both ends, and a last line
  // without a line end is still kept.
  EXPECT_EQ(SplitRdpLines("a:s:1\r\n  b:s:2 \t\nc:s:3"), (std::vector<std::string>{"a:s:1", "b:s:2", "c:s:3"}));
  // An inner blank line stays as an empty entry, while a final line end adds no empty line.
  EXPECT_EQ(SplitRdpLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  // A UTF-8 byte order mark before the first line is removed, so the first key still matches.
  EXPECT_EQ(SplitRdpLines("\xEF\xBB\xBFusername:s:x\n"), (std::vector<std::string>{"username:s:x"}));
  // Bytes above 0x7F are text, not blanks.
  EXPECT_EQ(SplitRdpLines("\xC3\xA9 \n"), (std::vector<std::string>{"\xC3\xA9"}));
}

// FindRdpValue matches the key case-insensitively at the start of a line, then skips three
// characters for the type field; so "domainserver:s:corp" gives "ver:s:corp". A key line too short
// for a value gives "", and the last matching line wins.
TEST(RdpFileLines, FindRdpValueRules) {
  struct Case {
    std::vector<std::string> lines;
    std::string key;
    bool found;
    std::string value;
  } cases[] = {
      {{"Username:S:bob"}, "username", true, "bob"},
      {{"domain:s:one", "domain:s:two"}, "domain", true, "two"},
      {{"domainserver:s:corp"}, "domain", true, "ver:s:corp"},
      {{"full address:s:host:3390"}, "full address", true, "host:3390"},
      {{"username"}, "username", true, ""},
      {{"username:s"}, "username", true, ""},
      {{"xusername:s:bob"}, "username", false, ""},
      {{"QOR_VELOXPORT:i:5000"}, "qor_veloxport", true, "5000"},
      {{}, "username", false, ""},
  };
  for (const Case& c : cases) {
    // Starts as "stale" to show the output is always overwritten, even with "" when the key is
    // missing.
    std::string value = "stale";
    EXPECT_EQ(FindRdpValue(c.lines, c.key, value), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
}

TEST(RdpFileLines, NameRules) {
  // A bare ".rdp" is kept as the name rather than stripped to nothing; the suffix match ignores
  // case, as "Work.RDP" shows.
  EXPECT_EQ(StripRdpExtension(".rdp"), ".rdp");
  EXPECT_EQ(StripRdpExtension("Work.RDP"), "Work");
  EXPECT_EQ(StripRdpExtension("a.rdp"), "a");
  EXPECT_EQ(StripRdpExtension("Work"), "Work");
  // AddRdpExtension rewrites any case of the suffix to lowercase ".rdp" rather than adding a
  // second one.
  EXPECT_EQ(AddRdpExtension("Work.Rdp"), "Work.rdp");
  EXPECT_EQ(AddRdpExtension("Work"), "Work.rdp");
  // The replacement is appended after removing ".rdp", or after the whole name when there is none;
  // a dot in a folder name ("/c.d") is not taken for a suffix.
  EXPECT_EQ(ReplaceRdpExtension("/c/Office.rdp", "qor_farm_v001c003.txt"), "/c/Office.qor_farm_v001c003.txt");
  EXPECT_EQ(ReplaceRdpExtension("/c.d/Office", "x.txt"), "/c.d/Office.x.txt");
  // Relative names are joined under the given folder; absolute ones pass through unchanged.
  EXPECT_EQ(AbsoluteRdpPath("a.rdp", "/data"), "/data/a.rdp");
  EXPECT_EQ(AbsoluteRdpPath("/abs/a.rdp", "/data"), "/abs/a.rdp");
}

// ---- single keys ------------------------------------------------------------------

TEST(RdpFileKeys, DesktopDimension) {
  struct {
    bool found;
    const char* value;
    uint16_t expected;
  } cases[] = {{true, "0", 800},     {true, "20481", 800},    {true, "70000", 800},
               {true, "-5", 800},    {true, "wide", 800},     {true, "", 800},
               {true, "20480", 20480}, {true, "1", 1},      {true, "0800", 800},
               {true, "99999999999999999999999", 800},      {false, "1024", 800}};
  // Only decimal text from 1 to 20480 is taken, with leading zeros allowed ("0800" gives 800).
  // Zero, negatives, words, empty text, overflow and an absent key (found false) all give the
  // fallback 800.
  for (const auto& c : cases) EXPECT_EQ(ReadDesktopDimension(c.found, c.value, 800), c.expected) << c.value;
}

TEST(RdpFileKeys, FullScreenWorkaround) {
  struct {
    bool found;
    const char* value;
    int expected;
  } cases[] = {{true, "21", 1}, {true, "260", 1}, {true, "20", 20}, {true, "0", 0},
               {true, "word", 0}, {true, "-5", 0}, {true, "", 0}, {false, "", 1},
               {true, "99999999999999999999999", 1}};
  // An absent key gives 1, and so does any number above 20, including one too large to parse.
  // Values 0 to 20 are kept, while words, negatives and empty text give 0.
  for (const auto& c : cases) EXPECT_EQ(ReadFullScreenWorkaround(c.found, c.value), c.expected) << c.value;
}

// ---- round trip of every key ------------------------------------------------------------

struct KeyCase {
  // Used only to build the test name.
  const char* key;
  std::function<void(RdpSettings&)> change;
};

class RdpFileRoundTrip : public ::testing::TestWithParam<KeyCase> {};

// Each case changes Base, writes it, reads it back over a fresh Base and expects the same Describe
// text.
TEST_P(RdpFileRoundTrip, WrittenValueReadsBack) {
  RdpSettings written = Base();
  GetParam().change(written);
  const std::string text = RdpSettingsToText(written, kPrefix, kLogin);
  const RdpSettings read = ReadText(text);
  EXPECT_EQ(Describe(read), Describe(written)) << text;
  // Guards against a case that changes nothing and so would pass trivially.
  EXPECT_NE(Describe(written), Describe(Base())) << "the case changes nothing";
}

// Some cases set several fields together. Load balancing sets host to farmAddress:farmRdpPort
// because the writer emits that pair as the full address. The rdpbinary cases switch to the
// xfreerdp layouts, the list the reader loads for engine 1.
INSTANTIATE_TEST_SUITE_P(
    EveryKey, RdpFileRoundTrip,
    ::testing::Values(
        KeyCase{"screen mode id 3", [](RdpSettings& s) { s.desktopSizeItem = 5; }},
        KeyCase{"screen mode id 2", [](RdpSettings& s) { s.desktopSizeItem = 6; }},
        KeyCase{"desktop preset", [](RdpSettings& s) { s.desktopSizeItem = 4, s.desktopWidth = 1280, s.desktopHeight = 1024; }},
        KeyCase{"desktopwidth/height", [](RdpSettings& s) { s.desktopSizeItem = 7, s.desktopWidth = 1900, s.desktopHeight = 1000; }},
        KeyCase{"session bpp", [](RdpSettings& s) { s.colorsItem = 4; }},
        KeyCase{"session bpp 8", [](RdpSettings& s) { s.colorsItem = 0; }},
        KeyCase{"keyboardhook", [](RdpSettings& s) { s.windowsKeysItem = 2; }},
        KeyCase{"audiomode", [](RdpSettings& s) { s.soundItem = 0; }},
        KeyCase{"displayconnectionbar", [](RdpSettings& s) { s.displayConnectionBar = true; }},
        KeyCase{"redirectdrives", [](RdpSettings& s) { s.connectDiskDrives = true; }},
        KeyCase{"redirectprinters", [](RdpSettings& s) { s.connectPrinters = true; }},
        KeyCase{"full address", [](RdpSettings& s) { s.host = "ts.example.com:3390"; }},
        KeyCase{"_veloxport", [](RdpSettings& s) { s.farmVeloxPort = "4000"; }},
        KeyCase{"username", [](RdpSettings& s) { s.userName = "alice w"; }},
        KeyCase{"username bracket", [](RdpSettings& s) { s.userName = "<a>b"; }},
        KeyCase{"domain", [](RdpSettings& s) { s.domain = "CORP"; }},
        KeyCase{"savemypassword", [](RdpSettings& s) { s.saveMyPassword = true; }},
        KeyCase{"password 51", [](RdpSettings& s) { s.saveMyPassword = true, s.password = " p@ss \"#%& w\xC3\xB6rd "; }},
        KeyCase{"_hidesettings", [](RdpSettings& s) { s.hideSettings = true; }},
        KeyCase{"_fullscreenmultimonitors", [](RdpSettings& s) { s.fullScreenAllMonitors = true; }},
        KeyCase{"_rdesktopfullscreenworkaround", [](RdpSettings& s) { s.fullScreenWorkaround = 7; }},
        KeyCase{"_rdesktopfullscreenworkaround 0", [](RdpSettings& s) { s.fullScreenWorkaround = 0; }},
        KeyCase{"_connectbyVelox", [](RdpSettings& s) { s.doVelox = true; }},
        KeyCase{"_Velox_PrinterOption", [](RdpSettings& s) { s.printerOptionItem = 3; }},
        KeyCase{"_connectbySSL", [](RdpSettings& s) { s.doSSLGateway = true; }},
        KeyCase{"_doloadbalancing", [](RdpSettings& s) { s.doLoadBalancing = true, s.farmAddress = "10.0.0.7", s.farmRdpPort = "3389", s.host = "10.0.0.7:3389"; }},
        KeyCase{"_doaskloadbalancinghostname", [](RdpSettings& s) { s.doAskLoadBalancingHostname = true; }},
        KeyCase{"_certificate", [](RdpSettings& s) { s.certItem = 1; }},
        KeyCase{"_preferredprinter", [](RdpSettings& s) { s.printerItem = 1, s.printer1Item = 1; }},
        KeyCase{"_performance 1", [](RdpSettings& s) { s.performanceItem = 1; }},
        KeyCase{"_performance 2", [](RdpSettings& s) { s.performanceItem = 2; }},
        KeyCase{"_rdpbinary", [](RdpSettings& s) { s.rdpBinaryItem = 1, s.keyboardLayouts = kXfreerdpLayouts, s.keyboardLayoutItem = 0; }},
        KeyCase{"_keyboardlayout", [](RdpSettings& s) { s.keyboardLayoutItem = 2; }},
        KeyCase{"_keyboardlayout xfreerdp", [](RdpSettings& s) { s.rdpBinaryItem = 1, s.keyboardLayouts = kXfreerdpLayouts, s.keyboardLayoutItem = 3; }},
        KeyCase{"_fticon_startmenu", [](RdpSettings& s) { s.ftIconStartMenu = true; }},
        KeyCase{"_fticon_desktop", [](RdpSettings& s) { s.ftIconDesktop = true; }},
        KeyCase{"_fticon_connectionbar", [](RdpSettings& s) { s.ftIconConnectionBar = true; }},
        KeyCase{"_printer_startmenu", [](RdpSettings& s) { s.printerIconStartMenu = true; }},
        KeyCase{"_printer_desktop", [](RdpSettings& s) { s.printerIconDesktop = true; }},
        KeyCase{"_printer_connectionbar", [](RdpSettings& s) { s.printerIconConnectionBar = true; }},
        KeyCase{"_CustomRDPoptions", [](RdpSettings& s) { s.customRdpOptions = "-r sound:local #%& \"x\""; }}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
      std::string name;
      // Test names allow only letters, digits and underscores, so other characters become '_'. The
      // index keeps names unique; "screen mode id 3" at index 0 becomes "screen_mode_id_3_0".
      for (const char* c = info.param.key; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name + "_" + std::to_string(info.index);
    });

// ---- golden text ---------------------------------------------------------------------------

TEST(RdpFileText, DefaultSettingsByteForByte) {
  // Golden output for a default-constructed RdpSettings, giving the exact key order, type letters
  // and yes/no words. It has no session bpp, keyboardhook, audiomode or keyboard layout lines. The
  // password field appears even though the password is empty.
  const std::string expected =
      "screen mode id:i:1\n"
      "desktopwidth:i:800\n"
      "desktopheight:i:600\n"
      "displayconnectionbar:i:0\n"
      "redirectdrives:i:0\n"
      "redirectprinters:i:0\n"
      "full address:s:\n"
      "qor_veloxport:i:\n"
      "autoreconnection enabled:i:0\n"
      "auto connect:i:1\n"
      "username:s:\n"
      "domain:s:\n"
      "savemypassword:s:no\n"
      "password 51:b:*'+&+&('*'+&+&+&*'+&+&\"(\n"
      "qor_hidesettings:s:no\n"
      "qor_fullscreenmultimonitors:s:no\n"
      "qor_rdesktopfullscreenworkaround:i:1\n"
      "qor_connectbyVelox:s:no\n"
      "qor_Velox_PrinterOption:i:-1\n"
      "qor_connectbySSL:s:no\n"
      "qor_doloadbalancing:s:no\n"
      "qor_doaskloadbalancinghostname:s:no\n"
      "qor_certificate:s:\n"
      "qor_preferredprinter:s:<unknown>\n"
      "qor_performance:i:0\n"
      "qor_rdpbinary:i:0\n"
      "qor_fticon_startmenu:s:no\n"
      "qor_fticon_desktop:s:no\n"
      "qor_fticon_connectionbar:s:no\n"
      "qor_printer_startmenu:s:no\n"
      "qor_printer_desktop:s:no\n"
      "qor_printer_connectionbar:s:no\n"
      "qor_CustomRDPoptions:s:\n";
  // Compared byte for byte, so any change of order, spelling or line end breaks this test.
  EXPECT_EQ(RdpSettingsToText(RdpSettings{}, kPrefix, kLogin), expected);
}

// A value holding a line break cannot add lines (and keys) of its own.
TEST(RdpFileText, LineBreaksInValuesAreDropped) {
  // Both a lone LF and a CRLF inside values are tested; the CR too must go, or the read line would
  // end early.
  RdpSettings s = Base();
  s.domain = "x\nusername:s:evil";
  s.customRdpOptions = "-a 16\r\nqor_hidesettings:i:1";
  const std::string text = RdpSettingsToText(s, kPrefix, kLogin);
  // The break is removed and the rest joins the domain value, so the would-be username line never
  // starts a line.
  EXPECT_NE(text.find("\ndomain:s:xusername:s:evil\n"), std::string::npos) << text;
  const RdpSettings read = ReadText(text);
  EXPECT_EQ(read.userName, s.userName);
  EXPECT_EQ(read.domain, "xusername:s:evil");
  EXPECT_EQ(read.hideSettings, s.hideSettings);
}

TEST(RdpFileText, ItemLinesAndLoadBalancingValues) {
  RdpSettings s = Base();
  // An item of -1 means no selection, and its line is left out entirely, so a reader keeps its own
  // value for it.
  s.colorsItem = -1;
  s.windowsKeysItem = -1;
  s.soundItem = -1;
  s.keyboardLayoutItem = -1;
  std::string text = RdpSettingsToText(s, kPrefix, kLogin);
  for (const char* key : {"session bpp", "keyboardhook", "audiomode", "qor_keyboardlayout"})
    EXPECT_EQ(text.find(std::string("\n") + key), std::string::npos) << key;

  s = Base();
  // With load balancing the full address is built from farmAddress and farmRdpPort, and the typed
  // host is ignored.
  s.doLoadBalancing = true;
  s.host = "typed.host";
  s.farmAddress = "10.0.0.7";
  s.farmRdpPort = "3389";
  s.domain = "typed";
  // A farm domain of "..." counts as none, so farmName is written as the domain instead.
  s.farmDomain = "...";
  s.farmName = "FARM";
  text = RdpSettingsToText(s, kPrefix, kLogin);
  EXPECT_EQ(ValueOf(text, "full address"), "10.0.0.7:3389");
  EXPECT_EQ(ValueOf(text, "domain"), "FARM");
  // A real farm domain takes precedence over the farm name.
  s.farmDomain = "CORP";
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "domain"), "CORP");
  // With neither farm field set, the typed domain is written.
  s.farmDomain = "";
  s.farmName = "";
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "domain"), "typed");
  s.doSSLGateway = true;  // the gateway takes the host field
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "full address"), "typed.host");
  // Without load balancing the farm name is ignored even when it is set.
  s.doLoadBalancing = false;
  s.farmName = "FARM";
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "domain"), "typed");
}

// The printer a file named survives a start without a printer list; with a
// list, a name none of its printers bears is "<unknown>".
TEST(RdpFileText, PreferredPrinterWithoutAPrinterList) {
  // "Office Laser 1" matches none of Base's printers, yet the name is still kept in
  // preferredPrinter.
  RdpSettings s = ReadText("qor_preferredprinter:s:Office Laser 1\n");
  EXPECT_EQ(s.preferredPrinter, "Office Laser 1");
  s.printerItems.clear();
  s.printerItem = -1;
  // With no printer list and no selection, the name read from the file is written back unchanged.
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "qor_preferredprinter"), "Office Laser 1");
  s.printerItems = {"Front Desk"};
  // With a list but no selection, the writer gives "<unknown>" instead of the stored name.
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "qor_preferredprinter"), "<unknown>");
  s.printerItem = 0;
  // A selected item writes that printer's name.
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "qor_preferredprinter"), "Front Desk");
  s = Base();
  s.printerItems.clear();
  s.printerItem = -1;
  // A fresh Base has no stored name, so an empty list still gives "<unknown>".
  EXPECT_EQ(ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "qor_preferredprinter"), "<unknown>");
}

// ---- reading edge cases ---------------------------------------------------------------------

TEST(RdpFileRead, EmptyFileChangesNothing) {
  // With no lines at all, nothing is reset, not even the keys that take defaults when absent;
  // compare the next test, where a single unknown line does reset them.
  RdpSettings start = Base();
  start.desktopWidth = 1234;
  start.farmVeloxPort = "1";
  EXPECT_EQ(Describe(ReadText("", start)), Describe(start));
}

TEST(RdpFileRead, AbsentKeysTakeTheirDefaultsOrStay) {
  RdpSettings start = Base();
  start.desktopWidth = 1900;
  start.fullScreenWorkaround = 9;
  start.farmVeloxPort = "5000";
  start.doVelox = start.doSSLGateway = start.fullScreenAllMonitors = start.ftIconDesktop = true;
  start.printerOptionItem = 2;
  start.customRdpOptions = "x";
  start.keyboardLayoutItem = 2;
  start.rdpBinaryItem = 1;
  // Kept when absent:
  start.userName = "keep";
  start.hideSettings = true;
  start.doLoadBalancing = true;
  start.certItem = 1;
  start.performanceItem = 2;
  start.colorsItem = 4;
  // The one unrelated line is enough to reset absent keys with defaults, while keys without
  // defaults keep their values.
  const RdpSettings r = ReadText("unknown:s:1\n", start);
  EXPECT_EQ(r.desktopWidth, 800);
  EXPECT_EQ(r.desktopHeight, 600);
  EXPECT_EQ(r.desktopSizeItem, 1);
  EXPECT_EQ(r.fullScreenWorkaround, 1);
  EXPECT_EQ(r.farmVeloxPort, "3391");
  EXPECT_FALSE(r.doVelox);
  EXPECT_FALSE(r.doSSLGateway);
  EXPECT_FALSE(r.fullScreenAllMonitors);
  EXPECT_FALSE(r.ftIconDesktop);
  EXPECT_EQ(r.printerOptionItem, -1);
  EXPECT_EQ(r.customRdpOptions, "");
  EXPECT_EQ(r.rdpBinaryItem, 0);
  // The layout list follows the reset engine 0, and the item falls back to 0 within it.
  EXPECT_EQ(r.keyboardLayouts, kRdesktopLayouts);
  EXPECT_EQ(r.keyboardLayoutItem, 0);
  EXPECT_EQ(r.userName, "keep");
  EXPECT_TRUE(r.hideSettings);
  EXPECT_TRUE(r.doLoadBalancing);
  EXPECT_EQ(r.certItem, 1);
  EXPECT_EQ(r.performanceItem, 2);
  EXPECT_EQ(r.colorsItem, 4);
}

// Each case reads a text over Base and checks one rule through its predicate; what is printed only
// to label failures.
TEST(RdpFileRead, SingleKeyRules) {
  struct Case {
    std::string text;
    std::function<bool(const RdpSettings&)> ok;
    const char* what;
  } cases[] = {
      {"Username:S:<admin>", [](const RdpSettings& s) { return s.userName == "admin"; }, "angle brackets"},
      {"username:s:<", [](const RdpSettings& s) { return s.userName.empty(); }, "lone bracket"},
      {"domain:s:a\ndomain:s:b", [](const RdpSettings& s) { return s.domain == "b"; }, "later domain"},
      {"domain:s:...", [](const RdpSettings& s) { return s.domain.empty(); }, "dots domain"},
      {"desktopwidth:i:1024\ndesktopheight:i:768", [](const RdpSettings& s) { return s.desktopSizeItem == 2; }, "preset pair"},
      {"desktopwidth:i:1000\ndesktopheight:i:768", [](const RdpSettings& s) { return s.desktopSizeItem == 7; }, "custom pair"},
      {"screen mode id:i:2\ndesktopwidth:i:1024\ndesktopheight:i:768", [](const RdpSettings& s) { return s.desktopSizeItem == 6 && s.desktopWidth == 1024; }, "full screen"},
      {"screen mode id:i:3", [](const RdpSettings& s) { return s.desktopSizeItem == 5; }, "taskbar"},
      {"screen mode id:i:7", [](const RdpSettings& s) { return s.desktopSizeItem == 1; }, "other mode"},
      {"session bpp:i:24", [](const RdpSettings& s) { return s.colorsItem == 3; }, "bpp 24"},
      {"session bpp:i:17", [](const RdpSettings& s) { return s.colorsItem == 3; }, "bpp unknown keeps"},
      {"session bpp:i:8", [](const RdpSettings& s) { return s.colorsItem == 0; }, "bpp 8"},
      {"keyboardhook:i:3", [](const RdpSettings& s) { return s.windowsKeysItem == 1; }, "hook 3 keeps"},
      {"audiomode:i:1", [](const RdpSettings& s) { return s.soundItem == 1; }, "audio 1"},
      {"redirectdrives:i:yes", [](const RdpSettings& s) { return !s.connectDiskDrives; }, "drives word keeps"},
      {"redirectdrives:i:1", [](const RdpSettings& s) { return s.connectDiskDrives; }, "drives 1"},
      {"savemypassword:s:YES", [](const RdpSettings& s) { return s.saveMyPassword; }, "yes in capitals"},
      {"qor_Velox_PrinterOption:i:-1", [](const RdpSettings& s) { return s.printerOptionItem == -1; }, "option -1"},
      {"qor_velox_printeroption:i:2", [](const RdpSettings& s) { return s.printerOptionItem == 2; }, "option 2"},
      {"qor_Velox_PrinterOption:i:4", [](const RdpSettings& s) { return s.printerOptionItem == -1; }, "option 4"},
      {"qor_preferredprinter:s:<unknown>", [](const RdpSettings& s) { return s.printerItem == -1 && s.printer1Item == -1; }, "unknown printer"},
      {"qor_preferredprinter:s:INK", [](const RdpSettings& s) { return s.printerItem == 1 && s.printer1Item == 1; }, "printer any case"},
      {"qor_certificate:s:beta", [](const RdpSettings& s) { return s.certItem == 1; }, "cert any case"},
      {"qor_certificate:s:gamma", [](const RdpSettings& s) { return s.certItem == -1; }, "cert unknown"},
      {"qor_performance:i:7", [](const RdpSettings& s) { return s.performanceItem == 0; }, "performance other"},
      {"qor_rdpbinary:i:2\nqor_keyboardlayout:s:de", [](const RdpSettings& s) { return s.rdpBinaryItem == 0 && s.keyboardLayoutItem == 1; }, "engine other"},
      {"qor_rdpbinary:i:1\nqor_keyboardlayout:s:de", [](const RdpSettings& s) { return s.keyboardLayouts == kXfreerdpLayouts && s.keyboardLayoutItem == 0; }, "layout of the other engine"},
      {"qor_keyboardlayout:s:DE", [](const RdpSettings& s) { return s.keyboardLayoutItem == 0; }, "layout text exact"},
      {"qor_hidesettings:s:nope", [](const RdpSettings& s) { return !s.hideSettings; }, "hide not yes"},
      {"qor_CustomRDPoptions:s:-a:b:c", [](const RdpSettings& s) { return s.customRdpOptions == "-a:b:c"; }, "value with colons"},
  };
  for (const Case& c : cases) {
    const RdpSettings r = ReadText(c.text);
    EXPECT_TRUE(c.ok(r)) << c.what << ": " << Describe(r);
  }
}

// With the gateway box disabled in the context, the reader forces doSSLGateway off even when the
// file says yes and the start state had it on.
TEST(RdpFileRead, GatewayKeyNeedsAnEnabledBox) {
  RdpReadContext ctx = Context();
  ctx.sslGatewayEnabled = false;
  RdpSettings start = Base();
  start.doSSLGateway = true;
  EXPECT_FALSE(ReadText("qor_connectbySSL:s:yes", start, ctx).doSSLGateway);
  EXPECT_TRUE(ReadText("qor_connectbySSL:s:yes").doSSLGateway);
}

TEST(RdpFileRead, OwnKeysBelongToTheirPrefix) {
  RdpSettings written = Base();
  written.doVelox = true;
  written.farmVeloxPort = "4000";
  // Written under "abc" but read under "qor", so the prefixed keys go unrecognised and take their
  // absent defaults.
  const std::string text = RdpSettingsToText(written, "abc", kLogin);
  const RdpSettings read = ReadText(text);  // read under "qor"
  EXPECT_FALSE(read.doVelox);
  EXPECT_EQ(read.farmVeloxPort, "3391");
}

// ---- password field -----------------------------------------------------------------------------

TEST(RdpFilePassword, NotDecodedWithoutSaveMyPassword) {
  RdpSettings written = Base();
  written.saveMyPassword = true;
  written.password = "secret";
  std::string text = RdpSettingsToText(written, kPrefix, kLogin);
  // Drop the savemypassword line: the field is there but must stay unread.
  text.replace(text.find("savemypassword:s:yes\n"), 21, "");
  EXPECT_EQ(ReadText(text).password, "");
}

TEST(RdpFilePassword, EmptyPasswordStillWritesTheField) {
  RdpSettings s = Base();
  s.saveMyPassword = true;
  const std::string value = ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "password 51");
  EXPECT_EQ(value.size(), 24u);  // three prefix bytes, eight characters each
  std::string password = "stale";
  // An encoded empty password decodes successfully and clears the "stale" output.
  EXPECT_TRUE(DecodeRdpPassword(value, kPrefix, kLogin, password));
  EXPECT_EQ(password, "");
}

TEST(RdpFilePassword, UnsavedPasswordIsNotStored) {
  RdpSettings s = Base();
  s.saveMyPassword = false;
  s.password = "secret";
  const std::string value = ValueOf(RdpSettingsToText(s, kPrefix, kLogin), "password 51");
  // When saving is off, the writer encodes an empty password instead of the real one.
  EXPECT_EQ(value, EncodeRdpPassword("", kPrefix, kLogin));
}

TEST(RdpFilePassword, OtherLoginReadsNoPassword) {
  RdpSettings s = Base();
  s.saveMyPassword = true;
  s.password = "secret";
  const std::string text = RdpSettingsToText(s, kPrefix, kLogin);
  // A different login fails to decode the field, and the password stays empty.
  EXPECT_EQ(ReadText(text, Base(), Context(kPrefix, "mallory")).password, "");
  EXPECT_EQ(ReadText(text).password, "secret");
  std::string password = "stale";
  // A value the encoder could not have produced is rejected, and the output is still cleared.
  EXPECT_FALSE(DecodeRdpPassword("01035C372A01624D8CB8AAE05A6B65FFF107E690", kPrefix, kLogin, password));
  EXPECT_EQ(password, "");
}

TEST(RdpFilePassword, TrailingBlanksOfTheFieldSurviveTheLineTrim) {
  // This login's alphabet holds bytes below 0x10, so the field of "a" ends
  // in blanks, which the trim of every read line takes off.
  const std::string login = "\xF7";
  const std::string value = EncodeRdpPassword("a", kPrefix, login);
  // Stops the test if this login no longer produces a trailing blank, since the check below would
  // then prove nothing.
  ASSERT_EQ(value.back(), ' ');
  RdpSettings s = Base();
  s.saveMyPassword = true;
  s.password = "a";
  const std::string text = RdpSettingsToText(s, kPrefix, login);
  // The reader must recover the password even though the line trim removed the field's trailing
  // blanks.
  EXPECT_EQ(ReadText(text, Base(), Context(kPrefix, login)).password, "a");
}

// ---- another writer's file ---------------------------------------------------------------------------

TEST(RdpFileRead, FileOfAnotherWriter) {
  // A foreign file with a byte order mark, CRLF line ends, mixed-case keys and many keys this
  // reader does not know.
  const std::string text =
      "\xEF\xBB\xBF"
      "alternate full address:s:wrong.example\r\n"
      "SCREEN MODE ID:i:1\r\n"
      "use multimon:i:0\r\n"
      "DesktopWidth:i:1280\r\n"
      "desktopheight:i:1024\r\n"
      "session bpp:i:16\r\n"
      "audiocapturemode:i:0\r\n"
      "prompt for credentials:i:1\r\n"
      "Full Address:s:ts1.example.com\r\n"
      "drivestoredirect:s:*\r\n"
      "password 51:b:01035C372A01624D8CB8AAE05A6B65FFF107E690\r\n"
      "SaveMyPassword:s:yes\r\n"
      "UserName:s:CORP\\alice\r\n"
      "gatewayhostname:s:\r\n"
      "QOR_ConnectByVelox:s:Yes\r\n";
  const RdpSettings r = ReadText(text);
  // 1280x1024 with screen mode 1 matches preset item 4, and depth 16 gives colors item 2.
  EXPECT_EQ(r.desktopSizeItem, 4);
  EXPECT_EQ(r.colorsItem, 2);
  // "alternate full address" does not match "full address", because a key must start the line.
  EXPECT_EQ(r.host, "ts1.example.com");
  EXPECT_EQ(r.userName, "CORP\\alice");
  EXPECT_TRUE(r.saveMyPassword);
  // The foreign password field does not decode under this prefix and login, so it stays empty even
  // with saving on.
  EXPECT_EQ(r.password, "");
  EXPECT_TRUE(r.doVelox);
  // Keys this program does not know leave everything else as it was.
  RdpSettings expected = Base();
  expected.desktopSizeItem = 4, expected.desktopWidth = 1280, expected.desktopHeight = 1024;
  expected.colorsItem = 2, expected.host = "ts1.example.com", expected.userName = "CORP\\alice";
  expected.saveMyPassword = true, expected.doVelox = true;
  EXPECT_EQ(Describe(r), Describe(expected));
}

TEST(RdpFileRead, ArbitraryBytesNeverFail) {
  // Known keys with every kind of value, mixed with noise.
  const std::vector<std::string> keys = {"screen mode id:i:", "desktopwidth:i:", "username:s:", "password 51:b:",
                                         "savemypassword:s:yes\n", "qor_rdpbinary:i:", "domain:s:", "session bpp:i:"};
  // Fixed seed, so every run feeds the same pseudo-random bytes and failures repeat.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int line = 0; line < 20; ++line) {
      if (next() % 2) text += keys[next() % keys.size()];
      const size_t n = next() % 40;
      // The high bits of each step become one byte, so any byte value, including NUL and CR, can
      // appear in a line.
      for (size_t i = 0; i < n; ++i) text += static_cast<char>(next() >> 16);
      text += (next() % 3) ? "\n" : "\r\n";
    }
    RdpSettings s = Base();
    ApplyRdpLines(SplitRdpLines(text), s, Context());
    // Whatever the input, these limits hold: width between 1 and 20480, workaround at most 20, and
    // the layout item inside its list.
    EXPECT_GE(s.desktopWidth, 1);
    EXPECT_LE(s.desktopWidth, 20480);
    EXPECT_LE(s.fullScreenWorkaround, 20);
    EXPECT_TRUE(s.keyboardLayoutItem >= 0 && s.keyboardLayoutItem < static_cast<int>(s.keyboardLayouts.size()));
  }
}

// ---- files ----------------------------------------------------------------------------------------

TEST(RdpFileIo, ReadRefusesWhatIsNoConnectionFile) {
  // Only a regular file within kMaxRdpFileSize is read; a folder, a missing file or an oversized
  // file returns false.
  kxtest::TempDir dir;
  std::string bytes, error;
  EXPECT_TRUE(ReadRdpFileBytes(dir.write("a.rdp", "username:s:x\n"), bytes, error));
  EXPECT_EQ(bytes, "username:s:x\n");
  EXPECT_FALSE(ReadRdpFileBytes(dir.path(), bytes, error));
  EXPECT_FALSE(ReadRdpFileBytes(dir.file("missing.rdp"), bytes, error));
  EXPECT_FALSE(ReadRdpFileBytes(dir.write("big.rdp", std::string(kMaxRdpFileSize + 1, 'x')), bytes, error));
  // A refused read leaves bytes empty, not holding an earlier file's contents.
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(mkfifo(dir.file("fifo.rdp").c_str(), 0600), 0);
  EXPECT_FALSE(ReadRdpFileBytes(dir.file("fifo.rdp"), bytes, error));  // and returns at once
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// Counts entries other than "." and ".."; a folder that cannot be opened counts as 0.
size_t EntriesIn(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

// Replacing a 0644 file must leave it 0600 with no extra entry beside it; a new file is created
// 0600 as well.
TEST(RdpFileIo, WriteReplacesWithAPrivateFile) {
  kxtest::TempDir dir;
  const std::string path = dir.write("a.rdp", "old");
  chmod(path.c_str(), 0644);
  std::string error;
  ASSERT_TRUE(WriteRdpFileText(path, "new text\n", false, error)) << error;
  EXPECT_EQ(kxtest::ReadFile(path), "new text\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  ASSERT_TRUE(WriteRdpFileText(dir.file("fresh.rdp"), "x", false, error)) << error;
  EXPECT_EQ(ModeOf(dir.file("fresh.rdp")), 0600u);
}

TEST(RdpFileIo, FailedWriteLeavesTheOldFile) {
  kxtest::TempDir dir;
  const std::string path = dir.write("a.rdp", "old contents\n");
  std::string error;
  bool ok = false;
  {
    // The limit lasts only for this block, so the later reads are not affected.
    kxtest::FileSizeLimit limit(16);
    // 4096 bytes exceed the 16-byte limit, so the write must fail and report an error.
    ok = WriteRdpFileText(path, std::string(4096, 'n'), false, error);
  }
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(kxtest::ReadFile(path), "old contents\n");
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "no temporary file stays behind";
}

TEST(RdpFileIo, LinksFollowedOnlyOutsideSharedFolders) {
  kxtest::TempDir dir;
  const std::string victim = dir.write("victim", "keep");
  // With the shared-folder flag set, writing through the link is refused and its target stays
  // unchanged.
  ASSERT_EQ(symlink(victim.c_str(), dir.file("link.rdp").c_str()), 0);
  std::string error;
  EXPECT_FALSE(WriteRdpFileText(dir.file("link.rdp"), "evil", true, error));
  EXPECT_EQ(kxtest::ReadFile(victim), "keep");
  // The user's own link in the user's own folder names the file to write.
  ASSERT_TRUE(WriteRdpFileText(dir.file("link.rdp"), "mine", false, error)) << error;
  EXPECT_EQ(kxtest::ReadFile(victim), "mine");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("link.rdp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(RdpFileIo, SharedFolderRefusesAnotherUsersFile) {
  kxtest::TempDir dir;
  const std::string path = dir.write("a.rdp", "theirs");
  // Handing a file to another uid needs privileges; without them the test is skipped rather than
  // failed.
  if (chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file away here";
  std::string error;
  // In a shared folder, a file owned by someone else is refused with an error naming another user,
  // and its contents stay the same.
  EXPECT_FALSE(WriteRdpFileText(path, "mine", true, error));
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
  EXPECT_EQ(kxtest::ReadFile(path), "theirs");
  EXPECT_FALSE(WriteRdpFileText(dir.path(), "x", true, error));  // a folder is no file
}

}  // namespace
