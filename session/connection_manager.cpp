// The connection manager: one connection file, or a folder of named ones
// with a chooser, and creating, renaming, copying and deleting them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEvent>
#include <QKeyEvent>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/branding.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/file_status.h"
#include "session/gui/dialogs.h"
#include "session/main_window.h"
#include "session/core/rdp_file.h"
#include "session/gui/text.h"

namespace {

using window_text::Q;
using window_text::S;

using platform::IsFolder;

// First compares the two names ignoring ASCII case and a trailing delimiter, so "/a/B/" equals
// "/a/b". Then it compares device and inode, so two paths to one folder (through a link, say) also
// match. If either stat fails, the folders count as different.
bool SameFolder(const std::string& a, const std::string& b) {
  if (UpperAscii(StripPathDelimiter(a)) == UpperAscii(StripPathDelimiter(b))) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A positive code is described as it is; zero or a negative code is replaced by LastOsError().
std::string ErrorText(int32_t code) {
  return OsErrorText(static_cast<uint32_t>(code > 0 ? code : LastOsError()));
}

// Names of the files (not folders) in `folder` whose name ends in `suffix`
// (letter case as given) and is longer than it.
std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  const std::string base = AddPathDelimiter(folder);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.size() <= suffix.size()) continue;
    // The comparison is case-sensitive: with ".rdp", "a.rdp" is kept and "A.RDP" is not. A file
    // named just ".rdp" was already dropped by the length test.
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    struct stat st {};
    // stat follows links, so a link to a folder is skipped and a link to a file is kept. Entries
    // that cannot be stat'ed are skipped too.
    if (stat((base + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());  // a fixed order for names that differ in case only
  return names;
}

// Each connection's farm list sits beside its .rdp file under a name derived from it. Rename,
// duplicate and delete use this name so the list follows its connection.
std::string FarmListOf(const std::string& rdpPath) {
  return ReplaceRdpExtension(rdpPath, GetFarmListV001C003FileName());
}

bool IsEnterKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// Keys and focus of the rename editor, and F2 / Del / Ins on the list.
class ConnectionListKeys : public QObject {
 public:
  // The object name is how EnsureListKeys finds an existing filter. The form is the parent, so the
  // filter lives as long as the window does.
  explicit ConnectionListKeys(Tform_XClient* form) : QObject(form), form_(form) {
    setObjectName("ConnectionListKeys");
  }

  // In the editor, Enter, Escape and F2 presses are consumed and never reach the line edit. The
  // rename or cancel itself happens on key release.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == form_->edit_RDPFileName) {
      switch (event->type()) {
        case QEvent::KeyPress: {
          const int key = static_cast<QKeyEvent*>(event)->key();
          // Both handlers are called before the results are combined; a plain || would skip the
          // second one whenever the first returned true.
          const bool down = form_->edit_RDPFileNameKeyDown(key);
          const bool press = form_->edit_RDPFileNameKeyPress(key);
          return down || press;
        }
        case QEvent::KeyRelease: {
          const auto* ke = static_cast<QKeyEvent*>(event);
          // Auto-repeat releases are ignored, so holding Enter renames once.
          if (!ke->isAutoRepeat()) form_->edit_RDPFileNameKeyUp(ke->key());
          return IsEnterKey(ke->key()) || ke->key() == Qt::Key_Escape;
        }
        // Focus loss cancels the edit unless a rename or hide is under way (see
        // edit_RDPFileNameExit). Returning false lets the editor handle the focus change normally.
        case QEvent::FocusOut: form_->edit_RDPFileNameExit(); break;
        default: break;
      }
    } else if (watched == form_->str_FolderMultipleConnectionsRDPFiles && event->type() == QEvent::KeyPress) {
      // While the editor is open, list keys get the grid's normal handling, so F2, Del and Ins
      // cannot start a second action.
      if (!form_->edit_RDPFileName->isHidden()) return false;
      switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_F2: form_->bn_MultipleConnectionsRDPFiles_RenameClick(); return true;
        case Qt::Key_Delete: form_->bn_MultipleConnectionsRDPFiles_DeleteClick(); return true;
        case Qt::Key_Insert: form_->bn_MultipleConnectionsRDPFiles_DuplicateClick(); return true;
        default: break;
      }
    }
    return false;
  }

 private:
  Tform_XClient* form_;
};

