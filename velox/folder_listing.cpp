/*
 * Serves the local file service on the client side. An r014 request is sorted into a kind, and the
 * folder it names is resolved through the path policy. A binary listing file is then written, made
 * of one fixed path record followed by one fixed-size entry per folder entry, and sent to the
 * server as a transfer. HandleFolderListingRequest stores the listed folder, its real path, flags
 * and keep-alive time in the TunnelContext, and WatchListedFolder reads them on later passes to
 * end the service or list again when the folder's times move. ServeCommandFiles steps through the
 * command-file hand-off state it shares with the work timer, while RemoveOldWorkFiles clears
 * leftovers when a connection starts.
 */
#include "velox/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "platform/text.h"
#include "velox/handoff.h"
#include "velox/lofs_command_file.h"
#include "velox/server_commands.h"
#include "velox/transfer_to_server.h"
#include "velox/transfers.h"
#include "velox/work_files.h"

namespace {

using Request = type_record_RDPEncap_Tell_RDPServer_GiveMeFileListingOfFolder;

// Each message starts with CR LF, so several can be appended to one messages string and still come
// out as separate lines.
std::string ErrorLine(const std::string& text) { return "\r\n" + MsgPrefixError() + text; }
std::string ErrorText(int error) { return OsErrorText(static_cast<uint32_t>(error)); }

// Only the name is upper-cased, so case is ignored in the name's ASCII letters but not in the tag.
bool IsTag(const std::string& name, const std::string& tag) { return platform::UpperAscii(name) == tag; }

// The folder as the server names it, with backslash separators and Punycode; both the path record
// and the MD5 in the file name use it, so one folder always hashes the same way.
std::string WirePath(const std::string& folder) { return PunyEncodeUtf8(SlashToBackslash(folder)); }

// Writes all of n bytes; the count written.
std::size_t WriteAll(int fd, const void* data, std::size_t n, int& error) {
  std::size_t done = 0;
  error = 0;
  // A write interrupted by a signal is retried; an error stores errno and stops, and a zero-byte
  // write also stops, so callers detect failure by a count short of n.
  while (done < n) {
    const ssize_t w = ::write(fd, static_cast<const char*>(data) + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (w == 0) break;
    done += static_cast<std::size_t>(w);
  }
  return done;
}

// Seconds and nanoseconds as one count, e.g. 2 s and 5 ns give 2000000005; the watch compares
// these exactly.
int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The entries of a folder as the listing holds them; error lines into messages.
std::vector<type_VeloxFile_record_File> ListEntries(const std::string& folder, bool includeDotNames,
                                                    std::string& messages, bool& searched) {
  std::vector<type_VeloxFile_record_File> entries;
  int error = 0;
  pathpolicy::UniqueFd fd = pathpolicy::OpenFolderForListing(folder, error);
  DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
  searched = dir != nullptr;
  if (!dir) {
    // When no descriptor was opened, the open's own error is reported; otherwise fdopendir failed
    // and errno holds its reason.
    messages += ErrorLine("VeloxFTCL: Search: " + ErrorText(fd ? errno : error));
    return entries;
  }
  // Without the release, the descriptor would be closed twice: once by closedir and once by
  // UniqueFd.
  fd.release();  // the folder stream owns it now
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    // "." and ".." are never listed, and other dot names only when includeDotNames is set.
    if (name[0] == '.' && !includeDotNames) continue;
    const std::string encoded = PunyEncodeUtf8(name);
    // A name whose Punycode form is too long is left out with an error line rather than cut short.
    if (encoded.size() > kListingMaxName) {
      messages += ErrorLine("VeloxFTCL: Filename exceed max length: " + std::to_string(encoded.size()));
      continue;
    }
    struct stat st {};
    // A link is listed as what it leads to; one that leads nowhere as a
    // file with no size and no time.
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) {
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      st = {};
      st.st_mode = S_IFREG;
    }
    type_VeloxFile_record_File entry;
    // The entry is zeroed first, so Name is zero-filled after the copied bytes and the packed
    // record is written raw with no stale bytes.
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.Name, encoded.data(), encoded.size());
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    UnixTimeToDateParts(st.st_mtime, year, month, day, hour, minute, second);
    entry.Stamp.Year = year;
    entry.Stamp.Month = static_cast<uint8_t>(month);
    entry.Stamp.Day = static_cast<uint8_t>(day);
    entry.Stamp.Hour = static_cast<uint8_t>(hour);
    entry.Stamp.Minute = static_cast<uint8_t>(minute);
    entry.Stamp.Second = static_cast<uint8_t>(second);
    // The size field gives the kind: a folder is kListedFolder, or kListedBadFolderName when
    // Windows cannot hold its name; such a file is kListedBadFileName; otherwise its byte count,
    // where a negative st_size becomes 0.
    const bool folderEntry = S_ISDIR(st.st_mode);
    const bool validName = ValidateWindowsFileName(name) == 0;
    if (folderEntry) {
      entry.Size = validName ? kListedFolder : kListedBadFolderName;
    } else if (!validName) {
      entry.Size = kListedBadFileName;
    } else {
      entry.Size = st.st_size > 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    entries.push_back(entry);
  }
  ::closedir(dir);
  return entries;
}

