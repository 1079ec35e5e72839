/*
 * Tests the program's start-up: the fixed list of modules and the order they are set up and
 * released in, the last-chance handler's lines, main log and exit code, exceptions thrown in event
 * handlers, the Qt scaling variables, and the main block that prepares the application folder, the
 * set-up values and the main log. Fixture tests get a private HOME and program folder from
 * StartupTest, which afterwards returns to the old working folder, because PrepareMainBlock moves
 * into the application folder. The death tests use the threadsafe style, so the dying child runs
 * the test again from its start and finds the log path through the environment. The last two tests
 * set up single modules taken from ProgramModules(), check the services they fill, and release
 * them again.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QEvent>
#include <QObject>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "fixtures/pack_builder.h"
#include "fixtures/program_state.h"
#include "fixtures/temp_dir.h"
#include "fixtures/velox_test_server.h"
#include "foundation/branding.h"
#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "platform/child_process.h"
#include "platform/tcp_client.h"
#include "session/window_services.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/ssl_gateway.h"
#include "velox/handoff.h"
#include "velox/velox_listener.h"

namespace {

// The tests' application object is the program's own, so its event handling
// is what the program does.
KxApplication& App() {
  // argc and argv are static because Qt requires them to stay valid for as long as the application
  // object lives.
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  // Offscreen is used only when nobody chose a platform, so the tests run without a display while
  // a caller can still pick another plugin.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Made on the first call and never deleted: Qt allows one application object per process, and
  // every test in the binary shares it.
  static KxApplication* app = [] {
    auto* a = new KxApplication(argc, argv);
    // The event loop must not quit when the last window a test opened is closed.
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

// A private HOME and program folder; the working folder and the main log as
// they were afterwards.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before any main-block call that may use it.
    App();
    char cwd[PATH_MAX];
    // Saved so that TearDown can move back, since PrepareMainBlock changes into HOME/rdpAppDir.
    if (::getcwd(cwd, sizeof cwd)) oldCwd_ = cwd;
    state_ = std::make_unique<kxtest::ProgramState>();
    state_->SetEnv("HOME", home_.path());
    // The tests write clientsetup.ini and language packs into this folder.
    SetProgramDirForTests(program_.path());
  }
  void TearDown() override {
    // Moving back comes first, and the ProgramState object is released after it.
    [[maybe_unused]] int rc = ::chdir(oldCwd_.c_str());
    state_.reset();
    // Cleared so that set-up messages gathered in one test do not show up in the next test's log.
    ClientSetupMessages.clear();
  }

  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_.path() + "/rdpAppDir"))
      if (e.path().extension() == ".log") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  kxtest::TempDir home_;
  kxtest::TempDir program_;
  std::string oldCwd_;
  std::unique_ptr<kxtest::ProgramState> state_;
};

TEST(StartupModules, FixedOrder) {
  // The names must match in this exact order, so reordering or renaming any module fails the test.
  const std::vector<std::string> expected = {
      "language and branding pack",
      "file and folder names",
      "utilities",
      "Trash service",
      "delete-files dialog",
      "punycode codec",
      "connection component additions",
      "OpenSSL binding",
      "keyboard maps",
      "work files and transfer folders",
      "Velox records",
      "local printers",
      "transfer slots and print-file queue",
      "SSL gateway",
      "Velox tunnel",
      "select-client-printer dialog",
      "main window",
      "program module",
  };
  std::vector<std::string> names;
  for (const ProgramModule& m : ProgramModules()) names.push_back(m.name);
  EXPECT_EQ(names, expected);
}

// The SSL gateway module puts certificate installation and the library's
// fault flag into the window's services.
TEST(StartupModules, TheSslGatewayModuleFillsTheCertificateServices) {
  // Reset before and after, so that the entries this module puts in do not carry over into other
  // tests.
  ResetWindowServices();
  for (const ProgramModule& m : ProgramModules())
    if (std::string(m.name) == "SSL gateway" && m.initialise) m.initialise();
  kxtest::TempDir dir;
  EXPECT_EQ(Services().MergeCertificates(dir.file("none"), dir.path(), nullptr), -1);
  EXPECT_EQ(Services().ReplaceCertificates(dir.path(), dir.file("none"), "x", nullptr), -2);
  // The flag set through the services is read by the free function, and the one set by the free
  // function is read through the services, so both sides share one flag.
  Services().SetSslGetCertificateBug(true);
  EXPECT_TRUE(SslGetCertificateBug());
  SetSslGetCertificateBug(false);
  EXPECT_FALSE(Services().GetSslGetCertificateBug());
  ResetWindowServices();
}

std::vector<std::string> g_calls;

TEST(StartupModules, SetUpInOrderReleaseInReverse) {
  g_calls.clear();
  // Module b has no initialise and a finalise that throws. The expected calls show that the null
  // initialise is skipped, that finalise runs in reverse (c before a), and that b's exception does
  // not stop a's finalise.
  const std::vector<ProgramModule> modules = {
      {"a", [] { g_calls.push_back("init a"); }, [] { g_calls.push_back("fini a"); }},
      {"b", nullptr, [] { throw std::runtime_error("b fails"); }},
      {"c", [] { g_calls.push_back("init c"); }, [] { g_calls.push_back("fini c"); }},
  };
  InitialiseModules(modules);
  FinaliseModules(modules);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init a", "init c", "fini c", "fini a"}));
}

TEST(StartupLastChance, LinesOfAnException) {
  // The address 0xBEEF is printed as $0000BEEF: upper-case hex padded to eight digits. The
  // exception's type and message make the second line, and the address alone the third.
  const auto lines = UnhandledExceptionLines(std::make_exception_ptr(std::runtime_error("disk on fire")), 0xBEEF);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "An unhandled exception occurred at $0000BEEF :");
  EXPECT_EQ(lines[1], "std::runtime_error : disk on fire");
  EXPECT_EQ(lines[2], "  $0000BEEF");
}

TEST(StartupLastChance, LinesOfSomethingElseThrown) {
  // A wider address keeps all twelve of its digits. A thrown int is no std::exception, so the
  // second line names its type and says it is not of class Exception.
  const auto lines = UnhandledExceptionLines(std::make_exception_ptr(42), 0x1234ABCD5678ull);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "An unhandled exception occurred at $1234ABCD5678 :");
  EXPECT_EQ(lines[1], "Exception object int is not of class Exception.");
  EXPECT_EQ(lines[2], "  $1234ABCD5678");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void ThrowPastEverything() noexcept {
  // Leaving a noexcept function with an exception ends the process.
  throw std::logic_error("escaped");
}
#pragma GCC diagnostic pop

TEST(StartupLastChanceDeathTest, ExitCode217WithTheLinesInTheMainLog) {
  // In the threadsafe style the child runs the test binary again with only this test, so
  // everything before EXPECT_EXIT runs a second time in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child runs this test again from the start: it finds the
  // parent's folder in the environment.
  std::unique_ptr<kxtest::TempDir> dir;
  // Only the parent creates the folder and sets the variable. The child finds the variable already
  // set and uses the same file, and the parent's TempDir outlives the child.
  if (!std::getenv("KX_DEATH_TEST_LOG")) {
    dir = std::make_unique<kxtest::TempDir>();
    setenv("KX_DEATH_TEST_LOG", dir->file("main.utf8.log").c_str(), 1);
  }
  const std::string logName = std::getenv("KX_DEATH_TEST_LOG");
  // In the child the main log is set first, then the logger is installed, then the exception
  // escapes. The handler has to write its lines to that log and exit with the code.
  EXPECT_EXIT(
      {
        SetMainLogFile(std::make_unique<TLogFile>(logName, 2000));
        InstallUnhandledExceptionLogger();
        ThrowPastEverything();
      },
      ::testing::ExitedWithCode(kUnhandledExceptionExitCode), "");
  // The parent reads the file the child wrote; the lines carry the |Error| level field.
  const std::string text = kxtest::ReadFile(logName);
  EXPECT_NE(text.find("|Error|An unhandled exception occurred at $"), std::string::npos);
  EXPECT_NE(text.find("std::logic_error : escaped"), std::string::npos);
  // Unset so that later death tests in the parent start with a folder of their own.
  unsetenv("KX_DEATH_TEST_LOG");
}

TEST(StartupLastChanceDeathTest, WithoutAMainLogNothingIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no main log nothing can be written, so only the exit code is checked.
  EXPECT_EXIT(
      {
        SetMainLogFile(nullptr);
        DieOfUnhandledException(std::make_exception_ptr(std::runtime_error("early")), 0);
      },
      ::testing::ExitedWithCode(217), "");
}

class Thrower : public QObject {
 public:
  // Every event this object receives throws.
  bool event(QEvent*) override { throw std::runtime_error("handler failed"); }
};

TEST(StartupApplication, ExceptionsInEventHandlersGoToTheApplicationHandler) {
  App();
  std::vector<std::string> seen;
  SetApplicationExceptionHandler([&](const std::string& m) { seen.push_back(m); });
  Thrower t;
  QEvent e(QEvent::User);
  // sendEvent returns false because the application's event handling caught the exception and
  // passed its message to the handler instead of letting it out.
  EXPECT_FALSE(QCoreApplication::sendEvent(&t, &e));
  // Cleared while seen is still alive, because the handler captures it by reference.
  SetApplicationExceptionHandler(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"handler failed"});
}

// Two rounds. When the user has not set QT_ENABLE_HIGHDPI_SCALING, the routine sets it to 0 and
// removes both scale-factor variables. When the user has set it to 1, every variable is left as it
// was.
TEST(StartupApplication, QtScalingOffUnlessTheUserChose) {
  const char* saved = std::getenv("QT_ENABLE_HIGHDPI_SCALING");
  const std::string old = saved ? saved : "";
  unsetenv("QT_ENABLE_HIGHDPI_SCALING");
  setenv("QT_SCALE_FACTOR", "2", 1);
  setenv("QT_SCREEN_SCALE_FACTORS", "DP-1=2;", 1);
  DisableQtHighDpiScaling();
  EXPECT_STREQ(std::getenv("QT_ENABLE_HIGHDPI_SCALING"), "0");
  EXPECT_EQ(std::getenv("QT_SCALE_FACTOR"), nullptr);
  EXPECT_EQ(std::getenv("QT_SCREEN_SCALE_FACTORS"), nullptr);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "1", 1);
  setenv("QT_SCALE_FACTOR", "2", 1);
  DisableQtHighDpiScaling();
  EXPECT_STREQ(std::getenv("QT_ENABLE_HIGHDPI_SCALING"), "1");
  EXPECT_STREQ(std::getenv("QT_SCALE_FACTOR"), "2");
  unsetenv("QT_SCALE_FACTOR");
  // The variable is put back as it was before the test.
  if (saved)
    setenv("QT_ENABLE_HIGHDPI_SCALING", old.c_str(), 1);
  else
    unsetenv("QT_ENABLE_HIGHDPI_SCALING");
}

TEST_F(StartupTest, MainBlockPreparesFolderSettingsAndLog) {
  // Language is empty, so the built-in branding names the title and the log file.
  program_.write("clientsetup.ini", "[settings]\nLanguage=\nDoSSL=yes\nCertificate install option=replace\n");
  // Creates rdpAppDir under HOME, moves into it, reads the set-up values and opens the main log.
  PrepareMainBlock();
  const std::string appDir = home_.path() + "/rdpAppDir";
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(appDir));
  EXPECT_EQ(ApplicationTitle(), "kivraX");
  EXPECT_EQ(SetupDoSSL(), "yes");
  EXPECT_EQ(SetupCertInstallOption(), "replace");
  ASSERT_NE(MainLogFile(), nullptr);
  EXPECT_TRUE(MainLogFile()->Active());
  EXPECT_EQ(MainLogFile()->FileName(), appDir + "/VerudiduZiraza_FarmClient.utf8.log");
  // EndMainBlock closes the main log and drops it, after which the file holds all the lines
  // written.
  EndMainBlock();
  EXPECT_EQ(MainLogFile(), nullptr);
  // The set-up messages were written as Info lines of the main log.
  const std::string text = kxtest::ReadFile(appDir + "/VerudiduZiraza_FarmClient.utf8.log");
  EXPECT_NE(text.find("|Info|"), std::string::npos);
  EXPECT_NE(text.find("Setup DoSSL: yes"), std::string::npos);
}

TEST_F(StartupTest, MissingSetupFileStillLogsItsMessage) {
  // Without clientsetup.ini the main block still opens the log and records there that the set-up
  // file was not found.
  PrepareMainBlock();
  EndMainBlock();
  const std::string text = kxtest::ReadFile(home_.path() + "/rdpAppDir/VerudiduZiraza_FarmClient.utf8.log");
  EXPECT_NE(text.find("Setup file not found"), std::string::npos);
}

TEST_F(StartupTest, SecondInstanceLogsUnderATimeStampedName) {
  PrepareMainBlock();
  const std::string appDir = home_.path() + "/rdpAppDir";
  // The first instance's log stays open; another open of the same file fails.
  std::unique_ptr<TLogFile> first = SetMainLogFile(nullptr);
  ASSERT_TRUE(first && first->Active());
  OpenMainLog(appDir);
  ASSERT_NE(MainLogFile(), nullptr);
  const std::string second = MainLogFile()->FileName();
  // The second log's name has 17 digits and an underscore in front of the usual file name.
  EXPECT_TRUE(std::regex_match(second, std::regex(".*/[0-9]{17}_VerudiduZiraza_FarmClient\\.utf8\\.log")))
      << second;
  // The test took this log out of the main slot, so it has to stop it here.
  first->StopLog();
}

