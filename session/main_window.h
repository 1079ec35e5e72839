#pragma once
// The main window: tabs, components, timers, child processes and the state
// that the window's handlers share. The handlers of each area live in their
// own source file; the members below are grouped by that file, under a
// heading that names it (all in session/).
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "session/core/keymaps.h"
#include "session/gui/grid.h"
#include "session/gui/timer.h"

class TLogFile;
class LogListSink;
class tform_rdesktop17_RDPObject;
class Tform_DeleteFiles_mreb;
class DeleteRequest;
namespace platform {
class TcpClient;
}

class Tform_XClient : public QWidget {
  Q_OBJECT
 public:
  // ==== main_window.cpp: life cycle, tabs, caption, closing
  // Command-line arguments after the program name (up to four are used).
  explicit Tform_XClient(std::vector<std::string> args = {}, QWidget* parent = nullptr);
  ~Tform_XClient() override;

  const std::vector<std::string>& Args() const { return args_; }

  void FormCreate();
  void FormShow();
  void FormClose(bool& hideOnly);  // hideOnly: the close becomes a hide
  void FormDestroy();
  void FormResize();
  // The column widths FormResize sets, one grid each; each also runs when
  // its grid's visible width changes (a tab's first show included).
  void SizeFarmInfoColumns();
  void SizeConnectionListColumn();
  void SizeMonitorInfoColumns();
  void CloseCleanup();
  // The display went away under the event loop and the process is ending:
  // what Close does that needs no window (the children end, the tunnels
  // stop). Nothing once the close clean-up has run.
  void EndWithoutDisplay();
  void EndChildrenAndTunnels();
  void Timer_AutoCloseTimer(KxTimer* sender);
  void App_CustomExceptionHandler_Exception(const std::string& message);
  void bn_Close_AuthClick();
  void PageControl_jolMouseDown(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);
  void PageControl_jolChange();
  std::string SetCaptionModeTags(const std::string& base);
  void ResetAfterSession();
  // A new launcher for a session, held in RDPObject, its reports connected:
  // the connection log, the end of the session, a close of its own window.
  tform_rdesktop17_RDPObject* NewLauncher();
  // The end of a session the launcher reported (failed: the program failed).
  void LauncherSessionEnded(bool failed);
  void UpdateFarmNameAndSave(const std::string& tag);
  void TakeOverFarmName();
  // The path of the current connection file; empty in multiple usage with none chosen.
  std::string CurrentRdpFilePath() const;
  void ShowTab(QWidget* tab, bool visible);
  // The window's least width: the design minimum, or more when the shown
  // tabs need more (they never scroll or shorten).
  void FitWidthToTabs();
  bool TabShown(QWidget* tab) const;

  // Timers and child processes (made by the constructor, started by FormCreate).
  KxTimer* Timer_GetMeAnUpdateLogging = nullptr;
  KxTimer* Timer_RefreshServerList = nullptr;
  KxTimer* Timer_Linux = nullptr;
  KxTimer* Timer_AutoClose = nullptr;

  platform::ChildProcess Process_GetInfo;
  platform::ChildProcess Process_LPR;
  platform::ChildProcess Process_X11_XQuartz_DII;

  bool FirstShowDone = false;
  bool CloseCleanupDone = false;
  bool QueryOSForVersions = true;
  bool HideSettings = false;
  bool AllTabsShown = false;
  bool RdpFromCommandLine = false;
  std::string LangFontName;
  int LangFontSize = 0;
  // The log list's connection to the log front end.
  std::unique_ptr<LogListSink> logListSink_;

  // ==== main_window_layout.cpp: the components (CreateComponents, private)
  QLabel* label_AppName = nullptr;
  QLabel* label_LBSeamLess = nullptr;
  QComboBox* cmbx_FolderMultipleConnectionsRDPFiles = nullptr;
  QWidget* pn_cmbx_FolderMultipleConnectionsRDPFiles = nullptr;
  QTabWidget* PageControl_jol = nullptr;

