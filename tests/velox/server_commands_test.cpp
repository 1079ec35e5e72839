// The r015 commands of the server: directly on a relay with a recording log
// (clock thresholds on a fixed clock, the switches), and through the tunnel
// with the test Velox server (replies on the wire, folders and renames under
// the path policy).
#include "velox/server_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "foundation/branding.h"
#include "foundation/punycode.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "relay_harness.h"
#include "server_records.h"
#include "tunnel_fixture.h"
#include "velox/transfers.h"

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;
using kxtest::FileExists;
using kxtest::TempDir;
using kxtest::VeloxTestServer;

// An r015 with this command, RecordSize 538 and an empty body, as kxtest::ServerCommand builds it.
R015 Command(uint32_t command) { return kxtest::ServerCommand(command); }
R015 Message(uint32_t command, const std::string& text) {
  R015 r = Command(command);
  // The text travels in Punycode form, and at most 252 of its bytes are copied. A longer form is
  // cut and fills the field with no terminating NUL; a shorter one leaves the rest of the body
  // empty.
  const std::string puny = PunyEncodeUtf8(text);
  std::memcpy(r.Body.Message, puny.data(), std::min<size_t>(puny.size(), 252));
  return r;
}
// Command 0x20 carries a single name in Body.FileName. Rename below uses command 0x30 with the
// From and To names.
R015 Folder(const std::string& name) {
  R015 r = Command(0x20);
  PutFileName(r.Body.FileName, name);
  return r;
}
R015 Rename(const std::string& from, const std::string& to) {
  R015 r = Command(0x30);
  PutFileName(r.Body.TwoNames.From, from);
  PutFileName(r.Body.TwoNames.To, to);
  return r;
}
// A clock exchange 0xA0 whose stamp lies this many seconds ahead of now. The seconds are turned
// into days (divided by 86400) before being added.
R015 Clock(int64_t serverOffsetSeconds) { return kxtest::ServerClock(serverOffsetSeconds); }

using Harness = kxtest::RelayHarness;

TEST(ServerCommands, ClockThresholdsAreExclusive) {
  // The time is pinned so the logged client time is the same in every case below. The thresholds
  // are checked at their edges: 1200 seconds either way gives nothing and 1201 gives a warning;
  // 3600 still gives a warning and 3601 gives an error.
  platform::ManualClock clock(1700000000000);
  platform::ScopedClock scoped(&clock);
  struct Case {
    int64_t offsetSeconds;
    std::vector<std::string> complaints;
  } cases[] = {
      {0, {}},
      {20 * 60, {}},
      {-20 * 60, {}},
      {20 * 60 + 1, {"W|More then 20 minutes time difference!"}},
      {-30 * 60, {"W|More then 20 minutes time difference!"}},
      {3600, {"W|More then 20 minutes time difference!"}},
      {-3600, {"W|More then 20 minutes time difference!"}},
      {3601, {"E|More then 1 hour time difference!"}},
      {-61 * 60, {"E|More then 1 hour time difference!"}},
  };
  // A single harness serves every case. Each expectation depends on Run leaving only the latest
  // record's lines and complaints.
  Harness h;
  for (const Case& c : cases) {
    h.Run(Clock(c.offsetSeconds));
    EXPECT_EQ(h.Complaints(), c.complaints) << c.offsetSeconds;
    ASSERT_GE(h.lines.size(), 2u);
    EXPECT_EQ(h.lines[0], "I|Client UTC Date/Time: 14 Nov 2023 22:13:20");
  }
  // 0xA8 is the same exchange.
  h.Run(Clock(-2 * 3600));
  EXPECT_EQ(h.Complaints(), std::vector<std::string>{"E|More then 1 hour time difference!"});
  EXPECT_EQ(h.lines[1], "I|Server UTC Date/Time: 14 Nov 2023 20:13:20");
}

