// The SSL gateway between a test "remote-desktop program" and the test TLS
// gateway, which requires a client certificate of the test CA and relays
// the decrypted stream to the test Velox server: the start's checks, the
// opening records, the relay, the certificate check and every error a user
// can meet here, and the stop; the Velox records the relay serves through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cert_test_env.h"
#include "fixtures/lofs_files.h"
#include "fixtures/program_state.h"
#include "fixtures/tls_test_gateway.h"
#include "fixtures/update_package.h"
#include "foundation/logfile.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "sslgateway/cert_info.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/openssl_binding.h"
#include "sslgateway/server_certs.h"
#include "sslgateway/ssl_gateway.h"
#include "sslgateway/tls_transport.h"
#include "velox/folder_listing.h"
#include "velox/handoff.h"
#include "velox/listing_file.h"
#include "velox/relay_harness.h"
#include "velox/server_commands.h"
#include "velox/server_records.h"
#include "velox/tunnel_fixture.h"

using kxtest::kLongWaitMs;
using kxtest::RdpDataRecord;
using kxtest::TlsTestGateway;
using kxtest::VeloxTestServer;

namespace {

using kxtest::Identity;
using kxtest::MakeIdentity;
using kxtest::Pattern;

std::string Text(const std::string& record, size_t offset, size_t width) {
  return GetTextField(record.data() + offset, width);
}

class SslGateway : public kxtest::TunnelFixture {
 protected:
  void SetUp() override {
    kxtest::TunnelFixture::SetUp();
    SetSslGetCertificateBug(false);
    ClearAllowedServerCerts();
    ca_ = MakeIdentity("CA", "test ca", true);
    client_ = MakeIdentity("0000", "john_doe", false, &ca_);
    server_ = MakeIdentity("1234", "gw.example");
    certs_ = AddPathDelimiter(GetAppDataDir()) + "certs";
    ::mkdir(certs_.c_str(), 0700);
    Write(GetClientCertFileName("john_doe"), client_.certPem);
    Write(GetClientKeyFileName("john_doe"), client_.keyPem);
    Write(GetAllServerCertsFileName(), server_.certPem);
    SslProfile().prepareUpstream = Prepare();
  }
  void TearDown() override {
    Stop_SSL_TCP_Client_Server(nullptr, "2");
    SslProfile().prepareUpstream = Original();
    TlsIoHandler::SetHandshakeLimitMs(-1);
    ClearAllowedServerCerts();
    kxtest::TunnelFixture::TearDown();
  }

  // The gateway's own transport, noting the context of each connection.
  static const std::function<void(TunnelContext&)>& Original() {
    static const auto original = SslProfile().prepareUpstream;
    return original;
  }
  std::function<void(TunnelContext&)> Prepare() {
    const auto& original = Original();
    return [this, &original](TunnelContext& c) {
      lastContext_ = &c;
      original(c);
    };
  }

  void Write(const std::string& name, const std::string& text) {
    FILE* f = std::fopen((certs_ + "/" + name).c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  std::unique_ptr<TlsTestGateway> Gateway(uint16_t backendPort, const Identity& id, bool closeNotify = true,
                                          int maxVersion = 0, VeloxTestServer* velox = nullptr,
                                          int receiveBuffer = 0) {
    TlsTestGateway::Options o;
    o.velox = velox;
    o.receiveBuffer = receiveBuffer;
    o.maxVersion = maxVersion;
    o.certPem = id.certPem;
    o.keyPem = id.keyPem;
    o.clientCaPem = ca_.certPem;
    o.backendPort = backendPort;
    o.closeNotify = closeNotify;
    return std::make_unique<TlsTestGateway>(o);
  }

  // Options of a Velox server that the TLS gateway serves itself.
  static VeloxTestServer::Options ServedByTheGateway() {
    VeloxTestServer::Options o;
    o.listen = false;
    return o;
  }

  static SslGatewayStartRequest Request(uint16_t gatewayPort) {
    SslGatewayStartRequest r;
    r.IPAddressOrUserName = "127.0.0.1";
    r.FarmMarker = 0;
    r.GatewayHost = "127.0.0.1";
    r.GatewayPort = gatewayPort;
    r.LocalPort = 0;
    r.DoVelox = true;
    r.ShowConnectionBar = true;
    r.OptionMask = 3;
    r.MaxConnections = 1;
    r.CertName = "john_doe";
    return r;
  }
  uint16_t Start(const SslGatewayStartRequest& r) {
    EXPECT_TRUE(Start_SSL_TCP_Client_Server(r)) << SslLastErrorText();
    logName_ = SslGatewayLogFileName();
    return SslGatewayServer() ? SslGatewayServer()->BoundPort() : 0;
  }
  // The program connected and the opening records at the server.
  std::unique_ptr<kxtest::RawProgram> Opened(VeloxTestServer& server, uint16_t port, int receiveBuffer = 0) {
    const size_t before = server.Openings().size();
    auto p = std::make_unique<kxtest::RawProgram>(port, receiveBuffer);
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] {
      const auto o = server.Openings();
      return o.size() > before && !o.back().r004.empty();
    }));
    return p;
  }
  bool GatewayEmpty() {
    return VeloxTestServer::WaitFor([] { return !SslGatewayServer() || SslGatewayServer()->ConnectionCount() == 0; });
  }

  Identity ca_, client_, server_;
  std::string certs_;
  std::atomic<TunnelContext*> lastContext_{nullptr};
};

}  // namespace

TEST_F(SslGateway, TheStartChecksCertificateFolderAndListInThisOrder) {
  struct Case {
    const char* what;
    std::string certName;
    std::function<void()> arrange;
    int code;
  };
  const std::string bundle = certs_ + "/" + GetAllServerCertsFileName();
  const Case cases[] = {
      {"no certificate chosen, no folder", "", [&] { std::system(("rm -rf '" + certs_ + "'").c_str()); }, 31},
      {"no certs folder", "john_doe", [] {}, 33},
      {"no bundle", "john_doe", [&] { ::mkdir(certs_.c_str(), 0700); }, 33},
      {"an empty bundle", "john_doe", [&] { Write(GetAllServerCertsFileName(), ""); }, 33},
      {"a bundle without certificates", "john_doe", [&] { Write(GetAllServerCertsFileName(), "junk\n"); }, 33},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    TLogFile log(home_.file("main" + std::to_string(++n) + ".log"), 200);
    SslGatewayStartRequest r = Request(1);
    r.CertName = c.certName;
    r.LogFile = &log;
    EXPECT_FALSE(Start_SSL_TCP_Client_Server(r));
    EXPECT_EQ(SslLastErrorText(), SslErrorText(c.code));
    EXPECT_TRUE(SslShowErrorFlag());
    EXPECT_EQ(SslGatewayServer(), nullptr);
    EXPECT_EQ(SslGatewayLogFileName(), "");  // no gateway log
    log.StopLog();
    EXPECT_NE(kxtest::ReadFile(log.FileName()).find(SslErrorText(c.code)), std::string::npos);
  }
}

