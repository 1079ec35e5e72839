#include "session/main_window.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QTabBar>

Tform_XClient* form_XClient = nullptr;

Tform_XClient::Tform_XClient(std::vector<std::string> args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)) {
  CreateComponents();
  ConnectHandlers();
  FormCreate();
}

Tform_XClient::~Tform_XClient() {
  FormDestroy();
  if (form_XClient == this) form_XClient = nullptr;
}

void Tform_XClient::ConnectHandlers() {
  // Handlers run on user actions (clicked, activated, textEdited), not on
  // every change the program makes itself.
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
  connect(rb_SingleConnectionUsage, &QRadioButton::clicked, this, [this] { rb_SingleConnectionUsageClick(); });
  connect(rb_MultipleConnectionUsage, &QRadioButton::clicked, this, [this] { rb_MultipleConnectionUsageClick(); });

  connect(cb_DoVelox, &QCheckBox::clicked, this, [this] { cb_DoVeloxClick(); });
  connect(cb_DoSSLGateway, &QCheckBox::clicked, this, [this] { cb_DoSSLGatewayClick(); });
  connect(cb_DoLoadBalancing, &QCheckBox::clicked, this, [this] { cb_DoLoadBalancingClick(); });
  connect(cb_DoAskLoadBalancingHostname, &QCheckBox::clicked, this, [this] { cb_DoAskLoadBalancingHostnameClick(); });
  connect(cb_ConnectPrinters, &QCheckBox::clicked, this, [this] { cb_ConnectPrintersClick(); });

  connect(cb_Desktopsize, &QComboBox::activated, this, [this] { cb_DesktopsizeChange(); });
  connect(cb_RDPbinary, &QComboBox::activated, this, [this] { cb_RDPbinaryChange(); });
  connect(cbx_PSPDFPrinterFilesSelect, &QComboBox::activated, this, [this] { cbx_PSPDFPrinterFilesSelectChange(); });
  connect(cbx_LocalPrinters, &QComboBox::activated, this, [this] { cbx_LocalPrintersChange(); });
  connect(cmbx_FolderMultipleConnectionsRDPFiles, &QComboBox::activated, this,
          [this] { cmbx_FolderMultipleConnectionsRDPFilesChange(); });
  connect(edit_Desktopsize_width, &QLineEdit::textEdited, this, [this] { edit_Desktopsize_widthChange(); });
  connect(edit_Desktopsize_height, &QLineEdit::textEdited, this, [this] { edit_Desktopsize_heightChange(); });
  connect(Edit_UserName_Auth, &QLineEdit::textEdited, this, [this] { Edit_UserName_AuthChange(); });
  connect(Edit_Domain_Auth, &QLineEdit::textEdited, this, [this] { Edit_UserName_AuthChange(); });

  connect(PageControl_jol, &QTabWidget::currentChanged, this, [this] { PageControl_jolChange(); });
  PageControl_jol->tabBar()->installEventFilter(this);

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
  }
}

void Tform_XClient::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}

bool Tform_XClient::eventFilter(QObject* watched, QEvent* event) {
  if (watched == PageControl_jol->tabBar() && event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    PageControl_jolMouseDown(me->buttons(), me->modifiers());
  }
  return QWidget::eventFilter(watched, event);
}

void Tform_XClient::ShowTab(QWidget* tab, bool visible) {
  const int i = PageControl_jol->indexOf(tab);
  if (i >= 0) PageControl_jol->setTabVisible(i, visible);
}

bool Tform_XClient::TabShown(QWidget* tab) const {
  const int i = PageControl_jol->indexOf(tab);
  return i >= 0 && PageControl_jol->isTabVisible(i);
}
