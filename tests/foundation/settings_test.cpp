/*
 * Tests two settings readers through their public functions. The client setup reader fills
 * process-wide values from clientsetup.ini in a given folder and appends fixed-width lines to a
 * message string the caller owns. The dialog settings code reads and writes a "[dialog settings]"
 * section in an ini file named after the app prefix. Both keep their values in globals, not
 * objects, so each fixture resets them in SetUp and TearDown. The dialog tests pass fake keymap
 * checks, fake searches and an app data folder through DialogSettingsHooks, and they install these
 * hooks before reading or writing.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/branding.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "platform/ini_file.h"

namespace {

// ---- clientsetup.ini ----------------------------------------------------------------

class SettingsClientSetupTest : public ::testing::Test {
 protected:
  // Reset runs at both ends, so each test starts from the built-in values (DoSSL "no", install
  // option "merge", the rest empty) and leaves nothing behind for the next test.
  void SetUp() override { ResetClientSetup(); }
  void TearDown() override { ResetClientSetup(); }
  // A fresh temporary folder for each test, where the test writes its clientsetup.ini.
  kxtest::TempDir dir_;
};

// Lines of a message text joined with CR LF.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // The loop always pushes at least one piece, so an empty text gives one empty line, and "a\r\nb"
  // gives "a" then "b".
  while (true) {
    size_t e = text.find("\r\n", at);
    out.push_back(text.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    // Steps over both characters of the separator.
    at = e + 2;
  }
  return out;
}

// A missing file leaves every default in place and adds a warning line (marked "|W|") that names
// the full path that was tried.
TEST_F(SettingsClientSetupTest, MissingFileKeepsDefaultsAndSaysSo) {
  std::string messages;
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupLanguage(), "");
  EXPECT_EQ(SetupDoSSL(), "no");
  EXPECT_EQ(SetupCertificate(), "");
  EXPECT_EQ(SetupCertInstallOption(), "merge");
  EXPECT_NE(messages.find("|W|"), std::string::npos);
  EXPECT_NE(messages.find(dir_.path() + "/clientsetup.ini"), std::string::npos);
}

// Only the [Settings] section counts, so Language under [other] is ignored. Section and key names
// match in any case, so "language" is found. CR LF line ends are accepted.
TEST_F(SettingsClientSetupTest, ReadsTheFourKeysOfSectionSettings) {
  dir_.write("clientsetup.ini",
             "; installed by the administrator\r\n"
             "[other]\r\n"
             "Language=wrong.utf.lang\r\n"
             "[Settings]\r\n"
             "language=de.utf.lang\r\n"
             "DoSSL=YES\r\n"
             "Certificate=acme\r\n"
             "Certificate install option=replace\r\n");
  // The text starts non-empty to show that reading appends lines instead of replacing the text.
  std::string messages = "earlier line";
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupLanguage(), "de.utf.lang");
  EXPECT_EQ(SetupDoSSL(), "YES");  // kept as written; callers compare without case
  EXPECT_EQ(SetupCertificate(), "acme");
  EXPECT_EQ(SetupCertInstallOption(), "replace");

  // Every appended line must have a fixed-width prefix: ':' as its third character and the info
  // marker "|I|" at offset 12. The first piece stays the caller's own text.
  std::vector<std::string> lines = SplitCrLf(messages);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GE(lines[i].size(), 15u);
    EXPECT_EQ(lines[i][2], ':');
    EXPECT_EQ(lines[i].substr(12, 3), "|I|");
  }
  // The language value itself is logged, unlike the secret values tested further down.
  EXPECT_NE(messages.find("de.utf.lang"), std::string::npos);
}

// A read overwrites only the keys the file contains. LF-only line ends and a lowercase section
// name are accepted.
TEST_F(SettingsClientSetupTest, MissingKeysKeepTheirValues) {
  dir_.write("clientsetup.ini", "[settings]\nDoSSL=yes\n");
  std::string messages;
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupDoSSL(), "yes");
  EXPECT_EQ(SetupCertInstallOption(), "merge");
  EXPECT_EQ(SetupLanguage(), "");

  // The second file lacks DoSSL, so the value from the first read must survive.
  dir_.write("clientsetup.ini", "[settings]\nLanguage=fr.utf.lang\n");
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupLanguage(), "fr.utf.lang");
  EXPECT_EQ(SetupDoSSL(), "yes");  // from the earlier read
}

// The scramble table is read from section [Certificates] and has no default. The log says only
// that it was set.
TEST_F(SettingsClientSetupTest, ScrambleTableIsReadButNeverLogged) {
  EXPECT_EQ(SetupScrambleTable(), "");  // no built-in table
  const std::string table = "fedcba9876543210,1032547698badcfe";
  dir_.write("clientsetup.ini", "[settings]\nDoSSL=yes\n[Certificates]\nscramble table=" + table + "\n");
  std::string messages;
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupScrambleTable(), table);
  EXPECT_NE(messages.find("Setup Scramble table set"), std::string::npos);
  // Finding any fragment of the value would mean the table reached the messages.
  EXPECT_EQ(messages.find("fedcba"), std::string::npos);

  // This file has no [Certificates] section, so it shows what happens when the key is absent.
  dir_.write("clientsetup.ini", "[settings]\nDoSSL=no\n");
  messages.clear();
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupScrambleTable(), table);  // a missing key keeps its value
  ResetClientSetup();
  EXPECT_EQ(SetupScrambleTable(), "");
}

// The file the build puts beside the program explains every section and key
// the program reads, and reads without a warning.
TEST_F(SettingsClientSetupTest, TheShippedFileNamesEveryKeyItReads) {
  // Reads the ini file kept in the app folder, found relative to the test data folder.
  const std::string shipped = kxtest::ReadFile(std::string(KX_TEST_DATA_DIR) + "/../../app/clientsetup.ini");
  ASSERT_FALSE(shipped.empty());
  std::string comments;
  std::istringstream lines(shipped);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == ';') comments += line + "\n";
  const auto keys = ClientSetupKeys();
  // ClientSetupKeys lists every section/key pair the reader uses. Each pair must be documented in
  // a ';' comment line, as "[section]" and as ";   key: " with three blanks.
  EXPECT_EQ(keys.size(), 9u);
  for (const auto& [section, key] : keys) {
    EXPECT_NE(comments.find("[" + section + "]"), std::string::npos) << section;
    EXPECT_NE(comments.find(";   " + key + ": "), std::string::npos) << section << " " << key;
  }
  // The documented file must then read without any warning or error line.
  dir_.write("clientsetup.ini", shipped);
  std::string messages;
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(messages.find("|W|"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("|E|"), std::string::npos) << messages;
}

TEST_F(SettingsClientSetupTest, UnreadableFileKeepsDefaults) {
  ::mkdir(dir_.file("clientsetup.ini").c_str(), 0700);  // a folder in its place
  std::string messages;
  ReadClientSetup(messages, dir_.path());
  EXPECT_EQ(SetupDoSSL(), "no");
  EXPECT_NE(messages.find("|E|"), std::string::npos);
}

// The package keys have no built-in value and never reach the messages.
TEST_F(SettingsClientSetupTest, PackageKeysAreUsableOnlyWhenAllFourFit) {
  // Each piece has a fixed length: the marker 16 characters, key1 40, key2 and key3 20 each. The
  // later warning shows that the length is checked.
  const std::string marker = "m-of-sixteen-chr";
  const std::string key1 = std::string(40, 'a');
  const std::string key2 = "secret-piece-two-020";
  const std::string key3 = "secret-piece-three-3";
  // Before any read, the call returns false and clears the output, overwriting the stale marker.
  PackageKeySettings keys;
  keys.marker = "stale";
  EXPECT_FALSE(SetupPackageKeys(keys));
  EXPECT_EQ(keys.marker, "");

  // The four pieces live in section [Packages].
  dir_.write("clientsetup.ini", "[Packages]\nmarker=" + marker + "\nKey1=" + key1 + "\nKey2=" + key2 +
                                    "\nKey3=" + key3 + "\n");
  std::string messages;
  ReadClientSetup(messages, dir_.path());
  // With all four pieces present and of the right length, the call copies them out and returns
  // true. The messages only say that the keys are set.
  ASSERT_TRUE(SetupPackageKeys(keys));
  EXPECT_EQ(keys.marker, marker);
  EXPECT_EQ(keys.key1, key1);
  EXPECT_EQ(keys.key2, key2);
  EXPECT_EQ(keys.key3, key3);
  EXPECT_NE(messages.find("Setup packages: keys set"), std::string::npos);
  // No piece may appear anywhere in the messages.
  for (const std::string& secret : {marker, key1, key2, key3})
    EXPECT_EQ(messages.find(secret), std::string::npos) << messages;

  // One piece of the wrong length makes all of them unusable.
  dir_.write("clientsetup.ini", "[packages]\nKey2=" + key2 + "!\n");
  // This file holds only Key2, under a lowercase section, and it is 21 characters long. That
  // length makes the set unusable and produces two warnings, neither of which shows the value.
  messages.clear();
  ReadClientSetup(messages, dir_.path());
  // A false result clears every field of the output, so key1 is empty even though it was read
  // earlier.
  EXPECT_FALSE(SetupPackageKeys(keys));
  EXPECT_EQ(keys.key1, "");
  EXPECT_NE(messages.find("|W|Setup packages Key2 has 21 characters instead of 20"), std::string::npos) << messages;
  EXPECT_NE(messages.find("|W|Setup packages: pushed packages will be refused"), std::string::npos);
  EXPECT_EQ(messages.find(key2), std::string::npos);

  // After a reset there are no pieces at all, so the call fails again.
  ResetClientSetup();
  EXPECT_FALSE(SetupPackageKeys(keys));
}

// ---- dialog settings ------------------------------------------------------------------

const char* const kSection = "dialog settings";

// Fixture for the dialog settings. The keymap checks and searches are replaced by lambdas, and the
// app data folder points at a temporary folder.
class SettingsDialogTest : public ::testing::Test {
 protected:
  // Branding is reset so the default prefix gives the name qor.ini. The hooks are only prepared
  // here, and each test installs them when it wants reading or writing to take effect.
  void SetUp() override {
    ResetBranding();
    ResetDialogSettings();
    hooks_.appDataDir = dir_.path();
    // The rdesktop check and search count their calls, so tests can see whether a stored folder
    // was checked or a search ran. Only "/valid/..." passes a check, and a search always returns
    // "/found/...".
    hooks_.isRdesktopKeymapsFolder = [this](const std::string& f) {
      ++rdesktopTests_;
      return f == "/valid/rdesktop";
    };
    hooks_.findRdesktopKeymaps = [this] {
      ++rdesktopSearches_;
      return std::string("/found/rdesktop");
    };
    hooks_.isFreerdpKeymapsFolder = [](const std::string& f) { return f == "/valid/xfreerdp"; };
    hooks_.findFreerdpKeymaps = [] { return std::string("/found/xfreerdp"); };
  }
  // Hooks are removed before the values are reset. After that, the log list sink is detached and
  // any main log file set by InstallLog is taken back.
  void TearDown() override {
    RemoveDialogSettingsHooks();
    ResetDialogSettings();
    ResetBranding();
    SetLogListSink(nullptr);
    // SetMainLogFile hands back the previous file, so this is where it gets stopped.
    std::unique_ptr<TLogFile> log = SetMainLogFile(nullptr);
    if (log) log->StopLog();
  }
  // The default file's path, which holds only while the prefix is left at its default.
  std::string IniPath() const { return dir_.file("qor.ini"); }
  // Replaces the whole file with the dialog section followed by the given lines.
  void WriteIni(const std::string& dialogLines) {
    dir_.write("qor.ini", "[dialog settings]\n" + dialogLines);
  }
  // Logs to a file in the temporary folder and mirrors the log lines into logList_, where Logged
  // can search them.
  void InstallLog() {
    SetMainLogFile(std::make_unique<TLogFile>(dir_.file("main.utf8.log"), 2000));
    SetLogListSink(&logList_);
  }
  // True when any mirrored line contains the text as a substring.
  bool Logged(const std::string& text) const {
    for (const std::string& l : logList_.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  kxtest::TempDir dir_;
  DialogSettingsHooks hooks_;
  int rdesktopTests_ = 0;
  int rdesktopSearches_ = 0;
  LogListLines logList_;
};

// The file name is the prefix plus ".ini". The full path joins the installed app data folder with
// that name.
TEST_F(SettingsDialogTest, FileNameFollowsThePrefix) {
  EXPECT_EQ(DialogSettingsFileName(), "qor.ini");
  SetAppPrefix("abc");
  EXPECT_EQ(DialogSettingsFileName(), "abc.ini");
  InstallDialogSettingsHooks(hooks_);
  EXPECT_EQ(DialogSettingsFilePath(), dir_.path() + "/abc.ini");
}

// With no hooks installed, a read loads nothing and a write leaves the empty file untouched.
// SetLastConnectionChosen still sets the value in memory.
TEST_F(SettingsDialogTest, NothingHappensWithoutTheMainWindow) {
  WriteIni("Last Connection chosen=x.rdp\n");
  ReadDialogSettings();
  EXPECT_EQ(LastConnectionChosen, "");
  dir_.write("qor.ini", "");
  LastConnectionChosen = "y.rdp";
  WriteDialogSettings();
  SetLastConnectionChosen("z.rdp");
  EXPECT_EQ(LastConnectionChosen, "z.rdp");
  EXPECT_EQ(kxtest::ReadFile(IniPath()), "");
}

// Both keymap folders pass their checks, so they are kept and no search runs.
TEST_F(SettingsDialogTest, ReadsEveryKey) {
  WriteIni(
      "font name=DejaVu Sans\n"
      "font size=12\n"
      "use the fontsetting from this ini file=YES\n"
      "query OS and files for versions=no\n"
      "Client does multiple connections=Yes\n"
      "Client does multiple connections folder=/home/u/conns\n"
      "Last Connection chosen=/home/u/conns/a.rdp\n"
      "rdesktop keymap folder=/valid/rdesktop\n"
      "xfreerdp keymap folder=/valid/xfreerdp\n");
  InstallDialogSettingsHooks(hooks_);
  ReadDialogSettings();
  EXPECT_EQ(DialogFontName, "DejaVu Sans");
  EXPECT_EQ(DialogFontSize, 12);
  EXPECT_TRUE(UseIniFontSetting);
  EXPECT_FALSE(QueryOSForVersions);
  std::string folder;
  EXPECT_TRUE(GetMultipleConnectionsSetting(folder));
  EXPECT_EQ(folder, "/home/u/conns");
  std::string last;
  GetLastConnectionChosen(last);
  EXPECT_EQ(last, "/home/u/conns/a.rdp");
  EXPECT_EQ(RdesktopKeymapFolder, "/valid/rdesktop");
  EXPECT_EQ(XfreerdpKeymapFolder, "/valid/xfreerdp");
  EXPECT_EQ(rdesktopSearches_, 0);
}

// The cases show that "query OS..." is true unless the value is "no" in some case, even for "" or
// "maybe". The other two keys are true for "Yes" and "yEs" but false for "1" and "true".
TEST_F(SettingsDialogTest, BooleanValues) {
  struct Case {
    const char* key;
    const char* value;
    bool expected;
    bool* variable;
  } cases[] = {
      {"query OS and files for versions", "maybe", true, &QueryOSForVersions},
      {"query OS and files for versions", "NO", false, &QueryOSForVersions},
      {"query OS and files for versions", "", true, &QueryOSForVersions},
      {"Client does multiple connections", "Yes", true, &MultipleConnections},
      {"Client does multiple connections", "1", false, &MultipleConnections},
      {"Client does multiple connections", "true", false, &MultipleConnections},
      {"use the fontsetting from this ini file", "yEs", true, &UseIniFontSetting},
      {"use the fontsetting from this ini file", "no", false, &UseIniFontSetting},
  };
  InstallDialogSettingsHooks(hooks_);
  // Each variable starts as the opposite of the expected value, so a read that skipped the key
  // would fail the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ResetDialogSettings();
    *c.variable = !c.expected;
    WriteIni(std::string(c.key) + "=" + c.value + "\n");
    ReadDialogSettings();
    EXPECT_EQ(*c.variable, c.expected);
  }
}

// Text that is not a number, an empty value, a trailing unit, and a value beyond 32 bits all leave
// the size unchanged.
TEST_F(SettingsDialogTest, BadFontSizeLeavesTheValue) {
  InstallDialogSettingsHooks(hooks_);
  for (const char* value : {"abc", "", "12pt", "99999999999", "-99999999999"}) {
    SCOPED_TRACE(value);
    DialogFontSize = 9;
    WriteIni(std::string("font size=") + value + "\n");
    ReadDialogSettings();
    EXPECT_EQ(DialogFontSize, 9);
  }
  // A negative size within range is accepted as written.
  WriteIni("font size=-3\n");
  ReadDialogSettings();
  EXPECT_EQ(DialogFontSize, -3);
}

// Runs once with no file and once with a file that lacks the section. Either way, values set
// before the read stay, and the defaults remain (size 0, query true, multiple false).
TEST_F(SettingsDialogTest, MissingFileOrSectionKeepsValuesAndSearchesKeymaps) {
  InstallDialogSettingsHooks(hooks_);
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile);
    if (withFile) dir_.write("qor.ini", "[Version]\nVersion=6.1.119.1\n");
    ResetDialogSettings();
    DialogFontName = "Before";
    LastConnectionChosen = "before.rdp";
    ReadDialogSettings();
    EXPECT_EQ(DialogFontName, "Before");
    EXPECT_EQ(DialogFontSize, 0);
    EXPECT_TRUE(QueryOSForVersions);
    EXPECT_FALSE(MultipleConnections);
    EXPECT_EQ(LastConnectionChosen, "before.rdp");
    EXPECT_EQ(RdesktopKeymapFolder, "/found/rdesktop");
    EXPECT_EQ(XfreerdpKeymapFolder, "/found/xfreerdp");
  }
  // Reading never writes.
  EXPECT_EQ(kxtest::ReadFile(IniPath()), "[Version]\nVersion=6.1.119.1\n");
}

// The stored rdesktop folder fails its single check and is replaced by the search result. The
// valid xfreerdp folder is kept.
TEST_F(SettingsDialogTest, InvalidKeymapFoldersAreReplacedBySearch) {
  WriteIni("rdesktop keymap folder=/gone\nxfreerdp keymap folder=/valid/xfreerdp\n");
  InstallDialogSettingsHooks(hooks_);
  ReadDialogSettings();
  EXPECT_EQ(rdesktopTests_, 1);
  EXPECT_EQ(RdesktopKeymapFolder, "/found/rdesktop");
  EXPECT_EQ(XfreerdpKeymapFolder, "/valid/xfreerdp");
}

// A write keeps the leading comment, the other sections and an unknown key inside the dialog
// section.
TEST_F(SettingsDialogTest, WriteKeepsForeignSectionsAndRoundTrips) {
  dir_.write("qor.ini",
             "; user settings\n"
             "[Version]\n"
             "Version=6.1.119.1\n"
             "\n"
             "[dialog settings]\n"
             "someone else's key=kept\n"
             "font name=Old\n"
             "\n"
             "[Column widths]\n"
             "grid1=120\n");
  // Font name and size are written from these hooks, not from DialogFontName and DialogFontSize.
  hooks_.fontName = [] { return std::string("Window Font"); };
  hooks_.fontSize = [] { return 14; };
  InstallDialogSettingsHooks(hooks_);
  DialogFontName = "Not written";
  DialogFontSize = 99;
  UseIniFontSetting = true;
  QueryOSForVersions = false;
  MultipleConnectionsFolder = "/conns";
  LastConnectionChosen = "/conns/b.rdp";
  RdesktopKeymapFolder = "/valid/rdesktop";
  XfreerdpKeymapFolder = "/valid/xfreerdp";
  // This call writes the file, and its folder argument replaces MultipleConnectionsFolder.
  // Booleans are stored as "yes" or "no".
  SetMultipleConnectionsSetting(true, "/conns2");

  std::string text = kxtest::ReadFile(IniPath());
  EXPECT_NE(text.find("; user settings"), std::string::npos);
  platform::IniFile ini(IniPath());
  EXPECT_EQ(ini.ReadString("Version", "Version", ""), "6.1.119.1");
  EXPECT_EQ(ini.ReadString("Column widths", "grid1", ""), "120");
  EXPECT_EQ(ini.ReadString(kSection, "someone else's key", ""), "kept");
  EXPECT_EQ(ini.ReadString(kSection, "font name", ""), "Window Font");
  EXPECT_EQ(ini.ReadString(kSection, "font size", ""), "14");
  EXPECT_EQ(ini.ReadString(kSection, "use the fontsetting from this ini file", ""), "yes");
  EXPECT_EQ(ini.ReadString(kSection, "query OS and files for versions", ""), "no");
  EXPECT_EQ(ini.ReadString(kSection, "Client does multiple connections", ""), "yes");
  EXPECT_EQ(ini.ReadString(kSection, "Client does multiple connections folder", ""), "/conns2");
  EXPECT_EQ(ini.ReadString(kSection, "Last Connection chosen", ""), "/conns/b.rdp");

  // After a reset, reading restores every value that was written.
  ResetDialogSettings();
  ReadDialogSettings();
  EXPECT_EQ(DialogFontName, "Window Font");
  EXPECT_EQ(DialogFontSize, 14);
  EXPECT_TRUE(UseIniFontSetting);
  EXPECT_FALSE(QueryOSForVersions);
  EXPECT_TRUE(MultipleConnections);
  EXPECT_EQ(MultipleConnectionsFolder, "/conns2");
  EXPECT_EQ(LastConnectionChosen, "/conns/b.rdp");
  EXPECT_EQ(RdesktopKeymapFolder, "/valid/rdesktop");
  EXPECT_EQ(XfreerdpKeymapFolder, "/valid/xfreerdp");
}

// Starting with no file, one call creates the section with these nine keys in this order. It
// writes the defaults (query "yes", multiple "no") next to the new last connection.
TEST_F(SettingsDialogTest, SetLastConnectionWritesAllNineKeys) {
  InstallDialogSettingsHooks(hooks_);
  SetLastConnectionChosen("/conns/c.rdp");
  platform::IniFile ini(IniPath());
  std::vector<std::string> keys = ini.Keys(kSection);
  const std::vector<std::string> expected = {
      "font name",
      "font size",
      "query OS and files for versions",
      "Client does multiple connections",
      "Client does multiple connections folder",
      "Last Connection chosen",
      "rdesktop keymap folder",
      "xfreerdp keymap folder",
      "use the fontsetting from this ini file",
  };
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(ini.ReadString(kSection, "Last Connection chosen", ""), "/conns/c.rdp");
  EXPECT_EQ(ini.ReadString(kSection, "query OS and files for versions", ""), "yes");
  EXPECT_EQ(ini.ReadString(kSection, "Client does multiple connections", ""), "no");
}

// A write into a folder that does not exist logs a "Write Dialog setting: " line, and the new
// value stays in memory.
TEST_F(SettingsDialogTest, FailuresAreLoggedAndValuesStay) {
  InstallLog();
  hooks_.appDataDir = dir_.file("missing/folder");
  InstallDialogSettingsHooks(hooks_);
  SetLastConnectionChosen("/conns/d.rdp");
  EXPECT_EQ(LastConnectionChosen, "/conns/d.rdp");
  EXPECT_TRUE(Logged("Write Dialog setting: "));

  // Installing again with a valid folder replaces the earlier hooks. A folder in the place of the
  // ini file then makes the read fail and log.
  hooks_.appDataDir = dir_.path();
  InstallDialogSettingsHooks(hooks_);
  ::mkdir(IniPath().c_str(), 0700);  // a folder where the file should be
  ReadDialogSettings();
  EXPECT_TRUE(Logged("Read Dialog setting: "));
  EXPECT_EQ(LastConnectionChosen, "/conns/d.rdp");
}

}  // namespace
