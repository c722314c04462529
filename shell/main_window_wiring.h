#pragma once

#include "ai/ai_host.h"
#include "ai/widgets/ai_widget_links.h"
#include "cdp/cdp_commands.h"
#include "scripting/bridge_host.h"
#include "scripting/main_window_hooks.h"

#include <QString>

#include <functional>

class QObject;
class TStringGrid;

// Everything the main window lends the modules through their process-wide registries. An empty entry
// leaves that registry empty while the wiring is connected.
struct WindowWiring {
    QObject *Receiver = nullptr;                     // posted window messages
    QObject *StatusContext = nullptr;                // the program log's status-bar echo...
    std::function<void(const QString &)> StatusSink; // ...and where it goes
    std::function<void(const QString &)> MemoSink;   // the session start's lines for Memo1
    MainWindowHookSet Hooks;                         // what the DevTools messages write of the window
    TStringGrid *NetworkGrid = nullptr;              // the network monitor's grid
    BridgeHostLinks Bridge;                          // the bridge, native commands and SQL runner
    AiHostLinks Ai;                                  // the AI commands
    AiWidgetLinks AiWidgets;                         // and the widgets the risk check shows itself in
    CDPSendTap SendTap;                              // observer of every DevTools text sent
};

// The one owner of those registries for a main window (or a test standing in for one): Connect sets all
// of them, Reset empties all of them again. Reset is the only way they are cleared; it runs at close, on
// every other way out through the destructor, and does nothing when this owner holds no wiring (so an
// owner that never connected leaves someone else's in place). UI thread only.
class WindowWiringOwner
{
public:
    WindowWiringOwner() = default;
    ~WindowWiringOwner();
    WindowWiringOwner(const WindowWiringOwner &) = delete;
    WindowWiringOwner &operator=(const WindowWiringOwner &) = delete;

    // Replaces whatever the registries held with `wiring`.
    void Connect(WindowWiring wiring);
    void Reset();
    bool Connected() const { return connected_; }

private:
    bool connected_ = false;
};