TEST_F(SslGateway, APortInUseFailsWithoutErrorTextAndTheNextPortStarts) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  TLogFile log(home_.file("main.log"), 200);
  SslGatewayStartRequest r = Request(1);
  r.LogFile = &log;
  r.LocalPort = ntohs(a.sin_port);
  EXPECT_FALSE(Start_SSL_TCP_Client_Server(r));
  EXPECT_EQ(SslLastErrorText(), "");
  r.LocalPort = 0;
  EXPECT_TRUE(Start_SSL_TCP_Client_Server(r));
  ::close(taken);
  EXPECT_TRUE(Stop_SSL_TCP_Client_Server(&log, "1"));
  log.StopLog();
  const std::string text = kxtest::ReadFile(log.FileName());
  for (const std::string& line :
       {"Start_SSL_TCP_Client_Server: " + std::to_string(ntohs(a.sin_port)) + " ", std::string("Started client: 0"),
        "lib crypto             : " + CryptoLibFileName(), "lib ssl                : " + SslLibFileName(),
        std::string("SSL_get_certificate bug: false"), std::string("About to stop SSL client [1] 1: true [1]"),
        std::string("About to stop SSL client [1] 7: false"),
        std::string("About to stop SSL client [1] 8: false Unload SSL")})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_NE(CryptoLibFileName().find("libcrypto.so"), std::string::npos);
}

// Behind the TLS gateway's relay, and served by the TLS gateway itself.
TEST_F(SslGateway, RelaysSeveralMegabytesBothWaysByteExactInsideTls) {
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "served in the TLS gateway" : "relayed to the Velox server");
    ResetHandoff();
    VeloxTestServer::Options options;
    options.listen = !served;
    VeloxTestServer server(options);
    auto gateway = Gateway(server.Port(), server_, true, 0, served ? &server : nullptr);
    auto program = Opened(server, Start(Request(gateway->Port())));
    kxtest::ExpectBulkEcho(*program, server, 6 * 1024 * 1024, 3);
    EXPECT_EQ(SslLastErrorText(), "");
    EXPECT_NE(gateway->Server().LastClientSubject().find("/CN=john_doe"), std::string::npos);
    ASSERT_NE(lastContext_.load(), nullptr);
    EXPECT_TRUE(lastContext_.load()->ServerVerifiedByGateway);
    for (const char* line : {"SSL Client connect", "Server certificate: /L=1234/CN=gw.example", "Cipher: name: ",
                             "; bits: ", "; version: TLSv1.", " PRNG: "})
      EXPECT_GE(LogCount(line), 1u) << line;
    program.reset();
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
}

TEST_F(SslGateway, OpeningRecordsFollowFarmMarkerAndDoVelox) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  for (const bool doVelox : {true, false}) {
    SCOPED_TRACE(doVelox ? "DoVelox" : "without DoVelox");
    SslGatewayStartRequest r = Request(gateway->Port());
    r.DoVelox = doVelox;
    r.IPAddressOrUserName = doVelox ? "farm.user" : "127.0.0.1";
    r.FarmMarker = doVelox ? 0xFFFF : 0;
    r.OptionMask = 7;
    SetSessionId("session-42");
    const size_t r010Before = server.CountRecords("r010");
    auto program = Opened(server, Start(r));
    program->Send("x");
    ASSERT_EQ(program->Receive(1, kLongWaitMs), "x");  // a few passes later
    const auto o = server.Openings().back();
    ASSERT_EQ(o.r001.size(), 258u);
    EXPECT_EQ(Text(o.r001, 4, 252), r.IPAddressOrUserName);
    EXPECT_EQ(ReadWord(reinterpret_cast<const uint8_t*>(o.r001.data()), 256), r.FarmMarker);
    EXPECT_EQ(o.r004.size(), 276u);
    EXPECT_EQ(o.r006.empty(), !doVelox);
    if (doVelox) {
      EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.CountRecords("r010") == r010Before + 1; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.CountRecords("r010"), r010Before + (doVelox ? 1 : 0));
    EXPECT_EQ(SessionId(), "");  // cleared either way
    program.reset();
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
}

TEST_F(SslGateway, UnknownAndForgedServersAreRefusedWithSSLE21) {
  VeloxTestServer server;
  struct Case {
    const char* what;
    Identity id;
    const char* serverAndSerial;
  };
  Case cases[] = {{"unlisted", MakeIdentity("5678", "other.example"), "Server: other.example\r\nSerial: 5678"},
                  {"forged, listed subject", MakeIdentity("1234", "gw.example"), "Server: gw.example\r\nSerial: 1234"}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetHandoff();
    auto gateway = Gateway(server.Port(), c.id);
    kxtest::RawProgram program(Start(Request(gateway->Port())));
    EXPECT_TRUE(program.SeesTheEnd());
    ASSERT_TRUE(GatewayEmpty());
    EXPECT_EQ(SslLastErrorText(),
              "Can not connect to Server: Unknown Server certificate. [SSLE21]\r\n\r\n" + std::string(c.serverAndSerial));
    EXPECT_GE(LogCount(" [SSLE17]"), 1u);
    EXPECT_EQ(gateway->Server().Handshakes(), 0);
    Stop_SSL_TCP_Client_Server(nullptr, "1");
  }
  EXPECT_EQ(server.Accepted(), 0u);
}

TEST_F(SslGateway, AHandshakeThatNeverFinishesEndsWithTheTimeOut) {
  // A listener that never accepts: the TCP connect succeeds, TLS never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  TlsIoHandler::SetHandshakeLimitMs(300);
  kxtest::RawProgram program(Start(Request(ntohs(a.sin_port))));
  EXPECT_TRUE(program.SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_EQ(SslLastErrorText(), SslErrorText(17) + "\r\nConnect timed out.");
  ::close(silent);
}

TEST_F(SslGateway, AServerLostInTheSessionShowsSSLE23Once) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  auto program = Opened(server, Start(Request(gateway->Port())));
  program->Send("before");
  ASSERT_EQ(program->Receive(6, kLongWaitMs), "before");
  gateway->CorruptStream();
  EXPECT_TRUE(program->SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_EQ(SslLastErrorText(), "The SSL connection with the Server is lost. [SSLE23]");
  // Each warning stands twice in the gateway log: as info and as warning.
  EXPECT_EQ(LogCount("|Warning|The SSL connection with the Server is lost. [SSLE23]: "), 2u);
  EXPECT_EQ(LogCount("[SSLE30]"), 0u);
}

TEST_F(SslGateway, AServerThatClosesWithOrWithoutCloseNotifyShowsNothing) {
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "TCP close only");
    ResetHandoff();
    VeloxTestServer server;
    auto gateway = Gateway(server.Port(), server_, closeNotify);
    auto program = Opened(server, Start(Request(gateway->Port())));
    server.SendData("last words");
    EXPECT_EQ(program->Receive(10, kLongWaitMs), "last words");
    server.Close();
    EXPECT_TRUE(program->SeesTheEnd());
    ASSERT_TRUE(GatewayEmpty());
    EXPECT_EQ(SslLastErrorText(), "");
    EXPECT_EQ(LogCount("[SSLE"), 0u);
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
}

