// Connection files of the main window: which file a read or write means,
// and the window's controls moved into and out of the file format.
#include <sys/stat.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "session/main_window.h"
#include "session/core/rdp_file.h"
#include "session/gui/text.h"
#include "velox/handoff.h"

namespace {

// Converts a line edit's text to a std::string; every free-text field goes into RdpSettings
// through this.
std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }
using window_text::ComboItems;
using window_text::Q;

// Copies each control and window field that the connection file carries into an RdpSettings. Combo
// boxes are taken by current index, and the certificate, printer and keyboard-layout boxes also
// give their item lists. Read_RDP_file uses the result as the base that a file's lines overwrite,
// so any key the file lacks keeps the window's value. Write_RDP_file uses it as the whole content
// it writes.
RdpSettings SettingsFromWindow(const Tform_XClient& f) {
  RdpSettings s;
  s.desktopSizeItem = f.cb_Desktopsize->currentIndex();
  s.desktopWidth = f.DesktopWidth;
  s.desktopHeight = f.DesktopHeight;
  s.colorsItem = f.cb_Colors->currentIndex();
  s.windowsKeysItem = f.cbx_WindowsKeys->currentIndex();
  s.soundItem = f.cbx_Sound->currentIndex();
  s.displayConnectionBar = f.cb_DisplayConnectionBar->isChecked();
  s.connectDiskDrives = f.cb_ConnectDiskDrives->isChecked();
  s.connectPrinters = f.cb_ConnectPrinters->isChecked();
  s.host = Text(f.Edit_Host_Auth);
  s.farmVeloxPort = f.FarmVeloxPort;
  s.userName = Text(f.Edit_UserName_Auth);
  s.domain = Text(f.Edit_Domain_Auth);
  s.saveMyPassword = f.cb_SaveMyPassword_Auth->isChecked();
  s.password = Text(f.Edit_Password_Auth);
  s.hideSettings = f.HideSettings;
  s.fullScreenAllMonitors = f.cb_FullScreenAllMonitors->isChecked();
  s.fullScreenWorkaround = f.FullScreenWorkaround;
  s.doVelox = f.cb_DoVelox->isChecked();
  s.printerOptionItem = f.cbx_PSPDFPrinterFilesSelect->currentIndex();
  s.doSSLGateway = f.cb_DoSSLGateway->isChecked();
  s.doLoadBalancing = f.cb_DoLoadBalancing->isChecked();
  s.doAskLoadBalancingHostname = f.cb_DoAskLoadBalancingHostname->isChecked();
  s.certItems = ComboItems(f.cbx_SelectCert);
  s.certItem = f.cbx_SelectCert->currentIndex();
  s.printerItems = ComboItems(f.cbx_LocalPrinters);
  s.printerItem = f.cbx_LocalPrinters->currentIndex();
  s.preferredPrinter = f.PreferredPrinterName;
  s.printer1Items = ComboItems(f.cbx_LocalPrinters1);
  s.printer1Item = f.cbx_LocalPrinters1->currentIndex();
  s.performanceItem = f.cb_Performance->currentIndex();
  s.rdpBinaryItem = f.cb_RDPbinary->currentIndex();
  s.keyboardLayouts = ComboItems(f.cbx_KeyboardLayout);
  s.keyboardLayoutItem = f.cbx_KeyboardLayout->currentIndex();
  s.ftIconStartMenu = f.cb_FTIcon_StartMenu->isChecked();
  s.ftIconDesktop = f.cb_FTIcon_Desktop->isChecked();
  s.ftIconConnectionBar = f.cb_FTIcon_ConnectionBar->isChecked();
  s.printerIconStartMenu = f.cb_PrinterIcon_StartMenu->isChecked();
  s.printerIconDesktop = f.cb_PrinterIcon_Desktop->isChecked();
  s.printerIconConnectionBar = f.cb_PrinterIcon_ConnectionBar->isChecked();
  s.customRdpOptions = Text(f.edit_CustomRDPoptions);
  s.farmAddress = f.FarmAddress;
  s.farmRdpPort = f.FarmRdpPort;
  // The farm domain comes from the farm-info label's text, not from an edit box.
  s.farmDomain = f.label_value_Domain_FarmInfo->text().toStdString();
  s.farmName = FarmName();
  return s;
}

