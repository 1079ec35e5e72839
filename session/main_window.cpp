// The main window as a whole: creation, the first show, closing and the
// one-time shutdown, the auto-close timer, the hidden-tab reveal, tab changes,
// resizing, the caption with its mode tags and the reset after a session.
#include "session/main_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QHeaderView>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <sys/stat.h>

#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/settings.h"
#include "foundation/trash.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_status.h"
#include "platform/tcp_client.h"
#include "platform/text.h"
#include "session/core/delete_request.h"
#include "session/core/printers.h"
#include "session/core/system_probe.h"
#include "session/rdp_launcher.h"
#include "session/delete_files_dialog.h"
#include "session/gui/app.h"
#include "session/gui/events.h"
#include "session/gui/screen.h"
#include "session/window_services.h"
#include "session/window_settings.h"
#include "session/gui/text.h"
#include "velox/handoff.h"

using window_text::LowerAscii;
using window_text::Q;
using window_text::S;

Tform_XClient* form_XClient = nullptr;

namespace {

// The log front end's view of lb_Logging: one item a written line, the
// oldest dropped beyond the list's limit.
// A line costs the same however long the program has run: the items are one
// text line each, so the list measures one item for all (uniform sizes), and
// it lays itself out and scrolls to the newest line once the event loop runs
// again, not at every line (a scroll at every line re-measured every item).
class WindowLogList : public LogListSink {
 public:
  explicit WindowLogList(QListWidget* list) : list_(list), scrollPending_(std::make_shared<bool>(false)) {
    list_->setUniformItemSizes(true);
  }
  void AddLine(const std::string& line) override {
    // Widgets belong to the GUI thread; a line logged elsewhere is still in
    // the file, it is only not shown.
    if (list_.isNull() || QThread::currentThread() != list_->thread()) return;
    list_->addItem(Q(line));
    while (list_->count() > static_cast<int>(kLogListLimit)) delete list_->takeItem(0);
    if (*scrollPending_) return;
    *scrollPending_ = true;
    QMetaObject::invokeMethod(
        list_.data(),
        [list = list_, pending = scrollPending_] {
          *pending = false;
          if (!list.isNull()) list->scrollToBottom();
        },
        Qt::QueuedConnection);
  }

 private:
  QPointer<QListWidget> list_;
  std::shared_ptr<bool> scrollPending_;
};


// Creates one folder level; the "certs" folder holds private keys, so the
// folders the window makes are for the user only.
void MakeFolder(const std::string& path) { ::mkdir(path.c_str(), 0700); }

using platform::IsFolder;

}  // namespace

// The font size in points (the unit of the dialog settings and the pack).
int FontPointSize(const QFont& font) {
  if (font.pointSize() > 0) return font.pointSize();
  if (font.pixelSize() > 0) {
    const int ppi = Screens().PixelsPerInch() > 0 ? Screens().PixelsPerInch() : 96;
    return (font.pixelSize() * 72 + ppi / 2) / ppi;
  }
  return 0;
}

Tform_XClient::Tform_XClient(std::vector<std::string> args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)) {
  deleteRequest_ = std::make_unique<DeleteRequest>(
      [this]() -> std::unique_ptr<DeleteQuestionWindow> { return std::make_unique<Tform_DeleteFiles_mreb>(this); },
      [](const std::string& path, std::string& messages) { return MoveFileToTrash(path, messages); });
  CreateComponents();
  ConnectHandlers();
  FormCreate();
}

Tform_XClient::~Tform_XClient() {
  keymapCheck_.Stop();  // a search still walking the disk ends now
  DropPrinterDiscovery();  // its result would come back to this window
  FormDestroy();
  if (logListSink_ && GetLogListSink() == logListSink_.get()) SetLogListSink(nullptr);
  RemoveDialogSettingsHooks();
  SetApplicationExceptionHandler(nullptr);
  if (form_XClient == this) form_XClient = nullptr;
  // Helper objects of the window (event filters, timers) go while the window
  // is still whole: the widgets destroyed after this body still send events,
  // and a filter that reaches into the window must not see them.
  const QObjectList helpers = children();
  for (QObject* child : helpers)
    if (!child->isWidgetType()) delete child;
}

