/*
 * Holds two groups of settings. The installation settings come from clientsetup.ini in the program
 * folder: ReadClientSetup fills a process-wide record guarded by one mutex, which the Setup
 * accessors copy out, and it reports each step as message lines. The dialog settings live in the
 * exported globals and are read from and written to the prefix ini in the application data folder,
 * but only while DialogSettingsHooks are installed. The two setters save that file at once.
 * ResetClientSetup and ResetDialogSettings put the defaults back.
 */
#include "foundation/settings.h"

#include <sys/stat.h>

#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "foundation/log.h"
#include "foundation/utils.h"
#include "platform/file_status.h"
#include "platform/ini_file.h"
#include "platform/text.h"

// ---- clientsetup.ini --------------------------------------------------------------

namespace {

using platform::LowerAscii;

// Defaults that stand when a key is missing: SSL off and the "merge" install option. The other
// texts start empty.
struct ClientSetupValues {
  std::string language;
  std::string doSsl = "no";
  std::string certificate;
  std::string certInstallOption = "merge";
  PackageKeySettings packages;
  std::string scrambleTable;
};

// Ties each key of the packages section to its field and to the exact length a usable value must
// have.
struct PackageKey {
  const char* key;
  std::string PackageKeySettings::*field;
  size_t length;
};
// The four keys, in the order they are read, reported and listed by ClientSetupKeys.
const PackageKey kPackageKeys[] = {
    {"Marker", &PackageKeySettings::marker, kPackageMarkerLength},
    {"Key1", &PackageKeySettings::key1, kPackageKey1Length},
    {"Key2", &PackageKeySettings::key2, kPackageKey2Length},
    {"Key3", &PackageKeySettings::key3, kPackageKey3Length},
};

constexpr const char* kPackagesSection = "packages";

// Section "settings".
struct SettingsKey {
  const char* key;
  std::string ClientSetupValues::*field;
};
const SettingsKey kSettingsKeys[] = {
    {"Language", &ClientSetupValues::language},
    {"DoSSL", &ClientSetupValues::doSsl},
    {"Certificate", &ClientSetupValues::certificate},
    {"Certificate install option", &ClientSetupValues::certInstallOption},
};
constexpr const char* kSettingsSection = "settings";
constexpr const char* kCertificatesSection = "certificates";
constexpr const char* kScrambleTable = "Scramble table";

// Usable only when every key has exactly its required length.
bool PackageKeysComplete(const PackageKeySettings& p) {
  for (const PackageKey& k : kPackageKeys)
    if ((p.*k.field).size() != k.length) return false;
  return true;
}

// The values are secrets: the messages say only whether each is usable.
void ReadPackageKeys(const platform::IniFile& ini, PackageKeySettings& p, std::string& messages) {
  // Without a packages section, the checks below run only when the held values are already
  // complete, for example from an earlier read. Otherwise a single info line ends the step.
  if (!ini.SectionExists(kPackagesSection) && !PackageKeysComplete(p)) {
    // Not every installation takes packages from its servers.
    AppendMsgLine(messages, MsgPrefixInfo() + "Setup packages not set: pushed packages will be refused");
    return;
  }
  for (const PackageKey& k : kPackageKeys) {
    std::string& value = p.*k.field;
    // A key absent from the file keeps the value already held.
    if (ini.ValueExists(kPackagesSection, k.key)) value = ini.ReadString(kPackagesSection, k.key, value);
    if (value.empty()) {
      AppendMsgLine(messages, MsgPrefixWarning() + "Setup packages " + k.key + " not set");
    } else if (value.size() != k.length) {
      AppendMsgLine(messages, MsgPrefixWarning() + "Setup packages " + k.key + " has " +
                                  std::to_string(value.size()) + " characters instead of " +
                                  std::to_string(k.length));
    }
  }
  // The closing line judges all keys together, after the per-key warnings.
  if (PackageKeysComplete(p))
    AppendMsgLine(messages, MsgPrefixInfo() + "Setup packages: keys set");
  else
    AppendMsgLine(messages, MsgPrefixWarning() + "Setup packages: pushed packages will be refused");
}

// Set once at start-up, read later from the window and the certificate code.
std::mutex& SetupLock() {
  static std::mutex m;
  return m;
}
// Never destroyed: tunnel threads read the package keys until the
// program's way out has stopped them.
ClientSetupValues& Setup() {
  static auto* v = new ClientSetupValues;
  return *v;
}

// Copies the field under the lock, so a reader never sees a value while ReadClientSetup is
// assigning it.
std::string GetSetup(std::string ClientSetupValues::*field) {
  std::lock_guard<std::mutex> g(SetupLock());
  return Setup().*field;
}

using platform::Exists;

}  // namespace

