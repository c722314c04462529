#pragma once

#include "cdp/page_target.h"

#include <QString>

#include <functional>

// Processing of the DevTools messages that reach the main window: capture replies written to their
// files, other replies handed to HandleCDPResponse, the main frame and its default execution context
// followed (the bridge installed there), where each frame's document came from, the Network events fed
// to the network monitor, the "nativeHost" payloads of nested binding calls from pages the bridge's
// gate lets through, and the crash of the page the session drives (PageTarget::Crashed, logged "CDP -
// the page has crashed: " + its target id). UI thread only.

// What the layer that owns the trust in pages and the command runner's step hears from the processing:
// each execution context as it is made, to be judged then (the page-trust unit keeps its standing with
// it), the gate of a binding call's step payload (it logs a refusal, and the caller it lets through
// becomes the bridge's caller), and the "nativeHost" payloads the gate lets through (a payload only ends
// the step, so a page a URL step was redirected to may send one). An empty function is skipped; without
// a gate no payload is heard. Set on the UI thread by that layer (SetMainWindowHooks) and cleared before
// the main window dies.
struct CDPPageHooks {
    std::function<void(int contextId)> JudgeContext;
    std::function<BridgeAdmission(BridgeCaller &caller)> AdmitStepPayload;
    std::function<void(const QString &)> NativeHostPayload;
};
void SetCDPPageHooks(CDPPageHooks hooks);

// Handles one message text. Failures of HandleCDPResponse and of the bridge installation's send are
// thrown to the caller (the window procedure); bad input is logged or ignored, never thrown.
void ProcessCDPMessage(const QString &message);

// The origin the browser reported for an execution context (Runtime.executionContextCreated), for the
// bridge's origin check. False (origin untouched) for a context that was not reported or has been
// destroyed or cleared since.
bool ExecutionContextOrigin(int contextId, QString *origin);

// The record of a reported execution context (its origin, its document's source, its standing); null for
// a context not reported or gone since. Valid until the next message.
const ExecutionContextInfo *ExecutionContext(int contextId);
