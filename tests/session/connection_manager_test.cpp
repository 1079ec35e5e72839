/*
 * Exercises the main window's multiple-connection manager against real temporary folders. Each
 * test writes .rdp files and farm lists into a folder and switches the window to multiple usage.
 * It then checks the files on disk, the chooser and grid contents, the user-name field, and lines
 * in the main log or the window's log list. The helpers call the window's click and change
 * handlers the way the controls would, and Key sends a press and release pair to a widget. Tests
 * that expect a question or folder dialog install a WatchingDialogs first, script its answers and
 * read back what was asked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window_fixture.h"
#include "session/core/rdp_file.h"

namespace {

using kxtest::FileExists;
using kxtest::ReadFile;

// A connection's farm list is stored as <name>.<kList> beside <name>.rdp. The bare kList in the
// data folder is the list copied to a newly made first connection.
const std::string kList = "qor_farm_v001c003.txt";

using kxtest::WatchingDialogs;

// Adds two scratch folders to the window environment, plus helpers that read the chooser and grid
// back as plain strings and drive the window the way its controls do.
class ConnectionManager : public kxtest::ConnectionWindowEnv {
 protected:
  // A connection whose file names its user, with its farm list beside it.
  void AddConnection(const kxtest::TempDir& dir, const std::string& name, bool withList = true) {
    // The file holds only a username line, so User() after a load shows which connection is open.
    dir.write(name + ".rdp", "username:s:" + name + "\n");
    // Passing withList false leaves a connection with no farm list, for the paths that must cope
    // with one being absent.
    if (withList) dir.write(name + "." + kList, "list of " + name + "\n");
  }

  // The setting is stored before the click handler runs, so the handler finds the folder to list
  // when it turns on multiple usage.
  Tform_XClient& MakeMultiple(const std::string& folder) {
    Tform_XClient& w = Make();
    SetMultipleConnectionsSetting(true, folder);
    w.rb_MultipleConnectionUsage->setChecked(true);
    w.rb_MultipleConnectionUsageClick();
    return w;
  }

  // Reads column 0 of every grid row, top to bottom, for comparison with an expected sorted list.
  static std::vector<std::string> GridNames(const Tform_XClient& w) {
    std::vector<std::string> names;
    for (int r = 0; r < w.str_FolderMultipleConnectionsRDPFiles->RowCount(); ++r)
      names.push_back(w.str_FolderMultipleConnectionsRDPFiles->Cell(0, r).toStdString());
    return names;
  }

  // The chooser's item texts in index order, which tests compare with the grid's.
  static std::vector<std::string> ChooserNames(const Tform_XClient& w) {
    std::vector<std::string> names;
    for (int i = 0; i < w.cmbx_FolderMultipleConnectionsRDPFiles->count(); ++i)
      names.push_back(w.cmbx_FolderMultipleConnectionsRDPFiles->itemText(i).toStdString());
    return names;
  }

  // Returns the index of the first grid row whose name matches exactly, or -1 when no row does.
  static int RowOf(const Tform_XClient& w, const std::string& name) {
    const std::vector<std::string> names = GridNames(w);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }

  // ASSERT_GE in a void helper returns only from the helper. The calling test records the failure
  // but still goes on with the selection unchanged.
  static void Select(Tform_XClient& w, const std::string& name) {
    const int row = RowOf(w, name);
    ASSERT_GE(row, 0) << name;
    w.str_FolderMultipleConnectionsRDPFiles->SetRow(row);
  }

  // setCurrentIndex alone is not taken as a user choice, so the change handler is called right
  // after moving the chooser. A name the chooser lacks makes findText give -1, which clears the
  // chooser's selection.
  static void Choose(Tform_XClient& w, const std::string& name) {
    w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(
        w.cmbx_FolderMultipleConnectionsRDPFiles->findText(QString::fromStdString(name)));
    w.cmbx_FolderMultipleConnectionsRDPFilesChange();
  }

  // sendEvent delivers synchronously, so whatever the press or the release triggers has finished
  // before Key returns.
  static void Key(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
  }

  static std::string User(const Tform_XClient& w) { return w.Edit_UserName_Auth->text().toStdString(); }
  // isHidden is used rather than isVisible because in most tests the window is never shown, so
  // isVisible would report false even with the editor open.
  static bool Editing(const Tform_XClient& w) { return !w.edit_RDPFileName->isHidden(); }

  // Counts occurrences of text in the whole main log. Each search restarts one byte after the
  // previous hit, so overlapping hits count too. Tests compare the count before and after an
  // action.
  size_t Count(const std::string& text) const {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Error lines the window's log list got so far.
  size_t ErrorLines() const {
    // Counts lines of the in-memory log list that contain |Error|, so a test can see whether an
    // action added any.
    size_t n = 0;
    for (const std::string& line : list_.Lines())
      if (line.find("|Error|") != std::string::npos) ++n;
    return n;
  }

  // Installs a fresh WatchingDialogs and returns it so the test can script answers and folders and
  // read what was asked. TearDown detaches it again.
  std::shared_ptr<WatchingDialogs> UseDialogs() {
    auto d = std::make_shared<WatchingDialogs>();
    SetDialogs(d);
    return d;
  }

  // conn_ is the folder most tests list. other_ is the move target in the folder-change test.
  kxtest::TempDir conn_, other_;
};

// With only the default qor_farm.rdp in the folder, multiple usage creates a first connection from
// the window's current fields (user current, not the default file's user). It also copies the data
// folder's farm list beside the new connection.
TEST_F(ConnectionManager, FolderWithOnlyTheDefaultFileGetsAFirstConnection) {
  conn_.write("qor_farm.rdp", "username:s:default\n");
  home_.write("rdpAppDir/" + kList, "farm list\n");
  Tform_XClient& w = Make();
  w.Edit_UserName_Auth->setText("current");
  SetMultipleConnectionsSetting(true, conn_.path());
  w.rb_MultipleConnectionUsage->setChecked(true);
  w.rb_MultipleConnectionUsageClick();

  // The first connection gets a fixed name, and both the grid and the chooser hold that single
  // entry.
  const std::string first = conn_.file("VerudiduZiraza connection.rdp");
  EXPECT_NE(ReadFile(first).find("username:s:current\n"), std::string::npos);
  EXPECT_EQ(ReadFile(conn_.file("VerudiduZiraza connection." + kList)), "farm list\n");
  EXPECT_EQ(ChooserNames(w), std::vector<std::string>{"VerudiduZiraza connection"});
  EXPECT_EQ(GridNames(w), std::vector<std::string>{"VerudiduZiraza connection"});
  EXPECT_EQ(w.SelectedConnection, 0);
  EXPECT_EQ(User(w), "current");
  EXPECT_TRUE(Logged("Create first connection"));
  EXPECT_TRUE(Logged("Begin Write_qor_RDP_file[5]: " + first));
  EXPECT_TRUE(Logged("Copy " + kList + " file: "));
}

TEST_F(ConnectionManager, ListIsSortedIgnoringCaseAndHoldsConnectionsOnly) {
  for (const char* name : {"gamma", "alpha", "Beta"}) AddConnection(conn_, name);
  conn_.write("Work.RDP", "");
  conn_.write("folder.rdp/x", "");
  conn_.write("qor_farm.rdp", "");
  conn_.write("QOR_FARM.rdp", "");
  conn_.write("notes.txt", "");
  conn_.write(".rdp", "");
  conn_.write("B\xFCro.rdp", "");  // not UTF-8: the list could not name it back
  Tform_XClient& w = MakeMultiple(conn_.path());
  EXPECT_TRUE(Logged("Connection file name is not UTF-8, not listed: B\xFCro.rdp"));
  const std::vector<std::string> expected = {"alpha", "Beta", "gamma"};
  EXPECT_EQ(ChooserNames(w), expected);
  EXPECT_EQ(GridNames(w), expected);
  // With no earlier choice, index 0 (alpha) is opened and its user shown.
  EXPECT_EQ(w.SelectedConnection, 0);
  EXPECT_EQ(User(w), "alpha");
  EXPECT_TRUE(w.pn_cmbx_FolderMultipleConnectionsRDPFiles->isVisibleTo(&w));
  EXPECT_TRUE(w.bn_MultipleConnectionsRDPFiles_Rename->isEnabled());
}

// Single usage loads the data folder's qor_farm.rdp, clears the stored folder, and empties and
// disables every multiple-usage control. Returning to multiple usage with the folder cleared lists
// the data folder, which gets its first connection.
TEST_F(ConnectionManager, SwitchingUsage) {
  AddConnection(conn_, "alpha");
  home_.write("rdpAppDir/qor_farm.rdp", "username:s:single\n");
  Tform_XClient& w = MakeMultiple(conn_.path());
  EXPECT_EQ(User(w), "alpha");

  w.rb_SingleConnectionUsage->setChecked(true);
  w.rb_SingleConnectionUsageClick();
  EXPECT_EQ(User(w), "single");
  EXPECT_FALSE(MultipleConnections);
  EXPECT_EQ(MultipleConnectionsFolder, "");
  EXPECT_EQ(w.cmbx_FolderMultipleConnectionsRDPFiles->count(), 0);
  EXPECT_FALSE(w.pn_cmbx_FolderMultipleConnectionsRDPFiles->isVisibleTo(&w));
  for (QWidget* c : std::initializer_list<QWidget*>{w.ed_FolderMultipleConnectionsRDPFiles, w.str_FolderMultipleConnectionsRDPFiles,
                                                    w.bn_FolderMultipleConnectionsRDPFiles, w.bn_MultipleConnectionsRDPFiles_Delete,
                                                    w.bn_MultipleConnectionsRDPFiles_Duplicate, w.bn_MultipleConnectionsRDPFiles_Rename})
    EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();

  // Back to multiple: the cleared folder setting lists the data folder.
  w.rb_MultipleConnectionUsage->setChecked(true);
  w.rb_MultipleConnectionUsageClick();
  EXPECT_EQ(w.ed_FolderMultipleConnectionsRDPFiles->text().toStdString(), DataDir());
  EXPECT_EQ(MultipleConnectionsFolder, DataDir());
  EXPECT_EQ(ChooserNames(w), std::vector<std::string>{"VerudiduZiraza connection"});
  EXPECT_TRUE(FileExists(DataDir() + "/VerudiduZiraza connection.rdp"));
}

// A folder that does not exist is logged and replaced by the data folder in the edit field.
TEST_F(ConnectionManager, MissingFolderFallsBackToTheDataFolder) {
  Tform_XClient& w = MakeMultiple(conn_.file("gone"));
  EXPECT_TRUE(Logged("Directory for RDP files does not exist: " + conn_.file("gone")));
  EXPECT_EQ(w.ed_FolderMultipleConnectionsRDPFiles->text().toStdString(), DataDir());
}

// The same fallback happens on FormShow. Multiple usage stays on, the data folder gets its first
// connection, and the missing folder is not created.
TEST_F(ConnectionManager, FolderGoneSinceTheLastRunFallsBackAtStart) {
  SetMultipleConnectionsSetting(true, conn_.file("gone"));
  Tform_XClient& w = Make();
  w.FormShow();
  ASSERT_TRUE(w.rb_MultipleConnectionUsage->isChecked());
  EXPECT_TRUE(Logged("Directory for RDP files does not exist: " + conn_.file("gone")));
  EXPECT_EQ(w.ed_FolderMultipleConnectionsRDPFiles->text().toStdString(), DataDir());
  EXPECT_TRUE(FileExists(DataDir() + "/VerudiduZiraza connection.rdp"));
  EXPECT_FALSE(FileExists(conn_.file("gone")));
}

// A restart in multiple usage: the stored usage is in force from the first
// show on, and the connection chosen last is the one opened.
TEST_F(ConnectionManager, MultipleUsageSurvivesARestart) {
  for (const char* name : {"alpha", "beta", "gamma"}) AddConnection(conn_, name);
  // The settings file is written before the window exists, so its first show reads multiple usage,
  // the folder and beta as the last choice.
  home_.write("rdpAppDir/qor.ini", "[dialog settings]\nquery OS and files for versions=no\n"
                                   "Client does multiple connections=yes\n"
                                   "Client does multiple connections folder=" + conn_.path() + "\n"
                                   "Last Connection chosen=beta\n");
  Tform_XClient& w = Make();
  w.show();  // the first show does the start-up work
  // The timers are stopped again after the show so none of them fires during the checks below.
  for (KxTimer* t : {w.Timer_AutoClose, w.Timer_Linux, w.Timer_RefreshServerList, w.Timer_GetMeAnUpdateLogging})
    t->SetEnabled(false);
  ASSERT_TRUE(w.FirstShowDone);

  EXPECT_TRUE(w.rb_MultipleConnectionUsage->isChecked());
  EXPECT_FALSE(w.rb_SingleConnectionUsage->isChecked());
  EXPECT_TRUE(w.pn_cmbx_FolderMultipleConnectionsRDPFiles->isVisibleTo(&w));
  for (QWidget* c : std::initializer_list<QWidget*>{w.ed_FolderMultipleConnectionsRDPFiles, w.str_FolderMultipleConnectionsRDPFiles,
                                                    w.bn_FolderMultipleConnectionsRDPFiles, w.bn_MultipleConnectionsRDPFiles_Delete,
                                                    w.bn_MultipleConnectionsRDPFiles_Duplicate, w.bn_MultipleConnectionsRDPFiles_Rename})
    EXPECT_TRUE(c->isEnabled()) << c->objectName().toStdString();
  EXPECT_EQ(w.ed_FolderMultipleConnectionsRDPFiles->text().toStdString(), conn_.path());
  EXPECT_EQ(ChooserNames(w), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(w.cmbx_FolderMultipleConnectionsRDPFiles->currentText().toStdString(), "beta");
  // beta sorts second, so the restored choice is index 1 and its user is loaded.
  EXPECT_EQ(w.SelectedConnection, 1);
  EXPECT_EQ(User(w), "beta");
  // The compact window has room for the chooser.
  w.PageControl_jol->setCurrentWidget(w.TabSheet_Authorization);
  // On the authorization tab the window takes exactly the compact height the window itself
  // reports.
  EXPECT_EQ(w.height(), w.GetCompactFormHeight());
  EXPECT_GT(w.GetCompactFormHeight(), 390);
  w.hide();
}

// Choosing another connection first writes the window's fields back to the file being left, then
// loads the chosen one and stores its name as the last choice.
TEST_F(ConnectionManager, ChoosingSavesTheConnectionLeft) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta");
  Tform_XClient& w = MakeMultiple(conn_.path());
  ASSERT_EQ(User(w), "alpha");
  w.Edit_UserName_Auth->setText("alpha edited");
  Choose(w, "beta");
  EXPECT_NE(ReadFile(conn_.file("alpha.rdp")).find("username:s:alpha edited\n"), std::string::npos);
  EXPECT_TRUE(Logged("Begin Write_qor_RDP_file[6]: " + conn_.file("alpha.rdp")));
  EXPECT_EQ(User(w), "beta");
  EXPECT_EQ(w.SelectedConnection, 1);
  EXPECT_EQ(LastConnectionChosen, "beta");
  EXPECT_TRUE(Logged("Selected connection: " + conn_.file("beta.rdp")));
}

// Rename opens an inline editor with the selected name and remembers the old name and row. Return
// renames both the .rdp and its farm list, rereads the folder, and selects the renamed entry at
// its sorted place (omega after beta, row 1). Both remembered values are then reset.
TEST_F(ConnectionManager, RenameWithEnter) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta");
  Tform_XClient& w = MakeMultiple(conn_.path());
  Select(w, "alpha");
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  ASSERT_TRUE(Editing(w));
  EXPECT_EQ(w.edit_RDPFileName->text(), "alpha");
  EXPECT_EQ(w.RenameOldName, "alpha");
  EXPECT_EQ(w.RenameRow, 0);

  w.edit_RDPFileName->setText("omega");
  Key(w.edit_RDPFileName, Qt::Key_Return);
  EXPECT_FALSE(Editing(w));
  EXPECT_FALSE(FileExists(conn_.file("alpha.rdp")));
  EXPECT_EQ(ReadFile(conn_.file("omega.rdp")), "username:s:alpha\n");
  EXPECT_EQ(ReadFile(conn_.file("omega." + kList)), "list of alpha\n");
  EXPECT_FALSE(FileExists(conn_.file("alpha." + kList)));
  EXPECT_EQ(GridNames(w), (std::vector<std::string>{"beta", "omega"}));
  EXPECT_EQ(w.str_FolderMultipleConnectionsRDPFiles->Row(), 1);
  EXPECT_EQ(w.RenameOldName, "");
  EXPECT_EQ(w.RenameRow, -1);
  EXPECT_TRUE(Logged("   to: " + conn_.file("omega.rdp")));
}

// Escape, losing focus and a second Rename click each close the editor without touching any file.
// Each also resets RenameOldName to empty and RenameRow to -1.
TEST_F(ConnectionManager, EscapeAndFocusLossRestoreTheName) {
  AddConnection(conn_, "alpha");
  Tform_XClient& w = MakeMultiple(conn_.path());
  Select(w, "alpha");
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  w.edit_RDPFileName->setText("typed");
  Key(w.edit_RDPFileName, Qt::Key_Escape);
  EXPECT_FALSE(Editing(w));
  EXPECT_EQ(GridNames(w), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(FileExists(conn_.file("alpha.rdp")));
  EXPECT_EQ(w.RenameOldName, "");
  EXPECT_EQ(w.RenameRow, -1);

  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  ASSERT_TRUE(Editing(w));
  w.edit_RDPFileName->setText("typed");
  QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
  QApplication::sendEvent(w.edit_RDPFileName, &out);
  EXPECT_FALSE(Editing(w));
  EXPECT_TRUE(FileExists(conn_.file("alpha.rdp")));
  EXPECT_FALSE(FileExists(conn_.file("typed.rdp")));

  // The Rename button while the editor is open cancels as well.
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  EXPECT_FALSE(Editing(w));
}

// An empty name closes the editor and renames nothing, yet the folder is still read exactly once
// more.
TEST_F(ConnectionManager, EmptyNameChangesNothingButRereads) {
  AddConnection(conn_, "alpha");
  Tform_XClient& w = MakeMultiple(conn_.path());
  // Baseline taken after making the window, which has already read the folder at least once.
  const size_t reads = Count("Read all RDP files from: ");
  Select(w, "alpha");
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  w.edit_RDPFileName->clear();
  Key(w.edit_RDPFileName, Qt::Key_Enter);
  EXPECT_FALSE(Editing(w));
  EXPECT_TRUE(FileExists(conn_.file("alpha.rdp")));
  EXPECT_EQ(Count("Read all RDP files from: "), reads + 1);
}

// A target name already in use is refused with a log-list line. Both .rdp files and beta's farm
// list keep their contents, and the grid is unchanged.
TEST_F(ConnectionManager, RenameOntoAnExistingConnectionIsRefused) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta");
  Tform_XClient& w = MakeMultiple(conn_.path());
  Select(w, "alpha");
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  w.edit_RDPFileName->setText("beta");
  Key(w.edit_RDPFileName, Qt::Key_Return);
  EXPECT_EQ(ReadFile(conn_.file("alpha.rdp")), "username:s:alpha\n");
  EXPECT_EQ(ReadFile(conn_.file("beta.rdp")), "username:s:beta\n");
  EXPECT_EQ(ReadFile(conn_.file("beta." + kList)), "list of beta\n");
  EXPECT_TRUE(Listed("Can not rename file:"));
  EXPECT_EQ(GridNames(w), (std::vector<std::string>{"alpha", "beta"}));

  // A name is a name in the folder, not a path out of it.
  Select(w, "alpha");
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  w.edit_RDPFileName->setText("../escaped");
  Key(w.edit_RDPFileName, Qt::Key_Return);
  EXPECT_TRUE(FileExists(conn_.file("alpha.rdp")));
}

// Renaming the chosen connection leaves LastConnectionChosen at the old name and opens index 0
// (alpha). The grid selects zeta, now last at row 2.
TEST_F(ConnectionManager, RenamingTheChosenConnectionOpensTheFirst) {
  for (const char* name : {"alpha", "beta", "gamma"}) AddConnection(conn_, name);
  Tform_XClient& w = MakeMultiple(conn_.path());
  Choose(w, "beta");
  ASSERT_EQ(LastConnectionChosen, "beta");
  Select(w, "beta");
  w.bn_MultipleConnectionsRDPFiles_RenameClick();
  w.edit_RDPFileName->setText("zeta");
  Key(w.edit_RDPFileName, Qt::Key_Return);
  EXPECT_EQ(LastConnectionChosen, "beta");
  EXPECT_EQ(w.SelectedConnection, 0);
  EXPECT_EQ(User(w), "alpha");
  EXPECT_EQ(GridNames(w), (std::vector<std::string>{"alpha", "gamma", "zeta"}));
  EXPECT_EQ(w.str_FolderMultipleConnectionsRDPFiles->Row(), 2);
}

// Duplicate copies the selected .rdp and its farm list to "<name> Copy N" and opens the rename
// editor on the copy. Escape keeps the copy, so the next duplicate takes N = 2.
TEST_F(ConnectionManager, DuplicateNamesCopiesAndOpensTheRename) {
  AddConnection(conn_, "Office");
  Tform_XClient& w = MakeMultiple(conn_.path());
  Select(w, "Office");
  w.bn_MultipleConnectionsRDPFiles_DuplicateClick();
  EXPECT_EQ(ReadFile(conn_.file("Office Copy 1.rdp")), "username:s:Office\n");
  EXPECT_EQ(ReadFile(conn_.file("Office Copy 1." + kList)), "list of Office\n");
  EXPECT_TRUE(Editing(w));
  EXPECT_EQ(w.RenameOldName, "Office Copy 1");
  EXPECT_EQ(w.edit_RDPFileName->text(), "Office Copy 1");
  Key(w.edit_RDPFileName, Qt::Key_Escape);

  Select(w, "Office");
  w.bn_MultipleConnectionsRDPFiles_DuplicateClick();
  EXPECT_TRUE(FileExists(conn_.file("Office Copy 2.rdp")));
  EXPECT_EQ(w.RenameOldName, "Office Copy 2");
  EXPECT_EQ(GridNames(w), (std::vector<std::string>{"Office", "Office Copy 1", "Office Copy 2"}));
}

// With no farm list to copy, the list copy is reported in the log list, but the .rdp copy remains.
TEST_F(ConnectionManager, DuplicateWithoutFarmListLogsItAndKeepsTheCopy) {
  AddConnection(conn_, "bare", false);
  Tform_XClient& w = MakeMultiple(conn_.path());
  Select(w, "bare");
  w.bn_MultipleConnectionsRDPFiles_DuplicateClick();
  EXPECT_TRUE(FileExists(conn_.file("bare Copy 1.rdp")));
  EXPECT_TRUE(Listed("Can not copy file:"));
}

// The copy a duplicate opens the rename on is named at once: its farm list
// goes along when there is one, and a connection without one (it never
// fetched a list) has none to rename, which is no error.
TEST_F(ConnectionManager, RenamingADuplicateTakesItsFarmListOnlyWhenThereIsOne) {
  // Each case runs in a fresh folder with a fresh window. SCOPED_TRACE labels which case a failure
  // came from.
  for (const bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "with a farm list" : "without a farm list");
    kxtest::TempDir dir;
    AddConnection(dir, "Office", withList);
    Tform_XClient& w = MakeMultiple(dir.path());
    Select(w, "Office");
    w.bn_MultipleConnectionsRDPFiles_DuplicateClick();
    ASSERT_TRUE(Editing(w));
    ASSERT_EQ(w.RenameOldName, "Office Copy 1");
    // Error lines are counted before the rename, so any error the rename adds shows up as a
    // difference.
    const size_t errors = ErrorLines();
    w.edit_RDPFileName->setText("Home");
    Key(w.edit_RDPFileName, Qt::Key_Return);
    EXPECT_EQ(ReadFile(dir.file("Home.rdp")), "username:s:Office\n");
    EXPECT_FALSE(FileExists(dir.file("Office Copy 1.rdp")));
    // A duplicate with no farm list has nothing to rename, and that must not add an error line.
    EXPECT_EQ(ErrorLines(), errors);
    EXPECT_FALSE(FileExists(dir.file("Office Copy 1." + kList)));
    if (withList) {
      EXPECT_EQ(ReadFile(dir.file("Home." + kList)), "list of Office\n");
      EXPECT_TRUE(Listed("   to: " + dir.file("Home." + kList)));
    } else {
      EXPECT_FALSE(FileExists(dir.file("Home." + kList)));
    }
    EXPECT_EQ(GridNames(w), (std::vector<std::string>{"Home", "Office"}));
  }
}

// Delete asks a yes/no question with No as the default button and the application name as caption.
// Answering IDNO keeps both files and leaves the grid on row 1.
TEST_F(ConnectionManager, DeleteAnsweredNoChangesNothing) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta");
  Tform_XClient& w = MakeMultiple(conn_.path());
  auto dialogs = UseDialogs();
  // One scripted answer for each question the test expects.
  dialogs->answers = {IDNO};
  Select(w, "beta");
  w.bn_MultipleConnectionsRDPFiles_DeleteClick();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].text.toStdString(), "Delete: beta.rdp\r\n\r\nAre you sure?");
  EXPECT_EQ(dialogs->asked[0].caption.toStdString(), cAppName());
  EXPECT_EQ(dialogs->asked[0].flags, unsigned(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2));
  EXPECT_TRUE(FileExists(conn_.file("beta.rdp")));
  EXPECT_TRUE(FileExists(conn_.file("beta." + kList)));
  EXPECT_EQ(w.str_FolderMultipleConnectionsRDPFiles->Row(), 1);
}

// Yes deletes the .rdp and its farm list, and the remaining connection (beta) is loaded. Deleting
// beta, which has no list, reports the failed list delete in the log list.
TEST_F(ConnectionManager, DeleteAnsweredYes) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta", false);
  Tform_XClient& w = MakeMultiple(conn_.path());
  auto dialogs = UseDialogs();
  dialogs->answers = {IDYES, IDYES};
  Select(w, "alpha");
  w.bn_MultipleConnectionsRDPFiles_DeleteClick();
  EXPECT_FALSE(FileExists(conn_.file("alpha.rdp")));
  EXPECT_FALSE(FileExists(conn_.file("alpha." + kList)));
  EXPECT_TRUE(Logged("Delete " + conn_.file("alpha.rdp")));
  EXPECT_EQ(GridNames(w), std::vector<std::string>{"beta"});
  EXPECT_EQ(User(w), "beta");

  Select(w, "beta");
  w.bn_MultipleConnectionsRDPFiles_DeleteClick();
  EXPECT_FALSE(FileExists(conn_.file("beta.rdp")));
  EXPECT_TRUE(Listed("Can not delete file: " + conn_.file("beta." + kList)));
  // The emptied folder gets its first connection again.
  EXPECT_EQ(GridNames(w), std::vector<std::string>{"VerudiduZiraza connection"});
}

// Changing the folder moves each connection and its farm list into the chosen folder. A name
// already present there stays behind together with its list, and the default qor_farm.rdp and
// default list are not moved. Afterwards the window lists the new folder.
TEST_F(ConnectionManager, FolderChangeMovesFilesWithoutReplacingAny) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta");
  conn_.write("qor_farm.rdp", "default\n");
  conn_.write(kList, "default list\n");
  other_.write("alpha.rdp", "username:s:already there\n");
  Tform_XClient& w = MakeMultiple(conn_.path());
  // Timer_Linux on and Timer_AutoClose off beforehand shows that each timer gets back its own
  // prior state once the dialog closes.
  w.Timer_Linux->SetEnabled(true);
  auto dialogs = UseDialogs();
  dialogs->folders = {QString::fromStdString(other_.path())};
  std::vector<bool> during;
  // whileOpen runs while the folder dialog is up, sampling the three timers at that moment.
  dialogs->whileOpen = [&] {
    for (KxTimer* t : {w.Timer_AutoClose, w.Timer_Linux, w.Timer_RefreshServerList}) during.push_back(t->Enabled());
  };
  w.bn_FolderMultipleConnectionsRDPFilesClick();

  EXPECT_EQ(during, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(w.Timer_Linux->Enabled());
  EXPECT_FALSE(w.Timer_AutoClose->Enabled());
  // The folder dialog starts in the current connection folder.
  EXPECT_EQ(dialogs->starts, std::vector<std::string>{conn_.path()});

  EXPECT_EQ(ReadFile(other_.file("alpha.rdp")), "username:s:already there\n");
  EXPECT_EQ(ReadFile(conn_.file("alpha.rdp")), "username:s:alpha\n");
  EXPECT_TRUE(Listed("Can not copy RDP file from old folder: alpha.rdp"));
  EXPECT_EQ(ReadFile(other_.file("beta.rdp")), "username:s:beta\n");
  EXPECT_FALSE(FileExists(conn_.file("beta.rdp")));
  // alpha stayed behind, and its farm list with it.
  EXPECT_EQ(ReadFile(conn_.file("alpha." + kList)), "list of alpha\n");
  EXPECT_FALSE(FileExists(other_.file("alpha." + kList)));
  EXPECT_TRUE(Logged("Farm list stays with its connection: alpha." + kList));
  EXPECT_TRUE(FileExists(other_.file("beta." + kList)));
  EXPECT_TRUE(FileExists(conn_.file("qor_farm.rdp")));
  EXPECT_TRUE(FileExists(conn_.file(kList)));
  EXPECT_FALSE(FileExists(other_.file(kList)));
  EXPECT_TRUE(Logged("Do not move default RDP file: qor_farm.rdp"));
  EXPECT_TRUE(Logged("Moved file: beta.rdp"));
  EXPECT_TRUE(Logged("End Move all RDP + qor_farm_v001c001.txt + " + kList + " files"));

  EXPECT_EQ(w.ed_FolderMultipleConnectionsRDPFiles->text().toStdString(), other_.path());
  EXPECT_EQ(MultipleConnectionsFolder, other_.path());
  EXPECT_EQ(GridNames(w), (std::vector<std::string>{"alpha", "beta"}));
  // The alpha loaded from the new folder is the file that was already there, not the one from
  // conn_.
  EXPECT_EQ(User(w), "already there");
}

// A chosen folder equal to the current one apart from a trailing slash moves nothing. With the
// scripted folders used up, the click changes neither timers nor list. A chosen folder that does
// not exist is reported in the log list.
TEST_F(ConnectionManager, SameFolderMovesNothingAndCancelChangesNothing) {
  AddConnection(conn_, "alpha");
  Tform_XClient& w = MakeMultiple(conn_.path());
  auto dialogs = UseDialogs();
  dialogs->folders = {QString::fromStdString(conn_.path() + "/")};
  w.bn_FolderMultipleConnectionsRDPFilesClick();
  EXPECT_FALSE(Logged("Begin Move all RDP files"));
  EXPECT_TRUE(FileExists(conn_.file("alpha.rdp")));

  w.Timer_RefreshServerList->SetEnabled(true);
  w.bn_FolderMultipleConnectionsRDPFilesClick();  // no folder left: cancelled
  EXPECT_TRUE(w.Timer_RefreshServerList->Enabled());
  EXPECT_EQ(GridNames(w), std::vector<std::string>{"alpha"});

  dialogs->folders = {QString::fromStdString(conn_.file("gone"))};
  w.bn_FolderMultipleConnectionsRDPFilesClick();
  EXPECT_TRUE(Listed("Selected Folder does not exist" + conn_.file("gone")));
}

// The handlers run on what the user does with the controls, and not when the
// program itself moves the chooser (that would save over the connection left).
TEST_F(ConnectionManager, ControlsReachTheirHandlers) {
  AddConnection(conn_, "alpha");
  AddConnection(conn_, "beta");
  Tform_XClient& w = MakeMultiple(conn_.path());
  // Only the activated signal counts as a user choice. The setCurrentIndex back to 0 below must
  // leave LastConnectionChosen at beta.
  w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(1);
  emit w.cmbx_FolderMultipleConnectionsRDPFiles->activated(1);
  EXPECT_EQ(User(w), "beta");
  EXPECT_EQ(LastConnectionChosen, "beta");
  w.cmbx_FolderMultipleConnectionsRDPFiles->setCurrentIndex(0);
  EXPECT_EQ(LastConnectionChosen, "beta");

  Select(w, "alpha");
  // Real button and radio clicks must reach the same handlers the other tests call directly.
  w.bn_MultipleConnectionsRDPFiles_Duplicate->click();
  EXPECT_TRUE(FileExists(conn_.file("alpha Copy 1.rdp")));
  Key(w.edit_RDPFileName, Qt::Key_Escape);
  w.bn_MultipleConnectionsRDPFiles_Rename->click();
  EXPECT_TRUE(Editing(w));
  Key(w.edit_RDPFileName, Qt::Key_Escape);

  w.rb_SingleConnectionUsage->click();
  EXPECT_FALSE(MultipleConnections);
  w.rb_MultipleConnectionUsage->click();
  EXPECT_TRUE(MultipleConnections);
}

// On the grid, F2 opens the rename, Insert duplicates and Delete asks before deleting. With no
// scripted answer, the delete does not happen.
TEST_F(ConnectionManager, ListKeys) {
  AddConnection(conn_, "alpha");
  Tform_XClient& w = MakeMultiple(conn_.path());
  auto dialogs = UseDialogs();
  Select(w, "alpha");
  Key(w.str_FolderMultipleConnectionsRDPFiles, Qt::Key_F2);
  EXPECT_TRUE(Editing(w));
  Key(w.edit_RDPFileName, Qt::Key_Escape);
  Select(w, "alpha");
  Key(w.str_FolderMultipleConnectionsRDPFiles, Qt::Key_Insert);
  EXPECT_TRUE(FileExists(conn_.file("alpha Copy 1.rdp")));
  Key(w.edit_RDPFileName, Qt::Key_Escape);
  Select(w, "alpha");
  Key(w.str_FolderMultipleConnectionsRDPFiles, Qt::Key_Delete);
  EXPECT_EQ(dialogs->asked.size(), 1u);
  EXPECT_TRUE(FileExists(conn_.file("alpha.rdp")));
}

}  // namespace
