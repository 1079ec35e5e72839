#pragma once
// Connection files (".rdp"): the file format without any window.
//
// A file is one "key:type:value" line per setting. Keys are compared with
// ASCII letters upper-cased only; values are byte strings taken as they
// stand (the scrambled password holds blanks and '"#%&'). The program's own
// keys begin with the file prefix ("qor_veloxport"), so a file written under
// one prefix is not recognised under another.
//
// RdpSettings holds what a file carries in the terms of the main window
// (item numbers of its combo boxes, texts, check marks). ApplyRdpLines lays a
// file over the settings with each key's read rule (many keys leave the
// setting alone when absent); RdpSettingsToText writes all keys in their fixed
// order. Nothing here touches Qt, so the reader can be fed any bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

// Largest connection file that is read; a longer one is refused.
inline constexpr std::size_t kMaxRdpFileSize = 1 << 20;

// ---- texts ------------------------------------------------------------------

// Keys and names are matched without regard to ASCII letter case.
using platform::SameTextAscii;
using platform::UpperAscii;

// ---- lines ------------------------------------------------------------------

// File bytes to trimmed lines (split at LF; a CR before it goes with the
// trim). A final line without LF counts; an empty file gives no line. A
// leading UTF-8 byte-order mark is skipped.
std::vector<std::string> SplitRdpLines(std::string_view bytes);

// Reads a whole regular file of at most kMaxRdpFileSize bytes. False with a
// reason in `error` (missing, a folder or device, too large, read error).
bool ReadRdpFileBytes(const std::string& path, std::string& bytes, std::string& error);

// The value of the last line that begins with `key` (ASCII case ignored):
// the rest of that line behind the key, one separator, the type letter and
// one more separator, whatever those three hold.
bool FindRdpValue(const std::vector<std::string>& lines, const std::string& key, std::string& value);

// Appends one line and its line end.
void WriteRdpLine(std::string& text, const std::string& line);

// ---- names --------------------------------------------------------------------

// Removes a trailing ".rdp" (any case) from a text longer than four bytes.
std::string StripRdpExtension(const std::string& name);
// StripRdpExtension, then ".rdp".
std::string AddRdpExtension(const std::string& name);
// The path with the extension of its file name replaced by "." + listName
// (appended when the file name has none): the farm list of a connection.
std::string ReplaceRdpExtension(const std::string& path, const std::string& listName);
// Which file a read name stands for: a name holding "/" or "\" unchanged;
// a bare name in dataDir, else in homeDir, else the dataDir path.
std::string ResolveRdpReadName(const std::string& name, const std::string& dataDir, const std::string& homeDir);
// A relative path taken from `base` (the program's working folder).
std::string AbsoluteRdpPath(const std::string& path, const std::string& base);
// A regular file (or a link to one) exists at the path.
bool RdpFileExists(const std::string& path);

// ---- read rules of single keys ---------------------------------------------------

// cb_Desktopsize items 0..4 and their sizes; other sizes are item 7.
inline constexpr int kDesktopSizeFullScreenTaskbar = 5;
inline constexpr int kDesktopSizeFullScreen = 6;
inline constexpr int kDesktopSizeCustom = 7;
int DesktopSizeItemFor(uint16_t width, uint16_t height);
bool DesktopSizeOfItem(int item, uint16_t& width, uint16_t& height);
// "desktopwidth"/"desktopheight": digits only, 1..20480; else `fallback`.
uint16_t ReadDesktopDimension(bool found, const std::string& value, uint16_t fallback);
// "_rdesktopfullscreenworkaround": digits 0..20 taken, larger 1, absent 1,
// anything else 0.
uint8_t ReadFullScreenWorkaround(bool found, const std::string& value);
// Colour depth in bits of cb_Colors items 0..4; -1 for another item.
int ColorDepthOfItem(int item);
int ColorItemOfDepth(const std::string& value);  // -1 when not one of them
// The item whose text equals `text`, ASCII case ignored; -1 for none.
int FindItemNoCase(const std::vector<std::string>& items, const std::string& text);

// ---- password field ---------------------------------------------------------------

// The "password 51" value: the prefix and the password, scrambled under the
// login name, as printable text.
std::string EncodeRdpPassword(const std::string& password, const std::string& prefix, const std::string& login);
// The password of a field, true when it unscrambles to the prefix followed by
// the password; otherwise `password` is empty (another user's file, damage).
bool DecodeRdpPassword(const std::string& value, const std::string& prefix, const std::string& login,
                       std::string& password);

