#include "cdp/cdp_message_processing.h"

#include "cdp/bridge_payloads.h"
#include "cdp/browser_downloads.h"
#include "cdp/capture_requests.h"
#include "cdp/cdp_commands.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_monitor.h"
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QByteArray>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {

CDPPageHooks g_hooks; // UI thread

PageTarget &Page() { return DevTools().Ui.Page; }

// A member read as text when it holds a string or a number (the reader keeps both as strings); false
// for any other kind or a missing member.
bool StringMember(const JsonValue *obj, std::string_view name, QString *out)
{
    const JsonValue *member = JsonFindMember(obj, name);
    if (!member || !member->IsString())
        return false;
    *out = JsonMemberText(*member);
    return true;
}

// A number member as a 32-bit integer; 0 when missing, of another kind, or not a whole number in range
// (a browser never sends such an id, and it must not end the processing).
int NumberMember(const JsonValue *obj, std::string_view name)
{
    QString text;
    return StringMember(obj, name, &text) ? TextToIntDef(text, 0) : 0;
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

// Equal when only the letter case of ASCII letters differs.
bool AsciiEqualsNoCase(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (AsciiLower(a.at(i).unicode()) != AsciiLower(b.at(i).unicode()))
            return false;
    return true;
}

// True when the message was the reply to a capture asked for and has been dealt with: saved, or its
// failure logged and noted as an output not written; false when it goes on to the next test. Either way
// the capture is answered and no longer pending: nothing else will come for it.
bool SaveCaptureReply(const JsonValue *root, const JsonValue &idValue)
{
    const int id = TextToIntDef(JsonMemberText(idValue), 0);
    if (id == 0)
        return false;
    std::vector<PendingCapture> &pending = g_PendingCaptures;
    const auto it = std::find_if(pending.begin(), pending.end(), [id](const PendingCapture &capture) {
        return capture.requestId == id && !capture.path.isEmpty();
    });
    if (it == pending.end())
        return false;
    const PendingCapture capture = *it;
    pending.erase(it);
    const CaptureTexts texts = CaptureTextsOf(capture.kind);
    // The next capture of its kind goes out now that this one is answered.
    SendWaitingCaptures(capture.kind);

    QString data;
    if (!StringMember(JsonGetObject(root, "result"), "data", &data)) {
        // The browser made no capture (the page went away meanwhile, its renderer crashed): the file asked
        // for will not come.
        QString why = JsonGetString(JsonGetObject(root, "error"), "message");
        if (why.isEmpty())
            why = QStringLiteral("the answer holds no data");
        const QString line = QString::fromLatin1(texts.notMade) + capture.path + QStringLiteral(": ") + why;
        AppendLog(line);
        NoteOutputNotWritten(line);
        return true;
    }
    const auto fail = [&](const QString &why) {
        AppendLog(QString::fromLatin1(texts.saveFailed) + why);
        NoteOutputNotWritten(QString::fromLatin1(texts.saveFailed) + capture.path + QStringLiteral(": ") + why);
        return true;
    };
    const auto decoded = QByteArray::fromBase64Encoding(data.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(QStringLiteral("invalid Base64 data"));
    // A capture that replaces an earlier one does so only once it is whole.
    QString why;
    if (!ReplaceFileAtomically(capture.path, decoded.decoded, &why))
        return fail(why);
    AppendLog(QString::fromLatin1(texts.saved) + capture.path);
    return true;
}

void FrameNavigated(const JsonValue *root)
{
    const JsonValue *frame = JsonGetObject(JsonGetObject(root, "params"), "frame");
    if (!frame)
        return;
    const QString frameId = JsonGetString(frame, "id");
    const QString parentId = JsonGetString(frame, "parentId");
    const QString url = JsonGetString(frame, "url");
    AppendLog("Page.frameNavigated: frameId=" + frameId + " parentId=" + parentId + " url=" + url);
    // The frame's document is the response of the loader that committed; without one seen, its source
    // is unknown.
    DocumentSource source;
    const auto response = Page().DocumentResponses.find(frameId);
    if (response != Page().DocumentResponses.end()) {
        if (response->second.first == JsonGetString(frame, "loaderId"))
            source = response->second.second;
        Page().DocumentResponses.erase(response);
    }
    Page().FrameDocuments[frameId] = source;
    if (!parentId.isEmpty())
        return;
    DevTools().Ui.Page.MainFrameNavigated(frameId, url);
    AppendLog("MainFrame updated: " + g_mainFrameId);
}

// A page is judged as soon as its context is made, while what served it is still what its address
// names: a page refused then stays refused, whoever serves that address later.
void JudgeNewContext(int id)
{
    if (!g_hooks.BridgeContextAllowed)
        return;
    QString origin;
    if (!g_hooks.BridgeContextAllowed(id, &origin))
        Page().Contexts[id].Refused = true;
}

void ExecutionContextCreated(const JsonValue *root)
{
    const JsonValue *context = JsonGetObject(JsonGetObject(root, "params"), "context");
    if (!context)
        return;
    const int id = NumberMember(context, "id");
    bool isDefault = false;
    QString frameId;
    if (const JsonValue *aux = JsonGetObject(context, "auxData")) {
        const QString flag = JsonGetString(aux, "isDefault").toLower();
        isDefault = flag == QLatin1String("true") || flag == QLatin1String("1");
        frameId = JsonGetString(aux, "frameId");
    }
    if (id != 0) {
        const auto document = Page().FrameDocuments.find(frameId);
        Page().Contexts[id] =
            ExecutionContextInfo{JsonGetString(context, "origin"),
                                 document != Page().FrameDocuments.end() ? document->second : DocumentSource{}, false};
    }
    AppendLog("Runtime.executionContextCreated: id=" + QString::number(id) +
              " isDefault=" + (isDefault ? QStringLiteral("true") : QStringLiteral("false")) + " frameId=" + frameId +
              " mainFrameId=" + g_mainFrameId);
    if (!isDefault || id == 0 || g_mainFrameId.isEmpty() || !AsciiEqualsNoCase(frameId, g_mainFrameId)) {
        if (id != 0)
            JudgeNewContext(id);
        return;
    }
    g_mainContextId = id;
    AppendLog("Main context adopted: " + QString::number(id));
    JudgeNewContext(id);
    InstallBridgeForContext(StrGSession1, id);
}

// The response of a document: where it came from, kept until its frame commits it.
void DocumentResponseReceived(const JsonValue *root)
{
    const JsonValue *params = JsonGetObject(root, "params");
    if (JsonGetString(params, "type") != QLatin1String("Document"))
        return;
    const JsonValue *response = JsonGetObject(params, "response");
    DocumentSource source;
    // A response a service worker made, or one out of a cache, came from no server.
    const auto flag = [response](std::string_view name) {
        return JsonGetString(response, name) == QLatin1String("true");
    };
    if (!flag("fromServiceWorker") && !flag("fromDiskCache") && !flag("fromPrefetchCache")) {
        source.Address = JsonGetString(response, "remoteIPAddress");
        source.Port = NumberMember(response, "remotePort");
    }
    Page().DocumentResponses[JsonGetString(params, "frameId")] = {JsonGetString(params, "loaderId"), source};
}

void ExecutionContextDestroyed(const JsonValue *root)
{
    const JsonValue *params = JsonGetObject(root, "params");
    if (!params)
        return;
    const int id = NumberMember(params, "executionContextId");
    AppendLog("Runtime.executionContextDestroyed: id=" + QString::number(id));
    if (id == 0)
        return;
    Page().Contexts.erase(id);
    if (id == g_mainContextId) {
        AppendLog(QStringLiteral("Main context destroyed"));
        g_mainContextId = 0;
    }
    if (id == g_ExecContextId)
        g_ExecContextId = 0;
}

// `target`: the target whose session sent the message, when known.
void BindingCalled(const JsonValue *root, const QString &target)
{
    const JsonValue *params = JsonGetObject(root, "params");
    if (!params)
        return;
    // Only a page that may use the bridge becomes the bridge's caller: a refused frame's call must not
    // take the tokens of the next load away from the page that may have them.
    const int ecid = NumberMember(params, "executionContextId");
    QString origin;
    const bool allowed = ecid != 0 && g_hooks.BridgeContextAllowed && g_hooks.BridgeContextAllowed(ecid, &origin);
    if (allowed) {
        g_ExecContextId = ecid;
        AppendLog("[bindingCalled] executionContextId=" + QString::number(ecid));
    }
    QString name;
    StringMember(params, "name", &name);
    if (!AsciiEqualsNoCase(name, QStringLiteral("nativeHost")))
        return;
    // A page that may not use the bridge may not end the runner's steps either, unless it is the page the
    // runner navigated (its main frame in the runner's target): a step payload only ends the step. Of any
    // other page the text is not read.
    const bool runnersPage = ecid != 0 && ecid == g_mainContextId && !g_TargetId.isEmpty() && target == g_TargetId;
    if (!allowed && !runnersPage) {
        ExecutionContextOrigin(ecid, &origin);
        AppendRefusedCallLog(
            origin, "Runtime.bindingCalled: origin not allowed: [" + origin + "] context=" + QString::number(ecid));
        return;
    }
    QString payload;
    StringMember(params, "payload", &payload);
    AppendLog("Runtime.bindingCalled payload=" + LogExcerpt(payload));
    if (!allowed) {
        ExecutionContextOrigin(ecid, &origin);
        AppendLog("Runtime.bindingCalled: step payload of the runner's page, origin [" + origin + "]");
    }
    if (g_hooks.NativeHostPayload)
        g_hooks.NativeHostPayload(payload);
}

// A dialog of the session's page (Page.javascriptDialogOpening): dismissed at once when nobody can answer
// it, otherwise noted, so that a wait it holds up names it.
void JavaScriptDialogOpening(const JsonValue *root)
{
    const QString session = JsonGetString(root, "sessionId");
    if (session.isEmpty() || session != StrGSession1)
        return;
    const JsonValue *params = JsonGetObject(root, "params");
    const QString type = JsonGetString(params, "type");
    const QString text = LogExcerpt(JsonGetString(params, "message"));
    if (!DevTools().Ui.Session.DismissDialogs) {
        Page().OpenDialog = type + QStringLiteral(" \"") + text + u'"';
        AppendLog(QStringLiteral("CDP - a JavaScript dialog is open (") + type + QStringLiteral("): ") + text);
        return;
    }
    // A question whether to leave the page is answered Leave: the run goes on to its next page.
    const bool accept = type == QLatin1String("beforeunload");
    AppendLog(QStringLiteral("CDP - JavaScript dialog ") +
              (accept ? QStringLiteral("accepted (") : QStringLiteral("dismissed (")) + type +
              QStringLiteral("), nobody is there to answer it: ") + text);
    CDP_Send(g_CDPConn,
             SessionCommandText(NextCDPCmdId(), session, QStringLiteral("Page.handleJavaScriptDialog"),
                                accept ? QStringLiteral("{\"accept\":true}") : QStringLiteral("{\"accept\":false}")));
}

// `nestedIn`: the target a nested message came from; none for a message of the connection itself.
void Process(const QString &message, const std::optional<QString> &nestedIn)
{
    JsonDocument doc;
    if (!doc.Parse(message)) {
        AppendLog("CDP JSON parse failed: " + LogExcerpt(message));
        return;
    }
    const JsonValue *root = doc.RootObject();
    if (!root)
        return;

    if (const JsonValue *id = JsonFindMember(root, "id")) {
        if (SaveCaptureReply(root, *id))
            return;
        static TraceLogLine response("ProcessCDPMessage: response id=");
        if (response.Admit())
            AppendLog("ProcessCDPMessage: response id=" + JsonMemberText(*id));
        HandleCDPResponse(TextToIntDef(JsonMemberText(*id), -1), message);
        return;
    }

    QString method;
    StringMember(root, "method", &method);
    static TraceLogLine event("ProcessCDPMessage: method=");
    if (event.Admit())
        AppendLog("ProcessCDPMessage: method=" + method);

    if (method == QLatin1String("Page.frameNavigated")) {
        FrameNavigated(root);
    } else if (method == QLatin1String("Target.receivedMessageFromTarget")) {
        const JsonValue *params = JsonGetObject(root, "params");
        QString inner;
        if (!StringMember(params, "message", &inner))
            return;
        AppendLog("ProcessCDPMessage: inner message = " + LogExcerpt(inner));
        Process(inner, JsonGetString(params, "targetId"));
    } else if (method == QLatin1String("Runtime.executionContextCreated")) {
        ExecutionContextCreated(root);
    } else if (method == QLatin1String("Runtime.executionContextDestroyed")) {
        ExecutionContextDestroyed(root);
    } else if (method == QLatin1String("Network.requestWillBeSent")) {
        HandleNetworkRequestWillBeSent(root);
    } else if (method == QLatin1String("Network.responseReceived")) {
        DocumentResponseReceived(root);
        HandleNetworkResponseReceived(root);
    } else if (method == QLatin1String("Network.loadingFinished")) {
        HandleNetworkLoadingFinished(root);
    } else if (method == QLatin1String("Network.loadingFailed")) {
        HandleNetworkLoadingFailed(root);
    } else if (method == QLatin1String("Runtime.bindingCalled")) {
        // A message of the runner's page session (flattened) comes from the runner's target.
        const QString session = nestedIn ? QString() : JsonGetString(root, "sessionId");
        BindingCalled(root,
                      nestedIn ? *nestedIn : (!session.isEmpty() && session == StrGSession1 ? g_TargetId : QString()));
    } else if (method == QLatin1String("Page.frameDetached")) {
        // What was kept of a frame's documents goes with the frame.
        const QString frameId = JsonGetString(JsonGetObject(root, "params"), "frameId");
        Page().FrameDocuments.erase(frameId);
        Page().DocumentResponses.erase(frameId);
    } else if (method == QLatin1String("Browser.downloadWillBegin")) {
        PageDownloadWillBegin(root);
    } else if (method == QLatin1String("Browser.downloadProgress")) {
        PageDownloadProgress(root);
    } else if (method == QLatin1String("Inspector.targetCrashed") || method == QLatin1String("Target.targetCrashed")) {
        // Only the page the session drives: another target (a PDF viewer) crashing ends none of its waits.
        const QString session = nestedIn ? QString() : JsonGetString(root, "sessionId");
        const QString target = method == QLatin1String("Target.targetCrashed")
            ? JsonGetString(JsonGetObject(root, "params"), "targetId")
            : (nestedIn ? *nestedIn : (!session.isEmpty() && session == StrGSession1 ? g_TargetId : QString()));
        if (!target.isEmpty() && target == g_TargetId && !Page().Crashed) {
            Page().Crashed = true;
            AppendLog("CDP - the page has crashed: " + target);
        }
    } else if (method == QLatin1String("Page.javascriptDialogOpening") && !nestedIn) {
        JavaScriptDialogOpening(root);
    } else if (method == QLatin1String("Page.javascriptDialogClosed") && !nestedIn) {
        Page().OpenDialog.clear();
    } else if (method == QLatin1String("Runtime.executionContextsCleared")) {
        // Only the origin record follows this one; the frame and context ids wait for the next navigation.
        Page().Contexts.clear();
    }
}

} // namespace

void SetCDPPageHooks(CDPPageHooks hooks)
{
    AssertUiThread("SetCDPPageHooks");
    g_hooks = std::move(hooks);
}

void ProcessCDPMessage(const QString &message)
{
    AssertUiThread("ProcessCDPMessage");
    Process(message, std::nullopt);
}

bool ExecutionContextOrigin(int contextId, QString *origin)
{
    AssertUiThread("ExecutionContextOrigin");
    const ExecutionContextInfo *context = ExecutionContext(contextId);
    if (!context)
        return false;
    if (origin)
        *origin = context->Origin;
    return true;
}

const ExecutionContextInfo *ExecutionContext(int contextId)
{
    AssertUiThread("ExecutionContext");
    const auto it = Page().Contexts.find(contextId);
    return it == Page().Contexts.end() ? nullptr : &it->second;
}
