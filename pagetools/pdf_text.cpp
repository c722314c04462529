/*
 * Turns the PDF shown in the browser's viewer into JSON answers and text files. A navigation sends
 * the page session to the PDF's file address. The text is then read by a script in the viewer's
 * own target, which is attached separately, and the reply is unwrapped and written again as ASCII
 * JSON. Saving parses that answer once more and replaces the target file in one step. Opening and
 * saving chains these, so the viewer target has to exist before the text is asked for. Failures
 * come back as an object with "ok" false, and the entry points run on the UI thread.
 */
#include "pagetools/page_tools.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/devtools_names.h"
#include "pagetools/pdf_viewer.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QRegularExpression>

#include <rapidjson/document.h>

#include <exception>
#include <stdexcept>

namespace {

// Separate bounds, one for each stage. Opening and saving passes through all three, so they alone
// can add up to 10000 + 15000 + 15000 = 40000 ms, besides attaching to the viewer and waiting for
// it to be ready.
constexpr int kViewerScriptTimeoutMs = 15000;
constexpr int kNavigateTimeoutMs = 10000;
constexpr int kViewerWaitMs = 15000;

// The reason is put between the quotes unescaped, so it must be plain Latin-1 text without quotes,
// backslashes or control characters. Texts that come from outside go through JsonStringLiteral
// instead.
QString Failure(const char *reason)
{
    return QStringLiteral("{\"ok\":false,\"error\":\"") + QString::fromLatin1(reason) + QStringLiteral("\"}");
}

void AppendEscaped(QString &out, const QString &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'/':
            out += QLatin1String("\\/");
            break;
        case u'\b':
            out += QLatin1String("\\b");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\f':
            out += QLatin1String("\\f");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        default:
            if (u < 32 || u > 127) {
                out += QLatin1String("\\u");
                for (int shift = 12; shift >= 0; shift -= 4)
                    out += QLatin1Char(kHex[(u >> shift) & 0xF]);
            } else {
                out += c;
            }
        }
    }
    out += u'"';
}

// The answer is pure ASCII so that it passes any page bridge unchanged.
void AppendJson(QString &out, const rapidjson::Value &value)
{
    // Objects and arrays recurse and keep their order. Strings are taken by their stored length,
    // so a NUL inside one does not cut it short.
    if (value.IsObject()) {
        out += u'{';
        bool first = true;
        for (const auto &member : value.GetObject()) {
            if (!first)
                out += u',';
            first = false;
            AppendEscaped(out, QString::fromUtf8(member.name.GetString(), member.name.GetStringLength()));
            out += u':';
            AppendJson(out, member.value);
        }
        out += u'}';
    } else if (value.IsArray()) {
        out += u'[';
        bool first = true;
        for (const auto &item : value.GetArray()) {
            if (!first)
                out += u',';
            first = false;
            AppendJson(out, item);
        }
        out += u']';
    } else if (value.IsString()) {
        AppendEscaped(out, QString::fromUtf8(value.GetString(), value.GetStringLength()));
    } else {
        // Only numbers, true, false and null get here, so the library's writer cannot bring in a
        // character outside ASCII.
        JsonStringBuffer buffer;
        JsonWriter writer(buffer);
        value.Accept(writer);
        out += QString::fromUtf8(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()));
    }
}

// The member if it is itself an object; null when it is missing, has another type, or the parent
// is no object. The pointer leads into the document and is valid only as long as that lives.
const rapidjson::Value *ObjectMember(const rapidjson::Value &object, const char *name)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsObject() ? &it->value : nullptr;
}

// Lines cut at CR LF, CR or LF, each written with CR LF; no trailing empty line for a final break.
QByteArray PdfTextFileBytes(const QString &text)
{
    // The CR LF pair must come first in the pattern, or each pair would be cut twice and leave an
    // empty line between. "a\r\nb\n" splits into "a", "b" and "", and the last is dropped. Empty
    // text gives an empty file, and of several final breaks only one is dropped.
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + "\r\n";
    return bytes;
}

// Writes the address to `url` before sending, so the caller has it for its answer whatever the
// reply is. Request and reply are logged in full behind the given prefixes.
QString NavigateToPdf(const QString &path, const QString &sessionId, const QString &reqLine, const QString &resLine,
                      QString *url)
{
    *url = PdfFileUrl(path);
    const int id = NextCDPId();
    const QString message = BuildNavigateMessage(id, sessionId, *url);
    AppendLog(reqLine + message);
    const QString reply = CDP_SendAndWait(g_CDPConn, message, id, kNavigateTimeoutMs);
    AppendLog(resLine + reply);
    return reply;
}

// The arguments are checked before anything is sent, so a missing one leaves the page where it
// was. `sessionId` serves only the navigation; SavePDFText finds and attaches to the viewer by
// itself. `name` just labels the log lines.
QString OpenAndSave(const QString &path1, const QString &path2, const QString &sessionId, const QString &name)
{
    if (path1.isEmpty())
        return Failure("empty path1");
    if (path2.isEmpty())
        return Failure("empty path2");
    if (sessionId.isEmpty())
        return Failure("empty sessionId");
    QString url;
    NavigateToPdf(path1, sessionId, name + QStringLiteral(" req = "), name + QStringLiteral(" navigate res = "), &url);
    // The navigation's reply is not examined here: the appearance of the viewer's target decides
    // whether to go on.
    if (!WaitForPdfViewerTarget(kViewerWaitMs))
        return QStringLiteral("{\"ok\":false,\"error\":\"pdf viewer target timeout\",\"url\":") +
            JsonStringLiteral(url) + u'}';
    const QString answer = SavePDFText(path2);
    AppendLog(name + QStringLiteral(" saveRes = ") + answer);
    return answer;
}

} // namespace

