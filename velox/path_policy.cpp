/*
 * Decides whether a name sent by the server may be used on this machine, and for accepted names
 * opens and changes files through descriptors. Each resolver first runs Prepare, which rejects
 * malformed text, expands the known %...% tags where allowed, and makes a relative name absolute
 * under the application data folder. It then resolves the existing part of the path through its
 * links and tests the result against the folders in Roots. A refusal is a Verdict carrying a
 * Refusal, a reason and an errno value. Roots can be resolved once with ResolveRoots and reused,
 * or are resolved again on each call. The descriptor routines walk from "/" one component at a
 * time with O_NOFOLLOW, and replace files by writing a temporary name and renaming it.
 */
#include "velox/path_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/environment.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/file_status.h"
#include "platform/text.h"
#include "velox/work_files.h"

namespace pathpolicy {
namespace {

// ExpandServerPath handles at most this many %...% tokens.
constexpr int kMaxTags = 20;

// Callers that give no errno get EACCES.
Verdict Refuse(Refusal refusal, std::string reason, int error = EACCES) {
  Verdict v;
  v.refusal = refusal;
  v.reason = std::move(reason);
  v.error = error;
  return v;
}

Verdict Accept(std::string path) {
  Verdict v;
  v.path = std::move(path);
  return v;
}

// NUL, C0 controls, DEL and the C1 controls (U+0080 to U+009F in UTF-8).
bool HoldsControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls appear in UTF-8 as 0xC2 followed by 0x80..0x9F; U+0085, for example, is C2 85.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A lone "/" is kept, so the root never becomes "". "/a//" becomes "/a".
std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The components of an absolute path ("/" has none).
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  // Starts after the leading "/": "/a/b" gives a and b, "/a//b" gives a, "" and b, and "/a/" ends
  // with an empty part, which BadComponent then refuses.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // For "/" the loop pushes one empty part; it is dropped here, so the root has no components.
  if (path.size() <= 1) parts.clear();
  return parts;
}

bool BadComponent(std::string_view part) { return part.empty() || part == "." || part == ".."; }

std::string Realpath(const std::string& path, int& error) {
  // With nullptr, realpath allocates the result. It is copied into a string and freed, and on
  // failure errno is returned through error.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    error = errno;
    return {};
  }
  std::string out(r);
  std::free(r);
  return out;
}

std::string ErrorText(int error) { return OsErrorText(static_cast<uint32_t>(error)); }

// Expands %%, %<ipcHomeFolder>% and %ipcPrintFileFolder% (letter case
// aside); any other tag is refused. A "%" without a partner stays.
bool ExpandKnownTags(std::string& s, const Roots& roots, Verdict& refused) {
  size_t pos = 0;
  // tags counts replacements made. The limit is checked only when another pair is found, so
  // exactly 20 tags expand and a 21st refuses.
  for (int tags = 0;; ++tags) {
    const size_t open = s.find('%', pos);
    if (open == std::string::npos) return true;
    const size_t close = s.find('%', open + 1);
    if (close == std::string::npos) return true;
    if (tags == kMaxTags) {
      refused = Refuse(Refusal::kUnknownTag, "the name holds more than 20 tags");
      return false;
    }
    const std::string tag = platform::UpperAscii(std::string_view(s).substr(open + 1, close - open - 1));
    std::string value;
    // An empty tag, "%%", expands to nothing: "a%%b" becomes "ab".
    if (tag.empty()) {
      value.clear();
    } else if (tag == GetIpcHomeFolderTag() || tag == GetIpcPrintFileFolderTag()) {
      // The root is inserted without a trailing slash. A root that is empty or relative refuses
      // the name instead of expanding to nothing.
      value = WithoutTrailingSlash(StripPathDelimiter(tag == GetIpcHomeFolderTag() ? roots.home : roots.printFolder));
      if (value.empty() || value[0] != '/') {
        refused = Refuse(Refusal::kNoRoot, "the folder of %" + tag + "% is unknown");
        return false;
      }
    } else {
      refused = Refuse(Refusal::kUnknownTag, "the name holds an unknown tag: %" + s.substr(open + 1, close - open - 1) + "%");
      return false;
    }
    s.replace(open, close - open + 1, value);
    // The search resumes after the inserted text, so a "%" inside a root's path is never read as a
    // tag.
    pos = open + value.size();
  }
}

