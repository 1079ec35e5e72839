/*
 * Tests the naming and folder helpers: branded names that follow the current prefix, name and
 * title at every call, fixed tags and update names, and the search for the temp, application data,
 * desktop and program folders. The fixture swaps the process environment and the environment
 * snapshot for test values, so each lookup sees only what a test passes through
 * SetProcessEnvForTests and SetEnvSnapshotTextForTests. TearDown brings back the real sources, the
 * built-in branding and the real program path. Folder tests make real directories inside temporary
 * folders and check both the returned path and what appeared on disk.
 */
#include "foundation/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/branding.h"
#include "foundation/environment.h"

namespace {

// stat follows symlinks, so a link to a folder counts as a folder; a missing path gives false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every test starts with the built-in branding, an empty process environment
// and an empty snapshot, and leaves the real sources behind.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBranding();
    // An empty EnvEntries is an empty environment, unlike the std::nullopt that TearDown passes to
    // go back to the real one.
    SetProcessEnvForTests(EnvEntries{});
    SetEnvSnapshotTextForTests("");
  }
  void TearDown() override {
    ResetBranding();
    SetProcessEnvForTests(std::nullopt);
    ResetEnvSnapshotForTests();
    // An empty name clears the program path override that the program folder test sets.
    SetProgramFileNameForTests("");
  }
};

// --- names --------------------------------------------------------------------

struct NameCase {
  const char* label;
  // A routine without arguments; routines that take one are wrapped, as ClientKeyAbc shows.
  std::string (*routine)();
  const char* builtIn;   // with prefix "qor" and name "VerudiduZiraza"
  const char* rebrand;   // with prefix "zz" and name "Nm"
};

// These wrappers fix the argument to "abc" so the key and certificate names fit the no-argument
// routine pointer of NameCase.
std::string ClientKeyAbc() { return GetClientKeyFileName("abc"); }
std::string ClientCertAbc() { return GetClientCertFileName("abc"); }

// AppTitle follows only the title, update and client setup names are fixed, and every other row is
// built from the prefix or the app name.
const NameCase kNames[] = {
    {"AppName", &GetAppName, "VerudiduZiraza", "Nm"},
    {"AppTitle", &GetAppTitle, "Terminal Server", "Title 2"},
    {"AppPrefix", &GetAppPrefix, "qor", "zz"},
    {"FarmRdp", &GetFarmRdpFileName, "qor_farm.rdp", "zz_farm.rdp"},
    {"FarmV001C001", &GetFarmListV001C001FileName, "qor_farm_v001c001.txt", "zz_farm_v001c001.txt"},
    {"FarmV001C003", &GetFarmListV001C003FileName, "qor_farm_v001c003.txt", "zz_farm_v001c003.txt"},
    {"MainLog", &GetMainLogFileName, "VerudiduZiraza_FarmClient.utf8.log", "Nm_FarmClient.utf8.log"},
    {"UpdateLog", &GetUpdateClientLogFileName, "VerudiduZiraza_UpdateClient.log", "Nm_UpdateClient.log"},
    {"UpdateLog2", &GetUpdateClientLog2FileName, "VerudiduZiraza_UpdateClient_2.log", "Nm_UpdateClient_2.log"},
    {"Console", &GetConsoleName, "qorconsole", "zzconsole"},
    {"SupportZip", &GetSupportZipFileName, "Client_VerudiduZirazaSupport.zip", "Client_NmSupport.zip"},
    {"ClientKey", &ClientKeyAbc, "qorClient_abc.key", "zzClient_abc.key"},
    {"ClientCert", &ClientCertAbc, "qorClient_abc.crt", "zzClient_abc.crt"},
    {"AllClientCerts", &GetAllClientCertsFileName, "qorClient_ALL.crt", "zzClient_ALL.crt"},
    {"AllServerCerts", &GetAllServerCertsFileName, "qorServer_ALL.crt", "zzServer_ALL.crt"},
    {"PrintFiles", &GetPrintFilesFolderName, "VerudiduZiraza Print Files", "Nm Print Files"},
    {"VeloxLog", &GetVeloxLogFileName, "VerudiduZiraza_Velox.log", "Nm_Velox.log"},
    {"SslLog", &GetSslGatewayLogFileName, "VerudiduZiraza_SSLGateway.log", "Nm_SSLGateway.log"},
    {"ClientSetup", &GetClientSetupIniName, "clientsetup.ini", "clientsetup.ini"},
};

