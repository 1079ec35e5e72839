// The settings controls' contents and rules, the monitor table, the window
// heights and the language texts of the main window.
#include <QHash>
#include <QHeaderView>

#include "foundation/branding.h"
#include "foundation/environment.h"
#include "foundation/langpack.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/settings.h"
#include "session/core/keymaps.h"
#include "session/core/printers.h"
#include "session/core/rdp_file.h"
#include "session/gui/app.h"
#include "session/gui/captions.h"
#include "session/gui/screen.h"
#include "session/gui/text.h"
#include "session/main_window.h"
#include "session/select_printer_dialog.h"
#include "session/window_services.h"

using window_text::Q;
using window_text::S;

namespace {

// Window heights at the design resolution, and the part that is not scaled.
constexpr int kCompactBaseHeight = 390;
constexpr int kFullBaseHeight = 700;
constexpr int kUnscaledHeight = 88;
constexpr int kDesignPpi = 96;
// The largest side accepted from the custom size edits.
constexpr int kMaxDesktopSide = 20480;

// Re-entry guard of the print-job choice (the printer dialog copies back).
bool g_printJobChoiceBusy = false;

std::string Lang(const char* section, const char* id, const std::string& def) { return GetLangText(section, id, def); }

// Adds a combo item with its language text, falling back to def.
void LangItem(QComboBox* box, const char* section, const char* id, const char* def) {
  box->addItem(Q(Lang(section, id, def)));
}
// Writes a column title into row 0 of the grid.
void LangTitle(KxStringGrid* grid, int col, const char* section, const char* id, const char* def) {
  grid->SetCell(col, 0, Q(Lang(section, id, def)));
}


// Pixels per inch of the window's screen; the design value when unknown.
int WindowPpi() {
  const int ppi = Screens().PixelsPerInch();
  return ppi > 0 ? ppi : kDesignPpi;
}

// Scales base by ppi/96, then takes back the growth of its 88 px unscaled part, so that part stays
// 88 px. Example: base 700 at 120 PPI gives 875, minus (110 - 88) = 22, which is 853. At 96 PPI
// the result is 700.
int ScaledHeight(int base, int ppi) {
  int height = base * ppi / kDesignPpi;
  if (ppi != kDesignPpi) height -= kUnscaledHeight * ppi / kDesignPpi - kUnscaledHeight;
  return height;
}

}  // namespace

// ---------------------------------------------------------------- InitSettings

void Tform_XClient::InitSettings() {
  LogInfo("Begin InitSettings");

  // Items 0-4 are fixed sizes, 5 and 6 the two full-screen modes and 7 the custom size;
  // cb_DesktopsizeChange and TakeDesktopSide rely on these positions.
  cb_Desktopsize->clear();
  for (const char* size : {"640 x 480", "800 x 600", "1024 x 768", "1152 x 864", "1280 x 1024"})
    cb_Desktopsize->addItem(size);
  LangItem(cb_Desktopsize, "004", "00000230", "Full Screen - taskbar");
  LangItem(cb_Desktopsize, "004", "00000231", "Full Screen");
  LangItem(cb_Desktopsize, "004", "00000232", "Width x Height");
  // Item 6 is "Full Screen"; calling the change handler directly empties and locks the size edits
  // to match.
  cb_Desktopsize->setCurrentIndex(6);
  cb_DesktopsizeChange();

  cb_Colors->clear();
  LangItem(cb_Colors, "004", "00000240", "Low Color (256 Colors)");
  LangItem(cb_Colors, "004", "00000241", "High Color (15 bit)");
  LangItem(cb_Colors, "004", "00000242", "High Color (16 bit)");
  LangItem(cb_Colors, "004", "00000243", "Highest Color (24 bit)");
  LangItem(cb_Colors, "004", "00000244", "True Color (32 bit)");
  // Item 3: 24-bit colour.
  cb_Colors->setCurrentIndex(3);

  cbx_Sound->clear();
  LangItem(cbx_Sound, "004", "00000250", "Bring to this computer");
  LangItem(cbx_Sound, "004", "00000251", "Leave at server");
  LangItem(cbx_Sound, "004", "00000252", "Do not play");
  // Item 2: sound is not played.
  cbx_Sound->setCurrentIndex(2);
  cbx_WindowsKeys->clear();
  LangItem(cbx_WindowsKeys, "004", "00000260", "Apply Windows key to this computer");
  LangItem(cbx_WindowsKeys, "004", "00000261", "Apply Windows key to the server");
  LangItem(cbx_WindowsKeys, "004", "00000262", "Apply Windows key to the server, only when Full Screen");
  // Item 1: the Windows key goes to the server.
  cbx_WindowsKeys->setCurrentIndex(1);
  // Without a choice a session runs as with "Low" and leaves print files on
  // the server: the boxes show those items instead of nothing.
  if (cb_Performance->currentIndex() < 0 && cb_Performance->count() > 0) cb_Performance->setCurrentIndex(0);
  if (cbx_PSPDFPrinterFilesSelect->currentIndex() < 0 && cbx_PSPDFPrinterFilesSelect->count() > 0)
    cbx_PSPDFPrinterFilesSelect->setCurrentIndex(0);

  cb_ConnectDiskDrives->setChecked(false);
  cb_ConnectPrinters->setChecked(false);
  cb_DisplayConnectionBar->setChecked(true);
  Edit_UserName_Auth->setText(Q(GetLoginName()));

  // At the first show the discovery waits until the window is on screen.
  if (StartUpProbesDue)
    PrinterDiscoveryPending = true;
  else
    ShowLocalPrinters();

  LogInfo("End InitSettings");
}