std::string SetupLanguage() { return GetSetup(&ClientSetupValues::language); }
std::string SetupDoSSL() { return GetSetup(&ClientSetupValues::doSsl); }
std::string SetupCertificate() { return GetSetup(&ClientSetupValues::certificate); }
std::string SetupCertInstallOption() { return GetSetup(&ClientSetupValues::certInstallOption); }
std::string SetupScrambleTable() { return GetSetup(&ClientSetupValues::scrambleTable); }

// Hands out the keys only as a complete set. Otherwise out is cleared, so no caller gets part of
// them.
bool SetupPackageKeys(PackageKeySettings& out) {
  std::lock_guard<std::mutex> g(SetupLock());
  if (!PackageKeysComplete(Setup().packages)) {
    out = PackageKeySettings{};
    return false;
  }
  out = Setup().packages;
  return true;
}

void ResetClientSetup() {
  std::lock_guard<std::mutex> g(SetupLock());
  Setup() = ClientSetupValues{};
}

// A missing or unreadable file leaves the held values as they are and adds one line. Exceptions
// from the ini reader are caught and reported. Keys absent from the file keep the defaults, or
// whatever an earlier read left.
void ReadClientSetup(std::string& ClientSetupMessages, const std::string& programDir) {
  const std::string path = AddPathDelimiter(programDir) + GetClientSetupIniName();
  try {
    if (!Exists(path)) {
      AppendMsgLine(ClientSetupMessages, MsgPrefixWarning() + "Setup file not found: " + path);
      return;
    }
    platform::IniFile ini(path);
    if (ini.ReadFailed()) {
      AppendMsgLine(ClientSetupMessages, MsgPrefixError() + "Setup file can not be read: " + path);
      return;
    }
    AppendMsgLine(ClientSetupMessages, MsgPrefixInfo() + "Setup file: " + path);
    // The lock is taken only for the updates, and ReadPackageKeys runs inside it. ReadPackageKeys
    // must therefore not call SetupLock, because std::mutex is not recursive.
    std::lock_guard<std::mutex> g(SetupLock());
    for (const SettingsKey& k : kSettingsKeys) {
      std::string& value = Setup().*k.field;
      if (ini.ValueExists(kSettingsSection, k.key)) {
        value = ini.ReadString(kSettingsSection, k.key, value);
        AppendMsgLine(ClientSetupMessages, MsgPrefixInfo() + "Setup " + k.key + ": " + value);
      } else {
        AppendMsgLine(ClientSetupMessages,
                      MsgPrefixInfo() + "Setup " + k.key + " not set, using: " + value);
      }
    }
    ReadPackageKeys(ini, Setup().packages, ClientSetupMessages);
    // A shared constant of the certificate issuer: only whether it is there
    // goes to the log.
    if (ini.ValueExists(kCertificatesSection, kScrambleTable))
      Setup().scrambleTable = ini.ReadString(kCertificatesSection, kScrambleTable, "");
    AppendMsgLine(ClientSetupMessages, MsgPrefixInfo() + "Setup " + kScrambleTable +
                                           (Setup().scrambleTable.empty() ? " not set" : " set"));
  } catch (const std::exception& e) {
    AppendMsgLine(ClientSetupMessages, MsgPrefixError() + "Excp ReadClientSetup: " + e.what());
  }
}

