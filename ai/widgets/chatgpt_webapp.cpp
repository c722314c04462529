// The web-app generator's worker: one chat-completions request carrying a prompt and an image, whose
// answer gives a page, the SQL of its table and two field names with captions.
#include "ai/disclosure_text.h"
#include "ai/edinet.h"
#include "ai/http_client.h"
#include "ai/openai_request.h"
#include "ai/webapp_files.h"
#include "ai/widgets/chatgpt_form.h"
#include "platform/json_reader.h"
#include "platform/pumped_wait.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QStatusBar>

#include <stdexcept>

namespace {

// Milliseconds: 15 seconds to connect and 3 minutes for the answer. The request gets their sum,
// 195000, as its total limit.
constexpr long kWebAppConnectTimeoutMs = 15000;
constexpr long kResponseTimeoutMs = 180000;

// The message travels as UTF-8 and is decoded the same way in GenerateWebAppFromImage, so paths
// with Japanese characters survive the trip through the exception.
[[noreturn]] void Fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

// For the page name item, "card" gives item.html and "list" gives itemlist.html. Any other mode
// gives an empty name, which GenerateWebAppFromImage takes as an error. The prompt and the saved
// page both use this function, so the two names agree.
QString PageFileName(const QString &mode, const QString &pageName)
{
    if (mode == u"card")
        return pageName + QStringLiteral(".html");
    if (mode == u"list")
        return pageName + QStringLiteral("list.html");
    return {};
}

// A page name names a file inside BaseDir and nothing else.
bool IsPlainFileName(const QString &name)
{
    // Both kinds of slash are refused because Windows accepts either as a separator, and a null
    // character because it would end the name early in system calls. The caller passes the name
    // with its suffix already added.
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\\') &&
        !name.contains(QChar(0));
}

} // namespace

// Pending events run before the line is written, so a handler may act in the middle of a generator
// run. The text goes to the generator's LogMemo and not to memoLog, which receives the content of
// the reply.
void TChatGPT::LogStep(const QString &text)
{
    try {
        {
            PumpedWaitScope wait;
            QCoreApplication::processEvents();
        }
        const QString line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + text;
        if (LogMemo)
            LogMemo->appendPlainText(line);
        if (sb)
            sb->showMessage(text);
    } catch (...) {
        // Logging never ends a run.
    }
}

QString TChatGPT::MakeImageDataUrl(const QString &imagePath)
{
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly))
        Fail(imagePath + QStringLiteral(": ") + file.errorString());
    const QByteArray bytes = file.readAll();
    const QString base64 = EncodeBase64(bytes);
    // An empty file gives an empty result, which RequestWebAppFromImage turns into an "[ERROR]"
    // text. Otherwise, the three bytes abc in a PNG file would give data:image/png;base64,YWJj.
    if (base64.isEmpty())
        return {};
    return QStringLiteral("data:") + GuessImageMimeType(imagePath) + QStringLiteral(";base64,") + base64;
}

QString TChatGPT::ExtractChatContent(const QString &reply)
{
    JsonDocument doc;
    doc.Parse(reply);
    const JsonValue *choices = JsonFindMember(doc.Root(), "choices");
    // Only the first choice is used, and it must be an object before a member is looked up in it.
    if (!choices || !choices->IsArray() || choices->Empty() || !(*choices)[0].IsObject())
        return {};
    const JsonValue *message = JsonGetObject(&(*choices)[0], "message");
    const JsonValue *content = JsonFindMember(message, "content");
    // A null content (a refusal or a tool call) carries no page.
    return content && !content->IsNull() ? JsonMemberText(*content) : QString();
}

// Problems come back in two ways: a missing key, an empty image, no status or a status other than
// 200 as a marked text, but file and transport errors as exceptions. A caller has to handle both.
QString TChatGPT::RequestWebAppFromImage(const QString &imagePath, const QString &promptTemplate,
                                         const QString &templatePath, const QString &pageName)
{
    AssertUiThread("TChatGPT::RequestWebAppFromImage");
    // The shared key is replaced before the check, even by an empty one; RunDisclosureSummary
    // sends the same global with its own request.
    g_OpenAIKey = ApiKey;
    if (ApiKey.isEmpty())
        return QStringLiteral("[ERROR] OPENAI_API_KEY 未設定");

    LogStep(QStringLiteral("画像読込開始"));
    const QString dataUrl = MakeImageDataUrl(imagePath);
    if (dataUrl.isEmpty())
        return QStringLiteral("[ERROR] 画像のBase64変換に失敗しました");
    LogStep(QStringLiteral("画像Base64変換完了"));

    LogStep(QStringLiteral("JSON組立開始"));
    QString model = Model.trimmed();
    if (model.isEmpty())
        model = QStringLiteral("gpt-4.1-mini");

    QString prompt;
    // The mode decides whether the template text is used at all; with any other value the prompt
    // stays empty and the replacements below find nothing to change.
    if (Mode == u"card" || Mode == u"list") {
        prompt = promptTemplate;
        prompt.replace(QStringLiteral("*****FileName*****"), PageFileName(Mode, pageName));
    }
    // For the page name item the table becomes wdb_item, in both modes.
    prompt.replace(QStringLiteral("*****TableName*****"), QStringLiteral("wdb_") + pageName);
    QString templateText;
    // A template that does not exist is no error: its marker is replaced with nothing. One that
    // exists but cannot be loaded ends the request with an exception.
    if (QFileInfo::exists(templatePath)) {
        TextLinesFile file;
        QString error;
        if (!file.Load(templatePath, &error))
            Fail(error);
        templateText = file.Text();
    }
    // Replaced last, so file-name or table-name markers inside the template itself reach the
    // service unchanged.
    prompt.replace(QStringLiteral("*****template*****"), templateText);

    const HttpRequest request =
        OpenAIRequest(OpenAIChatCompletionsUrl(Services.OpenAIBaseUrl), OpenAIJsonHeaders(ApiKey),
                      WebAppRequestBody(model, prompt, dataUrl).toUtf8(), kWebAppConnectTimeoutMs,
                      kWebAppConnectTimeoutMs + kResponseTimeoutMs);

    LogStep(QStringLiteral("API送信開始"));
    HttpResponse response;
    QString error;
    if (!HttpPerform(request, response, &error))
        Fail(error);
    // Covers the case where HttpPerform reports success but there is no HTTP status to judge.
    if (response.status == 0)
        return QStringLiteral("[ERROR] 応答なし");
    const QString body = QString::fromUtf8(response.body);
    if (response.status != 200) {
        LogStep(QStringLiteral("APIエラー発生"));
        return QStringLiteral("[Chat Error] HTTP=") + QString::number(response.status) + u' ' + response.statusText +
            u'\n' + body;
    }
    LogStep(QStringLiteral("API応答受信完了"));
    return body;
}

