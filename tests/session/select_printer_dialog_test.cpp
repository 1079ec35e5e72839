/*
 * Tests the printer dialog that the main window opens, using fake lpstat scripts in place of the
 * real print scheduler. ShowPrinterDialog builds the dialog, stores it in the global
 * form_SelectClientPrinter, parents it to the window, and refills the window's two printer combos
 * from the discovered list. The saved choice is matched against that list by text. The dialog and
 * the window keep their printer and print-job choices in step in both directions. Apply stores an
 * option mask for the tunnels and closes the dialog; closing clears the global at once and frees
 * the widget through a deferred delete.
 */
#include "session/select_printer_dialog.h"

#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "foundation/environment.h"
#include "session/core/printers.h"
#include "window_fixture.h"

namespace {

// KX_FAKE_PROGRAMS_DIR is a build-time directory of scripts that print canned scheduler output,
// either a printer listing or a "no scheduler" answer.
std::string FakeProgram(const std::string& name) { return std::string(KX_FAKE_PROGRAMS_DIR) + "/" + name; }

class SelectPrinterDialogTest : public kxtest::WindowFixture {
 protected:
  // HOME points into the fixture's temporary directory, so connection files the window reads or
  // writes land there. Every test starts with the printer-listing script, and a test that needs no
  // printers swaps the script before it builds the window.
  void SetUp() override {
    WindowFixture::SetUp();
    SetEnvSnapshotTextForTests("HOME='" + home_.path() + "'\nPATH='/usr/bin:/bin'\n");
    SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
  }
  // The dialog is closed before the window fixture tears down. This clears
  // form_SelectClientPrinter, so no test leaves a dialog behind for the next one.
  void TearDown() override {
    if (window_) window_->ClosePrinterDialog();
    WindowFixture::TearDown();
  }
  // The main window with printers in its combos and the four print-job choices.
  Tform_XClient& MakeMain(const QStringList& printers, int printer, int printJobs) {
    // form_XClient must point at this window because the dialog's handlers reach the main window
    // through it. The four placeholder print-job items only carry an index; the dialog shows its
    // own texts for the same index.
    Tform_XClient& w = Make();
    form_XClient = &w;
    for (QComboBox* c : {w.cbx_LocalPrinters, w.cbx_LocalPrinters1}) {
      c->clear();
      c->addItems(printers);
      c->setCurrentIndex(printer);
    }
    w.cbx_PSPDFPrinterFilesSelect->clear();
    w.cbx_PSPDFPrinterFilesSelect->addItems({"leave", "copy", "move", "print"});
    w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(printJobs);
    return w;
  }
  // Collects the item texts in order, so a whole combo can be compared with one QStringList.
  static QStringList Items(const QComboBox* c) {
    QStringList items;
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
    return items;
  }
};

// The window starts on "Office Laser 1" at index 1. Discovery lists it first, so the choice is
// found by its text at index 0, and both window combos are replaced by the discovered order.
TEST_F(SelectPrinterDialogTest, ShowsDiscoveredPrintersAndKeepsTheChosenOne) {
  Tform_XClient& w = MakeMain({"lab-2", "Office Laser 1"}, 1, 2);
  w.ShowPrinterDialog();
  Tform_SelectClientPrinter* d = form_SelectClientPrinter;
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(d->Shown());
  EXPECT_EQ(d->windowTitle(), "Select Client Printer");
  EXPECT_EQ(d->parentWidget(), &w);
  EXPECT_EQ(d->pos(), QPoint(50, 50));

  const QStringList discovered{"Office Laser 1", "lab-2", "Odd One"};
  EXPECT_EQ(Items(d->cbx_LocalPrinters), discovered);
  EXPECT_EQ(d->cbx_LocalPrinters->currentIndex(), 0);
  EXPECT_EQ(Items(w.cbx_LocalPrinters), discovered);
  EXPECT_EQ(Items(w.cbx_LocalPrinters1), discovered);
  EXPECT_EQ(w.cbx_LocalPrinters->currentIndex(), 0);
  EXPECT_EQ(w.cbx_LocalPrinters1->currentIndex(), 0);
  // The work timer prints on the device of the chosen item.
  EXPECT_EQ(PrinterDeviceAt(w.cbx_LocalPrinters->currentIndex()), "office");

  EXPECT_EQ(Items(d->cbx_PSPDFPrinterFilesSelect),
            (QStringList{"Leave print files on the Server", "Copy print files to this Client",
                         "Move print files to this Client", "Print print files on this Client"}));
  // printJobs 2 from MakeMain comes through as pjmMoveToClient, shown with the dialog's own item
  // text.
  EXPECT_EQ(d->cbx_PSPDFPrinterFilesSelect->currentIndex(), pjmMoveToClient);
  EXPECT_EQ(d->Label_Velox_Printers->text(), "Local Printers:");
  EXPECT_EQ(d->Label_Velox_WhatToDoWithPrintjobs->text(), "What to do with Printjobs:");

  EXPECT_EQ(CountLog("Show Printer Dialog"), 1);
  EXPECT_EQ(CountLog("printersX: 0"), 1);
  // The device name is logged exactly as the script gave it, special characters included.
  EXPECT_EQ(CountLog("Printer Device[2]: odd name;$(touch x)"), 1);
  EXPECT_EQ(CountLog("   Description[0]: Office Laser 1"), 1);
}

// A saved name that matches no discovered printer selects nothing (-1) in all three combos, while
// the combos still hold the discovered entries.
TEST_F(SelectPrinterDialogTest, PrinterThatIsGoneLeavesNoSelection) {
  Tform_XClient& w = MakeMain({"Vanished Printer"}, 0, 0);
  w.ShowPrinterDialog();
  ASSERT_NE(form_SelectClientPrinter, nullptr);
  EXPECT_EQ(form_SelectClientPrinter->cbx_LocalPrinters->currentIndex(), -1);
  EXPECT_EQ(w.cbx_LocalPrinters->currentIndex(), -1);
  EXPECT_EQ(w.cbx_LocalPrinters1->currentIndex(), -1);
  EXPECT_EQ(w.cbx_LocalPrinters->count(), 3);
}

// With the scheduler unreachable the combos are emptied, not left with the stale name, and no
// device lines are logged.
TEST_F(SelectPrinterDialogTest, NoPrintersGiveEmptyCombos) {
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");
  Tform_XClient& w = MakeMain({"Office Laser 1"}, 0, 0);
  w.ShowPrinterDialog();
  ASSERT_NE(form_SelectClientPrinter, nullptr);
  EXPECT_EQ(form_SelectClientPrinter->cbx_LocalPrinters->count(), 0);
  EXPECT_EQ(w.cbx_LocalPrinters->count(), 0);
  EXPECT_EQ(w.cbx_LocalPrinters1->count(), 0);
  EXPECT_EQ(CountLog("Printer Device["), 0);
}

// Each handler is called by hand after setCurrentIndex, so this test checks the handlers' copying
// rather than any signal wiring.
TEST_F(SelectPrinterDialogTest, ChoicesStayInStep) {
  Tform_XClient& w = MakeMain({"Office Laser 1"}, 0, 0);
  w.ShowPrinterDialog();
  Tform_SelectClientPrinter* d = form_SelectClientPrinter;
  ASSERT_NE(d, nullptr);

  d->cbx_LocalPrinters->setCurrentIndex(2);
  d->cbx_LocalPrintersChange();
  EXPECT_EQ(w.cbx_LocalPrinters->currentIndex(), 2);
  EXPECT_EQ(w.cbx_LocalPrinters1->currentIndex(), 2);

  w.cbx_LocalPrinters->setCurrentIndex(1);
  w.cbx_LocalPrintersChange();
  EXPECT_EQ(w.cbx_LocalPrinters1->currentIndex(), 1);
  EXPECT_EQ(d->cbx_LocalPrinters->currentText(), "lab-2");

  d->cbx_PSPDFPrinterFilesSelect->setCurrentIndex(pjmPrintOnClient);
  d->cbx_PSPDFPrinterFilesSelectChange();
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), pjmPrintOnClient);

  // The main window's own handler passes its choice on through the services.
  InstallPrinterDiscovery();
  // The main window's print-job handler reaches the dialog only after InstallPrinterDiscovery.
  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(pjmCopyToClient);
  w.cbx_PSPDFPrinterFilesSelectChange();
  EXPECT_EQ(d->cbx_PSPDFPrinterFilesSelect->currentIndex(), pjmCopyToClient);
}