// The checks every name passes before anything on the disk is looked at;
// out is absolute, without a trailing "/" and without empty, "." or ".." parts.
bool Prepare(std::string_view name, bool expandTags, bool allowRelative, const Roots& roots, std::string& out,
             Verdict& refused) {
  if (name.empty()) {
    refused = Refuse(Refusal::kEmpty, "no name");
    return false;
  }
  if (name.size() >= PATH_MAX) {
    refused = Refuse(Refusal::kTooLong, "the name is too long", ENAMETOOLONG);
    return false;
  }
  if (HoldsControl(name)) {
    refused = Refuse(Refusal::kControl, "the name holds a control character");
    return false;
  }
  std::string s = BackslashToSlash(std::string(name));
  // This runs after backslashes have become slashes, so "C:\x" and "\\host\share" are caught here
  // as "C:/x" and "//host/share".
  if (s.size() >= 2 && IsAsciiLetter(s[0]) && s[1] == ':') {
    refused = Refuse(Refusal::kDriveLetter, "the name begins with a drive letter");
    return false;
  }
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    refused = Refuse(Refusal::kUncName, "the name is a UNC name");
    return false;
  }
  // Tags expand before the absolute check, so a name that starts with the home folder's tag counts
  // as absolute.
  if (expandTags && !ExpandKnownTags(s, roots, refused)) return false;
  if (s.empty() || s[0] != '/') {
    if (!allowRelative) {
      refused = Refuse(Refusal::kNotAbsolute, "not an absolute path of a file or folder");
      return false;
    }
    const std::string base = WithoutTrailingSlash(StripPathDelimiter(roots.appData));
    if (base.empty() || base[0] != '/') {
      refused = Refuse(Refusal::kNoRoot, "the application data folder is unknown");
      return false;
    }
    // A relative name goes below the application data folder: with base "/d", "x/y" becomes
    // "/d/x/y"; with base "/" it becomes "/x/y".
    s = (base == "/" ? std::string() : base) + "/" + s;
  }
  s = WithoutTrailingSlash(s);
  // The length is checked again, since tag expansion and joining can lengthen the name.
  if (s.size() >= PATH_MAX) {
    refused = Refuse(Refusal::kTooLong, "the name is too long", ENAMETOOLONG);
    return false;
  }
  for (std::string_view part : Components(s)) {
    if (BadComponent(part)) {
      refused = Refuse(Refusal::kBadComponent, "the path holds an empty, \".\" or \"..\" part");
      return false;
    }
  }
  out = std::move(s);
  return true;
}

// Resolves the deepest existing folder of path with every link in it and
// appends the rest as written. `missing` tells whether a rest was appended.
bool ResolveExisting(const std::string& path, std::string& resolved, bool& missing, Verdict& refused) {
  missing = false;
  const std::vector<std::string_view> parts = Components(path);
  size_t existing = 0;  // number of leading components that exist
  // Prefixes are tested with lstat, so a link counts as existing even when its target does not.
  // ENOENT ends the walk; ENOTDIR and any other error refuse.
  for (; existing < parts.size(); ++existing) {
    const size_t end = static_cast<size_t>(parts[existing].data() - path.data()) + parts[existing].size();
    const std::string prefix = path.substr(0, end);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) continue;
    const int error = errno;
    if (error == ENOENT) break;
    if (error == ENOTDIR) {
      refused = Refuse(Refusal::kNotAFolder, "a part on the way is not a folder", ENOTDIR);
    } else {
      refused = Refuse(Refusal::kUnresolvable, "a folder on the way cannot be resolved: " + ErrorText(error), error);
    }
    return false;
  }
  // base is the last existing prefix, or "/" when not even the first part exists.
  std::string base = "/";
  if (existing > 0) {
    const size_t end = static_cast<size_t>(parts[existing - 1].data() - path.data()) + parts[existing - 1].size();
    base = path.substr(0, end);
  }
  int error = 0;
  std::string real = Realpath(base, error);
  if (real.empty()) {
    // It exists (lstat said so) but does not resolve: a link leading nowhere or in a loop.
    refused = Refuse(Refusal::kUnresolvable, "a folder on the way cannot be resolved: " + ErrorText(error), error);
    return false;
  }
  if (existing < parts.size()) {
    if (!platform::IsFolder(real)) {
      refused = Refuse(Refusal::kNotAFolder, "a part on the way is not a folder", ENOTDIR);
      return false;
    }
    missing = true;
    // from points at the "/" before the first missing part. For "/a/b/c" where only "/a" exists
    // and resolves to "/x", the result is "/x/b/c".
    const size_t from = static_cast<size_t>(parts[existing].data() - path.data()) - 1;
    // Clearing a root of "/" keeps the join from producing "//b".
    if (real == "/") real.clear();
    real += path.substr(from);
  }
  resolved = std::move(real);
  return true;
}

