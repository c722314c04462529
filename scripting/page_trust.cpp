#include "scripting/page_trust.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "platform/log_flood.h"
#include "platform/own_file.h"
#include "platform/program_log.h"
#include "platform/tcp_sockets.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "scripting/bridge_host.h"
#include "scripting/planted_storage.h"

#include <QFile>
#include <QUrl>

#include <optional>

namespace {

// The bridge's own call ids are a dozen characters; a longer one is no call of the bridge script, and
// would only make the answer as large as the page wants.
constexpr qsizetype kMaxAnsweredIdChars = 256;

// True when a file address names a file that nobody but this account can have changed, or made the
// address name another file, since it was loaded.
bool IsOwnLocalFile(const QString &url)
{
    const QUrl address(url);
    if (!address.isLocalFile() || !address.host().isEmpty())
        return false;
    return IsFileOnlyThisAccountCanChange(QFile::encodeName(address.toLocalFile()).toStdString());
}

// A listed origin whose server is on this machine (named so, or reached there) counts only while the
// listener where its page came from is this account's: any local account may listen on a port nobody
// holds, and a page that came from no server (a service worker's, a cache's) proves nothing. A frame the
// page itself made (about:blank, srcdoc, blob:) comes with its maker's source.
bool ServedByThisAccountWhereLocal(const QString &origin, const DocumentSource &source)
{
    const bool cameFromHere = !source.Address.isEmpty() && IsAddressOfThisMachine(source.Address.toStdString());
    if (!cameFromHere && !IsLocalHostName(QUrl(origin).host()))
        return true;
    return cameFromHere && LocalListenerOwner(source.Address.toStdString(), source.Port) == ListenerOwner::ThisAccount;
}

// A page of a listed origin, served as above, whose storage is clean.
bool DocumentStands(const QString &origin, const DocumentSource &source)
{
    if (!IsBridgeOriginAllowed(origin) || !ServedByThisAccountWhereLocal(origin, source))
        return false;
    ExecutionContextInfo document;
    document.Origin = origin;
    document.Source = source;
    return IsStorageOfPageClean(document, BridgeOriginOf(origin));
}

// What was fetched ahead stands only as the document that asked for it does: another account's page
// could have had it fetched from a port it held then.
bool AskerStands(const ExecutionContextInfo &context)
{
    return !context.Prefetched || DocumentStands(context.Asker.Origin, context.Asker.Source);
}

void RefuseForItsStorage(int contextId, ExecutionContextInfo &context)
{
    context.Standing = ContextStanding::Refused;
    AppendLog(QStringLiteral("Page of ") + LogExcerpt(context.Origin) + QStringLiteral(" refused (context=") +
              QString::number(contextId) +
              QStringLiteral("): its storage is not cleared since the run began or a page of its host was refused"));
}

// Refuses the context; one whose page came from a server of this machine (`note`) leaves its site not
// clean, and every page there that counted may have read what it stores: none counts any more.
void Refuse(int contextId, ExecutionContextInfo &context, bool note)
{
    context.Standing = ContextStanding::Refused;
    if (!note)
        return;
    const QString site = NoteRefusedPage(contextId, context);
    if (site.isEmpty())
        return;
    for (auto &[id, other] : DevTools().Ui.Page.Contexts) {
        if (other.Standing == ContextStanding::Allowed && LocalSiteOf(other) == site)
            RefuseForItsStorage(id, other);
    }
}

void Judge(int contextId, ExecutionContextInfo &context)
{
    const QString wanted = BridgeOriginOf(context.Origin);
    bool served = false;
    bool note = true;
    if (IsBridgeOriginAllowed(context.Origin)) {
        served = wanted == QLatin1String(kFileOrigin) ||
            (ServedByThisAccountWhereLocal(context.Origin, context.Source) && AskerStands(context));
    } else {
        // The file shown in the main frame is the one its last navigation named; a frame inside it, or a
        // page that is not a file, has no file of its own here.
        const QString &page = DevTools().Ui.Page.MainFrameUrl;
        const bool fileAsPage = wanted == QLatin1String(kFileOrigin) && contextId == g_mainContextId &&
            BridgeOriginOf(page) == QLatin1String(kFileOrigin);
        served = fileAsPage && IsOwnLocalFile(page);
        // Every local file shares one storage. A file in a frame is refused for want of a file of its own
        // to judge, and may well be the user's: only a file shown as the page is known to be another's.
        note = wanted != QLatin1String(kFileOrigin) || fileAsPage;
    }
    // A document a page made has that page's standing: its refusal says nothing new of its host.
    if (!served) {
        Refuse(contextId, context, note && !context.FromMaker);
        return;
    }
    if (!IsStorageOfPageClean(context, wanted)) {
        RefuseForItsStorage(contextId, context);
        return;
    }
    context.Standing = ContextStanding::Allowed;
}

ExecutionContextInfo *Context(int contextId)
{
    auto &contexts = DevTools().Ui.Page.Contexts;
    const auto found = contexts.find(contextId);
    return found == contexts.end() ? nullptr : &found->second;
}

// The context's standing, judged now when it has none yet.
ContextStanding StandingOf(int contextId, ExecutionContextInfo &context)
{
    if (context.Standing == ContextStanding::Unjudged)
        Judge(contextId, context);
    return context.Standing;
}

// A refused method call's answer: false, "not allowed", built from the call's id alone (the rest of the
// text is neither parsed nor logged); none without a usable id.
std::optional<QString> RefusedAnswer(std::string_view payloadUtf8)
{
    const std::optional<QString> id = JsonRootMemberText(payloadUtf8, "id");
    if (!id || id->size() > kMaxAnsweredIdChars)
        return std::nullopt;
    return BuildResolveExpression(*id, false, JsonStringLiteral(QStringLiteral("not allowed")));
}

} // namespace

