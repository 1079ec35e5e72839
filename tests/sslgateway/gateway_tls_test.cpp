// The gateway's TLS client context against a real TLS server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cert_test_env.h"
#include "fixtures/reset_on_close.h"
#include "fixtures/tls_test_server.h"
#include "fixtures/wait_for.h"
#include "foundation/names.h"
#include "platform/delivery_closer.h"
#include "platform/socket_util.h"
#include "platform/tcp_client.h"
#include "sslgateway/gateway_log.h"
#include "sslgateway/server_certs.h"
#include "sslgateway/tls_transport.h"

namespace {

using kxtest::CertSpec;
using kxtest::kDay;
using kxtest::TlsTestServer;

using kxtest::Identity;
using kxtest::MakeIdentity;

struct Outcome {
  bool handshake = false;
  bool peerChecked = false;
  std::string echo;
};

Outcome Connect(uint16_t port, const GatewayClientContext& context) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  SSL* ssl = ossl::SSL_new(context.Handle());
  ossl::SSL_set_fd(ssl, fd);
  out.handshake = ossl::SSL_connect(ssl) == 1;
  if (out.handshake) {
    out.peerChecked = context.CheckConnectedPeer(ssl);
    if (ossl::SSL_write(ssl, "ping", 4) == 4) {
      char buffer[16];
      const int n = ossl::SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) out.echo.assign(buffer, static_cast<std::size_t>(n));
    }
    ossl::SSL_shutdown(ssl);
  }
  ossl::SSL_free(ssl);
  ossl::ERR_clear_error();
  ::close(fd);
  return out;
}

class GatewayTlsTest : public kxtest::CertTest {
 protected:
  void SetUp() override {
    kxtest::CertTest::SetUp();
    gatewayLog_ = std::make_unique<TLogFile>(dir_.file("gateway.log"), 200);
    SetSslGatewayLog(gatewayLog_.get());
    certs_ = dir_.file("certs");
    ::mkdir(certs_.c_str(), 0700);
    client_ = MakePair("john_doe");
    dir_.write("certs/" + GetClientCertFileName("john_doe"), client_.certPem);
    dir_.write("certs/" + GetClientKeyFileName("john_doe"), client_.keyPem);
    server_ = MakeIdentity("1234", "gw.example");
  }
  void TearDown() override {
    SetSslGatewayLog(nullptr);
    gatewayLog_->StopLog();
    kxtest::CertTest::TearDown();
  }

  // The bundle of allowed servers, read as the gateway start does.
  void Allow(const std::string& pems) {
    ASSERT_TRUE(Get_ALL_Server_Cert_File(dir_.write("certs/" + GetAllServerCertsFileName(), pems), nullptr));
  }
  std::unique_ptr<GatewayClientContext> Context() {
    std::string error;
    auto context = GatewayClientContext::Create(certs_, "john_doe", error);
    EXPECT_TRUE(context) << error;
    return context;
  }
  TlsTestServer::Options ServerOptions(const Identity& id, const std::string& chain = "", int maxVersion = 0) {
    TlsTestServer::Options options;
    options.certPem = id.certPem;
    options.keyPem = id.keyPem;
    options.chainPem = chain;
    options.maxVersion = maxVersion;
    options.clientCaPem = client_.certPem;  // the server wants our client certificate
    return options;
  }
  std::unique_ptr<TlsTestServer> Serve(const Identity& id, const std::string& chain = "", int maxVersion = 0) {
    return std::make_unique<TlsTestServer>(ServerOptions(id, chain, maxVersion));
  }
  std::string GatewayLog() const { return kxtest::ReadFile(gatewayLog_->FileName()); }
  // The gateway's TLS transport connected to the server.
  static std::unique_ptr<platform::TcpClient> TlsClient(std::shared_ptr<GatewayClientContext> context, uint16_t port) {
    auto client = std::make_unique<platform::TcpClient>();
    client->SetIoHandler(std::make_unique<TlsIoHandler>(std::move(context), nullptr));
    client->SetConnectTimeout(5000);
    client->SetWriteTimeout(5000);
    client->Connect("127.0.0.1", port);
    return client;
  }

  std::unique_ptr<TLogFile> gatewayLog_;
  std::string certs_;
  kxtest::ClientPair client_;
  Identity server_;
};

