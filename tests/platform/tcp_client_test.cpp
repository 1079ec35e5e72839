#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/busy_peer.h"
#include "fixtures/refusing_port.h"
#include "fixtures/wait_for.h"
#include "platform/clock.h"
#include "platform/delivery_closer.h"
#include "platform/outbox.h"
#include "platform/socket_util.h"
#include "platform/tcp_client.h"

using platform::TcpClient;
using platform::TcpError;
using platform::TcpErrorKind;

namespace {

constexpr int kLongWaitMs = 10000;  // only bounds a wait that normally ends at once

// A raw socket on 127.0.0.1, listening on a free port.
class RawListener {
 public:
  explicit RawListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    port_ = platform::LocalPortOf(fd_);
  }
  ~RawListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }
  // The next accepted socket (blocking), or -1.
  int Accept() {
    if (platform::WaitFd(fd_, POLLIN, kLongWaitMs) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

std::string RecvExact(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    if (platform::WaitFd(fd, POLLIN, kLongWaitMs) <= 0) break;
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Closes with a reset instead of an orderly close.
void ResetClose(int& fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  fd = -1;
}

// The error a call throws, or nullopt.
template <typename F>
std::optional<TcpError> ErrorOf(F&& f) {
  try {
    f();
  } catch (const TcpError& e) {
    return e;
  }
  return std::nullopt;
}

// A connected client and the raw peer socket.
struct Pair {
  RawListener listener;
  TcpClient client;
  std::unique_ptr<Fd> peer;
  Pair() {
    client.SetConnectTimeout(kLongWaitMs);
    client.Connect("127.0.0.1", listener.Port());
    peer = std::make_unique<Fd>(listener.Accept());
  }
};

// Transforms every byte (xor) and, with oneByteReads, takes everything the
// socket has into its own store but hands it out one byte per read: the
// store is what Pending() reports, like decoded TLS records.
class XorHandler : public platform::IoHandler {
 public:
  XorHandler(char key, bool oneByteReads, std::vector<std::string>* opens = nullptr, bool failOpen = false)
      : key_(key), oneByte_(oneByteReads), opens_(opens), failOpen_(failOpen) {}
  void Open(int fd, const std::string& host, int timeoutMs) override {
    if (opens_) opens_->push_back(host + " " + std::to_string(timeoutMs));
    if (failOpen_) throw TcpError(TcpErrorKind::Other, "handshake failed");
    plain_.Open(fd, host, timeoutMs);
  }
  long Read(void* buf, size_t len) override {
    if (oneByte_) {
      if (store_.empty()) {
        char tmp[4096];
        const long n = plain_.Read(tmp, sizeof tmp);
        if (n <= 0) return n;
        store_.assign(tmp, static_cast<size_t>(n));
      }
      static_cast<char*>(buf)[0] = static_cast<char>(store_[0] ^ key_);
      store_.erase(0, 1);
      return 1;
    }
    const long n = plain_.Read(buf, len);
    for (long i = 0; i < n; ++i) static_cast<char*>(buf)[i] ^= key_;
    return n;
  }
  long Write(const void* buf, size_t len) override {
    std::string tmp(static_cast<const char*>(buf), len);
    for (char& c : tmp) c ^= key_;
    return plain_.Write(tmp.data(), tmp.size());
  }
  size_t Pending() const override { return store_.size(); }
  void Close(bool notifyPeer) override { plain_.Close(notifyPeer); }

 private:
  char key_;
  bool oneByte_;
  std::vector<std::string>* opens_;
  bool failOpen_;
  platform::PlainIoHandler plain_;
  std::string store_;
};

std::string Xor(std::string s, char key) {
  for (char& c : s) c ^= key;
  return s;
}

}  // namespace

TEST(TcpClient, ConnectExchangeAndDisconnectWithEvents) {
  RawListener listener;
  TcpClient client;
  std::vector<std::string> events;
  client.OnStatus = [&](const std::string& t) { events.push_back("status " + t); };
  client.OnConnected = [&] { events.push_back("connected"); };
  client.OnDisconnected = [&] { events.push_back("disconnected"); };
  client.SetConnectTimeout(kLongWaitMs);
  client.Connect("127.0.0.1", listener.Port());
  Fd peer(listener.Accept());
  ASSERT_GE(peer.fd, 0);

  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.LocalAddress(), "127.0.0.1");
  EXPECT_EQ(client.LocalPort(), platform::PeerPortOf(peer.fd));
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client.PeerPort(), listener.Port());

  client.Write("V001C003user\r\n");
  EXPECT_EQ(RecvExact(peer.fd, 14), "V001C003user\r\n");
  SendAll(peer.fd, "abc\r\ndef");
  EXPECT_EQ(client.ReadLn(), "abc");

  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Handle(), -1);
  client.Disconnect();  // nothing more happens
  const std::vector<std::string> expected = {
      "status Resolving hostname 127.0.0.1.", "status Connecting to 127.0.0.1.", "status Connected.", "connected",
      "status Disconnecting.", "status Disconnected.", "disconnected"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(client.LocalAddress(), "127.0.0.1");  // still known after the close
}

TEST(TcpClient, ConnectsByHostName) {
  RawListener listener;
  TcpClient client;
  client.SetConnectTimeout(kLongWaitMs);
  client.Connect("localhost", listener.Port());
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client.Host(), "localhost");
}

TEST(TcpClient, OutgoingConnectHookGetsLocalAddress) {
  RawListener listener;
  std::vector<std::string> seen;
  platform::SetOutgoingConnectHook([&](const std::string& ip) { seen.push_back(ip); });
  {
    TcpClient client;
    client.Connect("127.0.0.1", listener.Port());
  }
  platform::SetOutgoingConnectHook(nullptr);
  TcpClient other;
  other.Connect("127.0.0.1", listener.Port());
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
}