// Returns the value the viewer script produced, members unchanged, or a failure object naming the
// stage that broke off.
QString GetPDFText()
{
    AssertUiThread("GetPDFText");
    const QString sessionId = AttachPdfViewerTarget();
    if (sessionId.isEmpty())
        return Failure("attach failed");
    AwaitPdfViewerReady(sessionId);
    const QString reply = GetPdfTextViaViewerController(sessionId, kViewerScriptTimeoutMs);
    try {
        rapidjson::Document doc;
        const QByteArray utf8 = reply.toUtf8();
        if (!ParseJsonBounded(doc, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())),
                              JsonNumbers::AsValues) ||
            !doc.IsObject())
            return Failure("invalid cdp json");
        // The reply nests two results, the command's and inside it the evaluation's:
        // {"result":{"result":{"type":"object","value":{...}}}}. Each level is checked, because an
        // error reply lacks them.
        const rapidjson::Value *outer = ObjectMember(doc, "result");
        if (!outer)
            return Failure("cdp result missing");
        const rapidjson::Value *inner = ObjectMember(*outer, "result");
        if (!inner)
            return Failure("eval result missing");
        const auto type = inner->FindMember("type");
        const bool isObject = type != inner->MemberEnd() && type->value.IsString() &&
            std::string_view(type->value.GetString()) == "object";
        const auto value = inner->FindMember("value");
        if (!isObject || value == inner->MemberEnd())
            return Failure("eval value missing");
        QString answer;
        AppendJson(answer, value->value);
        return answer;
    } catch (const std::exception &e) {
        return QStringLiteral("{\"ok\":false,\"error\":") + JsonStringLiteral(QString::fromUtf8(e.what())) + u'}';
    }
}

// Answers with the resolved target and the text length, not the text itself. A refused path is
// reported as it was given, since no target exists then.
QString SavePDFText(const QString &path)
{
    AssertUiThread("SavePDFText");
    if (path.isEmpty())
        return Failure("empty path");
    // Where the text goes is settled before the viewer is asked: a refused path costs nothing more.
    QString refusal;
    const QString target = ResolveOutputPath(path, &refusal);
    if (target.isEmpty()) {
        AppendLog(QStringLiteral("SavePDFText: refused, ") + refusal);
        NoteOutputNotWritten(QStringLiteral("Cannot write file \"") + path + QStringLiteral("\": ") + refusal);
        return QStringLiteral("{\"ok\":false,\"error\":") + JsonStringLiteral(refusal) + QStringLiteral(",\"path\":") +
            JsonStringLiteral(path) + u'}';
    }
    // Only a bare name has its folder made here; a path that names a folder relies on that folder
    // being there.
    if (PathFolderPart(NativePath(path)).isEmpty())
        EnsureOutFolder();
    const QString answer = GetPDFText();
    try {
        JsonDocument doc;
        doc.Parse(answer);
        const JsonValue *root = doc.RootObject();
        if (!root)
            return Failure("invalid GetPDFText json");
        QString ok;
        TryGetJsonString(root, "ok", ok);
        QString text;
        TryGetJsonString(root, "text", text);
        // Goes into the answer without quotes, so it must stay a valid JSON number; hence "0" when
        // the member is missing. It is the length the viewer script reported, not the file's size,
        // which differs once line breaks become CR LF.
        QString textLen = QStringLiteral("0");
        TryGetJsonString(root, "textLen", textLen);
        // Nothing has been written up to here, so a failed extraction leaves an existing file as
        // it was.
        if (ok.toLower() != QLatin1String("true"))
            return QStringLiteral("{\"ok\":false,\"error\":\"GetPDFText failed\",\"path\":") +
                JsonStringLiteral(target) + u'}';
        QString why;
        if (!ReplaceFileAtomically(target, PdfTextFileBytes(text), &why)) {
            NoteOutputNotWritten(QStringLiteral("Cannot write file \"") + target + QStringLiteral("\": ") + why);
            // Thrown so that the handler below builds the answer, with the reason and the target
            // in it.
            throw std::runtime_error(why.toStdString());
        }
        return QStringLiteral("{\"ok\":true,\"path\":") + JsonStringLiteral(target) + QStringLiteral(",\"textLen\":") +
            textLen + u'}';
    } catch (const std::exception &e) {
        return QStringLiteral("{\"ok\":false,\"error\":") + JsonStringLiteral(QString::fromUtf8(e.what())) +
            QStringLiteral(",\"path\":") + JsonStringLiteral(target) + u'}';
    }
}

// Unlike OpenPDF2, does not wait for the viewer's target; a caller that wants the text next has to
// allow for the viewer still loading.
QString OpenPDF(const QString &path, const QString &sessionId)
{
    AssertUiThread("OpenPDF");
    if (path.isEmpty())
        return Failure("empty path");
    if (sessionId.isEmpty())
        return Failure("empty sessionId");
    QString url;
    NavigateToPdf(path, sessionId, QStringLiteral("OpenPDF req = "), QStringLiteral("OpenPDF res = "), &url);
    return QStringLiteral("{\"ok\":true,\"url\":") + JsonStringLiteral(url) + QStringLiteral(",\"sessionId\":") +
        JsonStringLiteral(sessionId) + u'}';
}

QString OpenPDF2(const QString &path1, const QString &path2, const QString &sessionId)
{
    AssertUiThread("OpenPDF2");
    return OpenAndSave(path1, path2, sessionId, QStringLiteral("OpenPDF2"));
}

// Takes the same path as OpenPDF2; only the label in the log lines differs.
QString PDFtoText(const QString &path1, const QString &path2, const QString &sessionId)
{
    AssertUiThread("PDFtoText");
    return OpenAndSave(path1, path2, sessionId, QStringLiteral("PDFtoText"));
}