TEST_F(GatewayTlsTest, AListedServerIsAcceptedAndGetsTheClientCertificate) {
  Allow(server_.certPem);
  auto context = Context();
  ASSERT_TRUE(context);
  auto server = Serve(server_);
  const Outcome out = Connect(server->Port(), *context);
  EXPECT_TRUE(out.handshake);
  EXPECT_TRUE(out.peerChecked);
  EXPECT_EQ(out.echo, "ping");
  EXPECT_EQ(SslLastErrorText(), "");
  EXPECT_NE(server->LastClientSubject().find("/CN=john_doe"), std::string::npos);
  EXPECT_NE(GatewayLog().find("Server certificate: /L=1234/CN=gw.example"), std::string::npos);
  EXPECT_EQ(ossl::SSL_CTX_ctrl(context->Handle(), SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr), TLS1_2_VERSION);
}

TEST_F(GatewayTlsTest, AnUnlistedServerIsRefusedWithItsNameAndSerial) {
  Allow(server_.certPem);
  auto context = Context();
  ASSERT_TRUE(context);
  Identity other = MakeIdentity("5678", "other.example");
  auto server = Serve(other);
  const Outcome out = Connect(server->Port(), *context);
  EXPECT_FALSE(out.handshake);
  EXPECT_EQ(SslLastErrorText(),
            "Can not connect to Server: Unknown Server certificate. [SSLE21]\r\n\r\nServer: other.example\r\n"
            "Serial: 5678");
  EXPECT_EQ(server->Handshakes(), 0);
}

TEST_F(GatewayTlsTest, AForgedCertificateWithAListedSubjectIsRefused) {
  Allow(server_.certPem);
  auto context = Context();
  ASSERT_TRUE(context);
  Identity forged = MakeIdentity("1234", "gw.example");  // same subject, another key
  auto server = Serve(forged);
  const Outcome out = Connect(server->Port(), *context);
  EXPECT_FALSE(out.handshake);
  EXPECT_NE(SslLastErrorText().find("[SSLE21]\r\n\r\nServer: gw.example\r\nSerial: 1234"), std::string::npos);
  EXPECT_NE(GatewayLog().find("Denied server certificate: /L=1234/CN=gw.example ("), std::string::npos);
}

TEST_F(GatewayTlsTest, EveryCertificateOfTheChainMustBeListed) {
  Identity ca = MakeIdentity("CA1", "ca.example", true);
  Identity leaf = MakeIdentity("1234", "gw.example", false, &ca);
  // The CA is allowed, its server certificate is not.
  Allow(ca.certPem);
  auto context = Context();
  ASSERT_TRUE(context);
  auto server = Serve(leaf, ca.certPem);
  Outcome out = Connect(server->Port(), *context);
  EXPECT_FALSE(out.handshake);
  EXPECT_NE(SslLastErrorText().find("Server: gw.example"), std::string::npos);

  // Both listed: the chain passes the library's check and the list.
  SetSslLastErrorText("");
  Allow(ca.certPem + leaf.certPem);
  context = Context();
  ASSERT_TRUE(context);
  out = Connect(server->Port(), *context);
  EXPECT_TRUE(out.handshake);
  EXPECT_TRUE(out.peerChecked);
  EXPECT_EQ(SslLastErrorText(), "");
}

// A fault counter of SSL_get_certificate left by an earlier run: every
// server is checked as usual (listed and chained: accepted; otherwise
// refused), the counter stands in the log as a warning.
TEST_F(GatewayTlsTest, AStaleLibraryFaultCounterChecksEveryServerAsUsual) {
  SetSslGetCertificateBug(true);
  Allow(server_.certPem);
  auto context = Context();
  ASSERT_TRUE(context);
  auto listed = Serve(server_);
  Outcome out = Connect(listed->Port(), *context);
  EXPECT_TRUE(out.handshake);
  EXPECT_TRUE(out.peerChecked);
  EXPECT_EQ(SslLastErrorText(), "");
  EXPECT_NE(GatewayLog().find("|Warning|" + std::string(kSslGetCertificateCounterText)), std::string::npos);

  auto forged = Serve(MakeIdentity("1234", "gw.example"));
  out = Connect(forged->Port(), *context);
  EXPECT_FALSE(out.handshake);
  EXPECT_NE(SslLastErrorText().find("[SSLE21]\r\n\r\nServer: gw.example"), std::string::npos);
}

