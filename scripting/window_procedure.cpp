#include "scripting/window_procedure.h"

#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/form_timer.h"
#include "platform/json_reader.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "scripting/bridge_dispatcher.h"
#include "scripting/command_runner.h"
#include "scripting/page_load_hook.h"

#include <stdexcept>

namespace {

enum class Route { BindingCalled, LoadEventFired, LifecycleEvent, ConsoleOrLog, PassOn };

Route RouteOf(const QString &text)
{
    if (text.contains(QLatin1String("\"method\":\"Runtime.bindingCalled\"")))
        return Route::BindingCalled;
    if (text.contains(QLatin1String("\"method\":\"Page.loadEventFired\"")))
        return Route::LoadEventFired;
    if (text.contains(QLatin1String("\"method\":\"Page.lifecycleEvent\"")))
        return Route::LifecycleEvent;
    if (text.contains(QLatin1String("\"method\":\"Runtime.consoleAPICalled\"")) ||
        text.contains(QLatin1String("\"method\":\"Log.entryAdded\"")))
        return Route::ConsoleOrLog;
    return Route::PassOn;
}

// The root object when `text` is a JSON object whose "method" is exactly `method`; null otherwise.
const JsonValue *CheckedRoot(JsonDocument &doc, const QString &text, const char *method)
{
    if (!doc.Parse(text))
        return nullptr;
    const JsonValue *root = doc.RootObject();
    const JsonValue *member = JsonFindMember(root, "method");
    if (!member || JsonMemberText(*member) != QLatin1String(method))
        return nullptr;
    return root;
}

void OnBindingMessage(const QString &text)
{
    JsonDocument doc;
    const JsonValue *root = CheckedRoot(doc, text, "Runtime.bindingCalled");
    if (!root)
        return;
    BridgeCaller caller;
    TryGetJsonString(root, "sessionId", caller.SessionId);
    if (!caller.SessionId.isEmpty() && caller.SessionId == StrGSession1)
        caller.TargetId = g_TargetId;
    const JsonValue *params = JsonGetObject(root, "params");
    if (!params)
        return;
    const JsonValue *name = JsonFindMember(params, "name");
    if (!name || JsonMemberText(*name) != QLatin1String("nativeHost"))
        return;
    try {
        if (const JsonValue *context = JsonFindMember(params, "executionContextId")) {
            bool ok = false;
            const int id = JsonMemberText(*context).toInt(&ok);
            if (ok)
                caller.ContextId = id;
        }
    } catch (const std::exception &) {
        // The call goes on without a context, and so is refused.
    }
    // The payload goes to the bridge's gate as the message holds it: a page that may not use the bridge
    // is answered from its call id alone, its text neither read further, logged nor shown.
    const JsonValue *payload = JsonFindMember(params, "payload");
    const bool isText = payload && payload->IsString();
    OnBindingCalled(isText ? std::string_view(payload->GetString(), payload->GetStringLength()) : std::string_view(),
                    std::move(caller));
}

void RouteMessage(ScriptHost &host, const QString &text)
{
    switch (RouteOf(text)) {
    case Route::BindingCalled:
        OnBindingMessage(text);
        break;
    case Route::LoadEventFired: {
        AppendLog(QStringLiteral("LoadEnd ロード完了イベント"));
        JsonDocument doc;
        if (CheckedRoot(doc, text, "Page.loadEventFired"))
            OnLoadEventFired(host);
        break;
    }
    case Route::LifecycleEvent: {
        JsonDocument doc;
        const JsonValue *root = CheckedRoot(doc, text, "Page.lifecycleEvent");
        const JsonValue *params = JsonGetObject(root, "params");
        const JsonValue *name = JsonFindMember(params, "name");
        if (name && JsonMemberText(*name) == QLatin1String("load"))
            OnLoadEventFired(host);
        break;
    }
    case Route::ConsoleOrLog:
        AddMemo1Line(QStringLiteral("[console/log] ") + LogExcerpt(text));
        break;
    case Route::PassOn: {
        const bool crashed = DevTools().Ui.Page.Crashed;
        CheckNavigateReply(host, text);
        ProcessCDPMessage(text);
        if (!crashed && DevTools().Ui.Page.Crashed)
            OnPageCrashed(host);
        break;
    }
    }
}

} // namespace

void OnBrowserLost(ScriptHost &host)
{
    AssertUiThread("OnBrowserLost");
    if (DevTools().Ui.Session.BrowserLost)
        return;
    DevTools().Ui.Session.BrowserLost = true;
    AppendLog(QStringLiteral("CDP - browser connection lost"));
    // Nothing will end the current step any more: it ends as a failed step does, and the runner goes on
    // (each later step fails the same way, up to the end of the list and its Quit).
    if (host.StepBusy.IsSet()) {
        const QString why = QStringLiteral("browser connection lost (step ") + QString::number(host.CommandIndex + 1) +
            QStringLiteral(" not finished)");
        NoteStepFailure(host, why);
        AppendLog(QStringLiteral("Advance - Error ") + why);
    } else if (!g_PendingCaptures.empty()) {
        // A capture a step asked for (the close may be waiting for it) will not come: the run did not do
        // all it was asked to.
        const QString why = QStringLiteral("browser connection lost before the capture ") +
            g_PendingCaptures.front().path + QStringLiteral(" came");
        NoteStepFailure(host, why);
        AppendLog(QStringLiteral("Advance - Error ") + why);
    }
    host.StepBusy.Clear();
    host.NavigateId = 0;
    if (host.WaitTimer)
        host.WaitTimer->setEnabled(false);
    if (host.CommandIndex >= 0 && host.CommandIndex < static_cast<int>(host.Commands.size()))
        PostRunnerAdvance(host);
}

void OnStepDoneMessage(ScriptHost &host, std::uintptr_t step)
{
    AssertUiThread("OnStepDoneMessage");
    AppendLog(QStringLiteral("WndProc:WM_APP_STEP_DONE"));
    if (step != 0 && step != host.StepNumber()) {
        AppendLog(QStringLiteral("Advance - the stepDone of step ") + QString::number(step) +
                  QStringLiteral(" comes after that step has ended; it is not taken"));
        return;
    }
    host.StepBusy.Clear();
    OnAdvanceMessage(host, false);
}

void OnCDPMessage(ScriptHost &host, std::uintptr_t wParam, const QString &text)
{
    AssertUiThread("OnCDPMessage");
    static TraceLogLine handled("WndProc:WM_CDPMSG");
    if (handled.Admit())
        AppendLog(QStringLiteral("WndProc:WM_CDPMSG"));
    if (wParam == 1) {
        AddMemo1Line(QStringLiteral("[CDP] disconnected"));
        OnBrowserLost(host);
        return;
    }
    // Nothing may leave a Qt event handler: a failed send inside the message processing (the bridge
    // installation) or a handler's own failure ends this message only.
    try {
        RouteMessage(host, text);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("WndProc:WM_CDPMSG Error: ") + QString::fromUtf8(e.what()));
    }
}