// Installs the filter at most once, whichever entry point runs first. A second install would run
// each key handler twice.
void EnsureListKeys(Tform_XClient& f) {
  if (f.findChild<ConnectionListKeys*>("ConnectionListKeys", Qt::FindDirectChildrenOnly) != nullptr) return;
  auto* keys = new ConnectionListKeys(&f);
  f.edit_RDPFileName->installEventFilter(keys);
  f.str_FolderMultipleConnectionsRDPFiles->installEventFilter(keys);
}

// A grid row that names a connection.
bool ValidRow(const Tform_XClient& f, int row) {
  const KxStringGrid* g = f.str_FolderMultipleConnectionsRDPFiles;
  // Blank rows, such as the one ReadAllRdpFiles leaves before filling the grid, name no
  // connection.
  return row >= 0 && row < g->RowCount() && !g->Cell(0, row).isEmpty();
}

std::string RowName(const Tform_XClient& f, int row) {
  return f.str_FolderMultipleConnectionsRDPFiles->Cell(0, row).toStdString();
}

// Matches ignoring ASCII case and returns the first matching row, or -1 if none matches.
int FindGridRow(const Tform_XClient& f, const std::string& name) {
  const KxStringGrid* g = f.str_FolderMultipleConnectionsRDPFiles;
  for (int r = 0; r < g->RowCount(); ++r)
    if (SameTextAscii(g->Cell(0, r).toStdString(), name)) return r;
  return -1;
}

// -1, the index for no selection, is never valid.
bool ValidItem(const Tform_XClient& f, int item) {
  return item >= 0 && item < f.cmbx_FolderMultipleConnectionsRDPFiles->count();
}

// Set while a rename is being carried out or undone, so the editor losing
// its focus on the way does not start another undo.
int g_renameBusy = 0;

// The guard counts instead of setting a flag, so an inner guard ending (as in EndRenameEdit inside
// CancelRenameEdit) does not clear an outer one.
struct RenameBusy {
  RenameBusy() { ++g_renameBusy; }
  ~RenameBusy() { --g_renameBusy; }
  RenameBusy(const RenameBusy&) = delete;
  RenameBusy& operator=(const RenameBusy&) = delete;
};

// Hides the editor under the guard, so its focus-out does not call this again, then puts the old
// name back in the row. RenameRow and RenameOldName are cleared only when that row still exists
// and a name was recorded.
void CancelRenameEdit(Tform_XClient& f) {
  RenameBusy busy;
  f.EndRenameEdit();
  KxStringGrid* grid = f.str_FolderMultipleConnectionsRDPFiles;
  if (f.RenameRow >= 0 && f.RenameRow < grid->RowCount() && !f.RenameOldName.empty()) {
    grid->SetCell(0, f.RenameRow, Q(f.RenameOldName));
    f.RenameRow = -1;
    f.RenameOldName.clear();
  }
}

// Moves one file of a folder change; a file of that name in the new folder
// is never replaced.
void MoveOneFile(const std::string& oldFolder, const std::string& newFolder, const std::string& name,
                 const std::string& copyError, const std::string& deleteError) {
  // Copies and then deletes instead of renaming, so a move between file systems works the same
  // way.
  const std::string source = AddPathDelimiter(oldFolder) + name;
  const std::string target = AddPathDelimiter(newFolder) + name;
  // An existing target is reported with the EEXIST text, and the source is left in place.
  if (platform::EntryExists(target)) {
    LogError(copyError + name);
    LogError(OsErrorText(EEXIST));
    return;
  }
  const int32_t rc = CopyFileWithCode(source, target);
  if (rc != kFileOk) {
    LogError(copyError + name);
    LogError(ErrorText(rc));
    return;
  }
  // If the delete fails, the file now exists in both folders; only the error is logged.
  if (unlink(source.c_str()) == 0) {
    LogInfo("Moved file: " + name);
  } else {
    const int code = errno;
    LogError(deleteError + name);
    LogError(OsErrorText(static_cast<uint32_t>(code)));
  }
}

void LogFileError(const std::string& what, const std::string& from, const std::string& to, const std::string& text) {
  LogError(what);
  LogError(" from: " + from);
  LogError("   to: " + to);
  LogError(text);
}

void LogFileDone(const std::string& what, const std::string& from, const std::string& to) {
  LogInfo(what);
  LogInfo(" from: " + from);
  LogInfo("   to: " + to);
}

