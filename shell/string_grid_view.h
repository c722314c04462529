#pragma once

#include "platform/string_grid.h"

#include <QHeaderView>
#include <QTableView>

// Shows a string grid in a table view: its first fixed row as the column titles, its column widths
// (width 0 or less hides the column), rebuilt after each reset. UI thread.
inline void ShowStringGrid(QTableView *view, TStringGrid *grid)
{
    view->setModel(grid);
    view->verticalHeader()->setVisible(false);
    const auto applyWidths = [view, grid] {
        for (int col = 0; col < grid->ColCount(); ++col) {
            const int width = grid->ColWidth(col);
            view->setColumnHidden(col, width <= 0);
            if (width > 0)
                view->setColumnWidth(col, width);
        }
    };
    QObject::connect(grid, &QAbstractItemModel::modelReset, view, applyWidths);
    QObject::connect(grid, &TStringGrid::columnWidthChanged, view, applyWidths);
    QObject::connect(grid, &TStringGrid::invalidated, view->viewport(), [view] { view->viewport()->update(); });
    applyWidths();
}
