// Files from the test Velox server through the tunnel: sizes around the
// chunk, zipped and not, the overwrite modes, cancels, the size limit, print
// jobs, and targets the path policy refuses.
#include "velox/transfer_from_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "fixtures/file_size_limit.h"
#include "fixtures/stored_zip.h"
#include "listing_file.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/utils.h"
#include "foundation/zipmaster.h"
#include "platform/child_process.h"
#include "server_records.h"
#include "tunnel_fixture.h"
#include "velox/folder_listing.h"
#include "velox/transfer_to_server.h"
#include "velox/transfers.h"

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;
using Cancel = type_record_RDPEncap_Tell_RDPServer_FileTransferCancelPayLoad;
using kxtest::FileExists;
using kxtest::ReadFile;
using kxtest::TempDir;
using kxtest::VeloxTestServer;

using kxtest::PayloadBytes;
using kxtest::Sent;
using kxtest::StartBytes;

constexpr size_t kChunk = kxtest::kPayloadChunk;

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Zipped(const std::string& content, const std::string& entry) {
  TempDir dir;
  const std::string file = dir.write(entry, content);
  tZipMaster zip;
  zip.SetVerbose(false);
  zip.SetActive(true);
  zip.Files = {file};
  zip.SetZipFileName(dir.file("a.zip"));
  zip.Zip();
  return ReadFile(dir.file("a.zip"));
}

std::string CancelBytes(const char* code, int64_t id) {
  Cancel r = NewRecord<Cancel>(code);
  r.RecordSize = sizeof r;
  r.TransferId = id;
  return kxtest::RecordBytes(r);
}

// The server's connection as one whose peer has reset it: once armed, the
// given number of writes go through and the next meets the reset. Reads
// still bring what the server sent. Given `most`, it is a slow line too: a
// write takes at most that many bytes, and the call after it must wait.
class ResetAfterWrites : public platform::PlainIoHandler {
 public:
  explicit ResetAfterWrites(std::shared_ptr<std::atomic<int>> left, size_t most = SIZE_MAX)
      : left_(std::move(left)), most_(most) {}
  long Write(const void* buf, size_t len) override {
    if (waitNow_) {
      waitNow_ = false;
      return platform::kIoWantWrite;
    }
    Count();
    waitNow_ = most_ != SIZE_MAX;
    return PlainIoHandler::Write(buf, std::min(len, most_));
  }
  long WriteV(const iovec* iov, int count) override {
    if (most_ != SIZE_MAX) return Write(iov[0].iov_base, iov[0].iov_len);
    Count();
    return PlainIoHandler::WriteV(iov, count);
  }

 private:
  void Count() {
    if (*left_ >= 0 && (*left_)-- == 0) throw platform::TcpErrorFromErrno(ECONNRESET);
  }
  std::shared_ptr<std::atomic<int>> left_;  // -1: not armed
  const size_t most_;
  bool waitNow_ = false;
};

class FromServer : public kxtest::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    PrepareHome();
    ResetTransferShared();
    port_ = StartTunnel(server_.Port());
    program_ = OpenedRaw(server_, port_);
    recv_ = GetFTQueueRecvDir();
  }
  // The home and its folders, before the tunnel starts.
  virtual void PrepareHome() {}
  void TearDown() override {
    program_.reset();
    TunnelFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(home_.path() + "2", ec);
    ClearPrintFileQueue();
  }

  // Sends the whole file (its content or ZIP, or the payload given) and
  // waits until its slot is cleaned up (or, for a refused one, until a later
  // clock exchange has been answered).
  void Transfer(const Sent& s) { Transfer(s, s.zip ? Zipped(s.content, s.entry) : s.content); }
  void Transfer(const Sent& s, const std::string& payload) {
    const size_t before = LogCount("Clean Up [StoC]");
    server_.Send(StartBytes(s, payload));
    for (const std::string& r : PayloadBytes(s.id, payload)) server_.Send(r);
    ASSERT_TRUE(WaitForLog("Clean Up [StoC]", before + 1)) << s.target;
  }
  // Sends records and waits until the client has handled them (a clock
  // exchange behind them has been answered).
  void SendAndSettle(const std::vector<std::string>& records) {
    const size_t before = CountCommand(0xE0);
    for (const auto& r : records) server_.Send(r);
    R015 clock = NewRecord<R015>("r015");
    clock.RecordSize = 538;
    clock.Command = 0xA0;
    clock.Body.Stamp = NowFileStamp();
    server_.Send(kxtest::RecordBytes(clock));
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return CountCommand(0xE0) > before; }));
  }
  std::vector<R015> Commands() const {
    std::vector<R015> out;
    for (const std::string& rec : server_.Records()) {
      if (rec.compare(0, 4, "r015") == 0) out.push_back(ReadRecord<R015>(reinterpret_cast<const uint8_t*>(rec.data())));
    }
    return out;
  }
  size_t CountCommand(uint32_t command) const {
    size_t n = 0;
    for (const R015& r : Commands()) n += r.Command == command ? 1 : 0;
    return n;
  }
  std::vector<std::string> Texts(uint32_t command) const {
    std::vector<std::string> out;
    for (const R015& r : Commands()) {
      if (r.Command == command) out.push_back(PunyDecodeUtf8(GetText(r.Body.Message)));
    }
    return out;
  }
  std::vector<int64_t> Cancels(const char* code) const {
    std::vector<int64_t> out;
    for (const std::string& rec : server_.Records()) {
      if (rec.compare(0, 4, code) == 0 && rec.size() == sizeof(Cancel)) {
        const Cancel c = ReadRecord<Cancel>(reinterpret_cast<const uint8_t*>(rec.data()));
        const int64_t id = c.TransferId;
        out.push_back(id);
      }
    }
    return out;
  }
  // The program connects anew, and the tunnel's connection to the server
  // goes through ResetAfterWrites (a write takes at most `most` bytes),
  // armed through the counter returned.
  std::shared_ptr<std::atomic<int>> ReconnectThroughResets(size_t most = SIZE_MAX) {
    auto left = std::make_shared<std::atomic<int>>(-1);
    VeloxProfile().prepareUpstream = [left, most](TunnelContext& context) {
      context.UpstreamClient->SetIoHandler(std::make_unique<ResetAfterWrites>(left, most));
    };
    program_.reset();
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    program_ = OpenedRaw(server_, port_);
    return left;
  }
  bool ReceiveFolderEmpty() const { return std::filesystem::is_empty(recv_); }
  std::string Wire(const std::string& path) const { return SlashToBackslash(path); }

  // What the program sends is not echoed: all it receives is the server's own.
  static VeloxTestServer::Options NoEcho() {
    VeloxTestServer::Options o;
    o.echo = false;
    return o;
  }
  VeloxTestServer server_{NoEcho()};
  uint16_t port_ = 0;
  std::unique_ptr<kxtest::RawProgram> program_;
  std::string recv_;
};

TEST_F(FromServer, SizesAroundTheChunkZippedAndNot) {
  const size_t sizes[] = {0, 1, kChunk, kChunk + 1, 1 << 20};
  const mode_t mask = ::umask(022);
  ::umask(mask);
  int64_t id = 0x100000001;
  for (bool zip : {false, true}) {
    for (size_t size : sizes) {
      Sent s;
      s.content = Bytes(size, static_cast<uint32_t>(size));
      s.zip = zip;
      s.id = ++id;
      s.target = Wire(home_.path() + "/in/f" + std::to_string(size) + (zip ? ".z" : ".p"));
      Transfer(s);
      const std::string target = home_.path() + "/in/f" + std::to_string(size) + (zip ? ".z" : ".p");
      ASSERT_TRUE(FileExists(target)) << size << " " << zip;
      EXPECT_EQ(MD5Print(MD5File(target)), MD5Print(MD5String(s.content))) << size << " " << zip;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, DatePartsToUnixTime(2021, 3, 4, 5, 6, 7));
      // A new file's mode, as the user's files get it.
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << size << " " << zip;
    }
  }
  EXPECT_EQ(LogCount("Checksum OK on Received File"), 10u);
  EXPECT_TRUE(ReceiveFolderEmpty());
  EXPECT_EQ(LogCount("Can not"), 0u);
  // No unpacking folder is left in the temporary folder.
  for (const auto& e : std::filesystem::directory_iterator(GetTempDir())) {
    EXPECT_EQ(e.path().filename().string().find("_unzip_"), std::string::npos) << e.path();
  }
}

