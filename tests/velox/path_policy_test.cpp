#include "velox/path_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/environment.h"
#include "foundation/names.h"
#include "foundation/punycode.h"

namespace {

using kxtest::TempDir;
using pathpolicy::Refusal;
using pathpolicy::Use;
using pathpolicy::Verdict;

std::string Real(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }
void Link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Every entry below a folder with its kind, size, mode, times, link target
// and content: two snapshots are equal when nothing was created, changed,
// moved or removed.
void Snapshot(const std::string& dir, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX] = {};
      entry += " -> " + std::string(target, static_cast<size_t>(std::max<ssize_t>(0, ::readlink(path.c_str(), target, sizeof target))));
    } else if (S_ISREG(st.st_mode)) {
      entry += " " + kxtest::ReadFile(path);
    }
    out[path] = entry;
    if (S_ISDIR(st.st_mode)) Snapshot(path, out);
  }
  ::closedir(d);
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  Snapshot(dir, out);
  return out;
}

// A machine in a temporary folder:
//   base/home/user                the home folder (its real path: home)
//     docs/a.txt, docs/up -> ..   a file and a link back into the home
//     .ssh/id_rsa                 a dot folder with a key
//     rdpAppDir                   the application data folder
//       certs/qorClient_a.key     the client's private key
//       FTQueueRecv               a transfer folder
//     out -> base/outside         a link out of the home
//     root -> /                   a link to the root folder
//     dangling -> base/missing    a link that leads nowhere
//     pub -> .ssh, keylink -> the key, secretlink -> base/outside/secret.txt
//   base/home/user2               a sibling whose name begins like the home
//   base/HOME/USER                the home's name in other letter case
//   base/outside/secret.txt       a file outside every root
//     program/prog                a program folder below the home (kept)
//     rdpAppDir/qor.ini           the user ini (kept)
//   base/program/certs/p.key      a program folder's certs folder
class PathPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    base = Real(dir_.path());
    home = base + "/home/user";
    appData = home + "/rdpAppDir";
    outside = base + "/outside";
    for (const std::string& d : {base + "/home", home, home + "/docs", home + "/.ssh", home + "/program", appData,
                                 appData + "/certs",
                                 appData + "/FTQueueRecv", base + "/home/user2", base + "/HOME", base + "/HOME/USER",
                                 outside, base + "/program", base + "/program/certs"})
      MakeDir(d);
    dir_.write("home/user/docs/a.txt", "a");
    dir_.write("home/user/.ssh/id_rsa", "KEY");
    dir_.write("home/user/rdpAppDir/certs/qorClient_a.key", "CLIENT KEY");
    dir_.write("home/user2/x.txt", "x");
    dir_.write("HOME/USER/x.txt", "x");
    dir_.write("outside/secret.txt", "SECRET");
    dir_.write("program/certs/p.key", "P KEY");
    dir_.write("home/user/program/prog", "PROGRAM");
    dir_.write("home/user/rdpAppDir/qor.ini", "[Velox]\n");
    Link("..", home + "/docs/up");
    Link(outside, home + "/out");
    Link("/", home + "/root");
    Link(base + "/missing", home + "/dangling");
    Link(".ssh", home + "/pub");
    Link(appData + "/certs/qorClient_a.key", home + "/keylink");
    Link(outside + "/secret.txt", home + "/secretlink");
    roots.home = home;
    roots.appData = appData;
    roots.printFolder = home + "/Kx Print Files";
    roots.transfer = {appData + "/FTQueueRecv"};
    roots.certs = {appData + "/certs", base + "/program/certs"};
    roots.keep = {appData + "/qor.ini", home + "/program"};
  }

  TempDir dir_;
  std::string base, home, appData, outside;
  pathpolicy::Roots roots;
};

// The process's current folder is elsewhere: relative names must not use it.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& dir) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) != nullptr) old_ = buffer;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << dir;
  }
  ~CurrentFolder() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) ADD_FAILURE() << old_;
  }

 private:
  std::string old_;
};

// Carries the request out the way a handler would, only when it is accepted.
void Act(Use use, const Verdict& v, const std::string& home) {
  if (!v.ok()) return;
  int error = 0;
  if (use == Use::kCreateFile) pathpolicy::CreateNewFile(v.path, 0600, error);
  if (use == Use::kCreateFolder) pathpolicy::CreateFolders(v.path, 0700);
  if (use == Use::kMove) pathpolicy::MoveEntry(v.path, home + "/moved");
}