class NamesBrandingTest : public NamesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NamesBrandingTest, FollowsTheBrandingAtEveryCall) {
  // Three phases in one test: built-in, after all three setters, after ResetBranding; passing all
  // three shows that each routine reads the branding at every call and keeps nothing from an
  // earlier one.
  EXPECT_EQ(GetParam().routine(), GetParam().builtIn);
  SetAppPrefix("zz");
  SetAppName("Nm");
  SetAppTitle("Title 2");
  EXPECT_EQ(GetParam().routine(), GetParam().rebrand);
  ResetBranding();
  EXPECT_EQ(GetParam().routine(), GetParam().builtIn);
}

INSTANTIATE_TEST_SUITE_P(All, NamesBrandingTest, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

TEST_F(NamesTest, PlatformNames) {
  const char* expected[] = {"unknown", "Win32", "Win64", "OSX", "Linux32", "Linux64", "unknown"};
  // The uint8_t loop stops after 6; the int cast makes a failure message show the code as a number
  // rather than a character. Codes 0 and 6, like 255, give "unknown".
  for (uint8_t code = 0; code <= 6; ++code) EXPECT_EQ(GetPlatformName(code), expected[code]) << int(code);
  EXPECT_EQ(GetPlatformName(255), "unknown");
}

TEST_F(NamesTest, UpdateFileNames) {
  // Both numbers are written in decimal and joined with dots, for example 6 and 120 give
  // ".6.120.bin".
  EXPECT_EQ(GetLinux64UpdateFileName(6, 120), "kivraX64.6.120.bin");
  EXPECT_EQ(GetLinux32UpdateFileName(0, 7), "kivraX32.0.7.bin");
  EXPECT_EQ(GetOsxUpdateFileName(65535, 1), "kivraOSX.65535.1.bin");
  // Update names ignore the branding: the same name comes back after the prefix changes.
  SetAppPrefix("zz");  // not branded
  EXPECT_EQ(GetLinux64UpdateFileName(6, 120), "kivraX64.6.120.bin");
}

TEST_F(NamesTest, TagsAreUpperCase) {
  // The print file folder tag is the one tag without angle brackets.
  const std::pair<std::string (*)(), const char*> tags[] = {
      {&GetIpcPrintFileFolderTag, "IPCPRINTFILEFOLDER"},
      {&GetIpcHomeFolderTag, "<IPCHOMEFOLDER>"},
      {&GetIpcPrinterSpoolFolderTag, "<IPCPRINTERSPOOLFOLDER>"},
      {&GetIpcClientUpdateFolderTag, "<IPCCLIENTUPDATEFOLDER>"},
      {&GetIpcStopLoFSTag, "<IPCSTOPLOFS>"},
      {&GetIpcKALoFSTag, "<IPCKALOFS>"},
      {&GetAllDrivesTag, "(ALL DRIVES)"},
  };
  for (const auto& [routine, literal] : tags) EXPECT_EQ(routine(), literal);
}

// --- temp folder ---------------------------------------------------------------------

TEST_F(NamesTest, TempDirTakesTheFirstVariableNamingAFolder) {
  kxtest::TempDir dir;
  const std::string file = dir.write("plain-file", "x");
  const std::string tempDir = dir.file("temp");
  const std::string tmpDirDir = dir.file("tmpdir");
  ASSERT_EQ(mkdir(tempDir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmpDirDir.c_str(), 0700), 0);

  // TMP is passed over because it names a plain file, and TEMP is taken ahead of TMPDIR although
  // both name folders.
  SetProcessEnvForTests(EnvEntries{{"TMP", file}, {"TEMP", tempDir}, {"TMPDIR", tmpDirDir}});
  EXPECT_EQ(GetTempDir(), tempDir);
  // A missing folder is also passed over; the trailing slash of TMPDIR is cut from the result.
  SetProcessEnvForTests(EnvEntries{{"TMP", dir.file("missing")}, {"TMPDIR", tmpDirDir + "/"}});
  EXPECT_EQ(GetTempDir(), tmpDirDir);  // trailing "/" removed
}

TEST_F(NamesTest, TempDirFromTheSnapshotWhenTheEnvironmentHasNone) {
  kxtest::TempDir dir;
  SetProcessEnvForTests(EnvEntries{{"TMP", dir.file("missing")}});
  // The snapshot text holds one NAME='value' entry per line and is consulted when no variable in
  // the process environment names a folder.
  SetEnvSnapshotTextForTests("TEMP='" + dir.path() + "'\n");
  EXPECT_EQ(GetTempDir(), dir.path());
}

TEST_F(NamesTest, TempDirFallsBackToHomeThenCurrentFolder) {
  kxtest::TempDir dir;
  // With no temp variable at all, HOME followed by "/TMP" is used and the folder is created on
  // demand.
  SetProcessEnvForTests(EnvEntries{{"HOME", dir.path()}});
  EXPECT_EQ(GetTempDir(), dir.path() + "/TMP");
  EXPECT_TRUE(IsDir(dir.path() + "/TMP"));  // created

  // An empty HOME leads to the current folder "." for both the temp and the application data
  // folder.
  SetProcessEnvForTests(EnvEntries{{"HOME", ""}});
  EXPECT_EQ(GetTempDir(), ".");
  EXPECT_EQ(GetAppDataDir(), ".");
}

// --- application data folder -------------------------------------------------------------

TEST_F(NamesTest, AppDataDirUnderHome) {
  kxtest::TempDir home;
  SetProcessEnvForTests(EnvEntries{{"HOME", home.path()}});
  // Asking for the folder creates it; ComputeAppDataDir gives the same path, and the two queue
  // getters create their subfolders too.
  EXPECT_EQ(GetAppDataDir(), home.path() + "/rdpAppDir");
  EXPECT_TRUE(IsDir(home.path() + "/rdpAppDir"));
  EXPECT_EQ(ComputeAppDataDir(), home.path() + "/rdpAppDir");
  EXPECT_EQ(GetFTQueueRecvDir(), home.path() + "/rdpAppDir/FTQueueRecv");
  EXPECT_EQ(GetFTQueueSendDir(), home.path() + "/rdpAppDir/FTQueueSend");
  EXPECT_TRUE(IsDir(home.path() + "/rdpAppDir/FTQueueRecv"));
  EXPECT_TRUE(IsDir(home.path() + "/rdpAppDir/FTQueueSend"));
}

// The transfer folders hold what travels through the tunnel: only the user
// may enter them, also when an older build made them open to others.
TEST_F(NamesTest, TransferFoldersAreTheUsersAlone) {
  kxtest::TempDir home;
  SetProcessEnvForTests(EnvEntries{{"HOME", home.path()}});
  // With umask 022, mkdir with 0755 leaves the application folder and FTQueueSend open to others,
  // as an older build would; FTQueueRecv is left for the getter to create. The umask is restored
  // right after the two calls.
  const mode_t old = umask(022);
  ASSERT_EQ(mkdir(home.file("rdpAppDir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.file("rdpAppDir/FTQueueSend").c_str(), 0755), 0);
  const std::string recv = GetFTQueueRecvDir();
  const std::string send = GetFTQueueSendDir();
  umask(old);
  for (const std::string& dir : {recv, send}) {
    struct stat st {};
    // lstat does not follow links, so only a real folder with mode 0700 passes.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(NamesTest, AppDataDirIsTheTempFolderWithoutAUsableHome) {
  kxtest::TempDir dir;
  const std::string temp = dir.file("t");
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  // HOME missing.
  SetProcessEnvForTests(EnvEntries{{"TMP", temp}});
  // Without HOME the temp folder itself is returned, with no "rdpAppDir" added.
  EXPECT_EQ(GetAppDataDir(), temp);
  // HOME naming a file.
  SetProcessEnvForTests(EnvEntries{{"TMP", temp}, {"HOME", dir.write("file", "x")}});
  EXPECT_EQ(GetAppDataDir(), temp);
  // HOME only in the snapshot still counts.
  SetProcessEnvForTests(EnvEntries{{"TMP", temp}});
  // HOME from the snapshot is enough to get the folder under it.
  SetEnvSnapshotTextForTests("HOME='" + dir.path() + "'\n");
  EXPECT_EQ(GetAppDataDir(), dir.path() + "/rdpAppDir");
}

// --- desktop folder ----------------------------------------------------------------------

struct DesktopCase {
  const char* label;
  // Text written to .config/user-dirs.dirs under the test home.
  const char* userDirs;  // nullptr: no file
  // For example "Desktop" expects home + "/Desktop", while "" expects the home path alone.
  const char* expected;  // relative to home; "" is home itself
};

class NamesDesktopTest : public NamesTest, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(NamesDesktopTest, FromUserDirs) {
  kxtest::TempDir home;
  ASSERT_EQ(mkdir(home.file("Desktop").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home.file("Other").c_str(), 0700), 0);
  // The parent folder .config is not made here; write is relied on to create it.
  if (GetParam().userDirs) home.write(".config/user-dirs.dirs", GetParam().userDirs);
  SetProcessEnvForTests(EnvEntries{{"HOME", home.path()}});
  const std::string expected = *GetParam().expected ? home.path() + "/" + GetParam().expected : home.path();
  EXPECT_EQ(GetDesktopDir(), expected);
}

// $HOME in the value is replaced by the home path, quotes and a CR before the newline are dropped,
// and the first line naming XDG_DESKTOP_DIR is used even when it begins with "#". A folder that
// does not exist, an unclosed quote, no entry or no file all fall back to home itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamesDesktopTest,
    ::testing::Values(
        DesktopCase{"Quoted", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "Desktop"},
        DesktopCase{"CrLf", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\r\n", "Desktop"},
        DesktopCase{"Unquoted", "XDG_DESKTOP_DIR=$HOME/Other\n", "Other"},
        DesktopCase{"FirstLineWinsEvenCommented", "#XDG_DESKTOP_DIR=\"$HOME/Other\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n",
                    "Other"},
        DesktopCase{"MissingFolder", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", ""},
        DesktopCase{"HalfQuoted", "XDG_DESKTOP_DIR=\"$HOME/Desktop\n", ""},
        DesktopCase{"NoEntry", "XDG_MUSIC_DIR=\"$HOME/Desktop\"\n", ""},
        DesktopCase{"NoFile", nullptr, ""}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return info.param.label; });

TEST_F(NamesTest, DesktopAsAnAbsolutePath) {
  kxtest::TempDir home;
  kxtest::TempDir elsewhere;
  // A value without $HOME is taken as an absolute path and used unchanged.
  home.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + elsewhere.path() + "\"\n");
  SetProcessEnvForTests(EnvEntries{{"HOME", home.path()}});
  EXPECT_EQ(GetDesktopDir(), elsewhere.path());
}

// --- program folder ------------------------------------------------------------------------

TEST_F(NamesTest, ProgramFolderOfTheRunningProgram) {
  char buffer[4096] = {};
  // readlink writes no terminating zero; the length n builds the string, and sizeof buffer - 1
  // keeps the last byte free.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  ASSERT_GT(n, 0);
  const std::string self(buffer, static_cast<size_t>(n));
  EXPECT_EQ(GetProgramFileName(), self);
  EXPECT_EQ(GetProgramDir(), self.substr(0, self.rfind('/')));
  EXPECT_NE(GetProgramDir().back(), '/');

  // The folder override loses its trailing slash and also moves the program file name: it becomes
  // that folder plus the real base name.
  SetProgramDirForTests("/opt/kx/");
  EXPECT_EQ(GetProgramDir(), "/opt/kx");
  EXPECT_EQ(GetProgramFileName(), "/opt/kx/" + self.substr(self.rfind('/') + 1));
  // A file name override makes its parent the program folder.
  SetProgramFileNameForTests("/usr/bin/prog");
  EXPECT_EQ(GetProgramDir(), "/usr/bin");
  // Clearing the folder override with "" also drops the file name set just above: the real path of
  // the executable comes back.
  SetProgramDirForTests("");
  EXPECT_EQ(GetProgramFileName(), self);
}

// --- folder with desktop entry -------------------------------------------------------------

TEST_F(NamesTest, CreatePathUWritesTheDesktopEntry) {
  kxtest::TempDir dir;
  // The "Desk" parent does not exist yet, so CreatePathU has to create every missing folder on the
  // path.
  const std::string path = dir.file("Desk/VerudiduZiraza Print Files");
  std::string messages = "old text";
  // messages starts with text to show that it is replaced, not appended to: afterwards it holds
  // only the CreatePathU line with the tag and the path.
  EXPECT_TRUE(CreatePathU("5", path, messages));
  EXPECT_EQ(messages, "CreatePathU: [5] " + path);
  EXPECT_TRUE(IsDir(path));
  // The entry's Name comes from the branding's app name followed by " Print Files".
  EXPECT_EQ(kxtest::ReadFile(path + "/.directory"),
            "[Desktop Entry]\nType=Directory\nIcon=folder_print\nName=VerudiduZiraza Print Files\n");

  // A new branding rewrites the existing entry.
  SetAppName("Zed");
  // The folder already exists; the call still rewrites .directory with the new name.
  EXPECT_TRUE(CreatePathU("5", path, messages));
  EXPECT_EQ(kxtest::ReadFile(path + "/.directory"),
            "[Desktop Entry]\nType=Directory\nIcon=folder_print\nName=Zed Print Files\n");
}

TEST_F(NamesTest, CreatePathUReplacesALinkInsteadOfWritingThroughIt) {
  kxtest::TempDir dir;
  const std::string outside = dir.write("outside.txt", "keep me");
  const std::string path = dir.file("prints");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // .directory is a symlink to a file outside the folder; CreatePathU must swap the link for a
  // regular file and leave the target's text alone.
  ASSERT_EQ(symlink(outside.c_str(), (path + "/.directory").c_str()), 0);
  std::string messages;
  EXPECT_TRUE(CreatePathU("5", path, messages));
  EXPECT_EQ(kxtest::ReadFile(outside), "keep me");
  struct stat st {};
  ASSERT_EQ(lstat((path + "/.directory").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(NamesTest, CreatePathUReportsAFolderThatCannotBeMade) {
  kxtest::TempDir dir;
  const std::string file = dir.write("a-file", "x");
  std::string messages;
  // The parent is a plain file, so the folder cannot be made; the call returns false and messages
  // gets the tag line, then "Failed to CreateFolder: " and the error number in brackets.
  EXPECT_FALSE(CreatePathU("7", file + "/sub", messages));
  EXPECT_EQ(messages.rfind("CreatePathU: [7] " + file + "/sub\nFailed to CreateFolder: ", 0), 0u) << messages;
  EXPECT_NE(messages.find("[20]"), std::string::npos) << messages;  // ENOTDIR
}

}  // namespace