// The gateway is told its host name (SNI); an address is never sent as one.
TEST_F(GatewayTlsTest, TheServerNameGoesOnlyForAHostName) {
  Allow(server_.certPem);
  std::shared_ptr<GatewayClientContext> context = Context();
  ASSERT_TRUE(context);
  auto server = Serve(server_);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    platform::TcpClient client;
    client.SetIoHandler(std::make_unique<TlsIoHandler>(context, nullptr));
    client.SetConnectTimeout(5000);
    client.Connect(host, server->Port());
    client.Write("ping");
    EXPECT_EQ(client.ReadExact(4, 5000), "ping");
    client.Disconnect();
    EXPECT_EQ(server->LastServerName(), std::string(host) == "localhost" ? "localhost" : "");
  }
}

// Whatever a TLS layer does with the context's settings, the check after the
// handshake still refuses a server the list does not know.
TEST_F(GatewayTlsTest, TheCheckAfterTheHandshakeCatchesASkippedVerification) {
  Allow(server_.certPem);
  auto context = Context();
  ASSERT_TRUE(context);
  ossl::SSL_CTX_set_verify(context->Handle(), SSL_VERIFY_NONE, nullptr);
  Identity forged = MakeIdentity("1234", "gw.example");
  auto server = Serve(forged);
  const Outcome out = Connect(server->Port(), *context);
  EXPECT_TRUE(out.handshake);
  EXPECT_FALSE(out.peerChecked);
  EXPECT_NE(SslLastErrorText().find("[SSLE21]"), std::string::npos);
}

TEST_F(GatewayTlsTest, TheCertificateNameNamesFilesInTheFolderOnly) {
  Allow(server_.certPem);
  std::string error;
  for (const char* name : {"", "../john_doe", "x/../../john_doe", ".."}) {
    EXPECT_FALSE(GatewayClientContext::Create(certs_, name, error)) << name;
    EXPECT_NE(error.find("Refused client certificate name"), std::string::npos);
  }
  EXPECT_FALSE(GatewayClientContext::Create(certs_, "nobody_here", error));
  EXPECT_NE(error.find("client certificate"), std::string::npos);
  // A key that does not belong to the certificate.
  dir_.write("certs/" + GetClientKeyFileName("john_doe"), kxtest::KeyPem(kxtest::NewEcKey().get()));
  EXPECT_FALSE(GatewayClientContext::Create(certs_, "john_doe", error));
  EXPECT_NE(error.find("client key"), std::string::npos);
}

// A read takes every record that arrived, as far as the buffer reaches;
// what the TLS layer holds beyond that counts as readable; the end of the
// stream met behind them comes with the next read, with or without
// close_notify.
TEST_F(GatewayTlsTest, AReadTakesEveryRecordThatArrivedAndTheEndAfterThem) {
  Allow(server_.certPem);
  std::shared_ptr<GatewayClientContext> context = Context();
  ASSERT_TRUE(context);
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "TCP close only");
    auto server = Serve(server_);
    server->OnSession = [closeNotify](SSL* ssl) {
      const std::string record(10000, 'r');
      for (int i = 0; i < 3; ++i) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
      if (!closeNotify) SSL_set_quiet_shutdown(ssl, 1);
    };
    auto connection = TlsClient(context, server->Port());
    platform::TcpClient& client = *connection;
    // Everything, the end included, is in the socket before the first read.
    pollfd p{client.Handle(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::string buffer(65536, '\0');
    EXPECT_EQ(client.ReadAvailable(buffer.data(), 10000), 10000u);
    // The rest is held by the TLS layer, the socket is empty: still readable.
    EXPECT_GT(client.BufferedBytes(), 0u);
    EXPECT_EQ(client.ReadAvailable(buffer.data(), buffer.size()), 20000u);
    try {
      client.ReadAvailable(buffer.data(), buffer.size());
      ADD_FAILURE() << "no end";
    } catch (const platform::TcpError& e) {
      EXPECT_TRUE(e.IsClosedPeer()) << e.what();
    }
  }
}

