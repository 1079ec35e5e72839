// The Velox tunnel between a program and the test Velox server: the opening,
// the relay both ways, the records between the data, every error path a
// user can meet, keep-alive, and the stop.
#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/refusing_port.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "server_records.h"
#include "tunnel_fixture.h"

using kxtest::kLongWaitMs;
using kxtest::Pattern;
using kxtest::RdpDataRecord;
using kxtest::RecordBytes;
using kxtest::ServerCommand;
using kxtest::SizeWordRecord;
using kxtest::VeloxTestServer;
using platform::TcpError;

namespace {

class Tunnel : public kxtest::TunnelFixture {};

std::string Text(const std::string& record, size_t offset, size_t width) {
  return GetTextField(record.data() + offset, width);
}

uint16_t WordOf(const std::string& record, size_t offset) {
  return ReadWord(reinterpret_cast<const uint8_t*>(record.data()), offset);
}

type_record_RDPEncap_Tell_Client_ThisIsServer_2011 LongR003(const std::string& server, const std::string& farm) {
  auto r = NewRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2011>("r003");
  PutText(r.ServerName, server);
  PutText(r.FarmName, farm);
  return r;
}

}  // namespace

TEST_F(Tunnel, OpeningRecordsCarryTheListenerSettings) {
  VeloxTestServer server;
  VeloxStartRequest r = Request();
  r.ClientFeatures = 7;  // 1 + 2 + 4: copy print files to the client
  auto program = Opened(server, StartTunnel(server.Port(), r));
  const auto o = server.Openings().back();
  ASSERT_EQ(o.r001.size(), 258u);
  EXPECT_EQ(Text(o.r001, 4, 252), "127.0.0.1");
  EXPECT_EQ(WordOf(o.r001, 256), 0);  // UseClientIdWord: the word as given
  ASSERT_EQ(o.r004.size(), 276u);
  EXPECT_EQ(Text(o.r004, 4, 252), "127.0.0.127");  // only loopback addresses are known
  EXPECT_EQ(Text(o.r004, 256, 20), std::string(kxtest::kTestHostName).substr(0, 19));
  ASSERT_EQ(o.r006.size(), 12u);
  const int64_t features =
      ReadRecord<type_record_RDPEncap_TheseAreMy_jol_Velox_Features>(reinterpret_cast<const uint8_t*>(o.r006.data()))
          .Features;
  EXPECT_EQ(features, 7);
  for (const std::string& line : std::vector<std::string>{"Velox Client connect", "FT Info: maximum filesize: ",
        "Connect client to server [c]: 127.0.0.1 " + std::to_string(server.Port()), "Tell Server I do features[9]:",
        " Copy print files to client"})
    EXPECT_EQ(LogCount(line), 1u) << line;

  // Without UseClientIdWord r001 carries 1, whatever the word.
  program.reset();
  r.UseClientIdWord = false;
  r.ClientIdWord = 77;
  auto second = Opened(server, StartTunnel(server.Port(), r));
  EXPECT_EQ(WordOf(server.Openings().back().r001, 256), 1);
}

// Several megabytes each way arrive byte for byte, whether the server merges
// many records into one write or sends every byte on its own; a busy link
// never sleeps in the idle throttle.
class TunnelBulk : public Tunnel, public ::testing::WithParamInterface<bool> {};

TEST_P(TunnelBulk, SeveralMegabytesEachWayByteExact) {
  const bool oneByte = GetParam();
  VeloxTestServer::Options options;
  options.oneByteWrites = oneByte;
  options.maxDataPerRecord = oneByte ? 32768 : 1000;  // many records in each write
  VeloxTestServer server(options);
  auto program = OpenedRaw(server, StartTunnel(server.Port()));
  ExpectBulkEcho(*program, server, oneByte ? 1024 * 1024 : 6 * 1024 * 1024, 7);
  EXPECT_EQ(VeloxLastError(), "");
}