  // Authorization
  QWidget* TabSheet_Authorization = nullptr;
  QWidget* Panel_UserPswDomain = nullptr;
  QLabel* Label_UserName_Auth = nullptr;
  QLineEdit* Edit_UserName_Auth = nullptr;
  QLabel* Label_password_Auth = nullptr;
  QLineEdit* Edit_Password_Auth = nullptr;
  QCheckBox* cb_SaveMyPassword_Auth = nullptr;
  QLabel* Label_Domain_Auth = nullptr;
  QLineEdit* Edit_Domain_Auth = nullptr;
  QLabel* Label_Host_Auth = nullptr;
  QLineEdit* Edit_Host_Auth = nullptr;
  QWidget* Panel_PreferredServerDomain_Auth = nullptr;
  QLabel* label_PreferredServer_Auth = nullptr;
  QLabel* Label_value_PreferredServer_Auth = nullptr;
  QLabel* Label_PreferredDomain_Auth = nullptr;
  QLabel* Label_value_PreferredDomain_Auth = nullptr;
  QWidget* panel_AskFirstTime = nullptr;
  QLabel* Label_EnterAnServerForTheFarm_AskFirstTime = nullptr;
  QLabel* LabelInfo_EnterAnServerForTheFarm_AskFirstTime = nullptr;
  QLineEdit* edit_FirstTimeServerAddress_AskFirstTime = nullptr;
  QLineEdit* edit_FirstTimeServerPort_AskFirstTime = nullptr;
  QPushButton* bn_OkFirstTimeServer_AskFirstTime = nullptr;
  QWidget* Panel_Bottom_Auth = nullptr;
  QLabel* image_busy[5] = {};  // image_busy1 .. image_busy5
  QLabel* images_error = nullptr;
  QPushButton* bn_Connect_Auth = nullptr;
  QPushButton* bn_Close_Auth = nullptr;
  QPushButton* bn_OtherFarm_Auth = nullptr;

  // Settings
  QWidget* TabSheet_Settings = nullptr;
  QWidget* Panel_Settings1 = nullptr;
  QWidget* Panel_Settings2 = nullptr;
  QLabel* Label_IPC_options = nullptr;
  QCheckBox* cb_DoLoadBalancing = nullptr;
  QCheckBox* cb_DoAskLoadBalancingHostname = nullptr;
  QCheckBox* cb_DoVelox = nullptr;
  QCheckBox* cb_DoSSLGateway = nullptr;
  QComboBox* cbx_SelectCert = nullptr;
  QCheckBox* cb_FullScreenAllMonitors = nullptr;
  QLabel* Label_Desktopsize = nullptr;
  QComboBox* cb_Desktopsize = nullptr;
  QLineEdit* edit_Desktopsize_width = nullptr;
  QLineEdit* edit_Desktopsize_height = nullptr;
  QLabel* Label_DisplayConnectionBar = nullptr;
  QCheckBox* cb_DisplayConnectionBar = nullptr;
  QComboBox* cbx_KeyboardLayout = nullptr;
  QLabel* Label_Performance = nullptr;
  QComboBox* cb_Performance = nullptr;
  QComboBox* cb_RDPbinary = nullptr;
  QLabel* Label_Colors = nullptr;
  QComboBox* cb_Colors = nullptr;
  QLineEdit* edit_CustomRDPoptions = nullptr;
  QLabel* Label_Sound = nullptr;
  QComboBox* cbx_Sound = nullptr;
  QLabel* Label_WindowsKeys = nullptr;
  QComboBox* cbx_WindowsKeys = nullptr;
  QLabel* Label_LocalDevices = nullptr;
  QCheckBox* cb_ConnectDiskDrives = nullptr;
  QCheckBox* cb_ConnectPrinters = nullptr;
  QComboBox* cbx_LocalPrinters1 = nullptr;

  // Velox
  QWidget* TabSheet_Velox = nullptr;
  QLabel* Label_Velox_Printers = nullptr;
  QComboBox* cbx_LocalPrinters = nullptr;
  QLabel* Label_Velox_WhatToDoWithPrintjobs = nullptr;
  QComboBox* cbx_PSPDFPrinterFilesSelect = nullptr;
  QLabel* image_printer = nullptr;
  QGroupBox* gb_PrinterDesktopIcon = nullptr;
  QCheckBox* cb_PrinterIcon_StartMenu = nullptr;
  QCheckBox* cb_PrinterIcon_Desktop = nullptr;
  QCheckBox* cb_PrinterIcon_ConnectionBar = nullptr;
  QGroupBox* gb_FTDesktopIcon = nullptr;
  QCheckBox* cb_FTIcon_StartMenu = nullptr;
  QCheckBox* cb_FTIcon_Desktop = nullptr;
  QCheckBox* cb_FTIcon_ConnectionBar = nullptr;

