#include "cdp/cdp_eval.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_session.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <stdexcept>

namespace {

QString Evaluate(TWsConnection &conn, const QString &sessionId, const QString &expression, int contextId = 0)
{
    const int id = NextCDPEvalId();
    CDPReplyRouter::Waiter waiter(g_CDPReplies, id); // before the send: a fast reply must find it
    CDP_Send(conn, BuildEvalJSMessage(id, sessionId, expression, contextId));
    return EvalJSResultText(AwaitOwnReply(conn, waiter, kEvalJSTimeout, "EvalJS"));
}

const QString kSnapshotUrl =
    QStringLiteral("(function(){  try { return String(location.href || ''); }  catch(e) { return ''; }})();");
const QString kSnapshotTitle =
    QStringLiteral("(function(){  try { return String(document.title || ''); }  catch(e) { return ''; }})();");
const QString kSnapshotHtml =
    QStringLiteral("(function(){  try {    return (document && document.documentElement)      ? "
                   "String(document.documentElement.outerHTML || '')      : '';  }  catch(e) { return ''; }})();");
const QString kSnapshotText = QStringLiteral(
    "(function(){  try {    return (document && document.body)      ? String(document.body.innerText || '')      "
    ": '';  }  catch(e) { return ''; }})();");

} // namespace

QString BuildEvalJSMessage(int id, const QString &sessionId, const QString &expression, int contextId)
{
    const QString context = contextId != 0 ? ",   \"contextId\":" + QString::number(contextId) : QString();
    return "{\"id\":" + QString::number(id) + ", \"sessionId\":\"" + sessionId +
        "\", \"method\":\"Runtime.evaluate\", \"params\":{   \"expression\":\"" + JsonEscape(expression) +
        "\",   \"awaitPromise\":true,   \"returnByValue\":true,   \"userGesture\":true" + context + " }}";
}

QString EvalJSResultText(const QString &reply)
{
    if (reply.contains(QLatin1String("\"exceptionDetails\"")))
        throw std::runtime_error(("JS exception: " + reply).toStdString());
    JsonDocument doc;
    doc.Parse(reply);
    const JsonValue *inner = JsonGetObject(JsonGetObject(doc.RootObject(), "result"), "result");
    const JsonValue *type = JsonFindMember(inner, "type");
    if (!type || !type->IsString())
        return QString();
    const QString typeText = JsonMemberText(*type);
    const JsonValue *value = JsonFindMember(inner, "value");
    if (typeText == QLatin1String("string") || typeText == QLatin1String("number") ||
        typeText == QLatin1String("boolean"))
        return value ? JsonMemberText(*value) : QString();
    if (typeText == QLatin1String("null"))
        return QString();
    return QStringLiteral("[object]");
}

QString EvalJS(TWsConnection &conn, const QString &sessionId, const QString &expression, int contextId)
{
    AssertUiThread("EvalJS");
    return Evaluate(conn, sessionId, expression, contextId);
}

QString EvalJSWaitId(TWsConnection &conn, const QString &sessionId, const QString &expression)
{
    AssertUiThread("EvalJSWaitId");
    return Evaluate(conn, sessionId, expression);
}

TPageSnapshot CaptureCurrentPageSnapshot()
{
    AssertUiThread("CaptureCurrentPageSnapshot");
    TPageSnapshot snapshot;
    const std::pair<const QString *, QString TPageSnapshot::*> steps[] = {
        {&kSnapshotUrl, &TPageSnapshot::Url},
        {&kSnapshotTitle, &TPageSnapshot::Title},
        {&kSnapshotHtml, &TPageSnapshot::Html},
        {&kSnapshotText, &TPageSnapshot::Text},
    };
    try {
        for (const auto &[script, field] : steps)
            snapshot.*field = EvalJSWaitId(g_CDPConn, StrGSession1, *script);
    } catch (const std::exception &e) {
        AppendLog("CaptureCurrentPageSnapshot Error: " + QString::fromUtf8(e.what()));
    }
    return snapshot;
}