void DeleteWithLog(const std::string& path) {
  if (unlink(path.c_str()) == 0) {
    LogInfo("Delete " + path);
  } else {
    const int code = errno;
    LogError("Can not delete file: " + path);
    LogError(OsErrorText(static_cast<uint32_t>(code)));
  }
}

}  // namespace

// ---- usage -----------------------------------------------------------------------

void Tform_XClient::ApplyConnectionUsageMode(const std::string&, bool multiple) {
  // Installs the list keys here as well, since this can run before any listing.
  EnsureListKeys(*this);
  (multiple ? rb_MultipleConnectionUsage : rb_SingleConnectionUsage)->setChecked(true);
  // The enabled state and the chooser's visibility follow the button that is actually checked
  // after the call above.
  const bool m = rb_MultipleConnectionUsage->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(ed_FolderMultipleConnectionsRDPFiles),
                     static_cast<QWidget*>(str_FolderMultipleConnectionsRDPFiles),
                     static_cast<QWidget*>(bn_FolderMultipleConnectionsRDPFiles),
                     static_cast<QWidget*>(bn_MultipleConnectionsRDPFiles_Delete),
                     static_cast<QWidget*>(bn_MultipleConnectionsRDPFiles_Duplicate),
                     static_cast<QWidget*>(bn_MultipleConnectionsRDPFiles_Rename)})
    w->setEnabled(m);
  pn_cmbx_FolderMultipleConnectionsRDPFiles->setVisible(m);
}

// Acts only on the checking half of the radio pair. Single mode forgets the folder, empties the
// chooser, reads the default connection file from the data folder, and then calls
// Read_V001C003_file with an empty name.
void Tform_XClient::rb_SingleConnectionUsageClick() {
  if (!rb_SingleConnectionUsage->isChecked()) return;
  ApplyConnectionUsageMode("s", false);
  SetMultipleConnectionsSetting(false, std::string());
  cmbx_FolderMultipleConnectionsRDPFiles->clear();
  Read_RDP_file(GetAppDataDir() + "/" + GetFarmRdpFileName());
  Read_V001C003_file(std::string(), cb_DoLoadBalancing->isChecked());
}

// The folder comes from the setting, or the data folder if that is missing, and is stored back
// before listing. The first connection is then opened.
void Tform_XClient::rb_MultipleConnectionUsageClick() {
  if (!rb_MultipleConnectionUsage->isChecked()) return;
  ApplyConnectionUsageMode("m", true);
  const std::string folder = CheckedConnectionsFolder();
  ed_FolderMultipleConnectionsRDPFiles->setText(Q(folder));
  SetMultipleConnectionsSetting(true, folder);
  ReadAllRdpFiles();
  if (cmbx_FolderMultipleConnectionsRDPFiles->count() > 0) OpenConnection(0);
}

// Lets the user pick a new folder, moves the connections out of the folder shown until now, and
// lists and opens the new one.
void Tform_XClient::bn_FolderMultipleConnectionsRDPFilesClick() {
  const std::string start = CheckedConnectionsFolder();
  // No timer work inside the modal dialog; the work timer keeps running.
  struct PausedTimers {
    KxTimer* timers[3];
    bool enabled[3];
    // Remembers each timer's own enabled state and restores exactly that on every return, so a
    // timer that was off stays off.
    explicit PausedTimers(KxTimer* a, KxTimer* b, KxTimer* c) : timers{a, b, c}, enabled{} {
      for (int i = 0; i < 3; ++i) {
        enabled[i] = timers[i]->Enabled();
        timers[i]->SetEnabled(false);
      }
    }
    ~PausedTimers() {
      for (int i = 0; i < 3; ++i) timers[i]->SetEnabled(enabled[i]);
    }
  } paused(Timer_AutoClose, Timer_Linux, Timer_RefreshServerList);

  const std::string chosen = Dialogs().SelectDirectory(this, windowTitle(), Q(start)).toStdString();
  // An empty result means the dialog was cancelled; nothing changes.
  if (chosen.empty()) return;
  if (!IsFolder(chosen)) {
    LogError("Selected Folder does not exist" + chosen);
    return;
  }
  const std::string shown = ConnectionFolder();
  // Files are moved out of the folder in the edit box, not the stored setting, and only when that
  // folder exists. Choosing the same folder again moves nothing and just relists it.
  if (IsFolder(shown) && !SameFolder(shown, chosen)) MoveAllRdpFiles(shown, chosen);
  ed_FolderMultipleConnectionsRDPFiles->setText(Q(chosen));
  SetMultipleConnectionsSetting(true, chosen);
  ReadAllRdpFiles();
  if (cmbx_FolderMultipleConnectionsRDPFiles->count() > 0) OpenConnection(0);
}

