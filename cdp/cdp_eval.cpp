#include "cdp/cdp_eval.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Sends the command that `build` makes for a fresh evaluation id and returns its reply. Throws as
// AwaitOwnReply does, and "<what>: connection closed before the reply to id=N" when it ended first.
template <class Build> QString SendAndAwait(TDevToolsConnection &conn, const char *what, Build &&build)
{
    const int id = NextCDPEvalId();
    CDPReplyRouter::Waiter waiter(DevTools().Replies, id); // before the send: a fast reply must find it
    CDP_Send(conn, build(id));
    QString reply = AwaitOwnReply(conn, waiter, CDPReplyLimit(), what);
    if (reply.isEmpty())
        throw std::runtime_error(std::string(what) +
                                 ": connection closed before the reply to id=" + std::to_string(id));
    return reply;
}

QString Evaluate(TDevToolsConnection &conn, const QString &sessionId, const QString &expression, int contextId = 0)
{
    return EvalJSResultText(
        SendAndAwait(conn, "EvalJS", [&](int id) { return BuildEvalJSMessage(id, sessionId, expression, contextId); }));
}

// The page text is held in that world, in an array of one, while its parts are read.
const QString kHoldPageText = QStringLiteral(
    "(function(){  try {    return [(document && document.body)      ? String(document.body.innerText || '')      "
    ": ''];  }  catch(e) { return ['']; }})();");
// One part: `count` units from `from`, one less when the last would be the first half of a character.
const QString kPageTextPart =
    QStringLiteral("function(from, count) { const text = this[0]; let end = Math.min(text.length, from + count);"
                   " if (end < text.length && end > from + 1) { const c = text.charCodeAt(end - 1);"
                   " if (c >= 0xD800 && c <= 0xDBFF) end--; } return text.slice(from, end); }");
// The text's length and how many of its line ends are a lone CR or a lone LF.
const QString kPageTextSize =
    QStringLiteral("function() { const text = this[0]; let lone = 0;"
                   " for (let i = text.indexOf('\\n'); i >= 0; i = text.indexOf('\\n', i + 1))"
                   " if (i === 0 || text.charCodeAt(i - 1) !== 13) lone++;"
                   " for (let i = text.indexOf('\\r'); i >= 0; i = text.indexOf('\\r', i + 1))"
                   " if (text.charCodeAt(i + 1) !== 10) lone++;"
                   " return [text.length, lone]; }");
const QString kPageTextGroup = QStringLiteral("quorvel-page-text");

[[noreturn]] void FailPageText(const QString &why) { throw std::runtime_error(("page text: " + why).toStdString()); }

