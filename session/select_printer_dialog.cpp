/*
 * Runs the non-modal printer dialog and keeps its two combo boxes in step with the main window's
 * printer and print-job choices. ShowPrinterDialog frees any earlier dialog and creates a new one.
 * The constructor builds the widgets, runs FormCreate and then shows the dialog. FormCreate runs
 * printer discovery and puts the same description list into the dialog and both main-window
 * printer combos, so all three share item indices. Change handlers on either side copy the index
 * across, each guarded by a file-level flag so the copy does not echo back. Apply stores the
 * option mask and closes the dialog.
 */
#include "session/select_printer_dialog.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QStyle>
#include <QVBoxLayout>
#include <exception>
#include <string>
#include <vector>

#include "foundation/langpack.h"
#include "foundation/log.h"
#include "session/connect_road.h"
#include "session/gui/app.h"
#include "session/gui/events.h"
#include "session/gui/screen.h"
#include "session/main_window.h"
#include "session/core/printers.h"
#include "session/window_services.h"
#include "session/gui/text.h"

// Set by ShowPrinterDialog and cleared by closeEvent, the destructor and ClosePrinterDialog, so
// the handlers below reach only a dialog that has not begun closing.
Tform_SelectClientPrinter* form_SelectClientPrinter = nullptr;

namespace {

// Re-entrancy guards of the dialog's two change handlers and of the main
// window's printer handler: setting a combo here must not echo back.
bool g_dialogPrintersBusy = false;
bool g_dialogPrintJobsBusy = false;
bool g_mainPrintersBusy = false;

// Sets the flag for the lifetime of a scope and clears it on every exit, early returns included;
// it clears rather than restoring the old value, so callers test the flag before making one.
class GuardFlag {
 public:
  explicit GuardFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~GuardFlag() { flag_ = false; }

 private:
  bool& flag_;
};

using window_text::Q;
using window_text::S;

// A function-local static holding the installed mask builder; it stays empty until
// SetSelectPrinterOptionMaskSource stores one.
std::function<uint64_t(Tform_XClient&)>& MaskSource() {
  static std::function<uint64_t(Tform_XClient&)> source;
  return source;
}

QStringList ToQStrings(const std::vector<std::string>& items) {
  QStringList out;
  for (const std::string& s : items) out << Q(s);
  return out;
}

}  // namespace

// An installed builder is used; an empty one falls back to VeloxOptionMask.
uint64_t SelectPrinterOptionMask(Tform_XClient& window) {
  return MaskSource() ? MaskSource()(window) : VeloxOptionMask(window);
}

// Passing an empty function restores VeloxOptionMask as the source.
void SetSelectPrinterOptionMaskSource(std::function<uint64_t(Tform_XClient&)> source) {
  MaskSource() = std::move(source);
}

// ---- the dialog ------------------------------------------------------------------