// Sends a listing file to the server under the given tag ("FL-A:" for an answer, "FL-B:" for a
// change), then removes the local file; a failed delete is only logged.
void SendListing(TunnelRelay& relay, const std::string& file, const std::string& tag,
                 const pathpolicy::Roots& roots) {
  std::string result;
  StartFileTransferToServer(relay, file, "", tag, NewTransferId(), true, roots, result);
  // The copy in the send folder is what goes out.
  if (const int error = pathpolicy::RemoveFile(file); error != 0)
    relay.Error("Can not Delete Temp-FL-File: " + file + " " + ErrorText(error));
}

// The refusal is logged and the same text goes back to the server as a Velox command with the
// given number and tag.
void Refuse(TunnelRelay& relay, const std::string& text, uint32_t command, const std::string& tag) {
  relay.Error(text);
  SendVeloxCommand(relay, text, command, tag);
}

// Reads the status of the folder (really at realFolder) into the watch;
// false (logged) when it cannot.
bool ReadWatch(TunnelRelay& relay, const std::string& folder, const std::string& realFolder, FolderWatch& into) {
  struct stat st {};
  if (const int error = pathpolicy::StatEntry(realFolder, st); error != 0) {
    relay.Error("Can not watch folder for changes: " + platform::EscapeNetworkText(folder) + " " + ErrorText(error));
    return false;
  }
  into = WatchOf(st);
  return true;
}

// Prefix and extension must both fit without overlapping: "ab.x" matches "ab" and ".x", but "a"
// does not match "a" and "a", because 1 < 2.
bool Matches(const std::string& name, const std::string& prefix, const std::string& extension) {
  return name.size() >= prefix.size() + extension.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

}  // namespace

// The tags are tested in order; any other name keeps the default kind kFolder. The stop,
// keep-alive and home tags are wrapped in "%", the all-drives tag is not.
FolderListingRequest ReadFolderListingRequest(const uint8_t* record) {
  const Request r = ReadRecord<Request>(record);
  FolderListingRequest out;
  out.flags = r.Request;
  out.folder = pathpolicy::DecodeServerName(GetText(r.Folder));
  if (IsTag(out.folder, "%" + GetIpcStopLoFSTag() + "%")) {
    out.kind = ListingRequestKind::kStop;
  } else if (IsTag(out.folder, "%" + GetIpcKALoFSTag() + "%")) {
    out.kind = ListingRequestKind::kKeepAlive;
  } else if (IsTag(out.folder, "%" + GetIpcHomeFolderTag() + "%")) {
    out.kind = ListingRequestKind::kHomeFolder;
  } else if (IsTag(out.folder, GetAllDrivesTag())) {
    out.kind = ListingRequestKind::kAllDrives;
  }
  return out;
}

// The process id keeps names from different processes apart, and the id keeps apart several
// listings of one folder within one process.
std::string FolderListingName(const std::string& folder, int64_t id) {
  return GetFolderListingPrefix() + "." + MD5Print(MD5String(WirePath(folder))) + "." +
         std::to_string(::getpid()) + "." + Int64ToDottedHex(static_cast<uint64_t>(id)) + GetFTWorkExtension();
}

