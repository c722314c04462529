#include "cdp/cdp_message_processing.h"

#include "cdp/bridge_payloads.h"
#include "cdp/browser_downloads.h"
#include "cdp/capture_requests.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_monitor.h"
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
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
    if (RefuseCaptureOfAnotherPage(capture))
        return true;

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

// An address whose document no server sent: the page that navigated there wrote it.
bool CameFromNoServer(const QString &url)
{
    return url.isEmpty() || url.startsWith(QLatin1String("about:"), Qt::CaseInsensitive) ||
        url.startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive);
}

// A blob: URL names what a document of its own origin made in memory; the browser reports a response for
// it, from no server.
bool IsBlobUrl(const QString &url) { return url.startsWith(QLatin1String("blob:"), Qt::CaseInsensitive); }

// A document that `maker` made: what stands for the maker stands for it.
FrameDocument MadeFrom(const FrameDocument &maker)
{
    FrameDocument made = maker;
    made.FromMaker = true;
    return made;
}

// The document of a frame below `parentId` that came from no server: the parent frame's document wrote
// it, and it has that document's standing where its contexts have that document's origin (the browser
// names no origin of its own for it). A context of another origin there was made by another document (a
// frame of another site may send a frame of the page to about:blank, which then has that site's
// origin): ExecutionContextCreated gives it no source.
FrameDocument MadeBy(const QString &parentId)
{
    const auto parent = Page().FrameDocuments.find(parentId);
    if (parent == Page().FrameDocuments.end() || parent->second.Origin.isEmpty())
        return FrameDocument{};
    return MadeFrom(parent->second);
}

// The document of frame `frameId` (below `parentId`) that a blob: URL of `origin` came from: only a
// document of that origin can have made it, and the one that led the frame there is the frame's own
// document before, its parent's or the main frame's; the first of those of that origin is taken. None
// of them: its maker is not known, and it has no source.
FrameDocument BlobMadeBy(const FrameDocument *before, const QString &parentId, const QString &origin)
{
    const auto ofOrigin = [&origin](const FrameDocument *document) {
        return document && !origin.isEmpty() && document->Origin == origin;
    };
    const auto find = [](const QString &frameId) -> const FrameDocument * {
        const auto found = Page().FrameDocuments.find(frameId);
        return found == Page().FrameDocuments.end() ? nullptr : &found->second;
    };
    for (const FrameDocument *maker : {before, find(parentId), find(Page().MainFrameId)}) {
        if (ofOrigin(maker))
            return MadeFrom(*maker);
    }
    FrameDocument unknown;
    unknown.Origin = origin;
    return unknown;
}

// How many documents the page has shown are kept for their coming back from the back-forward cache.
constexpr size_t kShownDocumentsKept = 32;

void RememberShownDocument(const QString &loaderId, const FrameDocument &document)
{
    auto &shown = Page().ShownDocuments;
    std::erase_if(shown, [&loaderId](const auto &entry) { return entry.first == loaderId; });
    if (shown.size() >= kShownDocumentsKept)
        shown.erase(shown.begin());
    shown.emplace_back(loaderId, document);
}

// A document the back-forward cache gives back is the one its loader committed before, with what it was
// then; one not kept here came from nowhere known.
FrameDocument ShownDocument(const QString &loaderId)
{
    for (const auto &[id, document] : Page().ShownDocuments)
        if (id == loaderId)
            return document;
    return FrameDocument{};
}

void FrameAttached(const JsonValue *root)
{
    const JsonValue *params = JsonGetObject(root, "params");
    const QString frameId = JsonGetString(params, "frameId");
    const QString parentId = JsonGetString(params, "parentFrameId");
    // A new frame's first document is empty until the frame navigates; what runs in it is its parent's
    // script.
    if (!frameId.isEmpty() && Page().FrameDocuments.count(parentId) != 0)
        Page().FrameDocuments[frameId] = MadeBy(parentId);
}

void FrameNavigated(const JsonValue *root)
{
    const JsonValue *params = JsonGetObject(root, "params");
    const JsonValue *frame = JsonGetObject(params, "frame");
    if (!frame)
        return;
    const QString frameId = JsonGetString(frame, "id");
    const QString parentId = JsonGetString(frame, "parentId");
    const QString url = JsonGetString(frame, "url");
    const QString loaderId = JsonGetString(frame, "loaderId");
    AppendLog("Page.frameNavigated: frameId=" + frameId + " parentId=" + parentId + " url=" + url);
    // The frame's document is the response of the loader that committed; without one seen, its source
    // is unknown, unless its maker or its earlier showing says what it is.
    FrameDocument document;
    document.Origin = JsonGetString(frame, "securityOrigin");
    bool served = false;
    bool prefetched = false;
    const auto response = Page().DocumentResponses.find(frameId);
    if (response != Page().DocumentResponses.end()) {
        served = response->second.LoaderId == loaderId;
        if (served) {
            document.Source = response->second.Source;
            prefetched = response->second.Prefetched;
        }
        Page().DocumentResponses.erase(response);
    }
    const auto before = Page().FrameDocuments.find(frameId);
    const FrameDocument *documentBefore = before == Page().FrameDocuments.end() ? nullptr : &before->second;
    if (IsBlobUrl(url)) {
        document = BlobMadeBy(documentBefore, parentId, document.Origin);
    } else if (!served && JsonGetString(params, "type") == QLatin1String("BackForwardCacheRestore")) {
        document = ShownDocument(loaderId);
    } else if (!served && !parentId.isEmpty() && CameFromNoServer(url)) {
        document = MadeBy(parentId);
    } else if (prefetched) {
        // What was fetched ahead stands only as the document that asked for it does too.
        document.Prefetched = true;
        if (documentBefore)
            document.Asker = {documentBefore->Source, documentBefore->Origin};
    }
    if (!loaderId.isEmpty() && (served || document.FromMaker))
        RememberShownDocument(loaderId, document);
    Page().FrameDocuments[frameId] = document;
    if (!parentId.isEmpty())
        return;
    DevTools().Ui.Page.MainFrameNavigated(frameId, url);
    AppendLog("MainFrame updated: " + g_mainFrameId);
}

