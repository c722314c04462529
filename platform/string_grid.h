#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>

#include <set>
#include <vector>

// A string grid: cells addressed (column, row) with row 0 .. FixedRows-1 as fixed title rows, a width per
// column in pixels (width 0 or less hides the column) and a switch that suspends drawing while a caller
// rebuilds it. Views see it as a table model: the first fixed row is the horizontal header and the other
// rows are the model's rows. UI thread only.
class TStringGrid : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int kDefaultColWidth = 64;

    explicit TStringGrid(QObject *parent = nullptr);

    int ColCount() const { return colCount_; }
    int RowCount() const { return static_cast<int>(rows_.size()); }
    int FixedRows() const { return fixedRows_; }

    // New columns and rows start empty; removed ones take their cells with them. A row count at or below
    // FixedRows lowers FixedRows to one less than it.
    void SetColCount(int count);
    void SetRowCount(int count);
    // Throws std::invalid_argument("Fixed row count must be less than row count") unless count < RowCount
    // (or count is 0).
    void SetFixedRows(int count);

    // Throws std::out_of_range for a cell outside the grid.
    QString Cell(int col, int row) const;
    void SetCell(int col, int row, const QString &text);

    // The first row at or after `fromRow` whose cell in column `col` equals `text` exactly; -1 when none
    // does. The first call for a column indexes it by cell text, and the grid keeps that index as its
    // cells and rows change, so a lookup costs the same on a grid of any size. One column at a time is
    // indexed; asking for another one indexes that one instead.
    int FindInColumn(int col, const QString &text, int fromRow) const;

    int ColWidth(int col) const;
    void SetColWidth(int col, int width);

    // Off: views stop hearing of changes until it is switched on again, then see the grid once, whole.
    void SetRedraw(bool on);
    bool Redrawing() const { return !suspended_; }
    // Asks the views to draw the grid again.
    void Invalidate();

    // QAbstractTableModel
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    // A column's width changed while drawing was on (after SetRedraw(true) views re-read every width).
    void columnWidthChanged(int col, int width);
    void invalidated();

private:
    // Grid rows that precede the model's rows (the header row).
    int HeaderRows() const { return fixedRows_ > 0 ? 1 : 0; }
    void CheckCell(int col, int row) const;
    // The index of one column: the rows holding each text, in order.
    void IndexRows(int from, int to, bool add) const;
    void DropIndex() const;
    // Brackets a change of the rows-to-model mapping: a model reset unless one is running already.
    void BeginLayoutChange();
    void EndLayoutChange();

    int colCount_ = 5;
    int fixedRows_ = 1;
    std::vector<std::vector<QString>> rows_;
    std::vector<int> colWidths_;
    bool suspended_ = false;
    // The column FindInColumn indexed (-1: none) and its index, kept by SetCell and SetRowCount.
    mutable int indexedCol_ = -1;
    mutable QHash<QString, std::set<int>> rowsByText_;
};
