/*
 * Reads and writes connection files made of "key:type:value" lines. ReadRdpFileBytes loads a
 * regular file up to kMaxRdpFileSize, SplitRdpLines cuts it into trimmed lines, and ApplyRdpLines
 * looks up each key with FindRdpValue and fills an RdpSettings. RdpSettingsToText turns the
 * settings back into lines. Passwords are stored scrambled with the login, behind a prefix that
 * proves a correct decode. WriteRdpFileText replaces the target by writing a temporary file in the
 * same folder and renaming it over the target.
 */
#include "session/core/rdp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/scrambler.h"
#include "platform/file_status.h"

namespace {

using platform::ErrnoText;
using platform::UpperAscii;

// Compares ASCII case-insensitively; a text shorter than the head never matches.
bool StartsWithNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (UpperAscii(text[i]) != UpperAscii(head[i])) return false;
  return true;
}

bool IsYes(const std::string& value) { return SameTextAscii(value, "yes"); }
const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Only the digits 0 to 9 count, so a sign or blank makes the value invalid; empty is invalid too.
bool AllDigits(const std::string& value) {
  if (value.empty()) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits to a number, saturating at `cap` + 1 so a long digit run cannot overflow.
unsigned DigitsValue(const std::string& value, unsigned cap) {
  unsigned n = 0;
  for (char c : value) {
    // With cap 20480, "99999" gives 9, 99, 999, 9999, then 99999, which exceeds the cap and
    // returns 20481, a value every caller rejects.
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > cap) return cap + 1;
  }
  return n;
}

// "0".."max" as an item number; -1 for anything else.
int SmallItem(const std::string& value, int max) {
  // Only a single character counts: with max 2, "2" gives 2, while "3" and "02" give -1.
  if (value.size() != 1 || value[0] < '0' || value[0] > '0' + max) return -1;
  return value[0] - '0';
}

std::string ItemText(const std::vector<std::string>& items, int item) {
  if (item < 0 || static_cast<std::size_t>(item) >= items.size()) return {};
  return items[static_cast<std::size_t>(item)];
}

bool ValidItem(const std::vector<std::string>& items, int item) {
  return item >= 0 && static_cast<std::size_t>(item) < items.size();
}

// Row i is the width and height of desktop-size item i, and entry i of kDepths is the bits per
// pixel of colour item i.
constexpr uint16_t kSizes[5][2] = {{640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}};
constexpr int kDepths[5] = {8, 15, 16, 24, 32};

}  // namespace

// ---- texts ------------------------------------------------------------------

// ---- lines ------------------------------------------------------------------