// A server that sends its last records and resets the connection before
// the client has read them: the client's next write meets the reset first.
// That write fails as one to a peer that has gone, and what the server sent
// before is still read, then the end.
TEST_F(GatewayTlsTest, AWriteThatMeetsTheResetLeavesWhatCameBeforeToRead) {
  Allow(server_.certPem);
  std::shared_ptr<GatewayClientContext> context = Context();
  ASSERT_TRUE(context);
  auto server = Serve(server_);
  const std::string record(10000, 'r');
  server->OnSession = [&record](SSL* ssl) {
    for (int i = 0; i < 3; ++i) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    const int fd = SSL_get_fd(ssl);
    kxtest::WaitFor([fd] { return platform::UnsentBytes(fd) == 0; });
    SSL_set_quiet_shutdown(ssl, 1);
    kxtest::ResetOnClose(fd);  // the caller's close resets
  };
  auto connection = TlsClient(context, server->Port());
  platform::TcpClient& client = *connection;
  pollfd p{client.Handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_NE(p.revents & POLLERR, 0);  // the reset is there, nothing read yet
  try {
    client.Write("ping");
    ADD_FAILURE() << "the write went through";
  } catch (const platform::TcpError& e) {
    EXPECT_TRUE(e.IsClosedPeer()) << e.what();
  }
  std::string got;
  try {
    for (int i = 0; i < 100; ++i) got += client.ReadAvailable(65536);
    ADD_FAILURE() << "no end";
  } catch (const platform::TcpError&) {
  }
  EXPECT_EQ(got, record + record + record);
}

// A renegotiation the server asks for (TLS 1.2) while only part of its next
// record has come, in the same socket read: the client puts it off until
// that record is whole. Until then nothing counts as readable and a wait
// waits for the socket; then the record's data comes, a write waits for the
// renegotiation, which completes, and the session goes on.
TEST_F(GatewayTlsTest, APartOfARecordBehindAHelloRequestWaitsForTheSocket) {
  Allow(server_.certPem);
  std::shared_ptr<GatewayClientContext> context = Context();
  ASSERT_TRUE(context);
  const struct {
    const char* what;
    size_t sent;  // of the record behind the hello request
  } cases[] = {{"part of the record header", 3}, {"half the record", kxtest::kHalfRecord}};
  const std::string data(1000, 'd');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Serve(server_, "", TLS1_2_VERSION);
    std::atomic<bool> connected{false}, release{false}, renegotiated{false};
    server->OnSession = [&](SSL* ssl) {
      unsigned char before[EVP_MAX_MD_SIZE], after[EVP_MAX_MD_SIZE];
      const size_t length = SSL_get_finished(ssl, before, sizeof before);
      // Not before the client's handshake has ended: its last read would
      // take the hello request and the part of the record with it.
      if (!kxtest::WaitFor([&] { return connected.load(); })) return;
      const std::string rest = kxtest::RenegotiateBeforePartOfARecord(ssl, data, c.sent);
      if (!kxtest::WaitFor([&] { return release.load(); })) return;
      kxtest::SendRaw(SSL_get_fd(ssl), rest);
      char buffer[16];
      const int n = SSL_read(ssl, buffer, sizeof buffer);  // comes after the new handshake
      renegotiated = SSL_get_finished(ssl, after, sizeof after) == length && std::memcmp(before, after, length) != 0;
      if (n > 0) SSL_write(ssl, buffer, n);
    };
    auto connection = TlsClient(context, server->Port());
    connected = true;
    platform::TcpClient& client = *connection;
    pollfd p{client.Handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::string buffer(65536, '\0');
    EXPECT_EQ(client.ReadAvailable(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(client.BufferedBytes(), 0u);
    EXPECT_FALSE(platform::WaitReadable(&client, nullptr, 100).aReadable);

    release = true;
    std::string got;
    while (got.size() < data.size() && platform::WaitReadable(&client, nullptr, 5000).aReadable)
      got += client.ReadAvailable(65536);
    EXPECT_EQ(got, data);
    client.Write("ping");
    std::string echo;
    while (echo.size() < 4 && platform::WaitReadable(&client, nullptr, 5000).aReadable) echo += client.ReadAvailable(16);
    EXPECT_EQ(echo, "ping");
    EXPECT_TRUE(renegotiated);
    client.Disconnect();
  }
}

// A renegotiation the server asks for (TLS 1.2) while the socket has not
// taken the client's last record whole: the library puts it off behind that
// record, and only that record goes before it, whatever the next write
// offers; a second hello request that comes meanwhile changes nothing. The
// server's hello request meets the client with the way to the server full;
// once the client has read it (the data behind it came), the server reads
// on and the client writes more than a record: the client's hello comes
// right behind the record it had begun, and every byte arrives. Partial
// writes do not make a record the unit by themselves: with AES-CBC and no
// encrypt-then-MAC the library seals up to eight records from one long
// write (on x86-64 with AES-NI), and what the socket leaves unfinished is
// then all of them.
TEST_F(GatewayTlsTest, ARecordNotWrittenWholeGoesAloneBeforeARenegotiation) {
  Allow(server_.certPem);
  std::shared_ptr<GatewayClientContext> context = Context();
  ASSERT_TRUE(context);
  const struct {
    const char* what;
    size_t piece;  // what each write offers until the way is full
    size_t begun;  // the data of the record left unfinished
    int requests;  // hello requests, the data behind the first
    const char* cipher = "";  // the server's; empty: what the two agree on by default
  } cases[] = {{"writes of a megabyte", 1 << 20, 16384, 1},
               {"writes shorter than a record", 1000, 1000, 1},
               {"writes of a megabyte, a second request behind the data", 1 << 20, 16384, 2},
               {"writes of a megabyte, AES-CBC without encrypt-then-MAC", 1 << 20, 16384, 1,
                "ECDHE-ECDSA-AES128-SHA256"}};
  std::string chunk(65521, '\0');  // a length no record size divides
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 251);
  std::string data;
  while (data.size() < (48u << 20)) data += chunk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> full{false}, dataRead{false};
    std::atomic<size_t> expected{SIZE_MAX}, beforeHello{SIZE_MAX};
    std::string received;  // the server's, read by the test once the session ended
    TlsTestServer::Options options = ServerOptions(server_, "", TLS1_2_VERSION);
    options.ciphers = c.cipher;
    options.encryptThenMac = *c.cipher == '\0';
    auto server = std::make_unique<TlsTestServer>(options);
    server->OnSession = [&](SSL* ssl) {
      if (!kxtest::WaitFor([&] { return full.load(); })) return;
      // One socket write: the client reads a second request while it puts
      // the renegotiation off.
      std::string records = kxtest::HelloRequestsBefore(ssl, 1, "behind");
      if (c.requests > 1) records += kxtest::HelloRequestsBefore(ssl, c.requests - 1, {});
      kxtest::SendRaw(SSL_get_fd(ssl), records);
      if (!kxtest::WaitFor([&] { return dataRead.load(); })) return;
      char buffer[16384];
      while (received.size() < expected) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        // The read that met the client's hello ran the handshake and
        // brought the data behind it.
        if (SSL_renegotiate_pending(ssl) == 0 && beforeHello == SIZE_MAX) beforeHello = received.size();
        received.append(buffer, static_cast<size_t>(n));
      }
    };
    auto connection = TlsClient(context, server->Port());
    platform::TcpClient& client = *connection;
    if (*c.cipher) {
      SSL* ssl = static_cast<TlsIoHandler*>(client.GetIoHandler())->Handle();
      ASSERT_STREQ(ossl::SSL_CIPHER_get_name(ossl::SSL_get_current_cipher(ssl)), c.cipher);
    }
    size_t accepted = 0;
    for (;;) {
      const iovec piece{data.data() + accepted, c.piece};
      size_t n = 0;
      ASSERT_NO_THROW(n = client.WriteSome(&piece, 1));
      accepted += n;
      if (n < c.piece) break;
      ASSERT_LE(accepted + c.piece + (1u << 20), data.size()) << "the way to the server never filled";
    }
    full = true;
    std::string got;
    while (got.size() < 6 && platform::WaitReadable(&client, nullptr, 5000).aReadable) got += client.ReadAvailable(16);
    ASSERT_EQ(got, "behind");
    const size_t more = 256 * 1024;
    expected = accepted + more;
    dataRead = true;
    ASSERT_NO_THROW(client.Write(data.data() + accepted, more));
    ASSERT_TRUE(kxtest::WaitFor([&] { return beforeHello != SIZE_MAX; }));
    EXPECT_EQ(beforeHello, accepted + c.begun);
    client.Disconnect();
    server.reset();  // the session has ended
    EXPECT_EQ(received.size(), expected);
    EXPECT_TRUE(received == data.substr(0, expected));
  }
}

