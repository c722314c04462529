#include "scripting/step_payloads.h"

#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "scripting/main_window_hooks.h"

namespace {

// The member text of a member that holds a string or a number (numbers are kept as written, so the
// reader gives both as strings); empty for any other kind or a missing member.
QString StringOrNumberMember(const JsonValue *obj, std::string_view name)
{
    const JsonValue *member = JsonFindMember(obj, name);
    return member && member->IsString() ? JsonMemberText(*member) : QString();
}

// The step the payload came in is the current one here: its busy flag and time limit end now (a URL
// step's own page load ends it no second time). The advance is posted, and waits behind whatever is
// queued before it, such as the runner's own advance of the JavaScript step the payload came in: it
// names that step, so that it ends no step after it.
void EndStep()
{
    const MainWindowHookSet &form = MainWindowHooks();
    if (form.StepBusy)
        form.StepBusy->Clear();
    // A stopped timer is left alone.
    if (form.WaitTimerEnabled && form.WaitTimerEnabled() && form.DisableWaitTimer)
        form.DisableWaitTimer();
    PostToMainWindow(WM_APP_STEP_DONE, form.StepNumber ? form.StepNumber() : 0, 0);
}

} // namespace

void HandleNativeHostPayload(const QString &payload)
{
    AssertUiThread("HandleNativeHostPayload");
    AppendLog("nativeHost payload: " + payload);
    JsonDocument doc;
    if (!doc.Parse(payload) && doc.NestingTooDeep())
        AppendLog("nativeHost payload refused: " + doc.Error());
    const JsonValue *root = doc.RootObject();
    if (!root)
        return;
    const QString type = StringOrNumberMember(root, "type");
    if (type == QLatin1String("stepDone")) {
        AppendLog(QStringLiteral("nativeHost: stepDone"));
        EndStep();
    } else if (type == QLatin1String("stepFail")) {
        AppendLog("nativeHost: stepFail - " + StringOrNumberMember(root, "message"));
        EndStep();
    } else {
        AppendLog("nativeHost: unknown type = " + type);
    }
}
