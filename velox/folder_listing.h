#pragma once
// The local file service: the server asks for the listing of a client
// folder (r014), the client writes a listing file and sends it back as a
// transfer to the server; the folder then stays watched and is listed again
// when it changes, until the server stops the service or stops asking for
// ten minutes. The server acts on client files with command files, which the
// tunnel finds, checks and hands to the work timer (velox/handoff.h); their
// result goes back to the server. When a connection starts, stale command
// and work files of an earlier run are removed.
//
// Every folder the server names goes through the path policy once
// (pathpolicy::ResolveListing): the home folder and what lies below it, by
// whole components and exact letter case. The server's own switch that lets
// it list beyond the home takes effect only when the user allowed it
// (AllowListingsBeyondHome).
//
// Runs on the connection's own thread.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velox/path_policy.h"
#include "velox/records.h"
#include "velox/relay_pump.h"

#pragma pack(push, 1)
// One entry of a listing file.
struct type_VeloxFile_record_File {
  type_FileNameAmongFarm_puny Name;  // Punycode, zero-filled
  type_VeloxFile_DateTimeStamp Stamp;
  int64_t Size;  // bytes of a file, or one of the kinds below
};
#pragma pack(pop)
static_assert(sizeof(type_VeloxFile_record_File) == 280);

// The size field of an entry that is no plain file.
inline constexpr int64_t kListedFolder = -1;
inline constexpr int64_t kListedBadFileName = -2;    // a file whose name Windows cannot hold
inline constexpr int64_t kListedBadFolderName = -3;  // the same for a folder
// The path record at the start of a listing file, and the longest name.
inline constexpr std::size_t kListingPathSize = 264;
inline constexpr std::size_t kListingMaxName = 263;

// Flags of r014.
inline constexpr uint16_t kListDotNames = 2;         // names beginning with "." are listed
inline constexpr uint16_t kListResetWatch = 0x8000;  // the watch is reset: the next check lists again

// Times of the service.
inline constexpr int64_t kLoFSKeepAliveTimeoutMs = 600000;
inline constexpr int64_t kLoFSCheckIntervalMs = 500;
inline constexpr int64_t kLoFSScanIntervalMs = 100;

// ---- the request -----------------------------------------------------------------

enum class ListingRequestKind : uint8_t {
  kStop,        // %<ipcStopLoFS>%: the service ends
  kKeepAlive,   // %<ipcKALoFS>%: keep-alive only
  kHomeFolder,  // %<ipcHomeFolder>%: the home folder, and its announcement
  kAllDrives,   // (All Drives): the root folder
  kFolder,      // any other name
};

struct FolderListingRequest {
  uint16_t flags = 0;
  std::string folder;  // decoded: UTF-8, "/" separators, not trimmed
  ListingRequestKind kind = ListingRequestKind::kFolder;
};

// Reads a whole r014 (272 bytes, its size word already checked).
FolderListingRequest ReadFolderListingRequest(const uint8_t* record);

// ---- the listing file --------------------------------------------------------------

// The listing file's name for a folder: the listing prefix, "." + the MD5 of
// the folder's wire path (32 lower-case hex digits), "." + the process id,
// "." + the dotted hex id, the work extension.
std::string FolderListingName(const std::string& folder, int64_t id);

// Writes the listing of folder into listFolder. messages gets message lines,
// each after CR LF; listingFile the file written, empty when none was. The
// entries are read at realFolder when given (the folder with its links
// resolved); the listing still names folder.
void CreateFolderListing(const std::string& folder, const std::string& listFolder, bool includeDotNames,
                         std::string& messages, std::string& listingFile, const std::string& realFolder = {});

// ---- the folder watch ----------------------------------------------------------------

// The watch's view of a status (FolderWatch, velox/tunnel_server.h);
// whether a saved watch differs from it.
FolderWatch WatchOf(const struct ::stat& st);
bool WatchChanged(const FolderWatch& saved, const FolderWatch& now);

// ---- in the pump ------------------------------------------------------------------------

// One r014 at the front of the receive buffer.
void HandleFolderListingRequest(TunnelRelay& relay, const uint8_t* record, const pathpolicy::Roots& roots);

// The service off: no folder, no flags, no keep-alive, the watch reset.
void StopLocalFileService(TunnelContext& context);

// First pass of a connection: old command and work files in the
// application data folder are removed.
void RemoveOldWorkFiles(TunnelRelay& relay);

// Every pass: the keep-alive time-out, then the change check.
void WatchListedFolder(TunnelRelay& relay, const pathpolicy::Roots& roots);

// Every pass, after the watch: the result of a finished command file goes
// back to the server, then the next command file is looked for.
void ServeCommandFiles(TunnelRelay& relay);

// The work timer has finished with a command file: the pump's next pass
// reports it without waiting.
bool CommandFileAnswerWaiting();