void Tform_XClient::ConnectHandlers() {
  // Buttons act on a click. A change handler runs whenever its box or
  // field changes, whether the user or the program changed it (reading a
  // connection file sets the boxes, and what depends on them follows); the
  // connection chooser alone answers the user's pick, because opening a
  // connection selects it without saving the one left.
  connect(bn_Connect_Auth, &QPushButton::clicked, this, [this] { bn_Connect_AuthClick(); });
  connect(bn_Close_Auth, &QPushButton::clicked, this, [this] { bn_Close_AuthClick(); });
  connect(bn_OtherFarm_Auth, &QPushButton::clicked, this, [this] { bn_OtherFarm_AuthClick(); });
  connect(bn_OkFirstTimeServer_AskFirstTime, &QPushButton::clicked, this,
          [this] { bn_OkFirstTimeServer_AskFirstTimeClick(); });
  connect(bn_GetList, &QPushButton::clicked, this, [this] { bn_GetListClick(); });
  connect(bn_Zip, &QPushButton::clicked, this, [this] { bn_ZipClick(); });
  connect(bn_FolderMultipleConnectionsRDPFiles, &QPushButton::clicked, this,
          [this] { bn_FolderMultipleConnectionsRDPFilesClick(); });
  connect(bn_MultipleConnectionsRDPFiles_Rename, &QPushButton::clicked, this,
          [this] { bn_MultipleConnectionsRDPFiles_RenameClick(); });
  connect(bn_MultipleConnectionsRDPFiles_Delete, &QPushButton::clicked, this,
          [this] { bn_MultipleConnectionsRDPFiles_DeleteClick(); });
  connect(bn_MultipleConnectionsRDPFiles_Duplicate, &QPushButton::clicked, this,
          [this] { bn_MultipleConnectionsRDPFiles_DuplicateClick(); });
  // A radio button's handler runs when it becomes the checked one.
  connect(rb_SingleConnectionUsage, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rb_SingleConnectionUsageClick();
  });
  connect(rb_MultipleConnectionUsage, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rb_MultipleConnectionUsageClick();
  });

  connect(cb_DoVelox, &QCheckBox::toggled, this, [this] { cb_DoVeloxClick(); });
  connect(cb_DoSSLGateway, &QCheckBox::toggled, this, [this] { cb_DoSSLGatewayClick(); });
  connect(cb_DoLoadBalancing, &QCheckBox::toggled, this, [this] { cb_DoLoadBalancingClick(); });
  connect(cb_DoAskLoadBalancingHostname, &QCheckBox::toggled, this, [this] { cb_DoAskLoadBalancingHostnameClick(); });
  connect(cb_ConnectPrinters, &QCheckBox::toggled, this, [this] { cb_ConnectPrintersClick(); });

  ConnectComboChange(cb_Desktopsize, this, [this] { cb_DesktopsizeChange(); });
  ConnectComboChange(cb_RDPbinary, this, [this] { cb_RDPbinaryChange(); });
  ConnectComboChange(cbx_PSPDFPrinterFilesSelect, this, [this] { cbx_PSPDFPrinterFilesSelectChange(); });
  ConnectComboChange(cbx_LocalPrinters, this, [this] { cbx_LocalPrintersChange(); });
  connect(cmbx_FolderMultipleConnectionsRDPFiles, &QComboBox::activated, this,
          [this] { cmbx_FolderMultipleConnectionsRDPFilesChange(); });
  connect(edit_Desktopsize_width, &QLineEdit::textChanged, this, [this] { edit_Desktopsize_widthChange(); });
  connect(edit_Desktopsize_height, &QLineEdit::textChanged, this, [this] { edit_Desktopsize_heightChange(); });
  connect(Edit_UserName_Auth, &QLineEdit::textChanged, this, [this] { Edit_UserName_AuthChange(); });
  connect(Edit_Domain_Auth, &QLineEdit::textChanged, this, [this] { Edit_UserName_AuthChange(); });

  connect(PageControl_jol, &QTabWidget::currentChanged, this, [this] { PageControl_jolChange(); });
  PageControl_jol->tabBar()->installEventFilter(this);
  // A grid on a tab that has not been shown has no real width yet: its
  // columns follow its visible width whenever that changes.
  for (KxStringGrid* grid : {StringGrid_Servers_FarmInfo, str_FolderMultipleConnectionsRDPFiles, StringGrid_MonitorInfo})
    grid->viewport()->installEventFilter(this);

  // The SSL splitters refuse a drag that leaves either list too small: the
  // sizes before the drag come back.
  auto guardSplitter = [this](QSplitter* splitter, bool server) {
    auto accepted = std::make_shared<QList<int>>();
    connect(splitter, &QSplitter::splitterMoved, this, [this, splitter, server, accepted](int, int index) {
      const QList<int> sizes = splitter->sizes();
      const bool ok = index != 1 || sizes.isEmpty() ||
                      (server ? splitter_SSL_UseServerCertCanResize(sizes[0])
                              : splitter_SSL_UseClientCertCanResize(sizes[0]));
      if (ok) {
        *accepted = sizes;
      } else if (!accepted->isEmpty()) {
        QSignalBlocker block(splitter);
        splitter->setSizes(*accepted);
      }
    });
  };
  guardSplitter(splitter_SSL_UseServerCert, true);
  guardSplitter(splitter_SSL_UseClientCert, false);

  Timer_GetMeAnUpdateLogging->OnTimer = [this](KxTimer* t) { Timer_GetMeAnUpdateLoggingTimer(t); };
  Timer_RefreshServerList->OnTimer = [this](KxTimer* t) { Timer_RefreshServerListTimer(t); };
  Timer_Linux->OnTimer = [this](KxTimer* t) { Timer_LinuxTimer(t); };
  Timer_AutoClose->OnTimer = [this](KxTimer* t) { Timer_AutoCloseTimer(t); };
}