void CreateFolderListing(const std::string& folder, const std::string& listFolder, bool includeDotNames,
                         std::string& messages, std::string& listingFile, const std::string& realFolder) {
  // Cleared first, so every early return before the file exists leaves it empty, which callers
  // test.
  listingFile.clear();
  const std::string& at = realFolder.empty() ? folder : realFolder;
  if (!platform::IsFolder(at)) {
    messages += ErrorLine("VeloxFTCL: DirNotExist[2]: " + folder);
    return;
  }
  if (!platform::IsFolder(listFolder)) {
    messages += ErrorLine("VeloxFTCL: DirNotExist[3]: " + listFolder);
    return;
  }
  bool searched = false;
  const std::vector<type_VeloxFile_record_File> entries = ListEntries(at, includeDotNames, messages, searched);

  // listingFile is set as soon as the file exists, before anything is written; the error lines in
  // messages show whether the writes that follow succeeded.
  const std::string file = AddPathDelimiter(listFolder) + FolderListingName(folder, NewTransferId());
  int error = 0;
  pathpolicy::UniqueFd fd = pathpolicy::CreateNewFile(file, 0600, error);
  if (!fd) {
    messages += ErrorLine("VeloxFTCL: Create Listing: " + ErrorText(error));
    return;
  }
  listingFile = file;
  const std::string path = WirePath(folder);
  // The record must keep at least one zero byte, so the path may use at most kListingPathSize - 1
  // = 263 bytes.
  if (path.size() >= kListingPathSize) {
    messages += ErrorLine("VeloxFTCL: Pathname exceed max length: " + std::to_string(path.size()));
    return;
  }
  char pathRecord[kListingPathSize] = {};
  std::memcpy(pathRecord, path.data(), path.size());
  if (WriteAll(fd.get(), pathRecord, sizeof pathRecord, error) != sizeof pathRecord) {
    messages += ErrorLine("VeloxFTCL: Write[2]" + std::to_string(error));
    return;
  }
  // Entries are written as raw 280-byte records, so the file is 264 + 280 × n bytes; three entries
  // give 1104.
  for (const type_VeloxFile_record_File& entry : entries) {
    const std::size_t written = WriteAll(fd.get(), &entry, sizeof entry, error);
    if (written != sizeof entry) {
      messages += ErrorLine("VeloxFTCL: Write[3]: " + std::to_string(written));
      return;
    }
  }
}

// A watch built from a real status is marked saved; WatchChanged treats any unsaved watch as
// changed.
FolderWatch WatchOf(const struct ::stat& st) {
  FolderWatch w;
  w.saved = true;
  w.modifiedNs = Ns(st.st_mtim);
  w.statusChangedNs = Ns(st.st_ctim);
  return w;
}

// A difference in either the modification time or the status-change time counts as a change.
bool WatchChanged(const FolderWatch& saved, const FolderWatch& now) {
  return !saved.saved || saved.modifiedNs != now.modifiedNs || saved.statusChangedNs != now.statusChangedNs;
}

// LoFSLastCheckMs is left as it is; the emptied folder alone makes WatchListedFolder skip its
// check.
void StopLocalFileService(TunnelContext& c) {
  c.LoFSFolder.clear();
  c.LoFSRealFolder.clear();
  c.LoFSFlags = 0;
  c.LoFSKeepAliveMs = 0;
  c.LoFSWatch = FolderWatch{};
}