// The setters below run the change handlers of the boxes and fields they
// change, as a change by the user would.
void SettingsToWindow(Tform_XClient& f, const RdpSettings& s) {
  // Width and height are plain fields, set before the size box. The box's change handler runs on
  // setCurrentIndex and so already sees the file's custom size.
  f.DesktopWidth = s.desktopWidth;
  f.DesktopHeight = s.desktopHeight;
  f.cb_Desktopsize->setCurrentIndex(s.desktopSizeItem);
  f.cb_Colors->setCurrentIndex(s.colorsItem);
  f.cbx_WindowsKeys->setCurrentIndex(s.windowsKeysItem);
  f.cbx_Sound->setCurrentIndex(s.soundItem);
  f.cb_DisplayConnectionBar->setChecked(s.displayConnectionBar);
  f.cb_ConnectDiskDrives->setChecked(s.connectDiskDrives);
  f.cb_ConnectPrinters->setChecked(s.connectPrinters);
  f.Edit_Host_Auth->setText(Q(s.host));
  f.FarmVeloxPort = s.farmVeloxPort;
  f.Edit_UserName_Auth->setText(Q(s.userName));
  f.Edit_Domain_Auth->setText(Q(s.domain));
  f.cb_SaveMyPassword_Auth->setChecked(s.saveMyPassword);
  f.Edit_Password_Auth->setText(Q(s.password));
  f.HideSettings = s.hideSettings;
  f.cb_FullScreenAllMonitors->setChecked(s.fullScreenAllMonitors);
  f.FullScreenWorkaround = s.fullScreenWorkaround;
  f.cb_DoVelox->setChecked(s.doVelox);
  // A file without a print-job item leaves print files on the server, as item 0 does.
  f.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(
      s.printerOptionItem < 0 && f.cbx_PSPDFPrinterFilesSelect->count() > 0 ? 0 : s.printerOptionItem);
  f.cb_DoSSLGateway->setChecked(s.doSSLGateway);
  f.cb_DoLoadBalancing->setChecked(s.doLoadBalancing);
  f.cb_DoAskLoadBalancingHostname->setChecked(s.doAskLoadBalancingHostname);
  f.cbx_SelectCert->setCurrentIndex(s.certItem);
  f.PreferredPrinterName = s.preferredPrinter;
  f.cbx_LocalPrinters->setCurrentIndex(s.printerItem);
  f.cbx_LocalPrinters1->setCurrentIndex(s.printer1Item);
  f.cb_Performance->setCurrentIndex(s.performanceItem);
  f.cb_RDPbinary->setCurrentIndex(s.rdpBinaryItem);
  f.cbx_KeyboardLayout->setCurrentIndex(s.keyboardLayoutItem);
  f.cb_FTIcon_StartMenu->setChecked(s.ftIconStartMenu);
  f.cb_FTIcon_Desktop->setChecked(s.ftIconDesktop);
  f.cb_FTIcon_ConnectionBar->setChecked(s.ftIconConnectionBar);
  f.cb_PrinterIcon_StartMenu->setChecked(s.printerIconStartMenu);
  f.cb_PrinterIcon_Desktop->setChecked(s.printerIconDesktop);
  f.cb_PrinterIcon_ConnectionBar->setChecked(s.printerIconConnectionBar);
  f.edit_CustomRDPoptions->setText(Q(s.customRdpOptions));
}

// Puts CRLF between lines and none after the last one: {"a","b"} gives "a\r\nb", and an empty list
// gives "".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

