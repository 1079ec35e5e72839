// Builds the main window's components with their design captions and names.
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "session/main_window.h"
#include "foundation/langpack.h"
#include "session/gui/text.h"

namespace {
// Creates a widget of type T under parent and gives it the object name. The text goes to setText
// only for button types and QLabel, and only when it is not empty. A QGroupBox always gets it as
// its title, so an empty text gives an empty title. Any other type ignores the text:
// Make<QLineEdit>(p, "x", "abc") leaves the edit empty. The if constexpr branches are chosen at
// compile time, so types without setText or setTitle still compile.
template <typename T>
T* Make(QWidget* parent, const char* name, const QString& text = {}) {
  T* w = new T(parent);
  w->setObjectName(name);
  if constexpr (std::is_base_of_v<QAbstractButton, T> || std::is_same_v<T, QLabel>) {
    if (!text.isEmpty()) w->setText(text);
  } else if constexpr (std::is_same_v<T, QGroupBox>) {
    w->setTitle(text);
  }
  return w;
}

// Each combo box built in this file comes from here, so each starts with no current item until
// code elsewhere picks one.
QComboBox* MakeCombo(QWidget* parent, const char* name) {
  auto* c = Make<QComboBox>(parent, name);
  c->setCurrentIndex(-1);  // no item chosen until the window chooses one
  return c;
}

// Puts the given widgets side by side in one new child widget, so a group can take a single form
// row or a single slot in a vertical layout. setParent moves each widget under the row, whatever
// parent Make gave it, so deleting the row deletes them too.
QWidget* Row(QWidget* parent, std::initializer_list<QWidget*> widgets) {
  auto* row = new QWidget(parent);
  auto* l = new QHBoxLayout(row);
  // Zero margins keep the row's widgets in line with their neighbours outside the row.
  l->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : widgets) {
    w->setParent(row);
    l->addWidget(w);
  }
  return row;
}
}  // namespace