// Checks the image, sends the request, records the reply, then fills the result fields and writes
// the page. Exceptions from the helpers are caught at the end, so a caller sees failures derived
// from std::exception as false.
bool TChatGPT::GenerateWebAppFromImage(const QString &imagePath, const QString &promptTemplate,
                                       const QString &templatePath, const QString &pageName)
{
    AssertUiThread("TChatGPT::GenerateWebAppFromImage");
    try {
        LogStep(QStringLiteral("開始"));
        if (TrimControl(imagePath).isEmpty()) {
            LogStep(QStringLiteral("画像パスが空です"));
            return false;
        }
        if (!QFileInfo(imagePath).isFile()) {
            LogStep(QStringLiteral("画像ファイルが存在しません: ") + imagePath);
            return false;
        }
        LogStep(QStringLiteral("画像: ") + imagePath);
        LogStep(QStringLiteral("プロンプト作成完了"));

        const QString reply = RequestWebAppFromImage(imagePath, promptTemplate, templatePath, pageName);
        // These marks must stay the same as those RequestWebAppFromImage returns. A
        // chat-completions reply is a JSON object, so it cannot begin with either of them.
        if (reply.startsWith(QStringLiteral("[ERROR]")) || reply.startsWith(QStringLiteral("[Chat Error]")))
            return false;

        LogStep(QStringLiteral("応答解析開始"));
        const QString content = ExtractChatContent(reply);
        if (content.isEmpty()) {
            LogStep(QStringLiteral("本文抽出失敗"));
            return false;
        }
        LogStep(QStringLiteral("本文抽出完了"));
        if (memoLog)
            memoLog->setPlainText(content);

        const QString outputDir = ReportOutputDir();
        if (!QDir().mkpath(outputDir))
            Fail(outputDir + QStringLiteral(": cannot create the folder"));
        // The milliseconds keep runs within the same second apart, and the shared stamp ties the
        // reply file to its content file.
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss_zzz"));
        const QString jsonPath =
            outputDir + QStringLiteral("webapp_from_image_") + stamp + QStringLiteral("_response.json");
        const QString textPath =
            outputDir + QStringLiteral("webapp_from_image_") + stamp + QStringLiteral("_result.txt");
        // Both records are written before the content is taken apart, so they remain for
        // inspection when a later step fails.
        WriteUtf8BomFile(jsonPath, reply);
        WriteUtf8BomFile(textPath, content);

        // The content is itself expected to be a JSON object. A field it lacks becomes an empty
        // string and does not stop the run, so the values of an earlier run are replaced in every
        // case.
        const QString html = GetJsonStringField(content, QStringLiteral("html"));
        const QString sql = GetJsonStringField(content, QStringLiteral("sql"));
        Field1Caption = GetJsonStringField(content, QStringLiteral("field1_caption"));
        Field1Name = GetJsonStringField(content, QStringLiteral("field1_name"));
        Field2Caption = GetJsonStringField(content, QStringLiteral("field2_caption"));
        Field2Name = GetJsonStringField(content, QStringLiteral("field2_name"));
        Sql = sql;

        // The result fields are already set at this point. When the name checks or the write below
        // fail, the method returns false but the fields hold this run's values.
        const QString fileName = PageFileName(Mode, pageName);
        if (fileName.isEmpty())
            Fail(QStringLiteral("unknown page kind: ") + Mode);
        if (!IsPlainFileName(fileName))
            Fail(QStringLiteral("page name outside its folder: ") + pageName);
        QString pagePath = BaseDir;
        // Adds the separator only where it is needed: C:/web and C:/web/ both give
        // C:/web/item.html. An empty BaseDir is left alone, which makes the path relative to the
        // current folder and not to the root.
        if (!pagePath.isEmpty() && !pagePath.endsWith(u'/'))
            pagePath += u'/';
        pagePath += fileName;
        WriteUtf8BomFile(pagePath, html);

        LogStep(QStringLiteral("HTML: ") + pagePath);
        LogStep(QStringLiteral("保存完了"));
        LogStep(QStringLiteral("JSON: ") + jsonPath);
        LogStep(QStringLiteral("TEXT: ") + textPath);
        LogStep(QStringLiteral("完了"));
        return true;
    } catch (const std::exception &e) {
        // Messages from Fail, WriteUtf8BomFile and other standard exceptions all end here as one
        // log line.
        LogStep(QStringLiteral("例外: ") + QString::fromUtf8(e.what()));
        return false;
    }
}