// The choices follow each other when the program changes them too (a
// connection file read, the dialog's own set-up), and the guards stop the echo.
TEST_F(SelectPrinterDialogTest, ProgramChangesKeepTheChoicesInStep) {
  // No handler is called by hand here. setCurrentIndex alone must carry each change across, so the
  // combos' change signals have to be wired to the handlers, with guards so a copied value does
  // not bounce back.
  InstallPrinterDiscovery();
  Tform_XClient& w = MakeMain({"Office Laser 1"}, 0, 0);
  w.ShowPrinterDialog();
  Tform_SelectClientPrinter* d = form_SelectClientPrinter;
  ASSERT_NE(d, nullptr);

  w.cbx_LocalPrinters->setCurrentIndex(1);
  EXPECT_EQ(w.cbx_LocalPrinters1->currentIndex(), 1);
  EXPECT_EQ(d->cbx_LocalPrinters->currentText(), "lab-2");
  d->cbx_LocalPrinters->setCurrentIndex(2);
  EXPECT_EQ(w.cbx_LocalPrinters->currentIndex(), 2);
  EXPECT_EQ(w.cbx_LocalPrinters1->currentIndex(), 2);

  w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(pjmCopyToClient);
  EXPECT_EQ(d->cbx_PSPDFPrinterFilesSelect->currentIndex(), pjmCopyToClient);
  d->cbx_PSPDFPrinterFilesSelect->setCurrentIndex(pjmPrintOnClient);
  EXPECT_EQ(w.cbx_PSPDFPrinterFilesSelect->currentIndex(), pjmPrintOnClient);
}