TEST(ServerCommands, SwitchesMessagesAndUnknownCommands) {
  // Command answers and the hand-over are state shared beyond this test. They are reset both here
  // and at the end, so no other test sees what these commands left behind.
  ResetCommandAnswers();
  ResetHandoff();
  Harness h;
  TunnelContext& c = h.Context();
  struct Case {
    R015 record;
    std::string line;  // the one line it writes ("" none)
  } cases[] = {
      {Command(0x50), "I|Pause FileTransfer"},
      {Message(0x21, "hallo Grüße"), "I|MSG|hallo Grüße"},
      {Message(0x22, "careful"), "W|MSG|careful"},
      {Message(0x23, "broken"), "E|MSG|broken"},
      {Message(0x31, "low bits decide"), "I|MSG|low bits decide"},
      {Message(0x24, "x"), "E|Received unknown Command/Reply: $00000024"},
      {Command(0x70), "E|Received unknown Command/Reply: $00000070"},
      {Command(0xC0), ""},
      {Command(0x120), ""},
      {Command(0x140), ""},
      {Command(0x150), "W|Server allows listings beyond my HomeFolder; ignored without the user's consent"},
  };
  // Each record writes exactly its one line, or no line when the case's text is empty. The command
  // is streamed in hex so a failing case can be identified. Message kinds follow the low bits:
  // 0x31 is logged like 0x21, and 0x24 is unknown.
  for (const Case& k : cases) {
    h.Run(k.record);
    EXPECT_EQ(h.lines, k.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.line})
        << std::hex << uint32_t{k.record.Command};
  }
  // The silent commands 0xC0, 0x120 and 0x140 show their effects only in these shared values and
  // in the context.
  EXPECT_TRUE(c.TransferPaused);
  EXPECT_EQ(CommandAnswerB0(), 2);
  EXPECT_EQ(CommandAnswer100(), 3);
  EXPECT_TRUE(TakeShowPrinterDialogRequest());
  // The context records the server's switch even without the user's consent. Only the warning line
  // shows that consent is missing.
  EXPECT_TRUE(c.AllowBeyondHome);

  h.Run(Command(0x60));
  EXPECT_FALSE(c.TransferPaused);
  h.Run(Command(0x160));
  EXPECT_FALSE(c.AllowBeyondHome);
  // With the user's consent the server's switch counts: nothing to say.
  SetAllowListingsBeyondHome(true);
  h.Run(Command(0x150));
  SetAllowListingsBeyondHome(false);
  EXPECT_EQ(h.lines, std::vector<std::string>{});
  EXPECT_TRUE(c.AllowBeyondHome);
  // 0xB0 and 0x100 each set their answer to 1, and 0xD0 then sets the B0 answer to 3.
  h.Run(Command(0xB0));
  h.Run(Command(0x100));
  EXPECT_EQ(CommandAnswerB0(), 1);
  EXPECT_EQ(CommandAnswer100(), 1);
  h.Run(Command(0xD0));
  EXPECT_EQ(CommandAnswerB0(), 3);

  // 0x80 takes the overwrite mode from UnsignedNumber, stores it in the context and logs it.
  R015 mode = Command(0x80);
  mode.Body.UnsignedNumber = 4;
  h.Run(mode);
  EXPECT_EQ(c.OverwriteMode, 4u);
  EXPECT_EQ(h.lines, std::vector<std::string>{"I|Set FileOverWriteModus: 4"});

  R015 build = Command(0xE0);
  build.Body.BuildInfo.Build = 121;
  build.Body.BuildInfo.SubBuild = 7;
  h.Run(build);
  // The unary plus promotes the narrow field types, so a failure prints numbers rather than
  // characters.
  EXPECT_EQ(+c.ServerBuild, 121);
  EXPECT_EQ(+c.ServerSubBuild, 7);
  EXPECT_EQ(h.lines, std::vector<std::string>{"I|Server build: 121.7"});

  // A message of 252 characters fills its field with no NUL.
  const std::string full(252, 'm');
  R015 m = Command(0x21);
  std::memcpy(m.Body.Message, full.data(), full.size());
  // The body's FileName view reaches past the 252-byte Message field. Filling those later bytes
  // proves that the message is read only up to the end of its own field.
  std::memset(m.Body.FileName + 252, 'z', 12);  // beyond the view
  h.Run(m);
  EXPECT_EQ(h.lines, std::vector<std::string>{"I|MSG|" + full});
  ResetCommandAnswers();
  ResetHandoff();
}

