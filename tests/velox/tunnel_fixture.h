#pragma once
// The Velox tunnel between a test "remote-desktop program" (a TCP client)
// and the test Velox server, in a private HOME (the tunnel log goes to its
// application folder) with a known host name. Every tunnel value shared
// with the GUI thread starts fresh and the listener is stopped at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "fixtures/temp_dir.h"
#include "foundation/names.h"
#include "platform/tcp_client.h"
#include "velox/handoff.h"
#include "velox/velox_listener.h"
#include "fixtures/velox_test_server.h"

namespace kxtest {

inline constexpr int kLongWaitMs = 10000;  // only bounds a wait that normally ends at once
inline constexpr const char* kTestHostName = "kx-tunnel-test-host-name-of-30";

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Keep("HOME", oldHome_);
    Keep("HOSTNAME", oldHostName_);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("HOSTNAME", kTestHostName, 1);
    ResetHandoff();
    ClearSharedNames();
    ClearLocalIPAddresses();
    InstallLocalAddressHook();
    VeloxProfile().prepareUpstream = nullptr;
  }

  void TearDown() override {
    Stop_Velox_TCP_Client_Server(nullptr, "2");
    VeloxProfile().prepareUpstream = nullptr;
    platform::SetOutgoingConnectHook(nullptr);
    Restore("HOME", oldHome_);
    Restore("HOSTNAME", oldHostName_);
    ResetHandoff();
    ClearSharedNames();
  }

  // Starts the tunnel towards 127.0.0.1:upstreamPort on a free local port;
  // returns that port.
  uint16_t StartTunnel(uint16_t upstreamPort, VeloxStartRequest r = Request()) {
    r.UpstreamPort = upstreamPort;
    EXPECT_TRUE(Start_Velox_TCP_Client_Server(r));
    logName_ = VeloxTunnelLog().FileName();
    return VeloxServer() ? VeloxServer()->BoundPort() : 0;
  }

  // What the connect road gives, on a free local port.
  static VeloxStartRequest Request() {
    VeloxStartRequest r;
    r.ClientIdText = "127.0.0.1";
    r.ClientIdWord = 0;
    r.UseClientIdWord = true;
    r.UpstreamHost = "127.0.0.1";
    r.LocalPort = 0;
    r.ShowConnectionBar = true;
    r.ClientFeatures = 3;
    r.MaxConnections = 1;
    return r;
  }

  // The remote-desktop program's connection to the tunnel.
  static std::unique_ptr<platform::TcpClient> Program(uint16_t port) {
    auto c = std::make_unique<platform::TcpClient>();
    c->SetConnectTimeout(kLongWaitMs);
    c->SetReadTimeout(kLongWaitMs);
    c->SetWriteTimeout(kLongWaitMs);
    c->Connect("127.0.0.1", port);
    return c;
  }

  // The program connected and the server past the opening records.
  std::unique_ptr<platform::TcpClient> Opened(VeloxTestServer& server, uint16_t port) {
    const size_t before = server.Openings().size();
    auto c = Program(port);
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] {
      const auto o = server.Openings();
      return o.size() > before && !o.back().r006.empty();
    }));
    return c;
  }

  std::string LogText() const { return logName_.empty() ? std::string() : ReadFile(logName_); }
  size_t LogCount(const std::string& text) const {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitForLog(const std::string& text, size_t count = 1) const {
    return VeloxTestServer::WaitFor([&] { return LogCount(text) >= count; });
  }

  // The program sees its connection end (after reading what is left).
  static bool ProgramSeesTheEnd(platform::TcpClient& program) {
    try {
      for (int i = 0; i < 1000; ++i) {
        platform::WaitReadable(&program, nullptr, kLongWaitMs);
        program.ReadAvailable(1 << 16);
      }
    } catch (const platform::TcpError& e) {
      return e.IsClosedPeer();
    }
    return false;
  }

  TempDir home_;
  std::string logName_;

 private:
  static void Keep(const char* name, std::string& into) {
    const char* v = std::getenv(name);
    into = v ? v : std::string(1, '\0');
  }
  static void Restore(const char* name, const std::string& value) {
    if (value == std::string(1, '\0')) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  std::string oldHome_, oldHostName_;
};

}  // namespace kxtest