void HandleFolderListingRequest(TunnelRelay& relay, const uint8_t* record, const pathpolicy::Roots& roots) {
  TunnelContext& c = relay.Context();
  const FolderListingRequest request = ReadFolderListingRequest(record);
  // A stop is handled before the keep-alive time is set, so it ends the service at once.
  if (request.kind == ListingRequestKind::kStop) {
    StopLocalFileService(c);
    return;
  }
  // Every other request, keep-alive included, restarts the ten-minute time-out that
  // WatchListedFolder enforces.
  c.LoFSKeepAliveMs = platform::NowMs();
  if (request.kind == ListingRequestKind::kKeepAlive) return;

  std::string name = request.folder;
  if (request.kind == ListingRequestKind::kHomeFolder) relay.Listener().HomeFolderRequested = true;
  if (request.kind == ListingRequestKind::kAllDrives) {
    relay.Warning("Received: " + platform::EscapeNetworkText(request.folder));
    name = "/";
  }
  // The server's switch alone does not open the rest of the machine.
  const bool beyondHome = c.AllowBeyondHome && AllowListingsBeyondHome();
  const pathpolicy::Verdict v = pathpolicy::ResolveListing(name, roots, beyondHome);
  if (!v.ok()) {
    // A folder outside the allowed roots is refused with command 6 and "R-CtoS 3". Every other
    // refusal gets command 7 with the non-existing-folder text, and its reason is logged unless
    // the folder is simply missing.
    if (v.refusal == pathpolicy::Refusal::kOutside) {
      Refuse(relay,
             "Received a Request for FileListing beyond my HomeFolder, which is not allowed.\r\n" +
                 platform::EscapeNetworkText(name) + " < " + roots.home,
             6, "R-CtoS 3");
    } else {
      Refuse(relay,
             "Received a Request for FileListing for a non-existing Folder: \r\n" + platform::EscapeNetworkText(name),
             7, "R-CtoS 2");
      if (v.refusal != pathpolicy::Refusal::kMissing)
        relay.Info("Refused folder: " + platform::EscapeNetworkText(name) + " (" + v.reason + ")");
    }
    return;
  }
  // The listing names the folder as the server asked for it; it is read
  // where it really is.
  const std::string& folder = v.named;
  const pathpolicy::Roots& real = pathpolicy::ResolvedFolders(roots);
  std::string messages, file;
  CreateFolderListing(folder, real.temp, (request.flags & kListDotNames) != 0, messages, file, v.path);
  if (!messages.empty()) relay.Info(messages);
  // A non-empty name is not enough: the file must also exist as a regular file.
  if (file.empty() || !platform::IsRegularFile(file)) {
    Refuse(relay, "Client can not create FileListing for folder: \r\n" + folder, 7, "R-CtoS 4");
    return;
  }
  // The service state changes only after a listing was made, so a failed request leaves any
  // earlier watched folder as it was.
  c.LoFSFolder = folder;
  c.LoFSRealFolder = v.path;
  c.LoFSFlags = request.flags;
  // The status read here only checks that the folder can be watched and is not stored, so the next
  // WatchListedFolder pass sees an unsaved watch and lists the folder again.
  if ((request.flags & kListResetWatch) != 0) {
    // Reset, nothing saved: the next check lists the folder again.
    c.LoFSWatch = FolderWatch{};
    FolderWatch status;
    if (!ReadWatch(relay, folder, v.path, status)) StopLocalFileService(c);
  }
  SendListing(relay, file, "FL-A:" + folder, roots);
}

// Names are collected during the scan and deleted only after it, so the folder is not changed
// while readdir walks it; each name goes to the first pattern it matches.
void RemoveOldWorkFiles(TunnelRelay& relay) {
  TunnelContext& c = relay.Context();
  const std::string extension = GetFTWorkExtension();
  const std::string tempExtension = GetFTWorkTempExtension();
  const std::pair<std::string, std::string> patterns[] = {
      {GetLoFSPrefix(), extension},
      {GetLoFSPrefix(), tempExtension},
      {GetTdqPrefix(), extension},
      {GetTdqPrefix(), tempExtension},
  };
  int error = 0;
  pathpolicy::UniqueFd fd = pathpolicy::OpenFolderForListing(c.AppFolder, error);
  DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!dir) return;
  fd.release();
  std::vector<std::string> names[std::size(patterns)];
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st {};
    // lstat-style status judges the entry itself, so a link to a folder is still removed, while
    // real folders are skipped.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    for (std::size_t i = 0; i < std::size(patterns); ++i) {
      if (Matches(name, patterns[i].first, patterns[i].second)) {
        names[i].push_back(name);
        break;
      }
    }
  }
  for (const std::vector<std::string>& list : names) {
    for (const std::string& name : list) {
      // The entry itself goes, never what a link there leads to.
      if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0)
        relay.Error("Can not Delete old File: " + AddPathDelimiter(c.AppFolder) + name + " " + ErrorText(errno));
    }
  }
  ::closedir(dir);
}