// ---- through the tunnel

class CommandTunnel : public kxtest::TunnelFixture {
 protected:
  // The tunnel has to point at the test server's port before the raw program can open a connection
  // through it.
  void SetUp() override {
    TunnelFixture::SetUp();
    port_ = StartTunnel(server_.Port());
    program_ = OpenedRaw(server_, port_);
  }
  // The program is closed before the fixture tears down. The sibling folder made by the escape
  // test is then removed, and client updates are switched back on after the clock test turned them
  // off.
  void TearDown() override {
    program_.reset();
    TunnelFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(home_.path() + "2", ec);
    SetAcceptClientUpdates(true);
  }

  void Send(const R015& r) { server_.Send(kxtest::RecordBytes(r)); }
  // Every r015 the client sent so far.
  std::vector<R015> Replies() const {
    std::vector<R015> out;
    for (const std::string& rec : server_.Records()) {
      // Only r015 records of exactly the record's size are decoded; anything shorter or longer is
      // skipped.
      if (rec.compare(0, 4, "r015") == 0 && rec.size() == sizeof(R015)) {
        out.push_back(ReadRecord<R015>(reinterpret_cast<const uint8_t*>(rec.data())));
      }
    }
    return out;
  }
  bool WaitForReplies(size_t n) {
    return VeloxTestServer::WaitFor([&] { return Replies().size() >= n; });
  }
  // Sends the records and then a clock exchange; returns the replies before
  // the exchange's three.
  std::vector<R015> RepliesTo(const std::vector<R015>& records) {
    // The trailing clock exchange acts as a marker. The client answers each 0xA0 with three
    // records, the last being 0xE0, so once those have arrived every earlier record has been
    // handled. For example, with 5 replies before, two error replies and the exchange's three, the
    // total is 10 and the result holds indices 5 and 6.
    const size_t before = Replies().size();
    for (const R015& r : records) Send(r);
    Send(Clock(0));
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] {
      const auto all = Replies();
      return !all.empty() && all.back().Command == 0xE0 && all.size() >= before + 3;
    }));
    auto all = Replies();
    std::vector<R015> out(all.begin() + static_cast<long>(before), all.end() - 3);
    return out;
  }
  // The message field is read up to its NUL or its end, then decoded from Punycode.
  static std::string Text(const R015& r) { return PunyDecodeUtf8(GetText(r.Body.Message)); }
  // The server names paths with backslashes.
  std::string Wire(const std::string& path) const { return SlashToBackslash(path); }

  VeloxTestServer server_;
  uint16_t port_ = 0;
  std::unique_ptr<kxtest::RawProgram> program_;
};

