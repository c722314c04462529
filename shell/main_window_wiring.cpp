/*
 * Fills and empties a set of process-wide registries as one unit, with connected_ telling whether
 * this owner filled them. Connect and Reset walk the same list, so a registry added to one must be
 * added to the other.
 */
#include "shell/main_window_wiring.h"

#include "cdp/cdp_session.h"
#include "cdp/network_grid.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"

WindowWiringOwner::~WindowWiringOwner() { Reset(); }

void WindowWiringOwner::Connect(WindowWiring wiring)
{
    AssertUiThread("WindowWiringOwner::Connect");
    SetMainWindowReceiver(wiring.Receiver);
    SetLogStatusSink(wiring.StatusContext, std::move(wiring.StatusSink));
    SetCDPMemoSink(std::move(wiring.MemoSink));
    SetMainWindowHooks(std::move(wiring.Hooks));
    SetNetworkGrid(wiring.NetworkGrid);
    BridgeHost() = std::move(wiring.Bridge);
    AiHost() = std::move(wiring.Ai);
    AiWidgets() = wiring.AiWidgets;
    SetCDPSendTap(std::move(wiring.SendTap));
    connected_ = true;
}

void WindowWiringOwner::Reset()
{
    // Tested ahead of the thread check, so destroying an unconnected owner asserts nothing.
    if (!connected_)
        return;
    AssertUiThread("WindowWiringOwner::Reset");
    // Cleared first, so a nested Reset would return at once.
    connected_ = false;
    SetMainWindowReceiver(nullptr);
    SetLogStatusSink(nullptr, {});
    SetCDPMemoSink({});
    SetMainWindowHooks({});
    SetNetworkGrid(nullptr);
    BridgeHost() = BridgeHostLinks();
    AiHost() = AiHostLinks();
    AiWidgets() = AiWidgetLinks();
    SetCDPSendTap({});
}