void Tform_XClient::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void Tform_XClient::closeEvent(QCloseEvent* event) {
  bool hideOnly = false;
  FormClose(hideOnly);
  if (hideOnly) {
    event->ignore();
    hide();
  } else {
    event->accept();
    // Closing the program's window ends the program. The window itself is
    // freed after the event loop: a close may arrive while one of its own
    // handlers processes messages, and that handler must find it whole.
    if (form_XClient == this) TerminateApplication();
  }
}

void Tform_XClient::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}

bool Tform_XClient::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == StringGrid_Servers_FarmInfo->viewport()) SizeFarmInfoColumns();
    if (watched == str_FolderMultipleConnectionsRDPFiles->viewport()) SizeConnectionListColumn();
    if (watched == StringGrid_MonitorInfo->viewport()) SizeMonitorInfoColumns();
  }
  if (watched == PageControl_jol->tabBar() && event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    PageControl_jolMouseDown(me->buttons(), me->modifiers());
  }
  return QWidget::eventFilter(watched, event);
}

bool Tform_XClient::event(QEvent* event) {
  const bool result = QWidget::event(event);
  // The layout has taken the new sizes of its parts (tabs shown or hidden,
  // captions, fonts): the window's width follows the tab bar.
  if (event->type() == QEvent::LayoutRequest) FitWidthToTabs();
  // The window is on screen: the probes start once this paint is done.
  if (event->type() == QEvent::Paint && StartUpProbesDue)
    QMetaObject::invokeMethod(this, [this] { StartStartUpProbes(); }, Qt::QueuedConnection);
  return result;
}

void Tform_XClient::FitWidthToTabs() {
  constexpr int kDesignMinimumWidth = 480;
  int needed = PageControl_jol->minimumSizeHint().width();
  if (QLayout* l = layout()) {
    const QMargins m = l->contentsMargins();
    needed += m.left() + m.right();
  }
  const int least = std::max(kDesignMinimumWidth, needed);
  if (minimumWidth() != least) setMinimumWidth(least);
  if (width() < least) resize(least, height());
}

void Tform_XClient::ShowTab(QWidget* tab, bool visible) {
  const int i = PageControl_jol->indexOf(tab);
  if (i >= 0) PageControl_jol->setTabVisible(i, visible);
}

bool Tform_XClient::TabShown(QWidget* tab) const {
  const int i = PageControl_jol->indexOf(tab);
  return i >= 0 && PageControl_jol->isTabVisible(i);
}

// ---------------------------------------------------------------- creation

