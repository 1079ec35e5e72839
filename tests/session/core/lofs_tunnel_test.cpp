// The local file service's delete request from end to end: the test Velox
// server sends a command file, the tunnel finds and checks it and hands it
// over, the delete request (the work timer's part, here with a scripted
// question window) moves the files to the Trash, and the tunnel sends the
// result back to the server and removes the command file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/lofs_files.h"
#include "fixtures/program_state.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "session/core/delete_request.h"
#include "velox/handoff.h"
#include "velox/transfers.h"
#include "velox/tunnel_fixture.h"

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;
using kxtest::CommandBody;
using kxtest::CommandHeader;
using kxtest::FileExists;
using kxtest::PlayDeleteRequest;
using kxtest::VeloxTestServer;

class LoFSTunnel : public kxtest::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    trash_ = kxtest::MakeTrash(home_.path(), state_);
    port_ = StartTunnel(server_.Port());
    program_ = OpenedRaw(server_, port_);
    // The connection's first outgoing work (it removes old command files)
    // is over once the first scan for command files has run.
    ASSERT_TRUE(VeloxTestServer::WaitFor([] { return LoFSLastScanMs() != 0; }));
  }
  void TearDown() override {
    program_.reset();
    TunnelFixture::TearDown();
    DeleteFilesAnswer = 0;
    ResetDeleteFilesAnswer();
  }

  // The server sends a command file under a bare work-file name.
  void SendCommandFile(const std::string& name, const std::string& content) {
    auto start = NewRecord<type_record_RDPEncap_Tell_RDPServer_StartOfFileTransfer>("r00B");
    type_VeloxFile_details& d = start.Details;
    PutFileName(d.FileName, "C:\\srv\\" + name);
    PutFileName(d.TargetName, name);
    d.FileSize = static_cast<int64_t>(content.size());
    d.TransferSize = d.FileSize;
    d.TransferId = ++id_;
    d.State = 1;
    d.FileStamp = {2022, 1, 2, 3, 4, 5, 0};
    d.Checksum = MD5String(content);
    auto payload = NewRecord<type_record_RDPEncap_Tell_RDPServer_FileTransferPayLoad>("r00D");
    payload.PayLoad.TransferId = id_;
    payload.PayLoad.TransferSize = d.TransferSize;
    payload.PayLoad.EndOffset = d.TransferSize;
    std::memcpy(payload.PayLoad.Data, content.data(), content.size());
    server_.Send(kxtest::RecordBytes(start) + kxtest::RecordBytes(payload));
  }

  std::vector<std::string> Texts(uint32_t command) const {
    std::vector<std::string> out;
    for (const std::string& rec : server_.Records()) {
      if (rec.compare(0, 4, "r015") != 0 || rec.size() != sizeof(R015)) continue;
      const R015 r = ReadRecord<R015>(reinterpret_cast<const uint8_t*>(rec.data()));
      if (r.Command == command) out.push_back(PunyDecodeUtf8(GetText(r.Body.Message)));
    }
    return out;
  }

  std::string AppFile(const std::string& name) const { return GetAppDataDir() + "/" + name; }

  kxtest::ProgramState state_;
  std::string trash_;
  VeloxTestServer server_;
  uint16_t port_ = 0;
  std::unique_ptr<kxtest::RawProgram> program_;
  int64_t id_ = 0x700000000;
};

TEST_F(LoFSTunnel, FilesGoToTheTrashWhenTheUserSaysYes) {
  const std::vector<std::string> files = {home_.write("docs/a.txt", "a"), home_.write("docs/b.txt", "b")};
  SendCommandFile("qor_lofs_rdpft1.qor", CommandHeader() + CommandBody(files));
  ASSERT_TRUE(PlayDeleteRequest({6}));
  for (const std::string& f : files) EXPECT_FALSE(FileExists(f)) << f;
  EXPECT_EQ(kxtest::TrashFileCount(trash_), 2);
  // Done: nothing to tell the server, and the command file is gone.
  EXPECT_FALSE(FileExists(AppFile("qor_lofs_rdpft1.qor")));
  EXPECT_TRUE(Texts(6).empty());
  EXPECT_TRUE(Texts(7).empty());
  EXPECT_EQ(LoFSCommandFile(), "");
}

