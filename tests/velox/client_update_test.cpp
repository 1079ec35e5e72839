/*
 * Exercises how a package staged in the transfer folder is handled: it is deciphered with the keys
 * read from clientsetup.ini, checked against a key date in UTC and size limits, classified by its
 * name, and then installed into the program folder as a language file or as a versioned build that
 * a link points to. The fixture resets the global handoff, client-setup and branding state, writes
 * the key settings, opens a log, and hands each test a connection description that carries the
 * announced server build and a manual clock. Tests judge the outcome by the result code, sorted
 * folder listings, file bytes and modes, link targets, and counts of log lines.
 */
#include "velox/client_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/log_text.h"
#include "fixtures/pack_builder.h"
#include "fixtures/temp_dir.h"
#include "fixtures/update_package.h"
#include "foundation/branding.h"
#include "foundation/langpack.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "velox/handoff.h"

namespace {

namespace fs = std::filesystem;
using kxtest::BuildUpdatePackage;
using kxtest::PackageKeys;
using kxtest::ReadFile;
using kxtest::TestPackageKeys;

// 2024-03-01 00:30 UTC: yesterday is a leap day.
constexpr int64_t kNow = 1709253000000;
// Milliseconds in one day (86400 s × 1000); the key-date cases shift the package's key date by
// whole days from kNow.
constexpr int64_t kDay = 86400000;

// A build file's bytes: a program of this machine, not a multiple of 16
// after the marker, so the tail that stays as stored is part of every build
// test.
const std::string kBuildBytes = kxtest::ElfBuild({.tag = "build of the future"});

// Returns bare file names, sorted so that results compare equal to literal vectors whatever order
// the directory hands them out in.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  // With an error code instead of an exception, a folder that does not exist yields an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat examines the link itself rather than its target, so a dangling link still counts; a path
// that does not exist gives false.
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// readlink does not add a terminating NUL, so its returned length is what bounds the string.
std::string LinkContent(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // Failure, which includes a path that is no link, gives an empty string.
  return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

// Keeps only the permission and special bits, so a result can be compared with 0750 whatever the
// file type. A link reports its own mode, and a missing path gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A valid pack whose branding differs from the built-in one.
const std::string& LanguagePack() {
  // Built once and then reused, so every test that compares installed bytes with LanguagePack()
  // sees the same pack.
  static const std::string pack = [] {
    kxtest::LangPackSpec spec;
    spec.text = "000-00000002:Pushed Title\n000-00000003:PushedName\n100-00000001:Hallo\n";
    return kxtest::BuildLangPack(spec);
  }();
  return pack;
}

// Each test gets fresh program and transfer folders, the test keys, and a log of its own. Global
// settings such as the opt-ins are reset in both SetUp and TearDown.
class ClientUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These calls clear process-wide state, so opt-ins, key settings, branding or a loaded pack
    // set by one test cannot carry over into the next.
    ResetHandoff();
    ResetClientSetup();
    ResetBranding();
    FreeLanguagePack();
    // Both folders must exist before Stage writes into the transfer folder and before packages are
    // installed into the program folder.
    fs::create_directories(programDir_);
    fs::create_directories(transferDir_);
    UseKeysIni(kxtest::PackageKeysIni(keys_));
    log_ = std::make_unique<TLogFile>(dir_.file("logs/velox.log"), 2000);
    // A fatal failure in SetUp stops the test body from running, so no test runs without a working
    // log.
    ASSERT_TRUE(log_->Active());
  }
  void TearDown() override {
    // Stopping the log writes out any folded repeat line that is still pending, as CountLog
    // describes.
    log_->StopLog();
    ResetHandoff();
    ResetClientSetup();
  }

  // clientsetup.ini of the program folder, read as at start-up.
  void UseKeysIni(const std::string& text) {
    // The key-setting cases read a second ini after the one SetUp read, and they expect none of
    // SetUp's keys to remain. That is why the reset comes before the read.
    ResetClientSetup();
    dir_.write("program/clientsetup.ini", text);
    std::string messages;
    // The messages from reading are not checked here; the effect of the settings shows only when a
    // package is deciphered.
    ReadClientSetup(messages, programDir_);
  }

  // A package as the relay stages it in the transfer folder.
  std::string Stage(const std::string& name, const std::string& plain, int64_t keyUtcMs = kNow) {
    // Returns the staged file's path, which tests then pass on as the delivered package. keyUtcMs
    // sets the key date the package is built for.
    return dir_.write("FTQueueRecv/" + name, BuildUpdatePackage(plain, keys_, keyUtcMs));
  }

  // The default announced build, 120.0, is newer than the program's own 119.1 (see
  // IsNewerThanOwnBuild below), so by default no package is turned away for its version.
  // ServerVerifiedByGateway keeps its default unless a test sets it.
  ClientUpdateConnection Connection(uint16_t build = 120, uint16_t subBuild = 0) {
    ClientUpdateConnection c;
    c.ServerBuild = build;
    c.ServerSubBuild = subBuild;
    c.Log = log_.get();
    c.ProgramDir = programDir_;
    c.Clock = &clock_;
    return c;
  }

  // Messages that hold text. The log folds a repeated line into one line
  // ending in " [Nx]" (N in all, the first written before); it is written
  // when another line follows or the log stops.
  int CountLog(const std::string& text) const {
    // Reads the log as ReadJoinedLog returns it and counts the lines that contain the text.
    std::istringstream log(kxtest::ReadJoinedLog(log_->FileName()));
    int n = 0;
    // Log lines end in CRLF; getline splits at LF, so each line keeps a trailing "\r", and the
    // fold check includes it.
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) == std::string::npos) continue;
      const size_t open = line.rfind(" [");
      int repeats = 0;
      // A folded line such as "text [3x]\r" gives repeats = 3. The first of the three was already
      // written as a line of its own and counted there, so this line adds 2, and the total is 3.
      if (line.size() > 4 && line.compare(line.size() - 3, 3, "x]\r") == 0 && open != std::string::npos)
        repeats = std::atoi(line.c_str() + open + 2);
      // A line without a fold marker, or with a count of 0 or 1, counts once.
      n += repeats > 1 ? repeats - 1 : 1;
    }
    return n;
  }

  // Members are initialised in the order they are declared, so dir_ must come first: programDir_
  // and transferDir_ are built from it.
  kxtest::TempDir dir_;
  const std::string programDir_ = dir_.file("program");
  const std::string transferDir_ = dir_.file("FTQueueRecv");
  const PackageKeys keys_ = TestPackageKeys();
  // Fixed at kNow, so the key date of every staged package is judged against the same instant.
  platform::ManualClock clock_{kNow};
  std::unique_ptr<TLogFile> log_;
};

