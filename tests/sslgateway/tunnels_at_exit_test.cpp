// A process that ends through exit() while both tunnels carry a session, as
// the program does when its display goes away: the exit handler, registered
// before the tunnels first started, stops them, and everything their threads
// use is still there when it runs. The process is a fresh one (the death
// test runs this test again in a child), so every value of the tunnels is
// first built after the handler was registered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/cert_factory.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_test_gateway.h"
#include "fixtures/velox_test_server.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/utils.h"
#include "platform/socket_util.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/ssl_gateway.h"
#include "velox/handoff.h"
#include "velox/records.h"
#include "velox/server_records.h"
#include "velox/tunnel_fixture.h"
#include "velox/velox_listener.h"

namespace {

using kxtest::VeloxTestServer;

// Bounds every wait of the test: far beyond what a wait needs on a busy
// machine, a TLS handshake of a session opened again included.
constexpr int kFailsafeMs = 30000;

// The program's side of one session: one thread sends while less than
// kInFlight of what it sent has yet to come back, one reads what the echoing
// server sends back, until the tunnel ends it. A record the server sends
// is thus answered behind that much of the program's data at most, not
// behind every buffer on the way filled, however slowly the machine moves it.
class Traffic {
 public:
  static constexpr uint64_t kInFlight = 256 << 10;