// True only when stat succeeds and the owner write bit is clear. A missing or unreadable path
// gives false and counts as writable. Only the owner bit is looked at, not whether the current
// user may write.
bool OwnerWriteClear(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

// Keeps the text after the last '/' or '\\': "C:\\a\\b.rdp" gives "b.rdp", "b.rdp" comes back
// unchanged and "dir/" gives "".
std::string FileNamePart(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Picks the file to read: the given name, replaced by the first command-line argument if that
// names an existing file, otherwise by the third. It then lays the file over the current window
// settings, locks the settings panels if the file is read-only, and brings dependent boxes and
// tabs in line. Read errors are logged, never thrown.
void Tform_XClient::Read_RDP_file(const std::string& name) {
  const std::string prefix = cAppPrefix();
  LogInfo("Begin Read_" + prefix + "_RDP_file: " + name);

  // The password is emptied before reading. SettingsFromWindow below picks up the empty value, so
  // a file without a password line does not inherit the previous connection's password.
  cb_SaveMyPassword_Auth->setChecked(false);
  Edit_Password_Auth->clear();
  bn_OtherFarm_Auth->setVisible(cb_DoLoadBalancing->isChecked() && !cb_DoSSLGateway->isChecked());
  panel_AskFirstTime->hide();
  Panel_UserPswDomain->show();

  // The program runs in its data folder: relative names are taken from there.
  const std::string dataDir = GetAppDataDir();
  std::string path = ResolveRdpReadName(name, dataDir, GetUserHomeDir());
  const std::vector<std::string>& args = Args();
  LogInfo("ParamCount: " + std::to_string(args.size()));
  // The first argument wins whenever it names an existing file. Only that case sets
  // RdpFromCommandLine to true.
  bool fromFirst = false;
  if (!args.empty()) {
    LogInfo("PRM 1: " + args[0]);
    const std::string first = AbsoluteRdpPath(ExpandVariables(args[0]), dataDir);
    LogInfo("     : " + first);
    if (RdpFileExists(first)) {
      path = first;
      RdpFromCommandLine = true;
      fromFirst = true;
    }
  }
  // The third argument is tried only when the first named no existing file. A match here is read,
  // but RdpFromCommandLine is set to false.
  if (!fromFirst && args.size() >= 3) {
    LogInfo("PRM 3: " + args[2]);
    const std::string third = AbsoluteRdpPath(ExpandVariables(args[2]), dataDir);
    if (RdpFileExists(third)) {
      path = third;
      RdpFromCommandLine = false;
    }
  }

  // With no file, only the password reset and panel changes above have taken effect. The read-only
  // state and tabs stay as they were.
  if (!RdpFileExists(path)) {
    LogWarning("Can not find file: " + path);
    LogInfo("End Read_" + prefix + "_RDP_file");
    return;
  }

  try {
    LogInfo(prefix + "_RDP_file: " + path);
    std::string bytes, error;
    // A read failure throws, so the catch logs it with the path and skips every later step,
    // including the read-only check.
    if (!ReadRdpFileBytes(path, bytes, error)) throw std::runtime_error(error + ": " + path);
    const std::vector<std::string> lines = SplitRdpLines(bytes);
    // The log front end drops the password line.
    LogInfo(JoinLines(lines));

    // An empty file leaves the window's settings untouched, but the read-only state, box locks and
    // tabs below still follow.
    if (!lines.empty()) {
      RdpSettings s = SettingsFromWindow(*this);
      s.preferredPrinter.clear();  // the name belongs to the file read
      RdpReadContext ctx;
      ctx.prefix = prefix;
      ctx.login = GetLoginName();
      ctx.sslGatewayEnabled = cb_DoSSLGateway->isEnabled();
      // ApplyRdpLines calls this with an engine item to get the keyboard layouts for that engine.
      // Switching cb_RDPbinary and refilling the list happens on the window itself, before
      // SettingsToWindow sets the engine again.
      ctx.keyboardLayoutsFor = [this](int engine) {
        cb_RDPbinary->setCurrentIndex(engine);
        FillKeyboardLayouts();
        return ComboItems(cbx_KeyboardLayout);
      };
      ApplyRdpLines(lines, s, ctx);
      SettingsToWindow(*this, s);
      // setCurrentIndex emits no change when the index is already the file's one. The size handler
      // is therefore called directly, so the new width and height are applied in every case.
      cb_DesktopsizeChange();
      // While the keymap folders are still being searched for, the list may
      // lack the file's layout: it is chosen when the list is refilled.
      KeyboardLayoutAwaited.clear();
      // Example: the keymap search is still running, the file names layout "de" and the box shows
      // another layout. Then "de" is kept in KeyboardLayoutAwaited.
      if (KeymapCheckPending && !s.keyboardLayoutRead.empty() &&
          cbx_KeyboardLayout->currentText().toStdString() != s.keyboardLayoutRead)
        KeyboardLayoutAwaited = s.keyboardLayoutRead;
    }

    CloseServerListFile();  // the farm list being received belongs to the connection left
    // RdpFileReadOnly also makes Write_RDP_file write a copy into the temp folder instead of this
    // file.
    RdpFileReadOnly = OwnerWriteClear(path);
    Panel_Settings1->setEnabled(!RdpFileReadOnly);
    Panel_Settings2->setEnabled(!RdpFileReadOnly);
    // The farm question belongs to load balancing: without it the box is
    // cleared and locked, with it the box is free again.
    if (!cb_DoLoadBalancing->isChecked()) cb_DoAskLoadBalancingHostname->setChecked(false);
    cb_DoAskLoadBalancingHostname->setEnabled(cb_DoLoadBalancing->isChecked());
    cbx_SelectCert->setEnabled(cb_DoSSLGateway->isChecked());
    // A single certificate is selected automatically once the gateway has enabled the list.
    if (cbx_SelectCert->isEnabled() && cbx_SelectCert->count() == 1) cbx_SelectCert->setCurrentIndex(0);
    cbx_LocalPrinters1->setEnabled(cb_ConnectPrinters->isChecked());
    // Load balancing or the SSL gateway force Velox on and lock the box. cb_DoVeloxClick is then
    // called directly, so its dependent controls follow even when setChecked changed nothing.
    if (cb_DoLoadBalancing->isChecked() || cb_DoSSLGateway->isChecked()) {
      cb_DoVelox->setChecked(true);
      cb_DoVelox->setEnabled(false);
    } else {
      cb_DoVelox->setEnabled(true);
    }
    cb_DoVeloxClick();

    // Tabs change only while AllTabsShown is false, and the file's HideSettings picks the reduced
    // set.
    if (!AllTabsShown) {
      if (HideSettings) {
        LogInfo("Show no settings");
        for (QWidget* tab : {TabSheet_FarmInfo, TabSheet_Logging, TabSheet_OpenSSL, TabSheet_MultipleConnections,
                             TabSheet_Velox, TabSheet_SSL, TabSheet_Settings, TabSheet_X11XQuartz})
          ShowTab(tab, false);
        for (QWidget* tab : {TabSheet_RDPConnectionLog, TabSheet_Authorization, TabSheet_Support}) ShowTab(tab, true);
      } else {
        LogInfo("Show settings");
        ShowTab(TabSheet_MultipleConnections, true);
        ShowTab(TabSheet_Velox, cb_DoVelox->isChecked());
        ShowTab(TabSheet_SSL, false);
        for (QWidget* tab : {TabSheet_Settings, TabSheet_RDPConnectionLog, TabSheet_Authorization, TabSheet_Support})
          ShowTab(tab, true);
      }
    }
  } catch (const std::exception& e) {
    LogError(std::string("Excp Read: ") + e.what());
  } catch (...) {
    LogError("Excp Read: unknown");
  }
  LogInfo("End Read_" + prefix + "_RDP_file");
}

// Picks the target path, writes the window's settings there and returns that path whether or not
// the write succeeded. In order, the target is the first command-line argument if it contains
// ".RDP", a temp-folder copy if the file read was read-only, or the given name.
std::string Tform_XClient::Write_RDP_file(const std::string& name, const std::string& reason) {
  const std::string prefix = cAppPrefix();
  LogInfo("Begin Write_" + prefix + "_RDP_file[" + reason + "]: " + name);

  const std::string dataDir = GetAppDataDir();
  const std::vector<std::string>& args = Args();
  std::string path;
  bool sharedFolder = false;
  // The test ignores ASCII case and looks anywhere in the argument: "/x/Work.rdp" matches, and so
  // does "a.rdp.bak".
  if (!args.empty() && UpperAscii(args[0]).find(".RDP") != std::string::npos) {
    path = AbsoluteRdpPath(ExpandVariables(args[0]), dataDir);
    LogInfo("Write FileName (commandline parameter 1): " + path);
  } else if (RdpFileReadOnly) {
    // The read-only file stays as it is; the copy goes to the temp folder,
    // which other users may share.
    path = GetTempDir() + "/" + FileNamePart(name);
    sharedFolder = true;
    LogInfo("Write temporary FileName: " + path);
    LogInfo("File: " + name + " is read only");
  } else {
    // A name with any slash or backslash is used as it is; "Office.rdp" becomes dataDir +
    // "/Office.rdp".
    path = name.find_first_of("/\\") != std::string::npos ? name : dataDir + "/" + name;
    LogInfo("Write FileName: " + path);
  }

  try {
    const RdpSettings s = SettingsFromWindow(*this);
    // The text is built before anything is written. A throw here goes to the catch, and the file
    // stays untouched.
    const std::string text = RdpSettingsToText(s, prefix, GetLoginName());
    // Shows or hides the farm button and panels the same way the read path does.
    bn_OtherFarm_Auth->setVisible(s.doLoadBalancing && !s.doSSLGateway);
    if (!s.doLoadBalancing || s.doSSLGateway) {
      panel_AskFirstTime->hide();
      Panel_UserPswDomain->show();
    }
    std::string error;
    // A failed write is only logged, and the caller still gets the path.
    if (!WriteRdpFileText(path, text, sharedFolder, error)) LogError("Excp Write: " + error);
  } catch (const std::exception& e) {
    LogError(std::string("Excp Write: ") + e.what());
  } catch (...) {
    LogError("Excp Write: unknown");
  }
  // Runs after every write, whether it succeeded or failed.
  CloseServerListFile();
  LogInfo("End Write_" + prefix + "_RDP_file");
  return path;
}
