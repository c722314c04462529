/*
 * Stores the grid as rows of strings and shows it to Qt views as a table model, with grid row 0
 * lifted out as the header when there are fixed rows. The setters change the stored data, keep the
 * text index of one column in step and tell the views, by a reset where the mapping of grid rows
 * to model rows or the columns change and by narrower signals otherwise. Switching redraw off
 * opens one long model reset; until it is switched on again the setters change data without
 * signalling. FindInColumn builds the index on demand, and IndexRows updates it from the cell
 * texts, so its calls must be placed while the right texts are in rows_.
 */
#include "platform/string_grid.h"
#include "platform/ui_thread.h"

#include <algorithm>
#include <stdexcept>
#include <string>

TStringGrid::TStringGrid(QObject *parent) : QAbstractTableModel(parent)
{
    // Five rows of five columns with one fixed row, so views start with four model rows.
    rows_.assign(5, std::vector<QString>(static_cast<size_t>(colCount_)));
    colWidths_.assign(static_cast<size_t>(colCount_), kDefaultColWidth);
}

void TStringGrid::BeginLayoutChange()
{
    if (!suspended_)
        beginResetModel();
}

void TStringGrid::EndLayoutChange()
{
    if (!suspended_)
        endResetModel();
}

void TStringGrid::SetColCount(int count)
{
    AssertUiThread("TStringGrid::SetColCount");
    count = std::max(count, 0);
    if (count == colCount_)
        return;
    BeginLayoutChange();
    // Columns go from the right, so an index on a remaining column stays valid; one on a removed
    // column would make IndexRows read past the end of a row.
    if (indexedCol_ >= count)
        DropIndex();
    colCount_ = count;
    for (auto &row : rows_)
        row.resize(static_cast<size_t>(count));
    colWidths_.resize(static_cast<size_t>(count), kDefaultColWidth);
    EndLayoutChange();
}

void TStringGrid::SetRowCount(int count)
{
    AssertUiThread("TStringGrid::SetRowCount");
    count = std::max(count, 0);
    const int old = RowCount();
    if (count == old)
        return;
    // With two fixed rows, a count of 2 leaves min(2, 1) = 1 fixed and a count of 0 leaves none.
    // Growing the grid later does not bring them back.
    const int fixed = std::min(fixedRows_, std::max(count - 1, 0));
    const auto resize = [&] {
        // Removed rows leave the index before the resize, while their texts can still be read; new
        // rows enter it after, once they exist.
        if (count < old)
            IndexRows(count, old, false);
        rows_.resize(static_cast<size_t>(count), std::vector<QString>(static_cast<size_t>(colCount_)));
        if (count > old)
            IndexRows(old, count, true);
        fixedRows_ = fixed;
    };
    // Fewer fixed rows can turn the header row into a model row, which an insert or remove signal
    // cannot express, so that case takes a reset.
    if (suspended_ || fixed != fixedRows_) {
        BeginLayoutChange();
        resize();
        EndLayoutChange();
        return;
    }
    // The common case while requests arrive: rows appended below the ones a view already shows.
    const int h = HeaderRows();
    if (count > old) {
        // Model rows, both ends included: growing from 5 to 8 rows under a header announces 4 to
        // 6. The resize must happen between the begin and end calls.
        beginInsertRows(QModelIndex(), std::max(old - h, 0), count - h - 1);
        resize();
        endInsertRows();
    } else {
        // The same range in reverse: shrinking from 8 to 5 rows under a header removes model rows
        // 4 to 6.
        beginRemoveRows(QModelIndex(), std::max(count - h, 0), old - h - 1);
        resize();
        endRemoveRows();
    }
}

void TStringGrid::SetFixedRows(int count)
{
    AssertUiThread("TStringGrid::SetFixedRows");
    if (count < 0 || (count > 0 && count >= RowCount()))
        throw std::invalid_argument("Fixed row count must be less than row count");
    if (count == fixedRows_)
        return;
    // Views see just the first fixed row as a header and further ones as ordinary rows, so going
    // from 1 to 2 moves nothing, while 0 to 1 takes grid row 0 out of the model's rows.
    const bool headerChanges = (count > 0) != (fixedRows_ > 0);
    if (headerChanges)
        BeginLayoutChange();
    fixedRows_ = count;
    if (headerChanges) {
        EndLayoutChange();
        if (!suspended_)
            emit headerDataChanged(Qt::Horizontal, 0, std::max(colCount_ - 1, 0));
    }
}

void TStringGrid::CheckCell(int col, int row) const
{
    if (col < 0 || col >= colCount_ || row < 0 || row >= RowCount())
        throw std::out_of_range("Grid index out of range: col " + std::to_string(col) + ", row " + std::to_string(row));
}

