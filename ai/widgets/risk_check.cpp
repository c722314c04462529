// The page-text risk check: one chat-completions exchange over the text of the last loaded page, and the
// command around it that consumes output/text.txt.
#include "ai/widgets/risk_check.h"

#include "ai/ai_host.h"
#include "ai/disclosure_text.h"
#include "ai/openai_request.h"
#include "ai/widgets/ai_widget_links.h"
#include "ai/widgets/main_window_commands.h"
#include "platform/app_folders.h"
#include "platform/app_paths.h"
#include "platform/json_reader.h"
#include "platform/modal_boxes.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <stdexcept>

namespace {

// Counts the page text alone: the preamble, the cut note, the closing line and the prompt come on
// top, so a request is longer than this.
constexpr qsizetype kMaxCheckedText = 30000;

QString HyphenLine() { return QString(40, u'-'); }

// Ends with the opening hyphen line; RiskCheckUserMessage adds the matching closing one, so the
// page text stands between two equal lines.
QString Preamble()
{
    return QStringLiteral(
               "以下は、Webページ、LP、SNS投稿、広告文、会社案内、規約ページ等から抽出された表示テキストです。\r\n"
               "この内容について、法務確認が必要となり得る表現リスク、コンプライアンス上の注意点、炎上リスク候補、"
               "表現修正を検討すべき候補を抽出してください。\r\n"
               "ただし、違法性の断定、法的判断、危険企業などの断定表現は避け、必ず「確認候補」「確認推奨」「修正検討」"
               "「専門家確認を推奨」などの表現で出力してください。\r\n"
               "\r\n"
               "【チェック対象テキスト】\r\n") +
        HyphenLine() + QStringLiteral("\r\n");
}

// No quotes are added around the value here, so JsonStringLiteral has to supply them along with
// the escaping.
QString ErrorJson(const QString &error)
{
    return QStringLiteral("{\"ok\":false,\"error\":") + JsonStringLiteral(error) + u'}';
}

// Lets the widgets repaint while a run holds the UI thread. It also delivers waiting clicks and
// other events, so their handlers can run inside this call.
void ProcessMessages() { QCoreApplication::processEvents(); }

void SetProgress(int position)
{
    if (QProgressBar *bar = AiWidgets().ProgressBar1)
        bar->setValue(position);
}

void AddMemo10(const QString &line)
{
    if (QPlainTextEdit *memo = AiWidgets().Memo10)
        memo->appendPlainText(line);
}

// What one exchange brought: the answer (or the reply that holds none), or the text of its failure.
struct RiskCheckAnswer {
    // True means that a reply came back, not that it held an answer: a reply without one is
    // carried in `text` with this set.
    bool ok = false;
    QString text;
};

// Reads back the JSON text that RiskCheckFile returns. A missing "ok", or one that is not a
// boolean, counts as failure.
bool RiskCheckSucceeded(const QString &result)
{
    JsonDocument doc;
    doc.Parse(result);
    const JsonValue *ok = JsonFindMember(doc.RootObject(), "ok");
    return ok && ok->IsBool() && ok->GetBool();
}

// Without an "error" member the whole result is returned, so the user still gets something to
// read.
QString RiskCheckError(const QString &result)
{
    JsonDocument doc;
    doc.Parse(result);
    const JsonValue *error = JsonFindMember(doc.RootObject(), "error");
    return error ? JsonMemberText(*error) : result;
}

// Local time down to the millisecond as 17 digits; the fixed width makes file names sort by time.
QString FileStamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")); }

} // namespace

QString RiskCheckUserMessage(const QString &text)
{
    QString body = text;
    // A text of exactly 30000 units goes out whole; one of 30001 loses its last unit and gains the
    // note. The cut comes before the wrapping, so the closing hyphen line is never lost.
    if (body.size() > kMaxCheckedText)
        body = body.left(kMaxCheckedText) +
            QStringLiteral("\r\n\r\n【注記】チェック対象テキストが長いため、先頭部分のみを送信しています。");
    return Preamble() + body + QStringLiteral("\r\n") + HyphenLine() + QStringLiteral("\r\n");
}

