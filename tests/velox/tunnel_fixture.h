#pragma once
// The Velox tunnel between a test "remote-desktop program" (a TCP client)
// and the test Velox server, in a private HOME (the tunnel log goes to its
// application folder) and a private temporary folder (TMP), with a known
// host name. Every tunnel value shared
// with the GUI thread starts fresh and the listener is stopped at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/busy_peer.h"
#include "fixtures/log_text.h"
#include "fixtures/temp_dir.h"
#include "foundation/names.h"
#include "platform/socket_util.h"
#include "platform/tcp_client.h"
#include "velox/handoff.h"
#include "velox/relay_pump.h"
#include "velox/velox_listener.h"
#include "fixtures/velox_test_server.h"

namespace kxtest {

inline constexpr int kLongWaitMs = 10000;  // only bounds a wait that normally ends at once
inline constexpr const char* kTestHostName = "kx-tunnel-test-host-name-of-30";

// n bytes of a fixed pseudo-random sequence.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A plain socket connected to 127.0.0.1:port, with a receive buffer of
// its own size when one is given.
inline int ConnectLoopback(uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The program as a plain socket, for tests that write on one thread while
// they read on another (a TcpClient is for one thread at a time); with a
// receive buffer of its own size when one is given.
class RawProgram {
 public:
  explicit RawProgram(uint16_t port, int receiveBuffer = 0) : fd_(ConnectLoopback(port, receiveBuffer)) {}
  ~RawProgram() { ::close(fd_); }
  RawProgram(const RawProgram&) = delete;
  RawProgram& operator=(const RawProgram&) = delete;
  int Fd() const { return fd_; }

  // False once the connection fails; waits at most 10 s for room.
  bool Send(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      if (platform::WaitFd(fd_, POLLOUT, kLongWaitMs) <= 0) return false;
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) done += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to n bytes, waiting at most timeoutMs between pieces.
  std::string Receive(size_t n, int timeoutMs = 60000) {
    std::string out;
    std::string buf(1 << 16, '\0');
    while (out.size() < n) {
      if (platform::WaitFd(fd_, POLLIN, timeoutMs) <= 0) break;
      const ssize_t r = ::recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
      if (r > 0) out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
  }
  // Reads until the connection ends; false when it does not within 10 s.
  bool SeesTheEnd() {
    char buf[65536];
    for (;;) {
      if (platform::WaitFd(fd_, POLLIN, kLongWaitMs) <= 0) return false;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
    }
  }

 private:
  int fd_ = -1;
};

// A remote-desktop program as real ones are: it sends small packets all the
// time (when asked) and reads at its own pace through a 64 KiB receive
// buffer.
class BusyProgram {
 public:
  BusyProgram(uint16_t port, bool keepsSending) : fd_(ConnectLoopback(port, 65536)), keepsSending_(keepsSending) {
    if (keepsSending) sender_ = std::make_unique<BusySender>(fd_);
  }
  ~BusyProgram() {
    sender_.reset();
    ::close(fd_);
  }
  BusyProgram(const BusyProgram&) = delete;
  BusyProgram& operator=(const BusyProgram&) = delete;

  // Reads at about bytesPerSecond, after a pause of delayMs, until the
  // connection ends (ended: with an orderly end, not a reset) or nothing
  // comes for 10 s. Sending goes on from the reading loop, which so meets
  // the connection's first end.
  std::string ReadAtPace(uint64_t bytesPerSecond, int delayMs, bool& ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    sender_.reset();
    return kxtest::ReadAtPace(fd_, bytesPerSecond, ended, kLongWaitMs, keepsSending_);
  }

 private:
  int fd_ = -1;
  bool keepsSending_;
  std::unique_ptr<BusySender> sender_;
};

// The server sends bulk data and "<end>", then ends its connection (an
// orderly close or a reset, each once all of it has left its socket) while
// the program reads at 4 MB/s after delayMs: every byte reaches the
// program, then the end the server gave: an orderly one, or a reset.
inline void ExpectAllBeforeTheServersEnd(VeloxTestServer& server, BusyProgram& program, const std::string& bulk,
                                        bool reset, int delayMs) {
  server.SendData(bulk);
  server.Send(RdpDataRecord("<end>"));
  if (reset) {
    server.ResetWhenDelivered();
  } else {
    server.CloseWhenDelivered();
  }
  bool ended = false;
  const std::string got = program.ReadAtPace(4 << 20, delayMs, ended);
  const std::string expected = bulk + "<end>";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(ended, !reset);
}

// The program as the close tests meet it.
struct ProgramAtTheEnd {
  const char* name;
  bool keepsSending;
  bool reset;   // the server resets instead of closing
  int delayMs;  // before the program starts reading
};
inline constexpr ProgramAtTheEnd kProgramsAtTheEnd[] = {
    {"keeps sending, the server closes", true, false, 0},
    {"keeps sending, reads late, the server closes", true, false, 500},
    {"keeps sending, the server resets", true, true, 0},
    // The reset comes while the relay waits for the program: a write of the
    // program's bytes meets it before any read does.
    {"keeps sending, reads late, the server resets", true, true, 500},
    {"silent, the server closes", false, false, 0},
};

// The program's upload (a file copied to the remote desktop): a pattern
// repeated (Bytes), as fast as the tunnel takes it, on a thread of its own
// until Stop().
class Upload {
 public:
  explicit Upload(int fd)
      : thread_([this, fd] {
          const std::string chunk = Chunk();
          while (!stop_) {
            if (platform::WaitFd(fd, POLLOUT, 20) <= 0) continue;
            const size_t at = sent_ % chunk.size();
            const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (n > 0) sent_ += static_cast<uint64_t>(n);
          }
        }) {}
  ~Upload() { Stop(); }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  uint64_t Sent() const { return sent_; }
  // The first n bytes an upload sends.
  static std::string Bytes(size_t n) {
    const std::string chunk = Chunk();
    std::string out;
    out.reserve(n + chunk.size());
    while (out.size() < n) out += chunk;
    out.resize(n);
    return out;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The tunnel has taken nothing for 300 ms: the way towards the server is full.
  bool WaitUntilFull() const {
    uint64_t last = ~0ull;
    int still = 0;
    for (int i = 0; i < 300 && still < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = sent_;
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return still >= 3 && last > 0;
  }

 private:
  static std::string Chunk() { return Pattern(64 * 1024, 17); }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// While the server reads none of the program's upload, the way to it full,
// what the server sends still reaches the program at once, and a record of
// its that wants an answer is answered behind the upload; once the server
// reads again, the whole upload arrives in whole records. Then the other
// way round: while the program reads none of what the server sends, what it
// sends still reaches the server, and later it gets every byte.
inline void ExpectEachWayGoesOnWhileTheOtherIsFull(VeloxTestServer& server, RawProgram& program) {
  auto r011 = NewRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>("r011");
  const size_t answers = server.CountRecords("r012");
  server.SetReading(false);
  Upload upload(program.Fd());
  ASSERT_TRUE(upload.WaitUntilFull());
  server.SendData("<screen 1>");
  server.Send(RecordBytes(r011));
  server.SendData("<screen 2>");
  EXPECT_EQ(program.Receive(20, kLongWaitMs), "<screen 1><screen 2>");
  upload.Stop();
  server.SetReading(true);
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.DataFromClient() == upload.Sent(); }, 60000))
      << server.DataFromClient() << " of " << upload.Sent();
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.CountRecords("r012") == answers + 1; }));

