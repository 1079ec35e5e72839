#pragma once
// The "Select Client Printer" dialog: the user picks the local printer and
// what happens with the server's print jobs; Apply hands the client's
// option mask to the running tunnel. Shown by the work timer when the server
// asks for it, never modal. Its combo boxes stay in step with the main
// window's cbx_LocalPrinters, cbx_LocalPrinters1 and cbx_PSPDFPrinterFilesSelect.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include "velox/handoff.h"  // SetPendingOptionMask

class Tform_XClient;

// Items of cbx_PSPDFPrinterFilesSelect, in this order.
enum PrintJobMode : int {
  pjmLeaveOnServer = 0,   // "Leave print files on the Server"
  pjmCopyToClient = 1,    // "Copy print files to this Client"
  pjmMoveToClient = 2,    // "Move print files to this Client"
  pjmPrintOnClient = 3,   // "Print print files on this Client"
};


class Tform_SelectClientPrinter : public QWidget {
  Q_OBJECT
 public:
  // Creates the dialog, fills it (printer discovery included) and shows it.
  explicit Tform_SelectClientPrinter(QWidget* parent = nullptr);
  ~Tform_SelectClientPrinter() override;

  void FormCreate();
  void FormShow();
  void cbx_LocalPrintersChange();
  void cbx_PSPDFPrinterFilesSelectChange();
  void bn_ApplyPrinterClick();

  // Set once the dialog has been shown.
  bool Shown() const { return shown_; }

  QLabel* image_printer = nullptr;
  QLabel* Label_Velox_Printers = nullptr;
  QComboBox* cbx_LocalPrinters = nullptr;
  QLabel* Label_Velox_WhatToDoWithPrintjobs = nullptr;
  QComboBox* cbx_PSPDFPrinterFilesSelect = nullptr;
  QPushButton* bn_ApplyPrinter = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void ApplyLanguageTexts();
  void PlaceOnPointerMonitor();

  bool shown_ = false;
};

// The dialog while it exists, else null.
extern Tform_SelectClientPrinter* form_SelectClientPrinter;

// The option mask Apply stores: the connect road's VeloxOptionMask unless
// another builder was installed (tests).
uint64_t SelectPrinterOptionMask(Tform_XClient& window);
void SetSelectPrinterOptionMaskSource(std::function<uint64_t(Tform_XClient&)> source);

// The main window's print-job choice changed: the open dialog follows.
void SetPrinterDialogPrintJobChoice(int index);

// The settings tab's first show discovers the printers with lpstat (called
// while the program initialises its modules).
void InstallPrinterDiscovery();