void Tform_XClient::FormCreate() {
  // The log list first, so the start-up block below reaches it.
  logListSink_ = std::make_unique<WindowLogList>(lb_Logging);
  SetLogListSink(logListSink_.get());

  // 1. The load-balancing client.
  ServerListClient = nullptr;
  try {
    auto client = std::make_unique<platform::TcpClient>();
    client->OnConnected = [this] { ServerListClientConnected(); };
    client->OnDisconnected = [this] { ServerListClientDisconnected(); };
    client->OnStatus = [this](const std::string& text) { ServerListClientStatus(text); };
    client->SetConnectTimeout(30000);
    client->SetReadTimeout(30000);  // names resolve to IPv4 addresses only
    ServerListClient = client.release();
  } catch (const std::exception& e) {
    LogError(std::string("Excp CDCTF 3: ") + e.what());
  }

  // 2. Nothing found and nothing probed yet.
  AutoConnectPending = false;
  ClearProbeSteps();
  RdesktopFound = XfreerdpFound = OpenSSLFound = ZipFound = false;
  ::QueryOSForVersions = true;
  QueryOSForVersions = true;

  // 3.
  {
    const std::vector<MonitorInfo> monitors = Screens().Monitors();
    const int i = Screens().MonitorAt(frameGeometry().center());
    if (i >= 0 && i < static_cast<int>(monitors.size())) {
      MonitorLeft = monitors[i].bounds.left();
      MonitorTop = monitors[i].bounds.top();
    }
  }
  FullScreenWorkaround = 1;
  RenameOldName.clear();
  RenameRow = -1;

  // 4. Exceptions that reach the event loop come here; no message boxes.
  SetApplicationExceptionHandler([this](const std::string& message) { App_CustomExceptionHandler_Exception(message); });

  // 5. The start-up block.
  LogInfo("Application     : " + GetProgramFileName());
  LogInfo("Applicationpath : " + GetProgramDir());
  LogInfo(std::string("version         : ") + kDottedVersion);
  LogInfo(std::string("build           : ") + kBuildDate);
  LogInfo("Username        : " + GetLoginName());
  LogInfo("AppDirectory    : " + GetAppDataDir());
  LogInfo("TMPDirectory    : " + GetTempDir());
  LogInfo("DesktopDirectory: " + GetDesktopDir());
  LogInfo("HomeDirectory   : " + GetHomeDir());
  LogInfo("Host type       : " + QueryHostType(MainLogFile()));
  {
    std::string messages, folder;
    GetTrashFolder(messages, folder);
    LogInfo("Personal Trash  : " + folder);
    if (!messages.empty()) LogInfo(messages);
  }

  // 6. The dialog settings, with what the window lends them. The keymap
  // folders they name are tested and searched for once the window is on
  // screen: the searches walk whole folder trees and the window does not wait.
  DialogSettingsHooks hooks;
  hooks.fontName = [this] { return S(font().family()); };
  hooks.fontSize = [this] { return static_cast<int32_t>(FontPointSize(font())); };
  InstallDialogSettingsHooks(std::move(hooks));
  ReadDialogSettings();
  QueryOSForVersions = ::QueryOSForVersions;
  PrepareKeymapFolderCheck();
  StartUpProbesDue = true;

  // 7. The system probe.
  if (::QueryOSForVersions) {
    MarkProbeStepsToDo();
    Timer_Linux->SetEnabled(true);
  } else {
    LogWarning("I will not query OS and files for versions");
    Timer_Linux->SetEnabled(false);
  }

  // 8. The delete request times each of its steps itself.

  // The work timer runs for the window's whole life.
  Timer_GetMeAnUpdateLogging->SetEnabled(true);
}

// ---------------------------------------------------------------- first show

