// The local file service's command file as the server could send it: the
// header checks and the list of paths, then every path through the check
// that keeps deletions inside the home folder.
//
// The home is a real folder made once: files, a subfolder, and links that
// lead out of it, back into it and nowhere. Each path is tried as sent and
// below the home (as "\sub\x" becomes "<home>/sub/x"), against the home and
// against a link to it. Whatever is accepted must lie inside the home once
// every link in its folder is resolved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "velox/lofs_command_file.h"
#include "velox/path_policy.h"
#include "fuzz_check.h"

namespace {

bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

struct Home {
  std::string base;      // holds the home and a folder outside it
  std::string home;      // the home folder
  std::string homeLink;  // a link to the home folder
  std::string real;      // the home with every link resolved

  Home() {
    char name[] = "/tmp/kx-lofs-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    base = name;
    home = base + "/home";
    homeLink = base + "/home-link";
    const std::string outside = base + "/outside";
    for (const std::string& d : {home, outside, home + "/sub", home + "/sub/deeper"})
      if (::mkdir(d.c_str(), 0700) != 0) __builtin_trap();
    for (const std::string& f : {home + "/a.txt", home + "/sub/b.txt", outside + "/secret"}) {
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) __builtin_trap();
      ::close(fd);
    }
    const std::pair<std::string, std::string> links[] = {
        {"../outside", home + "/out"},         // a folder outside
        {outside, home + "/sub/abs"},          // the same, absolute
        {"..", home + "/sub/up"},              // back to the home
        {"../..", home + "/sub/upup"},         // above the home
        {".", home + "/self"},                 // the home itself
        {"/", home + "/root"},                 // the root folder
        {base + "/missing", home + "/dangling"},
        {home, homeLink},
    };
    for (const auto& [target, link] : links)
      if (::symlink(target.c_str(), link.c_str()) != 0) __builtin_trap();
    real = Realpath(home);
    if (real.empty()) __builtin_trap();
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

void CheckAccepted(const std::string& path, const std::string& homeArg, const Home& h) {
  const pathpolicy::Verdict verdict = pathpolicy::ResolveDeletePath(path, homeArg);
  const std::string& resolved = verdict.path;
  if (!verdict.ok()) {
    CHECK(resolved.empty() && !verdict.reason.empty());
    return;
  }
  CHECK(!resolved.empty() && resolved[0] == '/');
  const std::size_t slash = resolved.rfind('/');
  const std::string name = resolved.substr(slash + 1);
  CHECK(!name.empty() && name != "." && name != "..");
  const std::string folder = Realpath(slash == 0 ? "/" : resolved.substr(0, slash));
  if (!folder.empty()) {
    // The folder exists: with its links resolved it is the home or below it.
    const std::string full = (folder == "/" ? "" : folder) + "/" + name;
    CHECK(Below(full, h.real));
  } else {
    // A folder that does not exist: the path runs through the resolved
    // deepest folder that does, so its words lie below the resolved home.
    CHECK(Below(resolved, h.real));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Home home;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const LoFSCommandRead read = ParseLoFSCommandBytes(bytes);
  if (read.step == 0) {
    CHECK(read.command == kLoFSDeleteCommand);
    std::size_t tried = 0;
    for (const std::string& path : read.paths) {
      CHECK(!path.empty() && path.find('\\') == std::string::npos);
      if (++tried > 16) break;
      for (const std::string& homeArg : {home.home, home.homeLink}) {
        CheckAccepted(path, homeArg, home);
        if (path[0] == '/') CheckAccepted(homeArg + path, homeArg, home);
      }
    }
  }
  ParseLoFSDeleteList(bytes);
  return 0;
}
