/*
 * Puts the program's message-box and folder questions behind a replaceable UserDialogs. The Qt
 * version maps the low four bits of flags onto a button set and the next four onto an icon, and
 * turns the clicked button back into an ID answer; the scripted version records each question and
 * answers from queues. Dialogs() returns the set given to SetDialogs, or a static Qt one when none
 * is.
 */
#include "session/gui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

int QtUserDialogs::MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) {
  QMessageBox box(parent);
  box.setWindowTitle(caption);
  box.setText(text);
  // Bits 4 to 7 choose the icon; any other value shows none.
  switch (flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  struct Button {
    QMessageBox::StandardButton button;
    int answer;
  };
  std::vector<Button> buttons;
  switch (flags & 0xF) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_YESNOCANCEL:
      buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
  }
  QMessageBox::StandardButtons set;
  for (const auto& b : buttons) set |= b.button;
  box.setStandardButtons(set);
  // MB_DEFBUTTON2 picks the second button only when there are two or more: with OK alone, OK stays
  // the default.
  const size_t def = (flags & MB_DEFBUTTON2) && buttons.size() > 1 ? 1 : 0;
  box.setDefaultButton(buttons[def].button);
  const int clicked = box.exec();
  for (const auto& b : buttons)
    if (clicked == b.button) return b.answer;
  // Closed with the window button: the "no" side of the question.
  return (flags & 0xF) == MB_YESNO ? IDNO : ((flags & 0xF) == MB_OK ? IDOK : IDCANCEL);
}

QString QtUserDialogs::SelectDirectory(QWidget* parent, const QString& caption, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, caption, start);
}

// Returns queued answers in order; once they run out, the answer a closed Qt box gives for these
// buttons.
int ScriptedDialogs::MessageBox(QWidget*, const QString& text, const QString& caption, unsigned flags) {
  asked.push_back({text, caption, flags});
  if (!answers.empty()) {
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  switch (flags & 0xF) {
    case MB_YESNO: return IDNO;
    case MB_OK: return IDOK;
    default: return IDCANCEL;
  }
}

QString ScriptedDialogs::SelectDirectory(QWidget*, const QString&, const QString&) {
  // No queued folder reads as a cancelled choice: an empty string.
  if (folders.empty()) return {};
  QString f = folders.front();
  folders.pop_front();
  return f;
}

namespace {
std::shared_ptr<UserDialogs>& Current() {
  static std::shared_ptr<UserDialogs> d;
  return d;
}
}  // namespace

UserDialogs& Dialogs() {
  static QtUserDialogs real;
  auto& c = Current();
  // With no replacement set, the Qt dialogs answer.
  return c ? *c : real;
}

void SetDialogs(std::shared_ptr<UserDialogs> dialogs) { Current() = std::move(dialogs); }