// ---- language packages --------------------------------------------------------------

TEST_F(ClientUpdateTest, LanguagePackageReplacesTheInstalledLanguageFiles) {
  // The expected listing shows which of these go: the French file and the upper-case English name
  // are deleted, so the match ignores letter case. The three-letter code and the .bak copy, whose
  // names differ in length, stay.
  dir_.write("program/ipc_de.utf.lang", "old de");
  dir_.write("program/ipc_fr.utf.lang", "old fr");
  dir_.write("program/IPC_EN.UTF.LANG", "old en");
  dir_.write("program/ipc_ptb.utf.lang", "another length");
  dir_.write("program/ipc_de.utf.lang.bak", "another length too");
  const std::string pack = LanguagePack();
  // By the name table below, "ipcAUMf1de" is the language package for "de", installed as
  // ipc_de.utf.lang.
  const std::string delivered = Stage("ipcAUMf1de", pack);

  EXPECT_EQ(HandleClientUpdate(delivered, Connection()), ClientUpdateResult::kInstalled);

  EXPECT_EQ(ReadFile(programDir_ + "/ipc_de.utf.lang"), pack);
  EXPECT_EQ(Listing(programDir_), (std::vector<std::string>{"clientsetup.ini", "ipc_de.utf.lang",
                                                            "ipc_de.utf.lang.bak", "ipc_ptb.utf.lang"}));
  EXPECT_EQ(CountLog("Delete old lang-file: " + programDir_ + "/ipc_fr.utf.lang"), 1);
  EXPECT_EQ(CountLog("Delete old lang-file: " + programDir_ + "/IPC_EN.UTF.LANG"), 1);
  // Deletion of the old language files is logged once per file, and the transfer folder ends up
  // empty.
  EXPECT_TRUE(Listing(transferDir_).empty());  // package and deciphered file gone
  // Checked as a pack, not loaded: the branding in use stays.
  EXPECT_EQ(cAppTitle(), "Terminal Server");
  EXPECT_EQ(cAppName(), "VerudiduZiraza");
  // The version of the loaded pack stays 0 because the pushed pack is only checked, never loaded.
  EXPECT_EQ(GetLangPackVersion(), 0u);
}

TEST_F(ClientUpdateTest, LanguagePackageThatIsNoPackChangesNothing) {
  dir_.write("program/ipc_de.utf.lang", "old de");
  dir_.write("program/ipc_fr.utf.lang", "old fr");
  const std::vector<std::string> before = Listing(programDir_);
  std::string damaged = LanguagePack();
  // Flipping a single byte in the middle gives a pack that fails its check while keeping its
  // length.
  damaged[damaged.size() / 2] ^= 0x55;
  // Each input is refused and leaves the program folder exactly as it was, including the old
  // German file.
  for (const std::string& plain : {std::string("plain text, not a pack"), damaged}) {
    const std::string delivered = Stage("ipcAUMf1de", plain);
    EXPECT_EQ(HandleClientUpdate(delivered, Connection()), ClientUpdateResult::kRefused);
    EXPECT_EQ(Listing(programDir_), before);
    EXPECT_EQ(ReadFile(programDir_ + "/ipc_de.utf.lang"), "old de");
    EXPECT_TRUE(Listing(transferDir_).empty());
  }
  // The two refusals write the same line, which the log folds. Stopping the log writes the pending
  // " [2x]" line, and CountLog then counts 1 + 1 = 2.
  log_->StopLog();
  EXPECT_EQ(CountLog("Received language file is not a language pack: " + programDir_ + "/ipc_de.utf.lang"), 2);
}

// The old files used to go before the new one was in place: a failing
// installation left no language file at all.
TEST_F(ClientUpdateTest, FailedInstallationKeepsTheOtherLanguages) {
  dir_.write("program/ipc_fr.utf.lang", "old fr");
  // A folder with a file inside it sits at the target name, so the new language file cannot be
  // created there.
  fs::create_directories(programDir_ + "/ipc_de.utf.lang/blocker");
  const std::string delivered = Stage("ipcAUMf1de", LanguagePack());

  EXPECT_EQ(HandleClientUpdate(delivered, Connection()), ClientUpdateResult::kRefused);
  EXPECT_EQ(ReadFile(programDir_ + "/ipc_fr.utf.lang"), "old fr");
  EXPECT_EQ(CountLog("Can not create file [2]: " + programDir_ + "/ipc_de.utf.lang"), 1);
  // The French file survives because the old files are deleted only after the new one is in place,
  // and this one never got there.
  EXPECT_EQ(Listing(programDir_), (std::vector<std::string>{"clientsetup.ini", "ipc_de.utf.lang", "ipc_fr.utf.lang"}));
  EXPECT_TRUE(Listing(transferDir_).empty());
}

// ---- deciphering ---------------------------------------------------------------------

struct KeyDateCase {
  const char* what;
  // Zero means the key date is kNow itself; ±kDay moves it by exactly one UTC day.
  int64_t keyOffsetMs;  // key date relative to the clock's UTC time
  bool accepted;
};
// Gives gtest the case's name to print in parameter descriptions and failure messages.
void PrintTo(const KeyDateCase& c, std::ostream* os) { *os << c.what; }