TEST_F(FromServer, OverwriteModes) {
  const std::string h = home_.path();
  auto setMode = [&](uint32_t mode) {
    R015 r = NewRecord<R015>("r015");
    r.RecordSize = 538;
    r.Command = 0x80;
    r.Body.UnsignedNumber = mode;
    SendAndSettle({kxtest::RecordBytes(r)});
  };
  auto existing = [&](const std::string& name, const std::string& content, int64_t mtime) {
    const std::string p = home_.write(name, content);
    const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    return p;
  };
  const int64_t stampTime = DatePartsToUnixTime(2021, 3, 4, 5, 6, 7);
  int64_t id = 0x200000000;

  // The same digest: declined, no slot; its payload is dropped silently.
  existing("same.txt", "same", 0);
  Sent same{"same", Wire(h + "/same.txt"), ++id};
  server_.Send(StartBytes(same, same.content));
  SendAndSettle(PayloadBytes(same.id, same.content));
  EXPECT_EQ(Cancels("r018"), std::vector<int64_t>{same.id});
  EXPECT_TRUE(WaitForLog("File already known based on Checksum. No need to do FT"));
  EXPECT_EQ(LogCount("Can not find Velox fileaction [e]"), 0u);

  struct Case {
    uint32_t mode;
    int64_t existingTime;
    bool overwritten;
    std::string reply;  // command 5 text
  } cases[] = {
      {1, stampTime + 1, false, "File is older. Will not overwrite: \r\n"},
      {1, stampTime, true, ""},
      {2, 0, false, "File will not be overwritten: \r\n"},
      {0, stampTime + 100, true, ""},
      {4, 0, true, "File already exist. FileTransfer paused: \r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    setMode(c.mode);
    const std::string name = "mode" + std::to_string(++n) + ".txt";
    existing(name, "old", c.existingTime);
    Sent s{"new content", Wire(h + "/" + name), ++id};
    const size_t r018 = Cancels("r018").size();
    if (c.overwritten) {
      Transfer(s);
    } else {
      server_.Send(StartBytes(s, s.content));
      SendAndSettle(PayloadBytes(s.id, s.content));
      EXPECT_EQ(Cancels("r018").size(), r018 + 1) << c.mode;
    }
    EXPECT_EQ(ReadFile(h + "/" + name), c.overwritten ? "new content" : "old") << c.mode;
    if (!c.reply.empty()) {
      ASSERT_FALSE(Texts(5).empty());
      EXPECT_EQ(Texts(5).back(), c.reply + h + "/" + name) << c.mode;
    }
  }
  // Mode 4 also asked the server to pause.
  EXPECT_EQ(CountCommand(0x50), 1u);

  // Mode 3 moves the existing file to the first free numbered name.
  setMode(3);
  existing("report.pdf", "first", 0);
  existing("report.1.pdf", "second", 0);
  Transfer({"third", Wire(h + "/report.pdf"), ++id});
  EXPECT_EQ(ReadFile(h + "/report.pdf"), "third");
  EXPECT_EQ(ReadFile(h + "/report.1.pdf"), "second");
  EXPECT_EQ(ReadFile(h + "/report.2.pdf"), "first");
  EXPECT_EQ(Texts(5).back(), "File already exist. Renamed existing file to: \r\n" + h + "/report.2.pdf");
}

TEST_F(FromServer, CancelsLateRecordsAndTheSizeLimit) {
  const std::string h = home_.path();
  const std::string content = Bytes(3 * kChunk, 7);
  Sent s{content, Wire(h + "/cancelled.bin"), 0x300000001};
  const auto chunks = PayloadBytes(s.id, content);
  server_.Send(StartBytes(s, content));
  server_.Send(chunks[0]);
  server_.Send(CancelBytes("r00C", s.id));
  ASSERT_TRUE(WaitForLog("Clean Up [StoC]"));
  EXPECT_TRUE(WaitForLog("About to Cancel File [StoC]: " + h + "/cancelled.bin"));
  // The rest arrives late: dropped silently.
  SendAndSettle({chunks[1], chunks[2], CancelBytes("r020", s.id)});
  EXPECT_FALSE(FileExists(h + "/cancelled.bin"));
  EXPECT_TRUE(ReceiveFolderEmpty());
  EXPECT_EQ(LogCount("Can not find Velox fileaction"), 0u);

  // Unknown ids are errors of their table.
  SendAndSettle({PayloadBytes(0x777, "x")[0], CancelBytes("r020", 0x777), CancelBytes("r021", 0x777),
                 CancelBytes("r00C", 0x777), CancelBytes("r017", 0x777), CancelBytes("r019", 0x777)});
  EXPECT_EQ(LogCount("Can not find Velox fileaction [e]"), 1u);
  EXPECT_EQ(LogCount("Can not find Velox fileaction [f]"), 2u);
  EXPECT_EQ(LogCount("Can not find Velox fileaction [g]"), 2u);
  EXPECT_EQ(LogCount("Can not find Velox fileaction [h]"), 1u);

  // An error of the server stops the transfer the same way.
  Sent e{content, Wire(h + "/stopped.bin"), 0x300000002};
  server_.Send(StartBytes(e, content));
  server_.Send(PayloadBytes(e.id, content)[0]);
  server_.Send(CancelBytes("r020", e.id));
  ASSERT_TRUE(WaitForLog("About to Cancel File [StoC] because of Error: " + h + "/stopped.bin"));
  ASSERT_TRUE(WaitForLog("Clean Up [StoC]", 2));
  EXPECT_FALSE(FileExists(h + "/stopped.bin"));

  auto limit = NewRecord<type_record_RDPEncap_FT_MaxSizeInfo>("r024");
  limit.RecordSize = 11;
  limit.MaxSize = 10;
  limit.Unit = 1;
  SendAndSettle({kxtest::RecordBytes(limit)});
  EXPECT_TRUE(WaitForLog("Received FT Info from Server: maximum filesize: " + FormatMaxFileSize(false, 10, 1)));
}

TEST_F(FromServer, PrintJobsReachTheQueueOnlyInClientPrintMode) {
  VeloxServer()->ClientFeatures = 0xC;
  Sent job{"%!PS job", "%ipcPrintFileFolder%\\job1.ps", 0x400000001, 0x21};
  Transfer(job);
  const std::string printed = home_.path() + "/" + GetPrintFilesFolderName() + "/job1.ps";
  EXPECT_EQ(ReadFile(printed), "%!PS job");
  EXPECT_EQ(PrintFileQueueEntry(1), printed);
  EXPECT_TRUE(WaitForLog("Add printfile " + printed + " to the local print queue[1]"));

  VeloxServer()->ClientFeatures = 0x4;
  Transfer({"%!PS two", "%ipcPrintFileFolder%\\job2.ps", 0x400000002, 0x21});
  EXPECT_EQ(ReadFile(home_.path() + "/" + GetPrintFilesFolderName() + "/job2.ps"), "%!PS two");
  EXPECT_EQ(PrintFileQueueEntry(2), "");
}

// Each refused target is declined before a byte is stored, answered with the
// copy error and r018, and nothing appears anywhere.
TEST_F(FromServer, RefusedTargetsCreateNothing) {
  const std::string h = home_.path();
  TempDir outside;
  std::filesystem::create_directories(h + "2");
  ASSERT_EQ(::symlink(outside.path().c_str(), (h + "/out").c_str()), 0);
  const std::string targets[] = {
      "..\\..\\..\\escaped.txt",
      Wire(outside.path() + "/abs.txt"),
      Wire(h + "2/sibling.txt"),
      Wire(h + "/out/linked.txt"),
      "C:\\Windows\\drive.txt",
      "\\\\server\\share\\unc.txt",
      Wire(h + "/ctl\x02.txt"),
      Wire(h + "/.bashrc"),
      Wire(h + "/.ssh/authorized_keys"),
      "%HOME%\\tag.txt",
      "%<ipcHomeFolder>%\\rdpAppDir\\qor_lofs_rdpft7.qor\\x.txt",  // a folder named like a command file
  };
  std::vector<std::string> records;
  int64_t id = 0x500000000;
  std::vector<int64_t> ids;
  for (const std::string& t : targets) {
    Sent s{"payload", t, ++id};
    ids.push_back(s.id);
    records.push_back(StartBytes(s, s.content));
    for (const auto& r : PayloadBytes(s.id, s.content)) records.push_back(r);
  }
  // Sent in one go, and an impossible size behind them.
  Sent negative{"x", Wire(h + "/negative.txt"), ++id};
  std::string bad = StartBytes(negative, "x");
  const int64_t minusOne = -1;
  std::memcpy(bad.data() + 4 + offsetof(type_VeloxFile_details, TransferSize), &minusOne, 8);
  records.push_back(bad);
  SendAndSettle(records);
  ids.push_back(negative.id);
  EXPECT_EQ(Cancels("r018").size(), std::size(targets));
  const auto copyErrors = Texts(7);
  ASSERT_EQ(copyErrors.size(), std::size(targets));
  for (const auto& t : copyErrors) EXPECT_EQ(t.substr(0, 12), "Can not copy");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(std::filesystem::is_empty(h + "2"));
  EXPECT_FALSE(FileExists(h + "/.bashrc"));
  EXPECT_FALSE(FileExists(h + "/.ssh"));
  EXPECT_FALSE(FileExists(h + "/negative.txt"));
  EXPECT_FALSE(FileExists(GetAppDataDir() + "/qor_lofs_rdpft7.qor"));
  EXPECT_TRUE(ReceiveFolderEmpty());
  EXPECT_EQ(LogCount("Can not find Velox fileaction [e]"), 0u);
  EXPECT_TRUE(WaitForLog("Refused filetransfer of impossible size: -1"));
}

// A link planted after the r00B does not redirect the file: the target was
// resolved when the transfer started, and the copy refuses the link.
TEST_F(FromServer, LinkPlantedDuringTheTransferChangesNothing) {
  const std::string h = home_.path();
  TempDir outside;
  std::filesystem::create_directories(h + "/docs");
  const std::string content = Bytes(2 * kChunk, 3);
  Sent s{content, Wire(h + "/docs/report.bin"), 0x600000001};
  const auto chunks = PayloadBytes(s.id, content);
  server_.Send(StartBytes(s, content));
  SendAndSettle({chunks[0]});
  std::filesystem::remove(h + "/docs");
  ASSERT_EQ(::symlink(outside.path().c_str(), (h + "/docs").c_str()), 0);
  server_.Send(chunks[1]);
  ASSERT_TRUE(WaitForLog("Clean Up [StoC]"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // The refusal went out before the clean-up; the server may still be reading it.
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return !Texts(7).empty(); }));
  EXPECT_EQ(Texts(7).back().substr(0, 12), "Can not copy");
  EXPECT_TRUE(ReceiveFolderEmpty());
}

