#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_util.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"

using platform::TcpClient;
using platform::TcpConnection;
using platform::TcpContext;
using platform::TcpError;
using platform::TcpErrorKind;
using platform::TcpServer;

namespace {

constexpr int kLongWaitMs = 10000;  // only bounds a wait that normally ends at once

// Lines written by handler threads, read by the test.
class Events {
 public:
  void Add(const std::string& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& e) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
  }
  // Waits until e has been added n times; false when that does not happen.
  bool WaitFor(const std::string& e, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kLongWaitMs),
                        [&] { return static_cast<size_t>(std::count(events_.begin(), events_.end(), e)) >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A server whose handlers record their calls and echo lines.
void EchoHandlers(TcpServer& server, Events& events) {
  server.OnConnect = [&](TcpContext&) { events.Add("connect"); };
  server.OnExecute = [&](TcpContext& c) {
    const std::string line = c.Connection()->ReadLn("\n", platform::kNoTimeout);
    events.Add("execute:" + line);
    c.Connection()->Write(line + "\n");
  };
  server.OnDisconnect = [&](TcpContext&) { events.Add("disconnect"); };
  server.OnException = [&](TcpContext&, const std::string& m) { events.Add("exception:" + m); };
}

std::unique_ptr<TcpClient> ConnectTo(const TcpServer& server) {
  auto c = std::make_unique<TcpClient>();
  c->SetConnectTimeout(kLongWaitMs);
  c->SetReadTimeout(kLongWaitMs);
  c->Connect("127.0.0.1", server.BoundPort());
  return c;
}

template <typename F>
std::optional<TcpError> ErrorOf(F&& f) {
  try {
    f();
  } catch (const TcpError& e) {
    return e;
  }
  return std::nullopt;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < kLongWaitMs / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A context type of its own, as a tunnel has.
std::atomic<int> gContextsAlive{0};
class NumberedContext : public TcpContext {
 public:
  NumberedContext(std::unique_ptr<TcpConnection> c, int number, Events& events)
      : TcpContext(std::move(c)), number_(number), events_(events) {
    ++gContextsAlive;
  }
  ~NumberedContext() override { --gContextsAlive; }
  void BeforeRun() override { events_.Add("before " + std::to_string(number_)); }
  void AfterRun() override { events_.Add("after " + std::to_string(number_)); }
  int Number() const { return number_; }

 private:
  int number_;
  Events& events_;
};

}  // namespace

TEST(TcpServer, HandlersRunInOrderOnTheConnectionsThread) {
  Events events;
  TcpServer server;
  EchoHandlers(server, events);
  std::mutex idsMutex;
  std::set<std::thread::id> handlerThreads;
  auto note = [&] {
    std::lock_guard<std::mutex> lock(idsMutex);
    handlerThreads.insert(std::this_thread::get_id());
  };
  auto connect = server.OnConnect;
  auto execute = server.OnExecute;
  auto disconnect = server.OnDisconnect;
  server.OnConnect = [&, connect](TcpContext& c) { note(); connect(c); };
  server.OnExecute = [&, execute](TcpContext& c) { note(); execute(c); };
  server.OnDisconnect = [&, disconnect](TcpContext& c) { note(); disconnect(c); };
  server.Start();
  ASSERT_TRUE(server.Active());
  ASSERT_NE(server.BoundPort(), 0);

  auto client = ConnectTo(server);
  client->Write("a\n");
  EXPECT_EQ(client->ReadLn(), "a");
  client->Write("b\n");
  EXPECT_EQ(client->ReadLn(), "b");
  client->Disconnect();
  ASSERT_TRUE(events.WaitFor("disconnect"));

  // The third execute call ends in the closed peer: silently, no exception event.
  const std::vector<std::string> expected = {"connect", "execute:a", "execute:b", "disconnect"};
  EXPECT_EQ(events.Get(), expected);
  std::lock_guard<std::mutex> lock(idsMutex);
  EXPECT_EQ(handlerThreads.size(), 1u);
  EXPECT_EQ(handlerThreads.count(std::this_thread::get_id()), 0u);
}

TEST(TcpServer, EachConnectionHasItsOwnContextFromTheFactory) {
  Events events;
  TcpServer server;
  std::atomic<int> made{0};
  server.SetContextFactory([&](std::unique_ptr<TcpConnection> c) -> std::unique_ptr<TcpContext> {
    return std::make_unique<NumberedContext>(std::move(c), ++made, events);
  });
  std::atomic<int> wrongType{0};
  server.OnConnect = [&](TcpContext& c) {
    auto* own = dynamic_cast<NumberedContext*>(&c);
    if (!own || c.Server() != &server || c.Connection()->Server() != &server ||
        c.Connection()->LocalAddress() != "127.0.0.1") {
      ++wrongType;
      return;
    }
    events.Add("connect " + std::to_string(own->Number()));
    c.Connection()->Write(std::to_string(own->Number()) + "\n");
  };
  server.OnExecute = [&](TcpContext& c) { c.Connection()->ReadLn("\n", platform::kNoTimeout); };
  server.OnDisconnect = [&](TcpContext& c) {
    events.Add("disconnect " + std::to_string(static_cast<NumberedContext&>(c).Number()));
  };
  server.Start();

  auto first = ConnectTo(server);
  auto second = ConnectTo(server);
  const std::string n1 = first->ReadLn();
  const std::string n2 = second->ReadLn();
  EXPECT_NE(n1, n2);
  EXPECT_EQ(server.ConnectionCount(), 2u);
  first->Disconnect();
  second->Disconnect();
  ASSERT_TRUE(events.WaitFor("after 1"));
  ASSERT_TRUE(events.WaitFor("after 2"));
  EXPECT_TRUE(WaitUntil([&] { return gContextsAlive == 0; }));
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_EQ(wrongType, 0);

  // Per context: before, connect, disconnect, after.
  const auto all = events.Get();
  for (const std::string n : {"1", "2"}) {
    std::vector<std::string> mine;
    for (const auto& e : all) {
      if (e.size() > n.size() && e.compare(e.size() - n.size() - 1, std::string::npos, " " + n) == 0) {
        mine.push_back(e);
      }
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"before " + n, "connect " + n, "disconnect " + n, "after " + n}));
  }
}