void Tform_XClient::FormShow() {
  if (FirstShowDone) return;
  FirstShowDone = true;  // set first: the nested message processing below may show the window again

  // 1.
  ApplyConnectionUsageMode("d", rb_MultipleConnectionUsage->isChecked());
  // 2.
  Edit_UserName_Auth->setFocus();
  // 3.
  StringGrid_Servers_FarmInfo->SetColCount(5);
  // 4. Tabs.
  for (QWidget* tab : {TabSheet_FarmInfo, TabSheet_Logging, TabSheet_OpenSSL, TabSheet_X11XQuartz, TabSheet_SSL})
    ShowTab(tab, false);
  for (QWidget* tab : {TabSheet_RDPConnectionLog, TabSheet_Authorization, TabSheet_Settings, TabSheet_Velox,
                       TabSheet_MultipleConnections, TabSheet_Support})
    ShowTab(tab, true);
  {
    QSignalBlocker block(PageControl_jol);  // the tab change runs once, in step 20
    PageControl_jol->setCurrentWidget(TabSheet_Authorization);
  }
  PageControl_SSL->setCurrentWidget(TabSheet_subSSL_Server);
  // 5.
  ServerListLines.clear();
  ServerListLinesExist = true;
  // 6.
  cb_RDPbinary->clear();
  cb_RDPbinary->addItem("rdesktop");
  cb_RDPbinary->addItem("xfreerdp");
  cb_RDPbinary->setCurrentIndex(0);
  // 7.
  ApplyLanguageTexts();
  // 8. Fonts.
  LangFontName = GetLangFontName(S(font().family()));
  LangFontSize = static_cast<int>(GetLangFontSize(static_cast<uint32_t>(FontPointSize(font()))));
  {
    const std::string name = UseIniFontSetting ? DialogFontName : LangFontName;
    const int size = UseIniFontSetting ? DialogFontSize : LangFontSize;
    QFont windowFont = font();
    if (!window_text::Trim(name).empty()) windowFont.setFamily(Q(window_text::Trim(name)));
    if (size > 0) windowFont.setPointSize(size);
    setFont(windowFont);
    if (size > 0) {
      QFont logFont = txt_RDPConnectionLog->font();
      logFont.setPointSize(size);
      txt_RDPConnectionLog->setFont(logFont);
    }
  }
  // 9.
  const std::string packVersion = std::to_string(GetLangPackVersion());
  if (!LangFileName().empty())
    LogInfo("Language File: " + LangFileName() + " [version: " + packVersion + "]");
  else
    LogInfo("Language file loaded from memory [version: " + packVersion + "]");
  {
    const std::string fontName = window_text::Trim(LangFontName);
    LogInfo(" Language Font: " + fontName + " [" + std::to_string(LangFontSize) + "] [" +
            std::to_string(fontName.size()) + "]");
  }
  // 10.
  ResetAfterSession();
  // 11.
  ServerListRefreshBusy = false;
  BusyImageState = 0;
  LastServerListRefresh = 0;
  ServerListFileOpen = false;
  RdpFileReadOnly = false;
  RdpFromCommandLine = false;
  HideSettings = false;
  AllTabsShown = false;
  Timer_AutoClose->SetEnabled(false);
  Timer_AutoClose->SetTag(0);
  IniVersion.clear();
  // 12.
  ReadAllIniValues();
  Services().SetSslGetCertificateBug(OpenSSLBugCounter != 0);
  // 13.
  FillKeyboardLayouts();
  bn_OtherFarm_Auth->hide();
  InitSettings();
  FillMonitorInfo();
  // 14. Usage mode.
  {
    std::string folder;
    if (GetMultipleConnectionsSetting(folder)) {
      rb_MultipleConnectionUsage->setChecked(true);
      rb_SingleConnectionUsage->setChecked(false);
    } else {
      rb_SingleConnectionUsage->setChecked(true);
      rb_MultipleConnectionUsage->setChecked(false);
    }
    ed_FolderMultipleConnectionsRDPFiles->setText(Q(folder));
    // Step 1 ran before the stored usage was known: the controls and the
    // connection chooser follow the usage now in force.
    ApplyConnectionUsageMode("d", rb_MultipleConnectionUsage->isChecked());
  }
  // 15. Certificates.
  if (LowerAscii(SetupDoSSL()) == "yes") {
    const std::string target = AddPathDelimiter(GetAppDataDir()) + "certs";
    const std::string source = AddPathDelimiter(GetProgramDir()) + "certs";
    MakeFolder(target);
    const std::string option = LowerAscii(SetupCertInstallOption());
    if (option == "merge") {
      const int result = Services().MergeCertificates(source, target, MainLogFile());
      LogInfo("MergeSSLCertificates: " + std::to_string(result));
    } else if (option == "replace") {
      const int result = Services().ReplaceCertificates(source, target, SetupCertificate(), MainLogFile());
      LogInfo("ReplaceSSLCertificates: " + std::to_string(result));
    }
  }
  // 16. Icons.
  {
    const std::string icons = AddPathDelimiter(GetAppDataDir()) + "icons";
    if (!IsFolder(icons)) {
      MakeFolder(icons);
      LogInfo(WriteBrandIcons(icons));
    }
  }
  // 17. A crash inside the certificate listing leaves the raised counter in
  // the user ini; the next start then knows about the library's fault.
  ++OpenSSLBugCounter;
  WriteAllIniValues();
  LoadCertificateList();
  --OpenSSLBugCounter;
  WriteAllIniValues();
  // 18. The connection file.
  if (!rb_MultipleConnectionUsage->isChecked()) {
    cmbx_FolderMultipleConnectionsRDPFiles->clear();
    Read_RDP_file(AddPathDelimiter(GetAppDataDir()) + GetFarmRdpFileName());
    Read_V001C003_file("", cb_DoLoadBalancing->isChecked());
  } else {
    // A folder that has gone since the last run falls back to the data folder.
    ed_FolderMultipleConnectionsRDPFiles->setText(Q(CheckedConnectionsFolder()));
    ReadAllRdpFiles();
    ReopenLastConnection();  // the last one chosen, else the first
  }
  // 19.
  Timer_RefreshServerList->SetTag(0);
  {
    const bool refresh = cb_DoLoadBalancing->isChecked() && !cb_DoSSLGateway->isChecked();
    Timer_RefreshServerList->SetEnabled(refresh);
    bn_GetList->setEnabled(refresh);
  }
  // 20.
  PageControl_jolChange();
  FormResize();
  // 21.
  if (RdpFromCommandLine) {
    if (bn_Connect_Auth->isEnabled()) {
      LogInfo("Auto connect...");
      AutoConnectPending = true;
    } else {
      LogWarning("Can not auto connect; check RDP-settings");
    }
  }
  // Started only now: the message processing of the steps above must not
  // start the probes while the window is still being made ready.
  QTimer::singleShot(kStartUpProbesLatestMs, this, [this] { StartStartUpProbes(); });
}

