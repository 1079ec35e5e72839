/*
 * Finds the keymaps folders of rdesktop and freerdp and lists the keyboard layouts. One KeymapKind
 * record per program carries its path word, its two marker files and its log texts, so
 * IsKeymapsFolder, SearchKeymaps and FindKeymaps serve both programs. FindKeymaps starts from the
 * default folder and runs `find` below each root until a line passes the folder test.
 * KeymapFolderCheck runs the injected checks on its own thread and points the thread-local
 * t_searchStop at its cancel_ flag, which the searches poll through KeymapSearchStopped to end
 * early.
 */
#include "session/core/keymaps.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/child_process.h"
#include "platform/file_status.h"
#include "platform/text.h"

namespace fs = std::filesystem;

const std::vector<std::string>& KeymapSearchRoots() {
  static const std::vector<std::string> roots = {"/usr", "/var", "/etc", "/lib64", "/lib"};
  return roots;
}

namespace {

using platform::IsFolder;
using platform::IsRegularFile;

// What tells the two programs' keymaps folders apart.
struct KeymapKind {
  const char* pathWord;    // must occur in the lower-case path
  const char* file1;       // files the folder holds
  const char* file2;
  const char* foundText;   // "[1]" line of the folder test
  const char* searchText;  // "[2]" line of the search
  const char* tag;         // "xSTF-" + tag
};

// For freerdp, foundText and searchText differ ("xfreerdp" against "freerdp"), so the "[1]" line
// of the folder test and the "[2]" line of the search read differently.
const KeymapKind kRdesktop{"rdesktop", "modifiers", "common", "Found rdesktop keymaps folder: ",
                           "Found rdesktop keymaps folder: ", "rdesktop"};
const KeymapKind kFreerdp{"freerdp", "xfree86", "aliases", "Found xfreerdp keymaps folder: ",
                          "Found freerdp keymaps folder: ", "freerdp"};

bool IsKeymapsFolder(const KeymapKind& kind, const std::string& path, TLogFile* log) {
  try {
    // Any exception from the file checks counts as no folder instead of reaching the caller.
    if (!IsFolder(path)) return false;
    if (platform::LowerAscii(path).find(kind.pathWord) == std::string::npos) return false;
    // A slash is added only when missing, so a path with or without a final "/" tests the same
    // files.
    const std::string dir = path.back() == '/' ? path : path + "/";
    if (!IsRegularFile(dir + kind.file1) || !IsRegularFile(dir + kind.file2)) return false;
    if (log) log->Info(kind.foundText + path + " [1]");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The stop flag of the keymap check running on this thread, if any.
thread_local const std::atomic<bool>* t_searchStop = nullptr;

void SearchKeymaps(const KeymapKind& kind, const std::string& root, std::string& folder, TLogFile* log,
                   const std::string& findProgram) {
  const std::string tag = std::string("xSTF-") + kind.tag;
  platform::ChildProcess find;
  try {
    platform::ChildOptions options;
    options.argv = {findProgram, root, "-iname", "keymaps"};
    options.stdinPipe = false;
    if (!find.Start(options)) {
      if (log) log->Error(tag + ": " + find.Error());
    } else {
      // No time limit; a stopped check ends the walk without a result.
      while (!find.WaitFor(100))
        if (KeymapSearchStopped()) {
          // On a stop the child gets signal 9 and up to 1000 ms to end; folder is left as it was.
          find.Terminate(9);
          find.WaitFor(1000);
          return;
        }
      // The output is read only once the child has ended.
      const std::vector<std::string> lines = TextLines(find.ReadAvailable());
      if (lines.empty()) {
        if (log) log->Warning(tag + ": no result [2]");
      } else {
        for (const std::string& line : lines) {
          // Only the first passing line is taken; a Folder already non-empty on entry takes none.
          if (!folder.empty()) break;
          if (IsKeymapsFolder(kind, line, log)) {
            folder = line;
            if (log) log->Info(kind.searchText + folder + " [2]");
          }
        }
      }
    }
  } catch (const std::exception& e) {
    if (log) log->Error(tag + ": " + e.what());
  }
  // Reached on every path but the stop, including after a normal exit.
  find.Terminate(15);
}

void FindKeymaps(const KeymapKind& kind, TLogFile* log, std::string& folder, const std::vector<std::string>& roots,
                 const std::string& defaultFolder, const std::string& findProgram) {
  // Set before the loop, so a stop or a search that finds nothing leaves the default.
  folder = defaultFolder;
  for (const std::string& root : roots) {
    if (KeymapSearchStopped()) return;
    std::string found;
    SearchKeymaps(kind, root, found, log, findProgram);
    if (!found.empty()) {
      folder = found;
      return;
    }
  }
}

// Sorted as a sorted combo box orders its items: letter case ignored, ties by bytes.
bool ItemLess(const std::string& a, const std::string& b) {
  // "abc" sorts before "ABD" because "abc" < "abd"; "A" and "a" tie in lower case, and then "A"
  // (0x41) comes before "a" (0x61).
  const std::string la = platform::LowerAscii(a), lb = platform::LowerAscii(b);
  return la != lb ? la < lb : a < b;
}

}  // namespace

// Only the worker thread of KeymapFolderCheck has t_searchStop set; every other thread gets false.
bool KeymapSearchStopped() { return t_searchStop != nullptr && t_searchStop->load(); }

KeymapFolderCheck::~KeymapFolderCheck() { Stop(); }

void KeymapFolderCheck::Start(std::string rdesktopFolder, std::string xfreerdpFolder, KeymapFolderChecks checks,
                              Done done) {
  // Joins the thread of an earlier Start before cancel_ is cleared, so at most one worker exists
  // and only the new one sees the cleared flag.
  Stop();
  cancel_ = false;
  running_ = true;
  thread_ = std::thread([this, rd = std::move(rdesktopFolder), xf = std::move(xfreerdpFolder),
                         checks = std::move(checks), done = std::move(done)]() mutable {
    // Makes KeymapSearchStopped on this thread report a call of Stop.
    t_searchStop = &cancel_;
    auto check = [](std::string& folder, const std::function<bool(const std::string&)>& valid,
                    const std::function<std::string()>& find) {
      try {
        // The search runs only when a test is set, that test refuses the folder and a search is
        // set; otherwise the stored value stays.
        if (valid && !valid(folder) && find) folder = find();
      } catch (...) {
        // The folder stays as stored.
      }
    };
    check(rd, checks.isRdesktopKeymapsFolder, checks.findRdesktopKeymaps);
    check(xf, checks.isFreerdpKeymapsFolder, checks.findFreerdpKeymaps);
    try {
      // A stopped check never reports, even when both searches have ended.
      if (!cancel_ && done) done(rd, xf);
    } catch (...) {
    }
    t_searchStop = nullptr;
    running_ = false;
  });
}

void KeymapFolderCheck::Stop() {
  // cancel_ is set first, so a running search can see the stop before join waits for the thread.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

bool IsRdesktopKeymapsFolder(const std::string& Path, TLogFile* Log) { return IsKeymapsFolder(kRdesktop, Path, Log); }

bool IsFreerdpKeymapsFolder(const std::string& Path, TLogFile* Log) { return IsKeymapsFolder(kFreerdp, Path, Log); }

void SearchRdesktopKeymaps(const std::string& Root, std::string& Folder, TLogFile* Log,
                           const std::string& findProgram) {
  SearchKeymaps(kRdesktop, Root, Folder, Log, findProgram);
}

void SearchFreerdpKeymaps(const std::string& Root, std::string& Folder, TLogFile* Log,
                          const std::string& findProgram) {
  SearchKeymaps(kFreerdp, Root, Folder, Log, findProgram);
}

void FindRdesktopKeymaps(TLogFile* Log, std::string& Folder, const std::vector<std::string>& roots,
                         const std::string& defaultFolder, const std::string& findProgram) {
  FindKeymaps(kRdesktop, Log, Folder, roots, defaultFolder, findProgram);
}

void FindFreerdpKeymaps(TLogFile* Log, std::string& Folder, const std::vector<std::string>& roots,
                        const std::string& defaultFolder, const std::string& findProgram) {
  FindKeymaps(kFreerdp, Log, Folder, roots, defaultFolder, findProgram);
}

std::string FindRdesktopKeymaps(TLogFile* Log) {
  std::string folder;
  FindRdesktopKeymaps(Log, folder);
  return folder;
}

std::string FindFreerdpKeymaps(TLogFile* Log) {
  std::string folder;
  FindFreerdpKeymaps(Log, folder);
  return folder;
}

std::vector<std::string> KeyboardLayoutItems(int engine, const std::string& rdesktopKeymapFolder, TLogFile* Log) {
  std::vector<std::string> items;
  // Engine 1 takes the table as is, a null entry giving an empty item; any other engine value
  // lists the rdesktop folder.
  if (engine == 1) {
    for (const char* name : XfreerdpLayoutNames) items.emplace_back(name ? name : "");
  } else if (IsRdesktopKeymapsFolder(rdesktopKeymapFolder, Log)) {
    std::error_code ec;
    // An iteration error ends the listing quietly, so an unreadable folder gives only the default
    // item.
    for (fs::directory_iterator it(rdesktopKeymapFolder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The two marker files are no layouts; subfolders are skipped as well.
      if (name == "." || name == ".." || name == "common" || name == "modifiers") continue;
      std::error_code dirEc;
      if (it->is_directory(dirEc)) continue;
      items.push_back(name);
    }
    std::sort(items.begin(), items.end(), ItemLess);
  }
  // Inserted after sorting, so "(default)" always comes first.
  items.insert(items.begin(), kDefaultKeyboardLayoutItem);
  return items;
}

KeymapFolderChecks& KeymapChecks() {
  static KeymapFolderChecks checks;
  return checks;
}