// The root object of a reply to one of the page-text commands; throws for an exception in the page or an
// error answer (the page went away, its objects with it).
const JsonValue *PageTextReply(JsonDocument &doc, const QString &reply)
{
    if (reply.contains(QLatin1String("\"exceptionDetails\"")))
        throw std::runtime_error(("JS exception: " + reply).toStdString());
    const JsonValue *root = doc.Parse(reply) ? doc.RootObject() : nullptr;
    if (!root)
        FailPageText(QStringLiteral("a reply that is not JSON"));
    if (const JsonValue *error = JsonGetObject(root, "error"))
        FailPageText(JsonGetString(error, "message"));
    return root;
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

QString TellThrownException(const QString &failure)
{
    const QLatin1String mark("JS exception: ");
    const qsizetype at = failure.indexOf(mark);
    if (at < 0)
        return failure;
    JsonDocument doc;
    const JsonValue *root = doc.Parse(failure.mid(at + mark.size())) ? doc.RootObject() : nullptr;
    const JsonValue *details = JsonGetObject(JsonGetObject(root, "result"), "exceptionDetails");
    if (!details)
        return failure;
    const JsonValue *exception = JsonGetObject(details, "exception");
    QString thrown = JsonGetString(exception, "description");
    if (const JsonValue *value = JsonFindMember(exception, "value"); thrown.isEmpty() && value)
        thrown = JsonMemberText(*value);
    if (thrown.isEmpty())
        thrown = JsonGetString(exception, "type") == QLatin1String("undefined") ? QStringLiteral("undefined")
                                                                                : JsonGetString(details, "text");
    // The stack below the first line names the program's own evaluation, not a line of the script.
    thrown = thrown.section(u'\n', 0, 0).trimmed();
    if (thrown.isEmpty())
        thrown = QStringLiteral("an exception");
    return failure.left(at) +
        (at == 0 ? QStringLiteral("the JavaScript line threw ") : QStringLiteral("the script threw ")) + thrown;
}

QString EvalJS(TDevToolsConnection &conn, const QString &sessionId, const QString &expression, int contextId)
{
    AssertUiThread("EvalJS");
    return Evaluate(conn, sessionId, expression, contextId);
}

QString EvalJSChecked(TDevToolsConnection &conn, const QString &sessionId, const QString &expression, int contextId)
{
    AssertUiThread("EvalJSChecked");
    const QString reply =
        SendAndAwait(conn, "EvalJS", [&](int id) { return BuildEvalJSMessage(id, sessionId, expression, contextId); });
    if (!reply.contains(QLatin1String("\"exceptionDetails\""))) {
        JsonDocument doc;
        if (const JsonValue *error = JsonGetObject(doc.Parse(reply) ? doc.RootObject() : nullptr, "error"))
            throw std::runtime_error(("EvalJS: " + JsonGetString(error, "message")).toStdString());
    }
    return EvalJSResultText(reply);
}

QString EvalJSWaitId(TDevToolsConnection &conn, const QString &sessionId, const QString &expression)
{
    AssertUiThread("EvalJSWaitId");
    return Evaluate(conn, sessionId, expression);
}

namespace {

// The reply to `method` with `params` in the page session; throws as SendAndAwait does.
QString PageSessionCall(const QString &session, const char *method, const QString &params)
{
    return SendAndAwait(g_CDPConn, "EvalJS",
                        [&](int id) { return SessionCommandText(id, session, QLatin1String(method), params); });
}

// The execution context of the program's own world in the page's main frame (made at the first call
// for each document).
int ProgramWorldContext(const QString &session)
{
    QString frameId;
    {
        JsonDocument doc;
        const JsonValue *root = PageTextReply(doc, PageSessionCall(session, "Page.getFrameTree", CDPParams().Text()));
        const JsonValue *frame = JsonGetObject(JsonGetObject(JsonGetObject(root, "result"), "frameTree"), "frame");
        if (!TryGetJsonString(frame, "id", frameId) || frameId.isEmpty())
            FailPageText(QStringLiteral("the page has no main frame"));
    }
    JsonDocument doc;
    const JsonValue *root =
        PageTextReply(doc,
                      PageSessionCall(session, "Page.createIsolatedWorld",
                                      CDPParams().Add("frameId", frameId).Add("worldName", kProgramWorld).Text()));
    const JsonValue *context = JsonFindMember(JsonGetObject(root, "result"), "executionContextId");
    const int id = context ? TextToIntDef(JsonMemberText(*context), 0) : 0;
    if (id <= 0)
        FailPageText(QStringLiteral("no context of the program's own"));
    return id;
}

} // namespace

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
        // In the program's own world, where the page's scripts cannot change what the reads compute.
        const int context = ProgramWorldContext(StrGSession1);
        for (const auto &[script, field] : steps)
            snapshot.*field = EvalJS(g_CDPConn, StrGSession1, *script, context);
    } catch (const std::exception &e) {
        AppendLog("CaptureCurrentPageSnapshot Error: " + QString::fromUtf8(e.what()));
    }
    return snapshot;
}

namespace {

// Reads the page's visible text in parts for ReadPageTextInParts, one phase a method: Hold keeps the
// text in the program's own world, Measure reads its length (the whole of what the reading takes),
// ReadParts asks for the parts and hands them on. However the reading ends, the parts asked for and no
// longer wanted are marked late and the page lets go of the text. UI thread.
class TPageTextReader
{
public:
    TPageTextReader(int partUnits, qint64 maxUnits) : partUnits_(partUnits), maxUnits_(maxUnits) {}
    TPageTextReader(const TPageTextReader &) = delete;
    TPageTextReader &operator=(const TPageTextReader &) = delete;
    ~TPageTextReader();

    void Hold();
    void Measure(const std::function<void(qint64 units, qint64 loneLineEnds)> &sized);
    void ReadParts(const std::function<bool(const QString &part)> &sink);

private:
    struct Asked {
        qint64 count;
        std::unique_ptr<CDPReplyRouter::Waiter> waiter;
    };

    void AskAhead(size_t ahead);
    QString TakeFirstPart();
    void AskAgainFrom(qint64 from);
    void ForgetAsked();

