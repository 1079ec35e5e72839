/*
 * Moves files and folders into the per-user trash, which is laid out as a "files" and an "info"
 * folder, and writes a .trashinfo record for each. GetTrashFolder finds the trash from
 * XDG_DATA_HOME or the home folder and stores it in TrashFolder. MoveFileToTrash reads that value,
 * so it answers kTrashNoFolder until GetTrashFolder has succeeded; FinalizeTrash clears it again.
 * TrashLock guards only TrashFolder and is held just long enough to copy or set it, never across
 * file operations. Errors and warnings are appended as lines to the caller's messages string.
 */
#include "foundation/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/environment.h"
#include "foundation/log.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/file_status.h"

// Empty while the trash is unknown: before GetTrashFolder, during its lookup, after a failed
// lookup, and after FinalizeTrash.
std::string TrashFolder;
std::mutex TrashLock;

namespace {

// Longest file name the file systems take.
constexpr size_t kNameMax = 255;
// Its length is kept free in every unique name so that the info file name, the unique name plus
// this extension, still fits kNameMax.
const char kInfoExtension[] = ".trashinfo";
// Names tried when the first is taken (same name in the same millisecond).
constexpr int kNameAttempts = 1000;

void AddWarning(std::string& messages, const std::string& text) {
  AppendMsgLine(messages, MsgPrefixWarning() + text);
}

void AddError(std::string& messages, const std::string& text) {
  AppendMsgLine(messages, MsgPrefixError() + text);
}

using platform::IsFolder;

// A link counts as itself: trashing it moves the link, not its target.
bool Exists(const std::string& path) { return platform::EntryExists(path); }

// An empty folder becomes "/"; GetTrashFolder only calls this with a non-empty folder.
std::string WithSlash(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder;
  return folder + "/";
}

// Relative paths are resolved against the current folder and tidied lexically, with ".." collapsed
// without following links. Absolute paths pass unchanged, and on error the path is returned as
// given.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

// Cuts text to at most max bytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // text[len] is the first byte that would be dropped. A 10xxxxxx continuation byte there means a
  // character straddles the cut, so the cut moves back to its lead byte: "a" followed by the
  // two-byte "é", cut to 2, gives "a".
  size_t len = max;
  while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  return text.substr(0, len);
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  // Loops over short writes and retries a write interrupted by a signal; any other result throws,
  // and the caller then removes the info file.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Cannot write " + path + " " + OsErrorText(static_cast<uint32_t>(errno)));
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string TrashEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Each byte outside the kept set becomes %XX in upper-case hex, one escape per UTF-8 byte, so a
  // space becomes %20; "/" is kept so the path keeps its separators.
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' ||
                      c == ')' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string TrashUniqueName(const std::string& name, int64_t pid, int64_t ms, int attempt) {
  std::string stem;
  std::string ext;
  // The last dot splits off the extension, so "a.tar.gz" with pid 42, ms 1000 and attempt 2 gives
  // "a.tar_42_1000_2.gz".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    stem = name;
  } else if (dot == 0) {
    ext = name;  // ".profile": all of it is the extension
  } else {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string suffix = "_" + std::to_string(pid) + "_" + std::to_string(ms);
  if (attempt > 0) suffix += "_" + std::to_string(attempt);
  // room is what the name may use besides the suffix and ".trashinfo". The stem is cut first to
  // keep the extension; only when the extension alone exceeds room does the stem become empty and
  // the extension get cut too.
  const size_t room = kNameMax - (sizeof kInfoExtension - 1) - suffix.size();
  if (stem.size() + ext.size() > room) {
    stem = CutUtf8(stem, ext.size() < room ? room - ext.size() : 0);
    ext = CutUtf8(ext, room - stem.size());
  }
  return stem + suffix + ext;
}

std::string TrashDeletionDate() {
  try {
    uint16_t year, month, day, hour, minute, second, ms;
    // Local time without a zone, as YYYY-MM-DDThh:mm:ss; any failure, thrown or reported, falls
    // back to the fixed text below.
    if (DecodeDateTime(NowLocal(), year, month, day, hour, minute, second, ms))
      return ZeroPad4(year) + "-" + ZeroPad2(month) + "-" + ZeroPad2(day) + "T" + ZeroPad2(hour) + ":" +
             ZeroPad2(minute) + ":" + ZeroPad2(second);
  } catch (...) {
  }
  return "1980-02-03T04:05:06";
}

void GetTrashFolder(std::string& messages, std::string& folder) {
  {
    std::lock_guard<std::mutex> guard(TrashLock);
    // Cleared first so that a MoveFileToTrash running during the lookup gets kTrashNoFolder rather
    // than the previous folder.
    TrashFolder.clear();
  }
  std::string found;
  std::string dir = GetProcessEnvVar("XDG_DATA_HOME");
  if (dir.empty()) {
    AddWarning(messages, "XDG_DATA_HOME is not set");
    dir = GetHomeDir();
    // When the home folder is unknown, two errors result: this one and the "can not be determined"
    // one below, since dir then stays empty or is not a folder.
    if (!dir.empty() && IsFolder(dir))
      dir = WithSlash(dir) + ".local/share";
    else
      AddError(messages, "Home folder is unknown. Unable to proceed. Trash folder can not be determined");
  }
  if (!dir.empty() && IsFolder(dir)) {
    const std::string trash = WithSlash(dir) + "Trash";
    if (!IsFolder(trash)) {
      AddError(messages, "Trash folder has not been created [" + trash + "]. Unable to proceed.");
    } else if (IsFolder(trash + "/files") || IsFolder(trash + "/info")) {
      // The trash is never created here; one of its two subfolders is enough to accept it.
      found = trash;
    } else {
      AddError(messages, "Trash folder is invalid. See X Desktop Group specifications for Trash folder [" + trash +
                             "]. Unable to proceed.");
    }
  } else {
    AddError(messages, "Trash folder can not be determined [" + dir + "]. Unable to proceed.");
  }
  {
    std::lock_guard<std::mutex> guard(TrashLock);
    TrashFolder = found;
  }
  folder = found;
}

int32_t MoveFileToTrash(const std::string& fileName, std::string& messages) {
  int32_t result = kTrashException;
  try {
    // Stripping a trailing delimiter makes "dir/" trash the folder itself and leaves a base name
    // after the last "/".
    const std::string name = StripPathDelimiter(fileName);
    if (!Exists(name)) {
      AddError(messages, "File [" + name + "] does not exist");
      return kTrashFileMissing;
    }
    std::string trash;
    {
      std::lock_guard<std::mutex> guard(TrashLock);
      // Copied under the lock and then used unlocked, so a FinalizeTrash call during the move does
      // not change this value.
      trash = TrashFolder;
    }
    if (trash.empty()) {
      AddError(messages, "Trash folder does not exist");
      return kTrashNoFolder;
    }
    const std::string filesDir = trash + "/files";
    const std::string infoDir = trash + "/info";
    if (!IsFolder(filesDir) && !IsFolder(infoDir)) {
      AddError(messages, "Trash folder is invalid.");
      return kTrashInvalidFolder;
    }

    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const int64_t pid = static_cast<int64_t>(::getpid());
    const int64_t ms = NowMs();

    // The info entry is created first and exclusively: it reserves the name,
    // so two files trashed in the same millisecond (or a name left over in
    // "files") never overwrite one another.
    std::string unique;
    std::string infoPath;
    int fd = -1;
    // Tries up to kNameAttempts names, attempt 0 without a counter. EEXIST moves on to the next
    // name; any other open error throws and ends as kTrashException.
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
      unique = TrashUniqueName(base, pid, ms, attempt);
      infoPath = infoDir + "/" + unique + kInfoExtension;
      fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw std::runtime_error("Cannot create " + infoPath + " " + OsErrorText(static_cast<uint32_t>(errno)));
      }
      // A name free in "info" but taken in "files" is released again, so the move never lands on
      // an existing entry.
      if (Exists(filesDir + "/" + unique)) {
        ::close(fd);
        ::unlink(infoPath.c_str());
        fd = -1;
      }
    }
    if (fd < 0) throw std::runtime_error("No free name in " + infoDir + " for " + base);
    const std::string info = "[Trash Info]\nPath=" + TrashEncodePath(AbsolutePath(name)) +
                             "\nDeletionDate=" + TrashDeletionDate() + "\n";
    try {
      // A partly written record is removed before rethrowing, so no info file stays behind without
      // its trashed file.
      WriteAll(fd, info, infoPath);
    } catch (...) {
      ::close(fd);
      ::unlink(infoPath.c_str());
      throw;
    }
    if (::close(fd) != 0 && errno != EINTR) {
      const int err = errno;
      ::unlink(infoPath.c_str());
      throw std::runtime_error("Cannot write " + infoPath + " " + OsErrorText(static_cast<uint32_t>(err)));
    }

    const std::string target = filesDir + "/" + unique;
    const int32_t code = MoveFileOrCopy(name, target);
    // The move also counts as done when the code reports a failure but the source is gone and the
    // target exists.
    if (code == kFileOk || (!Exists(name) && Exists(target))) {
      result = kTrashMoved;
    } else {
      AddError(messages, "can not move: " + name + " " + OsErrorText(static_cast<uint32_t>(code)));
      AddError(messages, "to trash    : " + target);
      // The target name was free before, so whatever stands there now is a
      // leftover of this attempt; the source is still in place.
      if (!IsFolder(target)) ::unlink(target.c_str());
      ::unlink(infoPath.c_str());
      result = kTrashMoveFailed;
    }
  } catch (const std::exception& e) {
    AddError(messages, std::string("Err: ") + e.what());
    result = kTrashException;
  } catch (...) {
    AddError(messages, "Err: unknown failure");
    result = kTrashException;
  }
  return result;
}

// After this, MoveFileToTrash answers kTrashNoFolder until GetTrashFolder runs again.
void FinalizeTrash() {
  std::lock_guard<std::mutex> guard(TrashLock);
  TrashFolder.clear();
}