class ClientUpdateKeyDate : public ClientUpdateTest, public ::testing::WithParamInterface<KeyDateCase> {};

TEST_P(ClientUpdateKeyDate, KeysOfTodayYesterdayAndTomorrowInUtc) {
  // Local time twelve hours behind: the local date is 29 February, the UTC
  // date 1 March. Only UTC counts.
  platform::ManualClock behind(kNow, -12 * 3600);
  // Example: kNow is 1 March 00:30 UTC. kNow − kDay is 29 February 00:30 UTC, which is yesterday
  // and accepted; kNow − 2·kDay falls on 28 February and is refused. The local date is 29 February
  // throughout, and it must not move this window.
  const std::string package = Stage("ipcAUMf7", kBuildBytes, kNow + GetParam().keyOffsetMs);
  const std::string plain = transferDir_ + "/plain";

  EXPECT_EQ(DecryptPackageFile(package, plain, log_.get(), &behind), GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ(ReadFile(plain), kBuildBytes);
    // A successful decipher writes no line beginning with this prefix.
    EXPECT_EQ(CountLog("LBTE"), 0);
  } else {
    EXPECT_FALSE(kxtest::FileExists(plain));
    EXPECT_EQ(CountLog("LBTE DC failed"), 1);
  }
}

// Accepted key dates cover yesterday, today and tomorrow in UTC; two days off in either direction
// is refused.
INSTANTIATE_TEST_SUITE_P(Table, ClientUpdateKeyDate,
                         ::testing::Values(KeyDateCase{"today", 0, true}, KeyDateCase{"yesterday", -kDay, true},
                                           KeyDateCase{"tomorrow", kDay, true},
                                           KeyDateCase{"two days ago", -2 * kDay, false},
                                           KeyDateCase{"in two days", 2 * kDay, false}));

struct SizeCase {
  const char* what;
  // Counts the whole package file, which for real packages is the plain bytes plus 16, as the
  // accepted check below shows.
  int64_t size;    // bytes of the package file (-1: none)
  bool accepted;
  const char* line;  // the error line's start
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.what; }

class ClientUpdateSize : public ClientUpdateTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ClientUpdateSize, SizeLimitsBothIncluded) {
  const SizeCase& c = GetParam();
  const std::string package = transferDir_ + "/ipcAUMf7";
  std::string plain;
  // Sizes at or above the minimum are built as real packages whose plain part is 16 bytes shorter.
  // The "marker only" case, 16 bytes, therefore has an empty plain part.
  if (c.size >= kPackageMinSize) {
    plain = std::string(size_t(c.size) - 16, '\0');
    // Every 4093rd byte gets a value of its own, so bytes that land in the wrong place make the
    // comparison fail; char(i) simply wraps.
    for (size_t i = 0; i < plain.size(); i += 4093) plain[i] = char(i);
    dir_.write("FTQueueRecv/ipcAUMf7", BuildUpdatePackage(plain, keys_, kNow));
  } else if (c.size >= 0) {
    dir_.write("FTQueueRecv/ipcAUMf7", std::string(size_t(c.size), 'x'));
  }
  // Guards the construction itself: each case must really have the size it names before its
  // outcome is judged.
  ASSERT_EQ(GetFileSize64(package), c.size);
  const std::string out = transferDir_ + "/plain";

  EXPECT_EQ(DecryptPackageFile(package, out, log_.get(), &clock_), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(GetFileSize64(out), c.size - 16);
    // Comparing with == keeps gtest from printing up to the maximum package size of bytes when the
    // check fails.
    EXPECT_TRUE(ReadFile(out) == plain);
  } else {
    EXPECT_FALSE(kxtest::FileExists(out));
    // The error line is the case's prefix followed directly by the package path.
    EXPECT_EQ(CountLog(std::string(c.line) + package), 1);
  }
}

// Both bounds are themselves accepted; one byte below the minimum or above the maximum is refused,
// as are a missing file and an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientUpdateSize,
    ::testing::Values(SizeCase{"missing", -1, false, "LBTE [1]: -1: "}, SizeCase{"empty", 0, false, "LBTE [1]: 0: "},
                      SizeCase{"15 bytes", 15, false, "LBTE [1]: 15: "}, SizeCase{"marker only", 16, true, ""},
                      SizeCase{"one tail byte", 17, true, ""}, SizeCase{"largest", kPackageMaxSize, true, ""},
                      SizeCase{"one byte too many", kPackageMaxSize + 1, false, "LBTE [1]: 31457297: "}));

TEST_F(ClientUpdateTest, OnlyRegularFilesAreRead) {
  // A pipe would block a plain read; a link could point anywhere.
  const std::string fifo = transferDir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string real = Stage("real", kBuildBytes);
  const std::string link = transferDir_ + "/link-to-a-package-of-a-long-name";
  // The link points to a real, valid package, so any refusal comes from its being a link and not
  // from its content.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  for (const std::string& package : {fifo, link}) {
    const std::string out = transferDir_ + "/plain";
    EXPECT_FALSE(DecryptPackageFile(package, out, log_.get(), &clock_)) << package;
    EXPECT_FALSE(kxtest::FileExists(out));
    // Each refusal logs one line that ends with the package path.
    EXPECT_EQ(CountLog(": " + package), 1) << package;
  }
}

TEST_F(ClientUpdateTest, PlainFileIsNeverWrittenThroughALink) {
  const std::string victim = dir_.write("victim", "keep me");
  const std::string out = transferDir_ + "/plain";
  // The output path already exists as a link to a file outside the transfer folder; deciphering
  // must fail instead of writing through it.
  ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
  EXPECT_FALSE(DecryptPackageFile(Stage("ipcAUMf7", kBuildBytes), out, log_.get(), &clock_));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(CountLog("LBTE [5]: "), 1);
}

