// The report window's run: find the filer's latest disclosure over four days, download it as text and
// have the chat-completions service summarise it.
#include "ai/disclosure_text.h"
#include "ai/edinet.h"
#include "ai/http_client.h"
#include "ai/openai_request.h"
#include "ai/widgets/chatgpt_form.h"
#include "platform/json_reader.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace {

// Milliseconds: 30 seconds to connect and 5 minutes for the whole request.
constexpr long kSummaryConnectTimeoutMs = 30000;
constexpr long kSummaryTimeoutMs = 300000;

// Reads the file as UTF-8 without its byte-order mark. An empty file counts as success with empty
// text, so the caller tests for that itself; `error` must not be null.
bool ReadUtf8File(const QString &path, QString &text, QString *error)
{
    // DownloadEdinetDocument reports failure as an empty path, which ends up here.
    if (path.isEmpty()) {
        *error = QStringLiteral("no file name");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    QByteArray bytes = file.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    text = QString::fromUtf8(bytes);
    return true;
}

// choices[0].message.content of the reply; empty when any step of the way is missing.
QString SummaryOf(const QString &reply)
{
    JsonDocument doc;
    doc.Parse(reply);
    const JsonValue *choices = JsonFindMember(doc.RootObject(), "choices");
    if (!choices || !choices->IsArray() || choices->Empty())
        return {};
    const JsonValue *message = JsonGetObject(&(*choices)[0], "message");
    const JsonValue *content = JsonFindMember(message, "content");
    // A null content counts as missing, so the caller reports a failed extraction and saves no
    // summary.
    if (!content || content->IsNull())
        return {};
    return JsonMemberText(*content);
}

} // namespace

// Turns standard exceptions from the run into a log line, so that they do not leave the slot and
// enter Qt's event handling.
void TChatGPT::btnRunClick()
{
    AssertUiThread("TChatGPT::btnRunClick");
    try {
        RunDisclosureSummary();
    } catch (const std::exception &e) {
        Log(QStringLiteral("Error:") + QString::fromUtf8(e.what()));
    }
}

// Runs straight through: query, search by day, download, read, request, save. Each stage that
// cannot go on logs its reason and returns, so the later stages may rely on the earlier results.
void TChatGPT::RunDisclosureSummary()
{
    Log(QStringLiteral("実行：フォームモード"));
    // Wipes the line just logged from the memo; an open report log keeps it.
    memoLog->clear();
    Log(QStringLiteral("処理開始..."));

    const QString query = TrimControl(Edit1->text());
    if (query.isEmpty()) {
        Log(QStringLiteral("未入力"));
        return;
    }

    // The date is held as a function, so it is worked out only when its turn comes.
    struct Attempt {
        QString (*date)();
        const char16_t *missLine; // logged when the date before found nothing
    };
    // Ordered from today backwards, so the most recent day with a match wins. With a match
    // yesterday, two lists are fetched and the two older days are not asked for.
    const Attempt attempts[] = {
        {TodayYmd, nullptr},
        {YesterdayYmd, u"当日ヒットなし → 前日検索"},
        {TwoDaysAgoYmd, u"前日ヒットなし → 前々日検索"},
        {ThreeDaysAgoYmd, u"前々日ヒットなし → ３日前検索"},
    };
    QString found;
    for (const Attempt &attempt : attempts) {
        if (attempt.missLine)
            Log(QString::fromUtf16(attempt.missLine));
        // Kept in the global because the date of the last attempt becomes part of the result file
        // names below.
        g_SearchDate = attempt.date();
        found = SearchEdinetDocument(query, g_SearchDate);
        // An empty answer means either no match or a failed request; both move on to the day
        // before.
        if (!found.isEmpty())
            break;
    }
    if (found.isEmpty()) {
        Log(QStringLiteral("該当開示が見つかりませんでした"));
        return;
    }

    // Only the first bar separates; later ones may belong to the item's JSON. S1|{"a":"b|c"} gives
    // S1, and a text without a bar gives an empty id.
    const qsizetype bar = found.indexOf(u'|');
    const QString docId = bar < 0 ? QString() : found.left(bar);
    Log(QStringLiteral("docID=") + docId);

    // An empty path is not handled here: the run goes on to ReadUtf8File, which refuses it and
    // supplies the error text.
    const QString path = DownloadEdinetDocument(docId);
    if (!path.isEmpty())
        Log(QStringLiteral("ZIP保存: ") + path);
    Log(QStringLiteral("ChatGPT_Prompt"));

    QString text;
    QString error;
    if (!ReadUtf8File(path, text, &error)) {
        Log(QStringLiteral("[ERROR] テキスト読込失敗: ") + error);
        return;
    }
    if (text.isEmpty()) {
        Log(QStringLiteral("[ERROR] テキストが空です"));
        return;
    }

    const HttpRequest request =
        OpenAIRequest(OpenAIChatCompletionsUrl(Services.OpenAIBaseUrl), OpenAIJsonHeaders(g_OpenAIKey),
                      SummaryRequestBody(g_EdinetPrompt, text).toUtf8(), kSummaryConnectTimeoutMs, kSummaryTimeoutMs);
    HttpResponse response;
    if (!HttpPerform(request, response, &error)) {
        Log(QStringLiteral("Error:") + error);
        return;
    }
    const QString reply = QString::fromUtf8(response.body);
    // Success of HttpPerform does not settle the status, so it is tested separately. The body is
    // logged as well because it may explain the refusal.
    if (response.status != 200) {
        Log(QStringLiteral("[Chat Error] HTTP=") + QString::number(response.status) + u' ' + response.statusText);
        Log(reply);
        return;
    }
    const QString summary = SummaryOf(reply);
    if (summary.isEmpty()) {
        Log(QStringLiteral("[ERROR] 出力抽出に失敗しました"));
        return;
    }
    Log(QStringLiteral("実行完了"));
    Log(QStringLiteral("実行完了"));

    const QString folder = ReportOutputDir();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        Log(QStringLiteral("Error:cannot create folder ") + folder);
        return;
    }
    // One stem for both files keeps a reply and its summary recognisable as a pair.
    const QString stem =
        QDir(folder).absolutePath() + QStringLiteral("/res_") + g_SearchDate + u'_' + ReportTimeStamp();
    const QString summaryPath = stem + QStringLiteral("_summary.txt");
    const QByteArray bom("\xEF\xBB\xBF");
    // The reply is written first. If that fails the summary is not attempted; if only the summary
    // fails, the reply file stays.
    if (!WriteWholeFile(stem + QStringLiteral("_response.json"), bom + reply.toUtf8(), &error) ||
        !WriteWholeFile(summaryPath, bom + summary.toUtf8(), &error)) {
        Log(QStringLiteral("Error:") + error);
        return;
    }
    Log(QStringLiteral("保存しました:\n") + summaryPath);
}