// Creates every child widget, sets each member pointer and lays the widgets out; members are not
// set until this has run. Tabs are added in the order Authorization, Settings, Velox, SSL,
// Connections, Support, Connection Log, Farm Info, Monitor Info, X11 - XQuartz, Logging, OpenSSL,
// so their indices run from 0 to 11 in that order.
void Tform_XClient::CreateComponents() {
  setObjectName("form_XClient");
  setWindowTitle("Velox Client :: Load Balancing client");
  // The window starts at 480 by 700 and may shrink only in height, down to 420; its width never
  // drops below the start width.
  resize(480, 700);
  setMinimumSize(480, 420);
  // The design font, already in the form the first show gives it (the
  // language pack's name and size in points): that show then changes no
  // font, and the whole window is not laid out anew on its way to the screen.
  QFont f("sans");
  // 11 pixels is the design size; FontPointSize converts it to points so the language pack can be
  // asked for its size in the same unit.
  f.setPixelSize(11);
  // An empty name after trimming means the pack names no font, and the family stays "sans".
  const std::string packFont = window_text::Trim(GetLangFontName("sans"));
  // A result of zero or less leaves the 11-pixel size; a positive one replaces it through
  // setPointSize, which overrides the pixel size.
  const int packSize = static_cast<int>(GetLangFontSize(static_cast<uint32_t>(FontPointSize(f))));
  if (!packFont.empty()) f.setFamily(window_text::Q(packFont));
  if (packSize > 0) f.setPointSize(packSize);
  // Child widgets inherit this font unless they set their own, as the title label and the
  // connection log do below.
  setFont(f);

  // Top to bottom: the two title labels, the folder combo's panel, and the tab widget, which alone
  // takes the spare height.
  auto* top = new QVBoxLayout(this);
  label_AppName = Make<QLabel>(this, "label_AppName");
  label_AppName->setAlignment(Qt::AlignCenter);
  // Copies the label's inherited font, so the pack's family carries over; only the size and weight
  // change.
  QFont big = label_AppName->font();
  big.setPixelSize(16);
  big.setBold(true);
  label_AppName->setFont(big);
  label_LBSeamLess = Make<QLabel>(this, "label_LBSeamLess", "Load Balancing & Seamless");
  label_LBSeamLess->setAlignment(Qt::AlignCenter);
  top->addWidget(label_AppName);
  top->addWidget(label_LBSeamLess);

  // The combo sits alone in a zero-margin panel, so showing or hiding the panel shows or hides the
  // combo without gaps.
  pn_cmbx_FolderMultipleConnectionsRDPFiles = Make<QWidget>(this, "pn_cmbx_FolderMultipleConnectionsRDPFiles");
  {
    auto* l = new QHBoxLayout(pn_cmbx_FolderMultipleConnectionsRDPFiles);
    l->setContentsMargins(0, 0, 0, 0);
    cmbx_FolderMultipleConnectionsRDPFiles =
        MakeCombo(pn_cmbx_FolderMultipleConnectionsRDPFiles, "cmbx_FolderMultipleConnectionsRDPFiles");
    l->addWidget(cmbx_FolderMultipleConnectionsRDPFiles);
  }
  top->addWidget(pn_cmbx_FolderMultipleConnectionsRDPFiles);

  PageControl_jol = Make<QTabWidget>(this, "PageControl_jol");
  // Every tab stays in sight: no scrolling bar and no shortened captions; the
  // window is as wide as its tabs need (FitWidthToTabs).
  PageControl_jol->setUsesScrollButtons(false);
  PageControl_jol->setElideMode(Qt::ElideNone);
  // Stretch factor 1 gives the tab widget all the height the labels and the panel leave over.
  top->addWidget(PageControl_jol, 1);
  // The page pointer is taken by reference, so one call creates the page, stores it in the member,
  // adds it with its caption and appends it to tabOrder_. tabOrder_ thus lists the pages in the
  // order of their tab indices as built here.
  auto addTab = [&](QWidget*& tab, const char* name, const QString& caption) {
    tab = Make<QWidget>(PageControl_jol, name);
    PageControl_jol->addTab(tab, caption);
    tabOrder_.push_back(tab);
  };

  // ---- Authorization
  addTab(TabSheet_Authorization, "TabSheet_Authorization", "Authorization");
  {
    // Top to bottom: credentials form, preferred server and domain, hidden first-time panel,
    // stretch, bottom bar. The stretch keeps the bottom bar at the foot of the tab.
    auto* v = new QVBoxLayout(TabSheet_Authorization);
    Panel_UserPswDomain = Make<QWidget>(TabSheet_Authorization, "Panel_UserPswDomain");
    auto* form = new QFormLayout(Panel_UserPswDomain);
    Label_UserName_Auth = Make<QLabel>(Panel_UserPswDomain, "Label_UserName_Auth", "User name");
    Edit_UserName_Auth = Make<QLineEdit>(Panel_UserPswDomain, "Edit_UserName_Auth");
    form->addRow(Label_UserName_Auth, Edit_UserName_Auth);
    Label_password_Auth = Make<QLabel>(Panel_UserPswDomain, "Label_password_Auth", "Password");
    Edit_Password_Auth = Make<QLineEdit>(Panel_UserPswDomain, "Edit_Password_Auth");
    // The password is shown as mask characters; text() still returns it in plain form.
    Edit_Password_Auth->setEchoMode(QLineEdit::Password);
    form->addRow(Label_password_Auth, Edit_Password_Auth);
    cb_SaveMyPassword_Auth = Make<QCheckBox>(Panel_UserPswDomain, "cb_SaveMyPassword_Auth", "Save my password");
    // An empty label puts the check box in the field column, under the password edit.
    form->addRow(QString(), cb_SaveMyPassword_Auth);
    Label_Domain_Auth = Make<QLabel>(Panel_UserPswDomain, "Label_Domain_Auth", "Domain");
    Edit_Domain_Auth = Make<QLineEdit>(Panel_UserPswDomain, "Edit_Domain_Auth");
    form->addRow(Label_Domain_Auth, Edit_Domain_Auth);
    Label_Host_Auth = Make<QLabel>(Panel_UserPswDomain, "Label_Host_Auth", "Host");
    Edit_Host_Auth = Make<QLineEdit>(Panel_UserPswDomain, "Edit_Host_Auth");
    form->addRow(Label_Host_Auth, Edit_Host_Auth);
    v->addWidget(Panel_UserPswDomain);

    Panel_PreferredServerDomain_Auth = Make<QWidget>(TabSheet_Authorization, "Panel_PreferredServerDomain_Auth");
    auto* pf = new QFormLayout(Panel_PreferredServerDomain_Auth);
    label_PreferredServer_Auth =
        Make<QLabel>(Panel_PreferredServerDomain_Auth, "label_PreferredServer_Auth", "Preferred server");
    Label_value_PreferredServer_Auth = Make<QLabel>(Panel_PreferredServerDomain_Auth, "Label_value_PreferredServer_Auth");
    // The value labels start empty; only their captions are set here.
    pf->addRow(label_PreferredServer_Auth, Label_value_PreferredServer_Auth);
    Label_PreferredDomain_Auth =
        Make<QLabel>(Panel_PreferredServerDomain_Auth, "Label_PreferredDomain_Auth", "Preferred domain");
    Label_value_PreferredDomain_Auth = Make<QLabel>(Panel_PreferredServerDomain_Auth, "Label_value_PreferredDomain_Auth");
    pf->addRow(Label_PreferredDomain_Auth, Label_value_PreferredDomain_Auth);
    v->addWidget(Panel_PreferredServerDomain_Auth);

    panel_AskFirstTime = Make<QWidget>(TabSheet_Authorization, "panel_AskFirstTime");
    auto* af = new QFormLayout(panel_AskFirstTime);
    Label_EnterAnServerForTheFarm_AskFirstTime = Make<QLabel>(
        panel_AskFirstTime, "Label_EnterAnServerForTheFarm_AskFirstTime", "Enter a server of the farm");
    // A row with a single widget spans both columns of the form.
    af->addRow(Label_EnterAnServerForTheFarm_AskFirstTime);
    LabelInfo_EnterAnServerForTheFarm_AskFirstTime =
        Make<QLabel>(panel_AskFirstTime, "LabelInfo_EnterAnServerForTheFarm_AskFirstTime");
    // The info label starts with no text and wraps whatever text it is given later, so long text
    // does not widen the window.
    LabelInfo_EnterAnServerForTheFarm_AskFirstTime->setWordWrap(true);
    af->addRow(LabelInfo_EnterAnServerForTheFarm_AskFirstTime);
    edit_FirstTimeServerAddress_AskFirstTime =
        Make<QLineEdit>(panel_AskFirstTime, "edit_FirstTimeServerAddress_AskFirstTime");
    edit_FirstTimeServerPort_AskFirstTime = Make<QLineEdit>(panel_AskFirstTime, "edit_FirstTimeServerPort_AskFirstTime");
    // For a string caption the form makes its own label, so no member points to the "Server" and
    // "Port" captions.
    af->addRow("Server", edit_FirstTimeServerAddress_AskFirstTime);
    af->addRow("Port", edit_FirstTimeServerPort_AskFirstTime);
    bn_OkFirstTimeServer_AskFirstTime = Make<QPushButton>(panel_AskFirstTime, "bn_OkFirstTimeServer_AskFirstTime", "OK");
    af->addRow(bn_OkFirstTimeServer_AskFirstTime);
    // A hidden panel takes no space in the layout until it is shown.
    panel_AskFirstTime->hide();
    v->addWidget(panel_AskFirstTime);
    v->addStretch(1);

    Panel_Bottom_Auth = Make<QWidget>(TabSheet_Authorization, "Panel_Bottom_Auth");
    auto* b = new QHBoxLayout(Panel_Bottom_Auth);
    // The names are image_busy1 to image_busy5 while the array runs from 0 to 4, so image_busy[i]
    // is named image_busy(i+1): image_busy[0] is image_busy1.
    static const char* busyNames[5] = {"image_busy1", "image_busy2", "image_busy3", "image_busy4", "image_busy5"};
    for (int i = 0; i < 5; ++i) {
      // Each busy mark and the error mark below are text characters in a label, not images, and
      // all start hidden.
      image_busy[i] = Make<QLabel>(Panel_Bottom_Auth, busyNames[i], QStringLiteral("\u25CF"));
      image_busy[i]->hide();
      b->addWidget(image_busy[i]);
    }
    images_error = Make<QLabel>(Panel_Bottom_Auth, "images_error", QStringLiteral("\u2716"));
    images_error->hide();
    b->addWidget(images_error);
    // The stretch keeps the marks at the left and pushes the three buttons to the right.
    b->addStretch(1);
    bn_OtherFarm_Auth = Make<QPushButton>(Panel_Bottom_Auth, "bn_OtherFarm_Auth", "Other Farm");
    // Other Farm starts hidden; Connect and Close show from the start.
    bn_OtherFarm_Auth->hide();
    bn_Connect_Auth = Make<QPushButton>(Panel_Bottom_Auth, "bn_Connect_Auth", "Connect");
    bn_Connect_Auth->setDefault(true);
    bn_Close_Auth = Make<QPushButton>(Panel_Bottom_Auth, "bn_Close_Auth", "Close");
    b->addWidget(bn_OtherFarm_Auth);
    b->addWidget(bn_Connect_Auth);
    b->addWidget(bn_Close_Auth);
    v->addWidget(Panel_Bottom_Auth);
  }

  // ---- Settings
  addTab(TabSheet_Settings, "TabSheet_Settings", "Settings");
  {
    auto* v = new QVBoxLayout(TabSheet_Settings);
    Panel_Settings1 = Make<QWidget>(TabSheet_Settings, "Panel_Settings1");
    // Top to bottom: the Options caption, three check boxes, the SSL gateway row, the full-screen
    // check box.
    auto* g = new QVBoxLayout(Panel_Settings1);
    Label_IPC_options = Make<QLabel>(Panel_Settings1, "Label_IPC_options", "Options");
    cb_DoLoadBalancing = Make<QCheckBox>(Panel_Settings1, "cb_DoLoadBalancing", "Load balancing");
    cb_DoAskLoadBalancingHostname =
        Make<QCheckBox>(Panel_Settings1, "cb_DoAskLoadBalancingHostname", "Ask for a farm server");
    cb_DoVelox = Make<QCheckBox>(Panel_Settings1, "cb_DoVelox", "Velox");
    cb_DoSSLGateway = Make<QCheckBox>(Panel_Settings1, "cb_DoSSLGateway", "SSL Gateway");
    cbx_SelectCert = MakeCombo(Panel_Settings1, "cbx_SelectCert");
    cb_FullScreenAllMonitors = Make<QCheckBox>(Panel_Settings1, "cb_FullScreenAllMonitors", "Full screen on all monitors");
    for (QWidget* w : std::initializer_list<QWidget*>{Label_IPC_options, cb_DoLoadBalancing, cb_DoAskLoadBalancingHostname,
                                                      cb_DoVelox})
      g->addWidget(w);
    // The SSL gateway check box and the certificate combo share one row, the combo to the right.
    g->addWidget(Row(Panel_Settings1, {cb_DoSSLGateway, cbx_SelectCert}));
    g->addWidget(cb_FullScreenAllMonitors);
    v->addWidget(Panel_Settings1);

    Panel_Settings2 = Make<QWidget>(TabSheet_Settings, "Panel_Settings2");
    auto* form = new QFormLayout(Panel_Settings2);
    Label_Desktopsize = Make<QLabel>(Panel_Settings2, "Label_Desktopsize", "Desktop size");
    // The width and height edits go in the row under this combo, with an empty caption so they
    // line up with the field column.
    cb_Desktopsize = MakeCombo(Panel_Settings2, "cb_Desktopsize");
    edit_Desktopsize_width = Make<QLineEdit>(Panel_Settings2, "edit_Desktopsize_width");
    edit_Desktopsize_height = Make<QLineEdit>(Panel_Settings2, "edit_Desktopsize_height");
    form->addRow(Label_Desktopsize, cb_Desktopsize);
    form->addRow(QString(), Row(Panel_Settings2, {edit_Desktopsize_width, edit_Desktopsize_height}));
    Label_DisplayConnectionBar = Make<QLabel>(Panel_Settings2, "Label_DisplayConnectionBar", "Connection bar");
    cb_DisplayConnectionBar = Make<QCheckBox>(Panel_Settings2, "cb_DisplayConnectionBar", "Display the connection bar");
    form->addRow(Label_DisplayConnectionBar, cb_DisplayConnectionBar);
    cbx_KeyboardLayout = MakeCombo(Panel_Settings2, "cbx_KeyboardLayout");
    // Form-made caption: no member points to the "Keyboard" label, and the same holds for "RDP
    // program" and "Options".
    form->addRow("Keyboard", cbx_KeyboardLayout);
    Label_Performance = Make<QLabel>(Panel_Settings2, "Label_Performance", "Performance");
    cb_Performance = MakeCombo(Panel_Settings2, "cb_Performance");
    form->addRow(Label_Performance, cb_Performance);
    cb_RDPbinary = MakeCombo(Panel_Settings2, "cb_RDPbinary");
    form->addRow("RDP program", cb_RDPbinary);
    Label_Colors = Make<QLabel>(Panel_Settings2, "Label_Colors", "Colors");
    cb_Colors = MakeCombo(Panel_Settings2, "cb_Colors");
    form->addRow(Label_Colors, cb_Colors);
    edit_CustomRDPoptions = Make<QLineEdit>(Panel_Settings2, "edit_CustomRDPoptions");
    form->addRow("Options", edit_CustomRDPoptions);
    Label_Sound = Make<QLabel>(Panel_Settings2, "Label_Sound", "Sound");
    cbx_Sound = MakeCombo(Panel_Settings2, "cbx_Sound");
    form->addRow(Label_Sound, cbx_Sound);
    Label_WindowsKeys = Make<QLabel>(Panel_Settings2, "Label_WindowsKeys", "Windows keys");
    cbx_WindowsKeys = MakeCombo(Panel_Settings2, "cbx_WindowsKeys");
    form->addRow(Label_WindowsKeys, cbx_WindowsKeys);
    Label_LocalDevices = Make<QLabel>(Panel_Settings2, "Label_LocalDevices", "Local devices");
    cb_ConnectDiskDrives = Make<QCheckBox>(Panel_Settings2, "cb_ConnectDiskDrives", "Disk drives");
    // The "Local devices" caption heads the disk-drive check box; the printer check box and its
    // combo follow in a captionless row.
    form->addRow(Label_LocalDevices, cb_ConnectDiskDrives);
    cb_ConnectPrinters = Make<QCheckBox>(Panel_Settings2, "cb_ConnectPrinters", "Printers");
    cbx_LocalPrinters1 = MakeCombo(Panel_Settings2, "cbx_LocalPrinters1");
    form->addRow(QString(), Row(Panel_Settings2, {cb_ConnectPrinters, cbx_LocalPrinters1}));
    v->addWidget(Panel_Settings2);
    v->addStretch(1);
  }

  // ---- Velox
  addTab(TabSheet_Velox, "TabSheet_Velox", "Velox");
  {
    auto* v = new QVBoxLayout(TabSheet_Velox);
    Label_Velox_Printers = Make<QLabel>(TabSheet_Velox, "Label_Velox_Printers", "Printers");
    // A separate combo from cbx_LocalPrinters1 on the Settings tab; the two are built
    // independently.
    cbx_LocalPrinters = MakeCombo(TabSheet_Velox, "cbx_LocalPrinters");
    Label_Velox_WhatToDoWithPrintjobs =
        Make<QLabel>(TabSheet_Velox, "Label_Velox_WhatToDoWithPrintjobs", "What to do with print jobs");
    cbx_PSPDFPrinterFilesSelect = MakeCombo(TabSheet_Velox, "cbx_PSPDFPrinterFilesSelect");
    // Made with no text; the label stays empty.
    image_printer = Make<QLabel>(TabSheet_Velox, "image_printer");
    // Make gives group boxes their caption as the title; each box lays out its three check boxes
    // vertically.
    gb_PrinterDesktopIcon = Make<QGroupBox>(TabSheet_Velox, "gb_PrinterDesktopIcon", "Printer icon");
    {
      auto* l = new QVBoxLayout(gb_PrinterDesktopIcon);
      cb_PrinterIcon_StartMenu = Make<QCheckBox>(gb_PrinterDesktopIcon, "cb_PrinterIcon_StartMenu", "Start menu");
      cb_PrinterIcon_Desktop = Make<QCheckBox>(gb_PrinterDesktopIcon, "cb_PrinterIcon_Desktop", "Desktop");
      cb_PrinterIcon_ConnectionBar =
          Make<QCheckBox>(gb_PrinterDesktopIcon, "cb_PrinterIcon_ConnectionBar", "Connection bar");
      l->addWidget(cb_PrinterIcon_StartMenu);
      l->addWidget(cb_PrinterIcon_Desktop);
      l->addWidget(cb_PrinterIcon_ConnectionBar);
    }
    gb_FTDesktopIcon = Make<QGroupBox>(TabSheet_Velox, "gb_FTDesktopIcon", "File transfer icon");
    {
      auto* l = new QVBoxLayout(gb_FTDesktopIcon);
      cb_FTIcon_StartMenu = Make<QCheckBox>(gb_FTDesktopIcon, "cb_FTIcon_StartMenu", "Start menu");
      cb_FTIcon_Desktop = Make<QCheckBox>(gb_FTDesktopIcon, "cb_FTIcon_Desktop", "Desktop");
      cb_FTIcon_ConnectionBar = Make<QCheckBox>(gb_FTDesktopIcon, "cb_FTIcon_ConnectionBar", "Connection bar");
      l->addWidget(cb_FTIcon_StartMenu);
      l->addWidget(cb_FTIcon_Desktop);
      l->addWidget(cb_FTIcon_ConnectionBar);
    }
    // The widgets are stacked in this order, with a stretch after the last group box.
    for (QWidget* w : std::initializer_list<QWidget*>{Label_Velox_Printers, cbx_LocalPrinters,
                                                      Label_Velox_WhatToDoWithPrintjobs, cbx_PSPDFPrinterFilesSelect,
                                                      image_printer, gb_PrinterDesktopIcon, gb_FTDesktopIcon})
      v->addWidget(w);
    v->addStretch(1);
  }

  // ---- SSL
  addTab(TabSheet_SSL, "TabSheet_SSL", "SSL");
  {
    auto* v = new QVBoxLayout(TabSheet_SSL);
    // A second, nested tab widget: its tab 0 is Server and tab 1 is Client, from the two buildSub
    // calls below.
    PageControl_SSL = Make<QTabWidget>(TabSheet_SSL, "PageControl_SSL");
    v->addWidget(PageControl_SSL);
    // Each output object is taken by reference and paired with its object name, so one call fills
    // seven members. A sheet gets, top to bottom: an empty list panel, a vertical splitter and a
    // delete bar.
    auto buildSub = [&](QWidget*& sheet, const char* sheetName, const QString& caption, QWidget*& listPanel,
                        const char* listPanelName, QSplitter*& splitter, const char* splitterName, KxStringGrid*& used,
                        const char* usedName, KxStringGrid*& notUsed, const char* notUsedName, QPushButton*& useBn,
                        const char* useName, QPushButton*& notUseBn, const char* notUseName, QWidget*& deletePanel,
                        const char* deletePanelName, QPushButton*& deleteBn, const char* deleteName) {
      sheet = Make<QWidget>(PageControl_SSL, sheetName);
      PageControl_SSL->addTab(sheet, caption);
      auto* l = new QVBoxLayout(sheet);
      listPanel = Make<QWidget>(sheet, listPanelName);
      l->addWidget(listPanel);
      // Inside the splitter the widgets stack in creation order: used grid, arrow-button strip,
      // not-used grid.
      splitter = Make<QSplitter>(sheet, splitterName);
      splitter->setOrientation(Qt::Vertical);
      used = new KxStringGrid(splitter, usedName);
      // The strip with the two arrow buttons has neither an object name nor a member.
      auto* move = new QWidget(splitter);
      auto* ml = new QHBoxLayout(move);
      // The captions are an up triangle and a down triangle.
      useBn = Make<QPushButton>(move, useName, QStringLiteral("\u25B2"));
      notUseBn = Make<QPushButton>(move, notUseName, QStringLiteral("\u25BC"));
      ml->addWidget(useBn);
      ml->addWidget(notUseBn);
      notUsed = new KxStringGrid(splitter, notUsedName);
      // Stretch factor 1 gives the splitter the sheet's spare height, between the list panel and
      // the delete bar.
      l->addWidget(splitter, 1);
      deletePanel = Make<QWidget>(sheet, deletePanelName);
      auto* dl = new QHBoxLayout(deletePanel);
      deleteBn = Make<QPushButton>(deletePanel, deleteName, "Delete");
      // The stretch keeps the Delete button at the right end.
      dl->addStretch(1);
      dl->addWidget(deleteBn);
      l->addWidget(deletePanel);
    };
    // Server sheet: fills the seven Server members.
    buildSub(TabSheet_subSSL_Server, "TabSheet_subSSL_Server", "Server", pn_SSL_UseServerCert, "pn_SSL_UseServerCert",
             splitter_SSL_UseServerCert, "splitter_SSL_UseServerCert", strg_SSL_ServerCertsUsed,
             "strg_SSL_ServerCertsUsed", strg_SSL_ServerCertsNotUsed, "strg_SSL_ServerCertsNotUsed",
             bn_SSL_UseServerCert, "bn_SSL_UseServerCert", bn_SSL_NotUseServerCert, "bn_SSL_NotUseServerCert",
             pn_SSL_DeleteNotUseServerCert, "pn_SSL_DeleteNotUseServerCert", bn_SSL_DeleteServerCert,
             "bn_SSL_DeleteServerCert");
    // Client sheet: the same build, filling the seven Client members.
    buildSub(TabSheet_subSSL_Client, "TabSheet_subSSL_Client", "Client", pn_SSL_UseClientCert, "pn_SSL_UseClientCert",
             splitter_SSL_UseClientCert, "splitter_SSL_UseClientCert", strg_SSL_ClientCertsUsed,
             "strg_SSL_ClientCertsUsed", strg_SSL_ClientCertsNotUsed, "strg_SSL_ClientCertsNotUsed",
             bn_SSL_UseClientCert, "bn_SSL_UseClientCert", bn_SSL_NotUseClientCert, "bn_SSL_NotUseClientCert",
             pn_SSL_DeleteNotUseClientCert, "pn_SSL_DeleteNotUseClientCert", bn_SSL_DeleteClientCert,
             "bn_SSL_DeleteClientCert");
  }

  // ---- Connections
  addTab(TabSheet_MultipleConnections, "TabSheet_MultipleConnections", "Connections");
  {
    auto* v = new QVBoxLayout(TabSheet_MultipleConnections);
    // Both radio buttons have the same parent, so Qt's auto-exclusive rule lets only one be
    // checked; single connection is checked at the start.
    rb_SingleConnectionUsage =
        Make<QRadioButton>(TabSheet_MultipleConnections, "rb_SingleConnectionUsage", "Single connection");
    rb_MultipleConnectionUsage =
        Make<QRadioButton>(TabSheet_MultipleConnections, "rb_MultipleConnectionUsage", "Multiple connections");
    rb_SingleConnectionUsage->setChecked(true);
    lb_FolderMultipleConnectionsRDPFiles =
        Make<QLabel>(TabSheet_MultipleConnections, "lb_FolderMultipleConnectionsRDPFiles", "Folder");
    ed_FolderMultipleConnectionsRDPFiles =
        Make<QLineEdit>(TabSheet_MultipleConnections, "ed_FolderMultipleConnectionsRDPFiles");
    // The folder path cannot be typed in; the "..." button beside it is the way in.
    ed_FolderMultipleConnectionsRDPFiles->setReadOnly(true);
    bn_FolderMultipleConnectionsRDPFiles =
        Make<QPushButton>(TabSheet_MultipleConnections, "bn_FolderMultipleConnectionsRDPFiles", "...");
    edit_RDPFileName = Make<QLineEdit>(TabSheet_MultipleConnections, "edit_RDPFileName");
    // The file-name edit starts hidden and takes no space until shown.
    edit_RDPFileName->hide();
    str_FolderMultipleConnectionsRDPFiles =
        new KxStringGrid(TabSheet_MultipleConnections, "str_FolderMultipleConnectionsRDPFiles", 0);
    // One column; no row count is set here.
    str_FolderMultipleConnectionsRDPFiles->SetColCount(1);
    bn_MultipleConnectionsRDPFiles_Duplicate =
        Make<QPushButton>(TabSheet_MultipleConnections, "bn_MultipleConnectionsRDPFiles_Duplicate", "Duplicate");
    bn_MultipleConnectionsRDPFiles_Rename =
        Make<QPushButton>(TabSheet_MultipleConnections, "bn_MultipleConnectionsRDPFiles_Rename", "Rename");
    bn_MultipleConnectionsRDPFiles_Delete =
        Make<QPushButton>(TabSheet_MultipleConnections, "bn_MultipleConnectionsRDPFiles_Delete", "Delete");
    v->addWidget(rb_SingleConnectionUsage);
    v->addWidget(rb_MultipleConnectionUsage);
    v->addWidget(lb_FolderMultipleConnectionsRDPFiles);
    v->addWidget(Row(TabSheet_MultipleConnections,
                     {ed_FolderMultipleConnectionsRDPFiles, bn_FolderMultipleConnectionsRDPFiles}));
    v->addWidget(edit_RDPFileName);
    // Stretch factor 1: the file grid takes the tab's spare height.
    v->addWidget(str_FolderMultipleConnectionsRDPFiles, 1);
    // The three file buttons share a single row below the grid.
    v->addWidget(Row(TabSheet_MultipleConnections,
                     {bn_MultipleConnectionsRDPFiles_Duplicate, bn_MultipleConnectionsRDPFiles_Rename,
                      bn_MultipleConnectionsRDPFiles_Delete}));
  }

  // ---- Support
  addTab(TabSheet_Support, "TabSheet_Support", "Support");
  {
    auto* v = new QVBoxLayout(TabSheet_Support);
    // The button and the wrapping result label sit at the top; the stretch puts the version label
    // at the foot of the tab.
    bn_Zip = Make<QPushButton>(TabSheet_Support, "bn_Zip", "Create support file");
    reZip = Make<QLabel>(TabSheet_Support, "reZip");
    reZip->setWordWrap(true);
    st_UpdateVersion = Make<QLabel>(TabSheet_Support, "st_UpdateVersion");
    v->addWidget(bn_Zip);
    v->addWidget(reZip);
    v->addStretch(1);
    v->addWidget(st_UpdateVersion);
  }

  // ---- Connection log
  addTab(TabSheet_RDPConnectionLog, "TabSheet_RDPConnectionLog", "Connection Log");
  {
    auto* v = new QVBoxLayout(TabSheet_RDPConnectionLog);
    // Read-only: the log is for viewing only and cannot be edited.
    txt_RDPConnectionLog = Make<QPlainTextEdit>(TabSheet_RDPConnectionLog, "txt_RDPConnectionLog");
    txt_RDPConnectionLog->setReadOnly(true);
    // The remote-desktop program's lines are often wider than the tab: each
    // wraps, at a word or anywhere, so it can be read whole.
    txt_RDPConnectionLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    txt_RDPConnectionLog->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QFont mono("monospace");
    // The TypeWriter hint makes font matching prefer a fixed-pitch face if no family matches
    // "monospace".
    mono.setStyleHint(QFont::TypeWriter);
    txt_RDPConnectionLog->setFont(mono);
    v->addWidget(txt_RDPConnectionLog);
  }

  // ---- Farm info
  addTab(TabSheet_FarmInfo, "TabSheet_FarmInfo", "Farm Info");
  {
    auto* v = new QVBoxLayout(TabSheet_FarmInfo);
    // The preferred server and the domain each sit in a row with their value label; the server
    // grid takes the spare height, with Get list under it.
    Label_Servers_FarmInfo = Make<QLabel>(TabSheet_FarmInfo, "Label_Servers_FarmInfo", "Servers");
    Label_PreferedServers_FarmInfo =
        Make<QLabel>(TabSheet_FarmInfo, "Label_PreferedServers_FarmInfo", "Preferred server");
    label_value_PreferredServer_FarmInfo = Make<QLabel>(TabSheet_FarmInfo, "label_value_PreferredServer_FarmInfo");
    Label_PreferedDomainServer_FarmInfo =
        Make<QLabel>(TabSheet_FarmInfo, "Label_PreferedDomainServer_FarmInfo", "Domain");
    label_value_Domain_FarmInfo = Make<QLabel>(TabSheet_FarmInfo, "label_value_Domain_FarmInfo");
    Label_AvailableServers_FarmInfo =
        Make<QLabel>(TabSheet_FarmInfo, "Label_AvailableServers_FarmInfo", "Available servers");
    // No column or row count is set for this grid here, unlike the monitor grid below.
    StringGrid_Servers_FarmInfo = new KxStringGrid(TabSheet_FarmInfo, "StringGrid_Servers_FarmInfo");
    bn_GetList = Make<QPushButton>(TabSheet_FarmInfo, "bn_GetList", "Get list");
    v->addWidget(Label_Servers_FarmInfo);
    v->addWidget(Row(TabSheet_FarmInfo, {Label_PreferedServers_FarmInfo, label_value_PreferredServer_FarmInfo}));
    v->addWidget(Row(TabSheet_FarmInfo, {Label_PreferedDomainServer_FarmInfo, label_value_Domain_FarmInfo}));
    v->addWidget(Label_AvailableServers_FarmInfo);
    v->addWidget(StringGrid_Servers_FarmInfo, 1);
    v->addWidget(bn_GetList);
  }

  // ---- Monitor info
  addTab(TabSheet_MonitorInfo, "TabSheet_MonitorInfo", "Monitor Info");
  {
    auto* v = new QVBoxLayout(TabSheet_MonitorInfo);
    StringGrid_MonitorInfo = new KxStringGrid(TabSheet_MonitorInfo, "StringGrid_MonitorInfo");
    // The monitor grid starts with 5 columns and 2 rows.
    StringGrid_MonitorInfo->SetColCount(5);
    StringGrid_MonitorInfo->SetRowCount(2);
    v->addWidget(StringGrid_MonitorInfo);
  }

  // ---- X11 - XQuartz
  addTab(TabSheet_X11XQuartz, "TabSheet_X11XQuartz", "X11 - XQuartz");
  {
    auto* v = new QVBoxLayout(TabSheet_X11XQuartz);
    // The wrapping caption and the Install button sit at the top; the stretch keeps them there.
    lb_X11XQuartzRequired = Make<QLabel>(TabSheet_X11XQuartz, "lb_X11XQuartzRequired", "X11 is required.");
    lb_X11XQuartzRequired->setWordWrap(true);
    bn_OSX_X11_Xquartz_DII = Make<QPushButton>(TabSheet_X11XQuartz, "bn_OSX_X11_Xquartz_DII", "Install");
    v->addWidget(lb_X11XQuartzRequired);
    v->addWidget(bn_OSX_X11_Xquartz_DII);
    v->addStretch(1);
  }

  // ---- Logging
  addTab(TabSheet_Logging, "TabSheet_Logging", "Logging");
  {
    auto* v = new QVBoxLayout(TabSheet_Logging);
    // A list widget fills the whole Logging tab.
    lb_Logging = Make<QListWidget>(TabSheet_Logging, "lb_Logging");
    v->addWidget(lb_Logging);
  }

  // ---- OpenSSL
  addTab(TabSheet_OpenSSL, "TabSheet_OpenSSL", "OpenSSL");
  {
    auto* v = new QVBoxLayout(TabSheet_OpenSSL);
    lb_OpenSSL_Warning = Make<QLabel>(
        TabSheet_OpenSSL, "lb_OpenSSL_Warning",
        "It seems that the OpenSSL version of this system has a known bug in the function SSL_get_certificate. "
        "Please update your Operating System or the OpenSSL packages.");
    // Wrapping keeps the long warning within the tab's width.
    lb_OpenSSL_Warning->setWordWrap(true);
    v->addWidget(lb_OpenSSL_Warning);
    v->addStretch(1);
  }

  // ---- timers
  Timer_GetMeAnUpdateLogging = new KxTimer(this, "Timer_GetMeAnUpdateLogging");
  // The window is parent of all four timers; only their names and intervals are set here, 1000 for
  // the update-logging and auto-close timers and 500 for the other two.
  Timer_GetMeAnUpdateLogging->SetInterval(1000);
  Timer_RefreshServerList = new KxTimer(this, "Timer_RefreshServerList");
  Timer_RefreshServerList->SetInterval(500);
  Timer_Linux = new KxTimer(this, "Timer_Linux");
  Timer_Linux->SetInterval(500);
  Timer_AutoClose = new KxTimer(this, "Timer_AutoClose");
  Timer_AutoClose->SetInterval(1000);
}