// Moves the .rdp files first, except the default farm file, and then the farm lists. A list moves
// only if no .rdp of its name is left in the old folder. If "Work.rdp" is blocked by an existing
// target, it stays behind, and so does its list.
void Tform_XClient::MoveAllRdpFiles(const std::string& oldFolder, const std::string& newFolder) {
  LogInfo("Begin Move all RDP files from: " + oldFolder + " to " + newFolder);
  LogInfo("*.rdp");
  // Matching is case-sensitive, so "X.RDP" is neither moved nor listed.
  for (const std::string& name : FilesEndingIn(oldFolder, ".rdp")) {
    if (SameTextAscii(name, GetFarmRdpFileName())) {
      LogInfo("Do not move default RDP file: " + name);
      continue;
    }
    MoveOneFile(oldFolder, newFolder, name, "Can not copy RDP file from old folder: ",
                "Can not delete RDP file from old folder: ");
  }
  const std::string list = GetFarmListV001C003FileName();
  LogInfo(list);
  for (const std::string& name : FilesEndingIn(oldFolder, "." + list)) {
    // A farm list stays with a connection that stayed behind.
    if (platform::EntryExists(AddPathDelimiter(oldFolder) + name.substr(0, name.size() - list.size() - 1) + ".rdp")) {
      LogInfo("Farm list stays with its connection: " + name);
      continue;
    }
    MoveOneFile(oldFolder, newFolder, name, "Can not copy " + list + " file from old folder: ",
                "Can not delete " + list + " file from old folder: ");
  }
  LogInfo("End Move all RDP + " + GetFarmListV001C001FileName() + " + " + list + " files");
}

// Returns the stored folder if it exists; otherwise it logs the problem and returns the data
// folder. An empty setting also gives the data folder.
std::string Tform_XClient::CheckedConnectionsFolder() {
  std::string folder;
  GetMultipleConnectionsSetting(folder);
  if (!folder.empty() && !IsFolder(folder)) {
    LogError("Directory for RDP files does not exist: " + folder);
    folder = GetAppDataDir();
  }
  if (folder.empty()) folder = GetAppDataDir();
  return folder;
}

// ---- listing and opening -------------------------------------------------------------

std::string Tform_XClient::ConnectionFolder() const {
  return ed_FolderMultipleConnectionsRDPFiles->text().toStdString();
}

// An invalid item gives "". Otherwise the result is the shown folder plus the item text with the
// .rdp extension added.
std::string Tform_XClient::ConnectionFilePath(int item) const {
  if (!ValidItem(*this, item)) return {};
  return AddPathDelimiter(ConnectionFolder()) +
         AddRdpExtension(cmbx_FolderMultipleConnectionsRDPFiles->itemText(item).toStdString());
}

// Rebuilds the chooser and the grid from the .rdp files in the shown folder, sorted by name, and
// creates a first connection if there are none.
void Tform_XClient::ReadAllRdpFiles() {
  EnsureListKeys(*this);
  // Reset before the chooser is cleared. If the chooser's change handler runs during the clear or
  // refill, it finds no previous connection to write back.
  SelectedConnection = -1;
  cmbx_FolderMultipleConnectionsRDPFiles->clear();
  KxStringGrid* grid = str_FolderMultipleConnectionsRDPFiles;
  grid->clearContents();
  grid->SetRowCount(1);
  const std::string folder = ConnectionFolder();
  LogInfo("Read all RDP files from: " + folder);

  std::vector<std::string> names;
  for (const std::string& file : FilesEndingIn(folder, ".rdp")) {
    if (SameTextAscii(file, GetFarmRdpFileName())) continue;
    // The list holds names as text: a name that is not UTF-8 would come back
    // as another name, and saving would create that other file.
    if (S(Q(file)) != file) {
      LogWarning("Connection file name is not UTF-8, not listed: " + file);
      continue;
    }
    names.push_back(StripRdpExtension(file));
  }
  // The names arrive sorted bytewise, and the stable sort keeps that order for names equal apart
  // from case: "b","a","A" become "A","a","b".
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return UpperAscii(a) < UpperAscii(b); });
  // An empty folder gets a newly written connection, so the list always ends with at least one
  // entry.
  if (names.empty()) names.push_back(CreateFirstConnection());

  grid->SetRowCount(static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    cmbx_FolderMultipleConnectionsRDPFiles->addItem(Q(names[i]));
    grid->SetCell(0, static_cast<int>(i), Q(names[i]));
  }
}