// A page is judged as soon as its context is made, while what served it is still what its address
// names: a page refused then stays refused, whoever serves that address later.
void JudgeNewContext(int id)
{
    if (g_hooks.JudgeContext)
        g_hooks.JudgeContext(id);
}

void ExecutionContextCreated(const JsonValue *root)
{
    const JsonValue *context = JsonGetObject(JsonGetObject(root, "params"), "context");
    if (!context)
        return;
    const int id = NumberMember(context, "id");
    bool isDefault = false;
    bool programWorld = false;
    QString frameId;
    if (const JsonValue *aux = JsonGetObject(context, "auxData")) {
        const QString flag = JsonGetString(aux, "isDefault").toLower();
        isDefault = flag == QLatin1String("true") || flag == QLatin1String("1");
        frameId = JsonGetString(aux, "frameId");
        programWorld =
            JsonGetString(aux, "type") == QLatin1String("isolated") && JsonGetString(context, "name") == kProgramWorld;
    }
    if (id != 0) {
        const QString origin = JsonGetString(context, "origin");
        const auto document = Page().FrameDocuments.find(frameId);
        // A context of another origin than the document its maker wrote was not made by that maker.
        const bool known = document != Page().FrameDocuments.end() &&
            (!document->second.FromMaker || document->second.Origin == origin);
        ExecutionContextInfo info;
        info.Origin = origin;
        info.ProgramWorld = programWorld;
        info.UniqueId = JsonGetString(context, "uniqueId");
        if (known) {
            info.Source = document->second.Source;
            info.FromMaker = document->second.FromMaker;
            info.Prefetched = document->second.Prefetched;
            info.Asker = document->second.Asker;
        }
        Page().Contexts[id] = std::move(info);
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
    PageTarget::DocumentResponse document{JsonGetString(params, "loaderId"), {}, false};
    // A response a service worker made, or one out of the disk cache, came from no server. One fetched
    // ahead for a speculation rule came from its server in this run, while the document that asked for
    // it was shown.
    const auto flag = [response](std::string_view name) {
        return JsonGetString(response, name) == QLatin1String("true");
    };
    if (!flag("fromServiceWorker") && !flag("fromDiskCache")) {
        document.Source.Address = JsonGetString(response, "remoteIPAddress");
        document.Source.Port = NumberMember(response, "remotePort");
        document.Prefetched = flag("fromPrefetchCache");
    }
    Page().DocumentResponses[JsonGetString(params, "frameId")] = std::move(document);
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

// `sessionId`: the flat session that reported the call (empty for a message nested in another);
// `target`: the target whose session sent the message, when known.
void BindingCalled(const JsonValue *root, const QString &sessionId, const QString &target)
{
    const JsonValue *params = JsonGetObject(root, "params");
    if (!params)
        return;
    QString name;
    StringMember(params, "name", &name);
    if (!AsciiEqualsNoCase(name, QStringLiteral("nativeHost")))
        return;
    // The gate hears the call before anything of its text is read: a refused page's payload is not read,
    // and it does not become the bridge's caller (whose context gets the tokens of the next load).
    BridgeCaller caller{NumberMember(params, "executionContextId"), sessionId, target, {}};
    const BridgeAdmission admission =
        g_hooks.AdmitStepPayload ? g_hooks.AdmitStepPayload(caller) : BridgeAdmission::Refused;
    if (admission == BridgeAdmission::Refused)
        return;
    if (admission == BridgeAdmission::Allowed)
        AppendLog("[bindingCalled] executionContextId=" + QString::number(caller.ContextId));
    QString payload;
    StringMember(params, "payload", &payload);
    AppendLog("Runtime.bindingCalled payload=" + LogExcerpt(payload));
    if (admission == BridgeAdmission::StepPayloadOnly) {
        QString origin;
        ExecutionContextOrigin(caller.ContextId, &origin);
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
                                CDPParams().Add("accept", accept).Text()));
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
    } else if (method == QLatin1String("Page.frameAttached")) {
        FrameAttached(root);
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
        BindingCalled(root, session,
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