struct KeySettingCase {
  const char* what;
  // The whole clientsetup.ini text; each case leaves the package keys unusable in one way.
  std::string ini;
};
void PrintTo(const KeySettingCase& c, std::ostream* os) { *os << c.what; }

class ClientUpdateKeySettings : public ClientUpdateTest, public ::testing::WithParamInterface<KeySettingCase> {};

TEST_P(ClientUpdateKeySettings, WithoutUsableKeysEveryPackageIsRefused) {
  UseKeysIni(GetParam().ini);
  dir_.write("program/ipc_de.utf.lang", "old de");
  const std::vector<std::string> before = Listing(programDir_);
  // Without the opt-in, a build over a plain tunnel is discarded before it is deciphered (see the
  // gate cases), so this lets the build reach deciphering and be refused there.
  SetAcceptBuildsOverPlainTunnel(true);
  for (const char* name : {"ipcAUMf1de", "ipcAUMf7"}) {
    const std::string plain = std::string(name) == "ipcAUMf7" ? kBuildBytes : LanguagePack();
    EXPECT_EQ(HandleClientUpdate(Stage(name, plain), Connection()), ClientUpdateResult::kRefused) << name;
  }
  log_->StopLog();
  // One failed decipher per package; the log is stopped first so that the folded second line gets
  // written.
  EXPECT_EQ(CountLog("LBTE DC failed"), 2);
  EXPECT_EQ(Listing(programDir_), before);
  EXPECT_TRUE(Listing(transferDir_).empty());
}

// Lives at namespace scope because the case table is built outside any fixture. Each case derives
// its ini from these keys and changes one entry, or leaves one out.
const PackageKeys kKeys = TestPackageKeys();
INSTANTIATE_TEST_SUITE_P(
    Table, ClientUpdateKeySettings,
    ::testing::Values(
        KeySettingCase{"no section", "[settings]\nLanguage=x\n"},
        KeySettingCase{"marker of 15", "[packages]\nMarker=" + kKeys.marker.substr(1) + "\nKey1=" + kKeys.key1 +
                                           "\nKey2=" + kKeys.key2 + "\nKey3=" + kKeys.key3 + "\n"},
        KeySettingCase{"key1 of 39", "[packages]\nMarker=" + kKeys.marker + "\nKey1=" + kKeys.key1.substr(1) +
                                         "\nKey2=" + kKeys.key2 + "\nKey3=" + kKeys.key3 + "\n"},
        KeySettingCase{"key2 of 21", "[packages]\nMarker=" + kKeys.marker + "\nKey1=" + kKeys.key1 +
                                         "\nKey2=" + kKeys.key2 + "x\nKey3=" + kKeys.key3 + "\n"},
        KeySettingCase{"key3 missing",
                       "[packages]\nMarker=" + kKeys.marker + "\nKey1=" + kKeys.key1 + "\nKey2=" + kKeys.key2 + "\n"},
        KeySettingCase{"other key2", "[packages]\nMarker=" + kKeys.marker + "\nKey1=" + kKeys.key1 +
                                         "\nKey2=" + std::string(20, 'z') + "\nKey3=" + kKeys.key3 + "\n"}));

// ---- builds ---------------------------------------------------------------------------

struct GateCase {
  const char* what;
  // The build arrived through the SSL gateway from a server the gateway checked.
  bool gateway;    // came through the SSL gateway from a checked server
  bool plainOptIn;  // [Velox] Accept builds over plain tunnel
  bool installed;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.what; }

class ClientUpdateBuildGate : public ClientUpdateTest, public ::testing::WithParamInterface<GateCase> {};

// Whatever the outcome, the delivered package is removed and the earlier versioned build stays
// untouched.
TEST_P(ClientUpdateBuildGate, BuildsOnlyFromACheckedServerOrWithTheOptIn) {
  dir_.write("program/kivraX64.119.5.bin", "earlier build");
  // A relative link target, as the installer itself writes them.
  ASSERT_EQ(::symlink("kivraX64.119.5.bin", (programDir_ + "/kivraX64").c_str()), 0);
  SetAcceptBuildsOverPlainTunnel(GetParam().plainOptIn);
  ClientUpdateConnection c = Connection(120, 0);
  c.ServerVerifiedByGateway = GetParam().gateway;
  const std::string delivered = Stage("ipcAUMf7", kBuildBytes);

  const ClientUpdateResult result = HandleClientUpdate(delivered, c);

  EXPECT_FALSE(kxtest::FileExists(delivered));
  EXPECT_TRUE(Listing(transferDir_).empty());
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.119.5.bin"), "earlier build");  // earlier builds stay
  if (GetParam().installed) {
    EXPECT_EQ(result, ClientUpdateResult::kInstalled);
    EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.120.0.bin"), kBuildBytes);
    // The new build is made executable for its owner and group, with no access for others.
    EXPECT_EQ(ModeOf(programDir_ + "/kivraX64.120.0.bin"), 0750u);
    ASSERT_TRUE(IsLink(programDir_ + "/kivraX64"));
    EXPECT_EQ(LinkContent(programDir_ + "/kivraX64"), "kivraX64.120.0.bin");
    EXPECT_EQ(CountLog("Created File/SymLink: kivraX64 --> kivraX64.120.0.bin"), 1);
    EXPECT_EQ(Listing(programDir_), (std::vector<std::string>{"clientsetup.ini", "kivraX64", "kivraX64.119.5.bin",
                                                              "kivraX64.120.0.bin"}));
  } else {
    EXPECT_EQ(result, ClientUpdateResult::kDiscarded);
    EXPECT_EQ(CountLog("Discarding Client Update: " + delivered), 1);
    // When a build is discarded, the link still names the earlier build.
    EXPECT_EQ(LinkContent(programDir_ + "/kivraX64"), "kivraX64.119.5.bin");
    EXPECT_EQ(Listing(programDir_), (std::vector<std::string>{"clientsetup.ini", "kivraX64", "kivraX64.119.5.bin"}));
  }
}