// The last component is taken as written; its folder is resolved.
bool ResolveFolderOf(const std::string& path, std::string& resolved, Verdict& refused) {
  const size_t slash = path.rfind('/');
  // "/f" has the parent "/".
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  std::string folder;
  bool missing = false;
  if (!ResolveExisting(parent, folder, missing, refused)) return false;
  // When the parent fully exists, it must itself be a folder. When it is partly missing,
  // ResolveExisting has already checked its deepest existing part.
  if (!missing && !platform::IsFolder(folder)) {
    refused = Refuse(Refusal::kNotAFolder, "a part on the way is not a folder", ENOTDIR);
    return false;
  }
  resolved = (folder == "/" ? std::string() : folder) + path.substr(slash);
  return true;
}

// A root with its links resolved (the part that does not exist yet taken as
// written); "" for one that cannot serve (empty, relative, "/", or with
// empty, "." or ".." parts).
std::string ResolveRoot(const std::string& root) {
  const std::string r = WithoutTrailingSlash(StripPathDelimiter(root));
  if (r.empty() || r[0] != '/' || r == "/") return {};
  for (std::string_view part : Components(r))
    if (BadComponent(part)) return {};
  std::string real;
  bool missing = false;
  Verdict ignored;
  if (!ResolveExisting(r, real, missing, ignored)) return {};
  // A root that resolves to "/", for example through a link, also becomes "", since it cannot
  // serve.
  return real == "/" ? std::string() : real;
}

