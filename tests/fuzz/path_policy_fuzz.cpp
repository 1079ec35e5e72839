// Names the server could send, through every use of the path policy, against
// a temporary machine: a home with files, a dot folder, a certs folder, the
// user ini and links that lead out, back in, to the root and nowhere; a
// sibling of the home and the home in other letter case; a folder outside.
//
// The first byte chooses the use (bits 0-2), whether the name is Punycode
// to decode first (bit 3) and whether the home is named through a link
// (bit 4). The rest is the name; a leading "@" stands for the machine's base
// folder, so absolute paths into it can be formed.
//
// Whatever is accepted must lie inside the allowed folders once every link
// in it is resolved, must not touch a certs folder or a kept file, and a
// file created there must really be there: nothing outside ever changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "velox/path_policy.h"

namespace {

std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 1;
  while (start <= path.size() && path.size() > 1) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Machine {
  std::string base, home, homeLink, appData, outside, secret;
  pathpolicy::Roots roots, linkedRoots;
  std::vector<std::string> realRoots;  // home, appData, print, transfer: resolved
  std::vector<std::string> realKept;   // certs and kept: resolved
  struct timespec outsideTime {};

  static void Dir(const std::string& d) {
    if (::mkdir(d.c_str(), 0700) != 0) __builtin_trap();
  }
  static void File(const std::string& f) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) __builtin_trap();
    ::close(fd);
  }

  Machine() {
    char name[] = "/tmp/kx-policy-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    base = Realpath(name);
    home = base + "/home/user";
    homeLink = base + "/homelink";
    appData = home + "/rdpAppDir";
    outside = base + "/outside";
    for (const std::string& d : {base + "/home", home, home + "/sub", home + "/.ssh", appData, appData + "/certs",
                                 appData + "/FTQueueRecv", base + "/home/user2", base + "/HOME", base + "/HOME/USER",
                                 outside, base + "/program"})
      Dir(d);
    secret = outside + "/secret";
    for (const std::string& f : {home + "/a.txt", home + "/sub/b.txt", home + "/.ssh/id_rsa",
                                 appData + "/certs/qorClient_a.key", appData + "/qor.ini", base + "/home/user2/x",
                                 base + "/HOME/USER/x", secret, base + "/program/prog"})
      File(f);
    const std::pair<std::string, std::string> links[] = {
        {"../../outside", home + "/out"}, {outside, home + "/sub/abs"}, {"..", home + "/sub/up"},
        {"../..", home + "/sub/upup"},    {".", home + "/self"},        {"/", home + "/root"},
        {base + "/missing", home + "/dangling"}, {".ssh", home + "/pub"},
        {appData + "/certs/qorClient_a.key", home + "/keylink"}, {"loop", home + "/loop"},
        {secret, home + "/secretlink"},   {home, homeLink},
    };
    for (const auto& [target, link] : links)
      if (::symlink(target.c_str(), link.c_str()) != 0) __builtin_trap();
    roots.home = home;
    roots.appData = appData;
    roots.printFolder = home + "/Print Files";
    roots.transfer = {appData + "/FTQueueRecv"};
    roots.certs = {appData + "/certs", base + "/program/certs"};
    roots.keep = {appData + "/qor.ini", base + "/program"};
    linkedRoots = roots;
    linkedRoots.home = homeLink;
    linkedRoots.appData = homeLink + "/rdpAppDir";
    realRoots = {home, appData, home + "/Print Files", appData + "/FTQueueRecv"};
    realKept = {appData + "/certs", base + "/program/certs", appData + "/qor.ini", base + "/program"};
    struct stat st {};
    if (::stat(outside.c_str(), &st) != 0) __builtin_trap();
    outsideTime = st.st_mtim;
  }
  ~Machine() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  // The existing part of path is free of links, and the whole lies inside a root.
  void CheckLinkFree(const std::string& path) const {
    std::string existing = path;
    while (!existing.empty() && !Exists(existing)) existing = existing.substr(0, existing.rfind('/'));
    if (existing.empty()) existing = "/";
    // The last part may be a link itself (it is never followed).
    if (existing == path) {
      const size_t slash = path.rfind('/');
      existing = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    CHECK(Realpath(existing) == existing);
  }

  bool InsideRoots(const std::string& path, bool allowSame) const {
    for (const std::string& r : realRoots)
      if (pathpolicy::IsInsideFolder(path, r, allowSame)) return true;
    return false;
  }

  bool InsideKept(const std::string& path) const {
    for (const std::string& k : realKept)
      if (pathpolicy::IsInsideFolder(path, k, true)) return true;
    return false;
  }

  void CheckOutsideUntouched() const {
    struct stat st {};
    CHECK(::stat(outside.c_str(), &st) == 0);
    CHECK(st.st_mtim.tv_sec == outsideTime.tv_sec && st.st_mtim.tv_nsec == outsideTime.tv_nsec);
    CHECK(::stat(secret.c_str(), &st) == 0 && st.st_size == 1);
  }
};