TEST_F(SslGateway, TheStopReleasesTheLibraryAndTheNextStartLoadsItAgain) {
  TLogFile log(home_.file("main.log"), 200);
  EXPECT_TRUE(Stop_SSL_TCP_Client_Server(&log, "1"));  // none running
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto program = Opened(server, Start(Request(gateway->Port())));
    program->Send("ping");
    EXPECT_EQ(program->Receive(4, kLongWaitMs), "ping");
    program.reset();
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(&log, "1"));
    EXPECT_FALSE(SslLoaded());
    EXPECT_EQ(SslGatewayLog(), nullptr);
  }
  log.StopLog();
  EXPECT_NE(kxtest::ReadFile(log.FileName()).find("About to stop SSL client [1] 1: false [1]"), std::string::npos);
}

TEST_F(SslGateway, AClientCertificateThatCannotBeLoadedEndsTheConnectionWithSSLE16) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  ::unlink((certs_ + "/" + GetClientKeyFileName("john_doe")).c_str());
  kxtest::RawProgram program(Start(Request(gateway->Port())));
  EXPECT_TRUE(program.SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_EQ(SslLastErrorText(), SslErrorText(16) + "\r\nCan not create jolTCPClient SSL");
  EXPECT_GE(LogCount("Can not create jolTCPClient SSL: Can not load the client key"), 1u);
}

// A TLS failure in the session is never a normal end: the loss is shown
// (SSLE23 when the read meets it, SSLE24 with the reason when a write of
// the program's data comes first) and the reason stands in the log.
TEST_F(SslGateway, ABrokenTlsStreamIsNeverANormalEnd) {
  struct Case {
    const char* what;
    void (TlsTestGateway::*fault)();
    bool programSends;  // the program's data keeps going up (and comes back)
    const char* reason;
  } cases[] = {
      {"a flipped byte", &TlsTestGateway::FlipByte, false, "bad record mac"},
      {"a flipped byte while data flows both ways", &TlsTestGateway::FlipByte, true, "bad record mac"},
      {"the stream cut inside a record", &TlsTestGateway::CutInsideRecord, false,
       "TLS read: the stream ended inside a TLS record"},
      {"a reset", &TlsTestGateway::ResetSession, false, "TLS read: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetHandoff();
    VeloxTestServer server;
    auto gateway = Gateway(server.Port(), server_);
    auto program = Opened(server, Start(Request(gateway->Port())));
    const size_t reasons = LogCount(c.reason), closes = LogCount("Server closed the connection");
    program->Send("before");
    ASSERT_EQ(program->Receive(6, kLongWaitMs), "before");
    std::atomic<bool> stop{false};
    std::thread sender;
    if (c.programSends) {
      sender = std::thread([&] {
        while (!stop && program->Send(std::string(16384, 's'))) {
        }
      });
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->BytesToClient() > 100000; }));
    }
    ((*gateway).*c.fault)();
    if (!c.programSends) server.SendData(std::string(100000, 'd'));
    EXPECT_TRUE(program->SeesTheEnd());
    stop = true;
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(GatewayEmpty());
    const std::string shown = SslLastErrorText();
    EXPECT_TRUE(shown == SslErrorText(23) || shown.rfind(SslErrorText(24) + "\r\n" + "TLS read: ", 0) == 0) << shown;
    EXPECT_GT(LogCount(c.reason), reasons);
    EXPECT_EQ(LogCount("Server closed the connection"), closes);
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
}

// A server that renegotiates (TLS 1.2) in the middle of the traffic: the
// session goes on, byte exact both ways.
TEST_F(SslGateway, AServerRenegotiationKeepsTheSessionGoing) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_, true, TLS1_2_VERSION);
  auto program = Opened(server, Start(Request(gateway->Port())));
  const std::string data = Pattern(4 * 1024 * 1024, 5);
  std::thread writer([&] {
    for (size_t k = 0; k * 16384 < data.size(); ++k) {
      // Four renegotiations, one after the other, spread over the data.
      if (k > 0 && k % 50 == 0 && k <= 200) {
        const int done = static_cast<int>(k / 50) - 1;
        ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->Renegotiations() == done; }));
        gateway->Renegotiate();
      }
      ASSERT_TRUE(program->Send(data.substr(k * 16384, 16384)));
    }
  });
  const std::string echoed = program->Receive(data.size(), kLongWaitMs);
  writer.join();
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->Renegotiations() == 4; }));
  program->Send("after");
  EXPECT_EQ(program->Receive(5, kLongWaitMs), "after");
  EXPECT_EQ(SslLastErrorText(), "");
}

// A gateway that asks for a renegotiation (TLS 1.2) two or three times
// within a few milliseconds, while the program's data flows or in the idle
// spell after it: a request that comes while one is put off or a handshake
// runs changes nothing. Each burst of the program's data comes back
// byte-exact, also the first after an idle spell, every burst of requests
// is one renegotiation, and the session goes on without an error.
TEST_F(SslGateway, HelloRequestsInABurstLeaveTheSessionGoing) {
  const struct {
    const char* what;
    int requests;
    int gapMs;  // 0: in one socket write
    bool idle;  // asked in the idle spell after the program's data; else amid it
  } cases[] = {
      {"two at once in an idle spell", 2, 0, true},
      {"three at once in front of the echo", 3, 0, false},
      {"three 2 ms apart amid the echo", 3, 2, false},
      {"two 2 ms apart in an idle spell", 2, 2, true},
  };
  constexpr int kRounds = 3;
  constexpr size_t kBurst = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetHandoff();
    VeloxTestServer server(ServedByTheGateway());
    auto gateway = Gateway(0, server_, true, TLS1_2_VERSION, &server);
    auto program = Opened(server, Start(Request(gateway->Port())));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::string data = Pattern(kBurst, static_cast<unsigned>(round + 1));
      std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 16384) {
          if (!c.idle && at == data.size() / 2) gateway->RenegotiateInABurst(c.requests, c.gapMs);
          if (!program->Send(data.substr(at, 16384))) return;
        }
      });
      const std::string echoed = program->Receive(data.size(), kLongWaitMs);
      writer.join();
      EXPECT_EQ(echoed.size(), data.size());
      EXPECT_TRUE(echoed == data);
      if (echoed != data) break;
      if (c.idle) gateway->RenegotiateInABurst(c.requests, c.gapMs);
      VeloxTestServer::WaitFor([&] { return gateway->Renegotiations() > round || !gateway->SessionRunning(); });
      EXPECT_EQ(gateway->Renegotiations(), round + 1);
      if (gateway->Renegotiations() != round + 1) break;
    }
    EXPECT_EQ(server.DataFromClient(), kRounds * kBurst);
    EXPECT_EQ(server.ProtocolError(), "");
    EXPECT_EQ(SslLastErrorText(), "");
    EXPECT_EQ(LogCount("|Error|"), 0u);
    program.reset();
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
}