namespace {

// Shared by CallChatGPTForRiskCheck, which passes on only the text, and RiskCheckFile, which needs
// `ok` to decide whether an answer file may be written. Blank input, a blank key or an exception
// gives ok=false; once a reply is in, one of unexpected shape still gives ok=true with the raw
// reply as text.
RiskCheckAnswer RunRiskCheckExchange(const QString &promptText, const QString &text)
{
    AiHostLinks &host = AiHost();
    // Declared outside the try so that the catch can log whatever had arrived; it is still empty
    // when the post itself throws.
    QString reply;
    try {
        AppendLog(QStringLiteral("CallChatGPTForRiskCheck:Start"));
        // Trimming serves only the test for blank input; the prompt and the text are sent as they
        // were given.
        if (TrimControl(promptText).isEmpty())
            return {false, QStringLiteral("プロンプトが空です。")};
        if (TrimControl(text).isEmpty())
            return {false, QStringLiteral("チェック対象テキストが空です。")};
        // An unset key pointer is treated like a blank key and ends the check before any request
        // is made.
        const QString apiKey = host.ChatGPTApiKey ? *host.ChatGPTApiKey : QString();
        if (TrimControl(apiKey).isEmpty())
            return {false, QStringLiteral("ChatGPT APIキーが設定されていません。")};
        QString model = host.ChatGPTModel ? *host.ChatGPTModel : QString();
        if (TrimControl(model).isEmpty())
            model = QStringLiteral("gpt-4o-mini");

        const QString userMessage = RiskCheckUserMessage(text);
        // Has to come before the post, which is given only the URL and the body: the key reaches
        // the client here.
        SetOpenAIHeadersOnce(host, apiKey);

        const QString json = RiskCheckRequestBody(model, promptText, userMessage);
        // Counts UTF-16 units, not bytes sent: an unescaped Japanese character is 1 here but
        // usually 3 bytes in UTF-8.
        AppendLog(QStringLiteral("CallChatGPTForRiskCheck: request length=") + QString::number(json.size()));

        reply = QString::fromUtf8(OpenAIClient(host).Post(OpenAIChatCompletionsUrl(host), json.toUtf8()));
        AppendLog(QStringLiteral("CallChatGPTForRiskCheck: response length=") + QString::number(reply.size()));

        JsonDocument doc;
        doc.Parse(reply);
        const JsonValue *root = doc.RootObject();
        // This return and the four after it hand back the raw reply as a success, so RiskCheckFile
        // writes it to its answer file. They set no tokens and save no reply file; the log line
        // tells which shape was met.
        if (!root) {
            AppendLog(QStringLiteral("CallChatGPTForRiskCheck: JSON parse failed"));
            return {true, reply};
        }
        const JsonValue *choices = JsonFindMember(root, "choices");
        // The order matters: the array test guards Empty(), and both guard the access to element 0
        // below.
        if (!choices || !choices->IsArray() || choices->Empty()) {
            AppendLog(QStringLiteral("CallChatGPTForRiskCheck: choices empty"));
            return {true, reply};
        }
        const JsonValue &first = (*choices)[0];
        if (!first.IsObject()) {
            AppendLog(QStringLiteral("CallChatGPTForRiskCheck: first choice error"));
            return {true, reply};
        }
        const JsonValue *message = JsonGetObject(&first, "message");
        if (!message) {
            AppendLog(QStringLiteral("CallChatGPTForRiskCheck: message error"));
            return {true, reply};
        }
        const JsonValue *content = JsonFindMember(message, "content");
        if (!content) {
            AppendLog(QStringLiteral("CallChatGPTForRiskCheck: content empty"));
            return {true, reply};
        }
        const QString answer = JsonMemberText(*content);

        // Both tokens are set together, and only for a reply in which an answer was found.
        if (host.SetToken) {
            host.SetToken(QStringLiteral("tok_ChatGPT_Response_content"), answer);
            host.SetToken(QStringLiteral("tok_ChatGPT_Response"), reply);
        }
        SaveChatGPTLogFile(g_LogChatGPTDir, QStringLiteral("RiskCheck_ChatGPT"), reply);
        return {true, answer};
    } catch (const std::exception &e) {
        const QString message = QString::fromUtf8(e.what());
        AppendLog(QStringLiteral("CallChatGPTForRiskCheck:Error Res=") + reply);
        AppendLog(QStringLiteral("CallChatGPTForRiskCheck:Error ") + message);
        return {false, QStringLiteral("ChatGPT API 処理でエラーが発生しました。\r\n") + message};
    }
}

} // namespace

// The caller gets no flag: an answer, a raw reply and a failure message all come back as plain
// text.
QString CallChatGPTForRiskCheck(const QString &promptText, const QString &text)
{
    AssertUiThread("CallChatGPTForRiskCheck");
    return RunRiskCheckExchange(promptText, text).text;
}

