// The Velox listener: start and stop with their log lines, the tunnel log and
// its fall-back name, the connection limit, and the pieces both tunnels share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "foundation/logfile.h"
#include "platform/socket_util.h"
#include "tunnel_fixture.h"

using kxtest::VeloxTestServer;

namespace {

class Listener : public kxtest::TunnelFixture {
 protected:
  std::string MainLogText() { return kxtest::ReadFile(mainLog_->FileName()); }
  std::unique_ptr<TLogFile> mainLog_ = std::make_unique<TLogFile>(home_.file("main.utf8.log"), 2000);
};

// A port that was free a moment ago.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const uint16_t port = platform::LocalPortOf(fd);
  ::close(fd);
  return port;
}

}  // namespace

TEST_F(Listener, AStartOnATakenPortFailsAndTheNextStartSucceeds) {
  VeloxTestServer taken;  // holds a port
  VeloxStartRequest r = Request();
  r.LogFile = mainLog_.get();
  r.LocalPort = taken.Port();
  AddLocalAddress("10.1.2.3");
  SetVeloxLastError("old");
  EXPECT_FALSE(Start_Velox_TCP_Client_Server(r));
  EXPECT_EQ(VeloxServer(), nullptr);
  EXPECT_FALSE(VeloxTunnelLog().IsOpen());
  EXPECT_EQ(VeloxLastError(), "");  // emptied: the road tries the next port
  const std::string failed = "Start_Velox_TCP_Client_Server: 127.0.0.1." + std::to_string(taken.Port()) + " ";
  EXPECT_NE(MainLogText().find(failed), std::string::npos);

  r.LocalPort = FreePort();
  ASSERT_TRUE(Start_Velox_TCP_Client_Server(r));
  EXPECT_EQ(VeloxServer()->BoundPort(), r.LocalPort);
  EXPECT_EQ(VeloxErrorWatch(), 1);
  const std::string log = MainLogText();
  EXPECT_NE(log.find("Started client: " + std::to_string(r.LocalPort)), std::string::npos);
  EXPECT_NE(log.find("Local IP Addresses: 10.1.2.3"), std::string::npos);
  // The listener takes connections on 127.0.0.1 only.
  auto program = Program(r.LocalPort);
  EXPECT_EQ(program->PeerAddress(), "127.0.0.1");

  Stop_Velox_TCP_Client_Server(mainLog_.get(), "1");
  EXPECT_EQ(VeloxServer(), nullptr);
  EXPECT_NE(MainLogText().find("About to Velox stop client 1 [1]: true"), std::string::npos);
}

TEST_F(Listener, StopWithoutAListenerLogsFalse) {
  Stop_Velox_TCP_Client_Server(mainLog_.get(), "2");
  EXPECT_NE(MainLogText().find("About to Velox stop client 1 [2]: false"), std::string::npos);
  Stop_Velox_TCP_Client_Server(nullptr, "3");  // no log: harmless
}

// The tunnel log held elsewhere (another instance): it is opened under a
// time-stamped name that holds the local port.
TEST_F(Listener, ATunnelLogThatCannotOpenFallsBackToItsTimeStampedName) {
  const std::string appDir = home_.path() + "/rdpAppDir";
  TLogFile holder(appDir + "/VerudiduZiraza_Velox.log", 2000);
  ASSERT_TRUE(holder.Active());
  VeloxStartRequest r = Request();
  r.LocalPort = FreePort();
  VeloxTestServer server;
  StartTunnel(server.Port(), r);
  const std::string name = VeloxTunnelLog().FileName();
  const std::regex form(appDir + "/[0-9]{17}_" + std::to_string(r.LocalPort) + "_VerudiduZiraza_Velox\\.utf8\\.log");
  EXPECT_TRUE(std::regex_match(name, form)) << name;
  auto program = Opened(server, r.LocalPort);
  EXPECT_TRUE(WaitForLog("Velox Client connect"));
  EXPECT_EQ(kxtest::ReadFile(holder.FileName()).find("Velox Client connect"), std::string::npos);
  holder.StopLog();
}