// Writes the current window settings as "<app> connection.rdp" in the shown folder, copies the
// data folder's farm list beside it, and returns the name without its extension. The name is
// returned even if the write or the copy failed.
std::string Tform_XClient::CreateFirstConnection() {
  CloseServerListFile();
  LogInfo("Create first connection");
  const std::string name = GetAppName() + " connection";
  const std::string path = AddPathDelimiter(ConnectionFolder()) + name + ".rdp";
  // The new file is the user's own even when the file read last was read-only.
  const bool readOnly = RdpFileReadOnly;
  RdpFileReadOnly = false;
  Write_RDP_file(path, "5");
  RdpFileReadOnly = readOnly;

  const std::string list = GetFarmListV001C003FileName();
  const std::string source = GetAppDataDir() + "/" + list;
  const std::string target = FarmListOf(path);
  // A failed copy leaves the new connection without a farm list; it is only logged.
  if (CopyFileWithCode(source, target) == kFileOk) {
    LogFileDone("Copy " + list + " file: ", source, target);
  } else {
    LogError("Can not copy " + list + " file: ");
    LogError(" from: " + source);
    LogError("   to: " + target);
  }
  return name;
}

// Selects the item, reads its file and then its farm list, and records it as SelectedConnection,
// the one a later switch writes back.
void Tform_XClient::OpenConnection(int item) {
  cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(item);
  const std::string path = ConnectionFilePath(item);
  Read_RDP_file(path);
  // cb_DoLoadBalancing is read after Read_RDP_file, so it carries the value from the file just
  // read.
  Read_V001C003_file(FarmListOf(path), cb_DoLoadBalancing->isChecked());
  SelectedConnection = item;
}

// Finds the stored last choice ignoring ASCII case and opens it. With no match it opens item 0;
// with an empty chooser, 0 < 0 fails and nothing opens.
void Tform_XClient::ReopenLastConnection() {
  std::string last;
  GetLastConnectionChosen(last);
  int item = 0;
  for (int i = 0; i < cmbx_FolderMultipleConnectionsRDPFiles->count(); ++i)
    if (SameTextAscii(cmbx_FolderMultipleConnectionsRDPFiles->itemText(i).toStdString(), last)) {
      item = i;
      break;
    }
  if (item < cmbx_FolderMultipleConnectionsRDPFiles->count()) OpenConnection(item);
}

// Switching connections first saves the window into the previous connection's file (reason "6"),
// so edits are kept. Then it reads the newly chosen file and its farm list and stores the choice
// for ReopenLastConnection.
void Tform_XClient::cmbx_FolderMultipleConnectionsRDPFilesChange() {
  LogInfo("Begin select other connection");
  LogInfo("Previous connection: " + std::to_string(SelectedConnection));
  if (ValidItem(*this, SelectedConnection)) {
    LogInfo("Previous connection: " +
            AddRdpExtension(cmbx_FolderMultipleConnectionsRDPFiles->itemText(SelectedConnection).toStdString()));
    Write_RDP_file(ConnectionFilePath(SelectedConnection), "6");
  }
  CloseServerListFile();
  const int chosen = cmbx_FolderMultipleConnectionsRDPFiles->currentIndex();
  LogInfo("Selected connection: " + std::to_string(chosen));
  // When the index has not changed, only the save above happens.
  if (chosen != SelectedConnection) {
    SelectedConnection = chosen;
    if (ValidItem(*this, chosen)) {
      const std::string path = ConnectionFilePath(chosen);
      LogInfo("Selected connection: " + path);
      Read_RDP_file(path);
      Read_V001C003_file(FarmListOf(path), cb_DoLoadBalancing->isChecked());
      SetLastConnectionChosen(cmbx_FolderMultipleConnectionsRDPFiles->itemText(chosen).toStdString());
    }
  }
  LogInfo("End select other connection");
}

