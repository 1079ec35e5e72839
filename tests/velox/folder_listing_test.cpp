// The local file service's folder listings through the tunnel and the test
// Velox server: the listing file read back with a decoder of its own, the
// folder watch, the keep-alive time-out, the stop, refusals outside the
// home, the clean-up of old work files; and the listing writer on its own.
#include "velox/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "listing_file.h"
#include "server_records.h"
#include "tunnel_fixture.h"
#include "velox/server_commands.h"
#include "velox/transfers.h"
#include "velox/work_files.h"

namespace {

using R015 = type_record_RDPEncap_Tell_RDPServer_ACommand_or_Reply;
using kxtest::FileExists;
using kxtest::ReadFile;
using kxtest::TempDir;
using kxtest::VeloxTestServer;

using Entry = kxtest::ListingEntry;
using kxtest::Listing;
using kxtest::Wire;
using kxtest::DecodeListing;

// ---- a folder to list

struct Item {
  const char* name;
  bool folder;
  const char* content;
  int64_t size;  // expected in the listing
};

// Plain files and folders, names Windows cannot hold (as a file -2, as a
// folder -3), names that need Punycode, and names beginning with ".".
const Item kItems[] = {
    {"a.txt", false, "hello", 5},
    {"empty", false, "", 0},
    {"docs", true, "", -1},
    {".profile", false, "p", 1},
    {".cache", true, "", -1},
    {"CON", false, "c", -2},
    {"aux", true, "", -3},
    {"what?.txt", false, "q", -2},
    {"trailing.", false, "t", -2},
    {"caf\xC3\xA9 \xC3\xBCn\xC3\xAF.txt", false, "\xC3\xBC", 2},
    {"Ordner \xC3\xA4", true, "", -1},
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true, "", -1},
};

constexpr time_t kStampBase = 1562577011;  // 2019-07-08 09:10:11 UTC

// Fills folder with the items, each with its own modification time; the
// listing the server should see, with or without the names beginning with ".".
std::vector<Entry> MakeItems(const std::string& folder, bool dotNames) {
  std::filesystem::create_directories(folder);
  std::vector<Entry> expected;
  time_t t = kStampBase;
  for (const Item& item : kItems) {
    const std::string path = folder + "/" + item.name;
    if (item.folder) {
      std::filesystem::create_directory(path);
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << path;
      EXPECT_EQ(::write(fd, item.content, std::strlen(item.content)), static_cast<ssize_t>(std::strlen(item.content)));
      ::close(fd);
    }
    t += 3661 * 24 + 61;
    const timespec times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    if (item.name[0] == '.' && !dotNames) continue;
    tm parts{};
    gmtime_r(&t, &parts);
    Entry e{PunyEncodeUtf8(item.name), parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
            parts.tm_min,           parts.tm_sec,           0,               item.size};
    expected.push_back(e);
  }
  std::sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return expected;
}

R015 Command(uint32_t command) {
  R015 r = NewRecord<R015>("r015");
  r.RecordSize = 538;
  r.Command = command;
  return r;
}

// ---- through the tunnel

class ListingTunnel : public kxtest::TunnelFixture {
 protected:
  void TearDown() override {
    program_.reset();
    TunnelFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(home_.path() + "2", ec);
  }

  void Open() {
    port_ = StartTunnel(server_.Port());
    program_ = OpenedRaw(server_, port_);
  }

  void Request(const std::string& folder, uint16_t flags = kListResetWatch) {
    server_.Send(kxtest::ListingRequestBytes(folder, flags));
  }

