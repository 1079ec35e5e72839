// The window's settings in the user ini: version, OpenSSL fault counter and
// warning switch, remote-desktop engine, client-update permissions and the
// column widths of five grids. Every call opens the ini anew.
#include "session/window_settings.h"

#include "foundation/branding.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/timestamps.h"
#include "session/gui/grid.h"
#include "session/main_window.h"
#include "session/window_services.h"
#include "session/gui/text.h"
#include "velox/handoff.h"

// Written as a plain integer under "OpenSSL" by WriteAllIniValues and replaced by
// NextOpenSSLBugCounter's result in ReadAllIniValues.
uint8_t OpenSSLBugCounter = 0;
bool TellUserAboutOpenSSLBug = true;

namespace {

constexpr const char* kVersionSection = "Version";
constexpr const char* kOpenSslSection = "OpenSSL";
constexpr const char* kUpdateSection = "Client Update";
constexpr const char* kColumnSection = "Column widths";
constexpr const char* kBugKey = "OpenSSL bug ssl_get_certificate";
constexpr const char* kTellKey = "Tell user about OpenSSL bug ssl_get_certificate";
constexpr const char* kEngineKey = "rdp engine";
constexpr const char* kAcceptKey = "Accept Client Updates from Server";
constexpr const char* kVeloxSection = "Velox";
// Read only: the user sets it by hand, the window never writes it.
constexpr const char* kPlainBuildsKey = "Accept builds over plain tunnel";
constexpr const char* kBeyondHomeKey = "Allow listings beyond home";

std::string YesNo(bool value) { return value ? "yes" : "no"; }

// The comparison ignores ASCII case, so "Yes" and "YES" count; any other text, the empty one
// included, reads as no.
bool IsYes(const std::string& value) { return window_text::LowerAscii(value) == "yes"; }

}  // namespace

// Worked examples: "5" gives 6; "10" gives 11, which passes 10 and falls to 0; "123" is cut to
// "12", becomes 13, then 0; "0", "-3" and "abc" all give 0, and "+4" gives 5.
uint8_t NextOpenSSLBugCounter(const std::string& stored) {
  const auto number = window_text::ParseDecimal(stored.substr(0, 2));
  // A negative count is no count at all.
  int counter = number && *number > 0 ? static_cast<int>(*number) : 0;
  if (counter > 0) ++counter;
  if (counter > 10) counter = 0;
  return static_cast<uint8_t>(counter);
}

// The literal and the separator join with two spaces, so grid "X" and column 3 give "X Column
// width  03"; writer and reader both build keys here, which keeps them matching.
std::string ColumnWidthKey(const std::string& gridName, int column) {
  return gridName + " " + "Column width " + " " + ZeroPad2(column);
}

void WriteColumnWidths(platform::IniFile& ini, const std::string& gridName, const KxStringGrid& grid) {
  for (int c = 0; c < grid.ColCount(); ++c) ini.WriteInteger(kColumnSection, ColumnWidthKey(gridName, c), grid.ColWidth(c));
}

void ReadColumnWidths(const platform::IniFile& ini, const std::string& gridName, KxStringGrid& grid) {
  for (int c = 0; c < grid.ColCount(); ++c) {
    const std::string value = ini.ReadString(kColumnSection, ColumnWidthKey(gridName, c), "");
    // Empty or non-numeric text, and any width outside 11 to 100000, leaves the grid's current
    // width, so "8" and "200000" are both skipped.
    const auto width = window_text::ParseDecimal(value);
    // A width that no screen could show is not a width.
    if (width && *width > 10 && *width <= 100000) grid.SetColWidth(c, static_cast<int>(*width));
  }
}

