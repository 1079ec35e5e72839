#pragma once
// A string grid addressed as Cells(col, row) where row 0 is the title row when
// the grid has a fixed row, so row numbers match the window's logic.
#include <QTableWidget>

class KxStringGrid : public QTableWidget {
  Q_OBJECT
 public:
  explicit KxStringGrid(QWidget* parent = nullptr, const QString& name = {}, int fixedRows = 1);

  int RowCount() const { return rowCount(); }
  void SetRowCount(int rows);
  int ColCount() const { return columnCount(); }
  void SetColCount(int cols);
  int FixedRows() const { return fixedRows_; }

  QString Cell(int col, int row) const;
  void SetCell(int col, int row, const QString& text);

  int Row() const { return currentRow(); }  // -1 with none
  void SetRow(int row);

  int ColWidth(int col) const { return columnWidth(col); }
  void SetColWidth(int col, int width) { setColumnWidth(col, width); }

 private:
  void StyleFixedRows();
  int fixedRows_;
};