  std::vector<VeloxTestServer::ClientTransfer> Listings() const { return kxtest::ListingsAt(server_); }
  std::vector<VeloxTestServer::ClientTransfer> ListingsOf(const std::string& folder) const {
    return kxtest::ListingsAt(server_, Wire(folder));
  }
  // Waits for the nth listing (1-based) and decodes it.
  Listing NthListing(size_t n) {
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return Listings().size() >= n; })) << n;
    const auto all = Listings();
    if (all.size() < n) return {};
    EXPECT_FALSE(all[n - 1].zipped);
    return DecodeListing(all[n - 1].data);
  }

  std::vector<R015> Replies() const {
    std::vector<R015> out;
    for (const std::string& rec : server_.Records())
      if (rec.compare(0, 4, "r015") == 0 && rec.size() == sizeof(R015))
        out.push_back(ReadRecord<R015>(reinterpret_cast<const uint8_t*>(rec.data())));
    return out;
  }
  // The texts of the replies with the command, in order.
  std::vector<std::string> Texts(uint32_t command) const {
    std::vector<std::string> out;
    for (const R015& r : Replies())
      if (r.Command == command) out.push_back(PunyDecodeUtf8(GetText(r.Body.Message)));
    return out;
  }
  bool WaitForTexts(uint32_t command, size_t n) const {
    return VeloxTestServer::WaitFor([&] { return Texts(command).size() >= n; });
  }

  VeloxTestServer server_;
  uint16_t port_ = 0;
  std::unique_ptr<kxtest::RawProgram> program_;
};

TEST_F(ListingTunnel, ListingHoldsEveryEntryFieldByField) {
  Open();
  const std::string folder = home_.path() + "/list";
  const std::vector<Entry> withoutDots = MakeItems(folder, false);
  const std::vector<Entry> withDots = MakeItems(folder + "2", true);
  // The names that need it are Punycode, plain ASCII on the wire.
  EXPECT_NE(PunyEncodeUtf8(kItems[9].name), kItems[9].name);
  for (const Entry& e : withDots) EXPECT_EQ(e.name.find_first_of("\x80\xff"), std::string::npos);

  Request(Wire(folder), kListResetWatch);
  Request(Wire(folder + "2"), kListResetWatch | kListDotNames);
  // Each reset watch lists its folder once more on the next check, which
  // may come before the second request or after it: listings are told by
  // their paths. The second folder's listing on the check is the last one.
  ASSERT_TRUE(WaitForLog("+TaZ FL-B:" + folder + "2"));
  const size_t queued = LogCount("+TaZ FL-");
  // Every listing arrived and neither a listing file nor its copy stays behind.
  ASSERT_TRUE(WaitForLog("Clean Up [CtoS]", queued));
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return Listings().size() >= queued; }));
  EXPECT_EQ(Listings().size(), queued);
  EXPECT_TRUE(std::filesystem::is_empty(GetFTQueueSendDir()));
  for (const auto& e : std::filesystem::directory_iterator(GetTempDir()))
    EXPECT_NE(e.path().filename().string().rfind(GetFolderListingPrefix(), 0), 0u) << e.path();

  // Each listing of a folder holds its entries, with the names beginning
  // with "." as that folder's request asked.
  const auto first = ListingsOf(folder);
  const auto second = ListingsOf(folder + "2");
  ASSERT_GE(first.size(), 1u);
  EXPECT_LE(first.size(), 2u);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(first.size() + second.size(), queued);
  for (const auto& t : first) {
    const Listing l = DecodeListing(t.data);
    EXPECT_TRUE(l.wellFormed);
    EXPECT_EQ(l.entries, withoutDots);
  }
  for (const auto& t : second) {
    const Listing l = DecodeListing(t.data);
    EXPECT_TRUE(l.wellFormed);
    EXPECT_EQ(l.entries, withDots);
  }

  // The name: the prefix, the MD5 of the wire path, the process id, the id.
  const std::string name = first[0].target;
  const std::regex form(GetFolderListingPrefix() + "\\.([0-9a-f]{32})\\.([0-9]+)\\.[0-9A-F]{8}\\.[0-9A-F]{8}\\.qor");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, form)) << name;
  EXPECT_EQ(m[1].str(), MD5Print(MD5String(Wire(folder))));
  EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
  EXPECT_EQ(LogCount("+TaZ FL-A:"), 2u);
}

