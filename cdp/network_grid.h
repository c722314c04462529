#pragma once

#include "cdp/net_request.h"

#include <QString>

class TStringGrid;

// The network-request grid of the main window (StringDBGrid1): a fixed title row, then one row per
// request id in the order the ids first arrived. UI thread only.

// The grid the network handlers write to: the main window registers its StringDBGrid1 after creating it
// and clears the registration before destroying it. Null: the handlers keep their records only.
void SetNetworkGrid(TStringGrid *grid);
TStringGrid *NetworkGrid();

inline constexpr int kNetGridColumns = 11;
inline constexpr int kNetGridRequestIdCol = 10;

// Clears and rebuilds the grid to its empty form (11 titled columns, the title row and one blank row)
// with drawing suspended; drawing comes back also when a step fails (the failure is rethrown). Nothing
// without a grid.
void ResetNetworkGrid(TStringGrid *grid);
// The same empty form without suspending drawing; the title row's old cells are left to the titles.
void InitNetworkGrid(TStringGrid &grid);

// The first data row whose RequestId cell equals `requestId` exactly; -1 when none does.
int FindNetworkRowByRequestId(const TStringGrid &grid, const QString &requestId);
// Writes the record into its row: the row of its id, else the blank row of the empty grid, else a new
// row at the bottom.
void UpsertNetworkRow(TStringGrid &grid, const TNetRequest &request);

// The host of a URL as the Domain column shows it: scheme, path and port dropped, ASCII lower-cased.
QString ExtractHostFromUrl(const QString &url);