  explicit Traffic(uint16_t port) : program_(port) {
    writer_ = std::thread([this] {
      const std::string chunk = kxtest::Pattern(16384, 5);
      const int fd = program_.Fd();
      while (!stop_) {
        if (sent_ - received_ >= kInFlight || platform::WaitFd(fd, POLLOUT, 20) <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) return;  // the tunnel ended the session
        if (n > 0) sent_ += static_cast<uint64_t>(n);
      }
    });
    reader_ = std::thread([this] {
      while (!stop_) {
        const size_t n = program_.Receive(65536, 20).size();
        received_ += n;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Traffic() {
    stop_ = true;
    writer_.join();
    reader_.join();
  }
  bool CarriesData() const {
    const uint64_t before = received_;
    return VeloxTestServer::WaitFor([&] { return received_ > before + 65536; }, kFailsafeMs);
  }

 private:
  kxtest::RawProgram program_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, received_{0};
  std::thread writer_, reader_;
};

// One tunnel with the server behind it and the program in front.
struct Session {
  const char* name;
  TunnelServer* (*listener)();
  VeloxTestServer* server = nullptr;
  Traffic* traffic = nullptr;

  void Open() { traffic = new Traffic(listener()->BoundPort()); }
  bool Ended() const {
    return VeloxTestServer::WaitFor([this] { return listener()->ConnectionCount() == 0; }, kFailsafeMs);
  }
  // The program connects again.
  void Reopen() {
    delete traffic;
    Open();
  }
};

// What the exit handler finds; the child never unwinds its stack.
struct Scene {
  TLogFile* mainLog = nullptr;
  Session velox{"Velox", []() -> TunnelServer* { return VeloxServer(); }};
  Session ssl{"SSL", []() -> TunnelServer* { return SslGatewayServer(); }};
  kxtest::TlsTestGateway* gateway = nullptr;  // in front of ssl.server
};
Scene g_scene;

constexpr const char* kFarmBefore = "farm of the session before the end";
constexpr const char* kFarmAtExit = "farm named while the process ends";

std::string ServerNameRecord(const std::string& farm) {
  auto r = NewRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2011>("r003");
  PutText(r.ServerName, "srv-exit");
  PutText(r.FarmName, farm);
  return kxtest::RecordBytes(r);
}

// The server names itself and asks for the clock exchange, whose three
// answers come back, while data goes on both ways.
bool CarriesDataAndCommands(const Session& s) {
  const size_t answers = s.server->CountRecords("r015");
  s.server->Send(ServerNameRecord(kFarmAtExit));
  s.server->Send(kxtest::RecordBytes(kxtest::ServerClock(0)));
  return VeloxTestServer::WaitFor([&] { return s.server->CountRecords("r015") >= answers + 3; }, kFailsafeMs) &&
         s.traffic->CarriesData();
}

void Log(const std::string& text) { g_scene.mainLog->Info(text); }

// Runs when the process ends. While it does, the sessions go on: they carry
// data and commands, lose their servers (the gateway's with an error the
// user would be shown) and the programs connect again. Then what the
// program's handler does once the display is gone, without the window: both
// tunnels stop with reason "2", the main log last. The test's own peers end
// after that.
void EndBothTunnels() {
  Scene& s = g_scene;
  for (const Session* session : {&s.velox, &s.ssl})
    Log(std::string("At exit the ") + session->name +
        " session carries data and commands: " + BoolToText(CarriesDataAndCommands(*session)));
  s.velox.server->Close();
  s.gateway->FlipByte();
  const bool ended = s.velox.Ended() && s.ssl.Ended();
  const std::string shown = SslLastErrorText();
  Log("At exit both sessions ended: " + BoolToText(ended) + "; the gateway lost its server: " +
      BoolToText(shown == SslErrorText(23) || shown.rfind(SslErrorText(24) + "\r\n", 0) == 0));
  s.velox.Reopen();
  s.ssl.Reopen();
  Log("At exit both programs connected again and carry data: " +
      BoolToText(s.velox.traffic->CarriesData() && s.ssl.traffic->CarriesData()));

  Stop_Velox_TCP_Client_Server(s.mainLog, "2");
  Stop_SSL_TCP_Client_Server(s.mainLog, "2");
  s.mainLog->StopLog();

  delete s.velox.traffic;
  delete s.ssl.traffic;
  delete s.gateway;
  delete s.ssl.server;
  delete s.velox.server;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

[[noreturn]] void RunBothSessionsAndExit(const std::string& home) {
  // The program loads OpenSSL for its certificate list before the handler
  // exists: the library's own exit handler then runs after the program's.
  const kxtest::Identity ca = kxtest::MakeIdentity("CA", "test ca", true);
  const kxtest::Identity client = kxtest::MakeIdentity("0000", "john_doe", false, &ca);
  const kxtest::Identity gatewayId = kxtest::MakeIdentity("1234", "gw.example");

  std::atexit(EndBothTunnels);

  Scene& s = g_scene;
  setenv("HOME", home.c_str(), 1);
  InstallLocalAddressHook();  // as the program's start does
  s.mainLog = new TLogFile(home + "/main.utf8.log", 2000);
  const std::string certs = AddPathDelimiter(GetAppDataDir()) + "certs";
  ::mkdir(certs.c_str(), 0700);
  WriteFile(certs + "/" + GetClientCertFileName("john_doe"), client.certPem);
  WriteFile(certs + "/" + GetClientKeyFileName("john_doe"), client.keyPem);
  WriteFile(certs + "/" + GetAllServerCertsFileName(), gatewayId.certPem);

  s.velox.server = new VeloxTestServer;
  s.ssl.server = new VeloxTestServer;
  kxtest::TlsTestGateway::Options o;
  o.certPem = gatewayId.certPem;
  o.keyPem = gatewayId.keyPem;
  o.clientCaPem = ca.certPem;
  o.backendPort = s.ssl.server->Port();
  s.gateway = new kxtest::TlsTestGateway(o);

  VeloxStartRequest v;
  v.LogFile = s.mainLog;
  v.ClientIdText = "127.0.0.1";
  v.UseClientIdWord = true;
  v.UpstreamHost = "127.0.0.1";
  v.UpstreamPort = s.velox.server->Port();
  v.ClientFeatures = 3;
  v.MaxConnections = 1;
  if (!Start_Velox_TCP_Client_Server(v)) std::_Exit(2);
  SslGatewayStartRequest g;
  g.LogFile = s.mainLog;
  g.IPAddressOrUserName = "127.0.0.1";
  g.GatewayHost = "127.0.0.1";
  g.GatewayPort = s.gateway->Port();
  g.DoVelox = true;
  g.OptionMask = 3;
  g.MaxConnections = 1;
  g.CertName = "john_doe";
  if (!Start_SSL_TCP_Client_Server(g)) std::_Exit(3);

  // Both sessions carry data both ways and have named their server, with a
  // farm name long enough to live on the heap; emptied again, the text keeps
  // its buffer. A set-up that fails ends the child with a code of its own.
  for (Session* session : {&s.velox, &s.ssl}) {
    session->Open();
    if (!session->traffic->CarriesData()) std::_Exit(4);
    session->server->Send(ServerNameRecord(kFarmBefore));
    if (!VeloxTestServer::WaitFor([] { return FarmName() == kFarmBefore; }, kFailsafeMs)) std::_Exit(5);
    SetFarmName("");
  }
  std::exit(0);
}

}  // namespace

TEST(TunnelsAtExitDeathTest, ExitWhileBothTunnelsCarryASessionStopsThemInTheExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the parent's
  // folder in the environment.
  std::unique_ptr<kxtest::TempDir> dir;
  if (!std::getenv("KX_EXIT_TEST_HOME")) {
    dir = std::make_unique<kxtest::TempDir>();
    setenv("KX_EXIT_TEST_HOME", dir->path().c_str(), 1);
  }
  const std::string home = std::getenv("KX_EXIT_TEST_HOME");
  EXPECT_EXIT(RunBothSessionsAndExit(home), ::testing::ExitedWithCode(0), "");
  unsetenv("KX_EXIT_TEST_HOME");
  const std::string log = kxtest::ReadFile(home + "/main.utf8.log");
  std::string missing;
  for (const char* line :
       {"At exit the Velox session carries data and commands: true",
        "At exit the SSL session carries data and commands: true",
        "At exit both sessions ended: true; the gateway lost its server: true",
        "At exit both programs connected again and carry data: true", "About to Velox stop client 1 [2]: true",
        "About to stop SSL client [2] 1: true"})
    if (log.find(line) == std::string::npos) missing += std::string(line) + "\n";
  EXPECT_EQ(missing, "") << log;
}