TEST_F(CommandTunnel, ClockExchangeRepliesInOrder) {
  struct Case {
    int64_t offset;
    size_t errors, warnings;
  } cases[] = {{61 * 60, 1, 0}, {-30 * 60, 0, 1}, {10 * 60, 0, 0}};
  size_t replies = 0;
  for (const Case& c : cases) {
    // The log counts are taken before each exchange, so only the difference this exchange made is
    // compared. 3660 seconds gives an error, -1800 a warning and 600 gives neither.
    const size_t e0 = LogCount("|Error|More then 1 hour time difference!");
    const size_t w0 = LogCount("|Warning|More then 20 minutes time difference!");
    const size_t i0 = LogCount("Send Client build to Server: 119.1 Linux32");
    Send(Clock(c.offset));
    replies += 3;
    ASSERT_TRUE(WaitForReplies(replies));
    ASSERT_TRUE(WaitForLog("Send Client build to Server: 119.1 Linux32", i0 + 1));
    EXPECT_EQ(LogCount("|Error|More then 1 hour time difference!") - e0, c.errors);
    EXPECT_EQ(LogCount("|Warning|More then 20 minutes time difference!") - w0, c.warnings);
    const auto all = Replies();
    // Every 0xA0 is answered in order with 0xA8 (the client's stamp), 9 (the version text) and
    // 0xE0 (the build information).
    const R015& a8 = all[replies - 3];
    const R015& nine = all[replies - 2];
    const R015& e = all[replies - 1];
    EXPECT_EQ(+a8.Command, 0xA8u);
    const FileStamp sent = a8.Body.Stamp;
    // The stamp difference is in days; multiplying by 86400 gives seconds, which must be within 5.
    EXPECT_LE(std::fabs(FileStampToDateTime(sent) - NowUtc()) * 86400.0, 5.0);
    EXPECT_EQ(+nine.Command, 9u);
    EXPECT_EQ(Text(nine), "Client version: 6.1.119.1");
    EXPECT_EQ(+e.Command, 0xE0u);
    EXPECT_EQ(+e.Body.BuildInfo.Build, 119);
    EXPECT_EQ(+e.Body.BuildInfo.SubBuild, 1);
    EXPECT_EQ(+e.Body.BuildInfo.Platform, 4);
    const TMDDigest constant = e.Body.BuildInfo.BuildConstant;
    EXPECT_EQ(constant, kClientBuildConstant);
    EXPECT_EQ(+e.Body.BuildInfo.Flags, 0);
  }

  // Without client updates the flag is set and said before the build line.
  SetAcceptClientUpdates(false);
  Send(Clock(0));
  ASSERT_TRUE(WaitForReplies(replies + 3));
  EXPECT_EQ(+Replies()[replies + 2].Body.BuildInfo.Flags, 1);
  // Three build lines came from the cases above, so this exchange writes the fourth. rfind
  // compares the latest warning with the latest build line.
  ASSERT_TRUE(WaitForLog("Send Client build to Server: 119.1 Linux32", 4));
  const std::string log = LogText();
  const size_t warn = log.rfind("|Warning|Tell Server I do not want Client Updates");
  ASSERT_NE(warn, std::string::npos);
  EXPECT_LT(warn, log.rfind("Send Client build to Server: 119.1 Linux32"));
}

TEST_F(CommandTunnel, HomeFolderAnnouncedOnceWithTheBias) {
  // A server that asks for the home folder gets command 16 with the path and 0x70 with the
  // time-zone bias, once. The request flag is cleared, and the empty result at the end shows the
  // answer is not sent again.
  VeloxServer()->HomeFolderRequested = true;
  ASSERT_TRUE(WaitForReplies(2));
  const auto r = Replies();
  EXPECT_EQ(+r[0].Command, 16u);
  EXPECT_EQ(Text(r[0]), Wire(home_.path()));
  EXPECT_EQ(+r[1].Command, 0x70u);
  EXPECT_EQ(+r[1].Body.SignedNumber, GetTimeZoneBias());
  EXPECT_TRUE(WaitForLog("|Info|Tell Server about my homefolder: " + Wire(home_.path())));
  EXPECT_FALSE(VeloxServer()->HomeFolderRequested);
  EXPECT_TRUE(RepliesTo({}).empty());  // not again
}