// Nine pairs: the four settings keys, the scramble table, then the four package keys, each with
// its section name.
std::vector<std::pair<std::string, std::string>> ClientSetupKeys() {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const SettingsKey& k : kSettingsKeys) keys.emplace_back(kSettingsSection, k.key);
  keys.emplace_back(kCertificatesSection, kScrambleTable);
  for (const PackageKey& k : kPackageKeys) keys.emplace_back(kPackagesSection, k.key);
  return keys;
}

// ---- dialog settings ------------------------------------------------------------------

std::string DialogFontName;
int32_t DialogFontSize = 0;
bool UseIniFontSetting = false;
bool QueryOSForVersions = true;
bool MultipleConnections = false;
std::string MultipleConnectionsFolder;
std::string LastConnectionChosen;
std::string RdesktopKeymapFolder;
std::string XfreerdpKeymapFolder;

namespace {

// Section of the per-user ini. Its key texts are spelled out in ReadDialogSettings and
// WriteDialogSettings and must match between the two.
constexpr const char* kDialogSection = "dialog settings";

// Never destroyed: tunnel threads find the dialog settings file through it.
std::optional<DialogSettingsHooks>& Hooks() {
  static auto* h = new std::optional<DialogSettingsHooks>;
  return *h;
}

// An empty appDataDir in the hooks means the standard application data folder.
std::string AppDataDirOf(const DialogSettingsHooks& h) {
  return h.appDataDir.empty() ? GetAppDataDir() : h.appDataDir;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

// Tests the stored folder and searches for one when the test fails.
void CheckKeymapFolder(std::string& folder, const std::function<bool(const std::string&)>& valid,
                       const std::function<std::string()>& find) {
  // Skipped when either hook is missing, so without keymap hooks the stored folder stays
  // unchecked.
  if (valid && find && !valid(folder)) folder = find();
}

}  // namespace

// Defaults for a fresh start. ReadDialogSettings changes only what the file names, so these stay
// in place for missing keys.
void ResetDialogSettings() {
  DialogFontName.clear();
  DialogFontSize = 0;
  UseIniFontSetting = false;
  QueryOSForVersions = true;
  MultipleConnections = false;
  MultipleConnectionsFolder.clear();
  LastConnectionChosen.clear();
  RdesktopKeymapFolder.clear();
  XfreerdpKeymapFolder.clear();
}

// Reading and writing the dialog settings do nothing until hooks are installed, and removing them
// stops both again.
void InstallDialogSettingsHooks(DialogSettingsHooks hooks) { Hooks() = std::move(hooks); }
void RemoveDialogSettingsHooks() { Hooks().reset(); }

std::string DialogSettingsFileName() { return GetAppPrefix() + ".ini"; }

// Works with or without hooks, falling back to the standard folder.
std::string DialogSettingsFilePath() {
  std::string folder = Hooks() ? AppDataDirOf(*Hooks()) : GetAppDataDir();
  return AddPathDelimiter(folder) + DialogSettingsFileName();
}

void ReadDialogSettings() {
  if (!Hooks()) return;
  const DialogSettingsHooks& h = *Hooks();
  try {
    const std::string path = DialogSettingsFilePath();
    platform::IniFile ini(path);
    // A missing file is an empty ini; one that cannot be read is an error.
    if (ini.ReadFailed()) {
      LogError("Read Dialog setting: can not read " + path);
      return;
    }
    // Each key is applied only when present, so a missing key keeps the current value.
    auto has = [&](const char* key) { return ini.ValueExists(kDialogSection, key); };
    auto text = [&](const char* key, const std::string& def) {
      return ini.ReadString(kDialogSection, key, def);
    };
    if (has("font name")) DialogFontName = text("font name", DialogFontName);
    if (has("font size")) {
      // A value that is not a 32-bit number changes nothing.
      int64_t size = ini.ReadInteger(kDialogSection, "font size", DialogFontSize);
      if (size >= std::numeric_limits<int32_t>::min() && size <= std::numeric_limits<int32_t>::max())
        DialogFontSize = int32_t(size);
    }
    // Flags compare lower-cased text. "Yes" sets UseIniFontSetting, while QueryOSForVersions stays
    // on for every value except "no".
    if (has("use the fontsetting from this ini file"))
      UseIniFontSetting = LowerAscii(text("use the fontsetting from this ini file", "")) == "yes";
    if (has("query OS and files for versions"))
      QueryOSForVersions = LowerAscii(text("query OS and files for versions", "")) != "no";
    if (has("Client does multiple connections"))
      MultipleConnections = LowerAscii(text("Client does multiple connections", "")) == "yes";
    if (has("Client does multiple connections folder"))
      MultipleConnectionsFolder = text("Client does multiple connections folder", AppDataDirOf(h));
    if (has("Last Connection chosen"))
      LastConnectionChosen = text("Last Connection chosen", LastConnectionChosen);
    if (has("rdesktop keymap folder"))
      RdesktopKeymapFolder = text("rdesktop keymap folder", RdesktopKeymapFolder);
    // The check runs whether or not the file named a folder, so a folder that was never set can be
    // filled by the search.
    CheckKeymapFolder(RdesktopKeymapFolder, h.isRdesktopKeymapsFolder, h.findRdesktopKeymaps);
    if (has("xfreerdp keymap folder"))
      XfreerdpKeymapFolder = text("xfreerdp keymap folder", XfreerdpKeymapFolder);
    CheckKeymapFolder(XfreerdpKeymapFolder, h.isFreerdpKeymapsFolder, h.findFreerdpKeymaps);
  } catch (const std::exception& e) {
    LogError(std::string("Read Dialog setting: ") + e.what());
  }
}

void WriteDialogSettings() {
  if (!Hooks()) return;
  const DialogSettingsHooks& h = *Hooks();
  try {
    platform::IniFile ini(DialogSettingsFilePath());
    // Font name and size come from the hooks when they are given, else from the globals. The other
    // values are written as held.
    ini.WriteString(kDialogSection, "font name", h.fontName ? h.fontName() : DialogFontName);
    ini.WriteInteger(kDialogSection, "font size", h.fontSize ? h.fontSize() : DialogFontSize);
    ini.WriteString(kDialogSection, "query OS and files for versions", YesNo(QueryOSForVersions));
    ini.WriteString(kDialogSection, "Client does multiple connections", YesNo(MultipleConnections));
    ini.WriteString(kDialogSection, "Client does multiple connections folder", MultipleConnectionsFolder);
    ini.WriteString(kDialogSection, "Last Connection chosen", LastConnectionChosen);
    ini.WriteString(kDialogSection, "rdesktop keymap folder", RdesktopKeymapFolder);
    ini.WriteString(kDialogSection, "xfreerdp keymap folder", XfreerdpKeymapFolder);
    ini.WriteString(kDialogSection, "use the fontsetting from this ini file", YesNo(UseIniFontSetting));
    std::string error;
    // Nothing reaches disk until Save. A failure is logged, never thrown.
    if (!ini.Save(&error)) LogError("Write Dialog setting: " + error);
  } catch (const std::exception& e) {
    LogError(std::string("Write Dialog setting: ") + e.what());
  }
}

// Reports the globals as last read or set; the file is not read here.
bool GetMultipleConnectionsSetting(std::string& folder) {
  folder = MultipleConnectionsFolder;
  return MultipleConnections;
}

// Saves at once. With no hooks installed, only the globals change.
void SetMultipleConnectionsSetting(bool multiple, const std::string& folder) {
  MultipleConnections = multiple;
  MultipleConnectionsFolder = folder;
  WriteDialogSettings();
}

void GetLastConnectionChosen(std::string& connection) { connection = LastConnectionChosen; }

// Also saves at once, writing every dialog key, not only this one.
void SetLastConnectionChosen(const std::string& connection) {
  LastConnectionChosen = connection;
  WriteDialogSettings();
}