TEST_F(ListingTunnel, HomeFolderAndAllDrives) {
  Open();
  // The home folder's tag in any letter case: the home is listed and announced.
  Request("%<IPCHOMEFOLDER>%");
  const Listing home = NthListing(1);
  EXPECT_EQ(home.path, Wire(home_.path()));
  ASSERT_TRUE(WaitForTexts(16, 1));
  EXPECT_EQ(Texts(16), std::vector<std::string>{Wire(home_.path())});
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] {
    for (const R015& r : Replies())
      if (r.Command == 0x70) return true;
    return false;
  }));
  // All drives is the root folder: beyond the home.
  Request("(all drives)");
  ASSERT_TRUE(WaitForTexts(6, 1));
  EXPECT_EQ(Texts(6)[0], kxtest::AsReplied("Received a Request for FileListing beyond my HomeFolder, which is not "
                                           "allowed.\r\n/ < " + home_.path()));
  EXPECT_TRUE(WaitForLog("|Warning|Received: (all drives)"));
}

TEST_F(ListingTunnel, ListingsBeyondTheHomeAreRefused) {
  Open();
  const std::string h = home_.path();
  std::filesystem::create_directories(h + "2/sub");
  std::filesystem::create_directories(h + "/in/deeper");
  std::filesystem::create_directory_symlink("/etc", h + "/in/out");
  std::string upper = h;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  ASSERT_NE(upper, h);
  const std::string beyond[] = {h + "2", h + "2/sub", upper, upper + "/in", h.substr(0, h.size() - 1), "/etc",
                                h + "/in/out", "/"};
  for (const std::string& name : beyond) Request(Wire(name));
  ASSERT_TRUE(WaitForTexts(6, std::size(beyond)));
  const auto refused = Texts(6);
  for (size_t i = 0; i < std::size(beyond); ++i)
    EXPECT_EQ(refused[i], kxtest::AsReplied("Received a Request for FileListing beyond my HomeFolder, which is not "
                                            "allowed.\r\n" + beyond[i] + " < " + h))
        << beyond[i];

  // Missing inside the home, and names that can never be folders.
  const std::string missing[] = {h + "/nothing", h + "/in/../in", h + "/a.txt"};
  home_.write("a.txt", "not a folder");
  for (const std::string& name : missing) Request(Wire(name));
  ASSERT_TRUE(WaitForTexts(7, std::size(missing)));
  for (size_t i = 0; i < std::size(missing); ++i)
    EXPECT_EQ(Texts(7)[i], kxtest::AsReplied("Received a Request for FileListing for a non-existing Folder: \r\n" +
                                             missing[i]));

  // The home and below it are listed (each request's listing is told by
  // its tag; a reset watch brings a fresh listing of its own).
  Request(Wire(h));
  Request(Wire(h + "/in/deeper"));
  ASSERT_TRUE(WaitForLog("+TaZ FL-A:" + h + "/in/deeper"));
  EXPECT_EQ(LogCount("+TaZ FL-A:"), 2u);

  // The server's switch alone changes nothing, and says so; with the user's
  // consent it opens the sibling.
  server_.Send(kxtest::RecordBytes(Command(0x150)));
  Request(Wire(h + "2"));
  ASSERT_TRUE(WaitForTexts(6, std::size(beyond) + 1));
  EXPECT_TRUE(WaitForLog("|Warning|Server allows listings beyond my HomeFolder; ignored without the user's consent"));
  SetAllowListingsBeyondHome(true);
  Request(Wire(h + "2"));
  ASSERT_TRUE(WaitForLog("+TaZ FL-A:" + h + "2"));
  // Switched off by the server again.
  server_.Send(kxtest::RecordBytes(Command(0x160)));
  Request(Wire(h + "2"));
  ASSERT_TRUE(WaitForTexts(6, std::size(beyond) + 2));
  EXPECT_EQ(LogCount("+TaZ FL-A:"), 3u);
}