// One Apply scenario: the Velox box, the print-job index, the icon boxes to tick, and the mask
// Apply must produce.
struct MaskCase {
  const char* name;
  bool velox;
  int printJobs;
  // Pointers to members, so the same case list can tick boxes on whichever window the loop uses.
  std::vector<QCheckBox* Tform_XClient::*> checked;
  int64_t mask;
};

TEST_F(SelectPrinterDialogTest, ApplyHandsTheOptionMaskToTheTunnels) {
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");  // quick: no printers
  // Bits 3 are always present. With Velox on, print-on-client adds 12, copy adds 4 and move adds
  // 8. Without Velox, print-on-client adds nothing. Ticking all six icon boxes adds 0x3F0.
  const MaskCase cases[] = {
      {"plain", false, pjmPrintOnClient, {}, 3},
      {"print mode only with Velox", true, pjmPrintOnClient, {}, 3 | 12},
      {"copy mode", true, pjmCopyToClient, {}, 3 | 4},
      {"icons",
       true,
       pjmMoveToClient,
       {&Tform_XClient::cb_FTIcon_StartMenu, &Tform_XClient::cb_FTIcon_Desktop,
        &Tform_XClient::cb_PrinterIcon_StartMenu, &Tform_XClient::cb_PrinterIcon_Desktop,
        &Tform_XClient::cb_FTIcon_ConnectionBar, &Tform_XClient::cb_PrinterIcon_ConnectionBar},
       3 | 8 | 0x3F0},
  };
  Tform_XClient& w = MakeMain({"Office Laser 1"}, 0, 0);
  for (const MaskCase& c : cases) {
    // Every icon box is cleared first, so ticks from an earlier case do not leak into this one.
    for (QCheckBox* cb : {w.cb_FTIcon_StartMenu, w.cb_FTIcon_Desktop, w.cb_PrinterIcon_StartMenu,
                          w.cb_PrinterIcon_Desktop, w.cb_FTIcon_ConnectionBar, w.cb_PrinterIcon_ConnectionBar})
      cb->setChecked(false);
    for (auto member : c.checked) (w.*member)->setChecked(true);
    w.cb_DoVelox->setChecked(c.velox);
    w.cbx_PSPDFPrinterFilesSelect->setCurrentIndex(c.printJobs);
    int64_t earlier = 0;
    // Takes the mask left over from the previous case, so the changed flag checked below can only
    // come from this Apply.
    TakePendingOptionMask(earlier);
    w.ShowPrinterDialog();
    // A QPointer becomes null once the dialog is really deleted, which happens only after the
    // deferred delete is processed.
    QPointer<Tform_SelectClientPrinter> d = form_SelectClientPrinter;
    ASSERT_FALSE(d.isNull()) << c.name;
    QTest::mouseClick(d->bn_ApplyPrinter, Qt::LeftButton);
    EXPECT_EQ(PendingOptionMask(), c.mask) << c.name;
    EXPECT_TRUE(PendingOptionMaskChanged()) << c.name;
    // Apply clears the global at once, while the widget itself survives until DeferredDelete
    // events are sent.
    EXPECT_EQ(form_SelectClientPrinter, nullptr) << c.name;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull()) << c.name;
  }

  // The connect road's builder, once installed, is the one used.
  SetSelectPrinterOptionMaskSource([](Tform_XClient&) { return uint64_t{0x1234}; });
  w.ShowPrinterDialog();
  form_SelectClientPrinter->bn_ApplyPrinterClick();
  EXPECT_EQ(PendingOptionMask(), 0x1234);
}