// The checks run from the arguments to the files to the text, so no request is made until all of
// them hold. Exceptions from reading, or from writing the answer, become an {"ok":false} result as
// well.
QString RiskCheckFile(const QString &path1, const QString &path2, const QString &promptName)
{
    AssertUiThread("RiskCheckFile");
    if (path1.isEmpty())
        return ErrorJson(QStringLiteral("empty path1"));
    if (path2.isEmpty())
        return ErrorJson(QStringLiteral("empty path2"));
    const QString promptFile = promptName.isEmpty() ? QStringLiteral("prompt1.txt") : promptName;
    if (!QFileInfo(path1).isFile())
        return QStringLiteral("{\"ok\":false,\"error\":\"input file not found\",\"path1\":") +
            JsonStringLiteral(path1) + u'}';
    if (!QFileInfo(promptFile).isFile())
        return QStringLiteral("{\"ok\":false,\"error\":\"prompt file not found\",\"prompt\":") +
            JsonStringLiteral(promptFile) + u'}';
    try {
        const QString text = ReadTextFileUtf8(path1);
        const QString prompt = ReadTextFileUtf8(promptFile);
        // Tested here although the exchange tests it too: this way Memo2 stays untouched, whereas
        // a blank prompt is caught in the exchange and its message is shown there.
        if (TrimControl(text).isEmpty())
            return ErrorJson(QStringLiteral("empty input text"));

        const RiskCheckAnswer answer = RunRiskCheckExchange(prompt, text);
        // A failed exchange is shown, but no answer file claims a check that did not happen.
        if (answer.ok)
            WriteTextFileUtf8(path2, answer.text);

        // Only the shown copy gets uniform line ends; the file already holds the answer as
        // received. If writing that file threw, this is not reached and Memo2 keeps its old
        // content.
        QString shown = answer.text;
        // Pairs must be folded first, or the lone-CR step would turn each CR LF into two breaks.
        // For example a CR LF b CR c LF d becomes a, b, c, d parted by single LFs, and the last
        // step makes each of them CR LF.
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        shown.replace(u'\r', u'\n');
        shown.replace(QLatin1String("\n"), QLatin1String("\r\n"));
        if (QPlainTextEdit *memo = AiWidgets().Memo2)
            memo->setPlainText(shown);
        if (!answer.ok)
            return ErrorJson(answer.text);
        return QStringLiteral("{\"ok\":true,\"path2\":") + JsonStringLiteral(path2) +
            QStringLiteral(",\"message\":\"risk check completed\"}");
    } catch (const std::exception &e) {
        return ErrorJson(QString::fromUtf8(e.what()));
    }
}