void Tform_XClient::ShowLocalPrinters() {
  try {
    const PrinterDiscovery printers = StartUpPrinterDiscovery();
    LogInfo("printersX: " + std::to_string(printers.result));
    for (const std::string& line : printers.logLines) LogInfo(line);
    // Device and description pairs are logged only when both lists are non-empty and of the same
    // length.
    if (printers.devices.size() == printers.descriptions.size() && !printers.devices.empty()) {
      for (std::size_t i = 0; i < printers.devices.size(); ++i) {
        LogInfo("Printer Device[" + std::to_string(i) + "]: " + printers.devices[i]);
        LogInfo("   Description[" + std::to_string(i) + "]: " + printers.descriptions[i]);
      }
    }
    // Both printer combos get the discovered descriptions and item 0; on an empty list
    // setCurrentIndex(0) leaves them with no choice. Any exception empties both boxes and is
    // logged.
    for (QComboBox* box : {cbx_LocalPrinters, cbx_LocalPrinters1}) {
      box->clear();
      for (const std::string& d : printers.descriptions) box->addItem(Q(d));
      box->setCurrentIndex(0);
    }
  } catch (const std::exception& e) {
    cbx_LocalPrinters->clear();
    cbx_LocalPrinters1->clear();
    LogError(std::string("Can not handle Local Printers: ") + e.what());
  }
}

void Tform_XClient::LocalPrintersDiscovered() {
  // Acts only on a pending discovery; a second call finds the flag cleared and does nothing.
  if (!PrinterDiscoveryPending) return;
  PrinterDiscoveryPending = false;
  ShowLocalPrinters();
  // The connection file read meanwhile found the list empty: its printer is
  // chosen now, as reading it would have chosen it.
  if (!PreferredPrinterName.empty()) {
    // The preferred name is matched without regard to case, and both combos take the same item.
    const int item = FindItemNoCase(window_text::ComboItems(cbx_LocalPrinters), PreferredPrinterName);
    cbx_LocalPrinters->setCurrentIndex(item);
    cbx_LocalPrinters1->setCurrentIndex(item);
  }
}

// ---------------------------------------------------------------- monitors