// The second ClosePrinterDialog finds no dialog and does nothing, so the close is logged only
// once.
TEST_F(SelectPrinterDialogTest, ClosingTwiceFreesOnce) {
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");  // quick: no printers
  Tform_XClient& w = MakeMain({}, -1, 0);
  w.ShowPrinterDialog();
  QPointer<Tform_SelectClientPrinter> d = form_SelectClientPrinter;
  ASSERT_FALSE(d.isNull());
  w.ClosePrinterDialog();
  w.ClosePrinterDialog();
  EXPECT_TRUE(d.isNull());
  EXPECT_EQ(form_SelectClientPrinter, nullptr);
  EXPECT_EQ(CountLog("Close Printer Dialog"), 1);

  // A second show replaces the first dialog.
  w.ShowPrinterDialog();
  QPointer<Tform_SelectClientPrinter> first = form_SelectClientPrinter;
  w.ShowPrinterDialog();
  EXPECT_TRUE(first.isNull());
  EXPECT_NE(form_SelectClientPrinter, nullptr);
}

// A close from outside, as the window manager would send, clears the global without storing any
// option mask. ClosePrinterDialog then has nothing to close and logs nothing.
TEST_F(SelectPrinterDialogTest, WindowManagerCloseFreesTheDialog) {
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");  // quick: no printers
  Tform_XClient& w = MakeMain({}, -1, 0);
  w.ShowPrinterDialog();
  QPointer<Tform_SelectClientPrinter> d = form_SelectClientPrinter;
  ASSERT_FALSE(d.isNull());
  d->close();
  EXPECT_EQ(form_SelectClientPrinter, nullptr);
  EXPECT_FALSE(PendingOptionMaskChanged());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(d.isNull());
  w.ClosePrinterDialog();  // nothing left to close
  EXPECT_EQ(CountLog("Close Printer Dialog"), 0);
}

// One start without a reachable print scheduler does not erase the saved
// printer: the connection file keeps its name, and the next start with the
// scheduler back selects that printer again.
TEST_F(SelectPrinterDialogTest, UnreachableSchedulerKeepsTheSavedPrinter) {
  // The connection file under HOME names the preferred printer by its description.
  const std::string rdp = home_.write("rdpAppDir/qor_farm.rdp", "qor_preferredprinter:s:Office Laser 1\n");
  InstallPrinterDiscovery();  // the real discovery at the first show
  SetPrinterPrograms(FakeProgram("lpstat_no_scheduler.sh"), "/bin/true");
  {
    Tform_XClient& w = MakeShown();
    // The first start finds no printers, and CloseCleanup writes the connection file.
    EXPECT_EQ(w.cbx_LocalPrinters->count(), 0);
    w.CloseCleanup();
  }
  // Writing with an empty printer list keeps the saved name instead of replacing it.
  EXPECT_NE(kxtest::ReadFile(rdp).find("qor_preferredprinter:s:Office Laser 1\n"), std::string::npos);

  SetPrinterPrograms(FakeProgram("lpstat_two_printers.sh"), "/bin/true");
  Tform_XClient& again = MakeShown();
  EXPECT_EQ(again.cbx_LocalPrinters->currentText().toStdString(), "Office Laser 1");
  EXPECT_EQ(again.cbx_LocalPrinters1->currentText().toStdString(), "Office Laser 1");
  // With printers listed, a name none of them bears is no choice.
  again.cbx_LocalPrinters->setCurrentIndex(-1);
  again.Write_RDP_file(rdp, "7");
  EXPECT_NE(kxtest::ReadFile(rdp).find("qor_preferredprinter:s:<unknown>\n"), std::string::npos);
}

}  // namespace
