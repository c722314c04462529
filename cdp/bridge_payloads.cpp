/*
 * Serves both directions of the bridge. InstallBridgeForContext sends the bridge script to an
 * execution context and records the context's id in g_BridgeInstalled, and ParseNativeCall takes
 * apart the JSON text with which that script makes a call.
 */
#include "cdp/bridge_payloads.h"

#include "cdp/bridge_script.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <cstring>

void InstallBridgeForContext(const QString &sessionId, int contextId)
{
    AssertUiThread("InstallBridgeForContext");
    AppendLog(QStringLiteral("InstallBridgeForContext"));
    if (contextId == 0)
        return;
    if (const auto it = g_BridgeInstalled.find(contextId); it != g_BridgeInstalled.end() && it->second) {
        AppendLog(QStringLiteral("InstallBridgeForContext:installed"));
        return;
    }
    const int id = NextCDPCmdId();
    const QString command = SessionCommandText(
        id, sessionId, QStringLiteral("Runtime.evaluate"),
        CDPParams().Add("expression", QString::fromUtf8(g_BridgeScript)).Add("contextId", contextId).Text());
    AppendLog("InstallBridgeForContext send: " + command);
    try {
        CDP_Send(g_CDPConn, command);
    } catch (...) {
        // No reply will come for this id; give it back so that the counter may hand it out again.
        NoteCDPReplyId(id);
        throw;
    }
    // True means that the command was sent, not that the script has run: the reply is not looked
    // at here.
    g_BridgeInstalled[contextId] = true;
}

TNativeCall ParseNativeCall(const QString &payload)
{
    TNativeCall call;
    const std::string utf8 = payload.toStdString();
    JsonDocument doc;
    // Only too deep nesting is logged. Other malformed text ends at the missing root below,
    // without a line.
    if (!doc.Parse(std::string_view(utf8)) && doc.NestingTooDeep())
        AppendLog("ParseNativeCall: payload refused: " + doc.Error());
    const JsonValue *root = doc.RootObject();
    if (!root)
        return call;
    // The results of these two lookups are not tested: Ok tells only that the payload was an
    // object, not that it had an id or a method.
    TryGetJsonString(root, "id", call.Id);
    TryGetJsonString(root, "method", call.Method);
    if (const JsonValue *params = JsonGetObject(root, "params")) {
        call.Params = std::make_unique<rapidjson::Document>();
        // A copy is needed because doc ends with this function while the returned call lives on.
        JsonDeepCopy(*params, *call.Params, *call.Params);
    }
    // Read from the payload's text and not from the copy, which is how numbers keep the digits
    // they were written with.
    call.ParamsText = JsonMemberJsonText(payload, "params");
    if (call.ParamsText.isEmpty())
        call.ParamsText = QStringLiteral("{}");
    call.Ok = true;
    return call;
}