TEST_F(PathPolicy, EscapesAreRefusedAndNothingHappens) {
  CurrentFolder cwd(outside);
  const std::string longName = "/" + std::string(PATH_MAX, 'a');
  struct Case {
    std::string name;
    Use use;
    Refusal refusal;
  } cases[] = {
      {"..\\x", Use::kCreateFile, Refusal::kBadComponent},
      {"../outside/x", Use::kCreateFile, Refusal::kBadComponent},
      {"%<ipcHomeFolder>%\\..\\user2\\x", Use::kCreateFile, Refusal::kBadComponent},
      {home + "/docs/../../user2/x", Use::kCreateFolder, Refusal::kBadComponent},
      {home + "/docs/./a.txt", Use::kMove, Refusal::kBadComponent},
      {home + "//docs/a.txt", Use::kMove, Refusal::kBadComponent},
      {outside + "/new.txt", Use::kCreateFile, Refusal::kOutside},
      {outside + "/secret.txt", Use::kMove, Refusal::kOutside},
      {outside + "/newdir", Use::kCreateFolder, Refusal::kOutside},
      {"/", Use::kCreateFolder, Refusal::kOutside},
      {base + "/missing/deeper/x", Use::kCreateFile, Refusal::kOutside},
      // Links planted before the resolution, leading out of the home.
      {home + "/out/new.txt", Use::kCreateFile, Refusal::kOutside},
      {home + "/out/deeper/new.txt", Use::kCreateFile, Refusal::kOutside},
      {home + "/out/secret.txt", Use::kMove, Refusal::kOutside},
      {"%<ipcHomeFolder>%/root/x", Use::kCreateFolder, Refusal::kOutside},
      {home + "/dangling/x", Use::kCreateFile, Refusal::kUnresolvable},
      {home + "/docs/a.txt/x", Use::kCreateFile, Refusal::kNotAFolder},
      // Siblings sharing the home's first characters, other letter case.
      {base + "/home/user2/x.txt", Use::kMove, Refusal::kOutside},
      {base + "/home/user2/new", Use::kCreateFile, Refusal::kOutside},
      {base + "/home/userx", Use::kCreateFolder, Refusal::kOutside},
      {base + "/HOME/USER/x.txt", Use::kMove, Refusal::kOutside},
      {base + "/home/USER/new.txt", Use::kCreateFile, Refusal::kOutside},
      // The roots themselves are neither files nor moved.
      {home, Use::kMove, Refusal::kOutside},
      {appData, Use::kCreateFile, Refusal::kProtected},
      {appData, Use::kMove, Refusal::kProtected},
      {appData + "/FTQueueRecv", Use::kMove, Refusal::kProtected},
      {"%<ipcHomeFolder>%", Use::kCreateFile, Refusal::kOutside},
      // Names beginning with "." below a root: the shell's start files, keys, autostart.
      {"%<ipcHomeFolder>%\\.bashrc", Use::kCreateFile, Refusal::kHidden},
      {home + "/.ssh/authorized_keys", Use::kCreateFile, Refusal::kHidden},
      {home + "/.config/autostart", Use::kCreateFolder, Refusal::kHidden},
      {".profile", Use::kCreateFile, Refusal::kHidden},
      {home + "/pub/authorized_keys", Use::kCreateFile, Refusal::kHidden},  // a link to a dot folder
      // The certs folders and the program's own files.
      {"certs\\qorServer_ALL.crt", Use::kCreateFile, Refusal::kProtected},
      {appData + "/certs/qorClient_a.key", Use::kMove, Refusal::kProtected},
      {appData + "/certs", Use::kMove, Refusal::kProtected},
      {appData + "/certs/new", Use::kCreateFolder, Refusal::kProtected},
      {"qor.ini", Use::kCreateFile, Refusal::kProtected},
      {home + "/program/prog", Use::kCreateFile, Refusal::kProtected},
      {home + "/program", Use::kMove, Refusal::kProtected},
      // What the client itself reads in its application data folder.
      {"work.rdp", Use::kCreateFile, Refusal::kProtected},
      {appData + "/Conn.RDP", Use::kMove, Refusal::kProtected},
      {"sub\\x.rdp", Use::kCreateFile, Refusal::kProtected},
      {"new.ini", Use::kCreateFile, Refusal::kProtected},
      {"x.LOG", Use::kCreateFile, Refusal::kProtected},
      {"icons", Use::kCreateFolder, Refusal::kProtected},
      {"icons\\a.png", Use::kCreateFile, Refusal::kProtected},
      {"qor_farm_v001c003.txt", Use::kCreateFile, Refusal::kProtected},
      {"b.qor_farm_v001c001.txt", Use::kMove, Refusal::kProtected},
      // Windows forms.
      {"C:\\Users\\x.txt", Use::kCreateFile, Refusal::kDriveLetter},
      {"c:x.txt", Use::kCreateFile, Refusal::kDriveLetter},
      {"\\\\server\\share\\x.txt", Use::kCreateFile, Refusal::kUncName},
      {"//server/share", Use::kCreateFolder, Refusal::kUncName},
      {"\\\\?\\C:\\x", Use::kCreateFile, Refusal::kUncName},
      // Control characters.
      {std::string("a\0b.txt", 7), Use::kCreateFile, Refusal::kControl},
      {home + std::string("/docs\0/x", 8), Use::kCreateFile, Refusal::kControl},
      {"a\nb.txt", Use::kCreateFile, Refusal::kControl},
      {"a\rb", Use::kCreateFolder, Refusal::kControl},
      {"a\x7f", Use::kCreateFile, Refusal::kControl},
      {"a\xc2\x85" "b", Use::kCreateFile, Refusal::kControl},
      // Only the known tags.
      {"%PATH%/x", Use::kCreateFile, Refusal::kUnknownTag},
      {"%<ipcClientUpdateFolder>%\\x.bin", Use::kCreateFile, Refusal::kUnknownTag},
      {"", Use::kCreateFile, Refusal::kEmpty},
      {longName, Use::kCreateFile, Refusal::kTooLong},
  };
  const auto before = Tree(base);
  for (const Case& c : cases) {
    const Verdict v = pathpolicy::Resolve(c.name, c.use, roots);
    EXPECT_EQ(v.refusal, c.refusal) << c.name.substr(0, 200) << ": " << v.reason << " " << v.path;
    EXPECT_TRUE(v.path.empty());
    EXPECT_FALSE(v.reason.empty());
    EXPECT_NE(v.error, 0);
    Act(c.use, v, home);
  }
  EXPECT_EQ(Tree(base), before);
}