INSTANTIATE_TEST_SUITE_P(ServerWrites, TunnelBulk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneByte" : "Merged"; });

TEST_F(Tunnel, ControlRecordsBetweenDataRecords) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));

  auto features = Make_Features("r008", 3);
  auto features9 = Make_Features("r009", 1);
  auto shortR003 = NewRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2010>("r003");
  PutText(shortR003.ServerName, "short-srv");
  auto r011 = NewRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>("r011");
  PutText(r011.UserName, "alice");
  PutText(r011.Domain, PunyEncodeUtf8("B\xc3\xbcro"));
  r011.Number = 7;
  const std::string stream = RdpDataRecord("one ") + RecordBytes(LongR003("srv-1", "Farm-A")) +
                             RdpDataRecord("two ") + RecordBytes(features) + RecordBytes(Make_r023("srv-1")) +
                             RdpDataRecord("three ") + RecordBytes(r011) + RecordBytes(features9) +
                             RdpDataRecord("four ") + RecordBytes(shortR003) + RdpDataRecord("five");
  server.Send(stream);
  EXPECT_EQ(program->ReadExact(std::string("one two three four five").size(), kLongWaitMs), "one two three four five");

  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server.CountRecords("r012") == 1; }));
  const std::string r012 = server.Records().back();
  EXPECT_EQ(r012, RecordBytes(Make_r012(true)));
  ASSERT_TRUE(WaitForLog("I am connected to server: short-srv [1]"));
  EXPECT_EQ(LogCount("I am connected to Farm: Farm-A"), 1u);
  EXPECT_EQ(LogCount("I am connected to server: srv-1 [2]"), 1u);
  EXPECT_EQ(LogCount("Server does features[10]:"), 1u);
  EXPECT_EQ(LogCount("Server does features[11]:"), 1u);
  EXPECT_EQ(LogCount(" File Transfer    : true"), 1u);
  EXPECT_EQ(LogCount("I am logged in as: B\xc3\xbcro\\alice [7]"), 1u);
  EXPECT_EQ(ServerName(), "short-srv");
  EXPECT_EQ(FarmName(), "");  // the short form has no farm
  EXPECT_EQ(VeloxLastError(), "");
}

// Either form of r003 with the records behind it, arriving in two pieces
// cut at every offset, is read as what it is: a long form is never read as
// the short one, nor a short form followed by a record (one the client does
// not receive, a command, any other) as the long one.
TEST_F(Tunnel, R003SplitAtEveryOffset) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  auto shortR003 = NewRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2010>("r003");
  PutText(shortR003.ServerName, "short-srv");
  struct Case {
    std::string stream, line, farm;
  } cases[] = {
      {RecordBytes(LongR003("srv-split", "Farm-S")), "I am connected to server: srv-split [2]", "Farm-S"},
      {RecordBytes(shortR003) + SizeWordRecord("r018", 14, 14), "I am connected to server: short-srv [1]", ""},
      {RecordBytes(LongR003("srv-r002", "r002" + std::string(40, 'x'))), "I am connected to server: srv-r002 [2]",
       "r002" + std::string(40, 'x')},
  };
  auto sendCut = [&](const std::string& stream, size_t cut) {
    server.Send(stream.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    server.Send(stream.substr(cut) + RdpDataRecord("x"));
    try {
      return program->ReadExact(1, kLongWaitMs) == "x";
    } catch (const TcpError& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (size_t cut = 1; cut < c.stream.size(); ++cut) ASSERT_TRUE(sendCut(c.stream, cut)) << cut;
    ASSERT_TRUE(WaitForLog(c.line, c.stream.size() - 1));
    EXPECT_EQ(LogCount(c.line), c.stream.size() - 1);
    EXPECT_EQ(FarmName(), c.farm);
  }
  EXPECT_EQ(LogCount("[1]"), LogCount("short-srv [1]"));

  // A short form before every record a server sends: the r003 is handled
  // before the data behind it, so each cut shows its form at once. Also the
  // bytes a hostile server wrote, spelt out here without the record types:
  // the short form, then r015 0x150 with an empty body.
  std::vector<std::string> streams;
  for (const std::string& record : kxtest::RecordsBehindAShortR003()) streams.push_back(RecordBytes(shortR003) + record);
  streams.push_back(std::string("r003short-srv", 13) + std::string(11, '\0') + "r015" +
                    std::string("\x1A\x02\x50\x01\x00\x00", 6) + std::string(528, '\0'));
  for (const std::string& stream : streams) {
    SCOPED_TRACE(CodeText(reinterpret_cast<const uint8_t*>(stream.data()) + 24) + " $" +
                 std::to_string(WordOf(stream, 30)));
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      ASSERT_TRUE(sendCut(stream, cut)) << cut;
      ASSERT_EQ(FarmName(), "") << cut;
      ASSERT_EQ(ServerName(), "short-srv") << cut;
    }
  }
  EXPECT_EQ(VeloxLastError(), "");
}