TEST_F(LoFSTunnel, DeclinedAndFailedRequestsAreToldToTheServer) {
  const std::string kept = home_.write("docs/kept.txt", "k");
  SendCommandFile("qor_lofs_rdpft2.qor", CommandHeader() + CommandBody({kept}));
  ASSERT_TRUE(PlayDeleteRequest({7}));
  EXPECT_TRUE(FileExists(kept));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Texts(6).size() == 1; }));
  EXPECT_EQ(Texts(6)[0], "Delete Files/Folders cancelled by user");
  EXPECT_TRUE(WaitForLog("|Warning|Delete Files/Folders cancelled by user"));
  EXPECT_FALSE(FileExists(AppFile("qor_lofs_rdpft2.qor")));

  // The Trash fails and the user declines to delete for good: the file
  // stays, and the server hears of it with command 7.
  SendCommandFile("qor_lofs_rdpft3.qor", CommandHeader() + CommandBody({kept}));
  ASSERT_TRUE(PlayDeleteRequest({6, 7}, [](const std::string&, std::string&) { return int32_t{5}; }));
  EXPECT_TRUE(FileExists(kept));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Texts(7).size() == 1; }));
  EXPECT_EQ(Texts(6).size(), 1u);
  const std::string text = Texts(7)[0];
  EXPECT_EQ(text.rfind("Can not Move file [" + kept + "] to Trash: ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nError while deleting Files/Folders:"), std::string::npos) << text;
  EXPECT_TRUE(WaitForLog("|Error|Can not Move file [" + kept + "] to Trash: "));
  EXPECT_FALSE(FileExists(AppFile("qor_lofs_rdpft3.qor")));
}

TEST_F(LoFSTunnel, RefusedHeadersNeverReachTheWorkTimer) {
  const std::string kept = home_.write("docs/kept.txt", "k");
  SendCommandFile("qor_lofs_rdpft4.qor", CommandHeader(0x41) + CommandBody({kept}));
  const std::string file = AppFile("qor_lofs_rdpft4.qor");
  ASSERT_TRUE(WaitForLog("|Error|Can not process LoFS CommandFile [8]: " + file));
  EXPECT_TRUE(WaitForLog("|Error|00000041"));
  // The tunnel removes the file first, then goes back to idle.
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return !FileExists(file) && LoFSHandoffState() == lofsIdle; }));
  EXPECT_TRUE(FileExists(kept));
  EXPECT_TRUE(Texts(6).empty());
  EXPECT_TRUE(Texts(7).empty());
}

TEST_F(LoFSTunnel, TwoCommandFilesOneAfterTheOther) {
  const std::string a = home_.write("docs/a.txt", "a"), b = home_.write("docs/b.txt", "b");
  SendCommandFile("qor_lofs_rdpft5.qor", CommandHeader() + CommandBody({a}));
  SendCommandFile("qor_lofs_rdpft6.qor", CommandHeader() + CommandBody({b}));
  ASSERT_TRUE(VeloxTestServer::WaitFor(
      [&] { return FileExists(AppFile("qor_lofs_rdpft5.qor")) && FileExists(AppFile("qor_lofs_rdpft6.qor")); }));
  ASSERT_TRUE(PlayDeleteRequest({6}));
  ASSERT_TRUE(PlayDeleteRequest({6}));
  EXPECT_FALSE(FileExists(a));
  EXPECT_FALSE(FileExists(b));
  EXPECT_EQ(kxtest::TrashFileCount(trash_), 2);
  EXPECT_FALSE(FileExists(AppFile("qor_lofs_rdpft5.qor")));
  EXPECT_FALSE(FileExists(AppFile("qor_lofs_rdpft6.qor")));
}

}  // namespace