// ---- whole settings -------------------------------------------------------------------

struct RdpSettings {
  // Item numbers are -1 when none is chosen.
  int desktopSizeItem = -1;      // cb_Desktopsize
  uint16_t desktopWidth = 800;   // DesktopWidth
  uint16_t desktopHeight = 600;  // DesktopHeight
  int colorsItem = -1;           // cb_Colors
  int windowsKeysItem = -1;      // cbx_WindowsKeys
  int soundItem = -1;            // cbx_Sound
  bool displayConnectionBar = false;
  bool connectDiskDrives = false;
  bool connectPrinters = false;
  std::string host;              // Edit_Host_Auth
  std::string farmVeloxPort;     // FarmVeloxPort
  std::string userName;          // Edit_UserName_Auth
  std::string domain;            // Edit_Domain_Auth
  bool saveMyPassword = false;
  std::string password;          // Edit_Password_Auth
  bool hideSettings = false;
  bool fullScreenAllMonitors = false;
  uint8_t fullScreenWorkaround = 1;
  bool doVelox = false;
  int printerOptionItem = -1;    // cbx_PSPDFPrinterFilesSelect
  bool doSSLGateway = false;
  bool doLoadBalancing = false;
  bool doAskLoadBalancingHostname = false;
  std::vector<std::string> certItems;        // cbx_SelectCert
  int certItem = -1;
  std::vector<std::string> printerItems;     // cbx_LocalPrinters
  int printerItem = -1;
  // The printer name the file named: written back while no printer list
  // could be read, so a print system that is down for a while does not
  // erase the choice.
  std::string preferredPrinter;
  std::vector<std::string> printer1Items;    // cbx_LocalPrinters1
  int printer1Item = -1;
  int performanceItem = -1;      // cb_Performance
  int rdpBinaryItem = -1;        // cb_RDPbinary: 0 rdesktop, 1 xfreerdp
  std::vector<std::string> keyboardLayouts;  // cbx_KeyboardLayout
  int keyboardLayoutItem = -1;
  std::string keyboardLayoutRead;  // the layout a read file names, listed or not (read only)
  bool ftIconStartMenu = false;
  bool ftIconDesktop = false;
  bool ftIconConnectionBar = false;
  bool printerIconStartMenu = false;
  bool printerIconDesktop = false;
  bool printerIconConnectionBar = false;
  std::string customRdpOptions;  // edit_CustomRDPoptions

  // Only written: the farm's server and domain under load balancing.
  std::string farmAddress, farmRdpPort;
  std::string farmDomain;        // caption of label_value_Domain_FarmInfo ("..." for none)
  std::string farmName;          // the farm name a tunnel reported
};

struct RdpReadContext {
  std::string prefix;  // cAppPrefix
  std::string login;   // the scrambler's key
  // While cb_DoSSLGateway is disabled the file cannot switch the gateway on.
  bool sslGatewayEnabled = true;
  // The keyboard layouts of an engine (0 rdesktop, 1 xfreerdp), asked for
  // once the engine is known; unset keeps the list as it is.
  std::function<std::vector<std::string>(int engine)> keyboardLayoutsFor;
};

// Applies the lines of a file to the settings in the order the keys depend
// on each other ("savemypassword" before "password 51", "_rdpbinary" before
// "_keyboardlayout"). No line at all changes nothing.
void ApplyRdpLines(const std::vector<std::string>& lines, RdpSettings& s, const RdpReadContext& ctx);

// The file text of the settings: every key in its fixed order, LF line ends,
// no byte-order mark. With saveMyPassword off the password field holds the
// scrambled prefix alone, so the password is never stored unasked.
std::string RdpSettingsToText(const RdpSettings& s, const std::string& prefix, const std::string& login);

// ---- writing files -----------------------------------------------------------------------

// Writes `text` to `path` through a new file in the same folder (mode 0600)
// that is renamed over the old one, so a failed write leaves the old file
// whole. A link at `path` is followed to its file, except with
// `refuseForeign` (a shared folder such as the temp folder): then a link, a
// file owned by another user or anything but a regular file is refused.
// A file the user may not write is refused as a plain rewrite would be.
// False with a reason in `error`.
bool WriteRdpFileText(const std::string& path, const std::string& text, bool refuseForeign, std::string& error);