TEST_F(FromServer, AServerThatDropsLeavesNoPartialTarget) {
  const std::string h = home_.path();
  home_.write("kept.bin", "the old file");
  const std::string content = Bytes(3 * kChunk, 5);
  Sent s{content, Wire(h + "/kept.bin"), 0x700000001};
  const auto chunks = PayloadBytes(s.id, content);
  server_.Send(StartBytes(s, content));
  SendAndSettle({chunks[0], chunks[1]});
  server_.Close();
  EXPECT_TRUE(program_->SeesTheEnd());
  EXPECT_EQ(ReadFile(h + "/kept.bin"), "the old file");
  for (const auto& e : std::filesystem::directory_iterator(h)) {
    EXPECT_EQ(e.path().filename().string().find("kept.bin."), std::string::npos) << e.path();
  }
  // The received part goes with the connection.
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return ReceiveFolderEmpty(); }));
}

TEST_F(FromServer, ClientUpdatesAreStagedAndHandedOver) {
  // Builds over the plain tunnel are not accepted: the hand-over discards
  // the staged file, saying which and why, and nothing reaches the home or
  // the program folder.
  Transfer({"not a package", "<IPCCLIENTUPDATEFOLDER>\\ipcAUMf6", 0xA00000001});
  EXPECT_TRUE(WaitForLog("Checksum OK on Received File"));
  EXPECT_TRUE(WaitForLog("|Warning|Discarding Client Update: "));  // in the tunnel log
  EXPECT_TRUE(WaitForLog(" (ipcAUMf6: a build not from a checked gateway server, and no opt-in for the plain tunnel)"));
  EXPECT_TRUE(ReceiveFolderEmpty());
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
    EXPECT_EQ(e.path().filename().string().find("ipcAUMf6"), std::string::npos) << e.path();
  }
  // From a newer server: a name that is no package is said before it goes.
  auto build = kxtest::ServerCommand(0xE0);
  build.Body.BuildInfo.Build = 120;
  SendAndSettle({kxtest::RecordBytes(build)});
  Transfer({"not a package", "<IPCCLIENTUPDATEFOLDER>\\ipcAUMf9", 0xA00000002});
  EXPECT_TRUE(WaitForLog("|Warning|Unknown Client Update package: ipcAUMf9. Will delete it"));
  EXPECT_TRUE(ReceiveFolderEmpty());
  // Switched off altogether: that is the reason given.
  SetAcceptClientUpdates(false);
  Transfer({"not a package", "<IPCCLIENTUPDATEFOLDER>\\ipcAUMf1de", 0xA00000003});
  SetAcceptClientUpdates(true);
  EXPECT_TRUE(WaitForLog(" (ipcAUMf1de: client updates are switched off)"));
}

// The lines of a delivery, as they stand: the target as named and as
// expanded, the folder made for it; a work file's place.
TEST_F(FromServer, TheDeliveryLinesNameTheTargetAndItsFolder) {
  const std::string h = home_.path();
  Transfer({"content", "%<ipcHomeFolder>%\\new\\deeper\\f.txt", 0xA10000001});
  EXPECT_EQ(ReadFile(h + "/new/deeper/f.txt"), "content");
  const std::string lines[] = {
      "|Info|Target of filetransfer: %<ipcHomeFolder>%/new/deeper/f.txt",
      "|Info|Target of filetransfer: " + h + "/new/deeper/f.txt",
      "|Info|Create Target Folder: " + h + "/new/deeper",
      "|Info|Copy ",
  };
  const std::string log = LogText();
  size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }
  // An existing folder is not made again.
  Transfer({"again", "%<ipcHomeFolder>%\\new\\deeper\\g.txt", 0xA10000002});
  EXPECT_EQ(LogCount("Create Target Folder: "), 1u);

  // A work file and a bare name land in the application data folder.
  const std::string app = GetAppDataDir();
  for (const std::string& name : {std::string("qor_flnn_rdpft.x.qor"), std::string("bare.txt")}) {
    Transfer({"work", name, 0xA10000003 + static_cast<int64_t>(name.size())});
    EXPECT_EQ(ReadFile(app + "/" + name), "work");
    EXPECT_TRUE(WaitForLog("|Info|Targetpath of filetransfer set to: " + app));
    EXPECT_TRUE(WaitForLog("|Info|Target of filetransfer           : " + app + "/" + name));
  }
}

namespace {

// A ZIP whose entry file.bin is a link.
std::string ZippedLink() {
  TempDir dir;
  EXPECT_EQ(::symlink("/etc/passwd", dir.file("file.bin").c_str()), 0);
  platform::ChildOptions o;
  o.argv = {"zip", "-q", "-y", dir.file("a.zip"), "file.bin"};
  o.workdir = dir.path();
  o.stdinPipe = false;
  platform::ChildProcess::RunAndCollect(o, 10000);
  return ReadFile(dir.file("a.zip"));
}

}  // namespace

// ZIPs the zip program does not make arrive whole: entries without
// file-type bits, as many zip libraries write them (Python's among them),
// with permissions and with no attributes at all.
TEST_F(FromServer, ZipsWithoutFileTypeBitsArrive) {
  const std::string h = home_.path();
  struct Case {
    std::string what;
    std::function<std::string(const Sent&)> zip;
  } cases[] = {
      {"no-type-bits", [](const Sent& s) { return kxtest::StoredZip({{s.entry, s.content, 3, 0644u << 16}}); }},
      {"no-attributes", [](const Sent& s) { return kxtest::StoredZip({{s.entry, s.content, 3, 0}}); }},
      {"python", [](const Sent& s) { return kxtest::PythonZip(s.entry, s.content); }},
  };
  int64_t id = 0xA40000000;
  for (const Case& c : cases) {
    Sent s{Bytes(2 * kChunk + 5, static_cast<uint32_t>(id)), Wire(h + "/in/" + c.what), ++id};
    s.zip = true;
    const std::string archive = c.zip(s);
    ASSERT_FALSE(archive.empty()) << c.what;
    Transfer(s, archive);
    ASSERT_TRUE(FileExists(h + "/in/" + c.what)) << c.what;
    EXPECT_EQ(ReadFile(h + "/in/" + c.what), s.content) << c.what;
  }
  EXPECT_EQ(LogCount("Checksum OK on Received File"), std::size(cases));
  EXPECT_EQ(LogCount("Can not"), 0u);
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// A zipped file that cannot be unpacked is the receive file's failure, not
// a checksum error: no such entry, a link entry, no ZIP at all.
TEST_F(FromServer, AFailedUnzipIsAQueuefileError) {
  const std::string h = home_.path();
  struct Case {
    std::string what, archive, reason;
  } cases[] = {
      {"no such entry", Zipped("content", "other.bin"), "no entry file.bin in the archive"},
      {"a link", ZippedLink(), "no plain file file.bin in the archive"},
      {"no zip", "this is no zip archive at all", "not a zip archive"},
  };
  int64_t id = 0xA20000000;
  for (const Case& c : cases) {
    Sent s{"content", Wire(h + "/" + c.what + ".txt"), ++id};
    s.zip = true;
    const size_t before = LogCount("Clean Up [StoC]");
    server_.Send(StartBytes(s, c.archive));
    for (const std::string& r : PayloadBytes(s.id, c.archive)) server_.Send(r);
    ASSERT_TRUE(WaitForLog("Clean Up [StoC]", before + 1)) << c.what;
    EXPECT_FALSE(FileExists(h + "/" + c.what + ".txt")) << c.what;
    EXPECT_TRUE(WaitForLog("|Error|Can not create Queuefile: " + recv_ + "/")) << c.what;
    EXPECT_TRUE(WaitForLog(".qor_tmp " + c.reason)) << c.what;
  }
  EXPECT_EQ(LogCount("|Error|Can not create Queuefile: "), std::size(cases));
  EXPECT_EQ(LogCount("Checksum Error"), 0u);
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// 256 MiB of zeros in a ZIP of a few hundred kB, announced as 26 bytes: the
// unpacking stops at the announced size, well before anything big is
// written (this process may not write a file past 4 MiB meanwhile), and
// nothing is left on disk. Announced whole, it stops at the size limit.
TEST_F(FromServer, AZipBombStopsAtTheAnnouncedSize) {
  const std::string h = home_.path();
  TempDir dir;
  const std::string big = dir.file("file.bin");
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
    ::close(fd);
  }
  platform::ChildOptions o;
  o.argv = {"zip", "-q", "-j", dir.file("bomb.zip"), big};
  o.stdinPipe = false;
  platform::ChildProcess::RunAndCollect(o, 120000);
  const std::string bomb = ReadFile(dir.file("bomb.zip"));
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), 1u << 20);
  std::filesystem::remove(big);

  Sent s{std::string(26, 'x'), Wire(h + "/bomb.txt"), 0xA30000001};
  s.zip = true;
  {
    kxtest::FileSizeLimit limit(4u << 20);
    server_.Send(StartBytes(s, bomb));
    for (const std::string& r : PayloadBytes(s.id, bomb)) server_.Send(r);
    ASSERT_TRUE(WaitForLog("Clean Up [StoC]"));
  }
  EXPECT_TRUE(WaitForLog("|Error|Can not create Queuefile: " + recv_ + "/"));
  EXPECT_TRUE(WaitForLog(".qor_tmp longer than 26 bytes, unzip stopped"));

  // Announced whole, but above the size limit of 1 MB: stopped at the limit.
  auto limit = NewRecord<type_record_RDPEncap_FT_MaxSizeInfo>("r024");
  limit.RecordSize = 11;
  limit.MaxSize = 1;
  limit.Unit = 1;
  SendAndSettle({kxtest::RecordBytes(limit)});
  Sent honest{"x", Wire(h + "/bomb2.txt"), 0xA30000002};
  honest.zip = true;
  std::string start = StartBytes(honest, bomb);
  const int64_t announced = int64_t{256} << 20;
  std::memcpy(start.data() + 4 + offsetof(type_VeloxFile_details, FileSize), &announced, 8);
  {
    kxtest::FileSizeLimit fileLimit(4u << 20);
    server_.Send(start);
    for (const std::string& r : PayloadBytes(honest.id, bomb)) server_.Send(r);
    ASSERT_TRUE(WaitForLog("Clean Up [StoC]", 2));
  }
  EXPECT_TRUE(WaitForLog(".qor_tmp longer than 1048576 bytes, unzip stopped"));
  EXPECT_EQ(LogCount("File too large"), 0u);
  EXPECT_FALSE(FileExists(h + "/bomb2.txt"));
  EXPECT_FALSE(FileExists(h + "/bomb.txt"));
  EXPECT_TRUE(ReceiveFolderEmpty());
  for (const std::string& folder : {h, GetTempDir()}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) EXPECT_LT(e.file_size(), 4u << 20) << e.path();
    }
  }
}

}  // namespace