// Only a plain tunnel without the opt-in discards a build; a checked gateway server or the opt-in
// alone is enough to install.
INSTANTIATE_TEST_SUITE_P(Table, ClientUpdateBuildGate,
                         ::testing::Values(GateCase{"plain tunnel by default", false, false, false},
                                           GateCase{"plain tunnel with the opt-in", false, true, true},
                                           GateCase{"checked gateway server", true, false, true},
                                           GateCase{"both", true, true, true}));

TEST_F(ClientUpdateTest, EachBuildKindGetsItsFileAndLink) {
  struct Kind {
    const char* package;
    const char* file;
    const char* link;
    int bits;
    uint16_t machine;
  };
  // A 32-bit build needs this machine's 32-bit ELF machine number; the 64-bit build uses the
  // machine's own number.
  const Kind kinds[] = {{"ipcAUMf6", "kivraX32.121.3.bin", "kivraX32", 32, kxtest::OwnElfMachine32()},
                        {"IPCAUMF7", "kivraX64.121.3.bin", "kivraX64", 64, kxtest::OwnElfMachine()}};  // letter case aside
  SetAcceptBuildsOverPlainTunnel(true);
  for (const Kind& k : kinds) {
    const std::string bytes = kxtest::ElfBuild({.bits = k.bits, .machine = k.machine, .tag = k.package});
    // With the announced build 121.3, the versioned names become *.121.3.bin.
    EXPECT_EQ(HandleClientUpdate(Stage(k.package, bytes), Connection(121, 3)), ClientUpdateResult::kInstalled);
    EXPECT_EQ(ReadFile(programDir_ + "/" + k.file), bytes);
    EXPECT_EQ(LinkContent(programDir_ + "/" + k.link), k.file);
  }
}

// ---- the build check and the build that ran before

// Everything a folder holds, byte for byte: names, kinds, modes, contents
// and link targets.
std::string FolderBytes(const std::string& folder) {
  // Captures a folder's state as one string: for each name in sorted order, its octal mode, then
  // either the link target or the file's length and bytes.
  std::ostringstream o;
  for (const std::string& name : Listing(folder)) {
    const std::string path = folder + "/" + name;
    o << name << " mode " << std::oct << ModeOf(path) << std::dec;
    if (IsLink(path))
      o << " link " << LinkContent(path);
    else
      o << " file " << ReadFile(path).size() << ":" << ReadFile(path);
    o << "\n";
  }
  return o.str();
}

struct RefusedBuildCase {
  const char* what;
  const char* package;
  std::string plain;
  // The reason text that ends the refusal line in the log.
  const char* why;  // the reason the log gives
};
void PrintTo(const RefusedBuildCase& c, std::ostream* os) { *os << c.what; }

class ClientUpdateRefusedBuild : public ClientUpdateTest, public ::testing::WithParamInterface<RefusedBuildCase> {};

// A build that is no program of this machine used to replace the program:
// the link then named an empty file or a script, and the program as first
// installed was gone.
TEST_P(ClientUpdateRefusedBuild, LeavesTheProgramFolderByteIdentical) {
  const RefusedBuildCase& c = GetParam();
  SetAcceptBuildsOverPlainTunnel(true);
  // A plain file at the link name, with an explicit mode so that the mode becomes part of the
  // before-image.
  dir_.write("program/kivraX64", kxtest::ElfBuild({.tag = "as first installed"}));
  ASSERT_EQ(::chmod((programDir_ + "/kivraX64").c_str(), 0755), 0);
  dir_.write("program/kivraX32", kxtest::ElfBuild({.bits = 32, .machine = kxtest::OwnElfMachine32()}));
  dir_.write("program/kivraOSX.119.5.bin", "earlier macOS build");
  // An earlier macOS build with its link must also survive a refused build.
  ASSERT_EQ(::symlink("kivraOSX.119.5.bin", (programDir_ + "/kivraOSX").c_str()), 0);
  const std::string before = FolderBytes(programDir_);

  EXPECT_EQ(HandleClientUpdate(Stage(c.package, c.plain), Connection(120, 0)), ClientUpdateResult::kRefused);

  EXPECT_EQ(FolderBytes(programDir_), before);
  EXPECT_TRUE(Listing(transferDir_).empty());
  // Rebuilds the versioned file name from the same announced build, 120.0, to form the expected
  // log line.
  const std::string file = ClassifyPackageName(c.package, 120, 0).plainName;
  EXPECT_EQ(CountLog("Received build is no program for this machine: " + programDir_ + "/" + file + ": " + c.why), 1)
      << ReadFile(log_->FileName());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientUpdateRefusedBuild,
    ::testing::Values(
        RefusedBuildCase{"empty package", "ipcAUMf7", "", "empty"},
        RefusedBuildCase{"27-byte shell script", "ipcAUMf7", "#!/bin/sh\necho not a build\n",
                         "not an ELF executable (27 bytes)"},
        RefusedBuildCase{"other architecture", "ipcAUMf7",
                         kxtest::ElfBuild({.machine = uint16_t(kxtest::OwnElfMachine() == 183 ? 62 : 183)}),
                         "made for machine "},
        RefusedBuildCase{"32-bit as the 64-bit build", "ipcAUMf7",
                         kxtest::ElfBuild({.bits = 32, .machine = kxtest::OwnElfMachine32()}),
                         "32-bit, this build must be 64-bit"},
        RefusedBuildCase{"64-bit as the 32-bit build", "ipcAUMf6", kxtest::ElfBuild(),
                         "64-bit, this build must be 32-bit"},
        RefusedBuildCase{"a library", "ipcAUMf7", kxtest::ElfBuild({.interpreter = false}), "a library, not a program"},
        RefusedBuildCase{"an object file", "ipcAUMf7", kxtest::ElfBuild({.type = 1}), "ELF type 1 is no program"},
        RefusedBuildCase{"nothing to execute", "ipcAUMf7", kxtest::ElfBuild({.executable = false}),
                         "it has no segment to execute"},
        RefusedBuildCase{"header cut short", "ipcAUMf7", kxtest::ElfBuild({.size = 100}),
                         "its program headers lie outside the file"},
        RefusedBuildCase{"too small", "ipcAUMf7", kxtest::ElfBuild({.size = 4096}),
                         "4096 bytes, too small for a build (at least 65536)"},
        RefusedBuildCase{"macOS build", "ipcAUMf5", kxtest::ElfBuild(), "not a build for this machine"}));