// ---------------------------------------------------------------- closing

void Tform_XClient::FormClose(bool& hideOnly) {
  ClosePrinterDialog();
  if (RDPObject && RDPObject->Process().Running()) {
    // The launcher's loop ends the session; the auto-close timer closes the
    // window again three ticks later.
    hideOnly = true;
    Timer_AutoClose->SetEnabled(true);
    RDPObject->Process().Terminate(15);
    return;
  }
  if (!CloseCleanupDone) CloseCleanup();
  hideOnly = false;
}

void Tform_XClient::CloseCleanup() {
  if (CloseCleanupDone) return;
  CloseCleanupDone = true;
  emit CloseCleanupStarted();

  // 1.
  WriteDialogSettings();
  WriteAllIniValues();
  // 2.
  try {
    const std::string path = CurrentRdpFilePath();
    if (!path.empty()) Write_RDP_file(path, "FC");
  } catch (const std::exception& e) {
    LogError(std::string("Excp CC 2: ") + e.what());
  }
  // 3. and 4.
  EndChildrenAndTunnels();
  // 5.
  ClosePrinterDialog();
  // 6. A launcher still in session gets at most 100 passes to end it.
  const auto sessionActive = [this] { return RDPObject && RDPObject->SessionActive != 0; };
  if (sessionActive()) {
    LogInfo("Close: disconnect RDP object");
    RDPObject->EndConnection();
    for (int pass = 0; pass < 100; ++pass) {
      if (!sessionActive()) continue;
      platform::SleepMs(50);
      ProcessMessages();
    }
    if (!sessionActive())
      LogInfo("Close: RDP object disconnected");
    else
      LogWarning("Close: RDP object not disconnected");
  }
  // 7.
  FreeRdpLauncher(RDPObject);
  RDPObject = nullptr;
  // 8.
  delete ServerListClient;
  ServerListClient = nullptr;
  // 9.
  CloseServerListFile();
  // 10.
  ServerListLines.clear();
  ServerListLinesExist = false;
  deleteRequest_->CloseWindow();
  // 11.
  Timer_AutoClose->SetEnabled(true);
}

void Tform_XClient::EndWithoutDisplay() {
  if (CloseCleanupDone) return;
  CloseCleanupDone = true;
  // The main log only: the window's log list is not shown any more.
  if (TLogFile* log = MainLogFile()) log->Warning("The display is gone: the session ends");
  EndChildrenAndTunnels();
}

// Steps 3 and 4 of the close clean-up: each child on its own, then both
// tunnels.
void Tform_XClient::EndChildrenAndTunnels() {
  if (RDPObject) RDPObject->Process().Terminate(15);
  for (platform::ChildProcess* child : {&Process_GetInfo, &Process_LPR, &Process_X11_XQuartz_DII}) child->Terminate(15);
  try {
    SetVeloxErrorWatch(0);
    Services().Stop_Velox_TCP_Client_Server(MainLogFile(), "2");
  } catch (...) {
  }
  try {
    SetSslShowErrorFlag(false);
    Services().Stop_SSL_TCP_Client_Server(MainLogFile(), "2");
  } catch (...) {
  }
}

void Tform_XClient::FormDestroy() {
  ClosePrinterDialog();
  if (!CloseCleanupDone) CloseCleanup();
}

void Tform_XClient::Timer_AutoCloseTimer(KxTimer* sender) {
  // A box of the work timer (a tunnel's error) is read first: the count
  // goes on after its OK.
  if (WorkTimerBoxesOpen > 0) return;
  sender->SetTag(sender->Tag() + 1);
  const int ticks = sender->Tag();
  if (ticks >= 3) close();
  if (ticks >= 6) {
    // A window that cannot close is given up; a keymap search still
    // running must not write to the log stopped here.
    keymapCheck_.Stop();
    ShutdownMainLogAndLanguagePack();
    TerminateApplication();
  }
}

void Tform_XClient::App_CustomExceptionHandler_Exception(const std::string& message) {
  LogError("App Excp: " + message);
  setVisible(true);
  if (!ServerListDone) HandleServerListTcpError();
}

void Tform_XClient::bn_Close_AuthClick() {
  if (ServerListClient != nullptr) {
    try {
      if (ServerListClient->Connected()) ServerListClient->Disconnect();
    } catch (const std::exception& e) {
      LogError(std::string("Excp CDCTF 1: ") + e.what());
    }
  }
  if (ServerListFileOpen) {
    CloseServerListFile();
    ServerListFileOpen = false;
  }
  close();
}

// ---------------------------------------------------------------- tabs and size