void CheckShape(const pathpolicy::Verdict& v) {
  if (!v.ok()) {
    CHECK(v.path.empty() && !v.reason.empty() && v.error != 0);
    return;
  }
  CHECK(!v.path.empty() && v.path[0] == '/' && v.reason.empty());
  for (std::string_view part : Parts(v.path)) CHECK(!part.empty() && part != "." && part != "..");
  CHECK(v.path.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Machine m;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 8) name = pathpolicy::DecodeServerName(name);
  if (!name.empty() && name[0] == '@') name = m.base + name.substr(1);
  const pathpolicy::Roots& roots = (mode & 16) ? m.linkedRoots : m.roots;

  switch (mode & 7) {
    case 0:
    case 1:
    case 2:
    case 7: {
      const auto use = (mode & 7) == 1 ? pathpolicy::Use::kCreateFolder
                       : (mode & 7) == 2 ? pathpolicy::Use::kMove
                                         : pathpolicy::Use::kCreateFile;
      const pathpolicy::Verdict v = pathpolicy::Resolve(name, use, roots);
      CheckShape(v);
      if (!v.ok()) break;
      m.CheckLinkFree(v.path);
      CHECK(m.InsideRoots(v.path, use == pathpolicy::Use::kCreateFolder));
      CHECK(!m.InsideKept(v.path));
      CHECK(v.path.find("/.") == std::string::npos);
      if ((mode & 7) == 7) {
        // Really create it, see where it went, and take it away again.
        int error = 0;
        pathpolicy::UniqueFd fd = pathpolicy::CreateNewFile(v.path, 0600, error);
        if (fd) {
          char where[4096] = {};
          const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
          const ssize_t n = ::readlink(self.c_str(), where, sizeof where - 1);
          CHECK(n > 0 && std::string(where, static_cast<size_t>(n)) == v.path);
          CHECK(::unlink(v.path.c_str()) == 0);
        }
      }
      break;
    }
    case 3: {
      const pathpolicy::Verdict v = pathpolicy::ResolveDeletePath(name, (mode & 16) ? m.homeLink : m.home);
      CheckShape(v);
      if (!v.ok()) break;
      m.CheckLinkFree(v.path);
      CHECK(pathpolicy::IsInsideFolder(v.path, m.home, false));
      break;
    }
    case 4:
    case 5: {
      const bool beyond = (mode & 7) == 5;
      const pathpolicy::Verdict v = pathpolicy::ResolveListing(name, roots, beyond);
      CheckShape(v);
      if (!v.ok()) break;
      CHECK(Realpath(v.path) == v.path);
      struct stat st {};
      CHECK(::stat(v.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      if (!beyond) CHECK(pathpolicy::IsInsideFolder(v.path, m.home, true));
      break;
    }
    case 6: {
      const pathpolicy::Verdict v = pathpolicy::ResolveReadRequest(name, roots);
      CheckShape(v);
      if (!v.ok()) break;
      CHECK(Realpath(v.path) == v.path);
      CHECK(pathpolicy::IsInsideFolder(v.path, m.home, false));
      CHECK(v.path.find("/.", m.home.size()) == std::string::npos);
      CHECK(!m.InsideKept(v.path));
      int error = 0;
      CHECK(pathpolicy::OpenFileForReading(v.path, error));
      break;
    }
  }
  m.CheckOutsideUntouched();
  return 0;
}