TEST_F(Listener, ASecondLocalConnectionIsRefusedWithAWarningLine) {
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  auto first = Opened(server, port);
  auto second = Program(port);
  EXPECT_TRUE(ProgramSeesTheEnd(*second));
  ASSERT_TRUE(WaitForLog("|W|Max [1] connections exceeded: 127.0.0.1." + std::to_string(second->LocalPort())));
  // The first goes on.
  first->Write("still here");
  EXPECT_EQ(first->ReadExact(10, kxtest::kLongWaitMs), "still here");
  EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(Listener, ExceptionsOfTheConnectionThreadsAreE16) {
  VeloxTestServer server;
  StartTunnel(server.Port());
  TunnelContext context(nullptr, *VeloxServer());
  OnVeloxServerException(context, "something broke");
  EXPECT_EQ(VeloxLastError(), "Error while processing the client connection. [VeloxE16]\r\nsomething broke");
  EXPECT_TRUE(WaitForLog("|Error|Error while processing the client connection. [VeloxE16]"));
  // A closed peer is no error for the user.
  SetVeloxLastError("");
  OnVeloxServerException(context, "Connection reset by peer.");
  EXPECT_EQ(VeloxLastError(), "");
  // A context without a connection counts as a stop.
  EXPECT_TRUE(IsStopRequested(&context));
  EXPECT_TRUE(IsStopRequested(nullptr));
}

TEST(VeloxErrorMessages, ThirtyThreeTextsEachEndingInItsCode) {
  ASSERT_EQ(VeloxErrorMessages.size(), 33u);
  for (size_t i = 0; i < VeloxErrorMessages.size(); ++i) {
    char code[32];
    std::snprintf(code, sizeof code, " [VeloxE%02u]", static_cast<unsigned>(i + 1));
    const std::string& t = VeloxErrorMessages[i];
    ASSERT_GE(t.size(), std::strlen(code));
    EXPECT_EQ(t.substr(t.size() - std::strlen(code)), code) << t;
  }
  EXPECT_EQ(VeloxErrorMessages[22], "The Velox connection with the Server is lost. [VeloxE23]");
  EXPECT_DOUBLE_EQ(TimeDiffWarning * 24 * 60, 20.0);
  EXPECT_DOUBLE_EQ(TimeDiffError * 24, 1.0);
}

TEST(TunnelPieces, LocalAddressesAreKeptOnceInOrderAndTheServerGetsTheFirstOutside) {
  ClearLocalIPAddresses();
  AddLocalAddress("127.0.0.1");
  AddLocalAddress("10.1.2.3");
  AddLocalAddress("127.0.0.1");
  EXPECT_EQ(LocalIPAddresses(), (std::vector<std::string>{"127.0.0.1", "10.1.2.3"}));
  EXPECT_EQ(AddressForServer(LocalIPAddresses()), "10.1.2.3");
  EXPECT_EQ(AddressForServer({"127.0.0.1"}), "127.0.0.127");
  EXPECT_EQ(AddressForServer({"1.2.3", "192.168.1.9"}), "192.168.1.9");  // too short to count
  EXPECT_EQ(AddressForServer({}), "127.0.0.127");

  // Every outgoing connect adds its local address.
  ClearLocalIPAddresses();
  InstallLocalAddressHook();
  VeloxTestServer server;
  platform::TcpClient client;
  client.Connect("127.0.0.1", server.Port());
  EXPECT_EQ(LocalIPAddresses(), std::vector<std::string>{"127.0.0.1"});
  platform::SetOutgoingConnectHook(nullptr);
  ClearLocalIPAddresses();
}

// A buffer that the system makes larger than asked gives a warning line
// with the three sizes; one that is large enough gives nothing.
TEST(TunnelPieces, SocketBufferLines) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(platform::SetSocketBufferSize(fd, SO_RCVBUF, 4096), 0);
  int old = 0;
  ASSERT_EQ(platform::GetSocketBufferSize(fd, SO_RCVBUF, old), 0);
  const std::string lines = SetSocketBuffers("RCV-1", fd, SO_RCVBUF, false);
  int now = 0;
  ASSERT_EQ(platform::GetSocketBufferSize(fd, SO_RCVBUF, now), 0);
  if (now == 65536) {
    EXPECT_EQ(lines, "");
  } else {
    ASSERT_EQ(now, 131072) << "this system neither doubles nor keeps the size";
    EXPECT_NE(lines.find("|W|RCV-1 [" + std::to_string(old) + "] [65536] [131072]"), std::string::npos) << lines;
  }
  EXPECT_EQ(SetSocketBuffers("RCV-1", fd, SO_RCVBUF, false), "");  // large enough now
  EXPECT_NE(SetSocketBuffers("RCV-1", fd, SO_RCVBUF, true).find("|I|RCV-1 [" + std::to_string(now) + "] [65536]"),
            std::string::npos);
  ::close(fd);
  const std::string failed = SetSocketBuffers("SND-2", -1, SO_SNDBUF, false);
  EXPECT_NE(failed.find("|E|SND-2 1: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("|E|SND-2 2: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("|E|SND-2 3: "), std::string::npos) << failed;
}

// The listener is bound to 127.0.0.1 alone: another address of the machine,
// even another loopback one, reaches nothing.
TEST_F(Listener, ListensOn127001Only) {
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  auto program = Opened(server, port);  // 127.0.0.1 is served
}