// ---- rename ----------------------------------------------------------------------------

void Tform_XClient::bn_MultipleConnectionsRDPFiles_RenameClick() {
  // A second press while the editor is open cancels the rename instead of starting another one.
  if (!edit_RDPFileName->isHidden()) {
    CancelRenameEdit(*this);
    return;
  }
  if (ValidRow(*this, str_FolderMultipleConnectionsRDPFiles->Row())) BeginRenameEdit();
}

// The row and old name are kept to find the file on Enter and to restore the cell on cancel.
void Tform_XClient::BeginRenameEdit() {
  EnsureListKeys(*this);
  const int row = str_FolderMultipleConnectionsRDPFiles->Row();
  RenameOldName = RowName(*this, row);
  RenameRow = row;
  edit_RDPFileName->setText(Q(RenameOldName));
  // The editor sits right above the list in the layout: showing it moves
  // the list down by the editor's height.
  edit_RDPFileName->show();
  edit_RDPFileName->setFocus();
  edit_RDPFileName->selectAll();
}

void Tform_XClient::EndRenameEdit() {
  if (edit_RDPFileName->isHidden()) return;
  // Hiding moves the focus away from the editor. The guard keeps that focus-out from cancelling a
  // rename that is still running.
  RenameBusy busy;
  edit_RDPFileName->hide();
  str_FolderMultipleConnectionsRDPFiles->setFocus();
}

// Returning true marks the key as consumed. F2 is swallowed in the editor, and KeyUp does nothing
// with it.
bool Tform_XClient::edit_RDPFileNameKeyDown(int key) {
  return IsEnterKey(key) || key == Qt::Key_Escape || key == Qt::Key_F2;
}

bool Tform_XClient::edit_RDPFileNameKeyPress(int key) { return IsEnterKey(key) || key == Qt::Key_Escape; }

void Tform_XClient::edit_RDPFileNameKeyUp(int key) {
  if (edit_RDPFileName->isHidden()) return;
  if (IsEnterKey(key)) RenameConnectionFile();
  else if (key == Qt::Key_Escape) CancelRenameEdit(*this);
}

// Runs on focus loss and cancels only when no guarded step is running and the editor is showing.
void Tform_XClient::edit_RDPFileNameExit() {
  if (g_renameBusy > 0 || edit_RDPFileName->isHidden()) return;
  CancelRenameEdit(*this);
}

// Renames the .rdp file to the typed name and its farm list with it, if one exists, then rebuilds
// the list and selects the result. An empty name renames nothing but still rebuilds the list and
// closes the editor.
void Tform_XClient::RenameConnectionFile() {
  if (RenameOldName.empty()) return;
  RenameBusy busy;
  const std::string folder = AddPathDelimiter(ConnectionFolder());
  const std::string oldPath = folder + AddRdpExtension(RenameOldName);
  // At most 4096 characters of the typed name are used.
  const std::string newName = edit_RDPFileName->text().left(4096).toStdString();
  if (!newName.empty()) {
    const std::string newPath = folder + AddRdpExtension(newName);
    if (!RdpFileExists(oldPath)) {
      LogError("RDP Connection does not exist: " + oldPath);
    } else if (newPath != oldPath) {
      int32_t rc = kFileOk;
      // A name is a file name in the folder, and an existing connection is
      // never replaced by another one.
      if (newName.find('/') != std::string::npos) rc = EINVAL;
      else if (platform::EntryExists(newPath)) rc = EEXIST;
      if (rc == kFileOk) rc = MoveFileOrCopy(oldPath, newPath);
      if (rc != kFileOk) {
        LogFileError("Can not rename file:", oldPath, newPath, ErrorText(rc));
      } else {
        LogFileDone("Rename ", oldPath, newPath);
        // A connection that never fetched a farm list has none to rename.
        const std::string oldList = FarmListOf(oldPath), newList = FarmListOf(newPath);
        if (platform::EntryExists(oldList)) {
          const int32_t listRc = MoveFileOrCopy(oldList, newList);
          if (listRc == kFileOk) LogFileDone("Rename:", oldList, newList);
          else LogFileError("Can not rename file:", oldList, newList, ErrorText(listRc));
        }
      }
    }
  }
  // The list is rebuilt after every attempt, successful or not, and the last chosen connection is
  // reopened.
  ReadAllRdpFiles();
  ReopenLastConnection();
  EndRenameEdit();
  KxStringGrid* grid = str_FolderMultipleConnectionsRDPFiles;
  grid->setFocus();
  // A typed "Home.rdp" still finds row "Home". If the rename failed, the new name has no row, and
  // the old row is selected again if it still exists.
  const int row = FindGridRow(*this, StripRdpExtension(newName));
  if (row >= 0) grid->SetRow(row);
  else if (ValidRow(*this, RenameRow)) grid->SetRow(RenameRow);
  RenameOldName.clear();
  RenameRow = -1;
}

