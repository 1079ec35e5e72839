// Connect with "Velox" ticked through the real listener: it starts on the
// first free port of 4000 to 4019, the remote-desktop program reaches the
// test Velox server through it, and the end of the session stops it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connect_road_fixture.h"
#include "fixtures/velox_test_server.h"
#include "foundation/environment.h"
#include "session/core/rdp_file.h"
#include "velox/velox_listener.h"

namespace {

bool PortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

class ConnectRoadVelox : public kxtest::ConnectRoadFixture {
 protected:
  void TearDown() override {
    Stop_Velox_TCP_Client_Server(nullptr, "2");
    kxtest::ConnectRoadFixture::TearDown();
  }
};

TEST_F(ConnectRoadVelox, TheSessionRunsThroughTheListenerAndItsEndStopsIt) {
  Services().Start_Velox_TCP_Client_Server = [](const VeloxStartRequest& r) {
    return Start_Velox_TCP_Client_Server(r);
  };
  Services().Stop_Velox_TCP_Client_Server = [](TLogFile* log, const std::string& reason) {
    Stop_Velox_TCP_Client_Server(log, reason);
  };
  kxtest::VeloxTestServer server;

  Tform_XClient& w = MakeShown();
  w.PrepareLauncher = [](tform_rdesktop17_RDPObject& l) {
    l.SetProgramOverride(std::string(KX_FAKE_PROGRAMS_DIR) + "/tunnel_fake_rdp.sh");
  };
  w.cb_DoLoadBalancing->setChecked(false);
  w.cb_DoSSLGateway->setChecked(false);
  w.cb_DoVelox->setChecked(true);
  w.cb_RDPbinary->setCurrentIndex(1);
  w.Edit_UserName_Auth->setText("alice");
  w.Edit_Host_Auth->setText(QString::fromStdString("127.0.0.1:" + std::to_string(server.Port())));
  w.bn_Connect_AuthClick();

  // The program's bytes went through the tunnel to the server and back.
  EXPECT_EQ(kxtest::ReadFile(home_.file("rdp.tunnel")), "hello through the tunnel");
  ASSERT_EQ(server.Openings().size(), 1u);
  EXPECT_EQ(server.DataFromClient(), std::string("hello through the tunnel").size());

  // The first port of the range that could be taken; those before it were taken.
  const std::string log = kxtest::ReadFile(MainLogFile()->FileName());
  const size_t started = log.find("Started client: ");
  ASSERT_NE(started, std::string::npos);
  const int port = std::stoi(log.substr(started + 16, 4));
  EXPECT_GE(port, 4000);
  EXPECT_LE(port, 4019);
  for (int p = 4000; p < port; ++p)
    EXPECT_NE(log.find("Start_Velox_TCP_Client_Server: 127.0.0.1." + std::to_string(p) + " "), std::string::npos)
        << p;
  const RdpLaunchSettings s = w.RDPObject ? w.RDPObject->Settings() : RdpLaunchSettings{};
  EXPECT_EQ(s.ServerAddress, "127.0.0.1");
  EXPECT_EQ(s.ServerPort, port);

  // The end of the session stopped the listener and freed its port.
  EXPECT_EQ(VeloxServer(), nullptr);
  EXPECT_NE(log.find("About to Velox stop client 1 [1]: true"), std::string::npos);
  EXPECT_TRUE(PortIsFree(static_cast<uint16_t>(port)));
  EXPECT_EQ(VeloxLastError(), "");
}

// For tests/scripts/e2e_velox.sh and e2e_gateway.sh: a connection file with
// "Velox" on, from KX_E2E_* variables (host, user, password, custom options;
// with KX_E2E_CERT the SSL gateway on and that client certificate chosen by
// its caption), written as the window writes one (the password scrambled
// under the login name).
TEST(VeloxEndToEnd, DISABLED_WriteConnectionFile) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::string path = env("KX_E2E_RDP_FILE");
  ASSERT_FALSE(path.empty()) << "run by tests/scripts/e2e_velox.sh";
  RdpSettings s;
  s.host = env("KX_E2E_HOST");
  s.userName = env("KX_E2E_USER");
  s.saveMyPassword = true;
  s.password = env("KX_E2E_PASSWORD");
  s.doVelox = true;
  s.rdpBinaryItem = 1;  // xfreerdp
  s.desktopSizeItem = 1;  // 800 x 600
  s.colorsItem = 2;
  s.customRdpOptions = env("KX_E2E_CUSTOM");
  if (!env("KX_E2E_CERT").empty()) {
    s.doSSLGateway = true;
    s.certItems = {env("KX_E2E_CERT")};
    s.certItem = 0;
  }
  std::string error;
  ASSERT_TRUE(WriteRdpFileText(path, RdpSettingsToText(s, "qor", GetLoginName()), false, error)) << error;
}

}  // namespace
