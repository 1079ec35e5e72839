/*
 * Builds the program's file names, placeholder tags and folder paths, and creates folders when
 * they are asked for. Folder getters nest: GetAppDataDir falls back to GetTempDir, and the
 * transfer folders lie inside the app data folder. The program path comes from /proc/self/exe
 * unless a test override, guarded by ProgramLock, is set. CreatePathU makes a print folder and
 * writes its desktop entry, reporting folder failure through its message text but throwing on
 * entry-file errors.
 */
#include "foundation/names.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/utils.h"
#include "platform/file_status.h"

namespace {

// Only ASCII a-z change; angle brackets and other bytes stay, so "<ipcHomeFolder>" becomes
// "<IPCHOMEFOLDER>".
std::string UpperLetters(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

using platform::IsFolder;

// mkdir -p; true when the folder exists afterwards. errno tells why not.
bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts at pos + 1, so "/a/b/c" tries "/a", "/a/b" and then the whole path once
    // pos is npos; a leading "/" never becomes a part of its own.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) break;
  }
  // The final IsFolder decides the result; the saved errno is put back only on failure, so it
  // reflects the last mkdir rather than the check.
  const int err = errno;
  const bool ok = IsFolder(path);
  if (!ok) errno = err;
  return ok;
}

// Folder with a trailing "/" removed (a lone "/" stays).
std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void CreateWhenLong(const std::string& folder) {
  // Paths of 3 bytes or fewer, such as "." or "/", are never created.
  if (folder.size() > 3 && !IsFolder(folder)) ForceDirectories(folder);
}

// A transfer folder holds the payload of transfers in both directions: only
// the user may enter it. One made by an older build is narrowed to that too.
std::string TransferFolder(const char* name) {
  const std::string base = GetAppDataDir();
  const std::string dir = AddPathDelimiter(base) + name;
  ForceDirectories(base);
  // mode 0700 is set only on a new folder; an existing one is checked below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) {
    struct stat st {};
    // lstat does not follow links, so only a real folder owned by this user with any group or
    // other bits is narrowed; links and other users' folders are left alone.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
      chmod(dir.c_str(), 0700);
  }
  return dir;
}

std::string UpdateFileName(const char* base, uint16_t major, uint16_t minor) {
  return std::string(base) + std::to_string(major) + "." + std::to_string(minor) + ".bin";
}

std::mutex& ProgramLock() {
  static std::mutex m;
  return m;
}
// Never destroyed: tunnel threads ask for the program's folder.
std::string& ProgramOverride() {
  // Allocated and never freed, so the string outlives static destruction for threads that still
  // ask for it.
  static auto* s = new std::string;
  return *s;
}