TEST_F(PathPolicy, AcceptedNamesLandInsideTheRoots) {
  CurrentFolder cwd(outside);
  const std::string xfer = base + "/xfer";  // a transfer folder outside the home
  MakeDir(xfer);
  roots.transfer.push_back(xfer);
  struct Case {
    std::string name;
    Use use;
    std::string path;
  } cases[] = {
      {"report.pdf", Use::kCreateFile, appData + "/report.pdf"},  // below the application data folder
      {"sub\\deep\\r.pdf", Use::kCreateFile, appData + "/sub/deep/r.pdf"},
      {"%%r.pdf", Use::kCreateFile, appData + "/r.pdf"},
      {"50%.pdf", Use::kCreateFile, appData + "/50%.pdf"},
      {"%<ipcHomeFolder>%\\docs\\b.txt", Use::kCreateFile, home + "/docs/b.txt"},
      {"%<IPCHOMEFOLDER>%/docs/", Use::kCreateFolder, home + "/docs"},
      {"%ipcPrintFileFolder%\\job.pdf", Use::kCreateFile, home + "/Kx Print Files/job.pdf"},
      {home + "/docs/a.txt", Use::kMove, home + "/docs/a.txt"},
      {home + "/docs/up/docs/a.txt", Use::kMove, home + "/docs/a.txt"},  // a link that stays inside
      {home + "/out", Use::kMove, home + "/out"},            // the link itself, not its target
      {home + "/new/folder/x.txt", Use::kCreateFile, home + "/new/folder/x.txt"},
      {home, Use::kCreateFolder, home},
      {appData, Use::kCreateFolder, appData},  // already there: nothing moves
      {"qor_lofs_rdpft12.qor", Use::kCreateFile, appData + "/qor_lofs_rdpft12.qor"},
      {xfer + "/t.bin", Use::kCreateFile, xfer + "/t.bin"},
      {base + "/home/user/docs/a.txt", Use::kMove, home + "/docs/a.txt"},
      {"Gr\xc3\xbc\xc3\x9f" "e.txt", Use::kCreateFile, appData + "/Gr\xc3\xbc\xc3\x9f" "e.txt"},
  };
  for (const Case& c : cases) {
    const Verdict v = pathpolicy::Resolve(c.name, c.use, roots);
    EXPECT_TRUE(v.ok()) << c.name << ": " << v.reason;
    EXPECT_EQ(v.path, c.path) << c.name;
  }
  // A home named through a link resolves to the real folder.
  Link(home, base + "/homelink");
  roots.home = base + "/homelink";
  roots.appData = base + "/homelink/rdpAppDir";
  const Verdict v = pathpolicy::Resolve("%<ipcHomeFolder>%/docs/a.txt", Use::kMove, roots);
  EXPECT_TRUE(v.ok()) << v.reason;
  EXPECT_EQ(v.path, home + "/docs/a.txt");
  EXPECT_EQ(pathpolicy::Resolve("x.txt", Use::kCreateFile, roots).path, appData + "/x.txt");
}