  const std::string bulk = Pattern(8 << 20, 21);  // far more than the buffers towards the program hold
  server.SendData(bulk);
  // The server's bytes fill every buffer towards the program first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t before = server.DataFromClient();
  ASSERT_TRUE(program.Send("<upload>"));
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.DataFromClient() == before + 8; }));
  const std::string got = program.Receive(bulk.size());
  EXPECT_EQ(got.size(), bulk.size());
  EXPECT_TRUE(got == bulk);
  EXPECT_EQ(server.ProtocolError(), "");
}

// Sends n bytes of a pattern in 50000-byte writes on one thread while this
// one reads the echo: it comes back byte-exact, the server counts every byte
// and the relay never sleeps in its idle throttle.
inline void ExpectBulkEcho(RawProgram& program, const VeloxTestServer& server, size_t n, unsigned seed) {
  const uint64_t sleepsBefore = TunnelThrottleSleeps();
  const std::string data = Pattern(n, seed);
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 50000) ASSERT_TRUE(program.Send(data.substr(at, 50000)));
  });
  const std::string echoed = program.Receive(data.size());
  writer.join();
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  EXPECT_EQ(server.DataFromClient(), data.size());
  EXPECT_EQ(TunnelThrottleSleeps(), sleepsBefore);
}

// The server sends bulk data, then the tail, and closes while the program
// reads nothing; once the server is gone the program reads up to
// expectedSize + 1 bytes.
inline std::string ReceivedOnceTheServerHasClosed(VeloxTestServer& server, RawProgram& program,
                                                  const std::string& bulk, const std::string& tail,
                                                  size_t expectedSize) {
  server.SendData(bulk);
  server.Send(tail);
  server.Close();
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return !server.ClientConnected(); }));
  return program.Receive(expectedSize + 1, kLongWaitMs);
}

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Keep("HOME", oldHome_);
    Keep("HOSTNAME", oldHostName_);
    Keep("TMP", oldTmp_);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("HOSTNAME", kTestHostName, 1);
    // What a test finds in the temporary folder is then the tunnel's alone.
    setenv("TMP", temp_.path().c_str(), 1);
    ResetHandoff();
    ClearSharedNames();
    ClearLocalIPAddresses();
    InstallLocalAddressHook();
    VeloxProfile().prepareUpstream = nullptr;
    platform::ProgramCloser().CloseAll("a new test");
  }

  void TearDown() override {
    Stop_Velox_TCP_Client_Server(nullptr, "2");
    platform::ProgramCloser().CloseAll("the end of a test");
    VeloxProfile().prepareUpstream = nullptr;
    platform::SetOutgoingConnectHook(nullptr);
    Restore("HOME", oldHome_);
    Restore("HOSTNAME", oldHostName_);
    Restore("TMP", oldTmp_);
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
    WaitForOpening(server, before);
    return c;
  }
  std::unique_ptr<RawProgram> OpenedRaw(VeloxTestServer& server, uint16_t port) {
    const size_t before = server.Openings().size();
    auto c = std::make_unique<RawProgram>(port);
    WaitForOpening(server, before);
    return c;
  }
  static void WaitForOpening(VeloxTestServer& server, size_t before) {
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] {
      const auto o = server.Openings();
      return o.size() > before && !o.back().r006.empty();
    }));
  }

  std::string LogText() const { return logName_.empty() ? std::string() : ReadJoinedLog(logName_); }
  size_t LogCount(const std::string& text) const {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The lines of the log that hold text, in order.
  std::vector<std::string> LogLinesWith(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream log(LogText());
    for (std::string line; std::getline(log, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }
  bool WaitForLog(const std::string& text, size_t count = 1) const {
    return VeloxTestServer::WaitFor([&] { return LogCount(text) >= count; });
  }

  // What ends the session in the lingering tests: a record that can never
  // be complete, and the error the user sees for it.
  static std::string OversizedRecord() { return "r002" + std::string("\x01\x80", 2) + std::string(32769, 'o'); }

  // A program that stopped reading when its session ended for an error of
  // the server's, behind more than the buffers towards it hold: the end it
  // is owed waits for it at its own pace, and nothing else does. The error
  // shows, the server's connection is closed and a new connection is taken
  // at once; the program later gets every byte the server sent before the
  // error, then a reset, as the server's stream broke. The end of the
  // session that follows the error (the listener's stop) does not cut such
  // an end either, while the program keeps sending, nor does it hold the
  // port: the next session starts on it at once.
  void ExpectALingeringEndHoldsOnlyTheProgram(VeloxTestServer& server, uint16_t port,
                                              const std::function<std::string()>& lastError,
                                              const std::string& shown,
                                              const std::function<platform::TcpServer*()>& listener,
                                              const std::function<void()>& stop,
                                              const std::function<bool(uint16_t)>& startOn) {
    const std::string data = Pattern(300 << 10, 5);
    size_t before = server.Openings().size();
    BusyProgram first(port, false);
    WaitForOpening(server, before);
    server.SendData(data);
    server.Send(OversizedRecord());
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return lastError() == shown; })) << lastError();
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return !server.ClientConnected(); }));
    EXPECT_EQ(listener()->DeliveringCloses(), 1u);
    before = server.Openings().size();
    auto second = std::make_unique<RawProgram>(port);
    WaitForOpening(server, before);
    bool orderly = false;
    const std::string got = first.ReadAtPace(4 << 20, 0, orderly);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    EXPECT_FALSE(orderly);

    second.reset();
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return listener()->ConnectionCount() == 0; }));
    before = server.Openings().size();
    BusyProgram third(port, true);
    WaitForOpening(server, before);
    server.SendData(data);
    server.Send(OversizedRecord());
    // Its relay has ended for the error: its end is the closer's.
    EXPECT_TRUE(VeloxTestServer::WaitFor(
        [&] { return listener()->ConnectionCount() == 0 && listener()->DeliveringCloses() >= 1; }));
    stop();
    EXPECT_TRUE(startOn(port));
    const std::string rest = third.ReadAtPace(4 << 20, 0, orderly);
    EXPECT_TRUE(rest == data) << rest.size() << " of " << data.size();
    EXPECT_FALSE(orderly);
  }

  // How the program ends while the server sends all the time.
  enum class ProgramEnd {
    Close,       // closes (its unread bytes make the close a reset)
    EndSending,  // ends its sending side and reads on
    Reset,       // resets once the tunnel has taken its bytes
    SendsOn,     // does not end: it still sends when the session ends
    Silent,      // does not end: connected and silent when the session ends
  };
  // What follows the program's end at once.
  enum class Then {
    Nothing,     // the listener lives on
    SessionEnd,  // the session ends as the program's exit ends it (the listener's stop)
    Exit,        // the session ends, then the client exits
    Failure,     // the server breaks the protocol (a record that can never be whole)
  };
  // How the server's stream from the client ends.
  enum class Outcome {
    Whole,         // every byte the program sent, then an orderly end (TLS: close_notify)
    LeftToSystem,  // whole, though the client's exit left its last part to the system (a line says so)
    Cut,           // the start of what the program sent, then a reset without close_notify, and a line
  };

  // A program that behaves like a real one at the end of a session: it
  // sends, maybe more than the way to the server holds, waits until the
  // tunnel has taken every byte, ends its connection (or not) and, at once,
  // the session ends the way its exit ends it, maybe followed by the
  // client's exit. The server sends 4 KB every 10 ms all the time and reads
  // nothing while the program sends (so the relay still holds part of the
  // program's bytes unread when the session ends), then reads at 400 KB/s
  // with a small receive window (or, where told, only once the client's
  // exit is over). The server's stream ends whole only when the program's
  // end was seen; nothing but the program's closer holds that end. A
  // program still connected when the session ends, or a failure, cuts it:
  // what the client read still goes, then a reset and a line. At the
  // client's exit, an end whose bytes all lie in its socket is the
  // system's to deliver (a line says so); one whose bytes still wait in
  // the client is cut.
  void ExpectTheProgramsLastBytesReachTheServer(VeloxTestServer& server, const std::function<uint16_t()>& start,
                                                const std::function<platform::TcpServer*()>& listener,
                                                const std::function<std::string()>& lastError,
                                                const std::function<void()>& stop,
                                                const std::function<int()>& closeNotifies = nullptr) {
    std::atomic<bool> sending{true}, talking{true};
    std::thread screen([&] {
      const std::string update = Pattern(4096, 3);
      while (sending) {
        if (talking) server.SendData(update);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const struct {
      const char* name;
      ProgramEnd end;
      Then then;
      // The program sends until the tunnel takes no more, the way to the
      // server full: the relay is still at work, part of the program's
      // bytes unread (and more in the program's own queue), when the
      // session ends.
      bool relayAtWork;
      bool serverReads;  // once the session has ended; otherwise not before the client's exit is over
      Outcome outcome;
      const char* why;  // the reason in a cut's line
    } cases[] = {
        {"close, then the session ends", ProgramEnd::Close, Then::SessionEnd, false, true, Outcome::Whole, ""},
        {"end of sending, then the session ends while the relay is at work", ProgramEnd::EndSending, Then::SessionEnd,
         true, true, Outcome::Whole, ""},
        {"end of sending, then the session ends", ProgramEnd::EndSending, Then::SessionEnd, false, true,
         Outcome::Whole, ""},
        {"reset, then the session ends", ProgramEnd::Reset, Then::SessionEnd, false, true, Outcome::Whole, ""},
        {"close, the listener lives on", ProgramEnd::Close, Then::Nothing, false, true, Outcome::Whole, ""},
        {"close, then the client's exit", ProgramEnd::Close, Then::Exit, false, true, Outcome::Whole, ""},
        {"close, then the client's exit; the server reads once the client has gone", ProgramEnd::Close, Then::Exit,
         false, false, Outcome::LeftToSystem, "the client's exit"},
        {"close, then the client's exit; more than the way to the server holds waits in the client",
         ProgramEnd::Close, Then::Exit, true, false, Outcome::Cut, "the client's exit"},
        {"the session ends while the program still sends", ProgramEnd::SendsOn, Then::SessionEnd, true, true,
         Outcome::Cut, "a stop"},
        {"the session ends while the program is connected and silent", ProgramEnd::Silent, Then::SessionEnd, false,
         true, Outcome::Cut, "a stop"},
        {"a failure of the server's while the program sends", ProgramEnd::SendsOn, Then::Failure, true, true,
         Outcome::Cut, "E25]"}};
    uint16_t port = start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Bytes that come for a socket the client has left to the system
      // make the system reset it: a server that takes the rest only after
      // the client's exit is one that has stopped talking.
      talking = c.outcome != Outcome::LeftToSystem;
      const uint64_t before = server.DataFromClient();
      const int notifiesBefore = closeNotifies ? closeNotifies() : 0;
      TakeTunnelEndLines();
      // Such a line is a warning (the gateway's log has it twice, once as information).
      const std::string serversEnd = "|Warning|", serversEndText = "the end of the connection to the server";
      const size_t linesBefore = LogLinesWith(serversEnd).size();
      auto program = OpenedRaw(server, port);
      server.SetReading(false);
      const int fd = program->Fd();
      std::string data = Pattern(1 << 20, 9);
      std::unique_ptr<Upload> upload;
      if (c.relayAtWork) {
        upload = std::make_unique<Upload>(fd);
        ASSERT_TRUE(upload->WaitUntilFull());
        if (c.end != ProgramEnd::SendsOn) {
          upload->Stop();
          data = Upload::Bytes(upload->Sent());
        }
      } else {
        ASSERT_TRUE(program->Send(data));
        ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return platform::UnsentBytes(fd) == 0; }));
      }
      switch (c.end) {
        case ProgramEnd::Close:
          program.reset();
          break;
        case ProgramEnd::EndSending:
          ::shutdown(fd, SHUT_WR);
          break;
        case ProgramEnd::Reset:
          platform::ResetOnClose(fd);
          program.reset();
          break;
        case ProgramEnd::SendsOn:
        case ProgramEnd::Silent:
          break;
      }
      if (c.then == Then::Nothing) {
        // Nothing waits for the server's end but the closer.
        EXPECT_TRUE(VeloxTestServer::WaitFor([&] {
          return listener()->ConnectionCount() == 0 && listener()->DeliveringOutgoingCloses() == 1;
        }));
      } else if (c.then == Then::Failure) {
        server.Send(OversizedRecord());
        EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return listener()->ConnectionCount() == 0; }));
      } else {
        if (c.relayAtWork) {
          EXPECT_EQ(listener()->ConnectionCount(), 1u);
        }
        stop();
      }
      if (upload && c.end == ProgramEnd::SendsOn) {
        upload->Stop();
        data = Upload::Bytes(upload->Sent());
      }
      if (c.serverReads) {
        server.SetReadRate(c.relayAtWork ? 0 : 400 << 10);
        server.SetReading(true);
      }
      if (c.then == Then::Exit) {
        EXPECT_EQ(FinishTunnelEnds(c.serverReads ? kTunnelEndsAtExitMs : 500), c.outcome != Outcome::Cut);
        server.SetReading(true);
      }
      if (program && c.end != ProgramEnd::SendsOn && c.end != ProgramEnd::Silent) {
        EXPECT_TRUE(program->SeesTheEnd());
      }
      const bool whole = c.outcome != Outcome::Cut;
      const auto end = whole ? VeloxTestServer::StreamEnd::Orderly : VeloxTestServer::StreamEnd::Reset;
      EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.ClientEnd() == end; }, 60000));
      const std::string got = server.ClientData(before);
      EXPECT_EQ(server.ClientEnd(), end);
      if (whole) {
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
      } else {
        EXPECT_LE(got.size(), data.size());
        EXPECT_TRUE(got == data.substr(0, got.size())) << got.size() << " of " << data.size();
      }
      if (closeNotifies) {
        EXPECT_EQ(closeNotifies(), notifiesBefore + (whole ? 1 : 0));
      }
      // Its one line: in the tunnel's log, or the main log's once that has closed.
      std::vector<std::string> said;
      const std::vector<std::string> warnings = LogLinesWith(serversEnd);
      for (size_t i = linesBefore; i < warnings.size(); ++i)
        if (warnings[i].find(serversEndText) != std::string::npos) said.push_back(warnings[i]);
      for (const TunnelEndLine& line : TakeTunnelEndLines())
        if (line.text.find(serversEndText) != std::string::npos) said.push_back(line.text);
      if (c.outcome == Outcome::Whole) {
        EXPECT_TRUE(said.empty()) << said.front();
      } else {
        ASSERT_EQ(said.size(), 1u);
        const std::string head = c.outcome == Outcome::Cut ? "Cut the end of the connection to the server ("
                                                           : "Left the end of the connection to the server to the system (";
        EXPECT_NE(said[0].find(head), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.why), std::string::npos) << said[0];
      }
      server.SetReadRate(0);
      if (c.then == Then::Failure) {
        EXPECT_NE(lastError().find("E25]"), std::string::npos) << lastError();
        stop();
      } else {
        EXPECT_EQ(lastError(), "");
      }
      program.reset();
      if (c.then != Then::Nothing) port = start();
    }
    sending = false;
    screen.join();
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
  TempDir temp_;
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
  std::string oldHome_, oldHostName_, oldTmp_;
};

}  // namespace kxtest
