/*
 * A non-modal, always-on-top window that either asks whether to delete files, optionally listing
 * their names, or shows a delete's progress with a Cancel button. The caller reads the outcome
 * from DeleteFilesAnswer and DeleteFilesCancelled. AskQuestion and ShowProgress reset the answer
 * to 0, Yes sets 6, No sets 7, and either Cancel button or Escape sets 2 and the cancelled flag
 * before closing. The size limits depend on whether the name list is visible, so each change of
 * mode reapplies them before the window is shown.
 */
#include "session/delete_files_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QIcon>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "session/gui/screen.h"
#include "session/gui/text.h"

namespace {

// Limits while the name list is hidden; ApplySizeLimits switches to the list limits below while it
// is shown.
constexpr int kMinWidth = 460;
constexpr int kMaxWidth = 640;
constexpr int kMinHeight = 190;
constexpr int kMaxHeight = 240;
// With a list of names the window may grow so the list is readable.
constexpr int kListMinHeight = 300;
constexpr int kListMaxHeight = 520;

using window_text::Q;

}  // namespace

Tform_DeleteFiles_mreb::Tform_DeleteFiles_mreb(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  setObjectName("form_DeleteFiles_mreb");
  setWindowTitle("Delete Files");
  setModal(false);
  // The main window is hidden during a session: closing this one must not end the program.
  setAttribute(Qt::WA_QuitOnClose, false);

  img_Trash = new QLabel(this);
  img_Trash->setObjectName("img_Trash");
  // Falls back to the style's trash icon when the desktop theme has none.
  QIcon icon = QIcon::fromTheme("user-trash");
  if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_TrashIcon);
  img_Trash->setPixmap(icon.pixmap(48, 48));

  // The text sits in a scroll area: a long name that cannot be wrapped can
  // still be read in full.
  st_InfoDelete = new QLabel("--");
  st_InfoDelete->setObjectName("st_InfoDelete");
  st_InfoDelete->setWordWrap(true);
  st_InfoDelete->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Plain text, so a file name holding markup characters shows as it stands.
  st_InfoDelete->setTextFormat(Qt::PlainText);
  st_InfoDelete->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("scroll_InfoDelete");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(st_InfoDelete);

  memo_FileNames = new QPlainTextEdit(this);
  memo_FileNames->setObjectName("memo_FileNames");
  memo_FileNames->setReadOnly(true);
  memo_FileNames->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Click focus only, so tabbing skips the read-only list.
  memo_FileNames->setFocusPolicy(Qt::ClickFocus);
  memo_FileNames->hide();

  panel_Buttons = new QWidget(this);
  panel_Buttons->setObjectName("panel_Buttons");
  cb_RememberAnswer = new QCheckBox("Remember Answer", panel_Buttons);
  cb_RememberAnswer->setObjectName("cb_RememberAnswer");
  bn_Yes = new QPushButton("Yes", panel_Buttons);
  bn_Yes->setObjectName("bn_Yes");
  bn_No = new QPushButton("No", panel_Buttons);
  bn_No->setObjectName("bn_No");
  // No is the default button, so Enter declines the deletion.
  bn_No->setDefault(true);
  bn_Cancel = new QPushButton("Cancel", panel_Buttons);
  bn_Cancel->setObjectName("bn_Cancel");
  auto* buttons = new QHBoxLayout(panel_Buttons);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(cb_RememberAnswer);
  buttons->addStretch(1);
  buttons->addWidget(bn_Yes);
  buttons->addWidget(bn_No);
  buttons->addWidget(bn_Cancel);

  panel_Progress = new QFrame(this);
  panel_Progress->setObjectName("panel_Progress");
  static_cast<QFrame*>(panel_Progress)->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  pg_Delete = new QProgressBar(panel_Progress);
  pg_Delete->setObjectName("pg_Delete");
  bn_Cancel2 = new QPushButton("Cancel", panel_Progress);
  bn_Cancel2->setObjectName("bn_Cancel2");
  auto* progress = new QHBoxLayout(panel_Progress);
  progress->addWidget(pg_Delete, 1);
  progress->addWidget(bn_Cancel2);
  panel_Progress->hide();

  auto* top = new QHBoxLayout;
  top->addWidget(img_Trash, 0, Qt::AlignTop);
  top->addWidget(scroll, 1);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->addLayout(top, 1);
  root->addWidget(memo_FileNames, 3);
  root->addWidget(panel_Buttons);
  root->addWidget(panel_Progress);

  connect(bn_Yes, &QPushButton::clicked, this, [this] { bn_YesClick(); });
  connect(bn_No, &QPushButton::clicked, this, [this] { bn_NoClick(); });
  connect(bn_Cancel, &QPushButton::clicked, this, [this] { bn_CancelClick(); });
  connect(bn_Cancel2, &QPushButton::clicked, this, [this] { bn_Cancel2Click(); });

  // Limits first, then the smallest size, then centring, which uses the current width and height.
  ApplySizeLimits();
  resize(kMinWidth, kMinHeight);
  CentreOnScreen();
}

Tform_DeleteFiles_mreb::~Tform_DeleteFiles_mreb() { FormDestroy(); }