void Tform_XClient::PageControl_jolMouseDown(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
  if (!(modifiers & Qt::ShiftModifier) || !(buttons & Qt::LeftButton) || HideSettings) return;
  AllTabsShown = true;
  for (QWidget* tab : {TabSheet_Authorization, TabSheet_Settings, TabSheet_Velox, TabSheet_MultipleConnections,
                       TabSheet_Support, TabSheet_FarmInfo, TabSheet_RDPConnectionLog, TabSheet_Logging})
    ShowTab(tab, true);
  ShowTab(TabSheet_SSL, false);
  ShowTab(TabSheet_X11XQuartz, false);
  ShowTab(TabSheet_OpenSSL, OpenSSLBugCounter > 0 || Services().GetSslGetCertificateBug());
}

void Tform_XClient::PageControl_jolChange() {
  QWidget* current = PageControl_jol->currentWidget();
  // 1. The Connections tab works on the files: save what is shown first.
  if (current == TabSheet_MultipleConnections) {
    const std::string path = CurrentRdpFilePath();
    if (!path.empty()) Write_RDP_file(path, "7");
  }
  // 2. Height.
  const bool compact = current == TabSheet_Authorization || current == TabSheet_Support ||
                       current == TabSheet_MonitorInfo || current == TabSheet_X11XQuartz ||
                       current == TabSheet_OpenSSL;
  if (compact) {
    const int h = GetCompactFormHeight();
    setMinimumHeight(h);
    repaint();
    ProcessMessages();
    resize(width(), h);
    repaint();
    ProcessMessages();
  } else {
    const int h = GetFullFormHeight();
    setMinimumHeight(h);
    repaint();
    ProcessMessages();
    if (minimumHeight() > height()) resize(width(), minimumHeight());
    repaint();
    ProcessMessages();
    // Keep the window on its monitor. Measured against the monitor's bottom
    // edge, not its height alone, so a monitor placed below another works too.
    const std::vector<MonitorInfo> monitors = Screens().Monitors();
    const int i = Screens().MonitorAt(frameGeometry().center());
    if (i >= 0 && i < static_cast<int>(monitors.size())) {
      const QRect m = monitors[i].bounds;
      const int monitorBottom = m.top() + m.height();
      if (y() + height() > monitorBottom) move(x(), monitorBottom - height() - 40);
      if (y() < m.top()) move(x(), m.top());
    }
  }
}

void Tform_XClient::SizeFarmInfoColumns() {
  if (StringGrid_Servers_FarmInfo->ColCount() < 5) return;
  const int cw = StringGrid_Servers_FarmInfo->viewport()->width();
  if (cw <= 200) return;
  const int w = cw / 9;
  const int widths[5] = {3 * w, 3 * w, w, w, w};
  for (int c = 0; c < 5; ++c) StringGrid_Servers_FarmInfo->SetColWidth(c, widths[c]);
}

void Tform_XClient::SizeConnectionListColumn() {
  if (str_FolderMultipleConnectionsRDPFiles->ColCount() < 1) return;
  const int cw = str_FolderMultipleConnectionsRDPFiles->viewport()->width();
  str_FolderMultipleConnectionsRDPFiles->horizontalHeader()->setDefaultSectionSize(std::max(cw, 1));
  str_FolderMultipleConnectionsRDPFiles->SetColWidth(0, cw);
}

void Tform_XClient::SizeMonitorInfoColumns() {
  if (StringGrid_MonitorInfo->ColCount() < 5) return;
  // The columns share the width the grid shows them in: a third for the
  // monitor, four equal parts of the rest, so none hides behind a scroll bar.
  const int w = StringGrid_MonitorInfo->viewport()->width();
  const int first = w / 3;
  StringGrid_MonitorInfo->SetColWidth(0, first);
  for (int c = 1; c <= 4; ++c) StringGrid_MonitorInfo->SetColWidth(c, std::max((w - first) / 4, 0));
}

void Tform_XClient::FormResize() {
  SizeFarmInfoColumns();
  SizeConnectionListColumn();
  // label_AppName and label_LBSeamLess span the window through its layout.
  SizeMonitorInfoColumns();
  // The two SSL pages: the "used" list takes half of what the panels leave.
  auto splitHalf = [](QWidget* page, QWidget* listPanel, QWidget* deletePanel, QSplitter* splitter) {
    const QList<int> sizes = splitter->sizes();
    if (sizes.size() != 3) return;
    const int room = page->contentsRect().height() - listPanel->height() - deletePanel->height() -
                     2 * splitter->handleWidth() - sizes[1];
    const int used = room / 2;
    if (used <= 0) return;
    QSignalBlocker block(splitter);
    splitter->setSizes({used, sizes[1], std::max(room - used, 0)});
  };
  splitHalf(TabSheet_subSSL_Server, pn_SSL_UseServerCert, pn_SSL_DeleteNotUseServerCert, splitter_SSL_UseServerCert);
  splitHalf(TabSheet_subSSL_Client, pn_SSL_UseClientCert, pn_SSL_DeleteNotUseClientCert, splitter_SSL_UseClientCert);
}