    const QString session_ = StrGSession1;
    const int partUnits_;
    const qint64 maxUnits_;
    QString objectId_;   // the held text's; empty until Hold has it
    CDPParams partCall_; // the call that reads a part, but for the part's place
    qint64 units_ = 0;
    qint64 next_ = 0; // where the next part to ask for starts
    std::deque<Asked> asked_;
};

TPageTextReader::~TPageTextReader()
{
    ForgetAsked();
    if (objectId_.isEmpty())
        return;
    // The page lets go of the text however the reading ends; the answer is not awaited.
    try {
        CDP_Send(g_CDPConn,
                 SessionCommandText(NextCDPId(), session_, QStringLiteral("Runtime.releaseObjectGroup"),
                                    CDPParams().Add("objectGroup", kPageTextGroup).Text()));
    } catch (const std::exception &) {
        // The connection has gone, and the page's objects with it.
    }
}

void TPageTextReader::Hold()
{
    const int context = ProgramWorldContext(session_);
    QString objectId;
    JsonDocument doc;
    const QString reply = PageSessionCall(session_, "Runtime.evaluate",
                                          CDPParams()
                                              .Add("expression", kHoldPageText)
                                              .Add("contextId", context)
                                              .Add("objectGroup", kPageTextGroup)
                                              .Add("returnByValue", false)
                                              .Text());
    if (!TryGetJsonString(JsonGetObject(JsonGetObject(PageTextReply(doc, reply), "result"), "result"), "objectId",
                          objectId))
        FailPageText(QStringLiteral("the page kept no text"));
    objectId_ = objectId;
    partCall_ = CDPParams().Add("functionDeclaration", kPageTextPart).Add("objectId", objectId_);
}

void TPageTextReader::Measure(const std::function<void(qint64 units, qint64 loneLineEnds)> &sized)
{
    JsonDocument doc;
    const QString reply = PageSessionCall(session_, "Runtime.callFunctionOn",
                                          CDPParams()
                                              .Add("functionDeclaration", kPageTextSize)
                                              .Add("objectId", objectId_)
                                              .Add("returnByValue", true)
                                              .Text());
    const JsonValue *inner = JsonGetObject(JsonGetObject(PageTextReply(doc, reply), "result"), "result");
    const JsonValue *value = JsonFindMember(inner, "value");
    bool unitsOk = false, loneOk = false;
    qint64 lone = 0;
    if (value && value->IsArray() && value->Size() == 2) {
        units_ = JsonMemberText((*value)[0]).toLongLong(&unitsOk);
        lone = JsonMemberText((*value)[1]).toLongLong(&loneOk);
    }
    if (!unitsOk || !loneOk || units_ < 0 || lone < 0 || lone > units_)
        FailPageText(QStringLiteral("a size that is not two counts"));
    if (units_ > maxUnits_)
        FailPageText(QStringLiteral("longer than %1 characters").arg(maxUnits_));
    if (sized)
        sized(units_, lone);
}

void TPageTextReader::ReadParts(const std::function<bool(const QString &part)> &sink)
{
    // The length Measure read is the whole text: the reading never asks for more, and a part that does not
    // fit what was asked is an error rather than more text. With the reader running the next part is
    // asked for before the last one is taken in, so that the page prepares it meanwhile.
    const size_t ahead = CDPReaderRunning() ? 2 : 1;
    for (qint64 from = 0; from < units_;) {
        AskAhead(ahead);
        const qint64 count = asked_.front().count;
        const QString part = TakeFirstPart();
        if (part.isEmpty() || part.size() > count)
            FailPageText(QStringLiteral("a part of %1 characters where %2 were asked for").arg(part.size()).arg(count));
        from += part.size();
        if (part.size() < count)
            AskAgainFrom(from);
        if (!sink(part))
            return;
    }
}

void TPageTextReader::AskAhead(size_t ahead)
{
    while (asked_.size() < ahead && next_ < units_) {
        const qint64 count = std::min<qint64>(partUnits_, units_ - next_);
        const int id = NextCDPEvalId();
        auto waiter = std::make_unique<CDPReplyRouter::Waiter>(DevTools().Replies, id);
        CDP_Send(
            g_CDPConn,
            SessionCommandText(id, session_, QStringLiteral("Runtime.callFunctionOn"),
                               CDPParams(partCall_)
                                   .Add("arguments", {CDPParams().Add("value", next_), CDPParams().Add("value", count)})
                                   .Add("returnByValue", true)
                                   .Text()));
        asked_.push_back({count, std::move(waiter)});
        next_ += count;
    }
}

// The first part asked for, taken off the list once it has come as text.
QString TPageTextReader::TakeFirstPart()
{
    CDPReplyRouter::Waiter &waiter = *asked_.front().waiter;
    const QString reply = AwaitOwnReply(g_CDPConn, waiter, CDPReplyLimit(), "EvalJS");
    if (reply.isEmpty())
        throw std::runtime_error("EvalJS: connection closed before the reply to id=" + std::to_string(waiter.id()));
    JsonDocument doc;
    const JsonValue *inner = JsonGetObject(JsonGetObject(PageTextReply(doc, reply), "result"), "result");
    const JsonValue *value = JsonFindMember(inner, "value");
    if (!value || !value->IsString())
        FailPageText(QStringLiteral("a part that is not text"));
    QString part = JsonMemberText(*value);
    asked_.pop_front();
    return part;
}

// Parts follow each other as asked for; a short part (a character kept whole) ends the ones asked for
// after it, which are asked for again from where it ended.
void TPageTextReader::AskAgainFrom(qint64 from)
{
    ForgetAsked();
    next_ = from;
}

// A part asked for and no longer wanted is marked late and dropped when it comes.
void TPageTextReader::ForgetAsked()
{
    for (const Asked &part : asked_)
        MarkCDPReplyLate(part.waiter->id());
    asked_.clear();
}

} // namespace

void ReadPageTextInParts(const std::function<bool(const QString &part)> &sink, int partUnits,
                         const std::function<void(qint64 units, qint64 loneLineEnds)> &sized, qint64 maxUnits)
{
    AssertUiThread("ReadPageTextInParts");
    TPageTextReader reader(partUnits, maxUnits);
    reader.Hold();
    reader.Measure(sized);
    reader.ReadParts(sink);
}