void Tform_DeleteFiles_mreb::ApplySizeLimits() {
  // isHidden rather than isVisible: before the dialog is shown, isVisible would read false for the
  // list even when it is meant to be shown.
  const bool list = !memo_FileNames->isHidden();
  setMinimumSize(kMinWidth, list ? kListMinHeight : kMinHeight);
  setMaximumSize(kMaxWidth, list ? kListMaxHeight : kMaxHeight);
}

void Tform_DeleteFiles_mreb::CentreOnScreen() {
  const std::vector<MonitorInfo> monitors = Screens().Monitors();
  // With no monitor, or an empty work area, the window stays where the system places it. Otherwise
  // it is centred on the primary monitor's work area, or on the first monitor's when none is
  // primary.
  if (monitors.empty()) return;
  QRect area = monitors.front().workArea;
  for (const MonitorInfo& m : monitors)
    if (m.primary) area = m.workArea;
  if (area.isEmpty()) return;
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void Tform_DeleteFiles_mreb::AskQuestion(const std::string& text, const std::vector<std::string>& names) {
  ResetDeleteFilesAnswer();
  st_InfoDelete->setText(Q(text));
  QStringList lines;
  for (const std::string& n : names) lines << Q(n);
  memo_FileNames->setPlainText(lines.join('\n'));
  // The list shows only when names were given. The limits are reapplied after this because they
  // depend on that visibility.
  memo_FileNames->setVisible(!names.empty());
  ApplySizeLimits();
  panel_Buttons->setVisible(true);
  panel_Progress->setVisible(false);
  bn_No->setFocus();  // a window not yet active just remembers it
  // The answer stays 0 until a button is pressed, so a caller polling it can tell that the
  // question is still open.
  DeleteFilesAnswer = 0;
  show();
}

void Tform_DeleteFiles_mreb::AskQuestion(const std::string& text, const std::vector<std::string>& names,
                                         bool rememberBox) {
  // The two-argument AskQuestion leaves the check box as it was. This overload hides it, or
  // unchecks it and shows it, so an earlier tick is not carried into a new question.
  if (!rememberBox) cb_RememberAnswer->setVisible(false);
  AskQuestion(text, names);
  if (rememberBox) {
    cb_RememberAnswer->setChecked(false);
    cb_RememberAnswer->setVisible(true);
  }
}

void Tform_DeleteFiles_mreb::ShowProgress(int min, int position, int max, const std::string& text) {
  st_InfoDelete->setText(Q(text));
  memo_FileNames->setVisible(false);
  ApplySizeLimits();
  panel_Buttons->setVisible(false);
  panel_Progress->setVisible(true);
  DeleteFilesAnswer = 0;
  // Minimum, then maximum, then position: a new position beyond the old
  // maximum is not clipped.
  if (pg_Delete->minimum() != min) {
    pg_Delete->setMinimum(min);
    // progressWrites_ counts only real changes to the bar; unchanged values are not written.
    ++progressWrites_;
  }
  if (pg_Delete->maximum() != max) {
    pg_Delete->setMaximum(max);
    ++progressWrites_;
  }
  // A position outside the range shows as its nearest end (the first
  // call comes with position 0 and minimum 1).
  if (position < pg_Delete->minimum()) position = pg_Delete->minimum();
  // Example: with range 1 to 10, position 12 is shown as 10.
  if (position > pg_Delete->maximum()) position = pg_Delete->maximum();
  if (pg_Delete->value() != position) {
    pg_Delete->setValue(position);
    ++progressWrites_;
  }
  show();
}

void Tform_DeleteFiles_mreb::bn_YesClick() {
  // Each button sets its answer code before closing. Closing does not end the program, because
  // WA_QuitOnClose is off.
  DeleteFilesAnswer = 6;
  close();
}

void Tform_DeleteFiles_mreb::bn_NoClick() {
  DeleteFilesAnswer = 7;
  close();
}

void Tform_DeleteFiles_mreb::bn_CancelClick() {
  DeleteFilesAnswer = 2;
  DeleteFilesCancelled = true;
  close();
}

void Tform_DeleteFiles_mreb::bn_Cancel2Click() {
  // Gives the same answer and cancelled flag as the question panel's Cancel, so the caller handles
  // both alike.
  DeleteFilesAnswer = 2;
  DeleteFilesCancelled = true;
  close();
}

void Tform_DeleteFiles_mreb::FormResize() {
  // Acts only while the question panel shows; during progress nothing is done.
  if (!panel_Buttons->isVisible()) return;
  // Makes the text wrap again at the new width.
  const QString text = st_InfoDelete->text();
  st_InfoDelete->setText(text + "-");
  // The changed text is painted once before the original is set back, so the label lays out again
  // at the new width.
  st_InfoDelete->repaint();
  st_InfoDelete->setText(text);
}

void Tform_DeleteFiles_mreb::keyPressEvent(QKeyEvent* event) {
  // Only a bare Escape is handled here. It cancels in either mode instead of the dialog's default
  // reject, so the answer and cancelled flag are set. Other keys go to the base class.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    if (panel_Progress->isVisible())
      bn_Cancel2Click();
    else
      bn_CancelClick();
    return;
  }
  QDialog::keyPressEvent(event);
}

void Tform_DeleteFiles_mreb::resizeEvent(QResizeEvent* event) {
  // The base class runs first, so the new size is in place before the text is wrapped again.
  QDialog::resizeEvent(event);
  FormResize();
}