// A real program of this machine passes the check: the test program.
TEST(ClientUpdateBuildCheck, ARealProgramOfThisMachinePasses) {
  // The running test binary is a real program of this machine. Pointer size decides whether it
  // must pass the 64-bit or the 32-bit check.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string why;
  EXPECT_TRUE(CheckBuildFile(self, sizeof(void*) == 8 ? PackageKind::kLinux64Build : PackageKind::kLinux32Build, why))
      << why;
}

// The first build pushed used to replace the program as first installed by
// the link: nothing was left to go back to.
TEST_F(ClientUpdateTest, AGoodBuildKeepsTheBuildThatRanBefore) {
  SetAcceptBuildsOverPlainTunnel(true);
  const std::string original = kxtest::ElfBuild({.tag = "as first installed"});
  // A plain file, not a link, sits at the link name as the program is first installed.
  dir_.write("program/kivraX64", original);
  const std::string next = kxtest::ElfBuild({.tag = "120.0"});
  const std::string after = kxtest::ElfBuild({.tag = "121.0"});

  EXPECT_EQ(HandleClientUpdate(Stage("ipcAUMf7", next), Connection(120, 0)), ClientUpdateResult::kInstalled);
  EXPECT_EQ(LinkContent(programDir_ + "/kivraX64"), "kivraX64.120.0.bin");
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.120.0.bin"), next);
  // The first install moves that file aside under the program's own build name, 119.1, and puts
  // the link in its place.
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.119.1.bin"), original);
  EXPECT_EQ(CountLog("The build that ran before stays: " + programDir_ + "/kivraX64.119.1.bin (to go back: ln -sfn " +
                     "kivraX64.119.1.bin " + programDir_ + "/kivraX64)"),
            1);

  // A second install keeps the 120.0 build that had been running and only moves the link forward.
  EXPECT_EQ(HandleClientUpdate(Stage("ipcAUMf7", after), Connection(121, 0)), ClientUpdateResult::kInstalled);
  EXPECT_EQ(LinkContent(programDir_ + "/kivraX64"), "kivraX64.121.0.bin");
  EXPECT_EQ(CountLog("The build that ran before stays: " + programDir_ + "/kivraX64.120.0.bin"), 1);
  EXPECT_EQ(Listing(programDir_), (std::vector<std::string>{"clientsetup.ini", "kivraX64", "kivraX64.119.1.bin",
                                                            "kivraX64.120.0.bin", "kivraX64.121.0.bin"}));
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.119.1.bin"), original);
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.120.0.bin"), next);
}

// The program as first installed goes by its own build name; a different
// file of that name is never overwritten, the same one is taken as it is.
TEST_F(ClientUpdateTest, TheOwnBuildNameIsNeverOverwritten) {
  SetAcceptBuildsOverPlainTunnel(true);
  const std::string original = kxtest::ElfBuild({.tag = "as first installed"});
  dir_.write("program/kivraX64", original);
  // A file that differs from the running program already holds its build name. Overwriting it
  // would lose that file, so the whole install is refused.
  dir_.write("program/kivraX64.119.1.bin", "another file of that name");
  const std::string before = FolderBytes(programDir_);
  EXPECT_EQ(HandleClientUpdate(Stage("ipcAUMf7", kBuildBytes), Connection(120, 0)), ClientUpdateResult::kRefused);
  EXPECT_EQ(FolderBytes(programDir_), before);
  EXPECT_EQ(CountLog("Can not keep the build that ran before as " + programDir_ + "/kivraX64.119.1.bin"), 1);

  // Once that name holds the same bytes as the running program, it is taken as it stands and the
  // install goes ahead.
  dir_.write("program/kivraX64.119.1.bin", original);
  EXPECT_EQ(HandleClientUpdate(Stage("ipcAUMf7", kBuildBytes), Connection(120, 0)), ClientUpdateResult::kInstalled);
  EXPECT_EQ(LinkContent(programDir_ + "/kivraX64"), "kivraX64.120.0.bin");
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.119.1.bin"), original);
  EXPECT_TRUE(Listing(transferDir_).empty());
}

TEST_F(ClientUpdateTest, NothingIsAcceptedWhileClientUpdatesAreOff) {
  // Client updates switched off override both the gateway check and the plain-tunnel opt-in.
  SetAcceptClientUpdates(false);
  SetAcceptBuildsOverPlainTunnel(true);
  ClientUpdateConnection c = Connection();
  c.ServerVerifiedByGateway = true;
  for (const char* name : {"ipcAUMf1de", "ipcAUMf7"}) {
    const std::string delivered = Stage(name, LanguagePack());
    EXPECT_EQ(HandleClientUpdate(delivered, c), ClientUpdateResult::kDiscarded);
    // Each package is logged as discarded and deleted, and nothing reaches the program folder.
    EXPECT_EQ(CountLog("Discarding Client Update: " + delivered), 1);
  }
  EXPECT_EQ(Listing(programDir_), std::vector<std::string>{"clientsetup.ini"});
  EXPECT_TRUE(Listing(transferDir_).empty());
}

struct AnnouncedCase {
  uint16_t build;
  uint16_t subBuild;
  bool accepted;
};
// Printed as "build.subBuild", so each case is named by the version it announces.
void PrintTo(const AnnouncedCase& c, std::ostream* os) { *os << c.build << "." << c.subBuild; }

class ClientUpdateAnnounced : public ClientUpdateTest, public ::testing::WithParamInterface<AnnouncedCase> {};

