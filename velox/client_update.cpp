/*
 * Takes a client-update package the server delivered, works out from its name whether it is a
 * language file or a program build, deciphers and checks it, and installs it into the program
 * folder. HandleClientUpdate is the entry point: it classifies the name, applies the settings
 * switches and the build-number test, calls Install, and then unlinks the delivered file. Install
 * deciphers through DecryptPackageFile into a uniquely named file beside the delivered one and
 * checks it. For a build it keeps the build that ran before under a name of its own, places the
 * new file by rename (or copy and rename), and then removes other language files or repoints the
 * build link. Every message goes through ClientUpdateConnection, to the relay when one is set and
 * otherwise to the log file.
 */
#include "velox/client_update.h"

#include <elf.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "platform/text.h"
#include "velox/handoff.h"
#include "velox/relay_pump.h"
#include "velox/velox_listener.h"

namespace {

// The tunnel's cipher, else the Velox module's; it keeps no state between
// calls, so every connection shares it. Before the module starts (tests) a
// local one serves.
const TBTAES128& PackageCipher(const TBTAES128* tunnel) {
  // Used only when there is no tunnel cipher and VeloxPackageCipher returns null.
  static const TBTAES128 beforeStart;
  const TBTAES128* cipher = tunnel ? tunnel : VeloxPackageCipher();
  return cipher != nullptr ? *cipher : beforeStart;
}

// The deciphered package starts with this many marker bytes: FindPackageKey compares them to the
// marker, and DecryptPackageFile leaves them out of the plain file it writes.
constexpr size_t kMarkerSize = 16;

// ---- small file helpers --------------------------------------------------------

class Fd {
 public:
  // Owns one descriptor, with -1 meaning none; copying is deleted so that no descriptor is closed
  // twice.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // errno of a failing close, 0 otherwise.
  int Close() {
    // The descriptor is set to -1 even when close fails, so the destructor never closes it again.
    // The returned error lets writers report a failure that only close reveals.
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

// Maps 0 to EIO, so a failure that left errno at 0 still gets a readable reason.
std::string ErrorText(int err) { return OsErrorText(static_cast<uint32_t>(err != 0 ? err : EIO)); }

// Loops over short writes and retries on EINTR. A write of 0 bytes sets errno to EIO so that the
// caller's errno describes the failure. On return, written says how far the write got, which the
// LBTE [7] message reports.
bool WriteAll(int fd, const uint8_t* data, size_t length, size_t& written) {
  written = 0;
  while (written < length) {
    ssize_t n = ::write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += size_t(n);
  }
  return true;
}

// A name part no other thread or process picks: several connections may
// handle packages of the same name at once, and a planted file of a guessed
// name only makes the exclusive create fail.
std::string UniqueSuffix() {
  // The pid separates processes, the counter separates calls within one process, and the
  // per-thread random part makes the name hard to guess.
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         Int64ToDottedHex(random());
}

// Only '/' separates: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The part after the last '/', or the whole path when it has none.
std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True for a single entry name, which cannot leave the folder it is used in; names are checked
// this way before they reach openat, symlinkat or readlinkat results.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}


// ---- key ----------------------------------------------------------------------------

TBTAES128::TKey PackageKey(TDateTime date, const PackageKeySettings& keys) {
  // The key is the leading bytes of the MD5 of the date as eight digits followed by the three
  // configured key strings.
  TMDDigest digest = MD5String(DateToDigits8(date) + keys.key1 + keys.key2 + keys.key3);
  TBTAES128::TKey key;
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

// The key of the first date (today, yesterday, tomorrow in UTC) whose
// first deciphered block is the marker.
bool FindPackageKey(const TBTAES128& cipher, const uint8_t* package, int64_t nowUtcMs,
                    const PackageKeySettings& keys, TBTAES128::TKey& found) {
  // Tomorrow and yesterday cover a sender whose UTC date differs from ours near midnight; the
  // first date whose marker matches wins.
  const TDateTime today = UnixMsToDateTime(nowUtcMs);
  for (TDateTime date : {today, today - 1.0, today + 1.0}) {
    TBTAES128::TKey key = PackageKey(date, keys);
    uint8_t block[kMarkerSize];
    // Only the first marker-sized part is deciphered to test a key; a date whose decipher fails is
    // skipped.
    if (!cipher.Decrypt(key, package, block, kMarkerSize)) continue;
    if (std::memcmp(block, keys.marker.data(), kMarkerSize) == 0) {
      found = key;
      return true;
    }
  }
  return false;
}

// ---- placing a file into the program folder ---------------------------------------

// Copies source into folder under a temporary name and renames it over
// name: for a transfer folder on another file system, where the rename of
// the file itself fails.
int CopyIntoFolder(int dirFd, const std::string& source, const std::string& name, mode_t mode) {
  // O_NOFOLLOW refuses a link in the source's place, and O_NONBLOCK keeps a FIFO there from
  // blocking the open.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return errno;
  // A hidden name of the form "." + name + ".dl." + suffix, so a half-written copy never stands
  // under the final name.
  const std::string temp = "." + name + ".dl." + UniqueSuffix();
  // O_EXCL makes the create fail on anything already there, so nothing planted is written through;
  // the real mode is set only after the copy.
  Fd out(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return errno;
  int err = 0;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    size_t got = 0;
    if (!ReadFully(in.get(), buffer.data(), buffer.size(), got)) {
      err = errno;
      break;
    }
    // A read of 0 bytes is the end of the source.
    if (got == 0) break;
    size_t written = 0;
    if (!WriteAll(out.get(), buffer.data(), got, written)) {
      err = errno;
      break;
    }
  }
  // The mode is set and the data synced before the rename, so the final name only ever shows
  // complete content with its final mode.
  if (err == 0 && ::fchmod(out.get(), mode) != 0) err = errno;
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  int closeErr = out.Close();
  if (err == 0) err = closeErr;
  // The rename replaces whatever stands at name in one step; on any error the temporary copy is
  // removed, while the source stays for the caller to delete.
  if (err == 0 && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) err = errno;
  if (err != 0) ::unlinkat(dirFd, temp.c_str(), 0);
  return err;
}

// Moves the finished temporary file to folder/name in one rename (copy and
// rename across file systems). 0 or the error code.
int PlaceFile(const std::string& temp, int dirFd, const std::string& name, mode_t mode) {
  {
    // The descriptor is scoped to this block, so it is closed before the rename. The checks refuse
    // anything but a regular file and give it its final mode before it gets its final name.
    Fd file(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.ok()) return errno;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (::fchmod(file.get(), mode) != 0) return errno;
  }
  // The source path is resolved from the current directory and the target relative to dirFd. EXDEV
  // means the two lie on different file systems, so the file is copied instead.
  if (::renameat(AT_FDCWD, temp.c_str(), dirFd, name.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  return CopyIntoFolder(dirFd, temp, name, mode);
}

// "ipc_" + two characters + ".utf.lang", compared in lower case.
bool IsLanguageFileName(const std::string& name) {
  // 15 = 4 for the prefix + 2 language characters + 9 for the suffix; for example
  // "IPC_de.UTF.lang" matches.
  if (name.size() != 15) return false;
  const std::string lower = platform::LowerAscii(name);
  return lower.compare(0, 4, "ipc_") == 0 && lower.compare(6, 9, ".utf.lang") == 0;
}

// The installed language files of the other languages go; the one just
// installed stays.
void DeleteOldLanguageFiles(int dirFd, const std::string& folder, const std::string& installed,
                            const ClientUpdateConnection& log) {
  // The names are collected first and deleted only after DirFindClose, so the folder is not
  // changed while it is being listed.
  std::vector<std::string> names;
  TSearchRec rec;
  for (int32_t rc = DirFindFirst(folder, faAnyFile, rec); rc == 0; rc = DirFindNext(rec))
    if (rec.Name != installed && IsLanguageFileName(rec.Name)) names.push_back(rec.Name);
  DirFindClose(rec);
  for (const std::string& name : names) {
    const std::string path = AddPathDelimiter(folder) + name;
    // Deleted relative to the folder descriptor that Install opened; the folder path is used only
    // for the listing and the log.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
      log.Info("Delete old lang-file: " + path);
    } else {
      const int err = errno;
      log.Error("Can not Delete old lang-file: " + path);
      log.Error(ErrorText(err));
    }
  }
}

// ---- builds ---------------------------------------------------------------------------

bool IsBuild(PackageKind kind) {
  // The three kinds that carry a program and need a link name.
  return kind == PackageKind::kOsxBuild || kind == PackageKind::kLinux32Build ||
         kind == PackageKind::kLinux64Build;
}

// Empty for kinds that are not builds.
std::string BuildFileName(PackageKind kind, uint16_t build, uint16_t subBuild) {
  switch (kind) {
    case PackageKind::kOsxBuild: return GetOsxUpdateFileName(build, subBuild);
    case PackageKind::kLinux32Build: return GetLinux32UpdateFileName(build, subBuild);
    case PackageKind::kLinux64Build: return GetLinux64UpdateFileName(build, subBuild);
    default: return {};
  }
}

// The ELF word size and machine a build of this kind must have here.
struct ElfTarget {
  // Compared to e_ident[EI_CLASS] and e_machine of the received file.
  unsigned char elfClass;
  uint16_t machine;
};

// Picks the 32- and 64-bit machines this binary was compiled for. For example, on x86_64 a 32-bit
// build must be EM_386. An OSX build, or a word size with no machine here, gives nullopt, and
// CheckBuildFile refuses it.
std::optional<ElfTarget> TargetOf(PackageKind kind) {
#if defined(__x86_64__)
  constexpr uint16_t kMachine64 = EM_X86_64, kMachine32 = EM_386;
#elif defined(__aarch64__)
  constexpr uint16_t kMachine64 = EM_AARCH64, kMachine32 = EM_ARM;
#elif defined(__i386__)
  constexpr uint16_t kMachine64 = EM_NONE, kMachine32 = EM_386;
#elif defined(__arm__)
  constexpr uint16_t kMachine64 = EM_NONE, kMachine32 = EM_ARM;
#else
  constexpr uint16_t kMachine64 = EM_NONE, kMachine32 = EM_NONE;
#endif
  if (kind == PackageKind::kLinux64Build && kMachine64 != EM_NONE) return ElfTarget{ELFCLASS64, kMachine64};
  if (kind == PackageKind::kLinux32Build && kMachine32 != EM_NONE) return ElfTarget{ELFCLASS32, kMachine32};
  return std::nullopt;
}

// The ELF data encoding that matches this machine's byte order.
constexpr unsigned char kOwnByteOrder = __BYTE_ORDER == __LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;

// The header fields the check needs, of either word size.
template <typename Ehdr, typename Phdr>
bool CheckElf(int fd, uint64_t size, const ElfTarget& target, std::string& why) {
  // The caller has already checked the class, so Ehdr matches the file's word size.
  Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) != ssize_t(sizeof header)) return (why = "too short for an ELF header"), false;
  if (header.e_machine != target.machine)
    return (why = "made for machine " + std::to_string(header.e_machine) + ", this machine is " +
                  std::to_string(target.machine)),
           false;
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
    return (why = "ELF type " + std::to_string(header.e_type) + " is no program"), false;
  // The program header table must use the entry size of this word size, have a real count (PN_XNUM
  // extended numbering is refused), and lie inside the file. Dividing avoids overflow: with size
  // 1000, e_phoff 900 and 56-byte entries, (1000 - 900) / 56 = 1, so two entries are refused.
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
      header.e_phoff > size || (size - header.e_phoff) / sizeof(Phdr) < header.e_phnum)
    return (why = "its program headers lie outside the file"), false;
  std::vector<Phdr> segments(header.e_phnum);
  const size_t bytes = segments.size() * sizeof(Phdr);
  if (::pread(fd, segments.data(), bytes, off_t(header.e_phoff)) != ssize_t(bytes))
    return (why = "its program headers can not be read"), false;
  // A program needs a loadable segment marked executable; an interpreter entry tells a
  // position-independent program from a shared library.
  bool executable = false, interpreter = false;
  for (const Phdr& p : segments) {
    if (p.p_type == PT_LOAD && (p.p_flags & PF_X)) executable = true;
    if (p.p_type == PT_INTERP) interpreter = true;
  }
  if (!executable) return (why = "it has no segment to execute"), false;
  // Position-independent and without an interpreter: a library, not a program.
  if (header.e_type == ET_DYN && !interpreter) return (why = "a library, not a program"), false;
  return true;
}

// Whether the file at name in dirFd holds the same bytes as the open file.
bool SameContent(int dirFd, const std::string& name, int fd) {
  // Opened without following links and without blocking; a missing file, a non-regular file or a
  // different size means not the same.
  Fd other(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat a {}, b {};
  if (!other.ok() || ::fstat(other.get(), &a) != 0 || ::fstat(fd, &b) != 0 || !S_ISREG(a.st_mode) ||
      a.st_size != b.st_size)
    return false;
  // The same device and inode are one file, for example a hard link, so no bytes need comparing.
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  std::vector<uint8_t> x(1 << 16), y(1 << 16);
  // Compared in 64 KiB chunks at the same offset; the open file must yield exactly as many bytes
  // as the other, and a read of 0 bytes ends the comparison with a match.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(other.get(), x.data(), x.size(), at);
    if (n < 0 || ::pread(fd, y.data(), size_t(n), at) != n) return false;
    if (n == 0) return true;
    if (std::memcmp(x.data(), y.data(), size_t(n)) != 0) return false;
    at += n;
  }
}

// What stands at the link name before the new build goes in. A link names
// the build that ran before; a plain file there is the program as first
// installed, which gets its own build name as a second name (created says
// whether that name is new). False, with the reason logged, when it can not
// be kept.
bool KeepBuildThatRanBefore(int dirFd, const std::string& folder, const PackageInfo& package,
                            std::string& previous, bool& created, const ClientUpdateConnection& log) {
  // Both outputs are reset, so the caller sees empty and false on every early return.
  previous.clear();
  created = false;
  const std::string linkPath = AddPathDelimiter(folder) + package.linkName;
  struct stat st {};
  // Nothing at the link name means a first install, with nothing to keep.
  if (::fstatat(dirFd, package.linkName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    const int err = errno;
    log.Error("Can not install a build over " + linkPath);
    log.Error(ErrorText(err));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlinkat(dirFd, package.linkName.c_str(), target, sizeof target - 1);
    // The target is kept only when it is a plain name in this folder, otherwise previous stays
    // empty; a target longer than the buffer is cut off at 4095 bytes.
    if (n > 0 && IsPlainName(std::string(target, size_t(n)))) previous.assign(target, size_t(n));
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    log.Error("Can not install a build over " + linkPath + ": neither a link nor a file");
    return false;
  }
  // The build name of the running program. A hard link under it keeps that program reachable once
  // the link name is replaced by a symlink.
  const std::string ownName = BuildFileName(package.kind, kOwnBuild, kOwnSubBuild);
  if (::linkat(dirFd, package.linkName.c_str(), dirFd, ownName.c_str(), 0) == 0) {
    created = true;
  } else {
    const int err = errno;
    Fd running(::openat(dirFd, package.linkName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // An existing name is accepted only when it already holds the same bytes as the running file;
    // any other failure stops the install.
    if (err != EEXIST || !running.ok() || !SameContent(dirFd, ownName, running.get())) {
      log.Error("Can not keep the build that ran before as " + AddPathDelimiter(folder) + ownName);
      log.Error(ErrorText(err));
      return false;
    }
  }
  previous = ownName;
  return true;
}

// ---- installation --------------------------------------------------------------------

const char* CreateFileTag(PackageKind kind) {
  // The bracketed tag appears in the "Can not create file" message to tell the package kinds
  // apart.
  switch (kind) {
    case PackageKind::kLanguage: return "[2]";
    case PackageKind::kOsxBuild: return "[3]";
    case PackageKind::kLinux32Build: return "[4]";
    default: return "[5]";
  }
}

ClientUpdateResult Install(const std::string& deliveredFile, const PackageInfo& package,
                           const std::string& programDir, const ClientUpdateConnection& log) {
  // Deciphered beside the delivered file; the program folder is touched
  // only after every check.
  const std::string dlFile = AddPathDelimiter(FolderOf(deliveredFile)) + package.plainName + ".dl." + UniqueSuffix();
  // Stays kRefused unless a file is placed and its follow-up step runs.
  ClientUpdateResult result = ClientUpdateResult::kRefused;
  if (DecryptPackageFile(deliveredFile, dlFile, log)) {
    const std::string target = AddPathDelimiter(programDir) + package.plainName;
    Fd dir(::open(programDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that can not be opened is reported only when the file would be placed, with the
    // errno saved here.
    const int dirErr = dir.ok() ? 0 : errno;
    bool checked = true;
    std::string why;
    if (package.kind == PackageKind::kLanguage && !CheckLanguagePackFile(dlFile)) {
      log.Error("Received language file is not a language pack: " + target);
      checked = false;
    } else if (IsBuild(package.kind) && !CheckBuildFile(dlFile, package.kind, why)) {
      log.Error("Received build is no program for this machine: " + target + ": " + why);
      checked = false;
    }
    std::string previous;
    bool keptNow = false;
    // Runs only after the content checks pass, so a refused build leaves the folder untouched.
    if (checked && IsBuild(package.kind) && dir.ok())
      checked = KeepBuildThatRanBefore(dir.get(), programDir, package, previous, keptNow, log);
    if (checked) {
      // Language files 0644; builds 0750, which CreateFileOrSymLink sets again on the target.
      const mode_t mode = package.kind == PackageKind::kLanguage ? 0644 : 0750;
      const int err = dir.ok() ? PlaceFile(dlFile, dir.get(), package.plainName, mode) : dirErr;
      if (err != 0) {
        // Only a hard link made by this call is removed; one that already existed stays.
        if (keptNow) ::unlinkat(dir.get(), previous.c_str(), 0);
        log.Error(std::string("Can not create file ") + CreateFileTag(package.kind) + ": " + target);
        log.Error(" : " + dlFile);
        log.Error(ErrorText(err));
      } else if (package.kind == PackageKind::kLanguage) {
        // Other language files are deleted only after the new one is in place.
        DeleteOldLanguageFiles(dir.get(), programDir, package.plainName, log);
        result = ClientUpdateResult::kInstalled;
      } else {
        std::string messages;
        // Points the link name at the new build name; its messages are passed on line by line.
        CreateFileOrSymLink(package.plainName, package.linkName, programDir, messages);
        for (const std::string& line : TextLines(messages)) log.Info(line);
        // Tells the user which build stays and the command that points the link back to it.
        if (!previous.empty() && previous != package.plainName)
          log.Info("The build that ran before stays: " + AddPathDelimiter(programDir) + previous +
                   " (to go back: ln -sfn " + previous + " " + AddPathDelimiter(programDir) + package.linkName + ")");
        result = ClientUpdateResult::kInstalled;
      }
    }
  }
  // The deciphered file is still there when a check refused it or placing failed; after a
  // successful rename it no longer exists.
  if (platform::EntryExists(dlFile) && ::unlink(dlFile.c_str()) != 0) {
    const int err = errno;
    log.Error("Can not Delete Temp-DL-File [2]: " + dlFile);
    log.Error(ErrorText(err));
  }
  return result;
}

}  // namespace

// The relay is preferred over the log file; with neither set, the message is dropped.
void ClientUpdateConnection::Info(const std::string& text) const {
  if (Relay) Relay->Info(text);
  else if (Log) Log->Info(text);
}
void ClientUpdateConnection::Warning(const std::string& text) const {
  if (Relay) Relay->Warning(text);
  else if (Log) Log->Warning(text);
}
void ClientUpdateConnection::Error(const std::string& text) const {
  if (Relay) Relay->Error(text);
  else if (Log) Log->Error(text);
}

// Known names are compared in lower case; any other name returns a default PackageInfo. A language
// name is the 8-character prefix plus two characters, for example prefix + "de" gives plainName
// "ipc_de.utf.lang".
PackageInfo ClassifyPackageName(const std::string& name, uint16_t serverBuild, uint16_t serverSubBuild) {
  PackageInfo info;
  const std::string lower = platform::LowerAscii(name);
  if (lower == "ipcaumf5") {
    info.kind = PackageKind::kOsxBuild;
    info.linkName = "kivraOSX";
  } else if (lower == "ipcaumf6") {
    info.kind = PackageKind::kLinux32Build;
    info.linkName = "kivraX32";
  } else if (lower == "ipcaumf7") {
    info.kind = PackageKind::kLinux64Build;
    info.linkName = "kivraX64";
  } else if (name.size() == 10 && lower.compare(0, 8, "ipcaumf1") == 0) {
    // Taken from the original name, so the two characters keep their case in the file name.
    const std::string xx = name.substr(8, 2);
    for (char c : xx) {
      // The two characters become part of a file name.
      if (c <= ' ' || c >= 0x7F || c == '/' || c == '\\') return PackageInfo{};
    }
    info.kind = PackageKind::kLanguage;
    info.language = xx;
    info.plainName = "ipc_" + xx + ".utf.lang";
  }
  // A build's file name comes from the server's build numbers, while its link name stays fixed.
  if (IsBuild(info.kind)) info.plainName = BuildFileName(info.kind, serverBuild, serverSubBuild);
  return info;
}

// With an own build of 5.3: 5.4 and 6.0 are newer, while 5.3 and 4.9 are not.
bool IsNewerThanOwnBuild(uint16_t build, uint16_t subBuild) {
  return build > kOwnBuild || (build == kOwnBuild && subBuild > kOwnSubBuild);
}

bool CheckBuildFile(const std::string& file, PackageKind kind, std::string& why) {
  // The checks run from cheap to costly: kind, regular file, ident bytes, class and byte order,
  // then program headers, then minimum size.
  const std::optional<ElfTarget> target = TargetOf(kind);
  if (!target) return (why = "not a build for this machine"), false;
  Fd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.ok() || ::fstat(in.get(), &st) != 0) return (why = ErrorText(errno)), false;
  if (!S_ISREG(st.st_mode)) return (why = "not a file"), false;
  const uint64_t size = uint64_t(st.st_size);
  if (size == 0) return (why = "empty"), false;
  unsigned char ident[EI_NIDENT] = {};
  const ssize_t got = ::pread(in.get(), ident, sizeof ident, 0);
  // got below SELFMAG also covers a failed read (-1) and a file shorter than the magic.
  if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return (why = "not an ELF executable (" + std::to_string(size) + " bytes)"), false;
  if (got < EI_NIDENT || (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) ||
      ident[EI_VERSION] != EV_CURRENT)
    return (why = "a damaged ELF header"), false;
  if (ident[EI_CLASS] != target->elfClass)
    return (why = std::string(ident[EI_CLASS] == ELFCLASS64 ? "64" : "32") + "-bit, this build must be " +
                  (target->elfClass == ELFCLASS64 ? "64" : "32") + "-bit"),
           false;
  if (ident[EI_DATA] != kOwnByteOrder) return (why = "made for the other byte order"), false;
  // The class was just checked to equal the target's, so the matching header layout is read.
  const bool ok = target->elfClass == ELFCLASS64 ? CheckElf<Elf64_Ehdr, Elf64_Phdr>(in.get(), size, *target, why)
                                                 : CheckElf<Elf32_Ehdr, Elf32_Phdr>(in.get(), size, *target, why);
  if (!ok) return false;
  // Tested after the ELF checks, so a structural fault is the reason reported first.
  if (size < uint64_t(kBuildMinSize))
    return (why = std::to_string(size) + " bytes, too small for a build (at least " + std::to_string(kBuildMinSize) +
                  ")"),
           false;
  return true;
}

// Only the log and the clock are set, so the cipher comes from PackageCipher with no tunnel.
bool DecryptPackageFile(const std::string& packageFile, const std::string& plainFile, TLogFile* logFile,
                        platform::Clock* clock) {
  ClientUpdateConnection connection;
  connection.Log = logFile;
  connection.Clock = clock;
  return DecryptPackageFile(packageFile, plainFile, connection);
}

bool DecryptPackageFile(const std::string& packageFile, const std::string& plainFile,
                        const ClientUpdateConnection& connection) {
  const ClientUpdateConnection& log = connection;
  // A connection can bring its own clock; otherwise the current time is used.
  platform::Clock& time = connection.Clock ? *connection.Clock : platform::CurrentClock();
  const TBTAES128& cipher = PackageCipher(connection.Cipher);
  struct stat st {};
  // lstat gives the size of a link itself, not its target; a failed lstat gives -1, which the
  // range test refuses.
  int64_t size = ::lstat(packageFile.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  auto refuseSize = [&] {
    log.Error("LBTE [1]: " + std::to_string(size) + ": " + packageFile);
    return false;
  };
  // Out-of-range sizes are refused before anything is opened or allocated.
  if (size < kPackageMinSize || size > kPackageMaxSize) return refuseSize();

  // Not through a link, and a pipe in the file's place cannot block.
  Fd file(::open(packageFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) {
    log.Error("LBTE [2]: " + std::to_string(size) + ": " + ErrorText(errno) + ": " + packageFile);
    return false;
  }
  // Checked again on the opened descriptor, since the path may have been replaced between lstat
  // and open.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuseSize();
  size = int64_t(st.st_size);
  if (size < kPackageMinSize || size > kPackageMaxSize) return refuseSize();
  // One byte more than announced tells a file that grew after the check.
  std::vector<uint8_t> data(size_t(size) + 1);
  size_t got = 0;
  bool readOk = ReadFully(file.get(), data.data(), data.size(), got);
  const int readErr = readOk ? 0 : errno;
  // got must equal size exactly: the extra byte read means the file grew, and fewer bytes mean it
  // shrank.
  if (!readOk || got != size_t(size)) {
    log.Error("LBTE [4]: " + std::to_string(size) + " <> " + std::to_string(got) + ": " + ErrorText(readErr) +
              ": " + packageFile);
    return false;
  }
  file.Close();
  // Drops the extra byte read for the growth test.
  data.resize(size_t(size));

  PackageKeySettings keys;
  TBTAES128::TKey key{};
  // The whole buffer is deciphered in place with the found key; kPackageMaxSize bounds the int32_t
  // size.
  if (!SetupPackageKeys(keys) || !FindPackageKey(cipher, data.data(), time.NowUtcMs(), keys, key) ||
      !cipher.Decrypt(key, data.data(), data.data(), int32_t(size))) {
    log.Error("LBTE DC failed");
    return false;
  }

  // O_EXCL with mode 0600 fails rather than write into anything already at plainFile.
  Fd plain(::open(plainFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!plain.ok()) {
    log.Error("LBTE [5]: " + std::to_string(size) + ": " + ErrorText(errno) + ": " + packageFile);
    return false;
  }
  const size_t plainSize = size_t(size) - kMarkerSize;
  size_t written = 0;
  int err = 0;
  // Only the bytes after the marker are written.
  if (!WriteAll(plain.get(), data.data() + kMarkerSize, plainSize, written)) err = errno;
  if (err == 0 && ::fsync(plain.get()) != 0) err = errno;
  const int closeErr = plain.Close();
  if (err == 0) err = closeErr;
  // On any write, sync or close error the partial plain file is removed.
  if (err != 0) {
    log.Error("LBTE [7]: " + std::to_string(plainSize) + " <> " + std::to_string(written) + ": " +
              ErrorText(err) + ": " + packageFile);
    ::unlink(plainFile.c_str());
    return false;
  }
  return true;
}

// Both names must be plain names in folder; every outcome is appended to messages, not returned.
void CreateFileOrSymLink(const std::string& targetName, const std::string& linkName, const std::string& folder,
                         std::string& messages) {
  const std::string linkPath = AddPathDelimiter(folder) + linkName;
  const std::string targetPath = AddPathDelimiter(folder) + targetName;
  auto failCreate = [&](int err) {
    AppendMsgLine(messages, MsgPrefixError() + "Can not create File/SymLink: " + linkName + " --> " + targetName);
    AppendMsgLine(messages, MsgPrefixInfo() + folder);
    AppendMsgLine(messages, MsgPrefixError() + ErrorText(err));
  };
  if (!IsPlainName(targetName) || !IsPlainName(linkName)) {
    failCreate(EINVAL);
    return;
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    failCreate(errno);
    return;
  }

  // Made under a fresh name and renamed over the link name: whatever stands
  // there is replaced, never followed, and there is no moment without a link.
  std::string temp;
  // Starts at EEXIST so the loop runs; another suffix is tried, at most four times in all, only
  // while the name is taken.
  int err = EEXIST;
  for (int attempt = 0; attempt < 4 && err == EEXIST; ++attempt) {
    temp = "." + linkName + ".lnk." + UniqueSuffix();
    err = ::symlinkat(targetName.c_str(), dir.get(), temp.c_str()) == 0 ? 0 : errno;
  }
  // The rename replaces the link name in one step; if it fails, the temporary link is removed.
  if (err == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), linkName.c_str()) != 0) {
    err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
  }
  if (err == 0) {
    AppendMsgLine(messages, MsgPrefixInfo() + "Created File/SymLink: " + linkName + " --> " + targetName);
    AppendMsgLine(messages, MsgPrefixInfo() + folder);
  } else {
    failCreate(err);
  }

  // The mode of a link itself means nothing; setting it through the link
  // would reach the target, which is set here directly.
  Fd target(::openat(dir.get(), targetName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The target is opened without following links and must be a regular file before its mode is
  // set.
  struct stat st {};
  err = 0;
  if (!target.ok() || ::fstat(target.get(), &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if (::fchmod(target.get(), 0750) != 0) err = errno;
  // A mode failure is reported even when the link itself was created.
  if (err != 0) {
    AppendMsgLine(messages, MsgPrefixError() + "Can not set X-bits on: " + targetPath);
    AppendMsgLine(messages, MsgPrefixError() + ErrorText(err));
  }
}

// Without a package name the delivered file's own name is used; a name that is not plain is
// classified as unknown.
ClientUpdateResult HandleClientUpdate(const std::string& deliveredFile, const ClientUpdateConnection& connection) {
  const ClientUpdateConnection& log = connection;
  const std::string programDir = connection.ProgramDir.empty() ? GetProgramDir() : connection.ProgramDir;
  const std::string name = connection.PackageName.empty() ? NameOf(deliveredFile) : connection.PackageName;
  const PackageInfo package =
      IsPlainName(name) ? ClassifyPackageName(name, connection.ServerBuild, connection.ServerSubBuild) : PackageInfo{};

  // Stays kUnknownName only when no package kind matched.
  ClientUpdateResult result = ClientUpdateResult::kUnknownName;
  // A build is code the next start runs: only from a checked server, unless
  // the user opted in to the plain tunnel.
  const bool buildAllowed = connection.ServerVerifiedByGateway || AcceptBuildsOverPlainTunnel();
  // The switches are tested first, so a discarded package never reaches the build test. The build
  // test uses the server's build numbers for every kind, language files included.
  if (!AcceptClientUpdates() || (IsBuild(package.kind) && !buildAllowed)) {
    const std::string why = !AcceptClientUpdates()
                                ? kUpdatesSwitchedOff
                                : std::string("a build ") + kNotFromACheckedServer + ", and no opt-in for the plain tunnel";
    log.Warning("Discarding Client Update: " + deliveredFile + " (" + name + ": " + why + ")");
    result = ClientUpdateResult::kDiscarded;
  } else if (!IsNewerThanOwnBuild(connection.ServerBuild, connection.ServerSubBuild)) {
    log.Warning("Received old or current build of kivraXXX: my build: " + std::to_string(kOwnBuild) + "." +
                std::to_string(kOwnSubBuild) + " received build: " + std::to_string(connection.ServerBuild) + "." +
                std::to_string(connection.ServerSubBuild) + ". Will ignore and delete it");
    result = ClientUpdateResult::kOldBuild;
  } else if (package.kind != PackageKind::kUnknown) {
    result = Install(deliveredFile, package, programDir, connection);
  } else {
    log.Warning("Unknown Client Update package: " + name + ". Will delete it");
  }

  // The delivered file is removed whatever the result; a failure here only adds to the log.
  if (::unlink(deliveredFile.c_str()) != 0) {
    const int err = errno;
    log.Error("Can not Delete Temp-DL-File [0]: " + deliveredFile);
    log.Error(ErrorText(err));
  }
  return result;
}