void Tform_XClient::FillMonitorInfo() {
  try {
    const std::vector<MonitorInfo> monitors = Screens().Monitors();
    const int count = static_cast<int>(monitors.size());
    LogInfo("Begin Monitor information");
    LogInfo(" number of monitors: " + std::to_string(count));

    // A count outside 1-100 skips the grid and places the window at 100,100.
    if (count >= 1 && count <= 100) {
      // One grid row per monitor below the title row: 3 monitors give 4 rows.
      StringGrid_MonitorInfo->SetRowCount(count + 1);
      for (int i = 0; i < count; ++i) {
        const QRect& b = monitors[i].bounds;
        LogInfo(" monitor: " + std::to_string(i) + ": left.top: " + std::to_string(b.left()) + "." +
                std::to_string(b.top()) + " width.height: " + std::to_string(b.width()) + "." +
                std::to_string(b.height()));
        // MonitorLeft and MonitorTop only move down, so they keep the smallest left and top seen,
        // counted from their earlier values.
        if (b.left() < MonitorLeft) MonitorLeft = b.left();
        if (b.top() < MonitorTop) MonitorTop = b.top();
        const int values[5] = {i + 1, b.left(), b.top(), b.width(), b.height()};
        for (int c = 0; c < 5; ++c) StringGrid_MonitorInfo->SetCell(c, i + 1, QString::number(values[c]));
      }
      int under = Screens().MonitorUnderCursor();
      // A pointer that is off every listed monitor falls back to monitor 0.
      if (under < 0 || under >= count) under = 0;
      const QRect& m = monitors[under].bounds;
      // Centred horizontally on that monitor and 100 px below its top. Example: a monitor at left
      // 0, 1920 wide, and a window 400 wide give x = 760.
      move(m.left() + (m.width() - width()) / 2, m.top() + 100);
    } else {
      move(100, 100);
    }

    // The width is fixed at 460 px; the height stays as it is.
    resize(460, height());

    LogInfo(" Desktop Left: " + std::to_string(MonitorLeft));
    LogInfo(" Desktop Top : " + std::to_string(MonitorTop));

    // Spanning all monitors is offered only with two or more monitors of one size; comparing each
    // neighbouring pair is enough, since equality carries along the chain.
    if (count >= 2) {
      bool same = true;
      for (int i = 0; i + 1 < count; ++i)
        if (monitors[i].bounds.size() != monitors[i + 1].bounds.size()) same = false;
      if (same) {
        cb_FullScreenAllMonitors->setEnabled(true);
        LogInfo(" Multiple monitors of the same size: " + std::to_string(monitors[0].bounds.width()) + " x " +
                std::to_string(monitors[0].bounds.height()));
        const QRect desktop = Screens().VirtualScreen();
        LogInfo(" Desktopsize: " + std::to_string(desktop.width()) + " x " + std::to_string(desktop.height()));
      } else {
        cb_FullScreenAllMonitors->setEnabled(false);
        LogInfo(" Multiple monitors, different sizes");
      }
    } else {
      cb_FullScreenAllMonitors->setEnabled(false);
      LogInfo(" 1 Monitor");
    }
    LogInfo("End Monitor information");
  } catch (const std::exception& e) {
    // Any exception leaves the all-monitors option disabled.
    cb_FullScreenAllMonitors->setEnabled(false);
    LogError(std::string("End Monitor information: ") + e.what());
  }
}

// ---------------------------------------------------------------- language texts

