#pragma once
// The one policy for every path the server names on this machine: targets of
// received files, folders to create, renames, deletions of the local file
// service, folder listings and the files the server asks for.
//
// A name is decoded once (DecodeServerName, or the record reader), then
// resolved here once: refused when it holds a control character, a drive
// letter, a UNC name or an empty, "." or ".." component; the known tags
// (%<ipcHomeFolder>%, %ipcPrintFileFolder%, "%%") are expanded and any other
// %name% is refused; a relative name is taken below the application data
// folder, never the current folder. The deepest existing folder of the path
// is resolved with every link in it, and the result must lie inside the
// allowed folders, compared by whole components and exact letter case.
// The allowed folders themselves are resolved once, links and all, when a
// connection starts (ResolveRoots): a home reached through a linked parent
// works, and what is swapped in later cannot widen them.
//
// The resolved path holds no link in its existing part. The file routines
// at the end open every component of it without following a link, so a link
// planted after the resolution makes them fail instead of leading elsewhere.
// Keep the resolved path (a transfer keeps it in its slot) and use only these
// routines on it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pathpolicy {

// Why a path was refused.
enum class Refusal : uint8_t {
  kNone = 0,
  kEmpty,           // no name
  kTooLong,         // longer than a path may be
  kControl,         // NUL or another control character
  kDriveLetter,     // "C:..."
  kUncName,         // "\\server\share"
  kBadComponent,    // an empty, "." or ".." component
  kUnknownTag,      // a %name% that is none of the known tags
  kNotAbsolute,     // a relative name where only absolute ones are taken
  kNoRoot,          // the folder the name needs (home, application data) is unknown
  kUnresolvable,    // a folder on the way exists but cannot be resolved (dangling link, no access)
  kNotAFolder,      // a component on the way is not a folder
  kOutside,         // outside the allowed folders
  kMissing,         // the folder to list or the file to read does not exist
  kHidden,          // a file to read below a name beginning with "."
  kCertsFolder,     // a file to read inside a certs folder
  kNotRegularFile,  // a file to read that is no regular file
  kProtected,       // an allowed folder itself, or one of the program's own files
};

// Short name of a refusal for logs ("control character", ...).
const char* RefusalName(Refusal refusal);

// The outcome of a resolution.
struct Verdict {
  Refusal refusal = Refusal::kNone;
  std::string path;    // the resolved absolute path when accepted, else empty
  std::string reason;  // when refused: why, as a log text
  int error = 0;       // when refused: a system error code for the replies
  std::string named;   // a listing's folder as the server named it: tags expanded, made absolute

  bool ok() const { return refusal == Refusal::kNone; }
};

// The folders a server-named path may reach, and what it may not touch in
// them. Tests fill them with temporary folders; CurrentRoots gives the
// program's own.
struct Roots {
  std::string home;                   // the home folder; also %<ipcHomeFolder>%
  std::string appData;                // relative names are taken below it
  std::string printFolder;            // %ipcPrintFileFolder%
  std::vector<std::string> transfer;  // transfer folders: receive, send
  std::string temp;                   // the temporary folder (listings, unpacking)
  // The client's certs folders (private keys, the trusted server
  // certificates) and the program's own files: never written, moved or read
  // for the server.
  std::vector<std::string> certs;
  std::vector<std::string> keep;
  // The same folders with their links resolved once (ResolveRoots); a folder
  // that cannot serve is empty there. Without it, each call below resolves
  // the folders for itself.
  std::shared_ptr<const Roots> resolved;
};

// HOME, the application data folder, HOME + "/" + the print-files folder
// name, FTQueueRecv and FTQueueSend, the temporary folder; the "certs"
// folders of the application data folder and of the program folder; kept:
// the program folder (only the program file and "clientsetup.ini" when the
// home lies inside it) and the user ini. Creates the application data and
// transfer folders when missing.
Roots CurrentRoots();

// Resolves every folder of the roots once, links and all, so that what
// follows walks below them without following a link. A transfer, print or
// temporary folder that is itself a link is not used at all (neither the
// link nor where it leads becomes a root): it stays empty in the resolved
// roots and a line for the log saying so goes into refused.
Roots ResolveRoots(const Roots& named, std::vector<std::string>* refused = nullptr);
// The resolved folders of roots that ResolveRoots made; else roots itself.
const Roots& ResolvedFolders(const Roots& roots);

