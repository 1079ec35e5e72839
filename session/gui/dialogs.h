#pragma once
// Message boxes and the folder choice behind an interface so tests can answer
// them. Buttons and answers use the classic message-box numbers.
#include <QString>
#include <QWidget>
#include <deque>
#include <memory>
#include <vector>

enum MessageBoxFlags : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON2 = 0x100,
};

enum MessageBoxAnswer : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

class UserDialogs {
 public:
  virtual ~UserDialogs() = default;
  // Modal; the answer is one of MessageBoxAnswer.
  virtual int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) = 0;
  // Empty when cancelled.
  virtual QString SelectDirectory(QWidget* parent, const QString& caption, const QString& start) = 0;
};

class QtUserDialogs : public UserDialogs {
 public:
  int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) override;
  QString SelectDirectory(QWidget* parent, const QString& caption, const QString& start) override;
};

// Answers from a script and records what was asked.
class ScriptedDialogs : public UserDialogs {
 public:
  struct Asked {
    QString text;
    QString caption;
    unsigned flags;
  };
  std::deque<int> answers;       // empty: IDOK for OK boxes, IDNO/IDCANCEL otherwise
  std::deque<QString> folders;   // empty: cancelled
  std::vector<Asked> asked;
  int MessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) override;
  QString SelectDirectory(QWidget* parent, const QString& caption, const QString& start) override;
};

UserDialogs& Dialogs();
void SetDialogs(std::shared_ptr<UserDialogs> dialogs);  // nullptr: back to the real ones