// ---- files the server asks for

namespace {

using Start = type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer;
using Payload = type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad;

// What the server received of one transfer: its start record and the data.
struct Received {
  bool started = false;
  type_VeloxFile_details details{};
  std::string data;
  bool complete = false;
};

Received Collect(const std::vector<std::string>& records, int64_t id) {
  Received out;
  for (const std::string& rec : records) {
    if (rec.compare(0, 4, "r00B") == 0 && rec.size() == sizeof(Start)) {
      const Start s = ReadRecord<Start>(reinterpret_cast<const uint8_t*>(rec.data()));
      if (s.Details.TransferId != id) continue;
      out.started = true;
      out.details = s.Details;
    } else if (rec.compare(0, 4, "r00D") == 0 && rec.size() == sizeof(Payload)) {
      const Payload p = ReadRecord<Payload>(reinterpret_cast<const uint8_t*>(rec.data()));
      if (p.PayLoad.TransferId != id) continue;
      const size_t n = static_cast<size_t>(p.PayLoad.EndOffset) - out.data.size();
      out.data.append(reinterpret_cast<const char*>(p.PayLoad.Data), n);
      out.complete = p.PayLoad.EndOffset == p.PayLoad.TransferSize;
    }
  }
  return out;
}

std::string Unzipped(const std::string& archive) {
  TempDir dir;
  return kxtest::UnzippedEntry(dir.write("in.zip", archive), "wanted.bin");
}

std::string FileRequest(const std::string& source, const std::string& target, int64_t id) {
  auto r = NewRecord<Start>("r00B");
  PutFileName(r.Details.FileName, source);
  PutFileName(r.Details.TargetName, target);
  r.Details.TransferId = id;
  r.Details.State = 8;
  return kxtest::RecordBytes(r);
}

// The largest a socket's send buffer grows to by itself.
size_t LargestSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 0;
  return in >> least >> initial >> most ? most : size_t{4} << 20;
}

R015 Plain(uint32_t command) {
  R015 r = NewRecord<R015>("r015");
  r.RecordSize = 538;
  r.Command = command;
  return r;
}

}  // namespace

TEST_F(FromServer, RequestedFilesReachTheServerZippedBetweenTheLimits) {
  const size_t sizes[] = {0, 1, kChunk, kChunk + 1, 1 << 20};
  int64_t id = 0x800000000;
  for (size_t size : sizes) {
    const std::string content = Bytes(size, static_cast<uint32_t>(size) + 11);
    const std::string source = home_.write("up/wanted.bin", content);
    server_.Send(FileRequest(Wire(source), "D:\\dest\\wanted.bin", ++id));
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Collect(server_.Records(), id).complete; })) << size;
    const Received got = Collect(server_.Records(), id);
    const bool zipped = size > kChunk;
    EXPECT_EQ(got.details.Zipped != 0, zipped) << size;
    EXPECT_EQ(GetFileName(got.details.TargetName), "D:/dest/wanted.bin");
    EXPECT_EQ(GetText(got.details.TempName), "");
    EXPECT_EQ(+got.details.FileSize, static_cast<int64_t>(size));
    EXPECT_EQ(+got.details.TransferSize, static_cast<int64_t>(got.data.size()));
    const TMDDigest sum = got.details.Checksum;
    EXPECT_EQ(MD5Print(sum), MD5Print(MD5String(content)));
    const std::string data = zipped ? Unzipped(got.data) : got.data;
    EXPECT_EQ(MD5Print(MD5String(data)), MD5Print(MD5String(content))) << size;
    ASSERT_TRUE(WaitForLog("Clean Up [CtoS]", static_cast<size_t>(id - 0x800000000)));
  }
  EXPECT_TRUE(std::filesystem::is_empty(GetFTQueueSendDir()));
  EXPECT_EQ(LogCount("Done Filetransfer to Server: D:/dest/wanted.bin"), std::size(sizes));
}

// A server that goes away (a reset once all it sent has reached the
// client's side) while a transfer to it is queued or running, and while a
// program that keeps sending still reads what came before at its own pace:
// the transfer's records are skipped without write errors and their pauses,
// the transfer is not reported as delivered, and every byte the server sent
// reaches the program, then a reset: the server's stream did not end in
// order, though the relay's writes may meet the reset before any read
// does. The server has stopped reading before
// it sends its data: the transfer, more than the way to the server holds,
// cannot leave the client's queue before the reset, however late that comes.
TEST_F(FromServer, ATransferToAServerThatHasGoneIsNotDelivered) {
  struct Case {
    const char* name;
    bool running;  // at the pace of a slow line; otherwise paused until the last record
  } cases[] = {{"queued", false}, {"running", true}};
  // The way holds the client's send buffer at its largest, the server's
  // receive buffer and the client's queue: far less than 4 MiB beside the first.
  const size_t fileSize = LargestSendBuffer() + (4 << 20);
  program_.reset();
  int64_t id = 0xA00000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    const size_t before = server_.Openings().size();
    kxtest::BusyProgram program(port_, true);
    WaitForOpening(server_, before);
    const std::string source = home_.write(std::string("up/") + c.name + ".bin", Bytes(fileSize, 31));
    const std::string request = FileRequest(Wire(source), "D:\\up.bin", ++id);
    // More than the buffers towards the program hold: the relay is still
    // working through the server's data when the server goes.
    const std::string data = kxtest::Pattern(6 << 20, 7);
    if (c.running) {
      server_.SetReadRate(256 << 10);
      server_.Send(request);
      ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server_.CountRecords("r00D") > 0; }));
    } else {
      server_.Send(kxtest::RecordBytes(Plain(0x50)) + request);
    }
    server_.SetReading(false);
    server_.SendData(data);
    if (!c.running) server_.Send(kxtest::RecordBytes(Plain(0x60)));
    server_.ResetWhenDelivered();
    bool ended = false;
    const std::string got = program.ReadAtPace(4 << 20, 0, ended);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    EXPECT_FALSE(ended);
  }
  // The end of each connection tells that its transfer stopped.
  EXPECT_TRUE(WaitForLog("Stopped FileTransfer to Server: up.bin", std::size(cases)));
  EXPECT_EQ(LogCount("Done Filetransfer to Server"), 0u);
  EXPECT_EQ(LogCount("|Error|"), std::size(cases));
  EXPECT_EQ(VeloxLastError(), "");
}