std::vector<std::string> SplitRdpLines(std::string_view bytes) {
  // Empty input gives no lines, and a final LF adds no empty last line, while "a\n\nb" keeps an
  // empty middle line.
  std::vector<std::string> lines;
  // Other writers may start the text with a byte-order mark.
  std::size_t start = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    lines.push_back(platform::Trim(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// On any failure, error is set and bytes comes back empty.
bool ReadRdpFileBytes(const std::string& path, std::string& bytes, std::string& error) {
  bytes.clear();
  // Non-blocking open: a FIFO named as a connection file must not hang the window.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = ErrnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxRdpFileSize) {
    error = "file too large (" + std::to_string(st.st_size) + " bytes)";
    ok = false;
  }
  if (ok) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = ErrnoText(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      // The limit is checked again while reading, since the file can grow after fstat.
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxRdpFileSize) {
        error = "file too large";
        ok = false;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (!ok) bytes.clear();
  return ok;
}

// Every matching line is visited, so the last one wins. The value starts after the key plus three
// characters, the ":s:" type part: "full address:s:host:3389" gives "host:3389", and a line
// holding only "key:s:" gives found with an empty value.
bool FindRdpValue(const std::vector<std::string>& lines, const std::string& key, std::string& value) {
  bool found = false;
  value.clear();
  for (const std::string& line : lines) {
    if (!StartsWithNoCase(line, key)) continue;
    found = true;
    const std::size_t from = key.size() + 3;
    value = from < line.size() ? line.substr(from) : std::string();
  }
  return found;
}

void WriteRdpLine(std::string& text, const std::string& line) {
  text += line;
  text += '\n';
}

// ---- names --------------------------------------------------------------------

std::string StripRdpExtension(const std::string& name) {
  // Only a name longer than the four characters is cut, case-insensitively, so ".rdp" alone stays
  // as it is.
  if (name.size() > 4 && SameTextAscii(std::string_view(name).substr(name.size() - 4), ".rdp"))
    return name.substr(0, name.size() - 4);
  return name;
}

// Any case of the extension is normalised: "a.RDP" becomes "a.rdp".
std::string AddRdpExtension(const std::string& name) { return StripRdpExtension(name) + ".rdp"; }

std::string ReplaceRdpExtension(const std::string& path, const std::string& listName) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // Only a dot after the last slash is an extension: "dir.x/file" becomes "dir.x/file." plus
  // listName, not "dir." plus listName.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return path.substr(0, dot) + "." + listName;
  return path + "." + listName;
}

std::string ResolveRdpReadName(const std::string& name, const std::string& dataDir, const std::string& homeDir) {
  // A name with a folder part is used as given; otherwise the data folder wins over the home
  // folder, and when neither has it the data-folder path is returned.
  if (name.find_first_of("/\\") != std::string::npos) return name;
  const std::string inData = dataDir + "/" + name;
  if (RdpFileExists(inData)) return inData;
  const std::string inHome = homeDir + "/" + name;
  if (RdpFileExists(inHome)) return inHome;
  return inData;
}

std::string AbsoluteRdpPath(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  if (base.empty()) return path;
  return (base.back() == '/' ? base : base + "/") + path;
}

bool RdpFileExists(const std::string& path) { return platform::IsNonFolder(path); }

// ---- read rules of single keys ---------------------------------------------------

int DesktopSizeItemFor(uint16_t width, uint16_t height) {
  // Any size outside the table, such as 1920x1080, gives kDesktopSizeCustom.
  for (int i = 4; i >= 0; --i)
    if (kSizes[i][0] == width && kSizes[i][1] == height) return i;
  return kDesktopSizeCustom;
}

bool DesktopSizeOfItem(int item, uint16_t& width, uint16_t& height) {
  if (item < 0 || item > 4) return false;
  width = kSizes[item][0];
  height = kSizes[item][1];
  return true;
}

// Only 1 to 20480 is accepted: "0", "-5", "" and "99999" all give the fallback.
uint16_t ReadDesktopDimension(bool found, const std::string& value, uint16_t fallback) {
  if (!found || !AllDigits(value)) return fallback;
  const unsigned n = DigitsValue(value, 20480);
  if (n < 1 || n > 20480) return fallback;
  return static_cast<uint16_t>(n);
}

// Absent gives 1 and non-digits give 0; digits give their value, except that anything above 20
// gives 1, so "7" gives 7 and "25" gives 1.
uint8_t ReadFullScreenWorkaround(bool found, const std::string& value) {
  if (!found) return 1;
  if (!AllDigits(value)) return 0;
  const unsigned n = DigitsValue(value, 20);
  return n > 20 ? 1 : static_cast<uint8_t>(n);
}

int ColorDepthOfItem(int item) { return (item >= 0 && item <= 4) ? kDepths[item] : -1; }

int ColorItemOfDepth(const std::string& value) {
  // The comparison is of exact text, so "24" gives item 3 but "024" or " 24" gives -1.
  for (int i = 0; i < 5; ++i)
    if (value == std::to_string(kDepths[i])) return i;
  return -1;
}

int FindItemNoCase(const std::vector<std::string>& items, const std::string& text) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (SameTextAscii(items[i], text)) return static_cast<int>(i);
  return -1;
}

// ---- password field ---------------------------------------------------------------

std::string EncodeRdpPassword(const std::string& password, const std::string& prefix, const std::string& login) {
  // The prefix goes in front of the password so that decoding can recognise a field written with
  // the same prefix and login.
  return NibbleEncode(ScramblePassword(prefix + password, login));
}

bool DecodeRdpPassword(const std::string& value, const std::string& prefix, const std::string& login,
                       std::string& password) {
  password.clear();
  // Every byte of the plain text takes eight characters. A scrambled byte
  // below 0x10 ends in the character blank, which the line trim took off:
  // the blanks are put back so such a password is not cut short.
  std::string field = value;
  // Rounds up to whole plain-text bytes, so 13 characters become 16 with three blanks.
  field.resize((field.size() + 7) / 8 * 8, ' ');
  const std::string plain = UnscramblePassword(NibbleDecode(field), login);
  // A decoded text that does not begin with the prefix is rejected, and password stays empty.
  if (plain.size() < prefix.size() || plain.compare(0, prefix.size(), prefix) != 0) return false;
  password = plain.substr(prefix.size());
  return true;
}

// ---- whole settings -------------------------------------------------------------------

void ApplyRdpLines(const std::vector<std::string>& lines, RdpSettings& s, const RdpReadContext& ctx) {
  // An empty line list leaves every setting exactly as it was.
  if (lines.empty()) return;
  const std::string& p = ctx.prefix;
  std::string v;
  auto find = [&](const std::string& key) { return FindRdpValue(lines, key, v); };
  // "1" checks, "0" unchecks, anything else leaves the mark.
  auto onOff = [&](const std::string& key, bool& mark) {
    if (!find(key)) return;
    if (v == "1") mark = true;
    else if (v == "0") mark = false;
  };
  // Checked when "yes"; absent unchecks.
  auto yesOrAbsentNo = [&](const std::string& key, bool& mark) { mark = find(key) && IsYes(v); };
  // Set to (value is "yes"); absent leaves it.
  auto yesIfPresent = [&](const std::string& key, bool& mark) {
    if (find(key)) mark = IsYes(v);
  };

  s.desktopWidth = 800;
  s.desktopWidth = ReadDesktopDimension(find("desktopwidth"), v, 800);
  s.desktopHeight = 600;
  s.desktopHeight = ReadDesktopDimension(find("desktopheight"), v, 600);
  // The size item follows the width and height read (1024x768 gives item 2), and screen mode id 2
  // or 3 then overrides it with a full-screen item.
  s.desktopSizeItem = DesktopSizeItemFor(s.desktopWidth, s.desktopHeight);
  if (find("screen mode id")) {
    if (v == "2") s.desktopSizeItem = kDesktopSizeFullScreen;
    else if (v == "3") s.desktopSizeItem = kDesktopSizeFullScreenTaskbar;
  }
  if (find("session bpp")) {
    const int item = ColorItemOfDepth(v);
    if (item >= 0) s.colorsItem = item;
  }
  if (find("keyboardhook")) {
    const int item = SmallItem(v, 2);
    if (item >= 0) s.windowsKeysItem = item;
  }
  if (find("audiomode")) {
    const int item = SmallItem(v, 2);
    if (item >= 0) s.soundItem = item;
  }
  onOff("redirectdrives", s.connectDiskDrives);
  onOff("redirectprinters", s.connectPrinters);
  onOff("displayconnectionbar", s.displayConnectionBar);
  if (find("username")) {
    // A value starting with "<" loses its first and last character: "<bob>" gives "bob", and "<"
    // alone gives empty.
    if (!v.empty() && v[0] == '<') v = v.size() >= 2 ? v.substr(1, v.size() - 2) : std::string();
    s.userName = v;
  }
  if (find("savemypassword")) s.saveMyPassword = IsYes(v);
  // savemypassword must be read before this point: only a set mark decodes the password, and a
  // failed decode stores an empty password.
  if (s.saveMyPassword && find("password 51")) {
    std::string password;
    DecodeRdpPassword(v, p, ctx.login, password);
    s.password = password;
  }
  // The gateway mark is read only when the context enables the gateway; otherwise it is always
  // forced off.
  if (ctx.sslGatewayEnabled) yesOrAbsentNo(p + "_connectbySSL", s.doSSLGateway);
  else s.doSSLGateway = false;
  yesOrAbsentNo(p + "_connectbyVelox", s.doVelox);
  // Absent or outside 0 to 3 gives -1.
  s.printerOptionItem = find(p + "_Velox_PrinterOption") ? SmallItem(v, 3) : -1;
  // A certificate name not in the list gives -1.
  if (find(p + "_certificate")) s.certItem = FindItemNoCase(s.certItems, v);
  if (find(p + "_preferredprinter")) {
    s.preferredPrinter = v;
    s.printerItem = FindItemNoCase(s.printerItems, v);
    s.printer1Item = FindItemNoCase(s.printer1Items, v);
  }
  yesIfPresent(p + "_doloadbalancing", s.doLoadBalancing);
  yesIfPresent(p + "_doaskloadbalancinghostname", s.doAskLoadBalancingHostname);
  if (find("full address")) s.host = v;
  // Absent gives "3391".
  s.farmVeloxPort = find(p + "_veloxport") ? v : std::string("3391");
  yesIfPresent(p + "_hidesettings", s.hideSettings);
  // "..." stands for no domain and is read as empty.
  if (find("domain")) s.domain = (v == "...") ? std::string() : v;
  if (find(p + "_performance")) s.performanceItem = (v == "1") ? 1 : (v == "2") ? 2 : 0;
  s.fullScreenWorkaround = ReadFullScreenWorkaround(find(p + "_rdesktopfullscreenworkaround"), v);
  s.rdpBinaryItem = (find(p + "_rdpbinary") && v == "1") ? 1 : 0;
  // The layout list depends on the binary item, so it must be built after _rdpbinary is read and
  // before the layout is matched.
  if (ctx.keyboardLayoutsFor) s.keyboardLayouts = ctx.keyboardLayoutsFor(s.rdpBinaryItem);
  {
    int item = -1;
    if (find(p + "_keyboardlayout")) {
      s.keyboardLayoutRead = v;
      for (std::size_t i = 0; i < s.keyboardLayouts.size(); ++i)
        if (s.keyboardLayouts[i] == v) {
          item = static_cast<int>(i);
          break;
        }
    }
    // A layout not in the list falls back to the first entry; the raw name stays in
    // keyboardLayoutRead, and with an empty list the item is -1.
    if (item < 0 && !s.keyboardLayouts.empty()) item = 0;
    s.keyboardLayoutItem = item;
  }
  yesOrAbsentNo(p + "_fullscreenmultimonitors", s.fullScreenAllMonitors);
  yesOrAbsentNo(p + "_fticon_startmenu", s.ftIconStartMenu);
  yesOrAbsentNo(p + "_fticon_desktop", s.ftIconDesktop);
  yesOrAbsentNo(p + "_fticon_connectionbar", s.ftIconConnectionBar);
  yesOrAbsentNo(p + "_printer_startmenu", s.printerIconStartMenu);
  yesOrAbsentNo(p + "_printer_desktop", s.printerIconDesktop);
  yesOrAbsentNo(p + "_printer_connectionbar", s.printerIconConnectionBar);
  // Absent clears the options rather than keeping old ones.
  s.customRdpOptions = find(p + "_CustomRDPoptions") ? v : std::string();
}

namespace {
// A line break inside a value would start a line of its own: a value could
// then set any other key of the file.
std::string OneLine(std::string value) {
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  return value;
}
}  // namespace

// Writes "key:type:value" lines, with type 'i' for numbers, 's' for text and 'b' for the scrambled
// password, in the fixed order below.
std::string RdpSettingsToText(const RdpSettings& s, const std::string& prefix, const std::string& login) {
  const std::string& p = prefix;
  std::string t;
  auto line = [&](const std::string& key, char type, const std::string& value) {
    WriteRdpLine(t, key + ":" + type + ":" + OneLine(value));
  };
  auto num = [](long value) { return std::to_string(value); };

  const int size = s.desktopSizeItem;
  line("screen mode id", 'i',
       size == kDesktopSizeFullScreenTaskbar ? "3" : size == kDesktopSizeFullScreen ? "2" : "1");
  uint16_t w = s.desktopWidth, h = s.desktopHeight;
  // For an item from 0 to 4 the table's size replaces the stored one; otherwise the stored width
  // and height are written.
  DesktopSizeOfItem(size, w, h);
  line("desktopwidth", 'i', num(w));
  line("desktopheight", 'i', num(h));
  // Colour depth, keyboard hook and audio mode lines are left out when their item is outside the
  // known range, so a reader keeps its own value.
  if (ColorDepthOfItem(s.colorsItem) > 0) line("session bpp", 'i', num(ColorDepthOfItem(s.colorsItem)));
  if (s.windowsKeysItem >= 0 && s.windowsKeysItem <= 2) line("keyboardhook", 'i', num(s.windowsKeysItem));
  if (s.soundItem >= 0 && s.soundItem <= 2) line("audiomode", 'i', num(s.soundItem));
  line("displayconnectionbar", 'i', s.displayConnectionBar ? "1" : "0");
  line("redirectdrives", 'i', s.connectDiskDrives ? "1" : "0");
  line("redirectprinters", 'i', s.connectPrinters ? "1" : "0");
  // With load balancing and no SSL gateway, the farm address and RDP port are written instead of
  // the host.
  const bool farmServer = s.doLoadBalancing && !s.doSSLGateway;
  line("full address", 's', farmServer ? s.farmAddress + ":" + s.farmRdpPort : s.host);
  line(p + "_veloxport", 'i', s.farmVeloxPort);
  line("autoreconnection enabled", 'i', "0");
  line("auto connect", 'i', "1");
  // The reader strips the brackets of "<name>", so a name that begins with
  // "<" is written bracketed or it would come back one character short.
  const std::string user = OneLine(s.userName);
  // "<x" is written as "<<x>", which reads back as "<x".
  line("username", 's', !user.empty() && user[0] == '<' ? "<" + user + ">" : user);
  std::string domain = s.domain;
  // Under load balancing, the farm domain is used unless it is empty or "...", then the farm name,
  // and otherwise the session domain.
  if (s.doLoadBalancing) {
    if (!s.farmDomain.empty() && s.farmDomain != "...") domain = s.farmDomain;
    else if (!s.farmName.empty()) domain = s.farmName;
  }
  line("domain", 's', domain);
  line("savemypassword", 's', YesNo(s.saveMyPassword));
  // Without "save my password" the field still stands (the format has it
  // always) but holds an empty password.
  line("password 51", 'b', EncodeRdpPassword(s.saveMyPassword ? s.password : std::string(), p, login));
  line(p + "_hidesettings", 's', YesNo(s.hideSettings));
  line(p + "_fullscreenmultimonitors", 's', YesNo(s.fullScreenAllMonitors));
  line(p + "_rdesktopfullscreenworkaround", 'i', num(s.fullScreenWorkaround));
  line(p + "_connectbyVelox", 's', YesNo(s.doVelox));
  // Every negative item is written as -1, which the reader's SmallItem turns back into -1.
  line(p + "_Velox_PrinterOption", 'i', num(s.printerOptionItem < 0 ? -1 : s.printerOptionItem));
  line(p + "_connectbySSL", 's', YesNo(s.doSSLGateway));
  line(p + "_doloadbalancing", 's', YesNo(s.doLoadBalancing));
  line(p + "_doaskloadbalancinghostname", 's', YesNo(s.doAskLoadBalancingHostname));
  line(p + "_certificate", 's', ItemText(s.certItems, s.certItem));
  // The listed printer is written when the item is valid, the stored name when there is no list,
  // and "<unknown>" otherwise.
  line(p + "_preferredprinter", 's',
       ValidItem(s.printerItems, s.printerItem)                     ? ItemText(s.printerItems, s.printerItem)
       : s.printerItems.empty() && !s.preferredPrinter.empty() ? s.preferredPrinter
                                                                     : "<unknown>");
  line(p + "_performance", 'i', s.performanceItem == 1 ? "1" : s.performanceItem == 2 ? "2" : "0");
  line(p + "_rdpbinary", 'i', s.rdpBinaryItem == 1 ? "1" : "0");
  // Without a valid layout item the key is left out, and the reader then picks the first layout.
  if (ValidItem(s.keyboardLayouts, s.keyboardLayoutItem))
    line(p + "_keyboardlayout", 's', ItemText(s.keyboardLayouts, s.keyboardLayoutItem));
  line(p + "_fticon_startmenu", 's', YesNo(s.ftIconStartMenu));
  line(p + "_fticon_desktop", 's', YesNo(s.ftIconDesktop));
  line(p + "_fticon_connectionbar", 's', YesNo(s.ftIconConnectionBar));
  line(p + "_printer_startmenu", 's', YesNo(s.printerIconStartMenu));
  line(p + "_printer_desktop", 's', YesNo(s.printerIconDesktop));
  line(p + "_printer_connectionbar", 's', YesNo(s.printerIconConnectionBar));
  line(p + "_CustomRDPoptions", 's', s.customRdpOptions);
  return t;
}

// ---- writing files -----------------------------------------------------------------------

bool WriteRdpFileText(const std::string& path, const std::string& text, bool refuseForeign, std::string& error) {
  std::string target = path;
  // Look at what stands at the path without following a link.
  const int probe = open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe >= 0) {
    struct stat st {};
    const int rc = fstat(probe, &st);
    // errno is saved before close, which can change it.
    const int code = errno;
    close(probe);
    if (rc != 0) {
      error = ErrnoText(code);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (refuseForeign) {
        error = "refused: " + target + " is a symbolic link";
        return false;
      }
      // The user's own link: write the file it names.
      char* real = realpath(target.c_str(), nullptr);
      if (real != nullptr) {
        target = real;
        std::free(real);
        // If the link's target cannot be examined, it is treated as absent and created.
        if (stat(target.c_str(), &st) != 0) st = {};
      } else {
        st = {};  // a dangling link is replaced by the file
      }
    }
    // A zero st_mode means nothing stands at the target, so the checks below apply only to an
    // existing file.
    if (st.st_mode != 0 && !S_ISREG(st.st_mode)) {
      error = "refused: " + target + " is not a regular file";
      return false;
    }
    if (st.st_mode != 0 && refuseForeign && st.st_uid != geteuid()) {
      error = "refused: " + target + " is owned by another user";
      return false;
    }
    // rename needs only a writable folder, so a file the user cannot write is refused here rather
    // than silently replaced.
    if (st.st_mode != 0 && access(target.c_str(), W_OK) != 0) {
      error = ErrnoText(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = ErrnoText(errno);
    return false;
  }

  const std::size_t slash = target.rfind('/');
  // "a.rdp" gives folder ".", "/a.rdp" gives "/", and "/x/a.rdp" gives "/x"; the temporary file
  // lives in that folder so the rename stays on one file system.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) {
    error = "no file name in " + target;
    return false;
  }
  // The new file's name must stay within the length a folder entry may have.
  std::string temp = dir + "/." + base.substr(0, 200) + ".XXXXXX";
  // mkostemp overwrites the XXXXXX in place, so it needs a writable, terminated buffer.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  temp.assign(name.data());
  // The new file, and so the replaced target, is readable and writable by its owner only.
  bool ok = fchmod(fd, 0600) == 0;
  int code = ok ? 0 : errno;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as EIO, so the loop cannot spin forever.
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at a file whose contents were
  // not written out.
  if (ok && fsync(fd) != 0) {
    code = errno;
    ok = false;
  }
  // A close error counts only when nothing failed before, so the first error code is the one
  // reported.
  if (close(fd) != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    code = errno;
    ok = false;
  }
  if (!ok) {
    // On failure the temporary file is removed and the target is left as it was.
    unlink(temp.c_str());
    error = ErrnoText(code);
  }
  return ok;
}