std::string RealProgramFileName() {
  std::vector<char> buffer(4096);
  // readlink does not add a terminator; a result that fills the buffer may be cut off, so the
  // buffer doubles from 4096 up to 32768 over four tries, then gives up with an empty name.
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace

// --- names ---------------------------------------------------------------------

std::string GetAppName() { return cAppName(); }
std::string GetAppTitle() { return cAppTitle(); }
std::string GetAppPrefix() { return cAppPrefix(); }

std::string GetFarmRdpFileName() { return cAppPrefix() + "_farm.rdp"; }
std::string GetFarmListV001C001FileName() { return cAppPrefix() + "_farm_v001c001.txt"; }
std::string GetFarmListV001C003FileName() { return cAppPrefix() + "_farm_v001c003.txt"; }
std::string GetMainLogFileName() { return cAppName() + "_FarmClient.utf8.log"; }
std::string GetUpdateClientLogFileName() { return cAppName() + "_UpdateClient.log"; }
std::string GetUpdateClientLog2FileName() { return cAppName() + "_UpdateClient_2.log"; }
std::string GetConsoleName() { return cAppPrefix() + "console"; }
std::string GetSupportZipFileName() { return "Client_" + cAppName() + "Support.zip"; }
std::string GetClientKeyFileName(const std::string& certName) { return cAppPrefix() + "Client_" + certName + ".key"; }
std::string GetClientCertFileName(const std::string& certName) { return cAppPrefix() + "Client_" + certName + ".crt"; }
std::string GetAllClientCertsFileName() { return cAppPrefix() + "Client_ALL.crt"; }
std::string GetAllServerCertsFileName() { return cAppPrefix() + "Server_ALL.crt"; }
std::string GetPrintFilesFolderName() { return cAppName() + " Print Files"; }
std::string GetVeloxLogFileName() { return cAppName() + "_Velox.log"; }
std::string GetSslGatewayLogFileName() { return cAppName() + "_SSLGateway.log"; }
std::string GetClientSetupIniName() { return "clientsetup.ini"; }

// Codes 1 to 5 map to platform names; any other code gives "unknown".
std::string GetPlatformName(uint8_t code) {
  switch (code) {
    case 1: return "Win32";
    case 2: return "Win64";
    case 3: return "OSX";
    case 4: return "Linux32";
    case 5: return "Linux64";
    default: return "unknown";
  }
}

// Major 3, minor 12 give the base followed by "3.12.bin".
std::string GetOsxUpdateFileName(uint16_t major, uint16_t minor) { return UpdateFileName("kivraOSX.", major, minor); }
std::string GetLinux32UpdateFileName(uint16_t major, uint16_t minor) {
  return UpdateFileName("kivraX32.", major, minor);
}
std::string GetLinux64UpdateFileName(uint16_t major, uint16_t minor) {
  return UpdateFileName("kivraX64.", major, minor);
}

// --- placeholder tags --------------------------------------------------------------

std::string GetIpcPrintFileFolderTag() { return UpperLetters("ipcPrintFileFolder"); }
std::string GetIpcHomeFolderTag() { return UpperLetters("<ipcHomeFolder>"); }
std::string GetIpcPrinterSpoolFolderTag() { return UpperLetters("<ipcPrinterSpoolFolder>"); }
std::string GetIpcClientUpdateFolderTag() { return UpperLetters("<ipcClientUpdateFolder>"); }
std::string GetIpcStopLoFSTag() { return UpperLetters("<ipcStopLoFS>"); }
std::string GetIpcKALoFSTag() { return UpperLetters("<ipcKALoFS>"); }
std::string GetAllDrivesTag() { return UpperLetters("(All Drives)"); }

// --- folders --------------------------------------------------------------------

std::string GetAppDataDir() {
  const std::string home = GetHomeDir();
  std::string result;
  // With no home folder, the temp folder is used as the app data folder.
  if (IsFolder(home)) {
    result = AddPathDelimiter(home) + "rdpAppDir";
    ForceDirectories(result);
  } else {
    result = GetTempDir();
  }
  CreateWhenLong(result);
  return result;
}

std::string ComputeAppDataDir() { return GetAppDataDir(); }

std::string GetFTQueueRecvDir() { return TransferFolder("FTQueueRecv"); }

std::string GetFTQueueSendDir() { return TransferFolder("FTQueueSend"); }

std::string GetTempDir() {
  static const char* const kNames[] = {"TMP", "TEMP", "TMPDIR"};
  std::string result;
  // The process environment is searched first, in the order TMP, TEMP, TMPDIR; the first value
  // that is an existing folder wins.
  for (const char* name : kNames) {
    const std::string v = GetProcessEnvVar(name);
    if (IsFolder(v)) {
      result = v;
      break;
    }
  }
  // Falls back to the environment snapshot, with the same order and the same folder test.
  if (result.empty()) {
    for (const char* name : kNames) {
      const std::string v = GetSnapshotEnvVar(name);
      if (IsFolder(v)) {
        result = v;
        break;
      }
    }
  }
  // Last resort is "TMP" under home, or "." when home is unknown; "." is too short for
  // CreateWhenLong to create.
  if (result.empty()) {
    const std::string home = GetHomeDir();
    result = home.empty() ? std::string(".") : AddPathDelimiter(home) + "TMP";
  }
  result = WithoutTrailingSlash(result);
  CreateWhenLong(result);
  return result;
}

std::string GetDesktopDir() {
  const std::string home = GetHomeDir();
  if (home.empty()) return home;
  std::string dirs;
  // Reads at most 1 MiB; a missing or unreadable file gives home.
  if (!ReadFileText(AddPathDelimiter(home) + ".config/user-dirs.dirs", dirs, 1 << 20)) return home;
  static const std::string kKey = "XDG_DESKTOP_DIR=";
  for (const std::string& line : TextLines(dirs)) {
    const size_t at = line.find(kKey);
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + kKey.size());
    // Quotes are stripped only when they enclose the whole value.
    if (value.find('"') != std::string::npos && value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    const size_t h = value.find("$HOME/");
    // Only the first "$HOME/" is replaced: "$HOME/Desktop" becomes home with its delimiter
    // followed by "Desktop".
    if (h != std::string::npos) value.replace(h, 6, AddPathDelimiter(home));
    return IsFolder(value) ? value : home;
  }
  return home;
}

std::string GetProgramFileName() {
  {
    std::lock_guard<std::mutex> g(ProgramLock());
    // The override is read under the lock so a test changing it does not race a reader; the real
    // path is read outside it.
    if (!ProgramOverride().empty()) return ProgramOverride();
  }
  return RealProgramFileName();
}

std::string GetProgramDir() {
  const std::string file = GetProgramFileName();
  // "/opt/app/bin/prog" gives "/opt/app/bin"; "/prog" gives "/" because a lone slash is kept; a
  // name without a slash gives empty.
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  return WithoutTrailingSlash(file.substr(0, slash + 1));
}

void SetProgramFileNameForTests(const std::string& fileName) {
  std::lock_guard<std::mutex> g(ProgramLock());
  ProgramOverride() = fileName;
}

void SetProgramDirForTests(const std::string& dir) {
  if (dir.empty()) {
    SetProgramFileNameForTests({});
    return;
  }
  std::string base = RealProgramFileName();
  // With no slash, npos + 1 wraps to 0 and the whole name is kept; an empty real name becomes
  // "program".
  base = base.substr(base.rfind('/') + 1);
  SetProgramFileNameForTests(AddPathDelimiter(dir) + (base.empty() ? "program" : base));
}

bool CreatePathU(const std::string& tag, const std::string& path, std::string& messages) {
  // messages is overwritten, not appended to, and always begins with the tag and path.
  messages = "CreatePathU: [" + tag + "] " + path;
  // A folder failure is reported through messages and false; errors on the entry file below throw
  // runtime_error instead.
  if (!ForceDirectories(path)) {
    messages += "\nFailed to CreateFolder: " + OsErrorText(static_cast<uint32_t>(LastOsError()));
    return false;
  }
  const std::string entry = AddPathDelimiter(path) + ".directory";
  const std::string text =
      "[Desktop Entry]\nType=Directory\nIcon=folder_print\nName=" + GetPrintFilesFolderName() + "\n";
  // Replace the entry itself rather than write through whatever it points to.
  if (unlink(entry.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("Cannot replace " + entry + ": " + OsErrorText(static_cast<uint32_t>(errno)));
  // O_EXCL fails if anything reappeared at the name after the unlink, instead of writing into it.
  const int fd = open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("Cannot create " + entry + ": " + OsErrorText(static_cast<uint32_t>(errno)));
  size_t done = 0;
  // write may store only part of the text, so the loop continues from done; EINTR retries, and 0
  // or an error throws after closing.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      close(fd);
      throw std::runtime_error("Cannot write " + entry + ": " + OsErrorText(static_cast<uint32_t>(err)));
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is treated as a failed write, because buffered data may not have been stored.
  if (close(fd) != 0) throw std::runtime_error("Cannot write " + entry + ": " + OsErrorText(static_cast<uint32_t>(errno)));
  return true;
}
