#pragma once

#include "cdp/bridge_payloads.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_session.h"
#include "cdp/network_grid.h"
#include "cdp/network_monitor.h"
#include "platform/string_grid.h"
#include "scripting/bridge_host.h"
#include "scripting/main_window_hooks.h"
#include "scripting/step_payloads.h"

#include <QString>
#include <QStringList>

#include <memory>

// What the main window holds for message processing, played by the test: the grid, the step state and
// the copy of the main frame id; the page-trust unit allows one remote origin. Creating one starts from a
// fresh DevTools session; destroying it resets the session again.
class MainWindowStandIn
{
public:
    // The one origin whose pages may use the bridge here.
    static constexpr const char *kAllowedOrigin = "https://allowed.example";

    MainWindowStandIn()
    {
        DevTools().Reset();
        SetNetworkGrid(&grid);
        ResetNetworkGrid(&grid);
        InitNetworkGrid(grid);
        MainWindowHookSet hooks;
        StepBusy.Set();
        hooks.StepBusy = &StepBusy;
        hooks.WaitTimerEnabled = [this] { return WaitTimerEnabled; };
        hooks.DisableWaitTimer = [this] {
            WaitTimerEnabled = false;
            ++timerStops;
        };
        hooks.NativeHostPayload = HandleNativeHostPayload;
        SetMainWindowHooks(std::move(hooks));
        BridgeHost().AllowedOrigins = {QLatin1String(kAllowedOrigin)};
    }
    ~MainWindowStandIn()
    {
        BridgeHost().AllowedOrigins.clear();
        SetMainWindowHooks({});
        SetNetworkGrid(nullptr);
        DevTools().Reset();
    }

    // The data rows' cells of one column, rows 1 .. RowCount-1.
    QStringList Column(int col) const
    {
        QStringList cells;
        for (int row = 1; row < grid.RowCount(); ++row)
            cells << grid.Cell(col, row);
        return cells;
    }

    TStringGrid grid;
    StepBusyFlag StepBusy;
    bool WaitTimerEnabled = true;
    int timerStops = 0;
};