// Any throw, a failed Save included, skips the rest of the first block and is logged as [1];
// releasing the ini has its own try and is logged as [2].
void Tform_XClient::WriteAllIniValues() {
  const std::string path = DialogSettingsFilePath();
  LogInfo("Begin WriteAllIniValues: " + path);
  std::unique_ptr<platform::IniFile> ini;
  try {
    ini = std::make_unique<platform::IniFile>(path);
    WriteColumnWidths(*ini, "StringGrid_Servers_FarmInfo", *StringGrid_Servers_FarmInfo);
    WriteColumnWidths(*ini, "strg_SSL_ServerCertsUsed", *strg_SSL_ServerCertsUsed);
    WriteColumnWidths(*ini, "strg_SSL_ServerCertsNotUsed", *strg_SSL_ServerCertsNotUsed);
    WriteColumnWidths(*ini, "strg_SSL_ClientCertsUsed", *strg_SSL_ClientCertsUsed);
    WriteColumnWidths(*ini, "strg_SSL_ClientCertsNotUsed", *strg_SSL_ClientCertsNotUsed);
    ini->WriteString(kVersionSection, "Version", kDottedVersion);
    ini->WriteInteger(kOpenSslSection, kBugKey, OpenSSLBugCounter);
    ini->WriteString(kOpenSslSection, kTellKey, YesNo(TellUserAboutOpenSSLBug));
    // Only the second item is stored as 1; the first item, no selection (-1) and any later item
    // all store 0.
    ini->WriteInteger(kOpenSslSection, kEngineKey, cb_RDPbinary->currentIndex() == 1 ? 1 : 0);
    ini->WriteString(kUpdateSection, kAcceptKey, YesNo(AcceptClientUpdates()));
    std::string error;
    // Turning a failed Save into an exception sends its text through the same log line as every
    // other failure.
    if (!ini->Save(&error)) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    LogError(std::string("Exception [1] WriteAllIniValues: ") + e.what());
  }
  try {
    ini.reset();
  } catch (const std::exception& e) {
    LogError(std::string("Exception [2] WriteAllIniValues: ") + e.what());
  }
  LogInfo("End WriteAllIniValues");
}

// Reads stop at the first throw, so every value after it keeps what it had before the call; each
// missing key falls back to the default given beside it.
void Tform_XClient::ReadAllIniValues() {
  const std::string path = DialogSettingsFilePath();
  LogInfo("Begin ReadAllIniValues: " + path);
  std::unique_ptr<platform::IniFile> ini;
  try {
    ini = std::make_unique<platform::IniFile>(path);
    ReadColumnWidths(*ini, "StringGrid_Servers_FarmInfo", *StringGrid_Servers_FarmInfo);
    ReadColumnWidths(*ini, "strg_SSL_ServerCertsUsed", *strg_SSL_ServerCertsUsed);
    ReadColumnWidths(*ini, "strg_SSL_ServerCertsNotUsed", *strg_SSL_ServerCertsNotUsed);
    ReadColumnWidths(*ini, "strg_SSL_ClientCertsUsed", *strg_SSL_ClientCertsUsed);
    ReadColumnWidths(*ini, "strg_SSL_ClientCertsNotUsed", *strg_SSL_ClientCertsNotUsed);
    IniVersion = ini->ReadString(kVersionSection, "Version", "");
    OpenSSLBugCounter = NextOpenSSLBugCounter(ini->ReadString(kOpenSslSection, kBugKey, "0"));
    TellUserAboutOpenSSLBug = IsYes(ini->ReadString(kOpenSslSection, kTellKey, "yes"));
    const auto engine = window_text::ParseDecimal(ini->ReadString(kOpenSslSection, kEngineKey, "0"));
    // Only 0 or 1 selects an item and any other stored value selects the first; the index is set
    // only when the combo box has that many items.
    const int item = engine && (*engine == 0 || *engine == 1) ? static_cast<int>(*engine) : 0;
    if (item < cb_RDPbinary->count()) cb_RDPbinary->setCurrentIndex(item);
    SetAcceptClientUpdates(IsYes(ini->ReadString(kUpdateSection, kAcceptKey, "yes")));
    // Both Velox keys are only read here; when they are absent both switches are set to false.
    SetAcceptBuildsOverPlainTunnel(IsYes(ini->ReadString(kVeloxSection, kPlainBuildsKey, "no")));
    SetAllowListingsBeyondHome(IsYes(ini->ReadString(kVeloxSection, kBeyondHomeKey, "no")));
  } catch (const std::exception& e) {
    LogError(std::string("Exception [1] ReadAllIniValues: ") + e.what());
  }
  try {
    ini.reset();
  } catch (const std::exception& e) {
    LogError(std::string("Exception [2] ReadAllIniValues: ") + e.what());
  }
  LogInfo("End ReadAllIniValues");
}