void Tform_XClient::ApplyLanguageTexts() {
  label_AppName->setText(Q(cAppTitle()));
  // One walk over the window's widgets instead of one search per caption.
  QHash<QString, QWidget*> byName;
  // The first widget seen under a name is kept; later widgets with the same name are ignored.
  for (QWidget* w : findChildren<QWidget*>())
    if (!byName.contains(w->objectName())) byName.insert(w->objectName(), w);
  // Each caption names a widget, and captions without a match are skipped. Tab pages get tab text,
  // and labels, buttons and group boxes get their text or title. Each uses its current text as the
  // default, and other widget kinds are left alone.
  for (const LanguageCaption& c : LanguageCaptions()) {
    QWidget* w = byName.value(QString::fromLatin1(c.component));
    if (w == nullptr) continue;
    if (const int tab = PageControl_jol->indexOf(w); tab >= 0)
      PageControl_jol->setTabText(tab, Q(Lang(c.section, c.id, S(PageControl_jol->tabText(tab)))));
    else if (auto* label = qobject_cast<QLabel*>(w))
      label->setText(Q(Lang(c.section, c.id, S(label->text()))));
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
      button->setText(Q(Lang(c.section, c.id, S(button->text()))));
    else if (auto* group = qobject_cast<QGroupBox*>(w))
      group->setTitle(Q(Lang(c.section, c.id, S(group->title()))));
  }

  // A refill keeps the choice, "none" included (the box would take item 0).
  const int printFileChoice = cbx_PSPDFPrinterFilesSelect->currentIndex();
  cbx_PSPDFPrinterFilesSelect->clear();
  LangItem(cbx_PSPDFPrinterFilesSelect, "004", "00000270", "Leave print files on the Server");
  LangItem(cbx_PSPDFPrinterFilesSelect, "004", "00000271", "Copy print files to this Client");
  LangItem(cbx_PSPDFPrinterFilesSelect, "004", "00000272", "Move print files to this Client");
  LangItem(cbx_PSPDFPrinterFilesSelect, "004", "00000273", "Print print files on this Client");
  cbx_PSPDFPrinterFilesSelect->setCurrentIndex(printFileChoice);

  const int performanceChoice = cb_Performance->currentIndex();
  cb_Performance->clear();
  LangItem(cb_Performance, "004", "00000064", "Low");
  LangItem(cb_Performance, "004", "00000065", "Average");
  LangItem(cb_Performance, "004", "00000066", "Maximum");
  // The performance choice is kept across its refill in the same way.
  cb_Performance->setCurrentIndex(performanceChoice);

  // The farm grid is reset to the title row plus one row and widened to at least 5 columns for the
  // titles below.
  StringGrid_Servers_FarmInfo->SetRowCount(2);
  if (StringGrid_Servers_FarmInfo->ColCount() < 5) StringGrid_Servers_FarmInfo->SetColCount(5);
  LangTitle(StringGrid_Servers_FarmInfo, 0, "004", "00000105", "Server");
  LangTitle(StringGrid_Servers_FarmInfo, 1, "004", "00000106", "IP Address");
  LangTitle(StringGrid_Servers_FarmInfo, 2, "004", "00000107", "RDP Port");
  LangTitle(StringGrid_Servers_FarmInfo, 3, "004", "00000109", "Velox Port");
  LangTitle(StringGrid_Servers_FarmInfo, 4, "004", "00000108", "Load balancing Port");

  st_UpdateVersion->setText(Q(std::string("This version: ") + kDottedVersion + "\n" + "build: " + kBuildDate));

  // The four certificate grids share the serial and validity titles; only the first column's name
  // differs between server and client grids.
  const struct {
    KxStringGrid* grid;
    const char* nameId;
    const char* nameDefault;
  } certGrids[] = {
      {strg_SSL_ServerCertsUsed, "00000649", "Server Name"},
      {strg_SSL_ServerCertsNotUsed, "00000649", "Server Name"},
      {strg_SSL_ClientCertsUsed, "00000642", "Client Name"},
      {strg_SSL_ClientCertsNotUsed, "00000642", "Client Name"},
  };
  for (const auto& g : certGrids) {
    g.grid->SetRowCount(2);
    g.grid->SetColCount(4);
    LangTitle(g.grid, 0, "002", g.nameId, g.nameDefault);
    LangTitle(g.grid, 1, "002", "00000643", "Serial");
    LangTitle(g.grid, 2, "002", "00000644", "Valid After (UTC)");
    LangTitle(g.grid, 3, "002", "00000645", "Valid Until (UTC)");
  }

  StringGrid_MonitorInfo->SetColCount(5);
  // The monitor grid is reset to the title row plus one row; FillMonitorInfo sets one row per
  // monitor when it runs.
  StringGrid_MonitorInfo->SetRowCount(2);
  LangTitle(StringGrid_MonitorInfo, 0, "004", "00000500", "Monitor");
  LangTitle(StringGrid_MonitorInfo, 1, "002", "00000146", "Left");
  LangTitle(StringGrid_MonitorInfo, 2, "002", "00000147", "Top");
  LangTitle(StringGrid_MonitorInfo, 3, "002", "00000148", "Width");
  LangTitle(StringGrid_MonitorInfo, 4, "002", "00000149", "Height");
}

// ---------------------------------------------------------------- desktop size