// A server that asks for a renegotiation with only half of its next record
// in the same write: the client puts the renegotiation off until that
// record is whole, and meanwhile the connection is idle. The pump waits on
// the socket then (about two passes a second; one that does not wait runs
// hundreds), relays the record when the rest comes, and the renegotiation
// completes without the program sending anything.
TEST_F(SslGateway, APutOffRenegotiationBehindHalfARecordLeavesThePumpWaiting) {
  VeloxTestServer server(ServedByTheGateway());
  auto gateway = Gateway(0, server_, true, TLS1_2_VERSION, &server);
  auto program = Opened(server, Start(Request(gateway->Port())));
  program->Send("before");
  ASSERT_EQ(program->Receive(6, kLongWaitMs), "before");
  gateway->RenegotiateBeforeHalfARecord();
  server.SendData("to the program");
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->HoldsRestOfRecord(); }));
  const uint64_t passes = TunnelPasses();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(TunnelPasses() - passes, 30u);
  gateway->SendRestOfRecord();
  EXPECT_EQ(program->Receive(14, kLongWaitMs), "to the program");
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->Renegotiations() == 1; }));
  program->Send("after");
  EXPECT_EQ(program->Receive(5, kLongWaitMs), "after");
  EXPECT_EQ(SslLastErrorText(), "");
}

// A gateway on a slow line (it reads about 1 MB/s through a 64 KiB
// window) asks for a renegotiation (TLS 1.2) once the way to it is full:
// the program's upload waits in the client's queue and in a record the
// library has not written whole, which puts the renegotiation off, while
// the gateway sends on (the echo). The program reads at once, or only after
// the renegotiation, so that the gateway's data waits on the way to it as
// well. The renegotiation completes while the line is still slow, and the
// upload comes back byte-exact, without an error.
TEST_F(SslGateway, ARenegotiationPutOffBehindAnUnfinishedWriteCompletes) {
  const struct {
    const char* what;
    bool readsLate;
    int renegotiations;
  } cases[] = {{"the program reads at once", false, 1},
               {"the program reads late", true, 1},
               {"the program reads at once, three renegotiations", false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetHandoff();
    VeloxTestServer server(ServedByTheGateway());
    auto gateway = Gateway(0, server_, true, TLS1_2_VERSION, &server, 64 * 1024);
    auto program = Opened(server, Start(Request(gateway->Port())), 64 * 1024);
    std::atomic<bool> reading{!c.readsLate};
    std::atomic<uint64_t> total{UINT64_MAX};
    std::string echoed;
    std::thread reader([&] {
      VeloxTestServer::WaitFor([&] { return reading.load(); }, 300000);
      std::string buffer(1 << 16, '\0');
      // Until the upload has ended and come back, or nothing comes for long.
      for (int64_t last = platform::NowMs(); echoed.size() < total && platform::NowMs() - last < kLongWaitMs;) {
        if (platform::WaitFd(program->Fd(), POLLIN, 50) <= 0) continue;
        const ssize_t n = ::recv(program->Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n <= 0) continue;
        echoed.append(buffer.data(), static_cast<size_t>(n));
        last = platform::NowMs();
      }
    });
    kxtest::Upload upload(program->Fd());
    for (int k = 0; k < c.renegotiations; ++k) {
      server.SetReading(false);
      EXPECT_TRUE(upload.WaitUntilFull());
      gateway->Renegotiate();
      server.SetReadRate(1000 * 1000);
      server.SetReading(true);
      // The client meets the hello request while its write waits, and the
      // gateway's data comes behind it. The line stays slow until the
      // gateway has finished the handshake, whose client hello comes behind
      // all that was on its way; a renegotiation that fails ends the session.
      auto over = [&] { return gateway->Renegotiations() > k || !gateway->SessionRunning(); };
      EXPECT_TRUE(VeloxTestServer::WaitFor(over, 120000));
      server.SetReadRate(0);
      reading = true;
      EXPECT_EQ(gateway->Renegotiations(), k + 1);
      if (gateway->Renegotiations() != k + 1) break;
    }
    upload.Stop();
    total = upload.Sent();
    reader.join();
    EXPECT_EQ(echoed.size(), upload.Sent());
    EXPECT_TRUE(echoed == kxtest::Upload::Bytes(upload.Sent()));
    EXPECT_EQ(server.ProtocolError(), "");
    EXPECT_EQ(SslLastErrorText(), "");
    EXPECT_EQ(LogCount("|Error|"), 0u);
    program.reset();
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
}

// A handshake that ends before it is done names who ended it. A gateway
// that resets or closes the connection: the connect failed (SSLE17 with the
// reason), and that stays. While the gateway holds its answer, a stop ends
// the handshake as it ends a TCP connect, and the program that leaves has
// it given up at once; no one waits for that connection, so nothing is
// shown, and neither is logged as a server's close.
TEST_F(SslGateway, AHandshakeCutShortNamesWhoEndedIt) {
  using Fault = kxtest::TlsTestServer::HandshakeFault;
  enum class By { Server, Program, Stop };
  struct Case {
    const char* what;
    Fault fault;
    By by;
    const char* message;
  } cases[] = {
      {"reset", Fault::Reset, By::Server, "TLS handshake: Connection reset by peer"},
      {"closed", Fault::Close, By::Server, "TLS handshake: the server closed the connection"},
      {"a stop", Fault::Hold, By::Stop, "Connection Closed Gracefully."},
      {"the program left", Fault::Hold, By::Program, "TLS handshake: the local program closed its connection"},
  };
  VeloxTestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetHandoff();
    auto gateway = Gateway(server.Port(), server_);
    gateway->Server().SetHandshakeFault(c.fault);
    const uint16_t port = Start(Request(gateway->Port()));
    const size_t failures = LogCount(SslErrorText(17)), messages = LogCount(c.message),
                 serverCloses = LogCount("the server closed the connection");
    auto program = std::make_unique<kxtest::RawProgram>(port);
    if (c.by == By::Server) {
      EXPECT_TRUE(program->SeesTheEnd());
    } else {
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->Server().FaultedHellos() >= 1; }));
      if (c.by == By::Program) program.reset();
      if (c.by == By::Stop) EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
    }
    ASSERT_TRUE(GatewayEmpty());
    EXPECT_GT(LogCount(SslErrorText(17)), failures);
    EXPECT_GT(LogCount(c.message), messages);
    if (c.by == By::Server) {
      EXPECT_EQ(SslLastErrorText().rfind(SslErrorText(17) + "\r\n" + c.message, 0), 0u) << SslLastErrorText();
      EXPECT_GE(LogCount(" [SSLE19]"), 1u);  // logged behind the E17, never shown
    } else {
      EXPECT_EQ(LogCount("the server closed the connection"), serverCloses);
      EXPECT_EQ(SslLastErrorText(), "");
    }
    EXPECT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  }
  EXPECT_EQ(server.Accepted(), 0u);
}