// Flag 0x8000 resets the watch: the next check lists the folder once more.
// Then only changes bring listings, and a request that keeps the watch
// brings none after its own.
TEST_F(ListingTunnel, AResetWatchListsOnceMoreThenOnlyChangesDo) {
  Open();
  const std::string folder = home_.path() + "/watched";
  const std::string file = home_.write("watched/read.me", "content");
  // Several checks go by (our own listing reads the folder, which changes
  // only its access time).
  auto checks = [&] {
    for (int i = 0; i < 3; ++i) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) (void)e;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
  };
  Request(Wire(folder), kListResetWatch);
  ASSERT_EQ(NthListing(1).entries.size(), 1u);
  ASSERT_EQ(NthListing(2).entries.size(), 1u);
  EXPECT_TRUE(WaitForLog("+TaZ FL-B:" + folder));

  // Reading the file and the folder: no listing follows.
  EXPECT_EQ(ReadFile(file), "content");
  checks();
  EXPECT_EQ(Listings().size(), 2u);
  EXPECT_EQ(LogCount("FL-B:"), 1u);

  // A new file and a removed one: each brings one fresh listing.
  home_.write("watched/new.txt", "new");
  Listing third = NthListing(3);
  ASSERT_EQ(third.entries.size(), 2u);
  EXPECT_EQ(third.entries[0].name, "new.txt");
  std::filesystem::remove(file);
  EXPECT_EQ(NthListing(4).entries.size(), 1u);

  // A request that keeps the watch: its listing, nothing after it.
  Request(Wire(folder), 0);
  NthListing(5);
  checks();
  EXPECT_EQ(Listings().size(), 5u);
  // One that resets it: its listing and one more.
  Request(Wire(folder), kListResetWatch);
  NthListing(7);
  EXPECT_EQ(LogCount("FL-B:"), 4u);

  // Stopped (the tag in another letter case): changes are no longer told.
  Request("%<IpcStopLoFS>%");
  Request(Wire(home_.path() + "/missing"));  // its refusal shows the stop was read
  ASSERT_TRUE(WaitForTexts(7, 1));
  home_.write("watched/after.stop", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Listings().size(), 7u);
}