TEST_F(PathPolicy, WithoutItsFolderAKnownTagIsRefused) {
  roots.printFolder.clear();
  EXPECT_EQ(pathpolicy::Resolve("%ipcPrintFileFolder%/j.pdf", Use::kCreateFile, roots).refusal, Refusal::kNoRoot);
  roots.appData = ".";
  EXPECT_EQ(pathpolicy::Resolve("j.pdf", Use::kCreateFile, roots).refusal, Refusal::kNoRoot);
  roots = pathpolicy::Roots{};
  EXPECT_EQ(pathpolicy::Resolve("/tmp/x", Use::kCreateFile, roots).refusal, Refusal::kOutside);
}

TEST_F(PathPolicy, DecodesPunycodeAndBackslashes) {
  const std::string name = "Gr\xc3\xbc\xc3\x9f" "e\\sub\\f.txt";
  EXPECT_EQ(pathpolicy::DecodeServerName(PunyEncodeUtf8(name)), "Gr\xc3\xbc\xc3\x9f" "e/sub/f.txt");
  EXPECT_EQ(pathpolicy::DecodeServerName("plain\\name.txt"), "plain/name.txt");
  // Decoded once: ".." in the encoded text stays "..", and is refused.
  const std::string dots = pathpolicy::DecodeServerName(PunyEncodeUtf8("..\\..\\\xc3\xa9"));
  EXPECT_EQ(pathpolicy::Resolve(dots, Use::kCreateFile, roots).refusal, Refusal::kBadComponent);
}

// A link planted in the resolved path afterwards (while a transfer runs)
// changes nothing: the routines fail instead of following it.
TEST_F(PathPolicy, ALinkPlantedAfterTheResolutionLeadsNowhere) {
  MakeDir(home + "/work");
  const Verdict file = pathpolicy::Resolve(home + "/work/t.bin", Use::kCreateFile, roots);
  const Verdict deeper = pathpolicy::Resolve(home + "/work/new/t.bin", Use::kCreateFile, roots);
  const Verdict folder = pathpolicy::Resolve(home + "/work/made", Use::kCreateFolder, roots);
  ASSERT_TRUE(file.ok() && deeper.ok() && folder.ok());
  const std::string received = dir_.write("received.bin", "PAYLOAD");

  ASSERT_EQ(::rmdir((home + "/work").c_str()), 0);
  Link(outside, home + "/work");
  const auto before = Tree(outside);
  int error = 0;
  EXPECT_FALSE(pathpolicy::CreateNewFile(file.path, 0600, error));
  EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << error;
  EXPECT_FALSE(pathpolicy::OpenFileForWriting(file.path, true, 0600, error));
  EXPECT_NE(pathpolicy::CopyIntoPlace(received, file.path), 0);
  EXPECT_NE(pathpolicy::CreateFolders(home + "/work/new", 0700), 0);
  EXPECT_NE(pathpolicy::CreateFolders(folder.path, 0700), 0);
  EXPECT_NE(pathpolicy::MoveEntry(received, deeper.path), 0);
  EXPECT_NE(pathpolicy::SetModificationTime(home + "/work/secret.txt", 0), 0);
  EXPECT_FALSE(pathpolicy::OpenFileForReading(home + "/work/secret.txt", error));
  EXPECT_FALSE(pathpolicy::OpenFolderForListing(home + "/work", error));
  EXPECT_EQ(Tree(outside), before);
  EXPECT_EQ(kxtest::ReadFile(received), "PAYLOAD");

  // A link in a folder that did not exist at the resolution.
  ASSERT_EQ(::unlink((home + "/work").c_str()), 0);
  MakeDir(home + "/work");
  Link(outside, home + "/work/new");
  EXPECT_NE(pathpolicy::CopyIntoPlace(received, deeper.path), 0);
  EXPECT_NE(pathpolicy::CreateFolders(home + "/work/new/more", 0700), 0);
  EXPECT_EQ(Tree(outside), before);
}

