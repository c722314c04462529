#include "scripting/main_window_hooks.h"

#include "cdp/cdp_message_processing.h"
#include "platform/ui_thread.h"
#include "scripting/page_trust.h"

namespace {

MainWindowHookSet g_hooks; // UI thread

} // namespace

void SetMainWindowHooks(MainWindowHookSet hooks)
{
    AssertUiThread("SetMainWindowHooks");
    g_hooks = std::move(hooks);
    // The DevTools side knows nothing of the step nor of trust: it has each context judged as it is made,
    // hands over the payloads the gate lets through, and the step ends where the payload handler says.
    SetCDPPageHooks({
        .JudgeContext = JudgeExecutionContext,
        .AdmitStepPayload = [](BridgeCaller &caller) { return AdmitBridgeCall(caller, BridgeCallKind::StepPayload); },
        .NativeHostPayload = g_hooks.NativeHostPayload,
    });
}

const MainWindowHookSet &MainWindowHooks()
{
    AssertUiThread("MainWindowHooks");
    return g_hooks;
}