TEST(TcpServer, ConnectionLimitRefusesAndLogsTheNewcomer) {
  Events events;
  TcpServer server;
  EchoHandlers(server, events);
  std::vector<std::string> logged;
  std::mutex logMutex;
  server.OnLogging = [&](const std::string& t) {
    std::lock_guard<std::mutex> lock(logMutex);
    logged.push_back(t);
  };
  server.SetMaxConnections(1);
  server.Start();

  auto first = ConnectTo(server);
  first->Write("ping\n");
  ASSERT_EQ(first->ReadLn(), "ping");  // its context is running

  auto second = ConnectTo(server);
  const auto e = ErrorOf([&] { second->ReadLn(); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsClosedPeer()) << e->what();
  {
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(logged, std::vector<std::string>{"Max [1] connections exceeded: 127.0.0.1." +
                                               std::to_string(second->LocalPort())});
  }

  // The running connection goes on undisturbed.
  first->Write("again\n");
  EXPECT_EQ(first->ReadLn(), "again");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(events.Count("connect"), 1u);

  // Once it has ended, a new connection is accepted.
  first->Disconnect();
  ASSERT_TRUE(events.WaitFor("disconnect"));
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
  auto third = ConnectTo(server);
  third->Write("three\n");
  EXPECT_EQ(third->ReadLn(), "three");
}

// Where a connection thread is blocked when the server stops.
enum class BlockedIn { LocalRead, LocalWrite, UpstreamRead, UpstreamConnect };

class TcpServerStop : public ::testing::TestWithParam<BlockedIn> {};

// A tunnel-like context with an outgoing connection that a stop must wake.
class UpstreamContext : public TcpContext {
 public:
  explicit UpstreamContext(std::unique_ptr<TcpConnection> c) : TcpContext(std::move(c)) { LinkConnection(&upstream); }
  ~UpstreamContext() override { UnlinkConnection(&upstream); }
  TcpClient upstream;
};

TEST_P(TcpServerStop, WakesBlockedCallsAndJoinsThreads) {
  // The upstream peer: a raw listener that accepts nothing (connects complete
  // in its queue) or, for the connect case, whose queue is full.
  const bool fullQueue = GetParam() == BlockedIn::UpstreamConnect;
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(up, fullQueue ? 0 : 8), 0);
  const uint16_t upPort = platform::LocalPortOf(up);
  std::vector<std::unique_ptr<TcpClient>> fillers;
  if (fullQueue) {
    // A connect that times out shows a full queue only once one has gone
    // in: on a busy machine the first may time out with the queue empty.
    bool full = false, queued = false;
    for (int i = 0; i < 16 && !full; ++i) {
      auto f = std::make_unique<TcpClient>();
      f->SetConnectTimeout(100);
      const bool timedOut = ErrorOf([&] { f->Connect("127.0.0.1", upPort); }).has_value();
      full = timedOut && queued;
      queued = queued || !timedOut;
      fillers.push_back(std::move(f));
    }
    if (!full) {
      ::close(up);
      GTEST_SKIP() << "this system accepts beyond a full backlog";
    }
  }

  Events events;
  auto server = std::make_unique<TcpServer>();
  server->SetContextFactory([](std::unique_ptr<TcpConnection> c) -> std::unique_ptr<TcpContext> {
    return std::make_unique<UpstreamContext>(std::move(c));
  });
  const BlockedIn where = GetParam();
  server->OnConnect = [&, where](TcpContext& c) {
    auto& ctx = static_cast<UpstreamContext&>(c);
    if (where == BlockedIn::UpstreamRead) ctx.upstream.Connect("127.0.0.1", upPort);
    events.Add("connect");
  };
  server->OnExecute = [&, where](TcpContext& c) {
    auto& ctx = static_cast<UpstreamContext&>(c);
    events.Add("blocking");
    switch (where) {
      case BlockedIn::LocalRead:
        c.Connection()->ReadLn("\n", platform::kNoTimeout);
        break;
      case BlockedIn::LocalWrite:  // the client never reads
        c.Connection()->Write(std::string(32 * 1024 * 1024, 'w'));
        break;
      case BlockedIn::UpstreamRead:
        ctx.upstream.ReadLn("\n", platform::kNoTimeout);
        break;
      case BlockedIn::UpstreamConnect:
        ctx.upstream.SetConnectTimeout(platform::kNoTimeout);
        ctx.upstream.Connect("127.0.0.1", upPort);
        break;
    }
    events.Add("returned");
  };
  server->OnDisconnect = [&](TcpContext&) { events.Add("disconnect"); };
  server->OnException = [&](TcpContext&, const std::string& m) { events.Add("exception:" + m); };
  server->Start();

  auto client = ConnectTo(*server);
  ASSERT_TRUE(events.WaitFor("blocking"));
  server->Stop();  // returns only when every thread has ended

  EXPECT_FALSE(server->Active());
  EXPECT_TRUE(server->StopRequested());
  EXPECT_EQ(server->ConnectionCount(), 0u);
  EXPECT_EQ(events.Count("disconnect"), 1u);
  EXPECT_EQ(events.Count("returned"), 0u);  // the blocked call failed
  // The wake-up looks like a closed peer: no exception event.
  for (const auto& e : events.Get()) EXPECT_EQ(e.rfind("exception:", 0), std::string::npos) << e;
  // The local client sees its connection closed.
  client->SetReadTimeout(kLongWaitMs);
  const auto e = ErrorOf([&] {
    for (int i = 0; i < 10000; ++i) {  // drains what the server wrote before it closed
      client->ReadAvailable(1 << 20);
      platform::WaitReadable(client.get(), nullptr, kLongWaitMs);
    }
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsClosedPeer()) << e->what();

  server->Stop();   // again: nothing happens
  server.reset();   // the destructor stops once more
  ::close(up);
}

INSTANTIATE_TEST_SUITE_P(Table, TcpServerStop,
                         ::testing::Values(BlockedIn::LocalRead, BlockedIn::LocalWrite, BlockedIn::UpstreamRead,
                                           BlockedIn::UpstreamConnect),
                         [](const auto& info) {
                           switch (info.param) {
                             case BlockedIn::LocalRead: return std::string("LocalRead");
                             case BlockedIn::LocalWrite: return std::string("LocalWrite");
                             case BlockedIn::UpstreamRead: return std::string("UpstreamRead");
                             case BlockedIn::UpstreamConnect: return std::string("UpstreamConnect");
                           }
                           return std::string("unknown");
                         });

TEST(TcpServer, StartOnATakenPortFailsCleanlyAndTheNextPortWorks) {
  Events events;
  TcpServer first;
  EchoHandlers(first, events);
  first.Start();

  TcpServer second;
  EchoHandlers(second, events);
  second.SetDefaultPort(first.BoundPort());
  const auto e = ErrorOf([&] { second.Start(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind(), TcpErrorKind::Bind);
  EXPECT_EQ(e->OsError(), EADDRINUSE);
  EXPECT_FALSE(second.Active());
  second.Stop();  // harmless

  // The first one is unharmed.
  auto client = ConnectTo(first);
  client->Write("still\n");
  EXPECT_EQ(client->ReadLn(), "still");

  // The caller moves on to another port.
  second.SetDefaultPort(0);
  second.Start();
  EXPECT_TRUE(second.Active());
  EXPECT_NE(second.BoundPort(), first.BoundPort());
  auto other = ConnectTo(second);
  other->Write("next\n");
  EXPECT_EQ(other->ReadLn(), "next");
}

TEST(TcpServer, BindsTheGivenPort) {
  // Find a free port, then ask for exactly that one.
  TcpServer probe;
  probe.OnExecute = [](TcpContext&) {};
  probe.Start();
  const uint16_t port = probe.BoundPort();
  probe.Stop();

  Events events;
  TcpServer server;
  EchoHandlers(server, events);
  server.SetDefaultPort(port);
  server.Start();
  EXPECT_EQ(server.BoundPort(), port);
  auto client = ConnectTo(server);
  EXPECT_EQ(client->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client->PeerPort(), port);
}

TEST(TcpServer, StartWithoutExecuteHandlerFails) {
  TcpServer server;
  const auto e = ErrorOf([&] { server.Start(); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "You must have an OnExecute event.");
  EXPECT_FALSE(server.Active());
}

TEST(TcpServer, HandlerExceptionsAreReportedAndEndTheConnection) {
  Events events;
  TcpServer server;
  server.OnConnect = [&](TcpContext&) { events.Add("connect"); };
  server.OnExecute = [&](TcpContext& c) {
    const std::string line = c.Connection()->ReadLn("\n", platform::kNoTimeout);
    if (line == "boom") throw std::runtime_error("boom happened");
    if (line == "reset") throw TcpError(TcpErrorKind::ConnectionReset, platform::kTextConnectionReset);
    c.Connection()->Write(line + "\n");
  };
  server.OnDisconnect = [&](TcpContext&) { events.Add("disconnect"); };
  server.OnException = [&](TcpContext&, const std::string& m) { events.Add("exception:" + m); };
  server.Start();

  for (const std::string what : {"boom", "reset"}) {
    SCOPED_TRACE(what);
    auto client = ConnectTo(server);
    client->Write("ok\n");
    EXPECT_EQ(client->ReadLn(), "ok");
    client->Write(what + "\n");
    const auto e = ErrorOf([&] { client->ReadLn(); });
    ASSERT_TRUE(e);  // the server closed the connection
    EXPECT_TRUE(e->IsClosedPeer()) << e->what();
  }
  ASSERT_TRUE(events.WaitFor("disconnect", 2));
  const std::vector<std::string> expected = {"connect", "exception:boom happened", "disconnect",
                                             "connect", "exception:Connection reset by peer.", "disconnect"};
  EXPECT_EQ(events.Get(), expected);
}

TEST(TcpServer, StopFromAHandlerThreadIsRefused) {
  Events events;
  TcpServer server;
  server.OnExecute = [&](TcpContext& c) {
    try {
      c.Server()->Stop();
      events.Add("stopped");
    } catch (const std::logic_error&) {
      events.Add("refused");
    }
    c.Connection()->Disconnect();
  };
  server.Start();
  auto client = ConnectTo(server);
  ASSERT_TRUE(events.WaitFor("refused"));
  EXPECT_EQ(events.Count("stopped"), 0u);
  server.Stop();
}

// A handler that asks for a stop while another thread's stop waits for it
// must be refused at once, not wait for the lock that stop holds.
TEST(TcpServer, StopFromAHandlerDuringAStopIsRefused) {
  Events events;
  TcpServer server;
  server.OnExecute = [&](TcpContext& c) {
    try {
      c.Server()->Stop();
    } catch (const std::logic_error&) {
      events.Add("refused");
    }
  };
  server.Start();
  auto client = ConnectTo(server);
  ASSERT_TRUE(events.WaitFor("refused"));
  server.Stop();  // joins the handler while it keeps asking
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(TcpServer, ManyShortConnectionsAreReaped) {
  Events events;
  TcpServer server;
  EchoHandlers(server, events);
  server.Start();
  for (int i = 0; i < 20; ++i) {
    auto client = ConnectTo(server);
    client->Write(std::to_string(i) + "\n");
    EXPECT_EQ(client->ReadLn(), std::to_string(i));
  }
  ASSERT_TRUE(events.WaitFor("disconnect", 20));
  EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
  server.Stop();
  // Started again after a stop.
  server.Start();
  auto client = ConnectTo(server);
  client->Write("again\n");
  EXPECT_EQ(client->ReadLn(), "again");
}

// A stop whose wake signal arrives while the listener is between its stop
// check and the drain of an earlier signal (a connection that just ended)
// must still end the listener: the drain eats both signals.
namespace {
class GapServer : public TcpServer {
 public:
  std::atomic<bool> inGap{false};
  std::atomic<bool> holdGap{true};

 protected:
  void BeforeWakeDrain() override {
    if (!holdGap.exchange(false)) return;  // the first wake-up only
    inGap = true;
    // Hold the gap until the stop has raised its flag and sent its signal.
    WaitUntil([&] { return StopRequested(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};
}  // namespace

TEST(TcpServer, AStopSignalledWhileTheListenerReapsIsNotLost) {
  GapServer server;
  server.OnExecute = [](TcpContext& c) { c.Connection()->ReadLn("\n", platform::kNoTimeout); };
  server.Start();
  const uint16_t port = server.BoundPort();
  ConnectTo(server)->Disconnect();  // its thread ends and wakes the listener
  ASSERT_TRUE(WaitUntil([&] { return server.inGap.load(); }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.Stop();
    stopped = true;
  });
  const bool inTime = WaitUntil([&] { return stopped.load(); });
  EXPECT_TRUE(inTime) << "Stop hangs: the listener polls on after its stop signal was drained";
  if (!inTime) {
    // Free the listener (a new connection wakes its poll) so the test can end.
    TcpClient knock;
    knock.SetConnectTimeout(kLongWaitMs);
    ErrorOf([&] { knock.Connect("127.0.0.1", port); });
  }
  stopper.join();
  EXPECT_FALSE(server.Active());
}

// A stop in order cuts a connection still opening once the grace is over,
// but lets one at work finish (up to the most it allows), also one that
// sees the stop only after the grace (a busy machine), and so ends in order:
// its bytes reach its peer instead of being cut. The grace and the most run
// on a clock that the test moves while the stop sleeps on it.
TEST(TcpServer, AStopInOrderLetsAConnectionThatEndsInOrderFinish) {
  constexpr int64_t kGraceMs = 50;
  const struct {
    const char* name;
    int64_t mostMs;
    bool finishes;
    bool seesTheStopLate;  // only once the grace is over
  } cases[] = {{"within the most", 1000000, true, false},
               {"seen after the grace, within the most", 1000000, true, true},
               {"beyond the most", 500, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    TcpServer server;
    server.OnConnect = [&](TcpContext& ctx) {
      if (ctx.Connection()->ReadLn("\n", platform::kNoTimeout) != "hold") return;
      events.Add("holding");
      ctx.Connection()->ReadLn("\n", platform::kNoTimeout);
      events.Add("returned");
    };
    server.OnExecute = [&](TcpContext& ctx) {
      events.Add("working");
      if (c.seesTheStopLate) events.WaitFor("see");
      ctx.MarkEndingInOrder();
      events.Add("ending");
      events.WaitFor("release");
      try {
        ctx.Connection()->Write("done\n");
        events.Add("wrote");
        ctx.Connection()->Disconnect();
      } catch (const TcpError&) {
        events.Add("cut");
      }
    };
    server.OnDisconnect = [&](TcpContext&) { events.Add("disconnect"); };
    server.Start();
    auto ending = ConnectTo(server);
    ending->Write("end\n");
    auto holding = ConnectTo(server);
    holding->Write("hold\n");
    ASSERT_TRUE(events.WaitFor("working"));
    ASSERT_TRUE(events.WaitFor("holding"));

    platform::ManualClock clock;
    clock.HoldSleeps(true);  // time passes for the stop only as the test moves it
    platform::ScopedClock scoped(&clock);
    const int64_t start = clock.NowMs();
    std::thread stopper([&] { server.StopInOrder(kGraceMs, c.mostMs); });
    EXPECT_TRUE(WaitUntil([&] { return clock.SleepingSince(start); }));
    if (c.finishes) {
      // Beyond its grace the stop looks again and waits on while the
      // connection at work ends.
      clock.Advance(4 * kGraceMs);
      EXPECT_TRUE(WaitUntil(
          [&] { return clock.SleepingSince(start + 4 * kGraceMs) || events.Count("disconnect") > 0; }));
      EXPECT_EQ(events.Count("disconnect"), 0u);
      events.Add("see");
      EXPECT_TRUE(events.WaitFor("ending"));
    } else {
      // Beyond the most the stop cuts everything; the ending one is woken
      // (here: fails) once it goes on.
      clock.Advance(c.mostMs);
      EXPECT_TRUE(events.WaitFor("disconnect"));
    }
    events.Add("release");
    // Once the ending one has gone, whatever the stop sees next ends it.
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() < 2; }));
    clock.Advance(c.mostMs);
    stopper.join();
    EXPECT_EQ(events.Count("wrote"), c.finishes ? 1u : 0u);
    EXPECT_EQ(events.Count("cut"), c.finishes ? 0u : 1u);
    EXPECT_EQ(events.Count("returned"), 0u);  // the one still opening is cut all the same
    EXPECT_EQ(server.ConnectionCount(), 0u);
    if (c.finishes) {
      EXPECT_EQ(ending->ReadLn(), "done");
    }
  }
}
