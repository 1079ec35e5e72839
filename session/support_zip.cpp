#include "session/support_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "foundation/branding.h"
#include "foundation/log.h"
#include "foundation/utils.h"
#include "session/main_window.h"

namespace {

// Regular, not hidden "*.log" and "*.ini" files directly in the folder, in
// the order of the two masks. Symbolic links are left out: a link named like
// a log could point at anything.
std::vector<std::string> SupportFiles(const std::string& folder) {
  std::vector<std::string> logs;
  std::vector<std::string> inis;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    const bool isLog = ZipMaskMatches("*.log", name);
    const bool isIni = ZipMaskMatches("*.ini", name);
    if (!isLog && !isIni) continue;
    struct stat st {};
    if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (isLog ? logs : inis).push_back(name);
  }
  closedir(dir);
  std::sort(logs.begin(), logs.end());
  std::sort(inis.begin(), inis.end());
  logs.insert(logs.end(), inis.begin(), inis.end());
  return logs;
}

// A private folder (mode 0700) for the filtered copies, removed with its
// content when the object goes.
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    std::string tmpl = GetTempDir() + "/" + cAppPrefix() + "_support_XXXXXX";
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot create a temp folder in " + GetTempDir() + ": " + std::strerror(errno));
    path_ = tmpl;
  }
  ~PrivateTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string SupportZipPath() { return GetDesktopDir() + "/" + GetSupportZipFileName(); }

bool SupportLineHoldsPassword(const std::string& line) {
  static const char kWord[] = "password";
  constexpr size_t n = sizeof kWord - 1;
  if (line.size() < n) return false;
  for (size_t i = 0; i + n <= line.size(); ++i) {
    size_t k = 0;
    while (k < n) {
      char c = line[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
      ++k;
    }
    if (k == n) return true;
  }
  return false;
}

int CopyWithoutPasswordLines(const std::string& source, const std::string& target) {
  // The copy gets the source's times, so support sees when each file was last written.
  struct stat sourceStat {};
  if (::stat(source.c_str(), &sourceStat) != 0) return -1;
  std::string content;
  // Logs are at most a few MB; anything larger is not ours.
  if (!ReadFileText(source, content, 64u << 20)) return -1;
  // A new file only, never through a link.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  int dropped = 0;
  bool ok = true;
  std::string line;
  auto writeAll = [&](const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  };
  size_t start = 0;
  while (ok && start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    line = content.substr(start, end - start);
    start = end;
    if (SupportLineHoldsPassword(line)) {
      ++dropped;
      continue;
    }
    ok = writeAll(line);
  }
  const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
  if (ok && ::futimens(fd, times) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok ? dropped : -1;
}

void DeleteOldSupportZip(const std::string& archive) {
  struct stat st {};
  if (lstat(archive.c_str(), &st) == 0) ::unlink(archive.c_str());
}

void CreateSupportZip(const std::string& archive, const std::string& appDataDir, const tZipPrograms& programs) {
  try {
    tZipMaster zip(programs);
    try {
      zip.ClearMessages();
      zip.SetActive(true);
      zip.SetZipFileName(archive);
      zip.SetVerbose(true);
      // The copies lie in a temp folder whose name means nothing to support:
      // the entries get the bare file names (all come from one folder).
      zip.SetZipOptions(0);
      zip.SetPassword("");

      PrivateTempFolder temp;
      for (const std::string& name : SupportFiles(appDataDir)) {
        const int dropped = CopyWithoutPasswordLines(appDataDir + "/" + name, temp.path() + "/" + name);
        if (dropped < 0)
          LogWarning("ZIP: cannot copy " + name);
        else if (dropped > 0)
          LogInfo("ZIP: " + name + ": " + std::to_string(dropped) + " line(s) holding a password left out");
      }
      zip.Files = {temp.path() + "/*.log", temp.path() + "/*.ini"};
      zip.Zip();
      std::string text;
      for (const std::string& m : zip.Messages) AppendMsgLine(text, m);
      if (!text.empty()) LogInfo(text);
    } catch (const std::exception& e) {
      std::string text;
      for (const std::string& m : zip.Messages) AppendMsgLine(text, m);
      if (!text.empty()) LogInfo(text);
      LogError(std::string("ZIP: ") + e.what());
    }
  } catch (const std::exception& e) {
    LogError(std::string("ZIP: ") + e.what());
  }
}

void Tform_XClient::bn_ZipClick() {
  DeleteOldSupportZip();
  CreateSupportZip();
}