void Tform_XClient::cb_DesktopsizeChange() {
  static const uint16_t kPresets[5][2] = {{640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}};
  const int item = cb_Desktopsize->currentIndex();
  // The full-screen items (5 and 6) empty the size edits.
  if (item == 5 || item == 6) {
    edit_Desktopsize_width->clear();
    edit_Desktopsize_height->clear();
  } else {
    // Items 0-4 take their preset, so item 2 sets 1024 x 768. Item 7 or no choice (-1) shows the
    // current DesktopWidth and DesktopHeight unchanged.
    if (item >= 0 && item <= 4) {
      DesktopWidth = kPresets[item][0];
      DesktopHeight = kPresets[item][1];
    }
    edit_Desktopsize_width->setText(QString::number(DesktopWidth));
    edit_Desktopsize_height->setText(QString::number(DesktopHeight));
  }
  // Only the custom item 7 lets the user edit the sides.
  const bool custom = item == 7;
  edit_Desktopsize_width->setEnabled(custom);
  edit_Desktopsize_height->setEnabled(custom);
}

namespace {

// A custom side typed into a size edit: a number from 0 to 20480 is taken;
// anything else puts back the fallback (or empties the edit for full screen).
void TakeDesktopSide(QLineEdit* edit, int item, uint16_t& side, uint16_t fallback) {
  const std::string text = S(edit->text());
  // An empty edit is left as is, so the clearing done for full screen does not trigger the
  // fallback.
  if (text.empty()) return;
  const auto number = window_text::ParseDecimal(text);
  // Non-numbers, negatives and values above 20480 are rejected. Example: "30000" in the width edit
  // with item 7 puts back 1024 and stores it. With item 6 the edit is emptied and DesktopWidth is
  // kept.
  if (!number || *number < 0 || *number > kMaxDesktopSide) {
    if (item == 5 || item == 6) {
      edit->clear();
    } else {
      edit->setText(QString::number(fallback));
      side = fallback;
    }
    return;
  }
  side = static_cast<uint16_t>(*number);
}

}  // namespace

void Tform_XClient::edit_Desktopsize_widthChange() {
  // The width falls back to 1024.
  TakeDesktopSide(edit_Desktopsize_width, cb_Desktopsize->currentIndex(), DesktopWidth, 1024);
}

void Tform_XClient::edit_Desktopsize_heightChange() {
  // The height falls back to 800.
  TakeDesktopSide(edit_Desktopsize_height, cb_Desktopsize->currentIndex(), DesktopHeight, 800);
}

// ---------------------------------------------------------------- check-box rules

void Tform_XClient::cb_DoVeloxClick() {
  const bool velox = cb_DoVelox->isChecked();
  cbx_PSPDFPrinterFilesSelect->setEnabled(velox);
  // The Velox tab follows the check box only while not all tabs are shown.
  if (!AllTabsShown) ShowTab(TabSheet_Velox, velox);
}

void Tform_XClient::cb_DoSSLGatewayClick() {
  // With load balancing on and SSL off, the domain and host fields are hidden, the
  // preferred-server panel is shown, the refresh timer runs and the other-farm button is shown.
  // Turning SSL on then shows the host field, hides that panel and stops the timer.
  const bool lb = cb_DoLoadBalancing->isChecked();
  const bool ssl = cb_DoSSLGateway->isChecked();

  // 1.
  if (ssl) {
    Timer_RefreshServerList->SetEnabled(false);
    bn_GetList->setEnabled(false);
    panel_AskFirstTime->hide();
    Panel_UserPswDomain->show();
    bn_OtherFarm_Auth->hide();
    for (QLabel* busy : image_busy) busy->hide();
    images_error->hide();
    Panel_PreferredServerDomain_Auth->hide();
    // With SSL, Velox is checked and locked, and cb_DoVeloxClick is called so the print-job combo
    // and the Velox tab follow at once.
    cb_DoVelox->setChecked(true);
    cb_DoVeloxClick();
    cb_DoVelox->setEnabled(false);
  } else {
    cb_DoVelox->setEnabled(true);
  }
  // 2.
  cbx_SelectCert->setEnabled(ssl);
  // With exactly one certificate listed, that one is selected.
  if (ssl && cbx_SelectCert->count() == 1) cbx_SelectCert->setCurrentIndex(0);
  // 3.
  Edit_Domain_Auth->setVisible(!lb);
  Label_Domain_Auth->setVisible(!lb);
  Edit_Host_Auth->setVisible(!lb || ssl);
  Label_Host_Auth->setVisible(!lb || ssl);
  Panel_PreferredServerDomain_Auth->setVisible(lb && !ssl);
  // 4.
  const bool refresh = lb && !ssl;
  // Step 1 stopped the timer for SSL; here it is left running only for load balancing without SSL.
  Timer_RefreshServerList->SetEnabled(refresh);
  bn_GetList->setEnabled(lb);
  if (!refresh) {
    for (QLabel* busy : image_busy) busy->hide();
    images_error->hide();
  } else {
    Timer_RefreshServerList->SetTag(3);  // asks the timer for a list refresh
  }
  // 5.
  cb_DoAskLoadBalancingHostname->setEnabled(refresh);
  bn_OtherFarm_Auth->setVisible(refresh);
  if (!refresh) {
    panel_AskFirstTime->hide();
    Panel_UserPswDomain->show();
  }
}

