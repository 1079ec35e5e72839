#pragma once
// Small shared routines for paths, files and short texts. Paths inside the
// program use "/" and name folders with a trailing "/"; paths for the server
// use "\". None of these routines keeps state or throws.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Result codes of the file routines. Any other positive value is the
// system's error code (errno).
constexpr int32_t kFileOk = 0;
constexpr int32_t kFileMissing = 2;       // source missing, or no more entries
constexpr int32_t kFileFailed = -1;       // failed without an error code
constexpr int32_t kFileException = -2;    // unexpected failure, error code 0
constexpr int32_t kFileCopyFailed = -3;   // copy failed, error code 0
constexpr int32_t kFileIsFolder = -4;     // the source is a folder

// Attribute bits of a directory entry.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faAnyFile = 0x1FF;

// --- path delimiters --------------------------------------------------------

// "\" -> "/", then a "/" appended unless already there ("" gives "/").
std::string AddPathDelimiter(const std::string& path);
// "\" -> "/", then trailing "/" removed while longer than one byte.
std::string StripPathDelimiter(const std::string& path);
std::string BackslashToSlash(const std::string& text);
std::string SlashToBackslash(const std::string& text);

// --- files --------------------------------------------------------------------

// Moves a file (rename, or copy keeping its times and delete the source).
// 0 moved; 2 source missing; -1 failed (also for names differing only in
// case); -4 a folder that could not be renamed; errno or -2 otherwise.
// An existing target is overwritten.
int32_t MoveFileOrCopy(const std::string& source, const std::string& target);

// Copies a file keeping its times. The target is replaced only by a
// complete copy. 0 copied; 2 source missing; -4 source is a folder;
// otherwise errno, or -3 when that is 0.
int32_t CopyFileWithCode(const std::string& source, const std::string& target);

// The same, but the new file gets the permission bits `mode` (less the
// umask) from its creation on, not the source's.
int32_t CopyFileWithMode(const std::string& source, const std::string& target, uint32_t mode);

// Size in bytes; -1 when the file does not exist.
int64_t GetFileSize64(const std::string& fileName);

// Windows naming rules: 0 valid; 1 empty; 2 one of < > : " / \ | ? *;
// 3 a byte below 32; 4 a reserved device name; 5 a reserved name and ".";
// 6 ends in "."; 7 holds byte 127.
int32_t ValidateWindowsFileName(const std::string& name);

// --- directory listing --------------------------------------------------------

struct DirFindHandle;  // open folder, read buffer and position
struct DirFindHandleDeleter {
  void operator()(DirFindHandle* handle) const noexcept;
};

// Search record owned by the caller; closes its folder when destroyed.
struct TSearchRec {
  int64_t Time = 0;  // modification time, seconds since 1970 (0 when unknown)
  int64_t Size = 0;  // bytes (0 when unknown)
  int32_t Attr = 0;  // faReadOnly, faHidden, faDirectory
  std::string Name;  // entry name, no path
  std::string Path;  // the folder as passed to DirFindFirst
  std::unique_ptr<DirFindHandle, DirFindHandleDeleter> FindHandle;
};

// Opens the listing and reads its first entry. Every entry is returned,
// "." and ".." included; the attribute mask is ignored.
// 0 entry read; 2 path missing; 20 not a folder; 13 cannot open; 12 no memory.
int32_t DirFindFirst(const std::string& path, int32_t attrMask, TSearchRec& rec);
// 0 entry read; 2 no more entries; 22 the record holds no open folder.
int32_t DirFindNext(TSearchRec& rec);
void DirFindClose(TSearchRec& rec);

// --- system errors --------------------------------------------------------------

// The system's message for the code, " [", the code, "]".
std::string OsErrorText(uint32_t code);
// errno of the last failing call.
int32_t LastOsError();

// --- short texts ----------------------------------------------------------------

std::string BoolToText(bool value);  // "true" / "false"
std::string ByteToHex(uint8_t value);   // 2 upper-case hex digits
std::string WordToHex(uint16_t value);  // 4
std::string LongToHex(uint32_t value);  // 8
// High 32 bits, ".", low 32 bits, each as LongToHex.
std::string Int64ToDottedHex(uint64_t value);
uint8_t LowByte(uint16_t value);

// Splits a farm-list line at single blanks into fields 1 to 5, the rest of
// the line into the field where no blank is left; later fields keep their
// values. False for lines beginning with "#" or "EOF" (fields untouched) and
// for a line without a blank (whole line in f1).
bool SplitLineSixFields(const std::string& line, std::string& f1, std::string& f2,
                        std::string& f3, std::string& f4, std::string& f5,
                        std::string& f6);

// Every byte that is not an ASCII letter or digit becomes "_".
std::string MakeSafeName(const std::string& text);

// "unlimited", or e.g. "5MB (5242880 bytes)". Unit 0 kB, 1 MB, 2 GB.
std::string FormatMaxFileSize(bool unlimited, uint16_t value, uint16_t unit);

// The lines of a text the way a string list takes them: CR LF, LF or CR end
// a line; a final line ending adds no empty line.
std::vector<std::string> TextLines(const std::string& text);

// Reads from a descriptor until length bytes arrived or the file ended;
// got tells how many. False on a read error (errno set); EINTR is retried.
bool ReadFully(int fd, void* buffer, size_t length, size_t& got);

// Reads a whole regular file of at most maxBytes (opened close-on-exec and
// without blocking, so a FIFO cannot hang the caller). False otherwise.
bool ReadFileText(const std::string& path, std::string& text, size_t maxBytes);