TEST_F(StartupTest, NamedPackMissingFallsBackToTheFirstInTheProgramFolder) {
  kxtest::LangPackSpec spec;
  spec.text = "000-00000002:Pack Title\r\n000-00000003:PackName\r\n000-00000004:pkx\r\n";
  // The pack's text includes the line that makes PackName the program name.
  program_.write("first.utf.lang", kxtest::BuildLangPack(spec));
  // The named pack does not exist, so the main block takes first.utf.lang from the program folder
  // instead.
  program_.write("clientsetup.ini", "[settings]\nLanguage=missing.utf.lang\n");
  PrepareMainBlock();
  EXPECT_EQ(cAppName(), "PackName");
  // The pack names the main log.
  ASSERT_NE(MainLogFile(), nullptr);
  EXPECT_EQ(MainLogFile()->FileName(), home_.path() + "/rdpAppDir/PackName_FarmClient.utf8.log");
  EndMainBlock();
}

#ifdef KX_PROGRAM_FILE
// Without a usable display the application object cannot be made and the
// program ends there; the application folder, the set-up lines and the main
// log exist before that.
TEST(StartupOrder, WithoutADisplayFolderSetupLinesAndMainLogExist) {
  // The program runs as a child with a private HOME and runtime folder, the xcb platform and no
  // DISPLAY, so making the application object fails. Leak detection is turned off for the child.
  kxtest::TempDir home;
  kxtest::TempDir runtime;
  platform::ChildOptions options;
  options.argv = {KX_PROGRAM_FILE};
  options.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=xcb",
                                         "XDG_RUNTIME_DIR=" + runtime.path(), "ASAN_OPTIONS=detect_leaks=0"};
  options.stdinPipe = false;
  int code = 0;
  const std::string output = platform::ChildProcess::RunAndCollect(options, 60000, &code);
  // The child's output goes into every failure message.
  EXPECT_NE(code, 0) << output;
  const std::string appDir = home.path() + "/rdpAppDir";
  EXPECT_TRUE(std::filesystem::is_directory(appDir)) << output;
  const std::string log = kxtest::ReadFile(appDir + "/VerudiduZiraza_FarmClient.utf8.log");
  EXPECT_NE(log.find("|Info|"), std::string::npos) << output;
  EXPECT_NE(log.find("Setup file: "), std::string::npos) << log;
  // With no set-up file the log shows DoSSL as no.
  EXPECT_NE(log.find("Setup DoSSL: no"), std::string::npos) << log;
}
#endif

}  // namespace