// What the server wants done with a path. The last component is never
// resolved for these uses: a link there is itself created over, moved or
// deleted, never its target. Every use refuses a path inside a certs or kept
// entry, a component below the root that begins with "." (~/.bashrc,
// ~/.ssh/authorized_keys, ~/.config/autostart), and in the application data
// folder what the client itself reads there: connection files (".rdp"),
// ini files, farm lists, logs, and the "certs" and "icons" folders.
enum class Use : uint8_t {
  kCreateFile,    // a received file: inside a root, not a root itself
  kCreateFolder,  // a folder to create: inside a root or a root itself
  kMove,          // the source or target of a rename: inside a root, holding
                  // no root and no certs or kept entry
};

// Punycode decoding of a name as the server sends it, "\" becoming "/".
std::string DecodeServerName(std::string_view wire);

// Resolves a decoded name for a use (see above).
Verdict Resolve(std::string_view name, Use use, const Roots& roots);

// A path the local file service is asked to delete: absolute (no tags
// expanded), strictly below the home folder. The last component is kept as
// written, so a link is moved to the Trash, not its target.
Verdict ResolveDeletePath(std::string_view path, const std::string& home);

// A folder to list: resolved completely (a link to a folder leads where it
// leads) and then the home folder or a folder below it, unless
// allowBeyondHome lets any existing folder through. Refusals: kOutside before
// kMissing, so that the reply tells nothing about folders outside the home.
Verdict ResolveListing(std::string_view name, const Roots& roots, bool allowBeyondHome);

// A file the server asks for: resolved completely, a regular file strictly
// below the home folder, no component below the home beginning with "."
// (neither as named nor as resolved), not inside a certs folder, not one
// of the kept entries, and below the application data folder only a work
// file (IsFTWorkFileName of its name). Open it with OpenFileForReading and
// read only that descriptor: a link swapped in afterwards makes the open fail.
Verdict ResolveReadRequest(std::string_view name, const Roots& roots);

// Whether path is folder or lies below it, by whole components and exact
// letter case; both absolute, without trailing "/". A folder of "/" holds
// every absolute path.
bool IsInsideFolder(std::string_view path, std::string_view folder, bool allowSame);

// --- file routines on resolved paths ---------------------------------------------
// Each opens every component from "/" on without following a link; a link
// anywhere on the way (planted after the resolution) makes it fail with
// ELOOP or ENOTDIR. All descriptors are close-on-exec. Errors are errno
// values; 0 is success.

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a folder (O_PATH) to use with the *at calls; with create, missing
// folders are made on the way with mode (then masked by the umask).
UniqueFd OpenFolder(const std::string& folder, bool create, mode_t mode, int& error);
// The same, for reading its entries (fdopendir).
UniqueFd OpenFolderForListing(const std::string& folder, int& error);
// Creates the folder and any missing parents.
int CreateFolders(const std::string& folder, mode_t mode);

// A new file (O_EXCL): fails with EEXIST when anything, a link included, has
// the name already.
UniqueFd CreateNewFile(const std::string& path, mode_t mode, int& error);
// A regular file to write, created when missing, emptied with truncate.
UniqueFd OpenFileForWriting(const std::string& path, bool truncate, mode_t mode, int& error);
// Writes all of data to fd (a short write is continued); 0 or the error.
int WriteAll(int fd, const char* data, size_t size);
// A regular file to read (a FIFO or device there is refused, never waited on).
UniqueFd OpenFileForReading(const std::string& path, int& error);

// The folder of a resolved path, opened as OpenFolder does, and the path's
// last part in name.
UniqueFd OpenParentFolder(const std::string& path, std::string& name, int& error);
// Removes the entry name (not a folder) of an opened folder: the folder the
// program opened, whatever has been put in its place since.
int RemoveFileAt(const UniqueFd& folder, const std::string& name);
// Removes the entry of a resolved path (its folder opened as above).
int RemoveFile(const std::string& path);

// Copies source into path through a new temporary name in path's folder and
// a rename, so the target is either the old file or the whole copy, and a
// link at the target is replaced, not followed. The source is a resolved
// path too, opened as OpenFileForReading does.
int CopyIntoPlace(const std::string& source, const std::string& path, mode_t mode = 0666);
// The same from an open regular file, read from its start.
int CopyIntoPlace(int source, const std::string& path, mode_t mode = 0666);
// Renames from to to (a link is moved itself); across file systems a
// regular file is copied into place and the source removed.
int MoveEntry(const std::string& from, const std::string& to);
// Sets the modification (and access) time of the entry itself.
int SetModificationTime(const std::string& path, int64_t unixSeconds, int64_t nanoseconds = 0);
// The entry itself (lstat); ENOENT when it does not exist.
int StatEntry(const std::string& path, struct ::stat& st);

}  // namespace pathpolicy