TEST_F(CommandTunnel, FoldersAndRenamesInsideHome) {
  const std::string h = home_.path();
  home_.write("old.txt", "content");
  home_.write("dir/keep.txt", "x");
  std::filesystem::create_directories(h + "/taken");
  // Order matters here. The first folder command creates the a/b/c chain, so a exists before both
  // renames move into it. The tag %<ipcHomeFolder>% expands to the home folder.
  const auto replies = RepliesTo({
      Folder(Wire(h + "/a/b/c")),
      Folder("%<ipcHomeFolder>%\\tagged"),
      Rename(Wire(h + "/old.txt"), Wire(h + "/a/new.txt")),
      Rename(Wire(h + "/dir"), Wire(h + "/a/dir2")),
  });
  // Successful folder and rename commands send no reply.
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(std::filesystem::is_directory(h + "/a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(h + "/tagged"));
  EXPECT_EQ(kxtest::ReadFile(h + "/a/new.txt"), "content");
  EXPECT_FALSE(FileExists(h + "/old.txt"));
  EXPECT_EQ(kxtest::ReadFile(h + "/a/dir2/keep.txt"), "x");

  // A target that is a folder already: the rename is refused with its code.
  const auto taken = RepliesTo({Rename(Wire(h + "/a/new.txt"), Wire(h + "/taken")),
                                Rename(Wire(h + "/missing.txt"), Wire(h + "/other.txt"))});
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(+taken[0].Command, 7u);
  EXPECT_EQ(Text(taken[0]), kxtest::AsReplied("Can not Rename File/Folder: new.txt to taken\r\n" + OsErrorText(EISDIR) +
                                               "\r\nFrom: " + h + "/a/new.txt\r\n  To: " + h + "/taken"));
  EXPECT_EQ(Text(taken[1]).substr(0, 51), "Can not Rename File/Folder: missing.txt to other.tx");
  EXPECT_NE(Text(taken[1]).find(OsErrorText(ENOENT)), std::string::npos);
  EXPECT_EQ(kxtest::ReadFile(h + "/a/new.txt"), "content");
}

// Every escape is answered with the command's error reply and leaves the
// file system as it was.
TEST_F(CommandTunnel, PathEscapesAreRefusedAndTouchNothing) {
  const std::string h = home_.path();
  TempDir outside;
  // The sibling h + "2" begins with the home's own path, so it would slip through a check that
  // compares string prefixes only.
  std::filesystem::create_directories(h + "2");  // a sibling sharing the prefix
  ASSERT_EQ(::symlink(outside.path().c_str(), (h + "/out").c_str()), 0);
  home_.write("mine.txt", "mine");
  home_.write(".bashrc", "rc");
  outside.write("theirs.txt", "theirs");

  struct Case {
    R015 record;
    std::string reply;  // start of the reply text
  } cases[] = {
      {Folder("..\\..\\..\\escaped"), "Can not create Folder: ../../../escaped\r\n"},
      {Folder(Wire(outside.path() + "/made")), "Can not create Folder: " + outside.path() + "/made\r\n"},
      {Folder(Wire(h + "2/made")), "Can not create Folder: " + h + "2/made"},
      {Folder(Wire(h + "/out/made")), "Can not create Folder: " + h + "/out/made"},
      {Folder("C:\\Windows\\made"), "Can not create Folder: C:/Windows/made"},
      {Folder("\\\\server\\share\\made"), "Can not create Folder: //server/share/made"},
      {Folder(Wire(h + "/ctl\x01made")), "Can not create Folder: " + h + "/ctl\x01made"},
      {Folder(Wire(h + "/a/../../made")), "Can not create Folder: " + h + "/a/../../made"},
      {Folder(Wire(h + "/.config/autostart")), "Can not create Folder: " + h + "/.config/autostart"},
      {Folder("%HOME%\\made"), "Can not create Folder: %HOME%/made"},
      {Rename(Wire(h + "/mine.txt"), Wire(outside.path() + "/stolen.txt")), "Can not Rename File/Folder: mine.txt"},
      {Rename(Wire(outside.path() + "/theirs.txt"), Wire(h + "/taken.txt")), "Can not Rename File/Folder: theirs"},
      {Rename(Wire(h + "/out/theirs.txt"), Wire(h + "/taken.txt")), "Can not Rename File/Folder: theirs"},
      {Rename(Wire(h + "/mine.txt"), Wire(h + "2/mine.txt")), "Can not Rename File/Folder: mine.txt"},
      {Rename(Wire(h + "/mine.txt"), Wire(h + "/.bashrc")), "Can not Rename File/Folder: mine.txt to .bashrc"},
      {Rename(Wire(h + "/.bashrc"), Wire(h + "/rc.txt")), "Can not Rename File/Folder: .bashrc to rc.txt"},
      {Rename(Wire(h), Wire(h + "2/home")), "Can not Rename File/Folder: "},
  };
  // All the records go out in one batch, and the replies are expected in the same order, one error
  // reply per record.
  std::vector<R015> records;
  for (const Case& c : cases) records.push_back(c.record);
  const auto replies = RepliesTo(records);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < replies.size(); ++i) {
    const uint32_t command = replies[i].Command;
    EXPECT_EQ(command, 7u) << i;
    EXPECT_EQ(Text(replies[i]).substr(0, cases[i].reply.size()), cases[i].reply) << i;
  }
  // Nothing made, moved or replaced.
  EXPECT_FALSE(FileExists(outside.path() + "/made"));
  EXPECT_FALSE(FileExists(h + "2/made"));
  EXPECT_FALSE(FileExists(h + "/.config"));
  EXPECT_FALSE(FileExists(h + "/taken.txt"));
  EXPECT_FALSE(FileExists(h + "/rc.txt"));
  EXPECT_EQ(kxtest::ReadFile(h + "/mine.txt"), "mine");
  EXPECT_EQ(kxtest::ReadFile(h + "/.bashrc"), "rc");
  EXPECT_EQ(kxtest::ReadFile(outside.path() + "/theirs.txt"), "theirs");
  EXPECT_TRUE(std::filesystem::is_empty(h + "2"));
  // This parent is where the relative climb in the first case could have created escaped.
  const std::string parent = std::filesystem::path(h).parent_path().parent_path().string();
  EXPECT_FALSE(FileExists(parent + "/escaped"));
  // The refusal is logged with the path's separators turned into slashes.
  EXPECT_TRUE(WaitForLog("|Warning|Refused folder to create: C:/Windows/made"));
}

// Names that differ only in ASCII letter case are not moved (-1): on a file
// system that ignores case the rename would destroy the target.
TEST_F(CommandTunnel, NamesDifferingOnlyInCaseAreNotMoved) {
  const std::string h = home_.path();
  home_.write("Case.txt", "upper");
  home_.write("case.txt", "lower");
  home_.write("alone.txt", "alone");
  struct Case {
    std::string from, to;
  } cases[] = {
      {"Case.txt", "case.txt"},    // onto an existing file
      {"alone.txt", "ALONE.TXT"},  // onto a name not taken
      {"alone.txt", "alone.txt"},  // onto itself
  };
  std::vector<R015> records;
  // The three cases are a rename onto an existing file that differs only in case, onto a free name
  // that differs only in case, and onto the same name. All three are refused with error code -1.
  for (const Case& c : cases) records.push_back(Rename(Wire(h + "/" + c.from), Wire(h + "/" + c.to)));
  const auto replies = RepliesTo(records);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(+replies[i].Command, 7u);
    EXPECT_EQ(Text(replies[i]), kxtest::AsReplied("Can not Rename File/Folder: " + cases[i].from + " to " +
                                                  cases[i].to + "\r\n" + OsErrorText(static_cast<uint32_t>(-1)) +
                                                  "\r\nFrom: " + h + "/" + cases[i].from + "\r\n  To: " + h + "/" +
                                                  cases[i].to));
  }
  EXPECT_EQ(kxtest::ReadFile(h + "/Case.txt"), "upper");
  EXPECT_EQ(kxtest::ReadFile(h + "/case.txt"), "lower");
  EXPECT_EQ(kxtest::ReadFile(h + "/alone.txt"), "alone");
  EXPECT_FALSE(FileExists(h + "/ALONE.TXT"));
}