// Whatever the transport's text for a peer that went away, a connect that
// failed stays SSLE17 with that text.
TEST_F(SslGateway, AConnectThatMeetsAClosedPeerStaysSSLE17) {
  struct ResetOnOpen : platform::IoHandler {
    void Open(int, const std::string&, int) override {
      throw platform::TcpError(platform::TcpErrorKind::ConnectionReset, platform::kTextConnectionReset);
    }
    long Read(void*, size_t) override { return 0; }
    long Write(const void*, size_t) override { return 0; }
  };
  SslProfile().prepareUpstream = [](TunnelContext& c) {
    c.UpstreamClient->SetIoHandler(std::make_unique<ResetOnOpen>());
  };
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  kxtest::RawProgram program(Start(Request(gateway->Port())));
  EXPECT_TRUE(program.SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_EQ(SslLastErrorText(), SslErrorText(17) + "\r\nConnection reset by peer.");
}

// A gateway that closed right after the handshake is met by a write of
// the opening records: the transport's text for it is its own ("TLS write:
// Broken pipe"), but it is a closed peer: logged, and nothing shown.
TEST_F(SslGateway, AnOpeningWriteThatMeetsAClosedPeerShowsNothing) {
  struct ClosedOnWrite : platform::PlainIoHandler {
    long Write(const void*, size_t) override {
      throw platform::TcpError(platform::TcpErrorKind::ClosedGracefully, "TLS write: Broken pipe", EPIPE);
    }
    long WriteV(const iovec* iov, int) override { return Write(iov[0].iov_base, iov[0].iov_len); }
  };
  SslProfile().prepareUpstream = [](TunnelContext& c) {
    c.UpstreamClient->SetIoHandler(std::make_unique<ClosedOnWrite>());
  };
  VeloxTestServer server;
  kxtest::RawProgram program(Start(Request(server.Port())));
  EXPECT_TRUE(program.SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_GE(LogCount(SslErrorText(18)), 1u);
  EXPECT_GE(LogCount("TLS write: Broken pipe"), 1u);
  EXPECT_EQ(LogCount("Disconnect [15-3]"), 1u);
  EXPECT_EQ(SslLastErrorText(), "");
}

// The end of a session the program closes is a TLS close (close_notify),
// not a truncation.
TEST_F(SslGateway, ANormalEndSendsCloseNotify) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  auto program = Opened(server, Start(Request(gateway->Port())));
  program->Send("ping");
  ASSERT_EQ(program->Receive(4, kLongWaitMs), "ping");
  program.reset();
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return gateway->ClientCloseNotifies() == 1; }));
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_EQ(SslLastErrorText(), "");
}

// The TLS layer itself meets the end of the stream (inside a record whose
// rest is awaited): without close_notify it is still a close, not an error.
TEST_F(SslGateway, AnEndWithoutCloseNotifyInsideARecordShowsNothing) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_, false);
  auto program = Opened(server, Start(Request(gateway->Port())));
  server.Send("r999" + std::string{100, 0} + std::string(10, 'x'));  // 100 bytes announced, 16 sent
  ASSERT_TRUE(WaitForLog("Attempting to read 100 of unknown recordtype: r999"));
  server.Close();
  EXPECT_TRUE(program->SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_GE(LogCount("Unable to read this amount of data: Connection Closed Gracefully."), 1u);
  EXPECT_EQ(SslLastErrorText(), "");
}

// The gateway log shows the server's names escaped, and a server that
// closes right after its last records has them all handled first.
TEST_F(SslGateway, ServerTextIsEscapedAndTheLastRecordsHandledBeforeTheClose) {
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  auto program = Opened(server, Start(Request(gateway->Port())));
  auto r003 = NewRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2011>("r003");
  PutText(r003.ServerName, "srv\x1b[2J\x07");
  PutText(r003.FarmName, "F\r\nforged line");
  server.Send(kxtest::RdpDataRecord("<one>") + kxtest::RecordBytes(Make_r023("srv")) + kxtest::RecordBytes(r003) +
              kxtest::RdpDataRecord("<two>"));
  server.Close();
  EXPECT_EQ(program->Receive(11, kxtest::kLongWaitMs), "<one><two>");
  EXPECT_TRUE(program->SeesTheEnd());
  ASSERT_TRUE(GatewayEmpty());
  EXPECT_GE(LogCount("I am connected to server: srv\\x1B[2J\\x07 [2]"), 1u);
  EXPECT_GE(LogCount("I am connected to Farm: F\\x0D\\x0Aforged line"), 1u);
  EXPECT_EQ(LogText().find('\x1b'), std::string::npos);
  EXPECT_EQ(SslLastErrorText(), "");
}