void JudgeExecutionContext(int contextId)
{
    AssertUiThread("JudgeExecutionContext");
    if (ExecutionContextInfo *context = Context(contextId))
        StandingOf(contextId, *context);
}

bool IsBridgeContextAllowed(int contextId, QString *origin)
{
    AssertUiThread("IsBridgeContextAllowed");
    origin->clear();
    ExecutionContextInfo *context = contextId != 0 ? Context(contextId) : nullptr;
    if (!context)
        return false;
    *origin = context->Origin;
    return StandingOf(contextId, *context) == ContextStanding::Allowed;
}

BridgeAdmission AdmitBridgeCall(BridgeCaller &caller, BridgeCallKind kind, std::string_view payloadUtf8)
{
    AssertUiThread("AdmitBridgeCall");
    // The contexts known here are those of the page the runner drives; a number another session or target
    // reports names a context of another page, which nothing here has judged.
    const bool ours = caller.ContextId != 0 &&
        (caller.SessionId.isEmpty() ? !caller.TargetId.isEmpty() && caller.TargetId == g_TargetId
                                    : caller.SessionId == StrGSession1);
    QString origin;
    if (ours) {
        if (const ExecutionContextInfo *context = Context(caller.ContextId))
            caller.UniqueContextId = context->UniqueId;
        if (IsBridgeContextAllowed(caller.ContextId, &origin)) {
            g_ExecContextId = caller.ContextId;
            return BridgeAdmission::Allowed;
        }
        if (kind == BridgeCallKind::StepPayload && caller.ContextId == g_mainContextId)
            return BridgeAdmission::StepPayloadOnly;
    }
    AppendRefusedCallLog(
        origin,
        (kind == BridgeCallKind::Method ? QStringLiteral("OnBindingCalled") : QStringLiteral("Runtime.bindingCalled")) +
            QStringLiteral(": origin not allowed: [") + origin + QStringLiteral("] context=") +
            QString::number(caller.ContextId));
    if (kind == BridgeCallKind::Method) {
        if (const std::optional<QString> answer = RefusedAnswer(payloadUtf8))
            SendBridgeAnswer(caller, *answer);
    }
    return BridgeAdmission::Refused;
}

void SendBridgeAnswer(const BridgeCaller &caller, const QString &expression)
{
    AssertUiThread("SendBridgeAnswer");
    if (caller.SessionId.isEmpty()) {
        AppendLog(QStringLiteral("OnBindingCalled: empty sessionId, skip resolve"));
        return;
    }
    if (caller.ContextId == 0) {
        AppendLog(QStringLiteral("OnBindingCalled: no execution context, skip resolve"));
        return;
    }
    CDPParams params;
    params.Add("expression", expression);
    if (!caller.UniqueContextId.isEmpty())
        params.Add("uniqueContextId", caller.UniqueContextId);
    else
        params.Add("contextId", caller.ContextId);
    CDP_Send(g_CDPConn,
             SessionCommandText(NextCDPId(), caller.SessionId, QStringLiteral("Runtime.evaluate"), params.Text()));
}

QString BuildResolveExpression(const QString &id, bool ok, const QString &result)
{
    return QStringLiteral("window.__external_resolve(") + JsStringLiteral(id) + QLatin1Char(',') +
        (ok ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(',') +
        (result.isEmpty() ? QStringLiteral("null") : result) + QStringLiteral(");");
}