// The closer carries a server's end (TLS 1.2) whose last record the socket
// has not taken whole when the server, reading nothing, asks for a
// renegotiation twice at once and sends on: the library puts the
// renegotiation off behind that record, the transport holds the second
// request back and takes nothing more from the socket, and its read waits
// for the socket to take bytes. The closer waits for that too, not for the
// bytes that arrive meanwhile: its thread sleeps while the server reads
// nothing (waiting for those bytes, it would spin a whole core). Once the
// server reads, every byte arrives, the renegotiation completes and the end
// is whole.
TEST_F(GatewayTlsTest, TheCloserSleepsWhileAReadWaitsForARecordNotWrittenWhole) {
  Allow(server_.certPem);
  std::shared_ptr<GatewayClientContext> context = Context();
  ASSERT_TRUE(context);
  std::string data(4u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65521);
  std::atomic<bool> full{false}, reading{false}, renegotiated{false};
  std::atomic<int> sent{0};
  std::string received;  // the server's, read by the test once the end is over
  // Fixed buffers both ways: the way to the server, once full, stays full
  // while the server reads nothing.
  TlsTestServer::Options options = ServerOptions(server_, "", TLS1_2_VERSION);
  options.receiveBuffer = 65536;
  auto server = std::make_unique<TlsTestServer>(options);
  server->OnSession = [&](SSL* ssl) {
    unsigned char before[EVP_MAX_MD_SIZE], after[EVP_MAX_MD_SIZE];
    const size_t length = SSL_get_finished(ssl, before, sizeof before);
    if (!kxtest::WaitFor([&] { return full.load(); })) return;
    const int fd = SSL_get_fd(ssl);
    kxtest::SendRaw(fd, kxtest::HelloRequestsBefore(ssl, 2, {}));
    // About 50 KB/s, a record only while the way to the client has room for
    // it: none is left unfinished here (the library would fail the
    // renegotiation).
    const std::string record(1000, 's');
    while (!reading) {
      if (platform::UnsentBytes(fd) < 4096 && SSL_write(ssl, record.data(), static_cast<int>(record.size())) > 0) ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char buffer[16384];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    renegotiated = SSL_get_finished(ssl, after, sizeof after) == length && std::memcmp(before, after, length) != 0;
  };
  auto connection = TlsClient(context, server->Port());
  const int fd = connection->Handle();
  const int sendBuffer = 65536;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  size_t accepted = 0;
  for (;;) {
    const iovec piece{data.data() + accepted, 1 << 20};
    const size_t n = connection->WriteSome(&piece, 1);
    accepted += n;
    if (n < piece.iov_len) break;
    ASSERT_LE(accepted + (2u << 20), data.size()) << "the way to the server never filled";
  }
  const size_t total = accepted + (1u << 20);
  std::mutex cutsMutex;
  std::vector<std::string> cuts;
  platform::DeliveryTerms terms{60000, platform::DeliveryKind::Outgoing, [&](const std::string& line) {
                                  std::lock_guard<std::mutex> lock(cutsMutex);
                                  cuts.push_back(line);
                                }, {}};
  platform::DeliveryCloser closer;
  closer.Take(std::move(connection), data.substr(accepted, total - accepted), std::move(terms));
  // Full to the end, our socket without room: the server's window is closed
  // and probed, so nothing is on its way that could make the server's
  // system open it again before the server reads.
  ASSERT_TRUE(kxtest::WaitFor([&] {
    tcp_info info{};
    socklen_t length = sizeof info;
    pollfd p{fd, POLLOUT, 0};
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length > offsetof(tcp_info, tcpi_snd_wnd) && info.tcpi_snd_wnd == 0 && info.tcpi_probes > 0 &&
           ::poll(&p, 1, 0) == 0;
  }));
  full = true;
  // The requests were read and bytes wait behind them.
  ASSERT_TRUE(kxtest::WaitFor([&] { return sent >= 5; }));
  const int64_t cpuBefore = closer.ThreadCpuMs();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t cpu = closer.ThreadCpuMs() - cpuBefore;
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  int unread = 0;
  ::ioctl(fd, FIONREAD, &unread);
  EXPECT_GT(unread, 0);  // what the transport does not take now
  ASSERT_EQ(closer.Count(), 1u);
  // Asleep it uses under 1%; spinning, a third of a core or more even beside
  // both sanitizer suites and eight busy loops.
  EXPECT_LT(cpu, wall / 10) << "the closer spins: " << cpu << " ms of " << wall << " ms";

  reading = true;
  EXPECT_TRUE(kxtest::WaitFor([&] { return closer.Count() == 0; }, 60000));
  server.reset();  // the session has ended
  EXPECT_EQ(received.size(), total);
  EXPECT_TRUE(received == data.substr(0, total));
  EXPECT_TRUE(renegotiated);
  std::lock_guard<std::mutex> lock(cutsMutex);
  EXPECT_TRUE(cuts.empty()) << cuts.front();
}

}  // namespace