// A transfer whose start or payload record meets a server that reset the
// connection is not delivered: the record is skipped with one line, the
// transfer stops there and is never reported done, and what the server
// sent goes on reaching the program.
TEST_F(FromServer, ATransferWhoseRecordMeetsTheServersResetIsNotDelivered) {
  const struct {
    const char* name;
    int okWrites;
    const char* skipped;
  } cases[] = {{"start record", 0, "Write[28] not sent"}, {"payload record", 1, "Write[29] not sent"}};
  const std::string source = home_.write("up/one-chunk.bin", Bytes(1000, 3));
  int64_t id = 0xB00000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ReconnectThroughResets() = c.okWrites;
    server_.Send(FileRequest(Wire(source), "D:\\one.bin", ++id));
    ASSERT_TRUE(WaitForLog(c.skipped));
    server_.SendData("<after>");
    EXPECT_EQ(program_->Receive(7, kxtest::kLongWaitMs), "<after>");
  }
  VeloxProfile().prepareUpstream = nullptr;
  EXPECT_EQ(LogCount("not sent, the server has closed the connection"), std::size(cases));
  EXPECT_EQ(LogCount("Done Filetransfer to Server"), 0u);
  // The only errors: a connection that ended tells that its transfer stopped.
  EXPECT_EQ(LogCount("|Error|"), LogCount("Stopped FileTransfer to Server: one.bin"));
  EXPECT_EQ(VeloxLastError(), "");
}

// A file of many chunks over a line that takes 2,000 bytes a write: its
// records wait in the client's queue long after the last one was queued.
// The transfer is done once they have all left the queue, and never when
// the server resets first (the queue is thrown away, the server has part
// of the file).
TEST_F(FromServer, ATransferIsDoneOnlyOnceItsLastRecordHasLeftTheQueue) {
  const struct {
    const char* name;
    int writesBeforeReset;  // -1: none
  } cases[] = {{"the server resets", 40}, {"the server takes it all", -1}};
  const std::string source = home_.write("up/many-chunks.bin", Bytes(200000, 5));
  int64_t id = 0xB10000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ReconnectThroughResets(2000) = c.writesBeforeReset;
    const size_t done = LogCount("Done Filetransfer to Server");
    server_.Send(FileRequest(Wire(source), "D:\\many.bin", ++id));
    if (c.writesBeforeReset >= 0) {
      ASSERT_TRUE(WaitForLog("not sent, the server has closed the connection"));
      EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return Collect(server_.Records(), id).started; }));
      EXPECT_FALSE(Collect(server_.Records(), id).complete);
      EXPECT_EQ(LogCount("Done Filetransfer to Server"), done);
    } else {
      ASSERT_TRUE(WaitForLog("Done Filetransfer to Server: D:/many.bin"));
      EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return Collect(server_.Records(), id).complete; }));
      EXPECT_EQ(LogCount("Done Filetransfer to Server"), done + 1);
    }
  }
  // The reset connection's end tells that its transfer stopped.
  EXPECT_EQ(LogCount("Stopped FileTransfer to Server: many.bin"), 1u);
  EXPECT_EQ(LogCount("|Error|"), 1u);
  EXPECT_EQ(VeloxLastError(), "");
}

namespace {

// A transport whose writes wait (for reading, so nothing spins) while the
// gate is shut.
class GatedWrites : public platform::PlainIoHandler {
 public:
  explicit GatedWrites(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
  long Write(const void* buf, size_t len) override {
    return *open_ ? PlainIoHandler::Write(buf, len) : platform::kIoWantRead;
  }
  long WriteV(const iovec* iov, int count) override {
    return *open_ ? PlainIoHandler::WriteV(iov, count) : platform::kIoWantRead;
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

// Transfers to the server whose last records still wait in the client's
// queue when the session ends: the way to the server takes nothing while
// the gate is shut.
class AtTheSessionsEnd : public FromServer {
 protected:
  void SetUp() override {
    FromServer::SetUp();
    VeloxProfile().prepareUpstream = [gate = gate_](TunnelContext& context) {
      context.UpstreamClient->SetIoHandler(std::make_unique<GatedWrites>(gate));
    };
  }

  // The program connects anew and the server asks for a file of 100,000
  // bytes as "D:\\" + name (transfer id_, a new one) with the gate shut;
  // once every record of it waits in the client's queue (the pass that logs
  // its initiate line queues them all), the program ends (unless told not
  // to: it stays connected and silent), and the session ends.
  void EndTheSessionWhileATransferWaits(const std::string& name, bool programEnds = true) {
    const std::string source = home_.write("up/" + name, Bytes(100000, 7));
    *gate_ = true;
    program_.reset();
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return VeloxServer()->ConnectionCount() == 0; }));
    program_ = OpenedRaw(server_, port_);
    *gate_ = false;
    const std::string initiateLine = "Initiate FT to Server: D:/" + name;
    const size_t initiated = LogCount(initiateLine);
    server_.Send(FileRequest(Wire(source), "D:\\" + name, ++id_));
    ASSERT_TRUE(WaitForLog(initiateLine, initiated + 1));
    if (programEnds) program_.reset();
    Stop_Velox_TCP_Client_Server(nullptr, "1");
  }
  // Every record of the transfer has reached the server.
  bool Arrived() const { return Collect(server_.Records(), id_).complete; }

  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(true);
  int64_t id_ = 0xB20000000;
};

}  // namespace

// The session ends while the last records of a transfer to the server still
// wait. Once the program's end was seen, they go with the server's end,
// and the log tells how the transfer ended: done once the server has taken
// them, stopped when that end is cut before. A program still connected
// and silent has not ended its stream: the server's end is cut at once,
// and the transfer with it.
TEST_F(AtTheSessionsEnd, ATransferWhoseLastRecordsGoWithTheSessionsEndTellsHowItEnded) {
  using End = VeloxTestServer::StreamEnd;
  const struct {
    const char* name;
    bool programEnds;
    bool takes;  // the server's way takes the records once the session has ended
    End end;     // how the server's stream from the client ends
    const char* line;
  } cases[] = {{"the records leave", true, true, End::Orderly, "Done Filetransfer to Server: D:/last.bin"},
               {"the end is cut before they leave", true, false, End::Reset,
                "Stopped FileTransfer to Server: last.bin"},
               {"the program is still there", false, true, End::Reset, "Stopped FileTransfer to Server: last.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(EndTheSessionWhileATransferWaits("last.bin", c.programEnds));
    if (c.takes) *gate_ = true;
    EXPECT_EQ(FinishTunnelEnds(c.takes ? kxtest::kLongWaitMs : 300), c.takes);
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return server_.ClientEnd() == c.end; }));
    EXPECT_EQ(Arrived(), c.end == End::Orderly);
    // Said once, in the tunnel's log or, once that has closed, for the main log.
    size_t said = 0;
    for (const TunnelEndLine& line : TakeTunnelEndLines()) said += line.text == std::string("Velox: ") + c.line;
    said += LogCount(c.line);
    EXPECT_EQ(said, 1u);
    port_ = StartTunnel(server_.Port());
  }
  EXPECT_EQ(LogCount("Done Filetransfer to Server"), 0u);  // none in the last log but the first case's
}

// The next session starts (a new tunnel log) before the end that the last
// session left tells how its transfer ended: the line goes to the main log
// with the tunnel's prefix, never into the new session's log.
TEST_F(AtTheSessionsEnd, AnEndCarriedFromASessionTellsTheMainLogNotTheNextSession) {
  const struct {
    const char* name;
    bool takes;  // the server's way takes the records; otherwise the server resets
    TunnelLineLevel level;
    const char* line;
  } cases[] = {{"the records leave", true, TunnelLineLevel::Info, "Done Filetransfer to Server: D:/next.bin"},
               {"the server resets", false, TunnelLineLevel::Error, "Stopped FileTransfer to Server: next.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(EndTheSessionWhileATransferWaits("next.bin"));
    // Only that end is left to carry (an earlier one may still be ending).
    ASSERT_TRUE(VeloxTestServer::WaitFor(
        [] { return platform::ProgramCloser().Count(platform::DeliveryKind::Outgoing) == 1; }));
    TakeTunnelEndLines();
    port_ = StartTunnel(server_.Port());  // the next session, with a tunnel log of its own
    const size_t inTheNewLog = LogCount(c.line);
    if (c.takes) {
      *gate_ = true;
      EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return Arrived(); }));
    } else {
      server_.Reset();
    }
    EXPECT_TRUE(FinishTunnelEnds(kxtest::kLongWaitMs));
    EXPECT_EQ(LogCount(c.line), inTheNewLog);
    const std::vector<TunnelEndLine> lines = TakeTunnelEndLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, std::string("Velox: ") + c.line);
  }
}