// The printer choice on this tab is usable only while printers are connected.
void Tform_XClient::cb_ConnectPrintersClick() { cbx_LocalPrinters1->setEnabled(cb_ConnectPrinters->isChecked()); }

void Tform_XClient::cbx_PSPDFPrinterFilesSelectChange() {
  // Has its own flag so a change that comes back from the printer dialog is not sent to it again.
  if (g_printJobChoiceBusy) return;
  g_printJobChoiceBusy = true;
  SetPrinterDialogPrintJobChoice(cbx_PSPDFPrinterFilesSelect->currentIndex());
  g_printJobChoiceBusy = false;
}

// The keyboard list depends on the chosen engine, so it is refilled.
void Tform_XClient::cb_RDPbinaryChange() { FillKeyboardLayouts(); }

// ---------------------------------------------------------------- SSL splitters

namespace {

// A size is accepted only above 120 px and below what the page leaves after 120 px, the list and
// button panels and the handle. Example: page 600, panels 100 and 40, handle 5 give a limit of
// 335, so 121 to 334 are allowed.
bool SplitterSizeAllowed(int newSize, QWidget* page, QWidget* listPanel, QWidget* buttonPanel, QSplitter* splitter) {
  const int limit = page->contentsRect().height() - 120 - listPanel->height() - buttonPanel->height() -
                    splitter->handleWidth();
  return newSize > 120 && newSize < limit;
}

}  // namespace

bool Tform_XClient::splitter_SSL_UseServerCertCanResize(int newSize) const {
  return SplitterSizeAllowed(newSize, TabSheet_subSSL_Server, pn_SSL_UseServerCert, pn_SSL_DeleteNotUseServerCert,
                             splitter_SSL_UseServerCert);
}

bool Tform_XClient::splitter_SSL_UseClientCertCanResize(int newSize) const {
  return SplitterSizeAllowed(newSize, TabSheet_subSSL_Client, pn_SSL_UseClientCert, pn_SSL_DeleteNotUseClientCert,
                             splitter_SSL_UseClientCert);
}

// ---------------------------------------------------------------- window heights

int Tform_XClient::GetCompactFormHeight() const {
  int base = kCompactBaseHeight;
  // With multiple-connection use, the folder panel's height is added before scaling.
  if (rb_MultipleConnectionUsage->isChecked()) base += pn_cmbx_FolderMultipleConnectionsRDPFiles->height();
  return ScaledHeight(base, WindowPpi());
}

int Tform_XClient::GetFullFormHeight() const { return ScaledHeight(kFullBaseHeight, WindowPpi()); }

// ---- keyboard combo

