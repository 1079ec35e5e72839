/*
 * Exercises reading and writing connection files through the connection window, checking what each
 * read sets on the widgets, where each write lands, what reaches the log and what is left on disk.
 * Each test makes a fresh window with Make (optionally with command-line arguments), writes input
 * files into the fixture's home, data, scratch or temp folders, calls Read_RDP_file or
 * Write_RDP_file, and then inspects widget state, logged or listed lines and file contents. A bare
 * name resolves to the data folder, which the tests show is rdpAppDir under the home folder.
 * Writes are checked for mode 0600, for leaving the old file intact on failure and for refusing
 * links or files owned by another user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "window_fixture.h"
#include "fixtures/file_size_limit.h"
#include "session/core/rdp_file.h"

namespace {

using kxtest::ReadFile;

// Adds a helper that moves every setting away from its default, so that a field which fails to
// round-trip changes Describe's output, and a helper that writes a file into the scratch folder
// and returns its path.
class ConnectionFiles : public kxtest::ConnectionWindowEnv {
 protected:
  // A connection with nothing left at its default.
  static void SetEverything(Tform_XClient& w) {
    w.cb_Desktopsize->setCurrentIndex(7);
    w.DesktopWidth = 1900;
    w.DesktopHeight = 1000;
    w.cb_Colors->setCurrentIndex(4);
    w.cbx_WindowsKeys->setCurrentIndex(2);
    w.cbx_Sound->setCurrentIndex(0);
    w.cb_DisplayConnectionBar->setChecked(true);
    w.cb_ConnectDiskDrives->setChecked(true);
    w.cb_ConnectPrinters->setChecked(true);
    w.Edit_Host_Auth->setText("ts.example.com:3390");
    w.FarmVeloxPort = "4000";
    w.Edit_UserName_Auth->setText("alice");
    w.Edit_Domain_Auth->setText("CORP");
    w.cb_SaveMyPassword_Auth->setChecked(true);
    // The password has leading and trailing spaces, a quote, # % & and non-ASCII UTF-8 bytes, so
    // scrambling and unscrambling must keep every byte and the surrounding spaces.
    w.Edit_Password_Auth->setText(QString::fromUtf8(" p@ss \"#%& w\xC3\xB6rd "));
    w.HideSettings = true;
    w.cb_FullScreenAllMonitors->setChecked(true);
    w.FullScreenWorkaround = 7;
    w.cb_DoVelox->setChecked(true);
    w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(3);
    w.cb_DoSSLGateway->setChecked(false);
    w.cb_DoLoadBalancing->setChecked(false);
    w.cb_DoAskLoadBalancingHostname->setChecked(false);
    w.cbx_SelectCert->setCurrentIndex(1);
    w.cbx_LocalPrinters->setCurrentIndex(1);
    w.cbx_LocalPrinters1->setCurrentIndex(1);
    w.cb_Performance->setCurrentIndex(2);
    w.cb_RDPbinary->setCurrentIndex(0);
    // findText returns -1 when "fr" is not a listed layout; the ASSERT in the round-trip test
    // catches that case before the comparison.
    w.cbx_KeyboardLayout->setCurrentIndex(w.cbx_KeyboardLayout->findText("fr"));
    for (QCheckBox* c : {w.cb_FTIcon_StartMenu, w.cb_FTIcon_Desktop, w.cb_FTIcon_ConnectionBar,
                         w.cb_PrinterIcon_StartMenu, w.cb_PrinterIcon_Desktop, w.cb_PrinterIcon_ConnectionBar})
      c->setChecked(true);
    // A free-text field with # % & checks that those characters survive a round trip outside the
    // password line.
    w.edit_CustomRDPoptions->setText("-r sound:local #%&");
  }

  std::string Write(const std::string& name, const std::string& text) { return files_.write(name, text); }
};

// Window a writes with tag "3", which appears as [3] in the log; window b starts fresh, so an
// identical Describe result means every value came from the file.
TEST_F(ConnectionFiles, EverySettingRoundTripsThroughTheWindow) {
  Tform_XClient& a = Make();
  SetEverything(a);
  ASSERT_EQ(a.cbx_KeyboardLayout->currentText(), "fr");
  const std::string before = Describe(a);
  const std::string path = a.Write_RDP_file("rt.rdp", "3");
  EXPECT_EQ(path, DataDir() + "/rt.rdp");
  // Owner-only mode matters because the file carries the scrambled password.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(Logged("Begin Write_qor_RDP_file[3]: rt.rdp"));
  EXPECT_TRUE(Logged("Write FileName: " + path));

  Tform_XClient& b = Make();
  b.Read_RDP_file("rt.rdp");
  EXPECT_EQ(Describe(b), before);
  EXPECT_TRUE(Logged("qor_RDP_file: " + path));
  EXPECT_TRUE(Logged("End Read_qor_RDP_file"));
}

// Reading a missing file keeps the other fields (the user name stays "keep") but unchecks "save
// password" and empties the password; the log shows the bare name resolved to the data folder.
TEST_F(ConnectionFiles, MissingFileOnlyResetsThePassword) {
  Tform_XClient& w = Make();
  w.Edit_UserName_Auth->setText("keep");
  w.cb_SaveMyPassword_Auth->setChecked(true);
  w.Edit_Password_Auth->setText("pw");
  w.Read_RDP_file("none.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "keep");
  EXPECT_FALSE(w.cb_SaveMyPassword_Auth->isChecked());
  EXPECT_EQ(w.Edit_Password_Auth->text(), "");
  EXPECT_TRUE(Logged("Can not find file: " + DataDir() + "/none.rdp"));
  EXPECT_TRUE(Logged("End Read_qor_RDP_file"));
}

// The first read finds a.rdp only in home; once rdpAppDir/a.rdp exists the data-folder copy wins,
// and a full path skips the lookup altogether.
TEST_F(ConnectionFiles, BareNamesLookInTheDataFolderThenHome) {
  Tform_XClient& w = Make();
  home_.write("a.rdp", "username:s:from home\n");
  w.Read_RDP_file("a.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "from home");
  home_.write("rdpAppDir/a.rdp", "username:s:from data\n");
  w.Read_RDP_file("a.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "from data");
  w.Read_RDP_file(Write("b.rdp", "username:s:full path\n"));
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "full path");
}

// Argument one overrides the name passed to Read_RDP_file: %KXCONN_DIR% is taken from the
// environment and &20 becomes a space, so "my file.rdp" is read; the raw and expanded forms are
// both logged, and the later write goes back to that file, not to the data folder.
TEST_F(ConnectionFiles, ArgumentOneIsExpandedReadAndWritten) {
  state_->SetEnv("KXCONN_DIR", files_.path());
  const std::string file = Write("my file.rdp", "username:s:from argument\n");
  Tform_XClient& w = Make({"%KXCONN_DIR%/my&20file.rdp"});
  w.Read_RDP_file("qor_farm.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "from argument");
  EXPECT_TRUE(w.RdpFromCommandLine);
  EXPECT_TRUE(Logged("ParamCount: 1"));
  EXPECT_TRUE(Logged("PRM 1: %KXCONN_DIR%/my&20file.rdp"));
  EXPECT_TRUE(Logged("     : " + file));

  w.Edit_UserName_Auth->setText("changed");
  EXPECT_EQ(w.Write_RDP_file("qor_farm.rdp", "3"), file);
  EXPECT_TRUE(Logged("Write FileName (commandline parameter 1): " + file));
  state_->UnsetEnv("KXCONN_DIR");
  EXPECT_NE(ReadFile(file).find("username:s:changed\n"), std::string::npos);
  EXPECT_FALSE(kxtest::FileExists(DataDir() + "/qor_farm.rdp"));
}

// A relative argument one is resolved against the data folder, the same as a bare name.
TEST_F(ConnectionFiles, RelativeArgumentIsTakenFromTheDataFolder) {
  home_.write("rdpAppDir/rel.rdp", "username:s:relative\n");
  Tform_XClient& w = Make({"rel.rdp"});
  w.Read_RDP_file("qor_farm.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "relative");
  EXPECT_TRUE(w.RdpFromCommandLine);
}

// When argument one names a missing file, argument three is read instead and RdpFromCommandLine
// stays false, yet the write still creates argument one's file and leaves argument three
// unchanged.
TEST_F(ConnectionFiles, MissingArgumentOneFallsBackToArgumentThree) {
  state_->SetEnv("KXCONN_DIR", files_.path());
  Write("third.rdp", "username:s:third\n");
  Tform_XClient& w = Make({"%KXCONN_DIR%/gone.rdp", "farm.txt", "%KXCONN_DIR%/third.rdp"});
  w.Read_RDP_file("qor_farm.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "third");
  EXPECT_FALSE(w.RdpFromCommandLine);
  EXPECT_TRUE(Logged("PRM 3: %KXCONN_DIR%/third.rdp"));
  // Writing still goes to argument 1, which it creates.
  EXPECT_EQ(w.Write_RDP_file("qor_farm.rdp", "3"), files_.file("gone.rdp"));
  state_->UnsetEnv("KXCONN_DIR");
  EXPECT_NE(ReadFile(files_.file("gone.rdp")).find("username:s:third\n"), std::string::npos);
  EXPECT_EQ(ReadFile(files_.file("third.rdp")), "username:s:third\n");
}

// With "-" as argument one, the write falls back to the named file in the data folder and argument
// three keeps its original text.
TEST_F(ConnectionFiles, ArgumentThreeIsNeverWritten) {
  state_->SetEnv("KXCONN_DIR", files_.path());
  Write("third.rdp", "username:s:third\n");
  Tform_XClient& w = Make({"-", "farm.txt", "%KXCONN_DIR%/third.rdp"});
  w.Read_RDP_file("qor_farm.rdp");
  state_->UnsetEnv("KXCONN_DIR");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "third");
  EXPECT_EQ(w.Write_RDP_file("qor_farm.rdp", "3"), DataDir() + "/qor_farm.rdp");
  EXPECT_EQ(ReadFile(files_.file("third.rdp")), "username:s:third\n");
}

// Keys are matched without regard to case, CRLF endings and a last line with no newline are
// accepted, angle brackets around the user name are dropped, 1024 x 768 selects size entry 2, and
// redirected printers enable the second local-printer list.
TEST_F(ConnectionFiles, FileOfAnotherWriter) {
  Tform_XClient& w = Make();
  w.Read_RDP_file(Write("other.rdp",
                        "Full Address:s:ts9.example.com\r\n"
                        "USERNAME:s:<bob>\r\n"
                        "prompt for credentials:i:1\r\n"
                        "DesktopWidth:i:1024\r\n"
                        "desktopheight:i:768\r\n"
                        "drivestoredirect:s:*\r\n"
                        "Redirectprinters:i:1"));
  EXPECT_EQ(w.Edit_Host_Auth->text(), "ts9.example.com");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "bob");
  EXPECT_EQ(w.cb_Desktopsize->currentIndex(), 2);
  EXPECT_EQ(w.DesktopWidth, 1024);
  EXPECT_TRUE(w.cb_ConnectPrinters->isChecked());
  EXPECT_TRUE(w.cbx_LocalPrinters1->isEnabled());
}

// Even with "save password" off, a "password 51" line is written, holding the encoding of an empty
// password under "qor" and login "tester"; reading it back leaves the box unchecked and the
// password empty.
TEST_F(ConnectionFiles, UnsavedPasswordIsNotWritten) {
  Tform_XClient& w = Make();
  w.cb_SaveMyPassword_Auth->setChecked(false);
  w.Edit_Password_Auth->setText("secret");
  const std::string text = ReadFile(w.Write_RDP_file("p.rdp", "3"));
  std::string value, password;
  ASSERT_TRUE(FindRdpValue(SplitRdpLines(text), "password 51", value));
  EXPECT_EQ(value, EncodeRdpPassword("", "qor", "tester"));
  EXPECT_TRUE(DecodeRdpPassword(value, "qor", "tester", password));
  EXPECT_EQ(password, "");

  Tform_XClient& r = Make();
  r.Read_RDP_file("p.rdp");
  EXPECT_FALSE(r.cb_SaveMyPassword_Auth->isChecked());
  EXPECT_EQ(r.Edit_Password_Auth->text(), "");
}

// The password key appears in three letter cases; the read still yields "secret". The log and list
// are upper-cased before searching, so no casing of the key and no copy of the encoded field may
// appear, while other lines are logged.
TEST_F(ConnectionFiles, PasswordLineNeverReachesTheLog) {
  Tform_XClient& w = Make();
  const std::string field = EncodeRdpPassword("secret", "qor", "tester");
  w.Read_RDP_file(Write("pw.rdp", "username:s:alice\n"
                                  "savemypassword:s:yes\n"
                                  "PASSWORD 51:b:" + field + "\n"
                                  "Password 51:b:" + field + "\n"
                                  "password 51:b:" + field + "\n"));
  EXPECT_EQ(w.Edit_Password_Auth->text(), "secret");
  w.Write_RDP_file("pw.rdp", "3");
  const std::string log = UpperAscii(LogText());
  EXPECT_NE(log.find("USERNAME:S:ALICE"), std::string::npos) << "the file is logged";
  EXPECT_EQ(log.find("PASSWORD 51"), std::string::npos);
  EXPECT_EQ(log.find(UpperAscii(field)), std::string::npos);
  EXPECT_TRUE(Listed("username:s:alice"));
  for (const std::string& line : list_.Lines()) EXPECT_EQ(UpperAscii(line).find("PASSWORD 51"), std::string::npos);
}

// The failed write still returns the target path, yet the old file keeps its text, so the new
// contents never replace it when writing fails partway.
TEST_F(ConnectionFiles, FailedWriteLeavesTheOldFile) {
  Tform_XClient& w = Make();
  const std::string path = home_.write("rdpAppDir/keep.rdp", "username:s:old\n");
  // A long text so the connection file hits the size limit before the log does.
  w.edit_CustomRDPoptions->setText(QString(30000, 'x'));
  std::string written;
  {
    // The limit lives only inside these braces, so the checks that read files afterwards are not
    // constrained by it.
    kxtest::FileSizeLimit limit(20000);
    written = w.Write_RDP_file("keep.rdp", "3");
  }
  EXPECT_EQ(written, path);
  EXPECT_EQ(ReadFile(path), "username:s:old\n");
  EXPECT_TRUE(Listed("Excp Write: "));
  EXPECT_TRUE(Listed("End Write_qor_RDP_file"));
}

// A read-only file sets RdpFileReadOnly and disables both settings panels; the write goes to a
// 0600 copy in the temp folder, while the next read takes the original again. Making it writable
// clears the flag and re-enables the panels.
TEST_F(ConnectionFiles, ReadOnlyFileIsCopiedToTheTempFolder) {
  Tform_XClient& w = Make();
  const std::string path = home_.write("rdpAppDir/ro.rdp", "username:s:locked\n");
  chmod(path.c_str(), 0444);
  w.Read_RDP_file("ro.rdp");
  EXPECT_TRUE(w.RdpFileReadOnly);
  EXPECT_FALSE(w.Panel_Settings1->isEnabled());
  EXPECT_FALSE(w.Panel_Settings2->isEnabled());

  w.Edit_UserName_Auth->setText("changed");
  const std::string copy = tmp_.file("ro.rdp");
  EXPECT_EQ(w.Write_RDP_file("ro.rdp", "3"), copy);
  EXPECT_TRUE(Logged("Write temporary FileName: " + copy));
  EXPECT_TRUE(Logged("File: ro.rdp is read only"));
  EXPECT_EQ(ReadFile(path), "username:s:locked\n");
  EXPECT_NE(ReadFile(copy).find("username:s:changed\n"), std::string::npos);
  EXPECT_EQ(ModeOf(copy), 0600u);

  // The next read takes the read-only file again, not the copy.
  w.Read_RDP_file("ro.rdp");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "locked");

  chmod(path.c_str(), 0644);
  w.Read_RDP_file("ro.rdp");
  EXPECT_FALSE(w.RdpFileReadOnly);
  EXPECT_TRUE(w.Panel_Settings1->isEnabled());
}

// A symlink planted at the temp copy's path is refused and its target keeps "keep"; a regular file
// given to another uid is refused as well. chown needs privileges, so that half is skipped when it
// fails.
TEST_F(ConnectionFiles, TempCopyRefusesLinksAndForeignFiles) {
  Tform_XClient& w = Make();
  const std::string path = home_.write("rdpAppDir/ro.rdp", "username:s:locked\n");
  chmod(path.c_str(), 0444);
  w.Read_RDP_file("ro.rdp");
  ASSERT_TRUE(w.RdpFileReadOnly);
  const std::string victim = files_.write("victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), tmp_.file("ro.rdp").c_str()), 0);
  w.Write_RDP_file("ro.rdp", "3");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(Logged("Excp Write: refused"));

  unlink(tmp_.file("ro.rdp").c_str());
  const std::string planted = tmp_.write("ro.rdp", "planted");
  if (chown(planted.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file away here";
  w.Write_RDP_file("ro.rdp", "3");
  EXPECT_EQ(ReadFile(planted), "planted");
  EXPECT_TRUE(Logged("is owned by another user"));
}

// After a read, load balancing off unchecks and disables the ask-hostname box, disables the
// certificate list and hides the other-farm button. Load balancing or the SSL gateway on leaves
// Velox checked but disabled, and with a one-entry certificate list the first entry is chosen.
TEST_F(ConnectionFiles, EnablingRulesAfterReading) {
  Tform_XClient& w = Make();
  w.cb_DoAskLoadBalancingHostname->setChecked(true);
  w.Read_RDP_file(Write("a.rdp", "qor_doloadbalancing:s:no\nqor_doaskloadbalancinghostname:s:yes\n"));
  EXPECT_FALSE(w.cb_DoAskLoadBalancingHostname->isChecked());
  EXPECT_FALSE(w.cb_DoAskLoadBalancingHostname->isEnabled());
  EXPECT_FALSE(w.cbx_SelectCert->isEnabled());
  EXPECT_TRUE(w.cb_DoVelox->isEnabled());
  EXPECT_FALSE(w.cbx_LocalPrinters1->isEnabled());
  EXPECT_FALSE(w.bn_OtherFarm_Auth->isVisibleTo(&w));

  w.Read_RDP_file(Write("b.rdp", "qor_doloadbalancing:s:yes\nqor_doaskloadbalancinghostname:s:yes\n"));
  EXPECT_TRUE(w.cb_DoAskLoadBalancingHostname->isChecked());
  EXPECT_TRUE(w.cb_DoAskLoadBalancingHostname->isEnabled());
  EXPECT_TRUE(w.cb_DoVelox->isChecked());
  EXPECT_FALSE(w.cb_DoVelox->isEnabled());

  kxtest::ConnectionWindowEnv::Fill(w.cbx_SelectCert, {"Only"});
  w.Read_RDP_file(Write("c.rdp", "qor_connectbySSL:s:yes\n"));
  EXPECT_TRUE(w.cb_DoSSLGateway->isChecked());
  EXPECT_TRUE(w.cbx_SelectCert->isEnabled());
  EXPECT_EQ(w.cbx_SelectCert->currentIndex(), 0);
  EXPECT_TRUE(w.cb_DoVelox->isChecked());
  EXPECT_FALSE(w.cb_DoVelox->isEnabled());

  // A disabled SSL checkbox is not checked even though the file says yes.
  w.cb_DoSSLGateway->setEnabled(false);
  w.Read_RDP_file(files_.file("c.rdp"));
  EXPECT_FALSE(w.cb_DoSSLGateway->isChecked());
}

// Hiding settings leaves only the Authorization, Support and connection-log tabs; showing them
// reveals the Velox tab only because the file enables Velox, and SSL stays hidden. AllTabsShown
// overrides the hide.
TEST_F(ConnectionFiles, TabRulesFollowHideSettings) {
  Tform_XClient& w = Make();
  w.Read_RDP_file(Write("hide.rdp", "qor_hidesettings:s:yes\n"));
  EXPECT_TRUE(Logged("Show no settings"));
  for (QWidget* tab : {w.TabSheet_Settings, w.TabSheet_Velox, w.TabSheet_MultipleConnections, w.TabSheet_SSL,
                       w.TabSheet_Logging})
    EXPECT_FALSE(w.TabShown(tab));
  for (QWidget* tab : {w.TabSheet_Authorization, w.TabSheet_Support, w.TabSheet_RDPConnectionLog})
    EXPECT_TRUE(w.TabShown(tab));

  w.Read_RDP_file(Write("show.rdp", "qor_hidesettings:s:no\nqor_connectbyVelox:s:yes\n"));
  EXPECT_TRUE(Logged("Show settings"));
  EXPECT_TRUE(w.TabShown(w.TabSheet_Settings));
  EXPECT_TRUE(w.TabShown(w.TabSheet_MultipleConnections));
  EXPECT_TRUE(w.TabShown(w.TabSheet_Velox));
  EXPECT_FALSE(w.TabShown(w.TabSheet_SSL));

  w.AllTabsShown = true;
  w.ShowTab(w.TabSheet_SSL, true);
  w.Read_RDP_file(files_.file("hide.rdp"));
  EXPECT_TRUE(w.TabShown(w.TabSheet_SSL));
  EXPECT_TRUE(w.TabShown(w.TabSheet_Settings));
}

// An empty file changes no field, yet the read-only check still runs and sets the flag.
TEST_F(ConnectionFiles, EmptyFileAppliesNoKeyButTheRulesRun) {
  Tform_XClient& w = Make();
  w.DesktopWidth = 1900;
  w.FarmVeloxPort = "1";
  w.Edit_UserName_Auth->setText("keep");
  const std::string path = Write("empty.rdp", "");
  chmod(path.c_str(), 0444);
  w.Read_RDP_file(path);
  EXPECT_EQ(w.DesktopWidth, 1900);
  EXPECT_EQ(w.FarmVeloxPort, "1");
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "keep");
  EXPECT_TRUE(w.RdpFileReadOnly);
}

// A file one line longer than kMaxRdpFileSize is rejected as a whole, so even its leading
// user-name line is not applied.
TEST_F(ConnectionFiles, UnreadableFileIsAnError) {
  Tform_XClient& w = Make();
  w.Edit_UserName_Auth->setText("keep");
  w.Read_RDP_file(Write("big.rdp", "username:s:big\n" + std::string(kMaxRdpFileSize, '#')));
  EXPECT_EQ(w.Edit_UserName_Auth->text(), "keep");
  EXPECT_TRUE(Logged("Excp Read: file too large"));
  EXPECT_TRUE(Logged("End Read_qor_RDP_file"));
}

}  // namespace