bool IsLink(const std::string& folder) {
  const std::string f = WithoutTrailingSlash(StripPathDelimiter(folder));
  struct stat st {};
  // lstat looks at the entry itself, so a link is seen as a link and not as its target.
  return !f.empty() && ::lstat(f.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every folder of the roots resolved; see ResolveRoots.
Roots ResolveFolders(const Roots& named, std::vector<std::string>* refused) {
  // A transfer, print or temporary folder that is a link would let what it
  // leads to pass for a root.
  auto unlinked = [refused](const std::string& folder) {
    if (!IsLink(folder)) return ResolveRoot(folder);
    if (refused) refused->push_back("Refused to use a folder that is a link: " + folder);
    return std::string();
  };
  Roots r;
  // Home, application data, certs and keep entries are followed through links; only the print,
  // transfer and temp folders are refused as links. Each unusable root stays as "" in its place,
  // which keeps transfer's order, and the checks skip it.
  r.home = ResolveRoot(named.home);
  r.appData = ResolveRoot(named.appData);
  r.printFolder = unlinked(named.printFolder);
  for (const std::string& t : named.transfer) r.transfer.push_back(unlinked(t));
  r.temp = unlinked(named.temp);
  for (const std::string& c : named.certs) r.certs.push_back(ResolveRoot(c));
  for (const std::string& k : named.keep) r.keep.push_back(ResolveRoot(k));
  return r;
}

// The roots' folders resolved: as ResolveRoots left them, else now.
const Roots& RealFolders(const Roots& roots, Roots& scratch) {
  // scratch is the caller's storage, so the returned reference stays valid after this call.
  if (roots.resolved) return *roots.resolved;
  scratch = ResolveFolders(roots, nullptr);
  return scratch;
}

// What the client reads in its application data folder; below is the path
// below that folder ("/name/...").
bool ClientReadsIt(std::string_view below) {
  const std::vector<std::string_view> parts = Components(below);
  if (parts.empty()) return false;
  const std::string first = platform::UpperAscii(parts.front());
  // A first part of certs or icons, in any letter case, is protected together with everything
  // below it.
  if (first == "CERTS" || first == "ICONS") return true;
  const std::string last = platform::UpperAscii(parts.back());
  // Matches by the name's ending, letter case aside: "/sub/Default.RDP" is protected, as is any
  // name ending in one of the two farm list file names.
  for (const std::string& end : {std::string(".rdp"), std::string(".ini"), std::string(".log"),
                                 GetFarmListV001C001FileName(), GetFarmListV001C003FileName()}) {
    const std::string tail = platform::UpperAscii(end);
    if (last.size() >= tail.size() && last.compare(last.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

bool InsideAny(const std::string& path, const std::vector<std::string>& folders, bool allowSame) {
  // Empty entries are skipped, since "" marks a root that could not serve.
  for (const std::string& f : folders)
    if (!f.empty() && IsInsideFolder(path, f, allowSame)) return true;
  return false;
}

bool HiddenComponent(std::string_view path) {
  // The last part counts too, so a file named ".x" is hidden as well.
  for (std::string_view part : Components(path))
    if (!part.empty() && part[0] == '.') return true;
  return false;
}

constexpr const char* kHiddenText = "a part of the path begins with \".\"";

// The part of an expanded path below the home folder as written or as
// resolved; the whole path when it names neither.
std::string_view BelowHome(std::string_view path, const std::string& home, const std::string& resolvedHome) {
  const std::string written = WithoutTrailingSlash(StripPathDelimiter(home));
  for (const std::string& h : {resolvedHome, written})
    if (!h.empty() && h != "/" && IsInsideFolder(path, h, true)) return path.substr(h.size());
  return path;
}

// Whether the expanded path, as written, names the home folder (allowSame)
// or a path below it.
bool NamedBelowHome(std::string_view path, const std::string& home, const std::string& resolvedHome,
                    bool allowSame) {
  const std::string written = WithoutTrailingSlash(StripPathDelimiter(home));
  for (const std::string& h : {resolvedHome, written})
    if (!h.empty() && h != "/" && h[0] == '/' && IsInsideFolder(path, h, allowSame)) return true;
  return false;
}

// --- descriptors -----------------------------------------------------------------

bool SplitLast(const std::string& path, std::string& parent, std::string& name) {
  // "/a/b/" gives parent "/a" and name "b". "/" gives an empty name and false, as does a last part
  // of "." or "..".
  if (path.empty() || path[0] != '/') return false;
  const std::string p = WithoutTrailingSlash(path);
  const size_t slash = p.rfind('/');
  name = p.substr(slash + 1);
  parent = slash == 0 ? std::string("/") : p.substr(0, slash);
  return !BadComponent(name);
}

// Leaves O_NONBLOCK (set so that a FIFO never blocks the open) and checks
// that the descriptor is a regular file.
bool RegularFile(int fd, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Clearing O_NONBLOCK lets later reads and writes on the regular file behave normally.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

UniqueFd OpenInParent(const std::string& path, std::string& name, int& error) {
  std::string parent;
  if (!SplitLast(path, parent, name)) {
    error = EINVAL;
    return UniqueFd();
  }
  return OpenFolder(parent, false, 0, error);
}

// Atomic, so parallel copies in one process pick different temporary names; the pid in the name
// keeps processes apart.
std::atomic<uint32_t> TempCounter{0};

constexpr int kNotInKernel = -1;

// Copies the rest of src to out inside the kernel: 0, an errno value, or
// kNotInKernel when the file systems do not allow it (nothing copied then).
int CopyInKernel(int src, int out) {
  for (bool any = false;;) {
    // Each call asks for up to 1 GiB, and the loop runs until a call returns 0 at the end of the
    // source.
    const ssize_t n = ::copy_file_range(src, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) {
      any = true;
      continue;
    }
    if (errno == EINTR) continue;
    // The fallback codes count only before any byte has moved. Once data has been copied, an error
    // is returned instead, since the read loop would copy from the current offset.
    if (!any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return kNotInKernel;
    return errno;
  }
}

int CopyByReading(int src, int out) {
  // A 256 KiB buffer. Copying starts at src's current offset.
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(src, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const int error = WriteAll(out, buffer.data(), static_cast<size_t>(n));
    if (error != 0) return error;
  }
}

// Copies src into folder/name through a fresh temporary name and a rename.
int CopyFdIntoFolder(int src, int folder, const std::string& name, mode_t mode) {
  std::string temp;
  UniqueFd out;
  // Up to 100 names are tried. O_EXCL makes a taken name fail with EEXIST, so another name is
  // tried; any other error ends at once.
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temp = "." + GetAppPrefix() + "_copy_" + std::to_string(::getpid()) + "_" + std::to_string(++TempCounter) + ".tmp";
    out = UniqueFd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out && errno != EEXIST) return errno;
  }
  if (!out) return EEXIST;
  int error = CopyInKernel(src, out.get());
  if (error == kNotInKernel) error = CopyByReading(src, out.get());
  // close is checked because a write error can surface only there. release hands the descriptor to
  // close, so UniqueFd does not close it a second time.
  if (error == 0 && ::close(out.release()) != 0) error = errno;
  // renameat replaces an existing target in one step, so a reader sees either the old file or the
  // complete new one.
  if (error == 0 && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) error = errno;
  // After any failure the temporary name is removed.
  if (error != 0) ::unlinkat(folder, temp.c_str(), 0);
  return error;
}

}  // namespace

// Retries EINTR and short writes. A write of 0 bytes is reported as EIO, so the loop cannot spin.
// Returns 0 or an errno value.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "accepted";
    case Refusal::kEmpty: return "empty";
    case Refusal::kTooLong: return "too long";
    case Refusal::kControl: return "control character";
    case Refusal::kDriveLetter: return "drive letter";
    case Refusal::kUncName: return "UNC name";
    case Refusal::kBadComponent: return "bad component";
    case Refusal::kUnknownTag: return "unknown tag";
    case Refusal::kNotAbsolute: return "not absolute";
    case Refusal::kNoRoot: return "no root";
    case Refusal::kUnresolvable: return "unresolvable";
    case Refusal::kNotAFolder: return "not a folder";
    case Refusal::kOutside: return "outside";
    case Refusal::kMissing: return "missing";
    case Refusal::kHidden: return "hidden";
    case Refusal::kCertsFolder: return "certs folder";
    case Refusal::kNotRegularFile: return "not a regular file";
    case Refusal::kProtected: return "protected";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

Roots CurrentRoots() {
  // The roots are named here without being resolved; ResolveRoots, or each resolver through
  // RealFolders, resolves them later.
  Roots r;
  r.home = GetHomeDir();
  r.appData = GetAppDataDir();
  if (!r.home.empty()) r.printFolder = AddPathDelimiter(r.home) + GetPrintFilesFolderName();
  r.transfer = {GetFTQueueRecvDir(), GetFTQueueSendDir()};
  r.temp = GetTempDir();
  r.certs.push_back(AddPathDelimiter(r.appData) + "certs");
  r.keep.push_back(DialogSettingsFilePath());
  const std::string program = GetProgramDir();
  if (!program.empty()) {
    r.certs.push_back(AddPathDelimiter(program) + "certs");
    // Run from the home folder or above it: the whole folder cannot be kept.
    const std::string home = ResolveRoot(r.home);
    const std::string folder = ResolveRoot(program);
    // home inside folder, or equal to it, means the program runs from home or above it. Then only
    // the program file and its setup ini are kept, not the whole folder.
    if (!home.empty() && !folder.empty() && IsInsideFolder(home, folder, true)) {
      r.keep.push_back(GetProgramFileName());
      r.keep.push_back(AddPathDelimiter(program) + GetClientSetupIniName());
    } else {
      r.keep.push_back(program);
    }
  }
  return r;
}

Roots ResolveRoots(const Roots& named, std::vector<std::string>* refused) {
  // Keeps the names as given and attaches a shared, read-only resolved copy, so later calls skip
  // ResolveFolders. refused collects the link refusals.
  Roots r = named;
  r.resolved = std::make_shared<const Roots>(ResolveFolders(named, refused));
  return r;
}

// Without a resolved copy, the roots as named are returned.
const Roots& ResolvedFolders(const Roots& roots) { return roots.resolved ? *roots.resolved : roots; }

// Punycode is decoded first, then backslashes become slashes.
std::string DecodeServerName(std::string_view wire) { return BackslashToSlash(PunyDecodeUtf8(wire)); }

bool IsInsideFolder(std::string_view path, std::string_view folder, bool allowSame) {
  // A text comparison only, with no disk access. "/ab" is not inside "/a", because the next
  // character must be "/". "/" holds every other absolute path.
  if (path.empty() || path[0] != '/' || folder.empty() || folder[0] != '/') return false;
  if (folder == "/") return allowSame || path.size() > 1;
  if (path == folder) return allowSame;
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

Verdict Resolve(std::string_view name, Use use, const Roots& roots) {
  Roots scratch;
  const Roots& real = RealFolders(roots, scratch);
  Verdict refused;
  std::string p;
  // Prepare runs against the resolved roots, so a tag expands to the root's resolved path.
  if (!Prepare(name, true, true, real, p, refused)) return refused;
  std::vector<std::string> allowed = {real.home, real.appData, real.printFolder};
  allowed.insert(allowed.end(), real.transfer.begin(), real.transfer.end());
  std::string resolved;
  // The last part is taken as written, so a link named last is judged by where it sits, not by
  // where it leads.
  if (!ResolveFolderOf(p, resolved, refused)) return refused;
  // For kCreateFolder a root itself counts as inside; for the other uses only something below a
  // root passes.
  if (!InsideAny(resolved, allowed, use == Use::kCreateFolder))
    return Refuse(Refusal::kOutside, "outside the allowed folders");
  std::string outermost;
  for (const std::string& root : allowed) {
    if (root.empty()) continue;
    // A root is no file, and is not moved with what it holds.
    if (use != Use::kCreateFolder && IsInsideFolder(root, resolved, true))
      return Refuse(Refusal::kProtected, "one of the allowed folders");
    // outermost is the shortest root holding the path. The hidden test below then looks only at
    // the parts under it, so a root whose own path has a dotted part is not refused for that.
    if (IsInsideFolder(resolved, root, true) && (outermost.empty() || root.size() < outermost.size()))
      outermost = root;
  }
  for (const std::vector<std::string>* list : {&real.certs, &real.keep}) {
    for (const std::string& kept : *list) {
      if (kept.empty()) continue;
      // A certs or keep entry, and anything inside it, is refused. For a move, any folder that
      // holds one is refused as well, since the kept entry would move along with it.
      if (IsInsideFolder(resolved, kept, true) || (use == Use::kMove && IsInsideFolder(kept, resolved, false)))
        return Refuse(Refusal::kProtected, "one of the program's own files");
    }
  }
  // Applies only strictly below the application data folder; the part under it is what
  // ClientReadsIt tests.
  if (!real.appData.empty() && IsInsideFolder(resolved, real.appData, false) &&
      ClientReadsIt(std::string_view(resolved).substr(real.appData.size())))
    return Refuse(Refusal::kProtected, "a file the client reads in its application data folder");
  if (HiddenComponent(std::string_view(resolved).substr(outermost.size())))
    return Refuse(Refusal::kHidden, kHiddenText);
  return Accept(std::move(resolved));
}

Verdict ResolveDeletePath(std::string_view path, const std::string& home) {
  Verdict refused;
  std::string p;
  // No tags and no relative names. Empty Roots suffice, because Prepare uses roots only for those
  // two cases.
  if (!Prepare(path, false, false, Roots{}, p, refused)) return refused;
  const std::string root = ResolveRoot(home);
  if (root.empty()) return Refuse(Refusal::kNoRoot, "the home folder is unknown");
  std::string resolved;
  if (!ResolveFolderOf(p, resolved, refused)) return refused;
  // Only a strict descendant of the resolved home passes, so the home folder itself is refused.
  if (!IsInsideFolder(resolved, root, false)) return Refuse(Refusal::kOutside, "outside the home folder");
  return Accept(std::move(resolved));
}

Verdict ResolveListing(std::string_view name, const Roots& roots, bool allowBeyondHome) {
  Roots scratch;
  const Roots& real = RealFolders(roots, scratch);
  Verdict refused;
  std::string named, p;
  // Prepare runs twice. named expands tags with the roots as configured and goes into the verdict;
  // p uses the resolved roots for the checks.
  if (!Prepare(name, true, true, roots, named, refused)) return refused;
  if (!Prepare(name, true, true, real, p, refused)) return refused;
  const std::string& home = real.home;
  std::string resolved;
  bool missing = false;
  if (!ResolveExisting(p, resolved, missing, refused)) {
    // When resolving fails and listings beyond home are not allowed, a name outside home (as
    // written or as resolved) is reported as outside rather than with the disk error.
    if (!allowBeyondHome && !NamedBelowHome(p, roots.home, home, true))
      return Refuse(Refusal::kOutside, "outside the home folder");
    return refused;
  }
  // Home itself may be listed. An unknown home refuses every listing unless listings beyond home
  // are allowed.
  if (!allowBeyondHome && (home.empty() || !IsInsideFolder(resolved, home, true)))
    return Refuse(Refusal::kOutside, "outside the home folder");
  // The outside test comes first, so a missing folder beyond home is reported as outside.
  if (missing) return Refuse(Refusal::kMissing, "the folder does not exist", ENOENT);
  if (!platform::IsFolder(resolved)) return Refuse(Refusal::kNotAFolder, "not a folder", ENOTDIR);
  Verdict v = Accept(std::move(resolved));
  v.named = std::move(named);
  return v;
}

Verdict ResolveReadRequest(std::string_view name, const Roots& roots) {
  Roots scratch;
  const Roots& real = RealFolders(roots, scratch);
  Verdict refused;
  std::string p;
  if (!Prepare(name, true, true, real, p, refused)) return refused;
  const std::string& home = real.home;
  if (home.empty()) return Refuse(Refusal::kNoRoot, "the home folder is unknown");
  // Hidden parts are tested on the name before any disk look-up: below home only the part under it
  // counts, and elsewhere every part does.
  if (!NamedBelowHome(p, roots.home, home, false)) {
    // Reached through a link, if at all: every part as named is looked at.
    if (HiddenComponent(p)) return Refuse(Refusal::kHidden, kHiddenText);
  } else if (HiddenComponent(BelowHome(p, roots.home, home))) {
    return Refuse(Refusal::kHidden, kHiddenText);
  }
  std::string resolved;
  bool missing = false;
  if (!ResolveExisting(p, resolved, missing, refused)) {
    if (!NamedBelowHome(p, roots.home, home, false)) return Refuse(Refusal::kOutside, "outside the home folder");
    return refused;
  }
  // Only a strict descendant of home is readable, whatever links the name passed through.
  if (!IsInsideFolder(resolved, home, false)) return Refuse(Refusal::kOutside, "outside the home folder");
  // Tested again after resolution, so a link that leads into a dotted folder below home is
  // refused.
  if (HiddenComponent(std::string_view(resolved).substr(home.size()))) return Refuse(Refusal::kHidden, kHiddenText);
  for (const std::string& certs : real.certs) {
    if (!certs.empty() && IsInsideFolder(resolved, certs, true))
      return Refuse(Refusal::kCertsFolder, "inside a certs folder");
  }
  for (const std::string& kept : real.keep) {
    if (!kept.empty() && IsInsideFolder(resolved, kept, true))
      return Refuse(Refusal::kProtected, "one of the program's own files");
  }
  // The client's own files there (connection files with their passwords,
  // logs, settings); the work files the transfers exchange stay readable.
  if (!real.appData.empty() && IsInsideFolder(resolved, real.appData, true) &&
      !IsFTWorkFileName(resolved.substr(resolved.rfind('/') + 1)))
    return Refuse(Refusal::kProtected, "inside the application data folder");
  // Missing is tested after the folder rules, so a protected name reports protected rather than
  // missing.
  if (missing) return Refuse(Refusal::kMissing, "the file does not exist", ENOENT);
  struct stat st {};
  // stat follows the last link. When stat fails, st stays zeroed, so the errno is EINVAL.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Refuse(Refusal::kNotRegularFile, "not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return Accept(std::move(resolved));
}

// --- descriptors -------------------------------------------------------------------

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Guards against self-assignment; the current descriptor is closed before the other one is taken
  // over.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd OpenFolder(const std::string& folder, bool create, mode_t mode, int& error) {
  error = 0;
  if (folder.empty() || folder[0] != '/') {
    error = EINVAL;
    return UniqueFd();
  }
  // The walk starts from a descriptor for "/", and each component is opened with O_NOFOLLOW and
  // O_DIRECTORY, so a link on the way fails instead of being followed.
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return fd;
  }
  const std::string f = WithoutTrailingSlash(folder);
  for (std::string_view part : Components(f)) {
    if (BadComponent(part)) {
      error = EINVAL;
      return UniqueFd();
    }
    const std::string name(part);
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(fd.get(), name.c_str(), kFlags));
    if (!next && errno == ENOENT && create) {
      // EEXIST from a folder created in the meantime is accepted, and the name is opened again.
      if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        error = errno;
        return UniqueFd();
      }
      next = UniqueFd(::openat(fd.get(), name.c_str(), kFlags));
    }
    if (!next) {
      error = errno;
      return UniqueFd();
    }
    fd = std::move(next);
  }
  return fd;
}

UniqueFd OpenFolderForListing(const std::string& folder, int& error) {
  UniqueFd at = OpenFolder(folder, false, 0, error);
  if (!at) return at;
  // The O_PATH descriptor cannot be read, so "." is opened through it to get a descriptor that can
  // list the folder.
  UniqueFd fd(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) error = errno;
  return fd;
}

int CreateFolders(const std::string& folder, mode_t mode) {
  int error = 0;
  // The descriptor is dropped at once; only the error is wanted.
  OpenFolder(folder, true, mode, error);
  return error;
}

UniqueFd CreateNewFile(const std::string& path, mode_t mode, int& error) {
  std::string name;
  UniqueFd parent = OpenInParent(path, name, error);
  if (!parent) return parent;
  // O_EXCL with O_NOFOLLOW fails when anything, a link included, already has the name.
  UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) error = errno;
  return fd;
}

UniqueFd OpenFileForWriting(const std::string& path, bool truncate, mode_t mode, int& error) {
  std::string name;
  UniqueFd parent = OpenInParent(path, name, error);
  if (!parent) return parent;
  UniqueFd fd(::openat(parent.get(), name.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) {
    error = errno;
    return fd;
  }
  // A FIFO, device or folder is refused here. O_NONBLOCK kept the open itself from hanging on such
  // an object.
  if (!RegularFile(fd.get(), error)) return UniqueFd();
  // Truncation comes after the type check, so only a regular file is ever truncated.
  if (truncate && ::ftruncate(fd.get(), 0) != 0) {
    error = errno;
    return UniqueFd();
  }
  return fd;
}

UniqueFd OpenFileForReading(const std::string& path, int& error) {
  std::string name;
  UniqueFd parent = OpenInParent(path, name, error);
  if (!parent) return parent;
  UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    error = errno;
    return fd;
  }
  if (!RegularFile(fd.get(), error)) return UniqueFd();
  return fd;
}

UniqueFd OpenParentFolder(const std::string& path, std::string& name, int& error) {
  return OpenInParent(path, name, error);
}

int RemoveFileAt(const UniqueFd& folder, const std::string& name) {
  // name must be a single component: "a/b", "." and ".." are all refused with EINVAL.
  if (!folder || BadComponent(name) || name.find('/') != std::string::npos) return EINVAL;
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path) {
  int error = 0;
  std::string name;
  const UniqueFd parent = OpenInParent(path, name, error);
  return parent ? RemoveFileAt(parent, name) : error;
}

int CopyIntoPlace(const std::string& source, const std::string& path, mode_t mode) {
  int error = 0;
  const UniqueFd src = OpenFileForReading(source, error);
  return src ? CopyIntoPlace(src.get(), path, mode) : error;
}

int CopyIntoPlace(int source, const std::string& path, mode_t mode) {
  int error = 0;
  if (!RegularFile(source, error)) return error;
  // Rewinds, so the whole file is copied whatever the descriptor's current offset.
  if (::lseek(source, 0, SEEK_SET) != 0) return errno;
  std::string name;
  UniqueFd parent = OpenInParent(path, name, error);
  if (!parent) return error;
  return CopyFdIntoFolder(source, parent.get(), name, mode);
}

int MoveEntry(const std::string& from, const std::string& to) {
  int error = 0;
  std::string fromName, toName;
  UniqueFd fromParent = OpenInParent(from, fromName, error);
  if (!fromParent) return error;
  UniqueFd toParent = OpenInParent(to, toName, error);
  if (!toParent) return error;
  if (::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()) == 0) return 0;
  // Only a move across file systems falls back to copying; any other rename error is returned as
  // it is.
  if (errno != EXDEV) return errno;
  // Another file system: a regular file is copied and the source removed.
  struct stat st {};
  if (::fstatat(fromParent.get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EXDEV;
  UniqueFd src(::openat(fromParent.get(), fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!src) return errno;
  if (!RegularFile(src.get(), error)) return error;
  // Only the permission bits are carried over, masked with 0777.
  error = CopyFdIntoFolder(src.get(), toParent.get(), toName, st.st_mode & 0777);
  if (error != 0) return error;
  // The source is removed only after the copy has been renamed into place.
  return ::unlinkat(fromParent.get(), fromName.c_str(), 0) == 0 ? 0 : errno;
}

int SetModificationTime(const std::string& path, int64_t unixSeconds, int64_t nanoseconds) {
  int error = 0;
  std::string name;
  UniqueFd parent = OpenInParent(path, name, error);
  if (!parent) return error;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = static_cast<long>(nanoseconds);
  // Access and modification times get the same value. AT_SYMLINK_NOFOLLOW changes a link itself,
  // not its target.
  times[1] = times[0];
  return ::utimensat(parent.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int StatEntry(const std::string& path, struct ::stat& st) {
  int error = 0;
  // "/" has no parent to open from, so it is stat'ed directly.
  if (WithoutTrailingSlash(path) == "/") return ::stat("/", &st) == 0 ? 0 : errno;
  std::string name;
  UniqueFd parent = OpenInParent(path, name, error);
  if (!parent) return error;
  return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace pathpolicy