// A server that closes right after its last records: every whole record
// received before the close is still handled, whatever records lie between
// the data (answers the server can no longer take included), even when the
// program reads nothing until the server is gone.
TEST_F(Tunnel, RecordsBeforeTheServerClosesAreAllHandled) {
  const std::string bulk = Pattern(200000, 3);
  auto shortR003 = NewRecord<type_record_RDPEncap_Tell_Client_ThisIsServer_2010>("r003");
  PutText(shortR003.ServerName, "short-srv");
  auto r015 = ServerCommand(0x11);  // a message for the log
  PutText(r015.Body.Message, "closing now");
  const std::string clock = RecordBytes(kxtest::ServerClock(0));  // three answers
  auto r011 = NewRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>("r011");
  PutText(r011.UserName, "alice");
  struct Case {
    std::string name, tail, line;
  } cases[] = {
      {"data only", RdpDataRecord("<one>") + RdpDataRecord("<two>") + RdpDataRecord("<three>"), ""},
      {"keep-alive and r003",
       RdpDataRecord("<one>") + RecordBytes(Make_r023("srv")) + RdpDataRecord("<two>") +
           RecordBytes(LongR003("srv-end", "Farm-E")) + RdpDataRecord("<three>"),
       "I am connected to server: srv-end [2]"},
      {"command", RdpDataRecord("<one>") + RecordBytes(r015) + RdpDataRecord("<two>") + RdpDataRecord("<three>"),
       "MSG|closing now"},
      // A short r003 waits for the bytes behind it; none come.
      {"short r003 last", RdpDataRecord("<one>") + RdpDataRecord("<two>") + RdpDataRecord("<three>") +
                              RecordBytes(shortR003),
       "I am connected to server: short-srv [1]"},
      {"short r003 and r008 last", RdpDataRecord("<one>") + RdpDataRecord("<two>") + RdpDataRecord("<three>") +
                                       RecordBytes(shortR003) + RecordBytes(Make_Features("r008", 0)),
       "Server does features[10]:"},
      // The first answer after the close makes the server's side reset; the
      // later ones can no longer go out (as a rule: on a busy machine the
      // reset may come late) and are skipped.
      {"answers", RdpDataRecord("<one>") + clock + RdpDataRecord("<two>") + RecordBytes(r011) + RdpDataRecord("<three>"),
       "I am logged in as: \\alice [0]"},
  };
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = OpenedRaw(server, port);
    const std::string expected = bulk + "<one><two><three>";
    const std::string got = kxtest::ReceivedOnceTheServerHasClosed(server, *program, bulk, c.tail, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    if (!c.line.empty()) {
      EXPECT_TRUE(WaitForLog(c.line));
    }
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
  }
  EXPECT_EQ(LogCount("|Error|"), 0u);
  EXPECT_EQ(VeloxLastError(), "");
}

// A program that keeps sending small packets and reads slower than the
// server writes gets every byte the server sent before it closed or reset
// its connection, more than the socket buffers on the way hold, and only
// then the end; so does a silent one.
TEST_F(Tunnel, AProgramThatKeepsSendingGetsAllTheServerSentBeforeItsEnd) {
  const std::string bulk = Pattern(3 << 20, 9);
  VeloxTestServer::Options options;
  options.echo = false;
  VeloxTestServer server(options);
  const uint16_t port = StartTunnel(server.Port());
  for (const kxtest::ProgramAtTheEnd& c : kxtest::kProgramsAtTheEnd) {
    SCOPED_TRACE(c.name);
    const size_t before = server.Openings().size();
    kxtest::BusyProgram program(port, c.keepsSending);
    WaitForOpening(server, before);
    kxtest::ExpectAllBeforeTheServersEnd(server, program, bulk, c.reset, c.delayMs);
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    if (c.keepsSending) {
      EXPECT_GT(server.DataFromClient(), 0u);
    }
  }
  EXPECT_EQ(LogCount("Server closed the connection"), std::size(kxtest::kProgramsAtTheEnd));
  EXPECT_EQ(LogCount("|Error|"), 0u);
  EXPECT_EQ(VeloxLastError(), "");
}

TEST_F(Tunnel, TheProgramsLastBytesReachTheServerWhileItSends) {
  VeloxTestServer::Options options;
  options.echo = false;
  options.keepData = true;
  options.receiveBuffer = 65536;
  VeloxTestServer server(options);
  ExpectTheProgramsLastBytesReachTheServer(
      server, [&] { return StartTunnel(server.Port()); }, [] { return VeloxServer(); },
      [] { return VeloxLastError(); }, [] { Stop_Velox_TCP_Client_Server(nullptr, "1"); });
}