TEST(TcpClient, ConnectRefused) {
  const kxtest::RefusingPort bound;
  TcpClient client;
  client.SetConnectTimeout(kLongWaitMs);
  bool connectedEvent = false;
  client.OnConnected = [&] { connectedEvent = true; };
  const auto e = ErrorOf([&] { client.Connect("127.0.0.1", bound.Port()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::ConnectionRefused);
  EXPECT_STREQ(e->what(), "Connection refused.");
  EXPECT_FALSE(connectedEvent);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Handle(), -1);
}

TEST(TcpClient, ConnectTimesOutOnFullBacklog) {
  // A listener that never accepts and whose queue is full drops further
  // connection attempts, so the connect can only time out.
  RawListener listener(0);
  std::vector<std::unique_ptr<TcpClient>> clients;
  std::optional<TcpError> timeout;
  for (int i = 0; i < 16 && !timeout; ++i) {
    auto c = std::make_unique<TcpClient>();
    c->SetConnectTimeout(100);
    auto e = ErrorOf([&] { c->Connect("127.0.0.1", listener.Port()); });
    if (e) timeout = e;
    clients.push_back(std::move(c));
  }
  if (!timeout) GTEST_SKIP() << "this system accepts beyond a full backlog";
  EXPECT_EQ(timeout->Kind(), TcpErrorKind::ConnectTimeout);
  EXPECT_STREQ(timeout->what(), "Connect timed out.");
  EXPECT_FALSE(clients.back()->Connected());
  EXPECT_EQ(clients.back()->Handle(), -1);
}

TEST(TcpClient, TimeOutsEndWhileTheClockStandsStill) {
  // Tests of other modules install a manual clock; waits on sockets must
  // still end after their real time-out.
  platform::ManualClock clock;
  platform::ScopedClock scope(&clock);
  Pair p;
  auto e = ErrorOf([&] { p.client.ReadExact(4, 50); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::ReadTimeout);
  e = ErrorOf([&] { p.client.ReadLn("\n", 50); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::ReadTimeout);
  EXPECT_TRUE(platform::WaitReadable(&p.client, nullptr, 50).timedOut);

  RawListener full(0);
  std::vector<std::unique_ptr<TcpClient>> clients;
  std::optional<TcpError> timeout;
  for (int i = 0; i < 16 && !timeout; ++i) {
    auto c = std::make_unique<TcpClient>();
    c->SetConnectTimeout(150);
    timeout = ErrorOf([&] { c->Connect("127.0.0.1", full.Port()); });
    clients.push_back(std::move(c));
  }
  if (!timeout) GTEST_SKIP() << "this system accepts beyond a full backlog";
  EXPECT_EQ(timeout->Kind(), TcpErrorKind::ConnectTimeout);
}

TEST(TcpClient, ConnectArgumentErrors) {
  RawListener listener;
  TcpClient client;
  auto e = ErrorOf([&] { client.Connect("", listener.Port()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::Resolve);

  client.Connect("127.0.0.1", listener.Port());
  e = ErrorOf([&] { client.Connect(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::AlreadyConnected);
  EXPECT_TRUE(client.Connected());  // the open connection is untouched

  TcpClient idle;
  e = ErrorOf([&] { idle.Write("x"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::NotConnected);
  e = ErrorOf([&] { idle.ReadAvailable(10); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::NotConnected);
}

TEST(TcpClient, ReadTimeoutKeepsConnectionAndPartialData) {
  Pair p;
  SendAll(p.peer->fd, "ab");
  auto e = ErrorOf([&] { p.client.ReadExact(4, 50); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::ReadTimeout);
  EXPECT_STREQ(e->what(), "Read timed out.");
  EXPECT_TRUE(p.client.Connected());
  EXPECT_EQ(p.client.BufferedBytes(), 2u);  // nothing consumed

  // The connection's own read time-out applies by default.
  p.client.SetReadTimeout(50);
  e = ErrorOf([&] { p.client.ReadLn(); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "Read timed out.");

  SendAll(p.peer->fd, "cd\n");
  EXPECT_EQ(p.client.ReadExact(4, kLongWaitMs), "abcd");
  EXPECT_EQ(p.client.ReadLn("\n", kLongWaitMs), "");
  EXPECT_EQ(p.client.ReadExact(0, 0), "");
}

struct LineCase {
  const char* name;
  std::string input;
  std::string terminator;
  size_t maxLength;
  std::vector<std::string> lines;            // read in this order
  std::optional<TcpErrorKind> then;          // the next ReadLn fails so
};

class TcpClientReadLn : public ::testing::TestWithParam<LineCase> {};

TEST_P(TcpClientReadLn, Lines) {
  const LineCase& c = GetParam();
  Pair p;
  SendAll(p.peer->fd, c.input);
  for (const std::string& expected : c.lines) {
    EXPECT_EQ(p.client.ReadLn(c.terminator, kLongWaitMs, c.maxLength), expected);
  }
  if (c.then) {
    const auto e = ErrorOf([&] { p.client.ReadLn(c.terminator, 50, c.maxLength); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind(), *c.then);
    if (*c.then == TcpErrorKind::LineTooLong) {
      EXPECT_STREQ(e->what(), "Max line length exceeded.");
      EXPECT_TRUE(p.client.Connected());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpClientReadLn,
    ::testing::Values(
        LineCase{"LfDropsCr", "abc\r\nxyz\n", "\n", 16, {"abc", "xyz"}, TcpErrorKind::ReadTimeout},
        LineCase{"CrKeepsFollowingLf", "a\r\nb\rEOF\r", "\r", 16, {"a", "\nb", "EOF"}, std::nullopt},
        LineCase{"CrLfTerminator", "one\r\ntwo\r\n", "\r\n", 16, {"one", "two"}, std::nullopt},
        LineCase{"EmptyLines", "\n\r\n", "\n", 16, {"", ""}, std::nullopt},
        LineCase{"ExactlyMaxLength", std::string(16, 'x') + "\r\n", "\n", 16, {std::string(16, 'x')}, std::nullopt},
        LineCase{"OneOverMaxLength", std::string(17, 'x') + "\n", "\n", 16, {}, TcpErrorKind::LineTooLong},
        // No terminator at all: fails as soon as the bytes cannot be a line of
        // the allowed length any more, instead of collecting for ever.
        LineCase{"UnboundedLine", std::string(5000, 'y'), "\n", 64, {}, TcpErrorKind::LineTooLong},
        LineCase{"PartialLineTimesOut", "abc", "\n", 16, {}, TcpErrorKind::ReadTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpClient, PeerCloseGivesClosedGracefullyToEveryRead) {
  using Read = std::function<void(TcpClient&)>;
  const std::vector<std::pair<const char*, Read>> reads = {
      {"ReadLn", [](TcpClient& c) { c.ReadLn("\n", kLongWaitMs); }},
      {"ReadExact", [](TcpClient& c) { c.ReadExact(10, kLongWaitMs); }},
      {"ReadAvailable", [](TcpClient& c) { c.ReadAvailable(10); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    Pair p;
    SendAll(p.peer->fd, "tail");
    ::close(p.peer->fd);
    p.peer->fd = -1;
    ASSERT_GT(platform::WaitFd(p.client.Handle(), POLLIN, kLongWaitMs), 0);
    // What came before the close is still delivered.
    EXPECT_EQ(p.client.ReadExact(4, kLongWaitMs), "tail");
    const auto e = ErrorOf([&] { read(p.client); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind(), TcpErrorKind::ClosedGracefully);
    EXPECT_STREQ(e->what(), "Connection Closed Gracefully.");
    EXPECT_TRUE(platform::IsClosedPeerMessage(e->what()));
    EXPECT_FALSE(p.client.Connected());
  }
}

TEST(TcpClient, ConnectedNoticesPeerCloseWithoutReading) {
  Pair p;
  ::close(p.peer->fd);
  p.peer->fd = -1;
  ASSERT_GT(platform::WaitFd(p.client.Handle(), POLLIN, kLongWaitMs), 0);
  EXPECT_FALSE(p.client.Connected());
  EXPECT_NE(p.client.Handle(), -1);  // still ours to close
}

TEST(TcpClient, ReconnectsAfterThePeerClosedWithoutDisconnect) {
  Pair p;
  ::close(p.peer->fd);
  p.peer->fd = -1;
  EXPECT_TRUE(ErrorOf([&] { p.client.ReadLn("\n", kLongWaitMs); }));
  p.client.Connect();  // the stale socket is dropped, not "Already connected."
  Fd again(p.listener.Accept());
  SendAll(again.fd, "fresh\n");
  EXPECT_EQ(p.client.ReadLn("\n", kLongWaitMs), "fresh");
}

TEST(TcpClient, ResetGivesConnectionResetByPeer) {
  for (bool askConnectedFirst : {false, true}) {
    SCOPED_TRACE(askConnectedFirst);
    Pair p;
    ResetClose(p.peer->fd);
    ASSERT_GT(platform::WaitFd(p.client.Handle(), POLLIN, kLongWaitMs), 0);
    // Asking Connected() first must not lose the reset for the read after it.
    if (askConnectedFirst) {
      EXPECT_FALSE(p.client.Connected());
    }
    const auto e = ErrorOf([&] { p.client.ReadLn("\n", kLongWaitMs); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Kind(), TcpErrorKind::ConnectionReset);
    EXPECT_STREQ(e->what(), "Connection reset by peer.");
    EXPECT_TRUE(platform::IsClosedPeerMessage(e->what()));
    EXPECT_FALSE(p.client.Connected());
    const auto again = ErrorOf([&] { p.client.ReadAvailable(10); });
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->what(), "Connection reset by peer.");
  }
}

// A reset that a write meets first takes its error from the socket; the
// reads after it find only the end of the stream, and still tell a reset.
// A reset that follows the peer's orderly end (the system tells a write of
// it as a closed connection) leaves that end orderly.
TEST(TcpClient, AResetAWriteMetFirstIsStillAResetForTheReads) {
  for (bool orderlyFirst : {false, true}) {
    SCOPED_TRACE(orderlyFirst ? "an orderly end, then a reset" : "a reset");
    Pair p;
    SendAll(p.peer->fd, "tail");
    if (orderlyFirst) {
      ::shutdown(p.peer->fd, SHUT_WR);
      ASSERT_TRUE(kxtest::WaitFor([&] { return kxtest::OrderlyEndArrived(p.client.Handle()); }));
    }
    ResetClose(p.peer->fd);
    ASSERT_TRUE(kxtest::WaitFor([&] { return platform::ConnectionOver(p.client.Handle()); }));
    const auto written = ErrorOf([&] { p.client.Write("more"); });
    ASSERT_TRUE(written);
    const TcpErrorKind end = orderlyFirst ? TcpErrorKind::ClosedGracefully : TcpErrorKind::ConnectionReset;
    EXPECT_EQ(written->Kind(), end) << written->what();
    EXPECT_EQ(p.client.ReadExact(4, kLongWaitMs), "tail");
    const auto read = ErrorOf([&] { p.client.ReadAvailable(10); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Kind(), end) << read->what();
    ASSERT_TRUE(p.client.EndReason());
    EXPECT_EQ(p.client.EndReason()->Kind(), end);
  }
}

// A write to a peer that has gone fails as a closed peer, and so does every
// later one; what the peer sent before it went is still read, then its end.
TEST(TcpClient, WriteToClosedPeerFailsAsClosedPeerWithoutSignal) {
  Pair p;
  SendAll(p.peer->fd, "tail");
  ::close(p.peer->fd);
  p.peer->fd = -1;
  std::optional<TcpError> e;
  for (int i = 0; i < 50 && !e; ++i) {
    e = ErrorOf([&] { p.client.Write(std::string(1024, 'z')); });
    if (!e) platform::WaitFd(p.client.Handle(), POLLIN, 100);  // let the peer's answer arrive
  }
  ASSERT_TRUE(e);
  EXPECT_TRUE(platform::IsClosedPeerMessage(e->what())) << e->what();
  const auto again = ErrorOf([&] { p.client.Write("more"); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsClosedPeer());
  EXPECT_EQ(p.client.ReadExact(4, kLongWaitMs), "tail");
  const auto end = ErrorOf([&] { p.client.ReadAvailable(10); });
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->IsClosedPeer()) << end->what();
  EXPECT_FALSE(p.client.Connected());
}

TEST(TcpClient, WriteAllWaitsForSlowReader) {
  Pair p;
  std::string data(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
  std::string received;
  std::thread reader([&] { received = RecvExact(p.peer->fd, data.size()); });
  p.client.Write(data);
  reader.join();
  EXPECT_TRUE(received == data);
}

TEST(TcpClient, InterruptWakesBlockedReadAndStaysInterrupted) {
  Pair p;
  std::optional<TcpError> e;
  std::thread reader([&] { e = ErrorOf([&] { p.client.ReadLn("\n", platform::kNoTimeout); }); });
  p.client.Interrupt();
  reader.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::ClosedGracefully);
  EXPECT_FALSE(p.client.Connected());
  EXPECT_TRUE(ErrorOf([&] { p.client.Write("x"); }));
  p.client.Disconnect();
  const auto again = ErrorOf([&] { p.client.Connect(); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Kind(), TcpErrorKind::ClosedGracefully);
}

TEST(TcpClient, IoHandlerWrapsReadsAndWrites) {
  RawListener listener;
  TcpClient client;
  std::vector<std::string> opens;
  client.SetIoHandler(std::make_unique<XorHandler>(0x5A, false, &opens));
  client.SetConnectTimeout(kLongWaitMs);
  client.Connect("localhost", listener.Port());
  Fd peer(listener.Accept());
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].rfind("localhost ", 0), 0u) << opens[0];  // host and what is left of the time-out

  client.Write("hello");
  EXPECT_EQ(RecvExact(peer.fd, 5), Xor("hello", 0x5A));
  SendAll(peer.fd, Xor("line one\n", 0x5A));
  EXPECT_EQ(client.ReadLn("\n", kLongWaitMs), "line one");
}

TEST(TcpClient, FailedHandlerOpenFailsTheConnect) {
  RawListener listener;
  TcpClient client;
  bool connectedEvent = false;
  client.OnConnected = [&] { connectedEvent = true; };
  client.SetIoHandler(std::make_unique<XorHandler>(1, false, nullptr, /*failOpen=*/true));
  const auto e = ErrorOf([&] { client.Connect("127.0.0.1", listener.Port()); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "handshake failed");
  EXPECT_FALSE(connectedEvent);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Handle(), -1);
}

TEST(TcpClient, WaitReadableOnTwoConnections) {
  RawListener listener;
  TcpClient a, b;
  a.Connect("127.0.0.1", listener.Port());
  Fd peerA(listener.Accept());
  b.Connect("127.0.0.1", listener.Port());
  Fd peerB(listener.Accept());

  // Nothing anywhere: the wait ends by its time-out.
  auto r = platform::WaitReadable(&a, &b, 50);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.aReadable);
  EXPECT_FALSE(r.bReadable);
  EXPECT_EQ(r.error, 0);

  // Bytes left in a's buffer by a line read count as readable, although the
  // socket itself has nothing more.
  SendAll(peerA.fd, "one\nrest");
  EXPECT_EQ(a.ReadLn("\n", kLongWaitMs), "one");
  ASSERT_EQ(a.BufferedBytes(), 4u);
  r = platform::WaitReadable(&a, &b, kLongWaitMs);
  EXPECT_TRUE(r.aReadable);
  EXPECT_FALSE(r.bReadable);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(a.ReadAvailable(100), "rest");

  // Data on the socket of b.
  SendAll(peerB.fd, "x");
  r = platform::WaitReadable(&a, &b, kLongWaitMs);
  EXPECT_FALSE(r.aReadable);
  EXPECT_TRUE(r.bReadable);
  EXPECT_EQ(b.ReadAvailable(100), "x");
  EXPECT_EQ(b.ReadAvailable(100), "");  // nothing now, no waiting

  // Missing and closed connections are left out.
  TcpClient closed;
  r = platform::WaitReadable(nullptr, &closed, 20);
  EXPECT_TRUE(r.timedOut);
  r = platform::WaitReadable(nullptr, nullptr, platform::kNoTimeout);  // returns: nothing can wake it
  EXPECT_TRUE(r.timedOut);

  // A closed peer wakes the wait so the next read can notice it.
  ::close(peerB.fd);
  peerB.fd = -1;
  r = platform::WaitReadable(&a, &b, kLongWaitMs);
  EXPECT_TRUE(r.bReadable);
}

TEST(TcpClient, WaitReadableCountsBytesHeldInsideTheHandler) {
  RawListener listener;
  TcpClient client;
  client.SetIoHandler(std::make_unique<XorHandler>(0, /*oneByteReads=*/true));
  client.Connect("127.0.0.1", listener.Port());
  Fd peer(listener.Accept());
  SendAll(peer.fd, "abc");
  ASSERT_TRUE(platform::WaitReadable(&client, nullptr, kLongWaitMs).aReadable);
  EXPECT_EQ(client.ReadAvailable(1), "a");
  // The socket is drained; the handler holds "bc".
  EXPECT_EQ(client.BufferedBytes(), 2u);
  const auto r = platform::WaitReadable(nullptr, &client, kLongWaitMs);
  EXPECT_TRUE(r.bReadable);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(client.ReadExact(2, 0), "bc");
}

TEST(TcpClient, SocketBufferSizesAndNoDelay) {
  Pair p;
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    SCOPED_TRACE(option);
    int size = 0;
    EXPECT_EQ(platform::GetSocketBufferSize(p.client.Handle(), option, size), 0);
    EXPECT_GT(size, 0);
    EXPECT_EQ(platform::SetSocketBufferSize(p.client.Handle(), option, 65536), 0);
    EXPECT_EQ(platform::GetSocketBufferSize(p.client.Handle(), option, size), 0);
    EXPECT_GE(size, 65536);  // the system may give more (Linux doubles it)
    EXPECT_EQ(platform::GetSocketBufferSize(-1, option, size), EBADF);
    EXPECT_EQ(platform::SetSocketBufferSize(-1, option, 65536), EBADF);
  }
  EXPECT_EQ(platform::SetNoDelay(p.client.Handle(), true), 0);
  EXPECT_EQ(platform::SetNoDelay(-1, true), EBADF);
}

TEST(TcpClient, ErrorTextsOfSystemErrors) {
  EXPECT_STREQ(platform::TcpErrorFromErrno(ECONNRESET).what(), "Connection reset by peer.");
  EXPECT_STREQ(platform::TcpErrorFromErrno(EPIPE).what(), "Connection Closed Gracefully.");
  EXPECT_STREQ(platform::TcpErrorFromErrno(ECONNREFUSED).what(), "Connection refused.");
  EXPECT_EQ(platform::TcpErrorFromErrno(EHOSTUNREACH).what(), platform::SocketErrorText(EHOSTUNREACH));
  EXPECT_EQ(platform::TcpErrorFromErrno(EHOSTUNREACH).OsError(), EHOSTUNREACH);
  EXPECT_FALSE(platform::IsClosedPeerMessage("Connection Closed Gracefully"));
}

// A peer that stops reading cannot hold a write for ever: the write runs out
// of its time limit (also while the clock stands still), the connection is
// failed from then on, and a stop still wakes a write before that.
TEST(TcpClient, WritesHaveATimeLimitAndAStopStillWakesThem) {
  Pair p;
  platform::ManualClock still;
  platform::ScopedClock scoped(&still);
  p.client.SetWriteTimeout(200);
  const std::string big(32 * 1024 * 1024, 'w');  // far more than the socket buffers hold
  auto e = ErrorOf([&] { p.client.Write(big); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::WriteTimeout);
  EXPECT_STREQ(e->what(), "Write timed out.");
  EXPECT_FALSE(p.client.Connected());
  ASSERT_TRUE(p.client.EndReason());
  EXPECT_EQ(p.client.EndReason()->Kind(), TcpErrorKind::WriteTimeout);
  EXPECT_TRUE(ErrorOf([&] { p.client.Write("x"); }));  // part of the bytes went: nothing more

  Pair q;
  q.client.SetWriteTimeout(kLongWaitMs * 6);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    q.client.Interrupt();
  });
  e = ErrorOf([&] { q.client.Write(big); });
  stopper.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::ClosedGracefully);
}

namespace {

// The test's own clock for a write limit; it tells how often the limit
// has looked at it (each look reads it once, then the socket's queue).
class WatchedClock : public platform::ManualClock {
 public:
  int64_t NowMs() override {
    ++reads_;
    return ManualClock::NowMs();
  }
  int Reads() const { return reads_; }

 private:
  std::atomic<int> reads_{0};
};

// Bytes a socket has sent that its peer has not acknowledged yet.
long Unacknowledged(int fd) {
  int queued = 0, unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return -1;
  return queued - unsent;
}

// A write limit no real wait comes near: only the test's clock reaches it.
constexpr int kClockLimitMs = 3600 * 1000;
constexpr int kFailsafeMs = 60000;  // bounds a hang only

// Write(data) on a thread of its own. A write that ends closes the
// connection, so a peer still waiting for the rest meets the end.
class WriteOnAThread {
 public:
  WriteOnAThread(TcpClient& client, const std::string& data)
      : client_(client), thread_([this, &data] {
          error_ = ErrorOf([&] { client_.Write(data); });
          client_.Disconnect();
          ended_ = true;
        }) {}
  ~WriteOnAThread() {
    if (!thread_.joinable()) return;
    client_.Interrupt();
    thread_.join();
  }
  WriteOnAThread(const WriteOnAThread&) = delete;
  WriteOnAThread& operator=(const WriteOnAThread&) = delete;

  bool Ended() const { return ended_; }
  // Until the write has looked at the clock once more after now, or has
  // ended: its second read after now shows the first look let it wait on.
  bool Looked(const WatchedClock& clock) const {
    const int seen = clock.Reads();
    return kxtest::WaitFor([&] { return ended_ || clock.Reads() >= seen + 2; }, kLongWaitMs);
  }
  // Waits until the write has ended, the clock moving on by stepMs at each
  // of its looks; the error it ended with.
  std::optional<TcpError> End(WatchedClock& clock, int64_t stepMs) {
    int seen = clock.Reads();
    kxtest::WaitFor(
        [&] {
          if (clock.Reads() != seen) {
            seen = clock.Reads();
            clock.Advance(stepMs);
          }
          return ended_.load();
        },
        kFailsafeMs);
    if (!ended_) client_.Interrupt();
    thread_.join();
    return error_;
  }

 private:
  TcpClient& client_;
  std::optional<TcpError> error_;
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

// A peer that reads slowly is not a dead one: the time limit counts only
// time in which it took nothing, so a write goes on through many limits
// while the peer keeps taking bytes. The peer takes them in steps of twice
// what both buffers hold, so the write puts bytes in during every step,
// and the clock moves by most of the limit after each. Once the peer
// stops, the write runs out of its limit.
TEST(TcpClient, AWriteToASlowPeerGoesOnWhileItTakesBytes) {
  Pair p;
  WatchedClock clock;
  p.client.SetWriteClock(clock);
  p.client.SetWriteTimeout(kClockLimitMs);
  const int small = 65536;
  ::setsockopt(p.peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(p.client.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  int sendBuffer = 0, receiveBuffer = 0;
  ASSERT_EQ(platform::GetSocketBufferSize(p.client.Handle(), SO_SNDBUF, sendBuffer), 0);
  ASSERT_EQ(platform::GetSocketBufferSize(p.peer->fd, SO_RCVBUF, receiveBuffer), 0);
  const size_t step = 2 * static_cast<size_t>(sendBuffer + receiveBuffer);
  const int steps = 10;
  const std::string data((steps + 4) * step, 's');  // more than the peer takes and the buffers hold
  WriteOnAThread write(p.client, data);
  size_t got = 0;
  for (int i = 0; i < steps && !write.Ended(); ++i) {
    got += RecvExact(p.peer->fd, step).size();
    clock.Advance(kClockLimitMs * 4 / 5);
  }
  EXPECT_EQ(got, steps * step);
  const auto e = write.End(clock, kClockLimitMs / 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::WriteTimeout);
}

// The end of a connection that waits for delivery: a peer that keeps
// sending and reads slowly gets every byte and then an orderly end; a peer
// that takes nothing ends it once it has taken nothing for the limit; a
// stop ends it at once.
TEST(TcpClient, AnEndThatWaitsForDeliveryLosesNothing) {
  struct Case {
    const char* name;
    bool peerReads;
    int limitMs;
    bool stop;
  } cases[] = {{"the peer reads", true, kLongWaitMs, false},
               {"the peer takes nothing", false, 300, false},
               {"a stop", false, kLongWaitMs, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const int size = 65536;
    ::setsockopt(p.peer->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A peer that reads nothing: what it cannot take waits in the sender's buffer.
    const int sendBuffer = 1 << 20;
    ::setsockopt(p.client.Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const std::string data(c.peerReads ? 4 << 20 : 512 << 10, 'd');
    // A peer that reads sends from its reading loop (see ReadUntilTheEnd).
    auto sender = c.peerReads ? nullptr : std::make_unique<kxtest::BusySender>(p.peer->fd);
    std::string got;
    bool ended = false;
    std::thread reader([&] {
      if (c.peerReads) got = kxtest::ReadAtPace(p.peer->fd, 3 << 20, ended, 10000, true);
    });
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      try {
        p.client.Write(data);
        p.client.CloseWhenDelivered(c.limitMs);
      } catch (const TcpError& e) {
        EXPECT_TRUE(c.stop) << e.what();  // a stop may come before the write
      }
    });
    if (c.stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p.client.Interrupt();
    }
    writer.join();
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    sender.reset();
    EXPECT_EQ(p.client.Handle(), -1);
    if (c.peerReads) {
      EXPECT_TRUE(got == data) << got.size();
      EXPECT_TRUE(ended);
    } else if (c.stop) {
      EXPECT_LT(took, std::chrono::seconds(5));  // bounds a hang only
    } else {
      // It waited for the peer: the limit, less the millisecond steps of the clock it counts on.
      EXPECT_GE(took, std::chrono::milliseconds(290));
      EXPECT_LT(took, std::chrono::seconds(5));
    }
  }
}

// The limit counts from the last byte the peer took, also when the peer
// took its last bytes slowly after the write began to wait: what its
// receive buffer holds, three times a quarter of the limit apart, never
// enough for the socket to count as writable, so the write sees the takes
// only in its socket's queue.
TEST(TcpClient, AWriteLimitCountsFromTheLastByteThePeerTook) {
  Pair p;
  WatchedClock clock;
  p.client.SetWriteClock(clock);
  p.client.SetWriteTimeout(kClockLimitMs);
  const int small = 65536, large = 1 << 20;
  ::setsockopt(p.peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(p.client.Handle(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  const std::string big(32 * 1024 * 1024, 'w');
  WriteOnAThread write(p.client, big);
  ASSERT_TRUE(write.Looked(clock));  // it waits
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kClockLimitMs / 4);
    const long queued = platform::UnsentBytes(p.client.Handle());
    ASSERT_GT(platform::WaitFd(p.peer->fd, POLLIN, kLongWaitMs), 0);
    int held = 0;
    ::ioctl(p.peer->fd, FIONREAD, &held);
    ASSERT_EQ(RecvExact(p.peer->fd, static_cast<size_t>(held)).size(), static_cast<size_t>(held));
    // The queue has shrunk and holds still: what came into the room the
    // take made has been acknowledged, and the room is full again.
    ASSERT_TRUE(kxtest::WaitFor(
        [&] { return platform::UnsentBytes(p.client.Handle()) != queued && Unacknowledged(p.client.Handle()) == 0; },
        kLongWaitMs));
    ASSERT_TRUE(write.Looked(clock));
  }
  clock.Advance(kClockLimitMs - 1);
  ASSERT_TRUE(write.Looked(clock));
  EXPECT_FALSE(write.Ended());  // a millisecond short of the limit since the last take
  clock.Advance(1);
  const auto e = write.End(clock, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::WriteTimeout);
}

namespace {

// What a peer finds once it has read what it held: its connection still
// open, ended in order, or reset. Bytes that come meanwhile mean open:
// reading on would let a sender still at work deliver everything.
enum class PeerSees { Open, End, Reset };
PeerSees ReadAllThereIs(int fd) {
  int held = 0;
  ::ioctl(fd, FIONREAD, &held);
  char buf[65536];
  for (size_t left = held > 0 ? static_cast<size_t>(held) : 0;;) {
    const ssize_t r = ::recv(fd, buf, left > 0 ? std::min(left, sizeof buf) : 1, MSG_DONTWAIT);
    if (r > 0) {
      if (left == 0) return PeerSees::Open;
      left -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return PeerSees::End;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerSees::Open;
    return PeerSees::Reset;
  }
}

}  // namespace

namespace {

// The lines a closer reports for the ends it cuts (told on its thread).
class CutLines {
 public:
  std::function<void(const std::string&)> Report() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

platform::DeliveryTerms Terms(int limitMs, CutLines& lines,
                              platform::DeliveryKind kind = platform::DeliveryKind::Accepted) {
  return platform::DeliveryTerms{limitMs, kind, lines.Report(), {}, {}};
}

// A connection the closer takes over with its transport; the pair keeps
// only its peer.
std::unique_ptr<platform::TcpConnection> Handed(Pair& p) {
  auto c = std::make_unique<platform::TcpConnection>();
  c->Adopt(::dup(p.client.Handle()));
  p.client.Disconnect(false);
  return c;
}

}  // namespace

// The ends a listener carries for its connections: every byte reaches a
// peer that keeps taking them, however slowly, then an orderly end; a peer
// that takes nothing is given up after the limit; at most `most` of a kind
// wait, the oldest of that kind is cut first; a cut from outside cuts all.
// A cut end is a reset, so the peer can tell it from a whole one, and each
// cut is reported with what it did not deliver. These peers never end their
// own side: an outgoing end's wait for the peer's end, and a peer that goes
// (with the closer asleep meanwhile), are tests of their own below.
TEST(DeliveryCloser, EndsWaitForPeersThatTakeBytesAndLimitsOrACutEndTheRest) {
  const std::string data = std::string(1 << 20, 'd');
  auto pair = [](int sendBuffer) {
    auto p = std::make_unique<Pair>();
    const int small = 65536;
    ::setsockopt(p->client.Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ::setsockopt(p->peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return p;
  };
  CutLines cuts;
  platform::DeliveryCloser closer(2);
  // A slow reader, three times the limit long. The limit is not shorter: a
  // peer reading through a small buffer on loopback may leave the queue
  // still for a few hundred ms (its window opens a whole segment at a time).
  const int limitMs = 1000;
  // All of it fits into the socket at once: only its queue shows the peer
  // taking bytes. The peer keeps sending, as programs do: a close before it
  // has taken everything would reset the connection.
  auto slow = pair(4 << 20);
  closer.Take(::dup(slow->client.Handle()), data, Terms(limitMs, cuts));
  slow->client.Disconnect(false);
  bool orderly = false;
  const std::string slowGot = kxtest::ReadAtPace(slow->peer->fd, 300 * 1024, orderly, 10000, true);
  EXPECT_TRUE(slowGot == data) << slowGot.size();
  EXPECT_TRUE(orderly);
  EXPECT_TRUE(cuts.Lines().empty());

  // A peer that takes nothing is cut once the limit is over.
  auto silent = pair(65536);
  closer.Take(::dup(silent->client.Handle()), data, Terms(limitMs, cuts));
  silent->client.Disconnect(false);
  ASSERT_TRUE(kxtest::WaitFor([&] { return cuts.Lines().size() == 1; }));
  EXPECT_EQ(ReadAllThereIs(silent->peer->fd), PeerSees::Reset);
  EXPECT_EQ(cuts.Lines()[0].rfind("Cut the end of the connection to the program (nothing moved for 1000 ms): ", 0), 0u)
      << cuts.Lines()[0];

  // Three that take nothing, for long: the third cuts the first at once;
  // the others wait on, and so does a server's end beside them.
  std::vector<std::unique_ptr<Pair>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(pair(65536));
    closer.Take(::dup(waiting.back()->client.Handle()), data, Terms(kLongWaitMs * 6, cuts));
    waiting.back()->client.Disconnect(false);
  }
  auto server = pair(65536);
  closer.Take(Handed(*server), data, Terms(kLongWaitMs * 6, cuts, platform::DeliveryKind::Outgoing));
  EXPECT_TRUE(kxtest::WaitFor([&] { return ReadAllThereIs(waiting[0]->peer->fd) == PeerSees::Reset; }));
  EXPECT_EQ(ReadAllThereIs(waiting[1]->peer->fd), PeerSees::Open);
  EXPECT_EQ(ReadAllThereIs(waiting[2]->peer->fd), PeerSees::Open);
  EXPECT_EQ(ReadAllThereIs(server->peer->fd), PeerSees::Open);
  ASSERT_EQ(cuts.Lines().size(), 2u);
  EXPECT_NE(cuts.Lines()[1].find("(more than 2 ends at once): "), std::string::npos) << cuts.Lines()[1];
  closer.CloseAll("a test");
  EXPECT_EQ(closer.Count(), 0u);
  for (const auto* p : {waiting[1].get(), waiting[2].get(), server.get()}) {
    const std::string got = kxtest::ReadAtPace(p->peer->fd, 64 << 20, orderly);
    EXPECT_LT(got.size(), data.size());  // what waited in the closer is gone with it
    EXPECT_FALSE(orderly);
  }
  const std::vector<std::string> lines = cuts.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].rfind("Cut the end of the connection to the server (a test): ", 0), 0u) << lines[4];
  // What it did not deliver: at least what never went into the socket.
  const size_t undelivered = std::stoul(lines[4].substr(lines[4].rfind(": ") + 2));
  EXPECT_GT(undelivered, data.size() / 2);
  EXPECT_LE(undelivered, data.size());
}

// An outgoing connection's end (a server's): once the peer has taken our
// bytes and our end, it still reads what the peer sends until the peer's
// own end, so a close with unread bytes cannot make the peer drop what it
// has not read yet; that wait is a few seconds, not the write limit, as a
// peer that never stops sending would hold it for as long.
TEST(DeliveryCloser, AnOutgoingEndWaitsForThePeersEndAFewSeconds) {
  CutLines cuts;
  const std::string data(300 << 10, 'o');
  {
    platform::DeliveryCloser closer(2, 60000);
    Pair p;
    closer.Take(Handed(p), data, Terms(kLongWaitMs * 6, cuts, platform::DeliveryKind::Outgoing));
    // The peer reads everything and our end, while it keeps sending.
    auto sender = std::make_unique<kxtest::BusySender>(p.peer->fd);
    std::string got;
    char buf[65536];
    for (ssize_t r; (r = ::recv(p.peer->fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(r));
    EXPECT_TRUE(got == data) << got.size();
    sender.reset();
    // What it sends after our end is still taken: more than its socket and
    // ours hold, then its own end, and its connection ends without a reset.
    const std::string more(8 << 20, 'm');
    SendAll(p.peer->fd, more);
    EXPECT_TRUE(kxtest::WaitFor([&] { return platform::UnsentBytes(p.peer->fd) == 0; }));
    ::shutdown(p.peer->fd, SHUT_WR);
    EXPECT_TRUE(kxtest::WaitFor([&] { return platform::ConnectionOver(p.peer->fd); }));
    EXPECT_EQ(ReadAllThereIs(p.peer->fd), PeerSees::End);
  }
  {
    // A peer that never stops sending: our end is taken, its own never
    // comes; the end is over after the short wait, well within the limit.
    platform::DeliveryCloser closer(2, 300);
    Pair p;
    closer.Take(Handed(p), data, Terms(kLongWaitMs * 6, cuts, platform::DeliveryKind::Outgoing));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      const std::string chunk(64 << 10, 'f');
      while (flooding && ::send(p.peer->fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::string got;
    char buf[65536];
    for (ssize_t r; (r = ::recv(p.peer->fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(r));
    EXPECT_TRUE(got == data) << got.size();
    // The peer finds its connection over (our close with its bytes unread).
    EXPECT_TRUE(kxtest::WaitFor([&] { return platform::ConnectionOver(p.peer->fd); }));
    flooding = false;
    ::shutdown(p.peer->fd, SHUT_RDWR);
    flood.join();
  }
  EXPECT_TRUE(cuts.Lines().empty());  // both were whole
}

// A place in an end's bytes (a transfer's last record) is done only once
// the peer has taken every byte before it: bytes that lie in the socket
// are not taken yet, and a cut throws them away. At the client's exit, an
// end whose bytes and end all lie in its socket is left to the system: no
// reset, a line that says what it left, the mark says so too, and the peer
// gets the rest once it reads.
TEST(DeliveryCloser, AMarkIsDoneOnlyOnceThePeerHasTakenItsBytes) {
  using platform::MarkOutcome;
  enum class Way { PeerReads, WriteLimit, Exit };
  const struct {
    const char* name;
    Way way;
    MarkOutcome outcome;
    const char* line;
  } cases[] = {{"the peer takes them", Way::PeerReads, MarkOutcome::Taken, nullptr},
               {"the write limit cuts the end first", Way::WriteLimit, MarkOutcome::Lost,
                "Cut the end of the connection to the server (nothing moved for 300 ms): "},
               {"the client's exit leaves them to the system", Way::Exit, MarkOutcome::LeftToSystem,
                "Left the end of the connection to the server to the system (the client's exit): "}};
  const std::string data(1 << 20, 'm');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutLines lines;
    platform::DeliveryCloser closer(2);
    Pair p;
    // The whole end fits into the socket; the peer's window takes a part.
    const int large = 4 << 20, small = 65536;
    ::setsockopt(p.client.Handle(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    ::setsockopt(p.peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int look = ::dup(p.client.Handle());  // the socket's queue, seen from here
    std::mutex mutex;
    std::vector<MarkOutcome> told;
    platform::DeliveryTerms terms =
        Terms(c.way == Way::WriteLimit ? 300 : kLongWaitMs * 6, lines, platform::DeliveryKind::Outgoing);
    terms.marks.push_back({data.size() / 2, [&](MarkOutcome outcome) {
                             std::lock_guard<std::mutex> lock(mutex);
                             told.push_back(outcome);
                           }});
    auto toldNow = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return told;
    };
    closer.Take(Handed(p), data, std::move(terms));
    // The mark's bytes are in the socket, far beyond what the peer holds.
    ASSERT_TRUE(kxtest::WaitFor([&] { return platform::UnsentBytes(look) >= static_cast<long>(data.size() / 2); }));
    EXPECT_TRUE(toldNow().empty());
    ::close(look);  // the closer's close is the socket's
    bool orderly = false;
    switch (c.way) {
      case Way::PeerReads:
        EXPECT_TRUE(kxtest::ReadAtPace(p.peer->fd, 64 << 20, orderly) == data);
        break;
      case Way::WriteLimit:
        EXPECT_TRUE(kxtest::WaitFor([&] { return closer.Count() == 0; }));
        EXPECT_EQ(ReadAllThereIs(p.peer->fd), PeerSees::Reset);
        break;
      case Way::Exit:
        EXPECT_TRUE(closer.Finish(300, "the client's exit"));
        EXPECT_TRUE(kxtest::ReadAtPace(p.peer->fd, 64 << 20, orderly) == data);
        EXPECT_TRUE(orderly);
        break;
    }
    EXPECT_TRUE(kxtest::WaitFor([&] { return !toldNow().empty(); }));
    EXPECT_EQ(toldNow(), std::vector<MarkOutcome>{c.outcome});
    const std::vector<std::string> said = lines.Lines();
    if (c.line) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].rfind(c.line, 0), 0u) << said[0];
      // What it did not deliver: at least what the peer's window could not take.
      EXPECT_GT(std::stoul(said[0].substr(said[0].rfind(": ") + 2)), data.size() / 2);
    } else {
      EXPECT_TRUE(said.empty());
    }
  }
}

// A peer that goes while its end waits ends that end at once, and the
// closing thread sleeps while it waits: both ends exchanged, the peer
// reading nothing (the socket reports a hang-up at every look), then the
// peer closes with our bytes unread, which resets the connection.
TEST(DeliveryCloser, APeerThatGoesEndsItsEndAtOnceAndTheCloserSleepsMeanwhile) {
  for (const auto kind : {platform::DeliveryKind::Accepted, platform::DeliveryKind::Outgoing}) {
    SCOPED_TRACE(kind == platform::DeliveryKind::Accepted ? "accepted" : "outgoing");
    CutLines cuts;
    platform::DeliveryCloser closer(2);
    Pair p;
    const int small = 65536, large = 4 << 20;
    ::setsockopt(p.peer->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(p.client.Handle(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    ::shutdown(p.peer->fd, SHUT_WR);
    closer.Take(Handed(p), std::string(1 << 20, 'u'), Terms(kLongWaitMs * 6, cuts, kind));
    ASSERT_EQ(closer.Count(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the closer has read the peer's end
    const int64_t cpuBefore = closer.ThreadCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int64_t cpu = closer.ThreadCpuMs() - cpuBefore;
    EXPECT_LT(cpu, 200) << "the closer spins";
    ASSERT_EQ(closer.Count(), 1u);
    ::close(p.peer->fd);  // with bytes unread: a reset
    p.peer->fd = -1;
    EXPECT_TRUE(kxtest::WaitFor([&] { return closer.Count() == 0; }));
    EXPECT_TRUE(cuts.Lines().empty());  // the peer ended it: nothing of ours to cut
  }
}

// A transport that must send before it can read on (as TLS does for a
// renegotiation) is waited for on the sending side: the wait ends as soon as
// the socket takes bytes, although nothing arrives to read.
namespace {
class WantsWriteOnceHandler : public platform::IoHandler {
 public:
  void Open(int fd, const std::string& host, int timeoutMs) override { plain_.Open(fd, host, timeoutMs); }
  long Read(void* buf, size_t len) override {
    if (!askedOnce_) {
      askedOnce_ = true;
      return platform::kIoWantWrite;
    }
    return plain_.Read(buf, len);
  }
  long Write(const void* buf, size_t len) override { return plain_.Write(buf, len); }
  void Close(bool notifyPeer) override { plain_.Close(notifyPeer); }

 private:
  platform::PlainIoHandler plain_;
  bool askedOnce_ = false;
};
}  // namespace

TEST(TcpClient, AReadThatMustWriteFirstWaitsForTheSocketToTakeBytes) {
  RawListener listener;
  TcpClient client;
  client.SetIoHandler(std::make_unique<WantsWriteOnceHandler>());
  client.Connect("127.0.0.1", listener.Port());
  Fd peer(listener.Accept());
  EXPECT_EQ(client.ReadAvailable(100), "");  // "no data yet", but for another reason
  EXPECT_TRUE(client.ReadWaitsForWrite());
  const auto r = platform::WaitReadable(&client, nullptr, kLongWaitMs);
  EXPECT_TRUE(r.aReadable);
  EXPECT_FALSE(r.timedOut);
  // The next read goes on as usual.
  SendAll(peer.fd, "data");
  ASSERT_TRUE(platform::WaitReadable(&client, nullptr, kLongWaitMs).aReadable);
  EXPECT_EQ(client.ReadAvailable(100), "data");
  EXPECT_FALSE(client.ReadWaitsForWrite());
  EXPECT_FALSE(client.EndReason());
}

namespace {

// Plain socket calls that take at most 5 bytes a write and ask to wait on
// every third: every gathered write ends short, often inside a piece.
class ShortWrites : public platform::PlainIoHandler {
 public:
  long Write(const void* buf, size_t len) override {
    if (++calls_ % 3 == 0) return platform::kIoWantWrite;
    return PlainIoHandler::Write(buf, std::min<size_t>(len, 5));
  }
  long WriteV(const iovec* iov, int count) override {
    ++gathered_;
    if (++calls_ % 3 == 0) return platform::kIoWantWrite;
    // At most 5 bytes, the pieces in order (the last one taken may be cut).
    iovec cut[5];
    int n = 0;
    for (size_t room = 5; n < count && n < 5 && room > 0; ++n) {
      cut[n] = iov[n];
      cut[n].iov_len = std::min(cut[n].iov_len, room);
      room -= cut[n].iov_len;
    }
    return PlainIoHandler::WriteV(cut, n);
  }
  int gathered_ = 0;

 private:
  int calls_ = 0;
};

}  // namespace

// A gathered write goes out whole and in order, whatever each call took;
// empty pieces are skipped. So does one of more pieces than one call takes.
TEST(TcpClient, GatheredWritesSurviveShortWrites) {
  Pair p;
  RawListener listener;
  TcpClient client;
  auto handler = std::make_unique<ShortWrites>();
  ShortWrites* shortWrites = handler.get();
  client.SetIoHandler(std::move(handler));
  client.SetConnectTimeout(kLongWaitMs);
  client.Connect("127.0.0.1", listener.Port());
  Fd peer(listener.Accept());
  std::vector<std::string> pieces = {"", "a", "bcdefghij", "", std::string(1000, 'k'), "lm", ""};
  for (int i = 0; i < 150; ++i) pieces.push_back(std::string(1 + i % 3, static_cast<char>('n' + i % 10)));
  std::string all;
  std::vector<iovec> io;
  for (std::string& s : pieces) {
    io.push_back({s.data(), s.size()});
    all += s;
  }
  client.Write(io.data(), static_cast<int>(io.size()));
  EXPECT_EQ(RecvExact(peer.fd, all.size()), all);
  EXPECT_GT(shortWrites->gathered_, 0);
}

// What waits in an Outbox leaves whole and in order however few bytes the
// connection takes at a time: bytes appended, filled in place and sent
// straight from the caller's pieces mix with flushes, while the box moves
// and grows what waits.
TEST(Outbox, BytesLeaveInOrderHoweverFewTheConnectionTakes) {
  RawListener listener;
  TcpClient client;
  client.SetIoHandler(std::make_unique<ShortWrites>());
  client.SetConnectTimeout(kLongWaitMs);
  client.Connect("127.0.0.1", listener.Port());
  Fd peer(listener.Accept());
  std::mt19937 gen(7);
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += std::string(1 + gen() % 4000, static_cast<char>('a' + i % 26));
  std::string got;
  std::thread reader([&] { got = RecvExact(peer.fd, expected.size()); });
  platform::Outbox box;
  for (size_t at = 0; at < expected.size();) {
    char* piece = expected.data() + at;
    const size_t n = std::min<size_t>(1 + gen() % 4000, expected.size() - at);
    switch (gen() % 3) {
      case 0:
        box.Append(piece, n);
        break;
      case 1:
        std::memcpy(box.Reserve(n + 100), piece, n);
        box.Commit(n);
        break;
      default: {
        const iovec io[2] = {{piece, n / 2}, {piece + n / 2, n - n / 2}};
        box.Send(client, io, 2);
      }
    }
    at += n;
    if (gen() % 2) box.Flush(client);
    // Now and then nearly all of it goes: what is left waits at the back.
    for (size_t keep = gen() % 20 == 0 ? 1 + gen() % 50 : SIZE_MAX; box.Size() > keep;) {
      if (box.Flush(client) == 0) platform::WaitFd(client.Handle(), POLLOUT, 100);
    }
  }
  while (!box.Empty()) {
    if (box.Flush(client) == 0) platform::WaitFd(client.Handle(), POLLOUT, 100);
  }
  reader.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A position in an Outbox's stream has left once every byte before it has
// gone to the connection (straight from the pieces or flushed later) or
// been handed over; bytes thrown away keep every position behind them from
// ever leaving, even once later bytes have gone.
TEST(Outbox, APositionLeavesOnceEveryByteBeforeItHasGone) {
  RawListener listener;
  TcpClient client;
  client.SetIoHandler(std::make_unique<ShortWrites>());  // 10 bytes a flush
  client.SetConnectTimeout(kLongWaitMs);
  client.Connect("127.0.0.1", listener.Port());
  Fd peer(listener.Accept());
  platform::Outbox box;
  std::string a(100, 'a');
  const iovec piece{a.data(), a.size()};
  EXPECT_EQ(box.Send(client, &piece, 1), 10u);
  const uint64_t afterA = box.Position();
  EXPECT_EQ(afterA, 100u);
  EXPECT_TRUE(box.Left(10));
  EXPECT_FALSE(box.Left(11));
  box.Append(std::string(100, 'b').data(), 100);
  const uint64_t afterB = box.Position();
  while (!box.Left(afterA)) box.Flush(client);
  EXPECT_FALSE(box.Left(afterA + 1));
  box.Clear();
  box.Append("c", 1);
  const uint64_t afterC = box.Position();
  EXPECT_EQ(afterC, 201u);
  while (!box.Empty()) box.Flush(client);
  EXPECT_TRUE(box.Left(afterA));
  EXPECT_FALSE(box.Left(afterA + 1));
  EXPECT_FALSE(box.Left(afterB));
  EXPECT_FALSE(box.Left(afterC));

  platform::Outbox handed;
  handed.Append("d", 1);
  EXPECT_FALSE(handed.Left(1));
  EXPECT_EQ(handed.Take(), "d");
  EXPECT_TRUE(handed.Left(1));
}

// A read into several pieces fills them in order, also from bytes a line
// read left behind.
TEST(TcpClient, ScatteredReadsFillThePiecesInOrder) {
  Pair p;
  SendAll(p.peer->fd, "line\nabcdefghij");
  EXPECT_EQ(p.client.ReadLn("\n", kLongWaitMs), "line");
  char a[3], b[4], c[20];
  iovec io[] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}, {c, sizeof c}};
  size_t n = p.client.ReadAvailable(io, 4);
  if (n < 10) n += p.client.ReadAvailable(c + (n - 7), 10 - n);  // the line read took only part
  ASSERT_EQ(n, 10u);
  EXPECT_EQ(std::string(a, 3) + std::string(b, 4) + std::string(c, 3), "abcdefghij");
  SendAll(p.peer->fd, "0123456789");
  ASSERT_GT(platform::WaitFd(p.client.Handle(), POLLIN, kLongWaitMs), 0);
  iovec again[] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
  EXPECT_EQ(p.client.ReadAvailable(again, 3), 10u);
  EXPECT_EQ(std::string(a, 3) + std::string(b, 4) + std::string(c, 3), "0123456789");
}

// A read that emptied the socket marks it drained until a wait reports it;
// after a read the peer is taken as there without a look, until a wait
// reports its close.
TEST(TcpClient, DrainedAndStillConnectedFollowTheLastReadAndWait) {
  Pair p;
  EXPECT_FALSE(p.client.Drained());  // nothing read yet
  char buf[64];
  EXPECT_EQ(p.client.ReadAvailable(buf, sizeof buf), 0u);
  EXPECT_TRUE(p.client.Drained());
  SendAll(p.peer->fd, "abc");
  EXPECT_TRUE(platform::WaitReadable(&p.client, nullptr, kLongWaitMs).aReadable);
  EXPECT_FALSE(p.client.Drained());
  EXPECT_EQ(p.client.ReadAvailable(buf, 2), 2u);  // a full read: more may wait
  EXPECT_FALSE(p.client.Drained());
  EXPECT_EQ(p.client.ReadAvailable(buf, sizeof buf), 1u);
  EXPECT_TRUE(p.client.Drained());

  ::close(p.peer->fd);
  p.peer->fd = -1;
  EXPECT_TRUE(p.client.StillConnected());  // the last read said so; the next one will tell
  EXPECT_TRUE(platform::WaitReadable(&p.client, nullptr, kLongWaitMs).aReadable);
  EXPECT_FALSE(p.client.StillConnected());
  EXPECT_FALSE(p.client.Connected());
}
