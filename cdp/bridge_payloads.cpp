#include "cdp/bridge_payloads.h"

#include "cdp/bridge_script.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/main_window_hooks.h"
#include "cdp/window_messages.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"


#include <cstring>

namespace {

// The member text of a member that holds a string or a number (numbers are kept as written, so the
// reader gives both as strings); empty for any other kind or a missing member.
QString StringOrNumberMember(const JsonValue *obj, std::string_view name)
{
    const JsonValue *member = JsonFindMember(obj, name);
    return member && member->IsString() ? JsonMemberText(*member) : QString();
}

void EndStep()
{
    const TMainWindowHooks &form = MainWindowHooks();
    if (form.ClearStepBusy)
        form.ClearStepBusy();
    // A stopped timer is left alone.
    if (form.WaitTimerEnabled && form.WaitTimerEnabled() && form.DisableWaitTimer)
        form.DisableWaitTimer();
    PostToMainWindow(WM_APP_ADVANCE, 0, 0);
}

} // namespace

void InstallBridgeForContext(const QString &sessionId, int contextId)
{
    AppendLog(QStringLiteral("InstallBridgeForContext"));
    if (contextId == 0)
        return;
    if (const auto it = g_BridgeInstalled.find(contextId); it != g_BridgeInstalled.end() && it->second) {
        AppendLog(QStringLiteral("InstallBridgeForContext:installed"));
        return;
    }
    const int id = NextCDPCmdId();
    const QString command = "{\"id\":" + QString::number(id) + ",\"sessionId\":\"" + sessionId +
                            "\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":" +
                            JsonStringLiteral(QString::fromUtf8(g_BridgeScript)) +
                            ",\"contextId\":" + QString::number(contextId) + "}}";
    AppendLog("InstallBridgeForContext send: " + command);
    try {
        CDP_Send(g_CDPConn, command);
    } catch (...) {
        // No reply will come for this id; give it back so that the counter may hand it out again.
        NoteCDPReplyId(id);
        throw;
    }
    g_BridgeInstalled[contextId] = true;
}

void HandleNativeHostPayload(const QString &payload)
{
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

TNativeCall ParseNativeCall(const QString &payload)
{
    TNativeCall call;
    const std::string utf8 = payload.toStdString();
    JsonDocument doc;
    if (!doc.Parse(std::string_view(utf8)) && doc.NestingTooDeep())
        AppendLog("ParseNativeCall: payload refused: " + doc.Error());
    const JsonValue *root = doc.RootObject();
    if (!root)
        return call;
    TryGetJsonString(root, "id", call.Id);
    TryGetJsonString(root, "method", call.Method);
    if (const JsonValue *params = JsonGetObject(root, "params")) {
        call.Params = std::make_unique<rapidjson::Document>();
        call.Params->CopyFrom(*params, call.Params->GetAllocator());
    }
    call.ParamsText = JsonMemberJsonText(payload, "params");
    if (call.ParamsText.isEmpty())
        call.ParamsText = QStringLiteral("{}");
    call.Ok = true;
    return call;
}