// Names, messages and codes from the server reach the tunnel log escaped:
// no terminal control sequence, bell or line break of the server's own.
TEST_F(Tunnel, ServerTextIsEscapedInTheLog) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  auto r011 = NewRecord<type_record_RDPEncap_Tell_Client_RDP_UserName_Domain>("r011");
  PutText(r011.UserName, "u\x1b]0;title\x07");
  PutText(r011.Domain, "D");
  r011.Number = 1;
  auto message = ServerCommand(0x11);
  PutText(message.Body.Message, "red\x1b[31m\r\nforged");
  struct Case {
    std::string record, line;
  } cases[] = {
      {RecordBytes(LongR003("srv\x1b[2J\x07", "F\r\nforged line")), "I am connected to server: srv\\x1B[2J\\x07 [2]"},
      {RecordBytes(LongR003("srv", "F\r\nforged line")), "I am connected to Farm: F\\x0D\\x0Aforged line"},
      {RecordBytes(r011), "I am logged in as: D\\u\\x1B]0;title\\x07 [1]"},
      {RecordBytes(message), "MSG|red\\x1B[31m\\x0D\\x0Aforged"},
      {SizeWordRecord("r\x1b[2", 8, 8), "Deleting 8 of unknown recordtype: r\\x1B[2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    server.Send(c.record + RdpDataRecord("x"));
    ASSERT_EQ(program->ReadExact(1, kLongWaitMs), "x");
    EXPECT_TRUE(WaitForLog(c.line));
  }
  const std::string log = LogText();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
}

// A program that closes its connection and connects again at once is
// taken, while the old connection's thread may still be ending.
TEST_F(Tunnel, AnImmediateReconnectIsTaken) {
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  for (int i = 0; i < 30; ++i) {
    auto program = Program(port);
    const std::string ping = "ping " + std::to_string(i);
    program->Write(ping);
    ASSERT_EQ(program->ReadExact(ping.size(), kLongWaitMs), ping) << i;
    program->Disconnect();
  }
  EXPECT_EQ(LogCount("connections exceeded"), 0u);
}

// A size-word record with a wrong size ends the connection with E02, its two
// error lines and the step of its code; the record is not handled.
TEST_F(Tunnel, WrongSizeWordIsE02WithTheStepOfItsCode) {
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  struct Case {
    std::string record, line, step;
  } cases[] = {
      {SizeWordRecord("r015", 538, 537), "r015 incorrect size: $00000219", "Disconnect [41-3]"},
      {SizeWordRecord("r024", 11, 12), "r024 incorrect size: $0000000C", "Disconnect [64-3]"},
      {SizeWordRecord("r023", 26, 0), "r023 incorrect size: $00000000", "Disconnect [63-3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SetVeloxLastError("");
    auto program = Opened(server, port);
    server.Send(RdpDataRecord("before") + c.record + RdpDataRecord("after"));
    EXPECT_EQ(program->ReadExact(6, kLongWaitMs), "before");
    EXPECT_TRUE(ProgramSeesTheEnd(*program));
    ASSERT_TRUE(WaitForLog(c.step));
    EXPECT_EQ(LogCount(c.line), 1u);
    EXPECT_EQ(VeloxLastError(), "Cannot accept client to server. Version error. [VeloxE02]");
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
  }
  EXPECT_EQ(LogCount("FT: Cannot accept client to server. Version error. [VeloxE02]"), 1u);
}

TEST_F(Tunnel, AFirstByteOtherThanRIsE26WithStep45) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  server.Send("x0AB" + std::string(20, '\0'));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  ASSERT_TRUE(WaitForLog("Disconnect [45-3]"));
  EXPECT_EQ(LogCount("|x0AB"), 1u);  // the code as text
  EXPECT_EQ(VeloxLastError(),
            "Error: It is not possible to accept the connection from the client to the server. Version error. "
            "[VeloxE26]");
}

// A record of an unknown type is skipped by its size word; when it arrives
// in pieces its rest is awaited from the server's stream, never taken from
// what the program sends meanwhile.
TEST_F(Tunnel, UnknownRecordIsCompletedFromTheServerOnly) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  const std::string r013 = SizeWordRecord("r013", 20, 20);
  server.Send(RdpDataRecord("a") + r013.substr(0, 10));
  EXPECT_EQ(program->ReadExact(1, kLongWaitMs), "a");
  ASSERT_TRUE(WaitForLog("Attempting to read 20 of unknown recordtype: r013"));
  program->Write("hello");  // waits in the program's connection meanwhile
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Send(r013.substr(10) + RdpDataRecord("b"));
  EXPECT_EQ(program->ReadExact(6, kLongWaitMs), "bhello");
  EXPECT_EQ(LogCount("Deleting 20 of unknown recordtype: r013"), 1u);
  EXPECT_EQ(VeloxLastError(), "");

  // Whole in one read: deleted at once.
  server.Send(SizeWordRecord("r013", 24, 24) + RdpDataRecord("c"));
  EXPECT_EQ(program->ReadExact(1, kLongWaitMs), "c");
  EXPECT_EQ(LogCount("Deleting 24 of unknown recordtype: r013"), 1u);
  EXPECT_EQ(LogCount("Attempting to read"), 1u);

  // A size word below 8 cannot be skipped (step 43); above the buffer it is E26 (step 44).
  server.Send(SizeWordRecord("r016", 8, 4));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  EXPECT_TRUE(WaitForLog("Disconnect [43-3]"));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
  program = Opened(server, VeloxServer()->BoundPort());
  server.Send(SizeWordRecord("r016", 8, 40000));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  EXPECT_TRUE(WaitForLog("Disconnect [44-3]"));
  EXPECT_EQ(LogCount("r016 $00009C40"), 1u);
}