namespace {

// The progress bar emptied; true when the page text of the last load is there to be checked.
constexpr const char *kNoPageText = "URLを入力しブラウザにページを表示してください。";

// Where nobody sees the risk check's box (an unattended run, offscreen), the script's step fails with its
// reason rather than going on as if the check had been made or waiting out its time limit; true when that
// ended the step.
bool FailStepWhereNobodySees(AiHostLinks &host, const QString &why)
{
    // FailStep is called only where boxes answer themselves. simplified() turns line breaks and
    // runs of blanks into single spaces, so the reason fits on one line.
    return BoxesAnswerThemselves() && host.FailStep &&
        host.FailStep(QStringLiteral("the risk check failed: ") + why.simplified());
}

bool RiskCheckCanStart(AiHostLinks &host, const QString &inputFile)
{
    if (QProgressBar *bar = AiWidgets().ProgressBar1) {
        // The range is set first because QProgressBar ignores a value outside its range.
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    ProcessMessages();
    if (QFileInfo(inputFile).isFile())
        return true;
    if (host.ShowMessage)
        host.ShowMessage(QString::fromUtf8(kNoPageText));
    // The result is not needed, since the command ends here either way; this path does not go
    // through ReleaseScriptStep.
    FailStepWhereNobodySees(host, QString::fromUtf8(kNoPageText));
    return false;
}

// The script goes on, with or without a check.
void ReleaseScriptStep(AiHostLinks &host)
{
    // Cleared before the post, so the flag is already down when the message is handled.
    if (host.StepBusy)
        host.StepBusy->Clear();
    PostToMainWindow(WM_APP_ADVANCE);
}

// Whatever way the run ends, the script goes on and the controls come back. A check that failed (its
// service's answer, or an error that leaves the run) where nobody sees its box fails the script's step
// instead, with the box's reason: an unattended run must not end as if the check had been made.
class RiskCheckRun
{
public:
    explicit RiskCheckRun(AiHostLinks &host) : host_(host)
    {
        // Events are processed during the run, so a click could otherwise start a second run
        // inside the first.
        if (QPushButton *button = AiWidgets().BtnRecv1)
            button->setEnabled(false);
        // Qt stacks override cursors: this push needs exactly one restore, done in the destructor.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~RiskCheckRun()
    {
        // The step is released when nothing failed, or when FailStep did not end it. This also
        // runs while an exception unwinds, so nothing called here may let one escape: that would
        // end the program.
        if (failure_.isEmpty() || !FailStepWhereNobodySees(host_, failure_))
            ReleaseScriptStep(host_);
        QGuiApplication::restoreOverrideCursor();
        SetProgress(0);
        if (QPushButton *button = AiWidgets().BtnRecv1)
            button->setEnabled(true);
    }
    // A copy's destructor would release the step a second time and pop a cursor it never pushed.
    RiskCheckRun(const RiskCheckRun &) = delete;
    RiskCheckRun &operator=(const RiskCheckRun &) = delete;

    // The last reason wins. An empty one counts as no failure, because the destructor tests the
    // text alone.
    void Failed(const QString &why) { failure_ = why; }

private:
    AiHostLinks &host_;
    QString failure_;
};

void ShowRiskCheckStep(int progress, const QString &line)
{
    // Events are processed last so that the new bar position and line are painted before the
    // blocking work that follows.
    SetProgress(progress);
    AddMemo10(line);
    ProcessMessages();
}

// The page text is kept as text_<stamp>.txt beside it before the check may consume it.
void KeepPageTextCopy(const QString &outputDir, const QString &inputFile)
{
    const QString copyFile = outputDir + QStringLiteral("text_") + FileStamp() + QStringLiteral(".txt");
    // QFile::copy does not overwrite, so a file of the same name has to go first.
    if (QFileInfo::exists(copyFile) && !QFile::remove(copyFile))
        throw std::runtime_error(QStringLiteral("Cannot replace %1").arg(copyFile).toStdString());
    QFile input(inputFile);
    if (!input.copy(copyFile))
        throw std::runtime_error(input.errorString().toStdString());
}

// False, shown to the user, when the check failed (its reason in `run`): the page text then stays, so the
// check can run again once its cause is mended.
bool CheckPageText(AiHostLinks &host, RiskCheckRun &run, const QString &inputFile, const QString &resultFile)
{
    // The input comes from the output folder, but the prompt name is relative to the current
    // directory.
    const QString outcome = RiskCheckFile(inputFile, resultFile, QStringLiteral("prompt1.txt"));
    if (RiskCheckSucceeded(outcome))
        return true;
    const QString reason = RiskCheckError(outcome);
    run.Failed(reason);
    AddMemo10(QStringLiteral("リスクチェック失敗: ") + reason);
    ProcessMessages();
    if (host.ShowMessage)
        host.ShowMessage(QStringLiteral("リスクチェック失敗\n\n") + reason);
    return false;
}

// A file that is already gone counts as consumed.
void ConsumePageText(const QString &inputFile)
{
    if (!QFileInfo::exists(inputFile))
        return;
    QFile done(inputFile);
    if (!done.remove())
        throw std::runtime_error(done.errorString().toStdString());
}

// The check itself, its steps shown as they go.
void CheckAndReport(AiHostLinks &host, RiskCheckRun &run, const QString &outputDir)
{
    if (QPlainTextEdit *memo = AiWidgets().Memo10)
        memo->clear();
    ShowRiskCheckStep(10, QStringLiteral("ChatGPT準備"));

    const QString inputFile = outputDir + QStringLiteral("text.txt");
    // A copy that fails throws here, before any request is sent and with text.txt untouched.
    KeepPageTextCopy(outputDir, inputFile);
    // Takes a new stamp, so the result's name can differ from the copy's by some milliseconds.
    const QString resultFile = outputDir + QStringLiteral("result_") + FileStamp() + QStringLiteral(".txt");
    ShowRiskCheckStep(30, QStringLiteral("リスクチェックを実行中"));
    if (!CheckPageText(host, run, inputFile, resultFile))
        return;
    ShowRiskCheckStep(100, QStringLiteral("リスクチェック完了"));
    // Deleted only after the answer file is written. If the delete throws, the completion box is
    // skipped but the result file and the copy remain.
    ConsumePageText(inputFile);
    if (host.ShowMessage)
        host.ShowMessage(QStringLiteral("リスクチェック完了"));
}

void RunRiskCheck(AiHostLinks &host, const QString &outputDir)
{
    // Declared outside the try so that it is still alive in the catch: the reason is recorded
    // first, then the rethrow unwinds and the destructor acts on it.
    RiskCheckRun run(host);
    try {
        CheckAndReport(host, run, outputDir);
    } catch (const std::exception &e) {
        run.Failed(QString::fromUtf8(e.what())); // the caller shows it
        throw;
    }
}

} // namespace

void StartRiskCheck()
{
    AssertUiThread("StartRiskCheck");
    AiHostLinks &host = AiHost();
    // Both folder strings must end with a slash, since "output/" is appended directly.
    const QString outputDir = (g_ExeDir.isEmpty() ? AppDir() : g_ExeDir) + QStringLiteral("output/");
    if (!RiskCheckCanStart(host, outputDir + QStringLiteral("text.txt")))
        return;
    // A missing ConfirmYesNo counts as No. The script then goes on without a check and text.txt
    // stays.
    if (!host.ConfirmYesNo || !host.ConfirmYesNo(QStringLiteral("リスクチェックを実行します。\nよろしいですか？"))) {
        ProcessMessages();
        ReleaseScriptStep(host);
        return;
    }
    RunRiskCheck(host, outputDir);
}