// ---------------------------------------------------------------- caption and session end

std::string Tform_XClient::SetCaptionModeTags(const std::string& base) {
  const bool loadBalancing = cb_DoLoadBalancing->isChecked();
  std::string tag;
  if (cb_DoVelox->isChecked()) {
    tag = " [ Velox ]";
  } else if (cb_DoSSLGateway->isChecked()) {
    tag = loadBalancing && !FarmVeloxPort.empty() && FarmVeloxPort != "0" ? " [ SSL and Velox ]" : " [ SSL ]";
  }
  if (loadBalancing) tag += " [ Load Balancing ]";
  const std::string caption = base + tag;
  SetApplicationTitle(caption);
  setWindowTitle(Q(caption));
  return caption;
}

tform_rdesktop17_RDPObject* Tform_XClient::NewLauncher() {
  auto* launcher = new tform_rdesktop17_RDPObject(this);
  connect(launcher, &tform_rdesktop17_RDPObject::ConnectionLogReplaced, this,
          [this](const QString& text) { txt_RDPConnectionLog->setPlainText(text); });
  connect(launcher, &tform_rdesktop17_RDPObject::ConnectionLogLineAdded, this,
          [this](const QString& line) { txt_RDPConnectionLog->appendPlainText(line); });
  connect(launcher, &tform_rdesktop17_RDPObject::SessionEnded, this, [this](bool failed) { LauncherSessionEnded(failed); });
  connect(launcher, &tform_rdesktop17_RDPObject::CloseRequested, this, [this] { close(); });
  connect(this, &Tform_XClient::CloseCleanupStarted, launcher, &tform_rdesktop17_RDPObject::OwnerClosing);
  if (CloseCleanupDone) launcher->OwnerClosing();
  RDPObject = launcher;
  return launcher;
}

void Tform_XClient::LauncherSessionEnded(bool failed) {
  ResetAfterSession();
  UpdateFarmNameAndSave("51");
  if (RdpFromCommandLine && !failed) {
    LogInfo("AutoClose client...");
    Timer_AutoClose->SetEnabled(true);
  } else if (!Timer_AutoClose->Enabled()) {
    // A failed connection does not look like nothing happened: the window
    // comes back on the program's output (also when started with a
    // connection file, which would otherwise close without a word).
    show();
    if (failed) {
      ShowTab(TabSheet_RDPConnectionLog, true);
      PageControl_jol->setCurrentWidget(TabSheet_RDPConnectionLog);
    }
    raise();
    activateWindow();
  }
}

void Tform_XClient::ResetAfterSession() {
  const std::string title = GetAppTitle() + " Client";
  SetApplicationTitle(title);
  setWindowTitle(Q(title));
  Services().Stop_Velox_TCP_Client_Server(MainLogFile(), "1");
  Services().Stop_SSL_TCP_Client_Server(MainLogFile(), "1");
  ClosePrinterDialog();
}

// The farm name a tunnel reported becomes the domain under load balancing.
void Tform_XClient::TakeOverFarmName() {
  const std::string farm = FarmName();
  if (!farm.empty() && !window_text::SameTextAscii(farm, S(Edit_Domain_Auth->text())) &&
      cb_DoLoadBalancing->isChecked()) {
    Edit_Domain_Auth->setText(Q(farm));
    // The name comes from the server: shown and logged with its control
    // characters escaped.
    const std::string shown = platform::EscapeNetworkText(farm);
    label_value_Domain_FarmInfo->setTextFormat(Qt::PlainText);
    label_value_Domain_FarmInfo->setText(Q(shown));
    LogInfo("Farmname: " + shown);
  }
}

void Tform_XClient::UpdateFarmNameAndSave(const std::string& tag) {
  ClosePrinterDialog();
  TakeOverFarmName();
  const std::string path = CurrentRdpFilePath();
  if (!path.empty()) Write_RDP_file(path, tag);
}

std::string Tform_XClient::CurrentRdpFilePath() const {
  if (!rb_MultipleConnectionUsage->isChecked()) return AddPathDelimiter(GetAppDataDir()) + GetFarmRdpFileName();
  const int index = cmbx_FolderMultipleConnectionsRDPFiles->currentIndex();
  return index < 0 ? std::string() : ConnectionFilePath(index);
}
