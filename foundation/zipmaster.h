#pragma once
// Creates and extracts ZIP archives by running the system's zip and unzip
// programs; there is no ZIP code of our own. Every step, every command line
// and every line the child prints is collected as a message line in
// Messages, which the caller copies into its log.
//
// The logged command lines are texts for the reader of the log; the children
// get argument vectors built so that names stay literal:
//  - zip gets -nw and "--" before the file, so a name holding "*", "?" or "["
//    or beginning with "-" is that file and nothing else;
//  - unzip gets its archive and entry names escaped for its own pattern
//    matching, so "[", "*", "?" and "\" in a name and a leading "-" are
//    literal. The entry "*" alone stands for every entry of the archive.
// A password never stands on a command line nor in a log: the log shows
// " -P XXX", and the child runs on a pseudo terminal of its own and is given
// the password at its password prompts.
//
// Not for use from two threads at once; a shared instance is serialised by
// its users.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"

// Programs the wrapper runs; tests point them at fakes.
struct tZipPrograms {
  std::string zip = "zip";
  std::string unzip = "unzip";
  std::string whereis = "whereis";
};

// ZipOptions and UnzipOptions bits.
constexpr uint8_t kZipKeepFolderNames = 1;     // without it: -j
constexpr uint8_t kZipWalkSubFolders = 2;      // zip only
constexpr uint8_t kZipHiddenFiles = 4;         // zip only
constexpr uint8_t kZipHiddenSubFolders = 16;   // zip only

// Longest password a terminal prompt of zip and unzip accepts.
constexpr size_t kZipMaxPasswordLength = 80;

class tZipMaster {
 public:
  explicit tZipMaster(tZipPrograms programs = {});
  // Stops a running child with signal 15; errors here are ignored.
  ~tZipMaster();
  tZipMaster(const tZipMaster&) = delete;
  tZipMaster& operator=(const tZipMaster&) = delete;

  // Collected message lines ("HH:MM:SS.zzz|I|text"), oldest first.
  std::vector<std::string> Messages;
  // For Zip: paths whose last part is a file mask ("*" and "?" are wildcards);
  // a path that names an existing file is that file alone. For Unzip: the
  // entries to extract (empty: the whole archive).
  std::vector<std::string> Files;

  void ClearMessages();
  // Every line followed by CR LF.
  std::string GetMessagesText() const;

  // Empty clears; 4 to 80 characters are stored; a shorter one, a longer one
  // or one holding a line break clears the password with an error line.
  void SetPassword(const std::string& value);
  void SetVerbose(bool value);
  void SetZipOptions(uint8_t value);
  void SetUnzipOptions(uint8_t value);
  void SetUnzipFolder(const std::string& value);
  void SetZipFileName(const std::string& value);
  // 0 to 9; any other value sets 6 with an error line.
  void SetCompressionLevel(int32_t value);
  // True: locate zip and unzip (once). False: stop a running child.
  void SetActive(bool value);

  // Adds every file matching a mask of Files to the archive, one zip run per
  // file. Throws when a program cannot be started (callers guard it).
  void Zip();
  // Extracts the archive whole or entry by entry. Throws when unzip cannot
  // be started (callers guard it).
  void Unzip();

  // Extracts the one entry named `entry` (letter case ignored) of the
  // archive ZipFileName as a stream: its bytes go to `sink` piece by piece
  // and no file is made. Refused unless the archive holds exactly one such
  // entry and it is a plain file or has no file-type bits (no link, folder,
  // device, FIFO or socket). unzip is stopped as soon as the entry proves
  // longer than `limit` bytes, or when sink answers false; sink is also
  // called with no bytes while unzip is silent, so that a caller can stop
  // it. Without a password. `why` tells a failure. Throws when unzip cannot
  // be started (callers guard it).
  enum class EntryResult { kDone, kFailed, kTooLong, kStopped };
  EntryResult UnzipEntryTo(const std::string& entry, int64_t limit,
                           const std::function<bool(const char* data, size_t size)>& sink, std::string& why);

  bool Active() const { return active_; }
  bool HasPassword() const { return !password_.empty(); }
  bool Verbose() const { return verbose_; }
  int32_t CompressionLevel() const { return compressionLevel_; }
  uint8_t ZipOptions() const { return zipOptions_; }
  uint8_t UnzipOptions() const { return unzipOptions_; }
  const std::string& UnzipFolder() const { return unzipFolder_; }
  const std::string& ZipFileName() const { return zipFileName_; }

 private:
  void Info(const std::string& text);
  void Warning(const std::string& text);
  void Error(const std::string& text);
  // Runs argv, logging logText; with a password the child gets a pseudo
  // terminal and the password at up to maxPrompts prompts in a row.
  std::string RunCommand(const std::vector<std::string>& argv, const std::string& logText,
                         int maxPrompts);
  std::string RunOnTerminal(const std::vector<std::string>& argv, int maxPrompts, bool* stopped);
  void AddOutputLines(const std::string& output);
  // Starts argv without a terminal and with no input; discardErrors keeps
  // its standard error out of the output. Throws when it cannot start.
  void StartChild(const std::vector<std::string>& argv, bool discardErrors);
  void WalkFolder(const std::string& folder, const std::string& mask, const std::string& archive);
  void ZipOneFile(const std::string& archive, const std::string& folder, const std::string& name);

  tZipPrograms programs_;
  std::string password_;
  std::string zipFileName_;
  platform::ChildProcess process_;
  bool verbose_ = true;
  int32_t compressionLevel_ = 6;
  uint8_t unzipOptions_ = 0;
  uint8_t zipOptions_ = 0;
  std::string unzipFolder_;
  bool active_ = false;
};

// Name escaping and mask matching (shared with tests).
// An entry name for unzip's pattern matching, taken literally.
std::string UnzipLiteralEntry(const std::string& name);
// An archive path for unzip, whose last part unzip matches as a pattern.
std::string UnzipLiteralArchive(const std::string& path);
// The file-mask match of the zip walk: "*" any run, "?" one byte.
bool ZipMaskMatches(const std::string& mask, const std::string& name);