TEST_P(ClientUpdateAnnounced, OnlyBuildsNewerThan119Point1AlsoForLanguages) {
  const AnnouncedCase& c = GetParam();
  SetAcceptBuildsOverPlainTunnel(true);
  const std::string language = Stage("ipcAUMf1de", LanguagePack());
  const std::string build = Stage("ipcAUMf7", kBuildBytes);
  // The version gate applies to language packages as well as to builds.
  const ClientUpdateResult expected = c.accepted ? ClientUpdateResult::kInstalled : ClientUpdateResult::kOldBuild;

  EXPECT_EQ(HandleClientUpdate(language, Connection(c.build, c.subBuild)), expected);
  EXPECT_EQ(HandleClientUpdate(build, Connection(c.build, c.subBuild)), expected);

  EXPECT_TRUE(Listing(transferDir_).empty());
  // Stopped so that the folded second warning is written before the count.
  log_->StopLog();
  const std::string warning = "Received old or current build of kivraXXX: my build: 119.1 received build: " +
                              std::to_string(c.build) + "." + std::to_string(c.subBuild) +
                              ". Will ignore and delete it";
  // 119.1 equals the program's own build and so counts as current: both packages are refused, and
  // there are two warnings.
  EXPECT_EQ(CountLog(warning), c.accepted ? 0 : 2);
  EXPECT_EQ(kxtest::FileExists(programDir_ + "/ipc_de.utf.lang"), c.accepted);
  EXPECT_EQ(IsLink(programDir_ + "/kivraX64"), c.accepted);
}

// The cases sit on either side of the own build 119.1, including the sub-build just above it.
INSTANTIATE_TEST_SUITE_P(Table, ClientUpdateAnnounced,
                         ::testing::Values(AnnouncedCase{0, 0, false}, AnnouncedCase{118, 9, false},
                                           AnnouncedCase{119, 0, false}, AnnouncedCase{119, 1, false},
                                           AnnouncedCase{119, 2, true}, AnnouncedCase{120, 0, true}));

TEST_F(ClientUpdateTest, OtherNamesAreDeletedWithoutEffect) {
  SetAcceptBuildsOverPlainTunnel(true);
  // Each name is off by a suffix, a missing or extra character, a prefix, a package number without
  // a kind, or a control character, so none matches a known kind.
  for (const char* name : {"ipcAUMf1dex", "ipcAUMf1ab.zip", "ipcAUMf1d", "ipcAUMf4", "ipcAUMf8", "ipcAUMf",
                           "ipcAUMf77", "xipcAUMf7", "ipcAUMf1\x01x"}) {
    const std::string delivered = Stage(name, LanguagePack());
    EXPECT_EQ(HandleClientUpdate(delivered, Connection()), ClientUpdateResult::kUnknownName) << name;
    EXPECT_FALSE(kxtest::FileExists(delivered)) << name;
  }
  EXPECT_EQ(Listing(programDir_), std::vector<std::string>{"clientsetup.ini"});
  EXPECT_TRUE(Listing(transferDir_).empty());
  // Names are classified before deciphering, so an unknown name never gets as far as a decipher
  // line.
  EXPECT_EQ(CountLog("LBTE"), 0);  // not even deciphered
}

TEST_F(ClientUpdateTest, TheServersNameForThePackageWinsOverTheStagedName) {
  ClientUpdateConnection c = Connection();
  // The staged file's own name means nothing here; the kind comes from the name the server gave.
  c.PackageName = "ipcAUMf1es";
  EXPECT_EQ(HandleClientUpdate(Stage("qor_recv_0001.tmp", LanguagePack()), c), ClientUpdateResult::kInstalled);
  EXPECT_TRUE(kxtest::FileExists(programDir_ + "/ipc_es.utf.lang"));
  // A server name that carries a path part is unknown, so it cannot steer the install out of the
  // program folder.
  c.PackageName = "../ipcAUMf1es";
  EXPECT_EQ(HandleClientUpdate(Stage("qor_recv_0002.tmp", LanguagePack()), c), ClientUpdateResult::kUnknownName);
  EXPECT_TRUE(Listing(transferDir_).empty());
}

TEST(ClientUpdateNames, Table) {
  struct Case {
    const char* name;
    PackageKind kind;
    const char* plain;
    const char* link;
  };
  // With announced build 6.120, versioned names read kivraX64.6.120.bin, with build first and
  // sub-build second. A language code keeps its letter case in the file name.
  const Case cases[] = {
      {"ipcAUMf1de", PackageKind::kLanguage, "ipc_de.utf.lang", ""},
      {"IPCAUMF1DE", PackageKind::kLanguage, "ipc_DE.utf.lang", ""},
      {"ipcaumf5", PackageKind::kOsxBuild, "kivraOSX.6.120.bin", "kivraOSX"},
      {"ipcAUMf6", PackageKind::kLinux32Build, "kivraX32.6.120.bin", "kivraX32"},
      {"ipcAUMf7", PackageKind::kLinux64Build, "kivraX64.6.120.bin", "kivraX64"},
      {"ipcAUMf1d\\", PackageKind::kUnknown, "", ""},
      {"ipcAUMf1d ", PackageKind::kUnknown, "", ""},
      {"ipcAUMf1dé", PackageKind::kUnknown, "", ""},  // 11 bytes
      {"ipcAUMf7 ", PackageKind::kUnknown, "", ""},
  };
  for (const Case& c : cases) {
    const PackageInfo info = ClassifyPackageName(c.name, 6, 120);
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.plainName, c.plain) << c.name;
    EXPECT_EQ(info.linkName, c.link) << c.name;
  }
  EXPECT_FALSE(IsNewerThanOwnBuild(119, 1));
  EXPECT_TRUE(IsNewerThanOwnBuild(119, 2));
  EXPECT_TRUE(IsNewerThanOwnBuild(120, 0));
  // A large sub-build does not carry over into the build number: 118.65535 is still older than
  // 119.1.
  EXPECT_FALSE(IsNewerThanOwnBuild(118, 65535));
}