QString TStringGrid::Cell(int col, int row) const
{
    CheckCell(col, row);
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

void TStringGrid::SetCell(int col, int row, const QString &text)
{
    AssertUiThread("TStringGrid::SetCell");
    CheckCell(col, row);
    QString &cell = rows_[static_cast<size_t>(row)][static_cast<size_t>(col)];
    if (cell == text)
        return;
    // IndexRows looks an entry up by the cell's current text, so the row is taken out before the
    // assignment and put back after it; otherwise it would stay listed under the old text.
    if (col == indexedCol_) {
        IndexRows(row, row + 1, false);
        cell = text;
        IndexRows(row, row + 1, true);
    } else {
        cell = text;
    }
    if (suspended_)
        return;
    // Grid row 0 is announced as a header when there is one; below it, grid row 3 is model row 2.
    const int h = HeaderRows();
    if (row < h) {
        emit headerDataChanged(Qt::Horizontal, col, col);
    } else {
        const QModelIndex at = index(row - h, col);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }
}

void TStringGrid::IndexRows(int from, int to, bool add) const
{
    if (indexedCol_ < 0)
        return;
    for (int row = from; row < to; ++row) {
        const QString &text = rows_[static_cast<size_t>(row)][static_cast<size_t>(indexedCol_)];
        if (add) {
            rowsByText_[text].insert(row);
        } else if (const auto it = rowsByText_.find(text); it != rowsByText_.end()) {
            // A text whose last row goes loses its entry too, so the index does not grow with
            // texts the column no longer holds.
            it->erase(row);
            if (it->empty())
                rowsByText_.erase(it);
        }
    }
}

void TStringGrid::DropIndex() const
{
    indexedCol_ = -1;
    rowsByText_.clear();
}

// Const, yet it may rewrite the mutable index, so it is not a plain read. Rows are grid rows,
// fixed ones included. Alternating between two columns rebuilds the index at each switch, at a
// cost that grows with the row count.
int TStringGrid::FindInColumn(int col, const QString &text, int fromRow) const
{
    if (col < 0 || col >= colCount_)
        throw std::out_of_range("Grid index out of range: col " + std::to_string(col));
    if (col != indexedCol_) {
        DropIndex();
        indexedCol_ = col;
        IndexRows(0, RowCount(), true);
    }
    const auto it = rowsByText_.constFind(text);
    if (it == rowsByText_.constEnd())
        return -1;
    // With the text in rows 2, 5 and 9, a search from 3 gives 5 and one from 10 gives -1.
    const auto row = it->lower_bound(fromRow);
    return row == it->end() ? -1 : *row;
}

int TStringGrid::ColWidth(int col) const
{
    if (col < 0 || col >= colCount_)
        throw std::out_of_range("Grid index out of range: col " + std::to_string(col));
    return colWidths_[static_cast<size_t>(col)];
}

void TStringGrid::SetColWidth(int col, int width)
{
    AssertUiThread("TStringGrid::SetColWidth");
    if (col < 0 || col >= colCount_)
        throw std::out_of_range("Grid index out of range: col " + std::to_string(col));
    int &stored = colWidths_[static_cast<size_t>(col)];
    if (stored == width)
        return;
    stored = width;
    if (!suspended_)
        emit columnWidthChanged(col, width);
}

void TStringGrid::SetRedraw(bool on)
{
    AssertUiThread("TStringGrid::SetRedraw");
    // Calls do not nest: repeated "off" calls open a single reset, and the first "on" ends it.
    if (on == !suspended_)
        return;
    if (on) {
        // Cleared before the reset ends, so a slot that runs on modelReset finds drawing on and
        // its own changes are signalled.
        suspended_ = false;
        endResetModel();
    } else {
        beginResetModel();
        suspended_ = true;
    }
}

void TStringGrid::Invalidate()
{
    AssertUiThread("TStringGrid::Invalidate");
    if (!suspended_)
        emit invalidated();
}

int TStringGrid::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells in a table have no children.
    return parent.isValid() ? 0 : std::max(RowCount() - HeaderRows(), 0);
}

int TStringGrid::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : colCount_; }

QVariant TStringGrid::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    const int row = index.row() + HeaderRows();
    if (index.column() >= colCount_ || row >= RowCount())
        return {};
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(index.column())];
}

QVariant TStringGrid::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Without a header row, and for the vertical header, Qt's default applies, which numbers the
    // sections from 1.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || fixedRows_ == 0 || section < 0 ||
        section >= colCount_ || rows_.empty())
        return QAbstractTableModel::headerData(section, orientation, role);
    return rows_[0][static_cast<size_t>(section)];
}