// The gateway closes with close_notify behind records that want answers
// while the program is slow to read: the records are handled, an answer
// that can no longer go out is skipped, and the data behind them reaches
// the program without an error.
TEST_F(SslGateway, AnswersAfterTheGatewaysCloseCostNoData) {
  const std::string bulk = Pattern(6 * 1024 * 1024, 5);
  auto r011 = NewRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>("r011");
  PutText(r011.UserName, "alice");
  struct Case {
    std::string name, record, line;
  } cases[] = {
      {"r011", kxtest::RecordBytes(r011), "I am logged in as: \\alice [0]"},
      {"clock exchange", kxtest::RecordBytes(kxtest::ServerClock(0)), "Server UTC Date/Time: "},
  };
  VeloxTestServer server;
  auto gateway = Gateway(server.Port(), server_);
  const uint16_t port = Start(Request(gateway->Port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = Opened(server, port);
    const std::string expected = bulk + "<one><two>";
    const std::string got = kxtest::ReceivedOnceTheServerHasClosed(
        server, *program, bulk, RdpDataRecord("<one>") + c.record + RdpDataRecord("<two>"), expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(program->SeesTheEnd());
    // The record was handled; whether its answer went out before the close
    // or was skipped depends on when the close arrives, so neither is asked.
    EXPECT_TRUE(WaitForLog(c.line));
    ASSERT_TRUE(GatewayEmpty());
  }
  EXPECT_EQ(LogCount("|Error|"), 0u);
  EXPECT_EQ(SslLastErrorText(), "");
}

// A program that keeps sending and reads slower than the gateway writes
// gets every byte the gateway sent before its close_notify or its reset,
// more than the socket buffers on the way hold; so does a silent one.
TEST_F(SslGateway, AProgramThatKeepsSendingGetsAllTheGatewaySentBeforeItsEnd) {
  const std::string bulk = Pattern(3 << 20, 11);
  VeloxTestServer::Options options;
  options.listen = false;
  options.echo = false;
  VeloxTestServer server(options);
  auto gateway = Gateway(0, server_, true, 0, &server);
  const uint16_t port = Start(Request(gateway->Port()));
  for (const kxtest::ProgramAtTheEnd& c : kxtest::kProgramsAtTheEnd) {
    SCOPED_TRACE(c.name);
    ResetHandoff();
    const size_t before = server.Openings().size(), closes = LogCount("Server closed the connection");
    kxtest::BusyProgram program(port, c.keepsSending);
    WaitForOpening(server, before);
    kxtest::ExpectAllBeforeTheServersEnd(server, program, bulk, c.reset, c.delayMs);
    ASSERT_TRUE(GatewayEmpty());
    if (c.reset) {
      // A reset cuts the TLS stream short: shown as a lost server when a read
      // meets it, a plain end when the program's write met it first and the
      // read found only the end of the stream; nothing sent before is lost.
      const std::string shown = SslLastErrorText();
      EXPECT_TRUE(shown.empty() || shown == SslErrorText(23)) << shown;
    } else {
      EXPECT_EQ(SslLastErrorText(), "");
      EXPECT_EQ(LogCount("Server closed the connection"), closes + 1);
    }
  }
  EXPECT_EQ(LogCount("|Error|"), 0u);
}

TEST_F(SslGateway, ALingeringEndHoldsOnlyTheProgram) {
  VeloxTestServer::Options options;
  options.listen = false;
  options.echo = false;  // the program's bytes do not come back into its stream
  VeloxTestServer server(options);
  auto gateway = Gateway(0, server_, true, 0, &server);
  ExpectALingeringEndHoldsOnlyTheProgram(
      server, Start(Request(gateway->Port())), [] { return SslLastErrorText(); },
      SslErrorText(25) + "\r\nr002 $00008001", [] { return SslGatewayServer(); },
      [] { Stop_SSL_TCP_Client_Server(nullptr, "1"); },
      [&](uint16_t port) {
        SslGatewayStartRequest r = Request(gateway->Port());
        r.LocalPort = port;
        return Start_SSL_TCP_Client_Server(r);
      });
}

// Inside TLS too, with the close_notify after the program's last bytes,
// and none before the reset of a cut end.
TEST_F(SslGateway, TheProgramsLastBytesReachTheServerWhileItSends) {
  VeloxTestServer::Options options;
  options.listen = false;
  options.echo = false;
  options.keepData = true;
  VeloxTestServer server(options);
  auto gateway = Gateway(0, server_, true, 0, &server, 65536);
  ExpectTheProgramsLastBytesReachTheServer(
      server, [&] { return Start(Request(gateway->Port())); }, [] { return SslGatewayServer(); },
      [] { return SslLastErrorText(); }, [] { Stop_SSL_TCP_Client_Server(nullptr, "1"); },
      [&] { return gateway->ClientCloseNotifies(); });
}

// A session ends while the program still uploads to a server that reads
// nothing: the program's last bytes go with the server's end, which the
// program's closer carries on, and the next session starts. Then the
// gateway renegotiates on that end (TLS 1.2) with a certificate that is not
// on the allow-list: the check refuses it and the end is cut, but the
// refusal is the old connection's. The running session shows no error, and
// the cut line goes to the main log with the tunnel's prefix, not into the
// new session's gateway log.
TEST_F(SslGateway, ARefusedRenegotiationOfACarriedEndLeavesTheNextSessionAlone) {
  VeloxTestServer::Options options = ServedByTheGateway();
  options.echo = false;
  VeloxTestServer server(options);
  auto gateway = Gateway(0, server_, true, TLS1_2_VERSION, &server, 65536);
  auto program = Opened(server, Start(Request(gateway->Port())));
  server.SetReading(false);
  {
    kxtest::Upload upload(program->Fd());
    ASSERT_TRUE(upload.WaitUntilFull());
  }
  ::shutdown(program->Fd(), SHUT_WR);
  ASSERT_TRUE(Stop_SSL_TCP_Client_Server(nullptr, "1"));
  ASSERT_EQ(platform::ProgramCloser().Count(platform::DeliveryKind::Outgoing), 1u);
  TakeTunnelEndLines();
  Start(Request(gateway->Port()));  // the next session, with a gateway log of its own
  const Identity stranger = MakeIdentity("5678", "stranger.example");
  gateway->PresentOnRenegotiation(stranger.certPem, stranger.keyPem);
  gateway->Renegotiate();
  server.SetReading(true);
  ASSERT_TRUE(VeloxTestServer::WaitFor(
      [] { return platform::ProgramCloser().Count(platform::DeliveryKind::Outgoing) == 0; }, 60000));
  EXPECT_EQ(SslLastErrorText(), "");
  EXPECT_EQ(gateway->Renegotiations(), 0);
  EXPECT_EQ(LogCount("Cut the end of the connection"), 0u);
  const std::vector<TunnelEndLine> lines = TakeTunnelEndLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, TunnelLineLevel::Warning);
  EXPECT_EQ(lines[0].text.rfind("SSL: Cut the end of the connection to the server (", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("certificate verify failed"), std::string::npos) << lines[0].text;
}

// Neither way waits for the other inside TLS either.
TEST_F(SslGateway, EachWayGoesOnWhileTheOtherIsFull) {
  VeloxTestServer::Options options;
  options.listen = false;
  options.echo = false;
  VeloxTestServer server(options);
  auto gateway = Gateway(0, server_, true, 0, &server);
  auto program = Opened(server, Start(Request(gateway->Port())));
  kxtest::ExpectEachWayGoesOnWhileTheOtherIsFull(server, *program);
  EXPECT_EQ(LogCount("|Error|"), 0u);
  EXPECT_EQ(SslLastErrorText(), "");
}

// ---- what the gateway's relay adds to the Velox records

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;

// The r015 records the client sent, oldest first.
std::vector<R015> Commands(const VeloxTestServer& server) {
  std::vector<R015> out;
  for (const std::string& rec : server.Records()) {
    if (rec.compare(0, 4, "r015") == 0 && rec.size() == sizeof(R015))
      out.push_back(ReadRecord<R015>(reinterpret_cast<const uint8_t*>(rec.data())));
  }
  return out;
}

size_t CountCommand(const VeloxTestServer& server, uint32_t command) {
  size_t n = 0;
  for (const R015& r : Commands(server)) n += r.Command == command ? 1 : 0;
  return n;
}

// The gateway's relay with a server that pushes packages: the program folder
// holds the package keys, client updates are accepted.
class GatewayUpdates : public SslGateway {
 protected:
  void SetUp() override {
    SslGateway::SetUp();
    SetProgramDirForTests(program_.path());
    program_.write("clientsetup.ini", kxtest::PackageKeysIni(keys_));
    std::string messages;
    ReadClientSetup(messages, program_.path());
    SetAcceptClientUpdates(true);
    gateway_ = Gateway(velox_.Port(), server_);
    program = Opened(velox_, Start(Request(gateway_->Port())));
  }
  void TearDown() override {
    program.reset();
    SslGateway::TearDown();
    gateway_.reset();
    SetProgramDirForTests("");
    ResetClientSetup();
  }
  // Sends the records, then a clock exchange, and waits for its last reply:
  // the client has handled everything before it.
  void SendAndSettle(const std::vector<std::string>& records) {
    const size_t before = CountCommand(velox_, 0xE0);
    for (const std::string& r : records) velox_.Send(r);
    velox_.Send(kxtest::RecordBytes(kxtest::ServerClock(0)));
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return CountCommand(velox_, 0xE0) > before; }));
  }
  // A package pushed as a client update under the server's name for it.
  void Push(const std::string& name, const std::string& plain, int64_t id) {
    kxtest::Sent s;
    s.content = kxtest::BuildUpdatePackage(plain, keys_, platform::CurrentClock().NowUtcMs());
    s.target = "<IPCCLIENTUPDATEFOLDER>\\" + name;
    s.id = id;
    std::vector<std::string> records{kxtest::StartBytes(s, s.content)};
    for (std::string& r : kxtest::PayloadBytes(s.id, s.content)) records.push_back(std::move(r));
    const size_t cleaned = LogCount("Clean Up [StoC]");
    SendAndSettle(records);
    ASSERT_TRUE(WaitForLog("Clean Up [StoC]", cleaned + 1)) << name;
  }

  kxtest::TempDir program_;
  const kxtest::PackageKeys keys_ = kxtest::TestPackageKeys();
  VeloxTestServer velox_;
  std::unique_ptr<TlsTestGateway> gateway_;
  std::unique_ptr<kxtest::RawProgram> program;
};

}  // namespace

