#include "scripting/main_window_hooks.h"

#include "cdp/cdp_message_processing.h"
#include "platform/ui_thread.h"

namespace {

MainWindowHookSet g_hooks; // UI thread

} // namespace

void SetMainWindowHooks(MainWindowHookSet hooks)
{
    AssertUiThread("SetMainWindowHooks");
    g_hooks = std::move(hooks);
    // The DevTools side knows nothing of the step: it hands over the payloads of
    // the pages the main window's rule allows and of the runner's own page, and the step ends where the
    // payload handler says.
    SetCDPPageHooks({
        .BridgeContextAllowed = g_hooks.BridgeContextAllowed,
        .NativeHostPayload = g_hooks.NativeHostPayload,
    });
}

const MainWindowHookSet &MainWindowHooks()
{
    AssertUiThread("MainWindowHooks");
    return g_hooks;
}