// A link planted where the file itself goes: it is replaced, never followed.
TEST_F(PathPolicy, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  const Verdict v = pathpolicy::Resolve(home + "/docs/t.txt", Use::kCreateFile, roots);
  ASSERT_TRUE(v.ok());
  Link(outside + "/secret.txt", v.path);
  const std::string received = dir_.write("received.bin", "PAYLOAD");
  int error = 0;
  EXPECT_FALSE(pathpolicy::CreateNewFile(v.path, 0600, error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_FALSE(pathpolicy::OpenFileForWriting(v.path, true, 0600, error));
  EXPECT_EQ(error, ELOOP);
  EXPECT_FALSE(pathpolicy::OpenFileForReading(v.path, error));
  EXPECT_EQ(pathpolicy::CopyIntoPlace(received, v.path), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(v.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kxtest::ReadFile(v.path), "PAYLOAD");
  EXPECT_EQ(kxtest::ReadFile(outside + "/secret.txt"), "SECRET");
}

TEST_F(PathPolicy, CopyIntoPlaceLeavesTheWholeFileOrTheOldOne) {
  const std::string received = dir_.write("received.bin", std::string(600000, 'r'));
  const std::string target = home + "/docs/a.txt";
  EXPECT_EQ(pathpolicy::CopyIntoPlace(received, target), 0);
  EXPECT_EQ(kxtest::ReadFile(target), std::string(600000, 'r'));
  // A folder in the target's place: the copy fails and leaves no temporary file.
  MakeDir(home + "/docs/folder");
  EXPECT_EQ(pathpolicy::CopyIntoPlace(received, home + "/docs/folder"), EISDIR);
  // A source that is no regular file is not read.
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(pathpolicy::CopyIntoPlace(base + "/fifo", home + "/docs/f.txt"), EINVAL);
  EXPECT_NE(pathpolicy::CopyIntoPlace(base + "/nothing", home + "/docs/f.txt"), 0);
  std::map<std::string, std::string> names;
  Snapshot(home + "/docs", names);
  EXPECT_EQ(names.size(), 3u);  // a.txt, up, folder: nothing else
  for (const auto& [name, entry] : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_FALSE(kxtest::FileExists(home + "/docs/f.txt"));
}

TEST_F(PathPolicy, FileRoutinesOnResolvedPaths) {
  int error = 0;
  // New files are new: an existing name is never opened.
  {
    pathpolicy::UniqueFd fd = pathpolicy::CreateNewFile(home + "/docs/n.txt", 0600, error);
    ASSERT_TRUE(fd) << error;
    ASSERT_EQ(::write(fd.get(), "new", 3), 3);
  }
  EXPECT_FALSE(pathpolicy::CreateNewFile(home + "/docs/n.txt", 0600, error));
  EXPECT_EQ(error, EEXIST);
  {
    pathpolicy::UniqueFd fd = pathpolicy::OpenFileForWriting(home + "/docs/n.txt", true, 0600, error);
    ASSERT_TRUE(fd) << error;
  }
  EXPECT_EQ(kxtest::ReadFile(home + "/docs/n.txt"), "");
  // A FIFO is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo((home + "/docs/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(pathpolicy::OpenFileForReading(home + "/docs/fifo", error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(pathpolicy::OpenFileForWriting(home + "/docs/fifo", false, 0600, error));
  EXPECT_FALSE(pathpolicy::OpenFileForReading(home + "/docs", error));
  EXPECT_EQ(error, EISDIR);
  // Folders with their parents; then listed.
  EXPECT_EQ(pathpolicy::CreateFolders(home + "/a/b/c", 0700), 0);
  struct stat st {};
  EXPECT_EQ(pathpolicy::StatEntry(home + "/a/b/c", st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  pathpolicy::UniqueFd listing = pathpolicy::OpenFolderForListing(home + "/a", error);
  ASSERT_TRUE(listing);
  DIR* d = ::fdopendir(listing.release());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) entries += std::string(e->d_name) == "b";
  ::closedir(d);
  EXPECT_EQ(entries, 1);
  // A move takes a link itself; times are set on the entry.
  EXPECT_EQ(pathpolicy::MoveEntry(home + "/out", home + "/a/out2"), 0);
  EXPECT_EQ(pathpolicy::StatEntry(home + "/a/out2", st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(pathpolicy::StatEntry(home + "/out", st), ENOENT);
  EXPECT_EQ(pathpolicy::SetModificationTime(home + "/docs/a.txt", 1000000000, 5), 0);
  ASSERT_EQ(::stat((home + "/docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // Paths that were never resolved are not walked.
  EXPECT_FALSE(pathpolicy::OpenFolder("relative", false, 0, error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(pathpolicy::OpenFolder(home + "/docs/../docs", false, 0, error));
  EXPECT_EQ(error, EINVAL);
}

// The delete requests of the local file service: absolute, strictly below
// the home; the last part is kept, so a link goes to the Trash itself.
TEST_F(PathPolicy, DeletePathTable) {
  struct Case {
    std::string path;
    bool ok;
    std::string resolved;
  } cases[] = {
      {home + "/docs/a.txt", true, home + "/docs/a.txt"},
      {home + "/docs/", true, home + "/docs"},
      {home + "/secretlink", true, home + "/secretlink"},  // the link itself, not its target
      {home + "/docs/missing/deeper", true, home + "/docs/missing/deeper"},
      {home + "/docs/up/docs/a.txt", true, home + "/docs/a.txt"},
      {home, false, ""},
      {home + "/../user2/x.txt", false, ""},
      {home + "/./docs/a.txt", false, ""},
      {home + "//docs", false, ""},
      {"docs/a.txt", false, ""},
      {"%<ipcHomeFolder>%/docs/a.txt", false, ""},  // no tags here
      {"", false, ""},
      {"/", false, ""},
      {outside + "/secret.txt", false, ""},
      {home + "/out/secret.txt", false, ""},        // a linked folder that leads out
      {home + "/out/missing/x", false, ""},         // also where the rest does not exist
      {home + "/dangling/x", false, ""},            // through a link that leads nowhere
      {base + "/home/user2/x.txt", false, ""},      // a sibling whose name starts like home
      {base + "/HOME/USER/x.txt", false, ""},
  };
  for (const Case& c : cases) {
    const Verdict v = pathpolicy::ResolveDeletePath(c.path, home);
    EXPECT_EQ(v.ok(), c.ok) << c.path << " " << v.reason;
    EXPECT_EQ(v.path, c.resolved) << c.path;
    if (!c.ok) {
      EXPECT_FALSE(v.reason.empty());
    }
  }
  EXPECT_EQ(pathpolicy::ResolveDeletePath(outside + "/secret.txt", home).reason, "outside the home folder");
  EXPECT_EQ(pathpolicy::ResolveDeletePath("docs/a.txt", home).reason, "not an absolute path of a file or folder");
  EXPECT_EQ(pathpolicy::ResolveDeletePath(home + "/a", "").reason, "the home folder is unknown");
  // The home named through a link.
  Link(home, base + "/homelink");
  EXPECT_EQ(pathpolicy::ResolveDeletePath(base + "/homelink/docs/a.txt", base + "/homelink").path,
            home + "/docs/a.txt");
}

// Listings: the home and below, by whole components and exact letter case;
// beyond the home only when allowed.
TEST_F(PathPolicy, ListingTable) {
  const std::string fifo = home + "/docs/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool beyond;
    Refusal refusal;
    std::string path;
  } cases[] = {
      {home, false, Refusal::kNone, home},
      {"%<ipcHomeFolder>%", false, Refusal::kNone, home},
      {home + "/docs", false, Refusal::kNone, home + "/docs"},
      {home + "/docs/up", false, Refusal::kNone, home},
      {"certs", false, Refusal::kNone, appData + "/certs"},  // below the application data folder
      {home + "/out", false, Refusal::kOutside, ""},          // a link that leads out
      {home + "/root", false, Refusal::kOutside, ""},
      {base + "/home/user2", false, Refusal::kOutside, ""},
      {base + "/HOME/USER", false, Refusal::kOutside, ""},
      {base + "/home", false, Refusal::kOutside, ""},
      {"/", false, Refusal::kOutside, ""},
      {"/etc", false, Refusal::kOutside, ""},
      {base + "/nothing/here", false, Refusal::kOutside, ""},  // outside first: nothing told about it
      {home + "/dangling", false, Refusal::kUnresolvable, ""},
      {home + "/nothing", false, Refusal::kMissing, ""},
      {home + "/docs/a.txt", false, Refusal::kNotAFolder, ""},
      {home + "/docs/..", false, Refusal::kBadComponent, ""},
      {"C:\\", false, Refusal::kDriveLetter, ""},
      {"/", true, Refusal::kNone, "/"},
      {home + "/out", true, Refusal::kNone, outside},
      {base + "/home/user2", true, Refusal::kNone, base + "/home/user2"},
      {base + "/nothing", true, Refusal::kMissing, ""},
      {"..", true, Refusal::kBadComponent, ""},
  };
  for (const Case& c : cases) {
    const Verdict v = pathpolicy::ResolveListing(c.name, roots, c.beyond);
    EXPECT_EQ(v.refusal, c.refusal) << c.name << " " << c.beyond << ": " << v.reason;
    EXPECT_EQ(v.path, c.path) << c.name;
  }
  EXPECT_EQ(pathpolicy::ResolveListing(home + "/nothing", roots, false).error, ENOENT);
}

// What the server may ask for: a regular file below the home, no dot
// names, not the client's certs folders.
TEST_F(PathPolicy, ReadRequestTable) {
  ASSERT_EQ(::mkfifo((home + "/docs/fifo").c_str(), 0600), 0);
  Link("docs/a.txt", home + "/alink");
  dir_.write("home/user/rdpAppDir/qor_farm.rdp", "password 51:b:01");
  dir_.write("home/user/rdpAppDir/qor_flnn_rdpft.1.qor", "work");
  MakeDir(home + "/.cfg");
  Link("../docs", home + "/.cfg/docs");
  struct Case {
    std::string name;
    Refusal refusal;
    std::string path;
  } cases[] = {
      {home + "/docs/a.txt", Refusal::kNone, home + "/docs/a.txt"},
      {"%<ipcHomeFolder>%\\docs\\a.txt", Refusal::kNone, home + "/docs/a.txt"},
      {home + "/alink", Refusal::kNone, home + "/docs/a.txt"},
      {home + "/docs/up/docs/a.txt", Refusal::kNone, home + "/docs/a.txt"},
      {home + "/.ssh/id_rsa", Refusal::kHidden, ""},           // a key in a dot folder
      {home + "/pub/id_rsa", Refusal::kHidden, ""},            // the same through a link
      {home + "/.ssh/nothing", Refusal::kHidden, ""},
      {home + "/.cfg/docs/a.txt", Refusal::kHidden, ""},       // named through a dot name
      {appData + "/certs/qorClient_a.key", Refusal::kCertsFolder, ""},
      {"certs\\qorClient_a.key", Refusal::kCertsFolder, ""},
      {home + "/keylink", Refusal::kCertsFolder, ""},
      {base + "/program/certs/p.key", Refusal::kOutside, ""},
      {home + "/secretlink", Refusal::kOutside, ""},
      {outside + "/secret.txt", Refusal::kOutside, ""},
      {home + "/out/secret.txt", Refusal::kOutside, ""},
      {base + "/home/user2/x.txt", Refusal::kOutside, ""},
      {base + "/HOME/USER/x.txt", Refusal::kOutside, ""},
      {"/etc/passwd", Refusal::kOutside, ""},
      {home, Refusal::kOutside, ""},
      {home + "/../user2/x.txt", Refusal::kBadComponent, ""},
      {home + "/docs", Refusal::kNotRegularFile, ""},
      {home + "/docs/fifo", Refusal::kNotRegularFile, ""},
      {home + "/docs/nothing.txt", Refusal::kMissing, ""},
      {"\\\\server\\x", Refusal::kUncName, ""},
      {home + "/program/prog", Refusal::kProtected, ""},
      {"qor.ini", Refusal::kProtected, ""},
      // The application data folder: only work files.
      {appData + "/qor_farm.rdp", Refusal::kProtected, ""},
      {"qor_farm.rdp", Refusal::kProtected, ""},
      {appData + "/missing.txt", Refusal::kProtected, ""},
      {appData + "/FTQueueRecv", Refusal::kProtected, ""},
      {appData + "/qor_flnn_rdpft.1.qor", Refusal::kNone, appData + "/qor_flnn_rdpft.1.qor"},
  };
  for (const Case& c : cases) {
    const Verdict v = pathpolicy::ResolveReadRequest(c.name, roots);
    EXPECT_EQ(v.refusal, c.refusal) << c.name << ": " << v.reason;
    EXPECT_EQ(v.path, c.path) << c.name;
  }
  // The program folder's certs folder counts too where it lies below the home.
  roots.certs.push_back(home + "/docs");
  EXPECT_EQ(pathpolicy::ResolveReadRequest(home + "/docs/a.txt", roots).refusal, Refusal::kCertsFolder);
}

// The roots are resolved once: links above them are followed (a home behind
// a linked parent folder), a transfer, print or temporary folder that is a
// link is refused with a line for the log, and a link swapped in for a root
// afterwards widens nothing.
TEST_F(PathPolicy, RootsAreResolvedOnce) {
  Link(base + "/home", base + "/homelink");
  const std::string named = base + "/homelink/user";
  roots.home = named;
  roots.appData = named + "/rdpAppDir";
  roots.transfer = {roots.appData + "/FTQueueRecv", roots.appData + "/FTQueueSend"};
  roots.printFolder = named + "/Kx Print Files";
  roots.temp = named + "/tmp";
  Link(outside, appData + "/FTQueueSend");
  Link(outside, home + "/Kx Print Files");
  Link(outside, home + "/tmp");
  std::vector<std::string> refused;
  const pathpolicy::Roots r = pathpolicy::ResolveRoots(roots, &refused);
  const std::string line = "Refused to use a folder that is a link: ";
  EXPECT_EQ(refused, (std::vector<std::string>{line + roots.printFolder, line + roots.transfer[1], line + roots.temp}));
  const pathpolicy::Roots& real = pathpolicy::ResolvedFolders(r);
  EXPECT_EQ(real.home, home);
  EXPECT_EQ(real.appData, appData);
  EXPECT_EQ(real.transfer, (std::vector<std::string>{appData + "/FTQueueRecv", ""}));
  EXPECT_EQ(real.printFolder, "");
  EXPECT_EQ(real.temp, "");

  EXPECT_EQ(pathpolicy::Resolve(roots.transfer[1] + "/x", Use::kCreateFile, r).refusal, Refusal::kOutside);
  EXPECT_EQ(pathpolicy::Resolve("%ipcPrintFileFolder%/j.pdf", Use::kCreateFile, r).refusal, Refusal::kNoRoot);
  EXPECT_EQ(pathpolicy::Resolve("%<ipcHomeFolder>%/docs/b.txt", Use::kCreateFile, r).path, home + "/docs/b.txt");
  EXPECT_EQ(pathpolicy::Resolve(named + "/docs/b.txt", Use::kCreateFile, r).path, home + "/docs/b.txt");
  // The receive folder swapped for a link now.
  ASSERT_EQ(::rename((appData + "/FTQueueRecv").c_str(), (appData + "/away").c_str()), 0);
  Link(outside, appData + "/FTQueueRecv");
  EXPECT_EQ(pathpolicy::Resolve(roots.transfer[0] + "/x", Use::kCreateFile, r).refusal, Refusal::kOutside);

  // A listing names the folder as the server named it, and is read where it is.
  Link("docs", home + "/insidelink");
  const Verdict v = pathpolicy::ResolveListing("%<ipcHomeFolder>%\\insidelink", r, false);
  EXPECT_EQ(v.path, home + "/docs");
  EXPECT_EQ(v.named, named + "/insidelink");
  EXPECT_EQ(pathpolicy::ResolveListing("%<ipcHomeFolder>%", r, false).named, named);
}

TEST(PathPolicyRoots, TheProgramsOwnFolders) {
  TempDir dir;
  const std::string home = Real(dir.path()) + "/home";
  const std::string program = Real(dir.path()) + "/program";
  MakeDir(home);
  MakeDir(program);
  SetProcessEnvForTests(EnvEntries{{"HOME", home}});
  SetProgramDirForTests(program);
  pathpolicy::Roots r = pathpolicy::CurrentRoots();
  EXPECT_EQ(r.home, home);
  EXPECT_EQ(r.appData, home + "/rdpAppDir");
  EXPECT_EQ(r.printFolder, home + "/" + GetPrintFilesFolderName());
  EXPECT_EQ(r.transfer, (std::vector<std::string>{home + "/rdpAppDir/FTQueueRecv", home + "/rdpAppDir/FTQueueSend"}));
  EXPECT_EQ(r.temp, GetTempDir());
  EXPECT_EQ(r.certs, (std::vector<std::string>{home + "/rdpAppDir/certs", program + "/certs"}));
  EXPECT_EQ(r.keep, (std::vector<std::string>{home + "/rdpAppDir/qor.ini", program}));
  // Run from the home folder itself: only the program's files are kept.
  SetProgramDirForTests(home);
  r = pathpolicy::CurrentRoots();
  ASSERT_EQ(r.keep.size(), 3u);
  EXPECT_EQ(r.keep[1].substr(0, home.size() + 1), home + "/");
  EXPECT_EQ(r.keep[2], home + "/clientsetup.ini");
  EXPECT_TRUE(pathpolicy::Resolve("%<ipcHomeFolder>%/docs/x.pdf", Use::kCreateFile, r).ok());
  EXPECT_EQ(pathpolicy::Resolve(r.keep[1], Use::kCreateFile, r).refusal, Refusal::kProtected);
  SetProgramDirForTests("");
  SetProcessEnvForTests(std::nullopt);
}

TEST(PathPolicyInside, WholeComponentsExactCase) {
  struct Case {
    const char* path;
    const char* folder;
    bool same;
    bool inside;
  } cases[] = {
      {"/home/user/a", "/home/user", false, true},
      {"/home/user", "/home/user", false, false},
      {"/home/user", "/home/user", true, true},
      {"/home/user2", "/home/user", true, false},
      {"/home/user2/a", "/home/user", false, false},
      {"/HOME/USER/a", "/home/user", false, false},
      {"/home/Userx", "/home/user", false, false},
      {"/x", "/", false, true},
      {"/", "/", false, false},
      {"relative/a", "relative", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathpolicy::IsInsideFolder(c.path, c.folder, c.same), c.inside) << c.path << " " << c.folder;
}

}  // namespace