  // SSL
  QWidget* TabSheet_SSL = nullptr;
  QTabWidget* PageControl_SSL = nullptr;
  QWidget* TabSheet_subSSL_Server = nullptr;
  QWidget* TabSheet_subSSL_Client = nullptr;
  QWidget* pn_SSL_UseServerCert = nullptr;
  QWidget* pn_SSL_UseClientCert = nullptr;
  QWidget* pn_SSL_DeleteNotUseServerCert = nullptr;
  QWidget* pn_SSL_DeleteNotUseClientCert = nullptr;
  QSplitter* splitter_SSL_UseServerCert = nullptr;
  QSplitter* splitter_SSL_UseClientCert = nullptr;
  KxStringGrid* strg_SSL_ServerCertsUsed = nullptr;
  KxStringGrid* strg_SSL_ServerCertsNotUsed = nullptr;
  KxStringGrid* strg_SSL_ClientCertsUsed = nullptr;
  KxStringGrid* strg_SSL_ClientCertsNotUsed = nullptr;
  QPushButton* bn_SSL_UseServerCert = nullptr;
  QPushButton* bn_SSL_NotUseServerCert = nullptr;
  QPushButton* bn_SSL_DeleteServerCert = nullptr;
  QPushButton* bn_SSL_UseClientCert = nullptr;
  QPushButton* bn_SSL_NotUseClientCert = nullptr;
  QPushButton* bn_SSL_DeleteClientCert = nullptr;

  // Connections
  QWidget* TabSheet_MultipleConnections = nullptr;
  QRadioButton* rb_SingleConnectionUsage = nullptr;
  QRadioButton* rb_MultipleConnectionUsage = nullptr;
  QLabel* lb_FolderMultipleConnectionsRDPFiles = nullptr;
  QLineEdit* ed_FolderMultipleConnectionsRDPFiles = nullptr;
  QPushButton* bn_FolderMultipleConnectionsRDPFiles = nullptr;
  KxStringGrid* str_FolderMultipleConnectionsRDPFiles = nullptr;
  QLineEdit* edit_RDPFileName = nullptr;
  QPushButton* bn_MultipleConnectionsRDPFiles_Duplicate = nullptr;
  QPushButton* bn_MultipleConnectionsRDPFiles_Rename = nullptr;
  QPushButton* bn_MultipleConnectionsRDPFiles_Delete = nullptr;

  // Support
  QWidget* TabSheet_Support = nullptr;
  QPushButton* bn_Zip = nullptr;
  QLabel* reZip = nullptr;
  QLabel* st_UpdateVersion = nullptr;

  // Connection log
  QWidget* TabSheet_RDPConnectionLog = nullptr;
  QPlainTextEdit* txt_RDPConnectionLog = nullptr;

  // Farm info
  QWidget* TabSheet_FarmInfo = nullptr;
  QLabel* Label_Servers_FarmInfo = nullptr;
  QLabel* Label_PreferedServers_FarmInfo = nullptr;
  QLabel* label_value_PreferredServer_FarmInfo = nullptr;
  QLabel* Label_PreferedDomainServer_FarmInfo = nullptr;
  QLabel* label_value_Domain_FarmInfo = nullptr;
  QLabel* Label_AvailableServers_FarmInfo = nullptr;
  KxStringGrid* StringGrid_Servers_FarmInfo = nullptr;
  QPushButton* bn_GetList = nullptr;

  // Monitor info
  QWidget* TabSheet_MonitorInfo = nullptr;
  KxStringGrid* StringGrid_MonitorInfo = nullptr;

  // X11 - XQuartz
  QWidget* TabSheet_X11XQuartz = nullptr;
  QLabel* lb_X11XQuartzRequired = nullptr;
  QPushButton* bn_OSX_X11_Xquartz_DII = nullptr;

  // Logging
  QWidget* TabSheet_Logging = nullptr;
  QListWidget* lb_Logging = nullptr;

  // OpenSSL
  QWidget* TabSheet_OpenSSL = nullptr;
  QLabel* lb_OpenSSL_Warning = nullptr;

  // ==== connect_road.cpp
  void bn_Connect_AuthClick();
  bool ParseHostPort(const std::string& text, bool& tunnelled, int& port);

  // The launcher of the current session; null once it is freed.
  QPointer<tform_rdesktop17_RDPObject> RDPObject;
  // Called on every launcher right after the road made it (tests point it at
  // a fake program).
  std::function<void(tform_rdesktop17_RDPObject&)> PrepareLauncher;