// Folders named like work files would stop the command-file scan and stay
// through every clean-up: the server may neither make nor move one.
TEST_F(CommandTunnel, FoldersWithWorkFileNamesAreRefused) {
  const std::string h = home_.path();
  const std::string app = GetAppDataDir();
  std::filesystem::create_directories(h + "/dir");
  home_.write("file.txt", "f");
  // Four folder-creating requests use work-file names and are refused. A file renamed to such a
  // name, and a folder with the .qor_tmp suffix, are allowed and get no reply, so only four
  // replies come back.
  const auto replies = RepliesTo({
      Folder("%<ipcHomeFolder>%\\rdpAppDir\\qor_lofs_rdpft0.qor"),
      Folder(Wire(app + "/qor_tdq_rdpft1.qor/sub")),
      Folder(Wire(h + "/qor_flnn_rdpft.x.qor")),
      Rename(Wire(h + "/dir"), Wire(app + "/qor_lofs_rdpft2.qor")),
      // Not folders, or names that are no work files: as before.
      Rename(Wire(h + "/file.txt"), Wire(h + "/qor_flnn_rdpft.y.qor")),
      Folder(Wire(h + "/qor_lofs_rdpft3.qor_tmp")),
  });
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(Text(replies[0]), "Can not create Folder: %<ipcHomeFolder>%/rdpAppDir/qor_lofs_rdpft0.qor\r\n" + OsErrorText(2));
  EXPECT_EQ(Text(replies[1]).substr(0, 23), "Can not create Folder: ");
  EXPECT_EQ(Text(replies[2]).substr(0, 23), "Can not create Folder: ");
  EXPECT_EQ(Text(replies[3]).substr(0, 43), "Can not Rename File/Folder: dir to qor_lofs");
  EXPECT_FALSE(FileExists(app + "/qor_lofs_rdpft0.qor"));
  EXPECT_FALSE(FileExists(app + "/qor_tdq_rdpft1.qor"));
  EXPECT_FALSE(FileExists(h + "/qor_flnn_rdpft.x.qor"));
  EXPECT_FALSE(FileExists(app + "/qor_lofs_rdpft2.qor"));
  EXPECT_TRUE(std::filesystem::is_directory(h + "/dir"));
  EXPECT_EQ(kxtest::ReadFile(h + "/qor_flnn_rdpft.y.qor"), "f");
  EXPECT_TRUE(std::filesystem::is_directory(h + "/qor_lofs_rdpft3.qor_tmp"));
  EXPECT_TRUE(WaitForLog("|Warning|Refused folder to create: %<ipcHomeFolder>%/rdpAppDir/qor_lofs_rdpft0.qor (a work file's name)"));
}

TEST_F(CommandTunnel, RepliesAreCutAt252PunycodeCharacters) {
  // The refused name comes back in the reply, whose Punycode form is longer
  // than the field: its first 252 characters fill the field.
  const std::string name = "C:/Grüße" + std::string(230, 'y');
  // A drive-letter path is refused, so the reply carries the name. Its Punycode form is longer
  // than 252 characters, so the field holds only its first 252 bytes with no NUL, and is compared
  // as raw bytes.
  const auto replies = RepliesTo({Folder(SlashToBackslash(name))});
  ASSERT_EQ(replies.size(), 1u);
  const std::string wire = PunyEncodeUtf8("Can not create Folder: " + name + "\r\n" + OsErrorText(2));
  ASSERT_GT(wire.size(), 252u);
  EXPECT_EQ(std::string(replies[0].Body.Message, 252), wire.substr(0, 252));
}

}  // namespace