// The rest of an unknown record that does not come in time ends the
// connection with E26: the stream cannot be followed past it.
TEST_F(Tunnel, UnknownRecordThatStaysIncompleteIsE26) {
  VeloxTestServer server;
  VeloxProfile().prepareUpstream = [](TunnelContext& c) { c.UnknownRecordTimeoutMs = 200; };
  auto program = Opened(server, StartTunnel(server.Port()));
  server.Send(SizeWordRecord("r013", 20, 20).substr(0, 12));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  ASSERT_TRUE(WaitForLog("Disconnect [46-3]"));
  EXPECT_EQ(LogCount("r013 $00000014 Unable to read this amount of data. [200]"), 1u);
  EXPECT_NE(VeloxLastError().find("[VeloxE26]"), std::string::npos);
}

// An r002 that announces more than 32,768 bytes can never be complete: the
// connection ends with its error instead of stalling with a full buffer.
TEST_F(Tunnel, OversizedDataRecordIsE25) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  std::string r002 = "r002";
  r002 += std::string("\x01\x80", 2);  // 32,769
  server.Send(r002 + std::string(32769, 'o'));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  ASSERT_TRUE(WaitForLog("Disconnect [47-3]"));
  EXPECT_EQ(VeloxLastError(), "Logical error. Incomplete data. [VeloxE25]\r\nr002 $00008001");
}

TEST_F(Tunnel, ALingeringEndHoldsOnlyTheProgram) {
  VeloxTestServer::Options options;
  options.echo = false;  // the program's bytes do not come back into its stream
  VeloxTestServer server(options);
  ExpectALingeringEndHoldsOnlyTheProgram(
      server, StartTunnel(server.Port()), [] { return VeloxLastError(); },
      "Logical error. Incomplete data. [VeloxE25]\r\nr002 $00008001", [] { return VeloxServer(); },
      [] { Stop_Velox_TCP_Client_Server(nullptr, "1"); },
      [&](uint16_t port) {
        VeloxStartRequest r = Request();
        r.UpstreamPort = server.Port();
        r.LocalPort = port;
        return Start_Velox_TCP_Client_Server(r);
      });
}

// Programs that stall and reconnect again and again leave a bounded number
// of ends waiting for them, on one thread: beyond that the oldest is handed
// to the system as it stands; the newest still get every byte in order.
TEST_F(Tunnel, StalledProgramsThatReconnectLeaveABoundedNumberOfEnds) {
  const std::string data = kxtest::Pattern(300 << 10, 6);
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  const size_t most = platform::TcpServer::kMostDeliveringCloses;
  auto count = [](const char* folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.exists() ? 1 : 0;
    return n;
  };
  const size_t programs = 30;
  const size_t fdsBefore = count("/proc/self/fd");
  std::vector<std::unique_ptr<kxtest::BusyProgram>> stalled;
  size_t threadsAfterFirst = 0;
  for (size_t i = 0; i < programs; ++i) {
    const size_t before = server.Openings().size();
    stalled.push_back(std::make_unique<kxtest::BusyProgram>(port, false));
    WaitForOpening(server, before);
    server.SendData(data);
    server.Close();
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    EXPECT_LE(VeloxServer()->DeliveringCloses(), most);
    if (i == 0) threadsAfterFirst = count("/proc/self/task");
  }
  EXPECT_EQ(VeloxServer()->DeliveringCloses(), most);
  EXPECT_LE(count("/proc/self/task"), threadsAfterFirst + 1);  // a connection thread may still be on its way out
  EXPECT_LE(count("/proc/self/fd"), fdsBefore + programs + most + 2);
  for (size_t i = programs - most; i < programs; ++i) {
    bool orderly = false;
    const std::string got = stalled[i]->ReadAtPace(8 << 20, 0, orderly);
    EXPECT_TRUE(got == data) << i << ": " << got.size();
    EXPECT_TRUE(orderly) << i;
  }
  EXPECT_EQ(VeloxLastError(), "");
}