  // ==== work_timer.cpp
  void Timer_GetMeAnUpdateLoggingTimer(KxTimer* sender);
  void WorkTimerPrint();
  void WorkTimerTunnelErrors();
  // One step of the local file service's delete request.
  void WorkTimerDeleteStep();
  // The delete request's question window while one is open; null otherwise.
  Tform_DeleteFiles_mreb* DeleteFilesDialog() const;
  // Every modal box of the work timer goes through here: while one is open
  // the auto close waits (the user reads the box before the program ends).
  int WorkTimerMessageBox(const std::string& text, unsigned flags);

  bool WorkTimerBusy = false;
  int WorkTimerBoxesOpen = 0;  // modal boxes of the work timer now open
  bool AutoConnectPending = false;
  int Process_LPR_Tag = 0;              // ticks the print child may still run; 0 idle
  std::string Process_LPR_CommandLine;  // as logged
  std::string LprProgram = "lpr";       // the print program (tests: a fake)
  int TunnelErrorPauseMs = 1000;        // pause between stopping the two tunnels
  // The local file service's delete request (its question window included).
  std::unique_ptr<DeleteRequest> deleteRequest_;

  // ==== connection_files.cpp
  void Read_RDP_file(const std::string& name);
  std::string Write_RDP_file(const std::string& name, const std::string& reason);

  std::string FarmAddress, FarmRdpPort, FarmVeloxPort;
  uint8_t FullScreenWorkaround = 1;
  int MonitorLeft = 0, MonitorTop = 0;
  uint16_t DesktopWidth = 800, DesktopHeight = 600;
  std::string PreferredPrinterName;  // the printer the connection file named
  bool RdpFileReadOnly = false;

  // ==== connection_manager.cpp
  void ApplyConnectionUsageMode(const std::string& tag, bool multiple);
  void rb_SingleConnectionUsageClick();
  void rb_MultipleConnectionUsageClick();
  void bn_FolderMultipleConnectionsRDPFilesClick();
  void ReadAllRdpFiles();
  std::string CreateFirstConnection();
  void cmbx_FolderMultipleConnectionsRDPFilesChange();
  void bn_MultipleConnectionsRDPFiles_RenameClick();
  void bn_MultipleConnectionsRDPFiles_DeleteClick();
  void bn_MultipleConnectionsRDPFiles_DuplicateClick();
  void MoveAllRdpFiles(const std::string& oldFolder, const std::string& newFolder);
  void BeginRenameEdit();
  void EndRenameEdit();
  void RenameConnectionFile();
  bool edit_RDPFileNameKeyDown(int key);   // true: the key is swallowed
  bool edit_RDPFileNameKeyPress(int key);  // true: the key is swallowed
  void edit_RDPFileNameKeyUp(int key);
  void edit_RDPFileNameExit();
  // The connection folder (the folder edit) and the file of chooser item i.
  std::string ConnectionFolder() const;
  // The folder of the multiple usage as the settings give it; one that does
  // not exist falls back to the data folder.
  static std::string CheckedConnectionsFolder();
  std::string ConnectionFilePath(int item) const;
  void OpenConnection(int item);
  void ReopenLastConnection();

  int SelectedConnection = -1;
  std::string RenameOldName;
  int RenameRow = -1;

  // ==== window_settings.cpp: the window's sections of the user ini
  void WriteAllIniValues();
  void ReadAllIniValues();

  std::string IniVersion;

  // ==== settings_tab.cpp: settings controls, monitors, language texts, keyboard combo
  void InitSettings();
  void FillMonitorInfo();
  void ApplyLanguageTexts();
  void FillKeyboardLayouts();
  // The start-up probes that run child programs (the check of the stored
  // keymap folders, which may search whole folder trees, and the printer
  // discovery) run on threads of their own once the window is on screen:
  // children started while it is built slow the building down. The first
  // paint starts them, at the latest kStartUpProbesLatestMs after the first
  // show; Connect starts them itself. Their results come back to the GUI
  // thread.
  static constexpr int kStartUpProbesLatestMs = 250;
  void StartStartUpProbes();
  // FormCreate takes the folders to check; the check is pending from then.
  void PrepareKeymapFolderCheck();
  void KeymapFoldersChecked(const std::string& rdesktopFolder, const std::string& xfreerdpFolder);
  // Logs the printer discovery and fills the printer boxes with its result.
  void ShowLocalPrinters();
  void LocalPrintersDiscovered();
  // Processes messages until both results are in (Connect needs them).
  void WaitForStartUpProbes();
  void cb_DesktopsizeChange();
  void edit_Desktopsize_widthChange();
  void edit_Desktopsize_heightChange();
  void cb_DoVeloxClick();
  void cb_DoSSLGatewayClick();
  void cb_ConnectPrintersClick();
  void cbx_PSPDFPrinterFilesSelectChange();
  void cb_RDPbinaryChange();
  int GetCompactFormHeight() const;
  int GetFullFormHeight() const;
  // Limits of the SSL tab's splitters (true: size accepted).
  bool splitter_SSL_UseServerCertCanResize(int newSize) const;
  bool splitter_SSL_UseClientCertCanResize(int newSize) const;