// ---- links and permissions -------------------------------------------------------------

TEST_F(ClientUpdateTest, PlantedLinksAreReplacedNotFollowed) {
  SetAcceptBuildsOverPlainTunnel(true);
  const std::string victim = dir_.write("outside/victim", "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  // One at the link name, one at the versioned name.
  ASSERT_EQ(::symlink(victim.c_str(), (programDir_ + "/kivraX64").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (programDir_ + "/kivraX64.120.0.bin").c_str()), 0);
  // A current folder holding the same names must not matter.
  const std::string decoy = dir_.file("cwd");
  fs::create_directories(decoy);
  const std::string oldCwd = fs::current_path().string();
  ASSERT_EQ(::chdir(decoy.c_str()), 0);

  const ClientUpdateResult result = HandleClientUpdate(Stage("ipcAUMf7", kBuildBytes), Connection());
  // The current folder is restored right after the call, so it is changed only around the call
  // itself.
  ASSERT_EQ(::chdir(oldCwd.c_str()), 0);

  EXPECT_EQ(result, ClientUpdateResult::kInstalled);
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_EQ(ModeOf(victim), 0600u);
  // The planted link at the versioned name is replaced by a regular file holding the build.
  EXPECT_FALSE(IsLink(programDir_ + "/kivraX64.120.0.bin"));
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.120.0.bin"), kBuildBytes);
  EXPECT_EQ(ModeOf(programDir_ + "/kivraX64.120.0.bin"), 0750u);
  EXPECT_EQ(LinkContent(programDir_ + "/kivraX64"), "kivraX64.120.0.bin");
  EXPECT_TRUE(Listing(decoy).empty());
}

TEST_F(ClientUpdateTest, CreateFileOrSymLinkMessages) {
  dir_.write("program/app.1.bin", "x");
  // A regular file at the link name is replaced by the link.
  dir_.write("program/app", "a file where the link goes");
  std::string messages;
  CreateFileOrSymLink("app.1.bin", "app", programDir_, messages);
  EXPECT_EQ(LinkContent(programDir_ + "/app"), "app.1.bin");
  EXPECT_EQ(ModeOf(programDir_ + "/app.1.bin"), 0750u);
  // Messages come as "|I|" or "|E|" followed by the text, each ending in CRLF.
  EXPECT_NE(messages.find("|I|Created File/SymLink: app --> app.1.bin\r\n"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("|E|"), std::string::npos) << messages;

  // A folder in the link's place stays; nothing is left behind.
  fs::create_directories(programDir_ + "/dirlink/inside");
  messages.clear();
  // A folder at the link name cannot be replaced by the link, so an error is reported and the
  // folder stays with its contents.
  CreateFileOrSymLink("app.1.bin", "dirlink", programDir_, messages);
  EXPECT_NE(messages.find("|E|Can not create File/SymLink: dirlink --> app.1.bin"), std::string::npos) << messages;
  EXPECT_TRUE(fs::is_directory(programDir_ + "/dirlink/inside"));

  // A missing target: the link is made, the mode cannot be set.
  messages.clear();
  // The dangling link "other" is still created, as the listing below shows; only setting the mode
  // on its missing target fails.
  CreateFileOrSymLink("missing.bin", "other", programDir_, messages);
  EXPECT_NE(messages.find("|E|Can not set X-bits on: " + programDir_ + "/missing.bin"), std::string::npos);

  // Names are names, not paths.
  messages.clear();
  // A link name with a path part is refused, so nothing is created outside programDir_.
  CreateFileOrSymLink("app.1.bin", "../escape", programDir_, messages);
  EXPECT_FALSE(IsLink(dir_.file("escape")));
  EXPECT_NE(messages.find("|E|Can not create File/SymLink"), std::string::npos);

  // No temporary names are left behind by any of the calls above.
  EXPECT_EQ(Listing(programDir_), (std::vector<std::string>{"app", "app.1.bin", "clientsetup.ini", "dirlink", "other"}));
}

TEST_F(ClientUpdateTest, TransferFolderOnAnotherFileSystem) {
  struct stat a {}, b {};
  // Skipped when /dev/shm is missing or is on the same device as the program folder, because then
  // there is no second file system to cross.
  if (::stat("/dev/shm", &b) != 0 || ::stat(programDir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  std::string shm = "/dev/shm/kxtest-XXXXXX";
  // mkdtemp fills in the Xs inside the string itself, and the string then names the new folder.
  if (!::mkdtemp(shm.data())) GTEST_SKIP() << "no room in /dev/shm";
  const std::string delivered = shm + "/ipcAUMf7";
  {
    // Written straight into the other file system, bypassing Stage, which always writes under the
    // temporary test folder.
    std::string package = BuildUpdatePackage(kBuildBytes, keys_, kNow);
    FILE* f = std::fopen(delivered.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(package.data(), 1, package.size(), f);
    std::fclose(f);
  }
  SetAcceptBuildsOverPlainTunnel(true);
  const ClientUpdateResult result = HandleClientUpdate(delivered, Connection());
  // The listing is taken before the folder is removed, so it records what the install left behind.
  const std::vector<std::string> left = Listing(shm);
  fs::remove_all(shm);

  EXPECT_EQ(result, ClientUpdateResult::kInstalled);
  // A rename across file systems fails, so the install has to copy the build over. Even so, the
  // package must be gone from its source folder, and no temporary file may be left in the program
  // folder.
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(ReadFile(programDir_ + "/kivraX64.120.0.bin"), kBuildBytes);
  EXPECT_EQ(ModeOf(programDir_ + "/kivraX64.120.0.bin"), 0750u);
  EXPECT_EQ(Listing(programDir_),
            (std::vector<std::string>{"clientsetup.ini", "kivraX64", "kivraX64.120.0.bin"}));  // no temporary left
}

}  // namespace
