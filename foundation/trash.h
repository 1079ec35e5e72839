#pragma once
// Moves files to the user's personal Trash in the XDG Trash layout:
// $XDG_DATA_HOME/Trash (else $HOME/.local/share/Trash) with the
// folders "files" (the trashed files) and "info" (one ".trashinfo" entry per
// file, section "[Trash Info]", Path= percent-encoded absolute path,
// DeletionDate= local time YYYY-MM-DDThh:mm:ss). The Trash folder is never
// created here.
//
// The local file service's delete request that the tunnel threads and the
// work timer hand over lives with the other hand-off values (velox/handoff.h).
#include <cstdint>
#include <mutex>
#include <string>

// The Trash folder found by GetTrashFolder; empty until then and when none
// was found. Guarded by TrashLock.
extern std::string TrashFolder;

// Guards TrashFolder; the routines below take it themselves.
extern std::mutex TrashLock;

// Results of MoveFileToTrash.
constexpr int32_t kTrashMoved = 0;
constexpr int32_t kTrashException = -1;
constexpr int32_t kTrashFileMissing = -2;
constexpr int32_t kTrashNoFolder = -3;
constexpr int32_t kTrashInvalidFolder = -4;
constexpr int32_t kTrashMoveFailed = -5;

// Finds the Trash folder from XDG_DATA_HOME, else the home folder; sets
// TrashFolder and folder (empty when none is usable). Appends message lines
// ("|W|", "|E|") to messages, CR LF before each when the text is not empty.
void GetTrashFolder(std::string& messages, std::string& folder);

// Moves one file or folder to the Trash. 0 moved; -1 an unexpected failure
// (for example the info entry could not be written); -2 the file does not
// exist; -3 no Trash folder is known; -4 the Trash folder has neither "files"
// nor "info"; -5 the move failed (nothing is left in the Trash, the source
// stays). Appends message lines to messages. Never throws.
int32_t MoveFileToTrash(const std::string& fileName, std::string& messages);

// The current local date and time as YYYY-MM-DDThh:mm:ss;
// "1980-02-03T04:05:06" when it cannot be formed.
std::string TrashDeletionDate();

// Empties TrashFolder (at exit).
void FinalizeTrash();

// The name a file gets in the Trash: its name with "_" + process id + "_" +
// milliseconds inserted before the extension (a name beginning with "." and
// holding no other dot is all extension). attempt > 0 adds "_" + attempt
// after the milliseconds, for a name already taken. Cut to fit the file
// system's name limit together with ".trashinfo".
std::string TrashUniqueName(const std::string& name, int64_t pid, int64_t ms, int attempt = 0);

// Path= value of a .trashinfo entry: bytes other than ASCII letters, digits,
// "-_.!~*'()" and "/" become %XX (upper-case hex).
std::string TrashEncodePath(const std::string& path);