TEST_F(FromServer, PauseCancelAndTheSizeLimitOfRequests) {
  const std::string h = home_.path();
  const std::string source = home_.write("up/big.bin", Bytes(kChunk + 1, 9));
  // Paused: the request is queued but nothing is sent; the server cancels it.
  SendAndSettle({kxtest::RecordBytes(Plain(0x50)), FileRequest(Wire(source), "D:\\a.bin", 0x900000001)});
  EXPECT_EQ(server_.CountRecords("r00B"), 0u);
  SendAndSettle({CancelBytes("r017", 0x900000001), kxtest::RecordBytes(Plain(0x60))});
  ASSERT_TRUE(WaitForLog("Clean Up [CtoS]"));
  EXPECT_TRUE(WaitForLog("About to Cancel File [CtoS]: D:/a.bin"));
  EXPECT_EQ(server_.CountRecords("r00B"), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(GetFTQueueSendDir()));

  // Paused and continued: sent whole.
  SendAndSettle({kxtest::RecordBytes(Plain(0x50)), FileRequest(Wire(source), "D:\\b.bin", 0x900000002)});
  EXPECT_EQ(server_.CountRecords("r00B"), 0u);
  server_.Send(kxtest::RecordBytes(Plain(0x60)));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Collect(server_.Records(), 0x900000002).complete; }));

  // Over the limit of 10 kB: refused with its reason and r021.
  auto limit = NewRecord<type_record_RDPEncap_FT_MaxSizeInfo>("r024");
  limit.RecordSize = 11;
  limit.MaxSize = 10;
  limit.Unit = 0;
  SendAndSettle({kxtest::RecordBytes(limit), FileRequest(Wire(source), "D:\\c.bin", 0x900000003)});
  ASSERT_FALSE(Texts(7).empty());
  EXPECT_EQ(Texts(7).back(), kxtest::AsReplied("Request FileTransfer from Server for File: " + source +
                                               "\r\nwhich failed: File to big: 15521 > 10240 [TAnZ12]"));
  EXPECT_EQ(Cancels("r021"), std::vector<int64_t>{0x900000003});

  // A key file, a dot folder and a missing file are never read.
  home_.write(".ssh/id_rsa", "PRIVATE KEY");
  home_.write("certs/client.key", "KEY");
  SendAndSettle({FileRequest(Wire(h + "/.ssh/id_rsa"), "D:\\k", 0x900000004),
                 FileRequest("%<ipcHomeFolder>%\\.ssh\\id_rsa", "D:\\k", 0x900000005),
                 FileRequest(Wire(h + "/up/../.ssh/id_rsa"), "D:\\k", 0x900000006),
                 FileRequest(Wire(h + "/missing.bin"), "D:\\k", 0x900000007)});
  const auto texts = Texts(7);
  ASSERT_GE(texts.size(), 5u);
  for (size_t i = texts.size() - 4; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].substr(0, 55), "Request FileTransfer from Server for non-existing File:") << texts[i];
  }
  EXPECT_EQ(Collect(server_.Records(), 0x900000004).started, false);
  EXPECT_EQ(server_.CountRecords("r00B"), 1u);
}

// ---- full tables, a receiving side that cannot write, copy or zip

namespace {

std::vector<int64_t> RecordIds(const std::vector<std::string>& records, std::string_view code) {
  std::vector<int64_t> out;
  for (const std::string& rec : records) {
    if (rec.compare(0, 4, code) != 0) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(rec.data());
    const int64_t id =
        code == "r00B" ? ReadRecord<Start>(bytes).Details.TransferId : ReadRecord<Payload>(bytes).PayLoad.TransferId;
    out.push_back(id);
  }
  return out;
}

}  // namespace

// Fifty transfers from the server fill the table: the 51st gets no slot and
// stores nothing; once slots are freed transfers are taken again.
TEST_F(FromServer, TheFiftyFirstTransferFromTheServerGetsNoSlot) {
  const std::string h = home_.path();
  const std::string content = Bytes(2 * kChunk, 21);
  std::vector<std::string> starts;
  for (int i = 1; i <= 50; ++i) {
    starts.push_back(StartBytes({content, Wire(h + "/open" + std::to_string(i) + ".bin"), 0xB00000000 + i}, content));
  }
  SendAndSettle(starts);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(recv_), {}), 50);

  Sent extra{content, Wire(h + "/extra.bin"), 0xB00000051};
  std::vector<std::string> records{StartBytes(extra, content)};
  for (const auto& r : PayloadBytes(extra.id, content)) records.push_back(r);
  SendAndSettle(records);
  EXPECT_EQ(LogCount("Can not allocate Velox fileaction [f-StoC]"), 1u);
  EXPECT_FALSE(FileExists(h + "/extra.bin"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(recv_), {}), 50);

  // The server cancels them all: the slots and their receive files go.
  std::vector<std::string> cancels;
  for (int i = 1; i <= 50; ++i) cancels.push_back(CancelBytes("r00C", 0xB00000000 + i));
  SendAndSettle(cancels);
  ASSERT_TRUE(WaitForLog("Clean Up [StoC]", 50));
  EXPECT_TRUE(ReceiveFolderEmpty());
  Transfer({content, Wire(h + "/after.bin"), 0xB00000052});
  EXPECT_EQ(ReadFile(h + "/after.bin"), content);
}

// Fifty requested files wait while transfer is paused; the 51st request is
// refused with its reason and r021, and leaves no temporary file. Continued,
// the fifty go out side by side: each start record with its first chunk, in
// slot order, then one chunk of each unfinished one per round.
TEST_F(FromServer, TheFiftyFirstRequestIsRefusedAndTheFiftyGoSideBySide) {
  const std::string big = Bytes(2 * kChunk, 22);  // zipped: three chunks
  const std::string bigSource = home_.write("up/wanted.bin", big);
  const std::string smallSource = home_.write("up/small.bin", "one chunk");
  std::vector<std::string> requests{kxtest::RecordBytes(Plain(0x50))};
  for (int i = 1; i <= 50; ++i) {
    requests.push_back(FileRequest(Wire(i <= 2 ? bigSource : smallSource), "D:\\w.bin", 0xC00000000 + i));
  }
  SendAndSettle(requests);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(GetFTQueueSendDir()), {}), 50);

  SendAndSettle({FileRequest(Wire(smallSource), "D:\\w.bin", 0xC00000051)});
  ASSERT_FALSE(Texts(7).empty());
  EXPECT_EQ(Texts(7).back(), kxtest::AsReplied("Request FileTransfer from Server for File: " + smallSource +
                                               "\r\nwhich failed: Can not allocate Velox fileaction [d-CtoS]"));
  EXPECT_EQ(Cancels("r021"), std::vector<int64_t>{0xC00000051});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(GetFTQueueSendDir()), {}), 50);
  EXPECT_EQ(server_.CountRecords("r00B"), 0u);

  server_.Send(kxtest::RecordBytes(Plain(0x60)));
  ASSERT_TRUE(WaitForLog("Clean Up [CtoS]", 50));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return server_.CountRecords("r00D") >= 54; }));
  const auto records = server_.Records();
  for (int i = 1; i <= 50; ++i) {
    const Received got = Collect(records, 0xC00000000 + i);
    ASSERT_TRUE(got.complete) << i;
    EXPECT_TRUE(i <= 2 ? Unzipped(got.data) == big : got.data == "one chunk") << i;
  }
  std::vector<std::string> order;  // code and id of each transfer record, as sent
  for (const std::string& rec : records) {
    for (const char* code : {"r00B", "r00D"}) {
      if (rec.compare(0, 4, code) == 0) order.push_back(code[3] + std::to_string(RecordIds({rec}, code)[0] & 0xFF));
    }
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 50; ++i) {
    expected.push_back("B" + std::to_string(i));
    expected.push_back("D" + std::to_string(i));
  }
  for (const char* next : {"D1", "D2", "D1", "D2"}) expected.push_back(next);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(std::filesystem::is_empty(GetFTQueueSendDir()));
}

// A receive file that cannot grow: the transfer stops with the error text
// (command 7, "FWC") and r020, nothing reaches the target, and the next
// transfer goes through.
TEST_F(FromServer, AFailedWriteStopsTheTransferWithR020) {
  const std::string h = home_.path();
  const std::string content = Bytes(8 * kChunk, 23);
  Sent s{content, Wire(h + "/big.bin"), 0xD00000001};
  {
    kxtest::FileSizeLimit limit(3 * kChunk);
    server_.Send(StartBytes(s, content));
    SendAndSettle(PayloadBytes(s.id, content));
    ASSERT_TRUE(WaitForLog("Clean Up [StoC]"));
  }
  EXPECT_EQ(Cancels("r020"), std::vector<int64_t>{s.id});
  ASSERT_FALSE(Texts(7).empty());
  EXPECT_EQ(Texts(7).back(), "Stopped FileTransfer from Server because of Error: big.bin\r\n" + OsErrorText(static_cast<uint32_t>(EFBIG)));
  EXPECT_TRUE(WaitForLog("Can not write data: " + OsErrorText(static_cast<uint32_t>(EFBIG))));
  EXPECT_FALSE(FileExists(h + "/big.bin"));
  EXPECT_TRUE(ReceiveFolderEmpty());
  // The rest of its records were dropped silently.
  EXPECT_EQ(LogCount("Can not find Velox fileaction"), 0u);

  Transfer({"small", Wire(h + "/small.txt"), 0xD00000002});
  EXPECT_EQ(ReadFile(h + "/small.txt"), "small");
}