Tform_SelectClientPrinter::Tform_SelectClientPrinter(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("form_SelectClientPrinter");
  setWindowTitle("Select Client Printer");
  // Closing this window does not count toward quitting the application when it is the last one
  // shown.
  setAttribute(Qt::WA_QuitOnClose, false);

  image_printer = new QLabel(this);
  image_printer->setObjectName("image_printer");
  QIcon icon = QIcon::fromTheme("printer");
  // Themes without a printer icon get the style's computer icon, so the label still shows a
  // picture.
  if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
  image_printer->setPixmap(icon.pixmap(48, 48));

  Label_Velox_Printers = new QLabel("Local Printers:", this);
  Label_Velox_Printers->setObjectName("Label_Velox_Printers");
  Label_Velox_Printers->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  cbx_LocalPrinters = new QComboBox(this);
  cbx_LocalPrinters->setObjectName("cbx_LocalPrinters");
  Label_Velox_WhatToDoWithPrintjobs = new QLabel("What to do with Printjobs:", this);
  Label_Velox_WhatToDoWithPrintjobs->setObjectName("Label_Velox_WhatToDoWithPrintjobs");
  Label_Velox_WhatToDoWithPrintjobs->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  cbx_PSPDFPrinterFilesSelect = new QComboBox(this);
  cbx_PSPDFPrinterFilesSelect->setObjectName("cbx_PSPDFPrinterFilesSelect");
  bn_ApplyPrinter = new QPushButton("OK", this);
  bn_ApplyPrinter->setObjectName("bn_ApplyPrinter");

  auto* form = new QFormLayout;
  form->addRow(Label_Velox_Printers, cbx_LocalPrinters);
  form->addRow(Label_Velox_WhatToDoWithPrintjobs, cbx_PSPDFPrinterFilesSelect);
  auto* top = new QHBoxLayout;
  top->addWidget(image_printer, 0, Qt::AlignTop);
  top->addLayout(form, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(bn_ApplyPrinter);
  auto* root = new QVBoxLayout(this);
  root->addLayout(top);
  root->addLayout(buttons);

  // The choices follow each other whoever changes them; the guards stop the echo.
  ConnectComboChange(cbx_LocalPrinters, this, [this] { cbx_LocalPrintersChange(); });
  ConnectComboChange(cbx_PSPDFPrinterFilesSelect, this, [this] { cbx_PSPDFPrinterFilesSelectChange(); });
  connect(bn_ApplyPrinter, &QPushButton::clicked, this, [this] { bn_ApplyPrinterClick(); });

  // FormCreate runs before show, so the window appears already filled and placed; show then raises
  // showEvent, which sets shown_.
  FormCreate();
  show();
}

Tform_SelectClientPrinter::~Tform_SelectClientPrinter() {
  if (form_SelectClientPrinter == this) form_SelectClientPrinter = nullptr;
}

// Labels pass their current text as the default, so a missing language entry leaves them
// unchanged. The print-job combo is rebuilt with its four items in PrintJobMode order, which lets
// its index be copied to and from the main window's combo.
void Tform_SelectClientPrinter::ApplyLanguageTexts() {
  Label_Velox_Printers->setText(Q(GetLangText("004", "00000275", S(Label_Velox_Printers->text()))));
  Label_Velox_WhatToDoWithPrintjobs->setText(
      Q(GetLangText("004", "00000274", S(Label_Velox_WhatToDoWithPrintjobs->text()))));
  cbx_PSPDFPrinterFilesSelect->clear();
  cbx_PSPDFPrinterFilesSelect->addItem(Q(GetLangText("004", "00000270", "Leave print files on the Server")));
  cbx_PSPDFPrinterFilesSelect->addItem(Q(GetLangText("004", "00000271", "Copy print files to this Client")));
  cbx_PSPDFPrinterFilesSelect->addItem(Q(GetLangText("004", "00000272", "Move print files to this Client")));
  cbx_PSPDFPrinterFilesSelect->addItem(Q(GetLangText("004", "00000273", "Print print files on this Client")));
}

void Tform_SelectClientPrinter::FormCreate() {
  shown_ = false;
  ApplyLanguageTexts();
  Tform_XClient* main = form_XClient;
  if (main) setFont(main->font());

  // GetPrinters runs the discovery; PrinterLogLines, PrinterDevices and PrinterDescriptions then
  // read what it found.
  const int result = GetPrinters();
  LogInfo("printersX: " + std::to_string(result));
  std::string logText;
  for (const std::string& line : PrinterLogLines()) AppendMsgLine(logText, line);
  if (!logText.empty()) LogInfo(logText);
  const std::vector<std::string> devices = PrinterDevices();
  const std::vector<std::string> descriptions = PrinterDescriptions();
  // Device and description pairs are logged only when both lists are non-empty and of equal
  // length.
  if (!devices.empty() && devices.size() == descriptions.size()) {
    for (size_t i = 0; i < devices.size(); ++i) {
      LogInfo("Printer Device[" + std::to_string(i) + "]: " + devices[i]);
      LogInfo("   Description[" + std::to_string(i) + "]: " + descriptions[i]);
    }
  }

  try {
    const QStringList items = ToQStrings(descriptions);
    cbx_LocalPrinters->clear();
    cbx_LocalPrinters->addItems(items);
    // The main window's choice by its text; gone from the list: no choice.
    cbx_LocalPrinters->setCurrentIndex(main ? cbx_LocalPrinters->findText(main->cbx_LocalPrinters->currentText(),
                                                                          Qt::MatchExactly)
                                            : -1);
    // The main window's two printer combos are refilled with the same descriptions and given the
    // dialog's index. Example: if "Office" was chosen there and is item 2 of the new list, all
    // three combos show item 2. If it is gone from the list, all three show no choice (-1).
    if (main) {
      const int index = cbx_LocalPrinters->currentIndex();
      for (QComboBox* combo : {main->cbx_LocalPrinters, main->cbx_LocalPrinters1}) {
        combo->clear();
        combo->addItems(items);
        combo->setCurrentIndex(index);
      }
    }
  } catch (const std::exception& e) {
    cbx_LocalPrinters->clear();
    LogError(std::string("Can not handle Local Printers: ") + e.what());
  }

  try {
    // Both print-job combos hold the same four items, so the index copies directly; any exception
    // is swallowed and the dialog keeps its current choice.
    if (main) cbx_PSPDFPrinterFilesSelect->setCurrentIndex(main->cbx_PSPDFPrinterFilesSelect->currentIndex());
  } catch (...) {
  }

  PlaceOnPointerMonitor();
}

// The dialog goes 50 px right of and below the top-left corner of the monitor under the pointer;
// with no such monitor it stays where it is.
void Tform_SelectClientPrinter::PlaceOnPointerMonitor() {
  const ScreenInfo& screens = Screens();
  const int i = screens.MonitorUnderCursor();
  const std::vector<MonitorInfo> monitors = screens.Monitors();
  if (i < 0 || static_cast<size_t>(i) >= monitors.size()) return;
  move(monitors[static_cast<size_t>(i)].bounds.topLeft() + QPoint(50, 50));
}

void Tform_SelectClientPrinter::FormShow() { shown_ = true; }

void Tform_SelectClientPrinter::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void Tform_SelectClientPrinter::closeEvent(QCloseEvent* event) {
  // Closing frees the dialog.
  setAttribute(Qt::WA_DeleteOnClose, true);
  // The global is cleared here, before the deferred delete, so ShowPrinterDialog and the main
  // window's handlers stop reaching this dialog.
  if (form_SelectClientPrinter == this) form_SelectClientPrinter = nullptr;
  QWidget::closeEvent(event);
}

void Tform_SelectClientPrinter::cbx_LocalPrintersChange() {
  // The guard stops re-entry while the main window's combos change in turn.
  if (g_dialogPrintersBusy) return;
  GuardFlag guard(g_dialogPrintersBusy);
  Tform_XClient* main = form_XClient;
  if (!main) return;
  const int index = cbx_LocalPrinters->currentIndex();
  // The index is forwarded only when the main combo has that many items; -1 passes too and leaves
  // both main combos without a choice.
  if (index < main->cbx_LocalPrinters->count()) {
    main->cbx_LocalPrinters->setCurrentIndex(index);
    main->cbx_LocalPrinters1->setCurrentIndex(index);
  }
}

void Tform_SelectClientPrinter::cbx_PSPDFPrinterFilesSelectChange() {
  if (g_dialogPrintJobsBusy) return;
  GuardFlag guard(g_dialogPrintJobsBusy);
  Tform_XClient* main = form_XClient;
  if (!main) return;
  // The indices match because both combos list the same four print-job modes.
  main->cbx_PSPDFPrinterFilesSelect->setCurrentIndex(cbx_PSPDFPrinterFilesSelect->currentIndex());
}

void Tform_SelectClientPrinter::bn_ApplyPrinterClick() {
  // With no main window nothing is stored, but the dialog still closes.
  if (Tform_XClient* main = form_XClient) {
    // The mask first, then the flag: a pump that sees the flag reads the new mask.
    SetPendingOptionMask(static_cast<int64_t>(SelectPrinterOptionMask(*main)));
  }
  close();
}

// ---- the main window's side ----------------------------------------------------------

void Tform_XClient::ShowPrinterDialog() {
  // Any earlier dialog is freed first, so at most one exists; the new one shows itself from its
  // constructor.
  ClosePrinterDialog();
  try {
    LogInfo("Show Printer Dialog");
    form_SelectClientPrinter = new Tform_SelectClientPrinter(this);
  } catch (const std::exception& e) {
    LogError(std::string("Excp: Can not show PrinterDialog: ") + e.what());
  }
}

void Tform_XClient::ClosePrinterDialog() {
  try {
    if (form_SelectClientPrinter) {
      LogInfo("Close Printer Dialog");
      Tform_SelectClientPrinter* dialog = form_SelectClientPrinter;
      // The global is cleared before the delete, so the destructor and any handler run during
      // deletion see no dialog.
      form_SelectClientPrinter = nullptr;
      delete dialog;
    }
  } catch (const std::exception& e) {
    LogError(std::string("Excp: Close PrinterDialog: ") + e.what());
  }
}

void Tform_XClient::cbx_LocalPrintersChange() {
  if (g_mainPrintersBusy) return;
  GuardFlag guard(g_mainPrintersBusy);
  // Keeps cbx_LocalPrinters1 on the same index and moves the open dialog to the item with the same
  // text (exact match, -1 when absent); the flag stops re-entry while those combos change.
  const int index = cbx_LocalPrinters->currentIndex();
  if (cbx_LocalPrinters1->currentIndex() != index) cbx_LocalPrinters1->setCurrentIndex(index);
  if (form_SelectClientPrinter && index >= 0 && index < cbx_LocalPrinters->count()) {
    QComboBox* combo = form_SelectClientPrinter->cbx_LocalPrinters;
    combo->setCurrentIndex(combo->findText(cbx_LocalPrinters->itemText(index), Qt::MatchExactly));
  }
  ProcessMessages();
}

// ---- the settings tab's side ---------------------------------------------------------------

void SetPrinterDialogPrintJobChoice(int index) {
  // Shares the flag of the dialog's own print-job handler, so setting the dialog's combo here does
  // not send the index back to the main window.
  if (!form_SelectClientPrinter || g_dialogPrintJobsBusy) return;
  GuardFlag guard(g_dialogPrintJobsBusy);
  form_SelectClientPrinter->cbx_PSPDFPrinterFilesSelect->setCurrentIndex(index);
}

void InstallPrinterDiscovery() { SetPrinterDiscovery(DiscoverPrinters); }