void WatchListedFolder(TunnelRelay& relay, const pathpolicy::Roots& roots) {
  TunnelContext& c = relay.Context();
  const int64_t now = platform::NowMs();
  // A keep-alive time of 0 means no service is being timed; AbsDiff64 makes a clock that jumps
  // backwards by more than 600000 ms end the service too.
  if (c.LoFSKeepAliveMs != 0 && AbsDiff64(now, c.LoFSKeepAliveMs) > kLoFSKeepAliveTimeoutMs) {
    relay.Info("Stop LoFS (10 minute timeout): " + platform::EscapeNetworkText(c.LoFSFolder));
    StopLocalFileService(c);
  }
  // Checks run at most every kLoFSCheckIntervalMs; after a stop the folder is empty and nothing
  // more runs.
  if (c.LoFSFolder.empty() || AbsDiff64(now, c.LoFSLastCheckMs) < kLoFSCheckIntervalMs) return;
  c.LoFSLastCheckMs = now;
  // Copies are taken because StopLocalFileService clears the fields they come from.
  const std::string folder = c.LoFSFolder;
  const std::string realFolder = c.LoFSRealFolder;
  FolderWatch current;
  if (!ReadWatch(relay, folder, realFolder, current)) {
    StopLocalFileService(c);
    return;
  }
  if (!WatchChanged(c.LoFSWatch, current)) return;
  // The new watch is stored before listing, so a failed listing is not tried again until the
  // folder changes once more.
  c.LoFSWatch = current;
  std::string messages, file;
  CreateFolderListing(folder, pathpolicy::ResolvedFolders(roots).temp, (c.LoFSFlags & kListDotNames) != 0, messages,
                      file, realFolder);
  if (!messages.empty()) relay.Info(messages);
  if (file.empty() || !platform::IsRegularFile(file)) {
    relay.Error("Client can not create FileListing for folder: \r\n" + platform::EscapeNetworkText(folder));
  } else {
    SendListing(relay, file, "FL-B:" + folder, roots);
  }
  // Stamped again after the work, so the interval counts from the end of the listing rather than
  // its start.
  c.LoFSLastCheckMs = platform::NowMs();
}

bool CommandFileAnswerWaiting() { return LoFSHandoffState() == lofsDone; }

void ServeCommandFiles(TunnelRelay& relay) {
  TunnelContext& c = relay.Context();
  // The result of a finished one.
  if (LoFSHandoffState() == lofsDone) {
    const int32_t code = LoFSResultCode();
    if (code != 0) {
      const std::string text = LoFSResultText();
      const bool declined = code == 1223;
      SendVeloxCommand(relay, text, declined ? 6 : 7, "RW-CtoS 7");
      if (declined) {
        relay.Warning(text);
      } else {
        relay.Error(text);
      }
    }
    // The entry itself, in the application data folder as resolved.
    const std::string file = LoFSCommandFile();
    // An empty name skips the delete, and ENOENT is not reported because the file is already gone.
    const int error = file.empty() ? 0 : pathpolicy::RemoveFile(file);
    if (error != 0 && error != ENOENT) relay.Error("Can not Delete LoFS: " + file + " " + ErrorText(error));
    ResetTrashQueue();
    SetLoFSHandoffState(lofsIdle);
  }
  // The next one.
  const int64_t now = platform::NowMs();
  // A new scan starts only when no command file is in hand and at least kLoFSScanIntervalMs have
  // passed since the last one.
  if (LoFSHandoffState() != lofsIdle || AbsDiff64(now, LoFSLastScanMs()) < kLoFSScanIntervalMs) return;
  SetLoFSLastScanMs(now);
  if (c.AppFolder.empty()) return;
  const std::string prefix = GetLoFSPrefix();
  const std::string extension = GetFTWorkExtension();
  int error = 0;
  pathpolicy::UniqueFd fd = pathpolicy::OpenFolderForListing(c.AppFolder, error);
  DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!dir) return;
  fd.release();
  std::string found;
  // The first matching entry in readdir's order is taken; the entries are not sorted.
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!Matches(name, prefix, extension)) continue;
    // A folder of that name is never a command file and cannot be deleted
    // like one: stopping at it would block every later command file.
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    found = AddPathDelimiter(c.AppFolder) + name;
    break;
  }
  ::closedir(dir);
  if (found.empty()) return;

  // The file is recorded before its header is checked, so the done branch on the next pass deletes
  // it even when it is refused.
  SetLoFSCommandFile(found);
  const LoFSCommandRead header = ReadLoFSCommandHeader(found);
  if (header.step != 0) {
    relay.Error(LoFSCommandErrorLine(header.step, found));
    relay.Error(header.detail);
    // Refused: no result goes back, the file is removed on the next pass.
    SetLoFSResultCode(0);
    SetLoFSHandoffState(lofsDone);
    return;
  }
  // The header is valid: the file is marked found for the work timer to take over.
  SetLoFSHandoffState(lofsFound);
}