TEST(CopyAndZip, CopiedUpToOneChunkAndFromOneHundredMebibytesZippedBetween) {
  const struct {
    int64_t size;
    bool asItIs;
  } sizes[] = {{0, true}, {15520, true}, {15521, false}, {104857599, false}, {104857600, true}, {int64_t{1} << 40, true}};
  for (const auto& c : sizes) EXPECT_EQ(SentAsItIs(c.size), c.asItIs) << c.size;

  TempDir dir;
  const std::string folder = dir.path() + "/send";
  const std::string privateRoot = dir.path() + "/tmp";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(privateRoot);
  for (size_t size : {kChunk, kChunk + 1}) {
    const std::string content = Bytes(size, 31);
    const std::string source = dir.write("f" + std::to_string(size), content);
    int error = 0;
    const pathpolicy::UniqueFd fd = pathpolicy::OpenFileForReading(source, error);
    const TempCopy copy =
        CopyAndZipToTemp(fd.get(), source, MD5String(content), folder, 0xE0 + size, false, 1, 2, privateRoot);
    ASSERT_EQ(copy.result, "OK") << copy.messages;
    EXPECT_EQ(copy.zipped, size > kChunk);
    if (copy.zipped) {
      // The archive holds the file under the source's name.
      EXPECT_EQ(kxtest::UnzippedEntry(copy.file, "f" + std::to_string(size)), content);
    } else {
      EXPECT_EQ(ReadFile(copy.file), content);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(privateRoot));

  // The limit comes before any copy: a sparse file one byte over 10 MB.
  const std::string big = dir.file("big.bin");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 10485761), 0);
  ::close(fd);
  int error = 0;
  const pathpolicy::UniqueFd bigFd = pathpolicy::OpenFileForReading(big, error);
  const TempCopy refused = CopyAndZipToTemp(bigFd.get(), big, TMDDigest{}, folder, 0xEE, false, 10, 1, privateRoot);
  EXPECT_EQ(refused.result, "File to big: 10485761 > 10485760 [TAnZ12]");
  EXPECT_EQ(refused.file, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

// ---- homes reached through links, links swapped in, the application data folder

namespace {

// The homes of the tables: a plain folder, and one reached through a linked
// parent folder (as where /home is a link or homes sit behind automount
// links). The temporary folder lies in the home.
enum class HomeKind { kPlain, kBehindLinkedParent };

class HomeTable : public FromServer {
 protected:
  virtual HomeKind Kind() const = 0;
  // Links and files the tunnel must find when it starts.
  virtual void BeforeTunnel() {}

  void PrepareHome() override {
    home = home_.path();
    if (Kind() == HomeKind::kBehindLinkedParent) {
      std::filesystem::create_directories(home_.path() + "/var/home");
      std::filesystem::create_directory_symlink(home_.path() + "/var", home_.path() + "/varlink");
      home = home_.path() + "/varlink/home";
      setenv("HOME", home.c_str(), 1);
    }
    app = home + "/rdpAppDir";
    std::filesystem::create_directories(app);
    BeforeTunnel();
    if (!std::filesystem::exists(home + "/tmp")) std::filesystem::create_directory(home + "/tmp");
    setenv("TMP", (home + "/tmp").c_str(), 1);  // the fixture gives TMP back
  }

  // What the server got of every transfer from the client.
  std::vector<std::string> DataSent() const {
    std::vector<std::string> out;
    for (const auto& t : server_.TransfersFromClient()) out.push_back(t.data);
    return out;
  }
  static std::string FolderCommand(uint32_t command, const std::string& a, const std::string& b = {}) {
    R015 r = Plain(command);
    if (command == 0x20) {
      PutFileName(r.Body.FileName, a);
    } else {
      PutFileName(r.Body.TwoNames.From, a);
      PutFileName(r.Body.TwoNames.To, b);
    }
    return kxtest::RecordBytes(r);
  }
  // Writes a file below the home (folders made on the way).
  std::string WriteInHome(const std::string& name, const std::string& content) const {
    return home_.write(home == home_.path() ? name : home.substr(home_.path().size() + 1) + "/" + name, content);
  }
  std::string FileStart(const Sent& s) const {
    std::string out = StartBytes(s, s.content);
    for (const auto& r : PayloadBytes(s.id, s.content)) out += r;
    return out;
  }

  std::string home;  // as HOME names it
  std::string app;   // the application data folder, as named
  TempDir outside;   // made before the temporary folder moves into the home
};

class ServerPaths : public HomeTable, public ::testing::WithParamInterface<HomeKind> {
 protected:
  HomeKind Kind() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Homes, ServerPaths, ::testing::Values(HomeKind::kPlain, HomeKind::kBehindLinkedParent));

}  // namespace

// Files, print jobs, packed files, requested files and listings all work in
// either home; a listing names the folder as the server asked for it, not
// where a link inside the home leads.
TEST_P(ServerPaths, EveryServiceWorksAndListingsNameTheFolderAsAsked) {
  const std::string h = home;
  WriteInHome("realsub/inner.txt", "inner");
  std::filesystem::create_directory_symlink("realsub", h + "/insidelink");
  Transfer({"plain", Wire(h + "/in/plain.txt"), 0x1100000001});
  const std::string packed = Bytes(3 * kChunk, 41);
  Transfer({packed, "%<ipcHomeFolder>%\\in\\packed.bin", 0x1100000002, 1, true});
  VeloxServer()->ClientFeatures = 0xC;
  Transfer({"%!PS", "%ipcPrintFileFolder%\\job.ps", 0x1100000003, 0x21});
  EXPECT_EQ(ReadFile(h + "/in/plain.txt"), "plain");
  EXPECT_EQ(ReadFile(h + "/in/packed.bin"), packed);
  EXPECT_EQ(ReadFile(h + "/" + GetPrintFilesFolderName() + "/job.ps"), "%!PS");

  server_.Send(FileRequest(Wire(h + "/insidelink/inner.txt"), "D:\\inner.txt", 0x1100000004));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Collect(server_.Records(), 0x1100000004).complete; }));
  EXPECT_EQ(Collect(server_.Records(), 0x1100000004).data, "inner");

  server_.Send(kxtest::ListingRequestBytes(Wire(h + "/insidelink"), kListResetWatch));
  server_.Send(kxtest::ListingRequestBytes("%<ipcHomeFolder>%", kListResetWatch));
  // Listings are told by their paths: the first folder's reset watch may
  // list it once more before the second request.
  auto listingsOf = [&](const std::string& folder) { return kxtest::ListingsAt(server_, Wire(folder)); };
  ASSERT_TRUE(
      VeloxTestServer::WaitFor([&] { return !listingsOf(h + "/insidelink").empty() && !listingsOf(h).empty(); }));
  const auto listings = listingsOf(h + "/insidelink");
  const kxtest::Listing linked = kxtest::DecodeListing(listings[0].data);
  ASSERT_EQ(linked.entries.size(), 1u);
  EXPECT_EQ(linked.entries[0].name, "inner.txt");
  EXPECT_EQ(listings[0].target.substr(GetFolderListingPrefix().size() + 1, 32),
            MD5Print(MD5String(Wire(h + "/insidelink"))));
  EXPECT_EQ(LogCount("Can not"), 0u);
  EXPECT_EQ(LogCount("does not exist"), 0u);
  EXPECT_EQ(LogCount("Create Listing"), 0u);
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// A local program swaps a folder of the home with a link to a folder outside
// while the server asks for a file in it again and again: no answer ever
// carries the file outside.
TEST_P(ServerPaths, AFolderSwappedForALinkNeverYieldsTheFileOutside) {
  const std::string h = home;
  outside.write("f.txt", "OUTSIDE");
  WriteInHome("rd/f.txt", "INSIDE");
  std::filesystem::create_directory_symlink(outside.path(), h + "/rdlink");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (h + "/rd").c_str(), AT_FDCWD, (h + "/rdlink").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  constexpr int kBatches = 10;
  constexpr int kBatch = 40;  // fewer than the 50 slots
  int64_t id = 0x1200000000;
  size_t asked = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> requests;
    for (int i = 0; i < kBatch; ++i) requests.push_back(FileRequest("%<ipcHomeFolder>%\\rd\\f.txt", "D:\\f.txt", ++id));
    asked += kBatch;
    SendAndSettle(requests);
    // Each request ends as a whole transfer or as an error reply.
    ASSERT_TRUE(VeloxTestServer::WaitFor([&] {
      size_t complete = 0;
      for (const auto& t : server_.TransfersFromClient()) complete += t.complete ? 1 : 0;
      return complete + Texts(7).size() >= asked;
    }));
  }
  stop = true;
  swapper.join();
  if (std::filesystem::is_symlink(h + "/rd")) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (h + "/rd").c_str(), AT_FDCWD, (h + "/rdlink").c_str(), RENAME_EXCHANGE), 0);
  }
  EXPECT_GT(swaps.load(), 0);
  size_t inside = 0;
  for (const std::string& data : DataSent()) {
    EXPECT_EQ(data, "INSIDE");
    inside += data == "INSIDE" ? 1 : 0;
  }
  EXPECT_GT(inside, 0u);  // the race did not refuse everything
}