// The server closing (orderly or with a reset) and the program closing are
// the normal end of a session: nothing for the user.
TEST_F(Tunnel, NormalEndsShowNoError) {
  VeloxTestServer server;
  const uint16_t port = StartTunnel(server.Port());
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    auto program = Opened(server, port);
    server.Send(RdpDataRecord("last words"));
    EXPECT_EQ(program->ReadExact(10, kLongWaitMs), "last words");
    if (reset) {
      server.Reset();
    } else {
      server.Close();
    }
    EXPECT_TRUE(ProgramSeesTheEnd(*program));
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    EXPECT_EQ(VeloxLastError(), "");
  }
  EXPECT_EQ(LogCount("[VeloxE23]"), 0u);

  auto program = Opened(server, port);
  program->Disconnect();
  ASSERT_TRUE(WaitForLog("Local Client disconnect", 3));
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return !server.ClientConnected(); }));
  EXPECT_EQ(VeloxLastError(), "");
}

// The server lost for another reason than a close shows E23, once.
namespace {
class FailingReads : public platform::IoHandler {
 public:
  explicit FailingReads(std::atomic<bool>& fail) : fail_(fail) {}
  void Open(int fd, const std::string& host, int timeoutMs) override { plain_.Open(fd, host, timeoutMs); }
  long Read(void* buf, size_t len) override {
    if (fail_) throw TcpError(platform::TcpErrorKind::Other, "Connection timed out");
    return plain_.Read(buf, len);
  }
  long Write(const void* buf, size_t len) override { return plain_.Write(buf, len); }
  void Close(bool notifyPeer) override { plain_.Close(notifyPeer); }

 private:
  std::atomic<bool>& fail_;
  platform::PlainIoHandler plain_;
};
}  // namespace

TEST_F(Tunnel, ALostServerShowsE23Once) {
  VeloxTestServer server;
  std::atomic<bool> fail{false};
  VeloxProfile().prepareUpstream = [&fail](TunnelContext& c) {
    c.UpstreamClient->SetIoHandler(std::make_unique<FailingReads>(fail));
  };
  auto program = Opened(server, StartTunnel(server.Port()));
  fail = true;
  server.Send(RdpDataRecord("lost"));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
  EXPECT_EQ(VeloxLastError(), "The Velox connection with the Server is lost. [VeloxE23]");
  EXPECT_EQ(LogCount("The Velox connection with the Server is lost. [VeloxE23]: Connection timed out"), 1u);
  EXPECT_EQ(LogCount("[VeloxE30]"), 0u);
}

TEST_F(Tunnel, KeepAliveAndSilenceWarningFollowTheClock) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(&clock);
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  clock.Advance(59000);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // more than one idle pass
  EXPECT_EQ(server.CountRecords("r023"), 0u);
  clock.Advance(1000);
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server.CountRecords("r023") == 1; }));
  const std::string noop = server.Records().back();
  EXPECT_EQ(noop, RecordBytes(Make_r023(std::string(kxtest::kTestHostName).substr(0, 19))));

  // Data to the server counts as a write: no keep-alive 60 s after it.
  clock.Advance(30000);
  program->Write("ping");
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server.DataFromClient() == 4; }));
  EXPECT_EQ(program->ReadExact(4, kLongWaitMs), "ping");  // the echo is a read: the server is seen
  clock.Advance(59000);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(server.CountRecords("r023"), 1u);
  EXPECT_EQ(LogCount("Have not seen Server for"), 0u);

  // 120 s without anything from the server: one warning, the connection stays.
  clock.Advance(61000);
  ASSERT_TRUE(WaitForLog("Have not seen Server for 120 seconds"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(LogCount("Have not seen Server for"), 1u);
  program->Write("still");
  EXPECT_EQ(program->ReadExact(5, kLongWaitMs), "still");
  // The connection threads read the clock: they end before it goes.
  Stop_Velox_TCP_Client_Server(nullptr, "1");
}

TEST_F(Tunnel, AChangedOptionMaskIsSentAsTheClientFeatures) {
  VeloxTestServer server;
  auto program = Opened(server, StartTunnel(server.Port()));
  SetPendingOptionMask(0x1F3);
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server.CountRecords("r006") == 1; }));
  EXPECT_EQ(server.Records().back(), RecordBytes(Make_Features("r006", 0x1F3)));
  EXPECT_FALSE(PendingOptionMaskChanged());
  EXPECT_EQ(VeloxServer()->ClientFeatures.load(), 0x1F3);
  EXPECT_TRUE(WaitForLog("Tell Server I do features[9u]: $00000000.000001F3"));
}

