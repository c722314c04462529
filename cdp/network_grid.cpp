/*
 * Lays out the table of network requests and keeps one row per request id. The grid registered
 * here is the one the network monitor fetches for each record it shows. ResetNetworkGrid and
 * InitNetworkGrid bring a grid to the same empty shape, a header row and one blank row, and
 * UpsertNetworkRow counts on that blank row when the first request comes.
 */
#include "cdp/network_grid.h"

#include "platform/string_grid.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QLocale>

#include <array>

namespace {

TStringGrid *g_grid = nullptr; // UI thread

struct Column {
    const char *title;
    int width;
};

// In the order of the cell numbers UpsertNetworkRow writes: a column moved here must move there
// too. The request id has width 0, as it serves to find a row again.
constexpr std::array<Column, kNetGridColumns> kColumns = {{
    {"No", 60},
    {"State", 60},
    {"Method", 60},
    {"Status", 60},
    {"Type", 80},
    {"Domain", 100},
    {"URL", 280},
    {"MIME", 100},
    {"IP", 100},
    {"Size", 60},
    {"RequestId", 0},
}};

void ClearRow(TStringGrid &grid, int row)
{
    for (int col = 0; col < grid.ColCount(); ++col)
        grid.SetCell(col, row, QString());
}

void SetEmptyShape(TStringGrid &grid)
{
    grid.SetColCount(kNetGridColumns);
    grid.SetRowCount(2);
    grid.SetFixedRows(1);
}

// General format with 15 significant digits in the user's locale, without digit grouping.
QString SizeText(double bytes)
{
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(bytes, 'g', 15);
}

} // namespace

// The pointer is borrowed: null must be set before the grid dies, since the monitor writes to
// whatever is registered.
void SetNetworkGrid(TStringGrid *grid)
{
    AssertUiThread("SetNetworkGrid");
    g_grid = grid;
}

TStringGrid *NetworkGrid()
{
    AssertUiThread("NetworkGrid");
    return g_grid;
}

void ResetNetworkGrid(TStringGrid *grid)
{
    AssertUiThread("ResetNetworkGrid");
    if (!grid)
        return;
    grid->SetRedraw(false);
    // Needed on both ways out: after an exception the grid would otherwise be left with its redraw
    // off.
    const auto redraw = [grid] {
        grid->SetRedraw(true);
        grid->Invalidate();
    };
    try {
        grid->SetFixedRows(0);
        for (int row = 0; row < grid->RowCount(); ++row)
            ClearRow(*grid, row);
        SetEmptyShape(*grid);
        for (int col = 0; col < kNetGridColumns; ++col)
            grid->SetCell(col, 0, QString::fromLatin1(kColumns[static_cast<size_t>(col)].title));
        for (int col = 0; col < kNetGridColumns; ++col)
            grid->SetColWidth(col, kColumns[static_cast<size_t>(col)].width);
        // The first pass went by the old row and column counts, so row 1 may have cells it did not
        // reach.
        ClearRow(*grid, 1);
    } catch (...) {
        redraw();
        throw;
    }
    redraw();
}

void InitNetworkGrid(TStringGrid &grid)
{
    AssertUiThread("InitNetworkGrid");
    for (int row = grid.FixedRows(); row < grid.RowCount(); ++row)
        ClearRow(grid, row);
    grid.SetFixedRows(0);
    SetEmptyShape(grid);
    for (int col = 0; col < kNetGridColumns; ++col) {
        grid.SetCell(col, 0, QString::fromLatin1(kColumns[static_cast<size_t>(col)].title));
        grid.SetColWidth(col, kColumns[static_cast<size_t>(col)].width);
    }
    ClearRow(grid, 1);
}

int FindNetworkRowByRequestId(const TStringGrid &grid, const QString &requestId)
{
    // By the grid's index of the column: a page of thousands of requests costs each event the same.
    return grid.FindInColumn(kNetGridRequestIdCol, requestId, 1);
}

void UpsertNetworkRow(TStringGrid &grid, const TNetRequest &r)
{
    AssertUiThread("UpsertNetworkRow");
    int row = FindNetworkRowByRequestId(grid, r.RequestId);
    if (row == -1) {
        // Two rows without an id in row 1 are the empty shape, so the first request takes the
        // blank row. Later ones are appended: with 4 rows, the new one gets index 4 and the count
        // becomes 5.
        if (grid.RowCount() == 2 && TrimControl(grid.Cell(kNetGridRequestIdCol, 1)).isEmpty()) {
            row = 1;
        } else {
            row = grid.RowCount();
            grid.SetRowCount(row + 1);
        }
    }
    grid.SetCell(0, row, QString::number(row));
    grid.SetCell(1, row, r.State);
    grid.SetCell(2, row, r.Method);
    grid.SetCell(3, row, r.Status < 1 ? QString() : QString::number(r.Status));
    grid.SetCell(4, row, r.ResourceType);
    grid.SetCell(5, row, r.Host);
    grid.SetCell(6, row, r.Url);
    grid.SetCell(7, row, r.MimeType);
    grid.SetCell(8, row, r.RemoteIPAddress);
    grid.SetCell(9, row, r.EncodedDataLength <= 0 ? QString() : SizeText(r.EncodedDataLength));
    grid.SetCell(kNetGridRequestIdCol, row, r.RequestId);
    if (r.State == QLatin1String("Failed") && !r.ErrorText.isEmpty())
        grid.SetCell(1, row, "Failed: " + r.ErrorText);
}

QString ExtractHostFromUrl(const QString &url)
{
    QString host = url;
    const qsizetype scheme = host.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        host = host.mid(scheme + 3);
    const qsizetype slash = host.indexOf(u'/');
    if (slash >= 0)
        host.truncate(slash);
    const qsizetype colon = host.indexOf(u':');
    if (colon >= 0)
        host.truncate(colon);
    for (QChar &c : host)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    return host;
}
