/*
 * Keeps a QTableWidget addressed column first, with its first fixedRows_ rows drawn as bold,
 * button-coloured title rows. Every change of size, and every write into a title row, runs
 * StyleFixedRows again, so title cells that appear when the grid grows are created and styled too.
 * SetCell grows the grid as far as the cell it writes.
 */
#include "session/gui/grid.h"

#include <QHeaderView>

KxStringGrid::KxStringGrid(QWidget* parent, const QString& name, int fixedRows)
    : QTableWidget(parent), fixedRows_(fixedRows) {
  setObjectName(name);
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
}

void KxStringGrid::SetRowCount(int rows) {
  // A negative count is taken as zero.
  setRowCount(rows < 0 ? 0 : rows);
  StyleFixedRows();
}

void KxStringGrid::SetColCount(int cols) {
  setColumnCount(cols < 0 ? 0 : cols);
  StyleFixedRows();
}

QString KxStringGrid::Cell(int col, int row) const {
  const QTableWidgetItem* it = item(row, col);
  return it ? it->text() : QString();
}

void KxStringGrid::SetCell(int col, int row, const QString& text) {
  if (row < 0 || col < 0) return;
  // Writing column 3, row 5 of a 2 by 2 grid first grows it to 6 rows and 4 columns. Negative
  // coordinates were already ignored.
  if (row >= rowCount()) SetRowCount(row + 1);
  if (col >= columnCount()) SetColCount(col + 1);
  QTableWidgetItem* it = item(row, col);
  if (!it) {
    it = new QTableWidgetItem;
    setItem(row, col, it);
  }
  it->setText(text);
  if (row < fixedRows_) StyleFixedRows();
}

void KxStringGrid::SetRow(int row) {
  // Title rows and rows past the end are refused. The current column is kept, or column 0 when
  // there is none.
  if (row < fixedRows_ || row >= rowCount()) return;
  setCurrentCell(row, currentColumn() < 0 ? 0 : currentColumn());
}

void KxStringGrid::StyleFixedRows() {
  // Title rows can be neither chosen nor edited.
  for (int r = 0; r < fixedRows_ && r < rowCount(); ++r) {
    for (int c = 0; c < columnCount(); ++c) {
      QTableWidgetItem* it = item(r, c);
      if (!it) {
        it = new QTableWidgetItem;
        setItem(r, c, it);
      }
      // With the enabled flag alone, and no selectable or editable flag, a title cell can't be
      // picked or edited.
      it->setFlags(Qt::ItemIsEnabled);
      QFont f = it->font();
      f.setBold(true);
      it->setFont(f);
      it->setBackground(palette().button());
    }
  }
}