// The program's modules put the real Velox listener behind the window's
// tunnel seam, and every outgoing connect notes its local address.
TEST_F(StartupTest, TheVeloxModulesWireTheListenerAndTheLocalAddresses) {
  // Finds a module by name. A missing name fails the test and returns a module with null
  // callbacks, which InitialiseModules skips.
  auto module = [](const std::string& name) {
    for (const ProgramModule& m : ProgramModules())
      if (name == m.name) return m;
    ADD_FAILURE() << name;
    return ProgramModule{"", nullptr, nullptr};
  };
  const std::vector<ProgramModule> modules = {module("connection component additions"), module("Velox tunnel")};
  // Cleared first, so that only the address noted by the probe's connect is seen.
  ClearLocalIPAddresses();
  InitialiseModules(modules);
  EXPECT_NE(VeloxPackageCipher(), nullptr);

  kxtest::VeloxTestServer server;
  platform::TcpClient probe;
  probe.Connect("127.0.0.1", server.Port());
  EXPECT_EQ(LocalIPAddresses(), std::vector<std::string>{"127.0.0.1"});

  VeloxStartRequest r;
  r.ClientIdText = "127.0.0.1";
  r.UpstreamHost = "127.0.0.1";
  r.UpstreamPort = server.Port();
  r.MaxConnections = 1;
  // Starting through the window services creates the real listener, seen as a non-null
  // VeloxServer(); stopping with "1" drops it again.
  EXPECT_TRUE(Services().Start_Velox_TCP_Client_Server(r));
  EXPECT_NE(VeloxServer(), nullptr);
  Services().Stop_Velox_TCP_Client_Server(nullptr, "1");
  EXPECT_EQ(VeloxServer(), nullptr);

  FinaliseModules(modules);
  // Finalising the modules clears the package cipher again.
  EXPECT_EQ(VeloxPackageCipher(), nullptr);
  ClearLocalIPAddresses();
}

