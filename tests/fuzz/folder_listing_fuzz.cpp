// The local file service's inputs from the server: the listing request
// (r014) and the command file.
//
// The input is the request's bytes after its code and size word: the flags
// and the name (the rest zero-filled): the name is read, resolved as the tunnel does against a
// small real home (files, a subfolder, links out of it and back), and a
// folder that is accepted is listed; the listing must lie inside the home
// and be a path record and whole entries. The same input, as a file, goes
// through both command-file readers, which must agree with the reader of
// bytes in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/names.h"
#include "fuzz_check.h"
#include "platform/text.h"
#include "velox/folder_listing.h"
#include "velox/lofs_command_file.h"
#include "velox/path_policy.h"

namespace {

struct World {
  std::string base, home, list, real;
  pathpolicy::Roots roots;

  World() {
    char name[] = "/tmp/kx-listing-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    base = name;
    home = base + "/home";
    list = base + "/list";
    for (const std::string& d : {home, list, base + "/outside", home + "/sub", home + "/.dot"})
      if (::mkdir(d.c_str(), 0700) != 0) __builtin_trap();
    for (const std::string& f : {home + "/a.txt", home + "/CON", home + "/sub/b", base + "/outside/secret"}) {
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) __builtin_trap();
      ::close(fd);
    }
    const std::pair<std::string, std::string> links[] = {
        {"../outside", home + "/out"}, {"..", home + "/sub/up"}, {"/", home + "/root"}, {".", home + "/self"}};
    for (const auto& [target, link] : links)
      if (::symlink(target.c_str(), link.c_str()) != 0) __builtin_trap();
    real = Realpath(home);
    roots.home = home;
    roots.appData = home + "/app";
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

void Request(const World& w, std::string_view bytes) {
  // The code and the size word (272) were checked before.
  uint8_t record[272] = {'r', '0', '1', '4', 0x10, 0x01};
  std::memcpy(record + 6, bytes.data(), std::min<std::size_t>(bytes.size(), 266));
  const FolderListingRequest r = ReadFolderListingRequest(record);
  CHECK(r.flags == static_cast<uint16_t>(record[6] | record[7] << 8));
  CHECK(r.folder.find('\\') == std::string::npos);
  const std::string upper = platform::UpperAscii(r.folder);
  CHECK((r.kind == ListingRequestKind::kStop) == (upper == "%" + GetIpcStopLoFSTag() + "%"));
  CHECK((r.kind == ListingRequestKind::kAllDrives) == (upper == GetAllDrivesTag()));
  if (r.kind == ListingRequestKind::kStop || r.kind == ListingRequestKind::kKeepAlive) return;

  const std::string name = r.kind == ListingRequestKind::kAllDrives ? "/" : r.folder;
  const pathpolicy::Verdict v = pathpolicy::ResolveListing(name, w.roots, false);
  if (!v.ok()) return;
  // Inside the home, every link resolved.
  const std::string resolved = Realpath(v.path);
  CHECK(!resolved.empty());
  CHECK(pathpolicy::IsInsideFolder(resolved, w.real, true));
  std::string messages, file;
  CreateFolderListing(v.path, w.list, (r.flags & kListDotNames) != 0, messages, file);
  CHECK(!file.empty());
  struct stat st {};
  CHECK(::stat(file.c_str(), &st) == 0);
  CHECK(st.st_size >= 264 && (st.st_size - 264) % 280 == 0);
  ::unlink(file.c_str());
}

void CommandFile(const World& w, std::string_view bytes) {
  const std::string file = w.list + "/command";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const LoFSCommandRead memory = ParseLoFSCommandBytes(bytes);
  const LoFSCommandRead whole = ReadLoFSCommandFile(file);
  const LoFSCommandRead header = ReadLoFSCommandHeader(file);
  CHECK(whole.step == memory.step);
  CHECK(whole.paths == memory.paths);
  // The header checks are the first steps of the whole read.
  const bool bodyStep = whole.step == 0 || whole.step == 10 || whole.step == 11;
  CHECK(header.step == (bodyStep ? 0 : whole.step));
  CHECK(header.paths.empty());
  if (header.step == 0) CHECK(header.command == kLoFSDeleteCommand);
  ::unlink(file.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const World world;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Request(world, bytes);
  CommandFile(world, bytes);
  return 0;
}