// A stop ends the connection threads while they relay and while one is held
// in a write to a server that stopped reading; nobody sees an error.
TEST_F(Tunnel, StopWhileRelayingAndWhileAWriteIsBlocked) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked write" : "relaying");
    VeloxTestServer server;
    auto program = OpenedRaw(server, StartTunnel(server.Port()));
    if (blocked) server.SetReading(false);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      const std::string chunk(64 * 1024, 'w');
      while (writing && program->Send(chunk)) {
      }
    });
    std::thread reader([&] { program->SeesTheEnd(); });
    if (blocked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the tunnel's write is held now
    } else {
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server.DataFromClient() > 1024 * 1024; }));
    }
    const auto start = std::chrono::steady_clock::now();
    Stop_Velox_TCP_Client_Server(nullptr, "1");
    const auto took = std::chrono::steady_clock::now() - start;
    // Bounds a hang only: the relay, ending in order, first reads what the
    // program still sends, which a busy machine may take seconds over.
    EXPECT_LT(took, std::chrono::milliseconds(3 * TunnelServer::kMostOrderlyEndMs));
    EXPECT_EQ(VeloxServer(), nullptr);
    writing = false;
    writer.join();
    reader.join();
    EXPECT_EQ(VeloxLastError(), "");
  }
}

// A side that stops taking our bytes ends the connection when the write
// time limit runs out, instead of holding the other side for ever: the
// server (its way full of the program's bytes), or the program (its way
// full of the server's). That end is a cut: a reset, so the side that took
// nothing cannot take what it got for a whole stream, and a line of what
// was not delivered.
TEST_F(Tunnel, ASideThatStopsReadingEndsTheConnectionAfterTheWriteLimit) {
  struct Case {
    const char* name;
    bool serverStops;
    const char* step;
    int error;
    const char* cut;
  } cases[] = {
      {"the server", true, "Disconnect [29-3]", 24,
       "Cut the end of the connection to the server (Write timed out.): "},
      {"the program", false, "Disconnect [32-3]", 27,
       "Cut the end of the connection to the program (Write timed out.): "}};
  VeloxProfile().prepareUpstream = [](TunnelContext& c) { c.WriteTimeoutMs = 300; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHandoff();
    VeloxTestServer::Options options;
    options.echo = false;
    VeloxTestServer server(options);
    auto program = OpenedRaw(server, StartTunnel(server.Port()));
    std::unique_ptr<kxtest::Upload> upload;
    if (c.serverStops) {
      server.SetReading(false);
      upload = std::make_unique<kxtest::Upload>(program->Fd());
    } else {
      server.SendData(kxtest::Pattern(16 << 20, 8));  // far more than the buffers towards the program hold
    }
    ASSERT_TRUE(WaitForLog(c.step));
    if (upload) upload->Stop();
    EXPECT_TRUE(program->SeesTheEnd());
    EXPECT_EQ(VeloxLastError(), VeloxErrorMessages[c.error - 1] + "\r\nWrite timed out.");
    EXPECT_TRUE(WaitForLog(c.cut));
    if (c.serverStops) {
      server.SetReading(true);
      EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.ClientEnd() == VeloxTestServer::StreamEnd::Reset; }));
    }
    Stop_Velox_TCP_Client_Server(nullptr, "1");
  }
}

// The test server tells how the client's stream ended whichever of its
// calls meets the end first: a reset met by a read, or by the write of an
// echo (a read after that write sees only an end); an orderly end, also one
// the client then resets (the stream had ended in order before), met by a
// read or by the echo's write.
TEST(VeloxTestServer, TellsTheClientsEndWhicheverCallMeetsIt) {
  using End = VeloxTestServer::StreamEnd;
  const struct {
    const char* name;
    bool sends;      // a record the server echoes once it reads
    bool endsFirst;  // ends its sending before anything else
    bool resets;
    End end;
  } cases[] = {{"a reset the read meets", false, false, true, End::Reset},
               {"a reset the echo's write meets", true, false, true, End::Reset},
               {"an orderly end", false, true, false, End::Orderly},
               {"an orderly end and a reset, the read meets them", false, true, true, End::Orderly},
               {"an orderly end and a reset, the echo's write meets them", true, true, true, End::Orderly}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VeloxTestServer server;
    auto client = std::make_unique<kxtest::RawProgram>(server.Port());
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server.ClientConnected(); }));
    // Once the marker has come the server reads nothing until the client's
    // ends are there: then it reads what the socket holds first.
    server.SetReading(false);
    server.Send("x");
    ASSERT_EQ(client->Receive(1, kLongWaitMs), "x");
    if (c.sends) {
      ASSERT_TRUE(client->Send(RdpDataRecord("echo me")));
    }
    if (c.endsFirst) {
      ASSERT_EQ(::shutdown(client->Fd(), SHUT_WR), 0);
    }
    if (c.resets) {
      platform::ResetOnClose(client->Fd());
      client.reset();
    }
    server.SetReading(true);
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return !server.ClientConnected(); }));
    EXPECT_EQ(server.ClientEnd(), c.end);
  }
}