// The clock check of the gateway: its own limits (each line twice in its
// log), the answers in order, and in the build reply the MD5 of the bundle
// of allowed servers the client holds, read when the reply is made.
TEST_F(GatewayUpdates, TheBuildReplyCarriesTheDigestOfTheBundle) {
  const std::string bundle = certs_ + "/" + GetAllServerCertsFileName();
  struct Case {
    int64_t offsetSeconds;
    size_t errors, warnings;
  } cases[] = {{61 * 60, 1, 0}, {-30 * 60, 0, 1}, {10 * 60, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetSeconds);
    const size_t e0 = LogCount("More then 1 hour time difference!");
    const size_t w0 = LogCount("More then 20 minutes time difference!");
    const size_t replies = Commands(velox_).size();
    velox_.Send(kxtest::RecordBytes(kxtest::ServerClock(c.offsetSeconds)));
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Commands(velox_).size() >= replies + 3; }));
    const std::vector<R015> all = Commands(velox_);
    EXPECT_EQ(+all[replies].Command, 0xA8u);
    EXPECT_EQ(+all[replies + 1].Command, 9u);
    const R015& e = all[replies + 2];
    EXPECT_EQ(+e.Command, 0xE0u);
    EXPECT_EQ(+e.Body.BuildInfo.Build, 119);
    const TMDDigest sent = e.Body.BuildInfo.BuildConstant;
    EXPECT_EQ(MD5Print(sent), MD5Print(MD5String(kxtest::ReadFile(bundle))));
    EXPECT_EQ(LogCount("More then 1 hour time difference!") - e0, 2 * c.errors);
    EXPECT_EQ(LogCount("More then 20 minutes time difference!") - w0, 2 * c.warnings);
  }
  // Another bundle, another digest.
  Write(GetAllServerCertsFileName(), MakeIdentity("9", "new.example").certPem);
  SendAndSettle({});
  const TMDDigest now = Commands(velox_).back().Body.BuildInfo.BuildConstant;
  EXPECT_EQ(MD5Print(now), MD5Print(MD5String(kxtest::ReadFile(bundle))));
  EXPECT_NE(now, kClientBuildConstant);
}

// A bundle the checked server pushes replaces the one in the program's
// certs folder, through a temporary name; anything that is not certificates
// is refused and leaves the installed bundle alone. The running gateway
// keeps its own list.
TEST_F(GatewayUpdates, APushedBundleIsAcceptedAndAMalformedOneRefused) {
  const std::string installed = program_.file("certs/" + GetAllServerCertsFileName());
  const std::string ownList = kxtest::ReadFile(certs_ + "/" + GetAllServerCertsFileName());
  const std::string pushed = MakeIdentity("4321", "next.example").certPem;
  Push("ipcAUMf4", pushed, 0xB00000001);
  EXPECT_EQ(kxtest::ReadFile(installed), pushed);
  Push("IPCAUMF4", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0xB00000002);
  EXPECT_EQ(kxtest::ReadFile(installed), pushed);
  EXPECT_GE(LogCount("Refused server certificate bundle IPCAUMF4: a block is no certificate"), 1u);
  EXPECT_FALSE(kxtest::FileExists(installed + ".dl"));
  EXPECT_EQ(kxtest::ReadFile(certs_ + "/" + GetAllServerCertsFileName()), ownList);
  // The session goes on.
  program->Send("still here");
  EXPECT_EQ(program->Receive(10, kLongWaitMs), "still here");
  EXPECT_EQ(SslLastErrorText(), "");
}

// Builds are installed without the opt-in only from a server that passed
// the check: the gateway marks its connections so.
TEST_F(GatewayUpdates, AClientBuildIsAcceptedThroughTheGateway) {
  const std::string build = kxtest::ElfBuild({.tag = "a newer build"});
  R015 announce = kxtest::ServerCommand(0xE0);
  announce.Body.BuildInfo.Build = 120;
  announce.Body.BuildInfo.SubBuild = 0;
  SendAndSettle({kxtest::RecordBytes(announce)});
  Push("ipcAUMf7", build, 0xB00000003);
  const std::string plain = program_.file(GetLinux64UpdateFileName(120, 0));
  EXPECT_EQ(kxtest::ReadFile(plain), build);
  char link[256] = {};
  ASSERT_GT(::readlink(program_.file("kivraX64").c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), GetLinux64UpdateFileName(120, 0));
  EXPECT_EQ(LogCount("Discarding Client Update"), 0u);
  EXPECT_GE(LogCount("Created File/SymLink: kivraX64 --> "), 1u);
}