// A link is listed as what it leads to; one that leads nowhere with no size
// and no time.
TEST_F(ListingTunnel, ALinkThatLeadsNowhereHasNoSizeAndNoTime) {
  Open();
  const std::string folder = home_.path() + "/links";
  home_.write("links/target.txt", "twelve bytes");
  const timespec stamp[2] = {{kStampBase, 0}, {kStampBase, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/target.txt").c_str(), stamp, 0), 0);
  ASSERT_EQ(::symlink("target.txt", (folder + "/good").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/far/away", (folder + "/dangling").c_str()), 0);
  Request(Wire(folder));
  std::vector<Entry> entries = NthListing(1).entries;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const std::vector<Entry> expected = {
      {"dangling", 1970, 1, 1, 0, 0, 0, 0, 0},
      {"good", 2019, 7, 8, 9, 10, 11, 0, 12},
      {"target.txt", 2019, 7, 8, 9, 10, 11, 0, 12},
  };
  EXPECT_EQ(entries, expected);
}

// Folders named like command files (made before the server was refused
// them) do not stop the command-file scan: it steps over them.
TEST_F(ListingTunnel, TheCommandFileScanStepsOverFolders) {
  const std::string app = GetAppDataDir();
  for (int i = 0; i < 20; ++i) std::filesystem::create_directories(app + "/qor_lofs_rdpft_d" + std::to_string(i) + ".qor");
  home_.write("rdpAppDir/qor_tdq_rdpft_old.qor", "old");
  Open();
  // The start-up clean-up has run: it removed the old file and kept the folders.
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return !FileExists(app + "/qor_tdq_rdpft_old.qor"); }));
  EXPECT_TRUE(std::filesystem::is_directory(app + "/qor_lofs_rdpft_d0.qor"));
  // An empty command file that the folder search meets after a folder.
  auto firstMatch = [&] {
    DIR* dir = ::opendir(app.c_str());
    std::string first;
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
      const std::string name = e->d_name;
      if (name.rfind("qor_lofs_rdpft", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".qor") {
        first = name;
        break;
      }
    }
    if (dir) ::closedir(dir);
    return first;
  };
  std::string command;
  for (int i = 0; i < 100 && command.empty(); ++i) {
    const std::string name = "qor_lofs_rdpft" + std::to_string(i) + ".qor";
    const int fd = ::open((app + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    if (firstMatch() != name) command = name;
    else std::filesystem::remove(app + "/" + name);
  }
  ASSERT_FALSE(command.empty());
  EXPECT_TRUE(WaitForLog("Can not process LoFS CommandFile [1]: " + app + "/" + command));
  EXPECT_TRUE(VeloxTestServer::WaitFor([&] { return !FileExists(app + "/" + command); }));
  EXPECT_TRUE(std::filesystem::is_directory(app + "/qor_lofs_rdpft_d0.qor"));
}

TEST_F(ListingTunnel, TenMinutesWithoutARequestEndTheService) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(&clock);
  Open();
  const std::string folder = home_.path() + "/kept";
  home_.write("kept/a", "a");
  // The outgoing work runs when the clock moves.
  auto settle = [&](size_t listings) {
    EXPECT_TRUE(VeloxTestServer::WaitFor([&] {
      clock.Advance(60);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return Listings().size() >= listings;
    }));
  };
  Request(Wire(folder));
  ASSERT_TRUE(WaitForLog("+TaZ FL-A:" + folder));
  const int64_t requested = clock.NowMs();
  settle(2);  // the request's listing and the reset watch's

  // A keep-alive half-way: the ten minutes count from it. The data behind
  // it reaches the program once the tunnel has read it.
  clock.Advance(300000 - (clock.NowMs() - requested));
  Request("%<ipcKALoFS>%");
  server_.Send(kxtest::RdpDataRecord("k"));
  ASSERT_EQ(program_->Receive(1, kxtest::kLongWaitMs), "k");
  const int64_t keptAlive = clock.NowMs();
  clock.Advance(requested + 600000 + 1000 - clock.NowMs());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(LogCount("Stop LoFS (10 minute timeout)"), 0u);

  // Exactly ten minutes are not more than ten minutes.
  clock.Advance(keptAlive + 600000 - clock.NowMs());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(LogCount("Stop LoFS (10 minute timeout)"), 0u);
  clock.Advance(60);
  ASSERT_TRUE(WaitForLog("|Info|Stop LoFS (10 minute timeout): " + folder));

  // Off: a change is not told.
  home_.write("kept/b", "b");
  for (int i = 0; i < 5; ++i) {
    clock.Advance(600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Listings().size(), 2u);
  Stop_Velox_TCP_Client_Server(nullptr, "1");
}

TEST_F(ListingTunnel, OldWorkFilesGoWhenAConnectionStarts) {
  const std::string app = GetAppDataDir();
  const std::string gone[] = {"qor_lofs_rdpft1.qor", "qor_lofs_rdpft.x.qor_tmp", "qor_tdq_rdpft7.qor",
                              "qor_tdq_rdpft.qor_tmp"};
  const std::string kept[] = {"qor_lofs_rdpft1.qor.txt", "qor_LOFS_rdpft1.qor", "other.qor", "qor_flnn_rdpft.1.qor"};
  for (const std::string& n : gone) home_.write("rdpAppDir/" + n, "old");
  for (const std::string& n : kept) home_.write("rdpAppDir/" + n, "kept");
  std::filesystem::create_directory(app + "/qor_lofs_rdpft_folder.qor");
  // A link is removed itself, never what it leads to.
  const std::string target = home_.write("target.txt", "stays");
  std::filesystem::create_symlink(target, app + "/qor_tdq_rdpft_link.qor");
  Open();
  ASSERT_TRUE(VeloxTestServer::WaitFor([&] { return !FileExists(app + "/qor_tdq_rdpft.qor_tmp"); }));
  for (const std::string& n : gone) EXPECT_FALSE(FileExists(app + "/" + n)) << n;
  for (const std::string& n : kept) EXPECT_TRUE(FileExists(app + "/" + n)) << n;
  EXPECT_TRUE(std::filesystem::is_directory(app + "/qor_lofs_rdpft_folder.qor"));
  EXPECT_FALSE(std::filesystem::is_symlink(app + "/qor_tdq_rdpft_link.qor"));
  EXPECT_EQ(ReadFile(target), "stays");
}

// ---- the writer on its own

TEST(CreateFolderListing, EdgesOfTheFile) {
  TempDir dir, out;
  std::string messages, file;

  // An empty folder: the path record alone.
  const std::string empty = dir.path() + "/empty";
  std::filesystem::create_directory(empty);
  CreateFolderListing(empty, out.path(), true, messages, file);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::filesystem::file_size(file), 264u);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(DecodeListing(ReadFile(file)).path, Wire(empty));

  // Missing folders write nothing.
  messages.clear();
  CreateFolderListing(dir.path() + "/none", out.path(), true, messages, file);
  EXPECT_EQ(file, "");
  EXPECT_NE(messages.find("|E|VeloxFTCL: DirNotExist[2]: " + dir.path() + "/none"), std::string::npos) << messages;
  messages.clear();
  CreateFolderListing(empty, out.path() + "/none", true, messages, file);
  EXPECT_EQ(file, "");
  EXPECT_NE(messages.find("|E|VeloxFTCL: DirNotExist[3]: "), std::string::npos) << messages;

  // Names of 263 Punycode characters are listed, of 264 left out.
  const std::string names = dir.path() + "/names";
  std::filesystem::create_directory(names);
  // Linux names end at 255 bytes: letters far apart, which Punycode makes
  // longer than their two bytes of UTF-8, and ASCII to fill up.
  std::string n263, n264;
  for (int letters = 1; letters < 127 && (n263.empty() || n264.empty()); ++letters) {
    std::string tail;
    for (int i = 0; i < letters; ++i) {
      const unsigned c = 0x100u + static_cast<unsigned>(i) * 13u;
      tail += static_cast<char>(0xC0 | (c >> 6));
      tail += static_cast<char>(0x80 | (c & 0x3F));
    }
    for (size_t ascii = 0; tail.size() + ascii <= 255; ++ascii) {
      const std::string candidate = std::string(ascii, 'a') + tail;
      const size_t len = PunyEncodeUtf8(candidate).size();
      if (len == 263 && n263.empty()) n263 = candidate;
      if (len == 264 && n264.empty()) n264 = candidate;
      if (len > 264) break;
    }
  }
  ASSERT_FALSE(n263.empty());
  ASSERT_FALSE(n264.empty());
  for (const std::string& n : {n263, n264}) {
    const int fd = ::open((names + "/" + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  messages.clear();
  CreateFolderListing(names, out.path(), false, messages, file);
  const Listing l = DecodeListing(ReadFile(file));
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].name, PunyEncodeUtf8(n263));
  EXPECT_NE(messages.find("|E|VeloxFTCL: Filename exceed max length: 264"), std::string::npos) << messages;
}

TEST(FolderWatch, OnlyModificationAndStatusChangeCount) {
  struct stat base {};
  base.st_atim = {100, 1};
  base.st_mtim = {200, 2};
  base.st_ctim = {300, 3};
  const FolderWatch saved = WatchOf(base);
  struct Case {
    const char* what;
    void (*change)(struct stat&);
    bool changed;
  } cases[] = {
      {"nothing", [](struct stat&) {}, false},
      {"access time", [](struct stat& s) { s.st_atim.tv_sec += 5; }, false},
      {"modification, same second", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }, true},
      {"modification", [](struct stat& s) { s.st_mtim.tv_sec += 1; }, true},
      {"status change, same second", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }, true},
  };
  for (const Case& c : cases) {
    struct stat now = base;
    c.change(now);
    EXPECT_EQ(WatchChanged(saved, WatchOf(now)), c.changed) << c.what;
  }
  EXPECT_TRUE(WatchChanged(FolderWatch{}, saved));  // a reset watch lists again
}

}  // namespace