// The application data folder holds what the client itself reads: the
// server neither reads it (only the work files) nor writes, makes or moves
// it; a bare target name still lands in the folder.
TEST_P(ServerPaths, TheApplicationDataFolderKeepsTheClientsOwnFiles) {
  const std::string own[] = {GetFarmRdpFileName(), "qor.ini", "t.rdp", GetMainLogFileName(),
                             GetFarmListV001C003FileName(), "icons/a.png", "conn/x.rdp"};
  for (const std::string& n : own) WriteInHome("rdpAppDir/" + n, "password 51:b:0102 " + n);
  const std::string work = GetFolderListingPrefix() + ".0123.qor";
  WriteInHome("rdpAppDir/" + work, "WORK");
  WriteInHome("docs/evil.rdp", "qor_CustomRDPoptions:s:/drive:all,/");
  const auto before = std::filesystem::last_write_time(app + "/" + GetFarmRdpFileName());

  // Reads: refused but for the work file.
  std::vector<std::string> records;
  int64_t id = 0x1300000000;
  for (const std::string& n : own) records.push_back(FileRequest(Wire(app + "/" + n), "D:\\x", ++id));
  records.push_back(FileRequest(Wire(app + "/" + work), "D:\\w", ++id));
  SendAndSettle(records);
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Collect(server_.Records(), id).complete; }));
  EXPECT_EQ(DataSent(), std::vector<std::string>{"WORK"});
  EXPECT_EQ(Texts(7).size(), std::size(own));

  // Writes, folders and moves onto them: refused, nothing changes.
  const std::string targets[] = {"work.rdp", Wire(app + "/" + GetFarmRdpFileName()), "sub\\Other.RDP",
                                 "new.ini", "x.log", "icons\\b.png", "certs\\qorServer_ALL.crt",
                                 "b." + GetFarmListV001C001FileName()};
  records.clear();
  for (const std::string& t : targets) records.push_back(FileStart({"qor_CustomRDPoptions:s:/drive:all,/", t, ++id}));
  records.push_back(FolderCommand(0x20, Wire(app + "/made.rdp")));
  records.push_back(FolderCommand(0x20, Wire(app + "/Icons")));
  records.push_back(FolderCommand(0x30, Wire(home + "/docs/evil.rdp"), Wire(app + "/" + GetFarmRdpFileName())));
  records.push_back(FolderCommand(0x30, Wire(home + "/docs/evil.rdp"), Wire(app + "/conn/y.rdp")));
  records.push_back(FolderCommand(0x30, Wire(app + "/t.rdp"), Wire(home + "/docs/t.rdp")));
  SendAndSettle(records);
  EXPECT_EQ(Cancels("r018").size(), std::size(targets));
  for (const std::string& n : own) EXPECT_EQ(ReadFile(app + "/" + n), "password 51:b:0102 " + n) << n;
  EXPECT_EQ(std::filesystem::last_write_time(app + "/" + GetFarmRdpFileName()), before);
  for (const char* n : {"work.rdp", "sub", "new.ini", "x.log", "icons/b.png", "made.rdp", "Icons", "conn/y.rdp"})
    EXPECT_FALSE(FileExists(app + "/" + n)) << n;
  EXPECT_FALSE(FileExists(home + "/docs/t.rdp"));
  EXPECT_TRUE(FileExists(home + "/docs/evil.rdp"));

  // A bare name and a work file land in the folder as before.
  Transfer({"report", "report.pdf", ++id});
  Transfer({"listing", "C:\\x\\" + work, ++id});
  EXPECT_EQ(ReadFile(app + "/report.pdf"), "report");
  EXPECT_EQ(ReadFile(app + "/" + work), "listing");
}

// A target with "/" separators is a work file only when the work-file name
// is all of it: with "\" it goes to the application data folder, with "/"
// where it names.
TEST_P(ServerPaths, OnlyBackslashesSeparateAWorkFileName) {
  const std::string name = GetFolderListingPrefix() + ".x.qor";
  Transfer({"slashes", "%<ipcHomeFolder>%/sub/" + name, 0x1400000001});
  Transfer({"backslashes", "%<ipcHomeFolder>%\\sub2\\" + name, 0x1400000002});
  EXPECT_EQ(ReadFile(home + "/sub/" + name), "slashes");
  EXPECT_EQ(ReadFile(app + "/" + name), "backslashes");
  EXPECT_FALSE(FileExists(home + "/sub2"));
}

// The clean-up removes a transfer's own file from the folder it opened, also
// when a link has been put in that folder's place meanwhile: the receive
// file after a cancel or the end of the connection, the copy for the server
// after a cancel. A file of the same name where the link leads stays.
TEST_P(ServerPaths, CleanUpRemovesTheTransfersOwnFileWhereverALinkPoints) {
  const std::string send = app + "/FTQueueSend";
  const std::string source = WriteInHome("up/big.bin", Bytes(kChunk + 1, 9));
  enum class End { kCancelReceive, kCancelSend, kConnectionEnds };
  int64_t id = 0x1500000000;
  for (End end : {End::kCancelReceive, End::kCancelSend, End::kConnectionEnds}) {
    const std::string folder = end == End::kCancelSend ? send : recv_;
    ++id;
    const std::string content = Bytes(3 * kChunk, 5);
    if (end == End::kCancelSend) {
      SendAndSettle({kxtest::RecordBytes(Plain(0x50)), FileRequest(Wire(source), "D:\\a.bin", id)});
    } else {
      Sent s{content, Wire(home + "/r" + std::to_string(id) + ".bin"), id};
      server_.Send(StartBytes(s, content));
      SendAndSettle({PayloadBytes(id, content)[0]});
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    ASSERT_EQ(names.size(), 1u);
    const std::string decoy = outside.write("decoy" + std::to_string(id) + "/" + names[0], "DECOY");
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
    std::filesystem::create_directory_symlink(decoy.substr(0, decoy.rfind('/')), folder);
    if (end == End::kConnectionEnds) {
      server_.Close();
      EXPECT_TRUE(program_->SeesTheEnd());
    } else {
      const bool receive = end == End::kCancelReceive;
      server_.Send(CancelBytes(receive ? "r00C" : "r017", id));
      EXPECT_TRUE(WaitForLog(receive ? "Clean Up [StoC]" : "Clean Up [CtoS]"));
    }
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return std::filesystem::is_empty(folder + ".away"); })) << folder;
    EXPECT_EQ(ReadFile(decoy), "DECOY");
    std::filesystem::remove(folder);
    ASSERT_EQ(::rename((folder + ".away").c_str(), folder.c_str()), 0);
  }
}

// ---- transfer, print and temporary folders that are links

namespace {

enum class LinkedFolder { kReceive, kSend, kPrint, kTemp };

class LinkedFolders : public HomeTable, public ::testing::WithParamInterface<std::tuple<HomeKind, LinkedFolder>> {
 protected:
  HomeKind Kind() const override { return std::get<0>(GetParam()); }
  void BeforeTunnel() override {
    switch (std::get<1>(GetParam())) {
      case LinkedFolder::kReceive: linked = app + "/FTQueueRecv"; break;
      case LinkedFolder::kSend: linked = app + "/FTQueueSend"; break;
      case LinkedFolder::kPrint: linked = home + "/" + GetPrintFilesFolderName(); break;
      case LinkedFolder::kTemp: linked = home + "/tmp"; break;
    }
    outside.write("secret.txt", "SECRET");
    std::filesystem::create_directory_symlink(outside.path(), linked);
  }

  std::string linked;
};

INSTANTIATE_TEST_SUITE_P(
    Folders, LinkedFolders,
    ::testing::Combine(::testing::Values(HomeKind::kPlain, HomeKind::kBehindLinkedParent),
                       ::testing::Values(LinkedFolder::kReceive, LinkedFolder::kSend, LinkedFolder::kPrint,
                                         LinkedFolder::kTemp)));

}  // namespace

// Such a folder is refused with a line in the log, and neither it nor where
// it leads becomes a folder the server may write, create in, move from or
// read.
TEST_P(LinkedFolders, AreNotUsedAndOpenNothing) {
  EXPECT_TRUE(WaitForLog("Refused to use a folder that is a link: " + linked));
  VeloxServer()->ClientFeatures = 0xC;
  int64_t id = 0x1600000000;
  SendAndSettle({FileStart({"planted", Wire(linked + "/planted.txt"), ++id}),
          FileStart({"%!PS", "%ipcPrintFileFolder%\\job.ps", ++id, 0x21}),
          FolderCommand(0x20, Wire(linked + "/made")),
          FolderCommand(0x30, Wire(linked + "/secret.txt"), Wire(home + "/moved.txt")),
          FileRequest(Wire(linked + "/secret.txt"), "D:\\s", ++id),
          kxtest::ListingRequestBytes(Wire(linked), kListResetWatch)});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile(outside.path() + "/secret.txt"), "SECRET");
  EXPECT_FALSE(FileExists(home + "/moved.txt"));
  for (const std::string& data : DataSent()) EXPECT_EQ(data.find("SECRET"), std::string::npos);
  // Without a receive folder the server hears that the print job did not
  // come (the file for the link was declined with r018 before).
  if (std::get<1>(GetParam()) == LinkedFolder::kReceive) {
    EXPECT_EQ(Cancels("r020"), std::vector<int64_t>{0x1600000002});
  }
  // Without a temporary folder nothing is packed anywhere else.
  if (std::get<1>(GetParam()) == LinkedFolder::kTemp) {
    const std::string source = WriteInHome("up/packed.bin", Bytes(kChunk + 1, 3));
    SendAndSettle({FileRequest(Wire(source), "D:\\p", ++id)});
    ASSERT_FALSE(Texts(7).empty());
    const std::string failed = "Can not copy / create tempfile: " + OsErrorText(ENOENT) + " [TAnZ4]";
    EXPECT_EQ(Texts(7).back(),
              kxtest::AsReplied("Request FileTransfer from Server for File: " + source + "\r\nwhich failed: " + failed));
    EXPECT_TRUE(WaitForLog(failed));
    EXPECT_FALSE(Collect(server_.Records(), id).started);
  }
}