  bool StartUpProbesDue = false;
  bool KeymapCheckPending = false;
  bool PrinterDiscoveryPending = false;
  // A keyboard layout a connection file named while the check ran and the
  // list did not hold yet; chosen when the list is refilled.
  std::string KeyboardLayoutAwaited;

  // ==== farm_list.cpp: load balancing and the farm server list
  void Read_V001C003_file(const std::string& name, bool setDomain);
  void RefreshServerList(const std::string& reason);
  void ShowAskFirstTimePanel();
  void HandleServerListTcpError();
  void Timer_RefreshServerListTimer(KxTimer* sender);
  void bn_GetListClick();
  void bn_OkFirstTimeServer_AskFirstTimeClick();
  void bn_OtherFarm_AuthClick();
  void cb_DoLoadBalancingClick();
  void cb_DoAskLoadBalancingHostnameClick();
  void Edit_UserName_AuthChange();
  void ConnectForServerList(const std::string& host, unsigned port, const std::string& command);
  void ParseServerList(bool setDomain, const std::string& command);
  // One pass of the exchange loop: true when a whole piece was taken.
  bool ReadServerListLines();
  // Ends the exchange without a list when its time ran out.
  void EndServerListExchangeByTimeOut();
  // Handlers of ServerListClient (FormCreate hooks them to its events).
  void ServerListClientConnected();
  void ServerListClientDisconnected();
  void ServerListClientStatus(const std::string& text);
  // Stops writing the farm-list file (clears ServerListFileOpen). The list
  // being received is dropped; the file keeps the last complete list.
  void CloseServerListFile();

  platform::TcpClient* ServerListClient = nullptr;  // created by FormCreate, freed by CloseCleanup
  bool ServerListDone = true;
  std::string ServerListFileName;  // the farm-list file being filled
  bool ServerListFileOpen = false;
  std::string ServerListCommand;
  std::vector<std::string> ServerListLines;
  bool ServerListLinesExist = false;
  bool ServerListComplete = false;
  bool ServerListRefreshBusy = false;
  int64_t LastServerListRefresh = 0;
  int BusyImageState = 0;
  // Limits of one farm-list exchange: its longest and shortest wait (tests shorten them).
  int ServerListWaitLimitMs = 30000;
  int ServerListMinWaitMs = 500;
  int64_t ServerListPieceWaitStartMs = 0;  // since when the exchange waits for its next piece

  // ==== system_probe.cpp: the probe at start-up
  void Timer_LinuxTimer(KxTimer* sender);

  bool RdesktopFound = false, XfreerdpFound = false, OpenSSLFound = false, ZipFound = false;

  // ==== select_printer_dialog.cpp: the printer dialog and the printer combo
  void ShowPrinterDialog();
  void ClosePrinterDialog();
  void cbx_LocalPrintersChange();

  // ==== support_zip.cpp
  void bn_ZipClick();

  // ==== certificate_list.cpp: certificate lists
  void LoadCertificateList();

 signals:
  // ==== main_window.cpp
  // CloseCleanup has begun: launchers end their sessions without a word.
  void CloseCleanupStarted();

 protected:
  // ==== main_window.cpp
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // ==== main_window_layout.cpp
  void CreateComponents();
  std::vector<QWidget*> tabOrder_;  // the tab sheets in design order

  // ==== main_window.cpp
  void ConnectHandlers();
  std::vector<std::string> args_;

  // ==== settings_tab.cpp
  KeymapFolderCheck keymapCheck_;
  std::function<void()> keymapCheckStart_;  // set while the check waits to start
};

// The font size in points (the unit of the dialog settings and the pack).
int FontPointSize(const QFont& font);

// The single main window of the program; null before it exists and after it is freed.
extern Tform_XClient* form_XClient;