// The connect road's SSL branch reaches the real gateway start, and the
// session's end its stop.
TEST_F(StartupTest, TheSslModuleWiresTheGatewayListener) {
  std::vector<ProgramModule> modules;
  for (const ProgramModule& m : ProgramModules())
    if (std::string("SSL gateway") == m.name) modules.push_back(m);
  // Exactly one module carries this name.
  ASSERT_EQ(modules.size(), 1u);
  InitialiseModules(modules);
  SslGatewayStartRequest request;
  request.IPAddressOrUserName = "127.0.0.1";
  request.GatewayHost = "127.0.0.1";
  request.GatewayPort = 3443;
  request.DoVelox = true;
  request.OptionMask = 3;
  EXPECT_FALSE(Services().Start_SSL_TCP_Client_Server(request));  // no certificate chosen
  // The fixture's HOME is empty, so no certificate is chosen and the start fails with the
  // gateway's error text for code 31.
  EXPECT_EQ(SslLastErrorText(), SslErrorText(31));
  // The stop succeeds even though the start failed, and no server is left behind.
  EXPECT_TRUE(Services().Stop_SSL_TCP_Client_Server(nullptr, "1"));
  EXPECT_EQ(SslGatewayServer(), nullptr);
  FinaliseModules(modules);
  // Finalising the module clears the last error text.
  EXPECT_EQ(SslLastErrorText(), "");
}