// Neither way waits for the other: a server that takes none of the
// program's upload still gets its screen updates to the program, and a
// program that reads nothing still gets its bytes to the server.
TEST_F(Tunnel, EachWayGoesOnWhileTheOtherIsFull) {
  VeloxTestServer::Options options;
  options.echo = false;
  VeloxTestServer server(options);
  auto program = OpenedRaw(server, StartTunnel(server.Port()));
  kxtest::ExpectEachWayGoesOnWhileTheOtherIsFull(server, *program);
  EXPECT_EQ(LogCount("|Error|"), 0u);
  EXPECT_EQ(VeloxLastError(), "");
}

// A server on a slow line keeps taking bytes: the program's data goes out
// although that takes many times the write limit, and nothing is shown.
TEST_F(Tunnel, AServerOnASlowLineIsNotTimedOut) {
  VeloxTestServer::Options options;
  options.echo = false;
  VeloxTestServer server(options);
  VeloxProfile().prepareUpstream = [](TunnelContext& c) { c.WriteTimeoutMs = 300; };
  auto program = OpenedRaw(server, StartTunnel(server.Port()));
  server.SetReadRate(1536 * 1024);
  const std::string data = Pattern(6 << 20, 4);  // more than the socket buffers on the way hold
  ASSERT_TRUE(program->Send(data));
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server.DataFromClient() == data.size(); }, 30000));
  EXPECT_EQ(LogCount("Disconnect ["), 0u);
  EXPECT_EQ(VeloxLastError(), "");
}

// A server that refuses the connection: E17 with the message, then the
// final check logs its four words with the E19 tag only.
TEST_F(Tunnel, ARefusedConnectIsE17) {
  const kxtest::RefusingPort nobody;
  auto program = Program(StartTunnel(nobody.Port()));
  EXPECT_TRUE(ProgramSeesTheEnd(*program));
  ASSERT_TRUE(WaitForLog("Disconnect [16-3]"));
  EXPECT_EQ(LogCount("Disconnect [5-3]"), 1u);
  EXPECT_EQ(LogCount("false false false true [VeloxE19]"), 1u);
  EXPECT_EQ(VeloxLastError(), "Error while connect the client to the server. [VeloxE17]\r\nConnection refused.");
}

// A stop while the server's name is still being resolved returns at once,
// although a lookup cannot be woken; no error is shown for it, neither
// when the lookup goes on nor when it fails after the stop was asked for.
TEST_F(Tunnel, AStopNeverWaitsForNameResolution) {
  struct Blocked {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false, released = false;
  };
  for (const bool failOnStop : {false, true}) {
    SCOPED_TRACE(failOnStop ? "lookup fails" : "lookup hangs");
    auto blocked = std::make_shared<Blocked>();
    platform::SetNameResolver([blocked](const std::string& host, const std::string& service, addrinfo** found) {
      if (host == "127.0.0.1") return ::getaddrinfo(host.c_str(), service.c_str(), nullptr, found);
      std::unique_lock<std::mutex> lock(blocked->mutex);
      blocked->started = true;
      blocked->cv.notify_all();
      blocked->cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocked->released; });
      return EAI_AGAIN;
    });
    VeloxStartRequest r = Request();
    r.UpstreamHost = "never-answers.invalid";
    auto program = Program(StartTunnel(1, r));
    {
      std::unique_lock<std::mutex> lock(blocked->mutex);
      ASSERT_TRUE(blocked->cv.wait_for(lock, std::chrono::milliseconds(kLongWaitMs), [&] { return blocked->started; }));
    }
    if (failOnStop) {
      // The stop is announced, then the lookup fails.
      VeloxServer()->SetStopRequested(true);
      {
        std::lock_guard<std::mutex> lock(blocked->mutex);
        blocked->released = true;
        blocked->cv.notify_all();
      }
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    }
    const auto start = std::chrono::steady_clock::now();
    Stop_Velox_TCP_Client_Server(nullptr, "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // bounds a hang only
    EXPECT_EQ(VeloxLastError(), "");
    platform::SetNameResolver(nullptr);
    std::lock_guard<std::mutex> lock(blocked->mutex);
    blocked->released = true;
    blocked->cv.notify_all();
  }
}