// The gateway's clock answer and client version carry their own write tags.
TEST(GatewayClock, WriteTagsOfTheAnswers) {
  struct Case {
    const char* tunnel;
    const TunnelProfile& profile;
    int okWrites;
    const char* line;
  } cases[] = {
      {"Velox", VeloxProfile(), 0, "E|Write[24a] :refused by the test"},
      {"Velox", VeloxProfile(), 1, "E|Write[24b] :refused by the test"},
      {"SSL", SslProfile(), 0, "E|Write[34a] :refused by the test"},
      {"SSL", SslProfile(), 1, "E|Write[34b] :refused by the test"},
      {"SSL", SslProfile(), 2, "E|Write[7] :refused by the test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tunnel) + " " + std::to_string(c.okWrites));
    kxtest::RelayHarness h(c.profile);
    h.ServerFailingAfter(c.okWrites);
    h.Run(kxtest::ServerClock(0));
    EXPECT_EQ(h.Complaints(), std::vector<std::string>{c.line});
  }
}

// ---- the local file service through the gateway

namespace {

// The gateway's relay with a Trash in the home; the server asks for
// listings and sends command files.
class GatewayFileService : public SslGateway {
 protected:
  void SetUp() override {
    SslGateway::SetUp();
    trash_ = kxtest::MakeTrash(home_.path(), state_);
    gateway_ = Gateway(velox_.Port(), server_);
    program_ = Opened(velox_, Start(Request(gateway_->Port())));
    // The first outgoing work (it removes old command files) is over.
    ASSERT_TRUE(VeloxTestServer::WaitFor([] { return LoFSLastScanMs() != 0; }));
  }
  void TearDown() override {
    program_.reset();
    SslGateway::TearDown();
    gateway_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_.path() + "2", ec);
  }

  // The texts of the client's r015 with the command, in order.
  std::vector<std::string> Texts(uint32_t command) const {
    std::vector<std::string> out;
    for (const R015& r : Commands(velox_))
      if (r.Command == command) out.push_back(PunyDecodeUtf8(GetText(r.Body.Message)));
    return out;
  }

  void SendCommandFile(const std::string& name, const std::string& content, int64_t id) {
    kxtest::Sent s;
    s.content = content;
    s.target = name;
    s.entry = name;
    s.id = id;
    velox_.Send(kxtest::StartBytes(s, s.content));
    for (const std::string& r : kxtest::PayloadBytes(s.id, s.content)) velox_.Send(r);
  }

  kxtest::ProgramState state_;
  std::string trash_;
  VeloxTestServer velox_;
  std::unique_ptr<TlsTestGateway> gateway_;
  std::unique_ptr<kxtest::RawProgram> program_;
};

}  // namespace

TEST_F(GatewayFileService, TheHomeIsListedAndItsSiblingRefused) {
  const std::string h = home_.path();
  const std::string file = home_.write("a.txt", "hello");
  std::filesystem::create_directory(h + "/docs");
  std::filesystem::create_directory(h + "2");
  const timespec stamp[2] = {{1562577011, 0}, {1562577011, 0}};  // 2019-07-08 09:10:11 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), stamp, 0), 0);

  velox_.Send(kxtest::ListingRequestBytes(kxtest::Wire(h), kListResetWatch));
  velox_.Send(kxtest::ListingRequestBytes(kxtest::Wire(h + "2"), kListResetWatch));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return !Texts(6).empty(); }));
  EXPECT_EQ(Texts(6)[0], kxtest::AsReplied("Received a Request for FileListing beyond my HomeFolder, which is not "
                                           "allowed.\r\n" + h + "2 < " + h));
  EXPECT_EQ(LogCount("+TaZ FL-A:"), 1u);
  // The refused sibling leaves the watch on the home: its reset watch lists
  // the home once more on the next check.
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return kxtest::ListingsAt(velox_).size() >= 2; }));
  EXPECT_EQ(kxtest::ListingsAt(velox_).size(), 2u);
  for (const auto& t : kxtest::ListingsAt(velox_)) {
    const kxtest::Listing listing = kxtest::DecodeListing(t.data);
    ASSERT_TRUE(listing.wellFormed);
    EXPECT_EQ(listing.path, kxtest::Wire(h));
    auto entry = [&](const std::string& name) {
      for (const kxtest::ListingEntry& e : listing.entries)
        if (e.name == name) return e;
      ADD_FAILURE() << name << " not listed";
      return kxtest::ListingEntry{};
    };
    EXPECT_EQ(entry("a.txt"), (kxtest::ListingEntry{"a.txt", 2019, 7, 8, 9, 10, 11, 0, 5}));
    EXPECT_EQ(entry("docs").size, -1);
  }
  EXPECT_EQ(LogCount("+TaZ FL-B:"), 1u);
}

TEST_F(GatewayFileService, ACommandFileEndsWithTheUsersAnswerAtTheServer) {
  struct Case {
    const char* what;
    std::vector<int32_t> answers;
    int32_t trashFailure;  // 0: the real Trash
    uint32_t command;      // of the reply; 0: none
  } cases[] = {
      {"yes: to the Trash, nothing to tell", {6}, 0, 0},
      {"no", {7}, 0, 6},
      {"the Trash fails, no deleting for good", {6, 7}, 5, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string file = home_.write("docs/f" + std::to_string(n) + ".txt", "f");
    const std::string name = "qor_lofs_rdpft" + std::to_string(n) + ".qor";
    const size_t told6 = Texts(6).size(), told7 = Texts(7).size();
    SendCommandFile(name, kxtest::CommandHeader() + kxtest::CommandBody({file}), 0x700000000 + n);
    DeleteRequest::TrashMover mover;
    if (c.trashFailure) mover = [&c](const std::string&, std::string&) { return c.trashFailure; };
    ASSERT_TRUE(kxtest::PlayDeleteRequest(c.answers, mover));
    EXPECT_FALSE(kxtest::FileExists(GetAppDataDir() + "/" + name));
    EXPECT_EQ(kxtest::FileExists(file), c.command != 0);
    if (c.command == 6) {
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Texts(6).size() > told6; }));
      EXPECT_EQ(Texts(6).back(), "Delete Files/Folders cancelled by user");
    }
    if (c.command == 7) {
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Texts(7).size() > told7; }));
      EXPECT_EQ(Texts(7).back().rfind("Can not Move file [" + file + "] to Trash: ", 0), 0u) << Texts(7).back();
    }
  }
  EXPECT_EQ(kxtest::TrashFileCount(trash_), 1);
  // One reply each for the two that were not done: none for the one that was.
  EXPECT_EQ(Texts(6).size(), 1u);
  EXPECT_EQ(Texts(7).size(), 1u);
}