// ---- delete and duplicate -----------------------------------------------------------------

void Tform_XClient::bn_MultipleConnectionsRDPFiles_DeleteClick() {
  // Deletes the selected connection's file and its farm list after the user confirms.
  KxStringGrid* grid = str_FolderMultipleConnectionsRDPFiles;
  const int row = grid->Row();
  if (!ValidRow(*this, row)) return;
  const std::string name = AddRdpExtension(RowName(*this, row));
  // MB_DEFBUTTON2 makes No the default answer, so a quick Enter keeps the file.
  const int answer = Dialogs().MessageBox(this, Q("Delete: " + name + "\r\n\r\nAre you sure?"), Q(cAppName()),
                                          MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  if (answer == IDYES) {
    const std::string path = AddPathDelimiter(ConnectionFolder()) + name;
    DeleteWithLog(path);
    // A connection without a farm list just logs a delete error here. Deleting the only connection
    // makes ReadAllRdpFiles create a new first one.
    DeleteWithLog(FarmListOf(path));
    ReadAllRdpFiles();
    grid->setFocus();
    ReopenLastConnection();
  }
  // The old row is selected again only if it still holds a name. After deleting the last row of
  // three, row 2 no longer does.
  if (ValidRow(*this, row)) grid->SetRow(row);
  grid->setFocus();
}

// Copies the selected connection under the first free name "<base> Copy 1" to "<base> Copy 999",
// then opens the rename editor on the copy. If "Home Copy 1" exists, the copy becomes "Home Copy
// 2".
void Tform_XClient::bn_MultipleConnectionsRDPFiles_DuplicateClick() {
  KxStringGrid* grid = str_FolderMultipleConnectionsRDPFiles;
  const int row = grid->Row();
  if (!ValidRow(*this, row)) return;
  const std::string folder = AddPathDelimiter(ConnectionFolder());
  const std::string base = RowName(*this, row);
  const std::string source = folder + AddRdpExtension(base);
  if (!RdpFileExists(source)) return;

  std::string copyName;
  for (int k = 1; k <= 999 && copyName.empty(); ++k) {
    const std::string candidate = base + " Copy " + std::to_string(k);
    if (!platform::EntryExists(folder + AddRdpExtension(candidate))) copyName = candidate;
  }
  if (copyName.empty()) {
    // Every copy name is taken: none of them is replaced.
    LogFileError("Can not copy file:", source, folder + AddRdpExtension(base + " Copy 999"), OsErrorText(EEXIST));
    return;
  }
  const std::string target = folder + AddRdpExtension(copyName);
  const int32_t rc = CopyFileWithCode(source, target);
  if (rc == kFileOk) LogFileDone("copy:", source, target);
  else LogFileError("Can not copy file:", source, target, ErrorText(rc));
  // The farm list is copied whether or not the connection copy succeeded; a missing list is logged
  // as an error.
  const std::string listSource = FarmListOf(source), listTarget = FarmListOf(target);
  const int32_t listRc = CopyFileWithCode(listSource, listTarget);
  if (listRc == kFileOk) LogFileDone("Copy:", listSource, listTarget);
  else LogFileError("Can not copy file:", listSource, listTarget, ErrorText(listRc));

  ReadAllRdpFiles();
  grid->setFocus();
  ReopenLastConnection();
  grid->setFocus();
  // The copy's row is selected and the rename editor opened on it; if the copy is not listed,
  // nothing is selected.
  const int copyRow = FindGridRow(*this, copyName);
  if (copyRow >= 0) {
    grid->SetRow(copyRow);
    bn_MultipleConnectionsRDPFiles_RenameClick();
  }
}
