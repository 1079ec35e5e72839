#pragma once
// The program's own settings files:
// - "clientsetup.ini" beside the program (section "settings"), placed there by
//   an administrator, read once at start-up and never written;
// - the user ini cAppPrefix + ".ini" in the application data folder, section
//   "dialog settings"; its other sections belong to the main window and stay
//   as they are when this section is written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/names.h"

// ---- clientsetup.ini --------------------------------------------------------------

// Values of section "settings" (defaults until ReadClientSetup finds them).
std::string SetupLanguage();           // "Language": pack file, relative to the program folder
std::string SetupDoSSL();              // "DoSSL": "yes" (any case) installs certificates; default "no"
std::string SetupCertificate();        // "Certificate"
std::string SetupCertInstallOption();  // "Certificate install option": default "merge"
// Section "certificates", "Scramble table": the table shared with whoever
// issues the client certificates (16 comma-separated rows); no built-in
// value. The value is never written to a log.
std::string SetupScrambleTable();
void ResetClientSetup();               // back to the defaults

// Section "packages": the marker and the three key pieces of the packages a
// server pushes (client builds, language packs). A key that ships in the
// program protects nothing, so there is no built-in value: an administrator
// sets them beside the program. Lengths in bytes.
inline constexpr size_t kPackageMarkerLength = 16;  // "Marker"
inline constexpr size_t kPackageKey1Length = 40;    // "Key1"
inline constexpr size_t kPackageKey2Length = 20;    // "Key2"
inline constexpr size_t kPackageKey3Length = 20;    // "Key3"
struct PackageKeySettings {
  std::string marker;
  std::string key1;
  std::string key2;
  std::string key3;
};
// The four values; false (out emptied) while any is missing or of the wrong
// length: every package is then refused.
bool SetupPackageKeys(PackageKeySettings& out);

// Reads programDir + "/clientsetup.ini" and appends message lines (CR LF
// separated, "HH:MM:SS.zzz|I|...") to ClientSetupMessages. A missing key
// keeps its value. The package keys are never written into the messages.
void ReadClientSetup(std::string& ClientSetupMessages,
                     const std::string& programDir = GetProgramDir());

// Every section and key ReadClientSetup reads, as {section, key}.
std::vector<std::pair<std::string, std::string>> ClientSetupKeys();

// ---- User ini, section "dialog settings" ---------------------------------------------

// Values of the section; GUI thread only. These are the values before reading.
extern std::string DialogFontName;             // "font name"
extern int32_t DialogFontSize;                 // "font size" (0)
extern bool UseIniFontSetting;                 // "use the fontsetting from this ini file" (false)
extern bool QueryOSForVersions;                // "query OS and files for versions" (true)
extern bool MultipleConnections;               // "Client does multiple connections" (false)
extern std::string MultipleConnectionsFolder;  // "Client does multiple connections folder"
extern std::string LastConnectionChosen;       // "Last Connection chosen"
extern std::string RdesktopKeymapFolder;       // "rdesktop keymap folder"
extern std::string XfreerdpKeymapFolder;       // "xfreerdp keymap folder"
void ResetDialogSettings();                    // back to the values before reading

// What the main window lends to the section while it exists. Without hooks
// installed (no main window) reading and writing do nothing.
struct DialogSettingsHooks {
  // The window's current font, written as "font name" / "font size";
  // unset: DialogFontName / DialogFontSize are written.
  std::function<std::string()> fontName;
  std::function<int32_t()> fontSize;
  // Keymap folder tests and searches; a folder that fails its test is
  // replaced by the search result. Unset: the folder is kept.
  std::function<bool(const std::string&)> isRdesktopKeymapsFolder;
  std::function<std::string()> findRdesktopKeymaps;
  std::function<bool(const std::string&)> isFreerdpKeymapsFolder;
  std::function<std::string()> findFreerdpKeymaps;
  // Folder of the user ini; empty: GetAppDataDir().
  std::string appDataDir;
};
void InstallDialogSettingsHooks(DialogSettingsHooks hooks);
void RemoveDialogSettingsHooks();

// cAppPrefix + ".ini".
std::string DialogSettingsFileName();
// The user ini: the application data folder + DialogSettingsFileName().
std::string DialogSettingsFilePath();

// Reads the section; failures are logged ("Read Dialog setting: ...").
void ReadDialogSettings();
// Writes all nine keys of the section and saves the file; failures are
// logged ("Write Dialog setting: ...").
void WriteDialogSettings();

bool GetMultipleConnectionsSetting(std::string& folder);
// Sets both values and writes the section at once.
void SetMultipleConnectionsSetting(bool multiple, const std::string& folder);
void GetLastConnectionChosen(std::string& connection);
// Sets the value and writes the section at once.
void SetLastConnectionChosen(const std::string& connection);