void Tform_XClient::FillKeyboardLayouts() {
  int engine = cb_RDPbinary->currentIndex();
  // Only 0 and 1 are known engines; any other index, -1 included, resets the combo to 0.
  if (engine != 0 && engine != 1) {
    cb_RDPbinary->setCurrentIndex(0);
    engine = 0;
  }
  // The layout list comes from the engine and the rdesktop keymap folder; item 0 is chosen after
  // each fill.
  const std::vector<std::string> items = KeyboardLayoutItems(engine, RdesktopKeymapFolder, MainLogFile());
  QStringList list;
  list.reserve(static_cast<qsizetype>(items.size()));
  for (const std::string& item : items) list.push_back(QString::fromStdString(item));
  cbx_KeyboardLayout->clear();
  cbx_KeyboardLayout->addItems(list);
  cbx_KeyboardLayout->setCurrentIndex(0);
}

void Tform_XClient::PrepareKeymapFolderCheck() {
  KeymapFolderChecks checks = KeymapChecks();
  if (!checks.isRdesktopKeymapsFolder && !checks.isFreerdpKeymapsFolder) return;  // nothing to test
  // The check is not started here. A closure holding copies of the current folders is stored for
  // StartStartUpProbes, and KeymapCheckPending stays set until KeymapFoldersChecked clears it.
  KeymapCheckPending = true;
  keymapCheckStart_ = [this, rdesktop = RdesktopKeymapFolder, xfreerdp = XfreerdpKeymapFolder,
                       checks = std::move(checks)] {
    keymapCheck_.Start(rdesktop, xfreerdp, checks,
                       [this](const std::string& rdesktopFolder, const std::string& xfreerdpFolder) {
                         // Posted to the window's thread; dropped if the window is gone by then.
                         QMetaObject::invokeMethod(
                             this, [this, rdesktopFolder, xfreerdpFolder] {
                               KeymapFoldersChecked(rdesktopFolder, xfreerdpFolder);
                             },
                             Qt::QueuedConnection);
                       });
  };
}

void Tform_XClient::StartStartUpProbes() {
  if (!StartUpProbesDue) return;
  // The flag is cleared first, so the probes start at most once.
  StartUpProbesDue = false;
  if (keymapCheckStart_) {
    // The closure is moved out and the member emptied before the call, so the check is started
    // only once.
    std::function<void()> start = std::move(keymapCheckStart_);
    keymapCheckStart_ = nullptr;
    start();
  }
  // Printer discovery runs only if InitSettings deferred it.
  if (PrinterDiscoveryPending)
    StartPrinterDiscovery([this] {
      // Posted to the window's thread; the window waits for this worker before it goes.
      QMetaObject::invokeMethod(this, [this] { LocalPrintersDiscovered(); }, Qt::QueuedConnection);
    });
}

void Tform_XClient::KeymapFoldersChecked(const std::string& rdesktopFolder, const std::string& xfreerdpFolder) {
  KeymapCheckPending = false;
  // Only the rdesktop folder decides whether the folders changed.
  const bool changed = rdesktopFolder != RdesktopKeymapFolder;
  RdesktopKeymapFolder = rdesktopFolder;
  XfreerdpKeymapFolder = xfreerdpFolder;
  std::string wanted;
  // The awaited layout is taken and the member emptied in one swap.
  wanted.swap(KeyboardLayoutAwaited);
  // Before the first show the list is filled there, from these folders.
  if (!FirstShowDone || (!changed && wanted.empty())) return;
  // Without an awaited layout, the current selection is looked up again after the refill; if it is
  // not found, item 0 stays.
  if (wanted.empty()) wanted = cbx_KeyboardLayout->currentText().toStdString();
  FillKeyboardLayouts();
  const int item = cbx_KeyboardLayout->findText(QString::fromStdString(wanted), Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (item >= 0) cbx_KeyboardLayout->setCurrentIndex(item);
}

void Tform_XClient::WaitForStartUpProbes() {
  // Starts the probes if they have not started yet.
  StartStartUpProbes();
  if (KeymapCheckPending) LogInfo("Connect waits for the keymap folder search");
  if (PrinterDiscoveryPending) LogInfo("Connect waits for the printer discovery");
  // Waits in 20 ms steps while events are processed, until both probes report back, the window's
  // cleanup is done, the auto-close timer runs or the application terminates.
  while ((KeymapCheckPending || PrinterDiscoveryPending) && !CloseCleanupDone && !Timer_AutoClose->Enabled() &&
         !ApplicationTerminating())
    ProcessMessagesAndSleep(20);
}
