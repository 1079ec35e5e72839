#pragma once
// Keyboard maps of the two remote-desktop programs: the "keymaps" folders on
// the local disk (rdesktop reads its layouts from one; the connect road runs
// either program in the folder above it) and the layout names the settings
// tab offers. The window's keyboard combo (FillKeyboardLayouts) and the
// check of the stored folders at start-up are the settings tab's
// (session/settings_tab.cpp).
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session/core/rdp_command_line.h"  // XfreerdpLayoutNames

class TLogFile;

// Where the programs keep their keymaps when no search finds them.
inline constexpr const char* kRdesktopKeymapsDefault = "/usr/share/rdesktop/keymaps";
inline constexpr const char* kFreerdpKeymapsDefault = "/usr/share/freerdp/keymaps";

// "/usr", "/var", "/etc", "/lib64", "/lib", searched in this order.
const std::vector<std::string>& KeymapSearchRoots();

// The first item of the keyboard combo: no keyboard option at all.
inline constexpr const char* kDefaultKeyboardLayoutItem = "(default)";

// A folder that exists, has "rdesktop" in its path (any letter case) and holds
// the files "modifiers" and "common". On success the line
// "Found rdesktop keymaps folder: " + Path + " [1]" goes to Log when given.
bool IsRdesktopKeymapsFolder(const std::string& Path, TLogFile* Log);
// The same with "freerdp" and the files "xfree86" and "aliases".
bool IsFreerdpKeymapsFolder(const std::string& Path, TLogFile* Log);

// One search below Root: runs `find Root -iname keymaps` (no shell), waits for
// it and takes the first line that passes the folder test. Folder stays as it
// is when nothing passes. findProgram is the program run as "find".
void SearchRdesktopKeymaps(const std::string& Root, std::string& Folder, TLogFile* Log,
                           const std::string& findProgram = "find");
void SearchFreerdpKeymaps(const std::string& Root, std::string& Folder, TLogFile* Log,
                          const std::string& findProgram = "find");

// The folder the first root with a valid keymaps folder gives, else the
// default folder (which need not exist). Every call searches; the default
// folder is not tested first.
void FindRdesktopKeymaps(TLogFile* Log, std::string& Folder,
                         const std::vector<std::string>& roots = KeymapSearchRoots(),
                         const std::string& defaultFolder = kRdesktopKeymapsDefault,
                         const std::string& findProgram = "find");
void FindFreerdpKeymaps(TLogFile* Log, std::string& Folder,
                        const std::vector<std::string>& roots = KeymapSearchRoots(),
                        const std::string& defaultFolder = kFreerdpKeymapsDefault,
                        const std::string& findProgram = "find");
// Shorthands that return the folder.
std::string FindRdesktopKeymaps(TLogFile* Log);
std::string FindFreerdpKeymaps(TLogFile* Log);

// ---- the check of the stored folders, off the window's thread

// How the stored keymap folders are tested and searched for (the dialog
// settings' hooks); an unset test keeps the folder, an unset search keeps it too.
struct KeymapFolderChecks {
  std::function<bool(const std::string&)> isRdesktopKeymapsFolder;
  std::function<std::string()> findRdesktopKeymaps;
  std::function<bool(const std::string&)> isFreerdpKeymapsFolder;
  std::function<std::string()> findFreerdpKeymaps;
};

// Tests the two stored folders and searches for each that is not valid,
// rdesktop first, on a thread of its own: the searches walk whole folder
// trees with `find` and must not keep the window from the screen. The
// thread shares nothing with its starter: it gets copies and hands its result
// to `done`, which runs on that thread.
class KeymapFolderCheck {
 public:
  using Done = std::function<void(const std::string& rdesktopFolder, const std::string& xfreerdpFolder)>;
  KeymapFolderCheck() = default;
  // Stops a search still running (its `find` is ended) and waits for the thread.
  ~KeymapFolderCheck();
  KeymapFolderCheck(const KeymapFolderCheck&) = delete;
  KeymapFolderCheck& operator=(const KeymapFolderCheck&) = delete;

  void Start(std::string rdesktopFolder, std::string xfreerdpFolder, KeymapFolderChecks checks, Done done);
  // True from Start until `done` has returned.
  bool Running() const { return running_.load(); }
  // Ends a running search without a result (`done` is not called) and waits.
  void Stop();

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
};

// The folder tests and searches the window uses: the check of the stored
// folders at start-up and the connect road's search. The program sets the
// real ones while it initialises its modules, tests stand-ins; a test left
// unset keeps the stored folder.
KeymapFolderChecks& KeymapChecks();

// True on a thread whose keymap check was stopped: its search ends at once.
bool KeymapSearchStopped();

// The items of the keyboard combo: "(default)" followed by, for xfreerdp
// (engine 1), XfreerdpLayoutNames in table order, or for rdesktop (engine 0),
// the file names of a valid rdesktop keymaps folder without "common" and
// "modifiers", sorted without regard to letter case. Log gets the folder
// test's "[1]" line.
std::vector<std::string> KeyboardLayoutItems(int engine, const std::string& rdesktopKeymapFolder, TLogFile* Log);
