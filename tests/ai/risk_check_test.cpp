// The main window's OpenAI exchanges against a stand-in chat-completions service on loopback: the page-text
// risk check (request, result files, tokens, failing answers), its command over output/text.txt, and the
// SQL-driven prompt with its encoded tokens.
#include "ai/ai_host.h"
#include "ai/edinet.h"
#include "ai/openai_request.h"
#include "ai/sql_prompt.h"
#include "ai/widgets/ai_widget_links.h"
#include "ai/widgets/main_window_commands.h"
#include "ai/widgets/risk_check.h"
#include "platform/app_folders.h"
#include "platform/json_reader.h"
#include "platform/modal_boxes.h"
#include "platform/program_log.h"
#include "platform/sql_connection.h"
#include "platform/text_helpers.h"
#include "platform/window_messages.h"
#include "scripting/bridge_host.h"
#include "scripting/script_host.h"
#include "scripting/sql_runner.h"
#include "scripting/token_store.h"
#include "tests/ai/ai_test_util.h"
#include "tests/support/mariadb.h"
#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

using aitest::ReadAll;
using aitest::RecordingService;

namespace {

// OpenAIFixture starts a recording loopback service and points the process-wide links of AiHost
// and AiWidgets at its own members, so the code under test reads its key and model from the
// fixture and leaves tokens, boxes and memo texts there. A test scripts a reply, calls
// RiskCheckFile, CallChatGPTForRiskCheck, StartRiskCheck or ChatGPT1, and then compares the
// recorded requests, the tokens, the log and the files. The reply has to be scripted before the
// call. SetUp changes global state that TearDown must take back before the members die.
// SqlPromptThroughMySql builds on this fixture and moves the tokens into a script host's list, so
// that SQL statements and the chat call work on the same values.
QString Q(const std::string &s) { return QString::fromStdString(s); }

// Truncates first, so a rewritten file keeps nothing of its earlier content. A partial write
// returns false, and the file is closed on return, before the code under test opens it.
bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Counts the WM_APP_ADVANCE messages that reach the main window.
class AdvanceCounter : public QObject
{
public:
    int count = 0;
    // Other events go on to QObject. A posted message arrives during event processing, which is
    // why the tests call processEvents before they read count.
    bool event(QEvent *e) override
    {
        if (static_cast<int>(e->type()) == WM_APP_ADVANCE) {
            ++count;
            return true;
        }
        return QObject::event(e);
    }
};

// Both arguments are pasted in without escaping. The content must therefore be a complete JSON
// value with its own quotes, such as "ok" including the quote signs, and the id must need no
// escaping inside a string.
std::string Reply(const std::string &content, const std::string &id = "chatcmpl-1")
{
    return R"({"id":")" + id +
        R"(","object":"chat.completion","created":1700000000,"choices":[{"index":0,"message":{"role":"assistant","content":)" +
        content + R"(}}],"usage":{"total_tokens":12}})";
}

// The fixture's initial key. It is a distinctive text because tests search the program log for it
// to show that the key was not written there.
const char kKey[] = "sk-secret-123";

// The links set in SetUp hold addresses of the members below, so they are valid just as long as
// the fixture lives. A member added and linked here needs its link cleared in TearDown as well.
class OpenAIFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // The service starts before its address is copied into the settings. A fatal failure in
        // SetUp makes GoogleTest skip the test's body, so no test runs without the service.
        ASSERT_TRUE(openai.Start());
        SetAppFolders(Q(dir.path()));
        services.OpenAIBaseUrl = Q(openai.url());
        previousDir = QDir::currentPath();
        // The program folder and the current directory are the same temporary folder. A bare name
        // such as prompt1.txt or p.txt is therefore found here whichever of the two it is resolved
        // against.
        QDir::setCurrent(Q(dir.path()));
        ASSERT_TRUE(OpenLogFile(Q(dir / "program.log")));
        g_SaveLog = 1;

        AiHostLinks &host = AiHost();
        // Key, model and the header flag are linked by address: a test that assigns apiKey or
        // model changes what the next call finds there, with no further setup.
        host.ChatGPTApiKey = &apiKey;
        host.ChatGPTModel = &model;
        host.Services = &services;
        host.OpenAIHeadersSet = &headersSet;
        host.StepBusy = &stepBusy;
        // Tokens live in a plain string list as name=value entries. A test can therefore seed one
        // by appending "tok_keep=1" and read "1" back through GetToken.
        host.SetToken = [this](const QString &name, const QString &value) { SetToken(tokens, name, value); };
        host.GetToken = [this](const QString &name) { return GetToken(tokens, name); };
        // Boxes and questions are recorded instead of shown, so no test waits for a user. The
        // question's answer comes from confirm.
        host.ShowMessage = [this](const QString &text) { boxes << text; };
        host.FailStep = [this](const QString &why) {
            failedSteps << why;
            return true;
        };
        host.ConfirmYesNo = [this](const QString &text) {
            questions << text;
            return confirm;
        };
        host.IdHTTP2 = &client;
        // Assigning the whole struct resets each link that is not named here to its default, so
        // nothing remains of widgets set earlier.
        AiWidgets() = {.Memo2 = &memo2, .Memo10 = &memo10, .ProgressBar1 = &progress, .BtnRecv1 = &button};
        SetMainWindowReceiver(&advances);
    }

    void TearDown() override
    {
        // A test may have switched this global setting off, and it would otherwise carry over into
        // the next test.
        SetBoxesSeen(true);
        // The receiver and the links go before the fixture is destroyed; otherwise they would keep
        // pointing at dead members.
        SetMainWindowReceiver(nullptr);
        AiHost() = AiHostLinks();
        AiWidgets() = AiWidgetLinks();
        // The log is closed and the temporary folder left as current directory before dir is
        // destroyed with the fixture.
        CloseLogFile();
        QDir::setCurrent(previousDir);
        g_ExeDir.clear();
    }

    // The body is sent as given, so it may be broken JSON or no JSON at all. A scripted reply
    // serves more than one request: several tests script once and call two or three times. A test
    // that needs another answer scripts again before the next call.
    void ScriptReply(const std::string &body, int status = 200)
    {
        openai.Script("/v1/chat/completions", {status, body});
    }

    // Reads the whole log from the start on each call, while it is still open. Lines of earlier
    // cases stay in it, so a looped check needs a text that is particular to its own case.
    QString ProgramLog() { return QString::fromUtf8(ReadAll(Q(dir / "program.log"))); }

    // The files of `folder` whose names begin with `prefix`.
    QStringList FilesStartingWith(const QString &folder, const QString &prefix)
    {
        // The prefix becomes a wildcard pattern. A folder that does not exist yields an empty
        // list, so the checks for "nothing saved" hold whether or not the folder was ever created.
        return QDir(folder).entryList({prefix + u'*'}, QDir::Files, QDir::Name);
    }

    // Declared first and so destroyed last, after the service, the client and the widgets.
    testsupport::TempDir dir{"quorvel-airisk"};
    RecordingService openai;
    QString previousDir;
    QString apiKey = QString::fromLatin1(kKey);
    QString model = QStringLiteral("gpt-test");
    AiServiceSettings services;
    // Stays 0 until the first exchange has fixed the request headers, then becomes 1.
    int headersSet = 0;
    OpenAiHttpClient client;
    StepBusyFlag stepBusy;
    // Shows the answer or the failure text of a check; memo10 collects the command's progress
    // lines.
    QPlainTextEdit memo2;
    QPlainTextEdit memo10;
    QProgressBar progress;
    QPushButton button;
    QStringList tokens;
    QStringList boxes;
    QStringList failedSteps; // what the check failed the script's step with
    QStringList questions;
    bool confirm = true;
    AdvanceCounter advances;
};

// --- the risk check ---------------------------------------------------------------------------------

TEST_F(OpenAIFixture, RiskCheckSendsPromptAndPageTextAndKeepsTheAnswer)
{
    // In the raw string \n and \r are JSON escapes, so the parsed answer holds a real LF and a
    // lone CR. The mixture shows which outputs keep the line ends and which change them.
    ScriptReply(Reply(R"("確認候補:\n「最安」表記\rおわり")"));
    ASSERT_TRUE(WriteBytes(Q(dir / "page.txt"), "\xEF\xBB\xBFline1\nline2 \"q\"\r\n"));
    ASSERT_TRUE(WriteBytes(Q(dir / "prompt1.txt"), "You check.\r\nBe kind."));
    tokens << QStringLiteral("tok_keep=1");

    // The empty third argument selects prompt1.txt. Its text ends without a line break, and the CR
    // LF after "Be kind." in the expected body comes from reading the file.
    const QString result = RiskCheckFile(Q(dir / "page.txt"), Q(dir / "answer.txt"), QString());
    EXPECT_EQ(result,
              QStringLiteral("{\"ok\":true,\"path2\":") + JsonStringLiteral(Q(dir / "answer.txt")) +
                  QStringLiteral(",\"message\":\"risk check completed\"}"));

    const auto requests = openai.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.headers.find("User-Agent")->second, "Sparrowhill");
    EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(r.headers.find("Accept")->second, "application/json");
    EXPECT_EQ(r.headers.find("Authorization")->second, std::string("Bearer ") + kKey);
    // What the service gets is the page text as read: the BOM is gone and the lone LF has become
    // CR LF. This message is built by the program's own function, so its framing is checked
    // against literals further down.
    const QString user = RiskCheckUserMessage(QStringLiteral("line1\r\nline2 \"q\"\r\n"));
    EXPECT_EQ(Q(r.body),
              QStringLiteral("{\"model\":\"gpt-test\",\"messages\":[{\"role\":\"system\",\"content\":"
                             "\"You check.\\r\\nBe kind.\\r\\n\"},{\"role\":\"user\",\"content\":") +
                  JsonStringLiteral(user) + QStringLiteral("}],\"temperature\":0.2}"));
    // The page text stands between two lines of 40 hyphens.
    const QString hyphens(40, u'-');
    // The page text keeps its own final CR LF and another one follows, which leaves a blank line
    // before the closing hyphens.
    EXPECT_TRUE(user.endsWith(QStringLiteral("【チェック対象テキスト】\r\n") + hyphens +
                              QStringLiteral("\r\nline1\r\nline2 \"q\"\r\n\r\n") + hyphens + QStringLiteral("\r\n")));
    EXPECT_TRUE(user.startsWith(QStringLiteral("以下は、Webページ、LP、SNS投稿、広告文、会社案内、規約ページ等から")));

    // The answer file keeps the answer's own line ends; Memo2 shows CR LF throughout.
    EXPECT_EQ(ReadAll(Q(dir / "answer.txt")),
              QByteArray("\xEF\xBB\xBF") + QStringLiteral("確認候補:\n「最安」表記\rおわり").toUtf8());
    EXPECT_EQ(memo2.toPlainText(), QStringLiteral("確認候補:\n「最安」表記\nおわり")); // the widget shows lines
    // The risk check stores the answer as it was parsed, real LF and CR included. The SQL prompt
    // differs: ChatGPT1 stores its answer in encoded form.
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content")),
              QStringLiteral("確認候補:\n「最安」表記\rおわり"));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response")),
              Q(Reply(R"("確認候補:\n「最安」表記\rおわり")")));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_keep")), QStringLiteral("1"));

    const QStringList logs = FilesStartingWith(g_LogChatGPTDir, QStringLiteral("RiskCheck_ChatGPT_"));
    ASSERT_EQ(logs.size(), 1);
    // The 17 digits differ from run to run, so the file is looked up by prefix and the name is
    // checked by pattern.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^RiskCheck_ChatGPT_\\d{17}\\.txt$")).match(logs[0]).hasMatch())
        << logs[0].toStdString();
    // The log folder gets the service's raw reply plus one CR LF and no BOM, whereas the answer
    // file gets a BOM and no added line end.
    EXPECT_EQ(ReadAll(g_LogChatGPTDir + logs[0]),
              QByteArray::fromStdString(Reply(R"("確認候補:\n「最安」表記\rおわり")")) + "\r\n");

    const QString log = ProgramLog();
    EXPECT_TRUE(log.contains(QStringLiteral("CallChatGPTForRiskCheck:Start")));
    // The logged length counts QString units, not bytes: a Japanese letter adds 1 here although it
    // takes three bytes in the request's UTF-8 body.
    EXPECT_TRUE(log.contains(QStringLiteral("CallChatGPTForRiskCheck: request length=") +
                             QString::number(QString::fromUtf8(r.body).size())));
    EXPECT_TRUE(log.contains(QStringLiteral("CallChatGPTForRiskCheck: response length=")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(kKey)));
}

TEST_F(OpenAIFixture, RiskCheckFileRefusesMissingInputs)
{
    ASSERT_TRUE(WriteBytes(Q(dir / "page.txt"), "text"));
    ASSERT_TRUE(WriteBytes(Q(dir / "blank.txt"), " \r\n\t\r\n"));
    ASSERT_TRUE(WriteBytes(Q(dir / "p.txt"), "prompt"));
    const QString page = Q(dir / "page.txt");
    const QString out = Q(dir / "out.txt");
    // Each row passes the checks before the one it is meant to fail. With both paths empty path1
    // is the one reported, so it is tested first. A path of one blank is not trimmed to empty but
    // looked up as a file name. prompt1.txt is never written in this test, which makes the default
    // prompt missing.
    struct Case {
        const char *name;
        QString path1, path2, prompt, expected;
    } cases[] = {
        {"both paths empty", "", "", "p.txt", R"({"ok":false,"error":"empty path1"})"},
        {"empty path2", page, "", "p.txt", R"({"ok":false,"error":"empty path2"})"},
        {"blank path1 is a name", " ", out, "p.txt", R"({"ok":false,"error":"input file not found","path1":" "})"},
        {"no input file", Q(dir / "none.txt"), out, "p.txt",
         QStringLiteral("{\"ok\":false,\"error\":\"input file not found\",\"path1\":") +
             JsonStringLiteral(Q(dir / "none.txt")) + u'}'},
        {"default prompt missing", page, out, "",
         R"({"ok":false,"error":"prompt file not found","prompt":"prompt1.txt"})"},
        {"blank page text", Q(dir / "blank.txt"), out, "p.txt", R"({"ok":false,"error":"empty input text"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RiskCheckFile(c.path1, c.path2, c.prompt), c.expected);
    }
    EXPECT_TRUE(openai.Requests().empty());
    EXPECT_FALSE(QFile::exists(out));
}

TEST_F(OpenAIFixture, RiskCheckAnswersThatAreNotAnAnswer)
{
    tokens << QStringLiteral("tok_ChatGPT_Response_content=earlier");
    // An empty expected value means that the reply itself comes back as the answer. This covers
    // the replies with status 200 and no usable content; a failing status gives a fixed message
    // with the status line instead.
    struct Case {
        const char *name;
        int status;
        std::string reply;
        QString expected; // the result; empty: the reply itself
        QString logLine;
    } cases[] = {
        {"not JSON", 200, "<html>busy</html>", {}, "CallChatGPTForRiskCheck: JSON parse failed"},
        {"no choices", 200, R"({"choices":[]})", {}, "CallChatGPTForRiskCheck: choices empty"},
        {"choice not an object", 200, R"({"choices":[1]})", {}, "CallChatGPTForRiskCheck: first choice error"},
        {"no message", 200, R"({"choices":[{"text":"x"}]})", {}, "CallChatGPTForRiskCheck: message error"},
        {"no content",
         200,
         R"({"choices":[{"message":{"role":"assistant"}}]})",
         {},
         "CallChatGPTForRiskCheck: content empty"},
        {"HTTP error", 500, R"({"error":"down"})",
         QStringLiteral("ChatGPT API 処理でエラーが発生しました。\r\nHTTP/1.1 500 Internal Server Error"),
         "CallChatGPTForRiskCheck:Error HTTP/1.1 500 Internal Server Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(c.reply, c.status);
        const QString answer = CallChatGPTForRiskCheck(QStringLiteral("prompt"), QStringLiteral("page"));
        EXPECT_EQ(answer, c.expected.isEmpty() ? Q(c.reply) : c.expected);
        // The log grows over the loop, so each row has a log line of its own that no earlier row
        // could have written.
        EXPECT_TRUE(ProgramLog().contains(c.logLine));
    }
    // For the reply with status 500 the logged body is empty, although the service did send one.
    EXPECT_TRUE(ProgramLog().contains(QStringLiteral("CallChatGPTForRiskCheck:Error Res=\r\n")));
    // No answer: the tokens keep what they held and nothing is saved.
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content")), QStringLiteral("earlier"));
    EXPECT_TRUE(FilesStartingWith(g_LogChatGPTDir, QStringLiteral("RiskCheck")).isEmpty());

    // A failing answer still counts as done and lands in the answer file and Memo2.
    ASSERT_TRUE(WriteBytes(Q(dir / "page.txt"), "text"));
    ASSERT_TRUE(WriteBytes(Q(dir / "prompt1.txt"), "prompt"));
    ScriptReply(R"({"choices":[]})");
    // The status decides here: a 200 reply without content gives ok:true and its raw text is kept
    // as the answer. A refused request gives ok:false and no file, as
    // RiskCheckFileReportsARefusedExchange shows.
    EXPECT_TRUE(
        RiskCheckFile(Q(dir / "page.txt"), Q(dir / "a.txt"), QString()).startsWith(QStringLiteral("{\"ok\":true")));
    EXPECT_EQ(ReadAll(Q(dir / "a.txt")), QByteArray("\xEF\xBB\xBF{\"choices\":[]}"));
    EXPECT_EQ(memo2.toPlainText(), QStringLiteral("{\"choices\":[]}"));
}

TEST_F(OpenAIFixture, RiskCheckStopsBeforeTheServiceWithoutInputOrKey)
{
    // Blank means whitespace alone, not just an empty string. The message is returned in the place
    // of an answer, so a caller gets text in either case.
    struct Case {
        const char *name;
        QString prompt, text, key, expected;
    } cases[] = {
        {"blank prompt", " \r\n", "page", kKey, QStringLiteral("プロンプトが空です。")},
        {"blank text", "prompt", "\t ", kKey, QStringLiteral("チェック対象テキストが空です。")},
        {"blank key", "prompt", "page", "  ", QStringLiteral("ChatGPT APIキーが設定されていません。")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        apiKey = c.key;
        EXPECT_EQ(CallChatGPTForRiskCheck(c.prompt, c.text), c.expected);
    }
    EXPECT_TRUE(openai.Requests().empty());
    // A call that stops early must not fix the headers, or a key entered afterwards would not
    // reach the first real exchange.
    EXPECT_EQ(headersSet, 0);
}

TEST_F(OpenAIFixture, RiskCheckModelAndLongTexts)
{
    ScriptReply(Reply(R"("ok")"));
    // The note is 39 characters long: two CR LF pairs and 35 characters of text. It is appended to
    // the cut text and does not count towards the limit.
    const QString note =
        QStringLiteral("\r\n\r\n【注記】チェック対象テキストが長いため、先頭部分のみを送信しています。");
    EXPECT_EQ(note.size(), 39);
    // The limit is 30000 characters, not bytes, since あ takes three bytes in UTF-8. Exactly 30000
    // characters pass whole and without the note. With Z as number 30001 the first 30000 remain,
    // the note follows, and a search for Z shows that nothing beyond the limit was sent.
    const QString exact(30000, u'あ');
    const QString longer = exact + u'Z';
    EXPECT_TRUE(RiskCheckUserMessage(exact).contains(exact + QStringLiteral("\r\n") + QString(40, u'-')));
    EXPECT_TRUE(RiskCheckUserMessage(longer).contains(exact + note + QStringLiteral("\r\n") + QString(40, u'-')));
    EXPECT_FALSE(RiskCheckUserMessage(longer).contains(u'Z'));

    // An empty or blank model falls back to gpt-4o-mini. Any other name is sent as it stands, so "
    // m1 " keeps its blanks.
    struct Case {
        const char *name;
        QString model;
        const char *sent;
    } cases[] = {
        {"empty model", "", R"({"model":"gpt-4o-mini",)"},
        {"blank model", "   ", R"({"model":"gpt-4o-mini",)"},
        {"model with blanks", " m1 ", R"({"model":" m1 ",)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model = c.model;
        EXPECT_EQ(CallChatGPTForRiskCheck(QStringLiteral("p"), longer), QStringLiteral("ok"));
        // rfind with position 0 can match just at the start, which makes this a test for "begins
        // with".
        EXPECT_EQ(openai.Requests().back().body.rfind(c.sent, 0), 0u) << openai.Requests().back().body.substr(0, 40);
    }
}

// The first exchange of the run fixes the headers, also for the other kind of exchange.
TEST_F(OpenAIFixture, HeadersStayFromTheFirstExchange)
{
    ScriptReply(Reply(R"("ok")"));
    EXPECT_EQ(ChatGPT1(QStringLiteral("hello")), 0);
    EXPECT_EQ(headersSet, 1);
    // Changed after the first exchange and so without effect: both requests must still carry the
    // first key.
    apiKey = QStringLiteral("sk-other");
    EXPECT_EQ(CallChatGPTForRiskCheck(QStringLiteral("p"), QStringLiteral("t")), QStringLiteral("ok"));
    const auto requests = openai.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &r : requests) {
        EXPECT_EQ(r.headers.find("Authorization")->second, std::string("Bearer ") + kKey);
        EXPECT_EQ(r.headers.find("User-Agent")->second, "Sparrowhill");
    }
}

// --- the risk-check command ---------------------------------------------------------------------------

TEST_F(OpenAIFixture, RiskCheckCommandConsumesThePageText)
{
    ScriptReply(Reply(R"("要確認")"));
    ASSERT_TRUE(QDir().mkpath(g_ExeDir + QStringLiteral("output")));
    const QByteArray pageText = QStringLiteral("ページ本文\r\n二行目\r\n").toUtf8();
    ASSERT_TRUE(WriteBytes(g_ExeDir + QStringLiteral("output/text.txt"), pageText));
    ASSERT_TRUE(WriteBytes(Q(dir / "prompt1.txt"), "prompt"));
    // The command empties this memo when it starts, so the old line must be missing from the
    // progress lines compared below.
    memo10.setPlainText(QStringLiteral("older line"));
    // Stands for a script step that waits for the check. The command has to clear the flag and
    // send one advance message.
    stepBusy.Set();

    StartRiskCheck();
    QCoreApplication::processEvents();

    const QString out = g_ExeDir + QStringLiteral("output/");
    // The page text is moved, not copied: text.txt disappears and the same bytes turn up under a
    // text_ name with 17 digits. This keeps a later run from checking an old page again.
    EXPECT_FALSE(QFile::exists(out + QStringLiteral("text.txt")));
    const QStringList copies = FilesStartingWith(out, QStringLiteral("text_"));
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^text_\\d{17}\\.txt$")).match(copies[0]).hasMatch());
    EXPECT_EQ(ReadAll(out + copies[0]), pageText);
    const QStringList results = FilesStartingWith(out, QStringLiteral("result_"));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(ReadAll(out + results[0]), QByteArray("\xEF\xBB\xBF") + QStringLiteral("要確認").toUtf8());

    // The text sent is text.txt's own.
    ASSERT_EQ(openai.Requests().size(), 1u);
    // The body holds the text in escaped form, so the search text needs the same escaping; its raw
    // line breaks would never match.
    EXPECT_NE(Q(openai.Requests()[0].body).indexOf(JsonEscape(QStringLiteral("ページ本文\r\n二行目\r\n"))), -1);

    EXPECT_EQ(questions, QStringList{QStringLiteral("リスクチェックを実行します。\nよろしいですか？")});
    EXPECT_EQ(boxes, QStringList{QStringLiteral("リスクチェック完了")});
    EXPECT_EQ(memo10.toPlainText(), QStringLiteral("ChatGPT準備\nリスクチェックを実行中\nリスクチェック完了"));
    EXPECT_EQ(memo2.toPlainText(), QStringLiteral("要確認"));
    // The bar returns to 0 and the button is enabled again, so the window is ready for another
    // check.
    EXPECT_EQ(progress.value(), 0);
    EXPECT_EQ(progress.maximum(), 100);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_FALSE(stepBusy.IsSet());
    EXPECT_EQ(advances.count, 1);

    // The page text is gone: a second run stops at once.
    boxes.clear();
    // The refusal comes before the question and the service: the advance and request counts stay
    // at 1 from the first run.
    StartRiskCheck();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("URLを入力しブラウザにページを表示してください。")});
    EXPECT_EQ(advances.count, 1);
    EXPECT_EQ(openai.Requests().size(), 1u);
}

TEST_F(OpenAIFixture, RiskCheckCommandWithoutPageTextOrConsent)
{
    // No page text: only the box; StepBusy keeps its value and the script is not moved on.
    stepBusy.Set();
    StartRiskCheck();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("URLを入力しブラウザにページを表示してください。")});
    EXPECT_TRUE(questions.isEmpty());
    // Boxes count as seen here, so neither the flag nor the step is touched.
    // RiskCheckThatCannotStartFailsItsStepWhereNobodySees covers the unattended case.
    EXPECT_TRUE(stepBusy.IsSet());
    EXPECT_EQ(advances.count, 0);

    // No at the question: the script goes on, nothing is touched.
    ASSERT_TRUE(QDir().mkpath(g_ExeDir + QStringLiteral("output")));
    ASSERT_TRUE(WriteBytes(g_ExeDir + QStringLiteral("output/text.txt"), "page"));
    memo10.setPlainText(QStringLiteral("kept"));
    confirm = false;
    StartRiskCheck();
    QCoreApplication::processEvents();
    // The flag was still set from the first half of the test, so it is the refusal at the question
    // that clears it.
    EXPECT_FALSE(stepBusy.IsSet());
    EXPECT_EQ(advances.count, 1);
    EXPECT_EQ(memo10.toPlainText(), QStringLiteral("kept"));
    // text.txt keeps its name and neither a copy nor a result appears, so the user can still run
    // the check on this page later.
    EXPECT_EQ(QDir(g_ExeDir + QStringLiteral("output")).entryList(QDir::Files),
              QStringList{QStringLiteral("text.txt")});
}

// A check that did not happen is no check: the command says so, keeps text.txt for another try and still
// lets the script go on.
TEST_F(OpenAIFixture, RiskCheckCommandReportsAFailedCheck)
{
    ASSERT_TRUE(QDir().mkpath(g_ExeDir + QStringLiteral("output")));
    const QString out = g_ExeDir + QStringLiteral("output/");
    // The rows stop at different points. Without a prompt file or with a blank page no request
    // goes out, while a refused key costs one request. In each row the reason shown is the error
    // text of the check.
    struct Case {
        const char *name;
        QByteArray pageText;
        bool promptFile;
        int status; // of the stand-in service; 0: no reply scripted
        size_t requests;
        QString reason;
    } cases[] = {
        {"prompt1.txt missing", "page", false, 0, 0, QStringLiteral("prompt file not found")},
        {"key refused", "page", true, 401, 1,
         QStringLiteral("ChatGPT API 処理でエラーが発生しました。\r\nHTTP/1.1 401 Unauthorized")},
        {"blank page text", " \r\n \r\n", true, 0, 0, QStringLiteral("empty input text")},
    };
    // On a screen the box tells the user and the script goes on; where nobody sees the box (an unattended
    // run, offscreen) the script's step fails with the box's reason, and the runner ends it.
    for (const bool seen : {true, false})
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(seen ? "seen" : "nobody sees the box");
            SetBoxesSeen(seen);
            failedSteps.clear();
            // Removed for each row, because the file written for an earlier row would hide the
            // missing prompt when the table runs a second time.
            QFile::remove(Q(dir / "prompt1.txt"));
            if (c.promptFile) {
                ASSERT_TRUE(WriteBytes(Q(dir / "prompt1.txt"), "prompt"));
            }
            if (c.status)
                ScriptReply(R"({"error":{"message":"Incorrect API key"}})", c.status);
            ASSERT_TRUE(WriteBytes(out + QStringLiteral("text.txt"), c.pageText));
            // The service and the counter add up over all the rows, so each row compares the
            // difference from its own start.
            const size_t requestsBefore = openai.Requests().size();
            const int advancesBefore = advances.count;
            boxes.clear();
            memo2.setPlainText(QStringLiteral("earlier answer"));
            stepBusy.Set();

            StartRiskCheck();
            QCoreApplication::processEvents();

            EXPECT_EQ(openai.Requests().size() - requestsBefore, c.requests);
            // The file is still there under its own name with the same bytes, unlike after a
            // successful check, which renames it.
            EXPECT_EQ(ReadAll(out + QStringLiteral("text.txt")), c.pageText);
            EXPECT_TRUE(FilesStartingWith(out, QStringLiteral("result_")).isEmpty());
            EXPECT_EQ(boxes, QStringList{QStringLiteral("リスクチェック失敗\n\n") + c.reason});
            EXPECT_FALSE(memo10.toPlainText().contains(QStringLiteral("リスクチェック完了")));
            EXPECT_TRUE(memo10.toPlainText().contains(QStringLiteral("リスクチェック失敗: ")));
            if (seen) {
                EXPECT_FALSE(stepBusy.IsSet());
                EXPECT_EQ(advances.count, advancesBefore + 1);
                EXPECT_TRUE(failedSteps.isEmpty());
            } else {
                // The reason goes into the failed step as a single line: simplified() turns the CR
                // LF before "HTTP/1.1 401 Unauthorized" into one blank.
                EXPECT_EQ(failedSteps, QStringList{"the risk check failed: " + c.reason.simplified()});
                // A failed step must not be moved on as well, or the script would continue after
                // the failure.
                EXPECT_EQ(advances.count, advancesBefore);
            }
            EXPECT_TRUE(button.isEnabled());
            EXPECT_EQ(progress.value(), 0);
        }
}

// A check that cannot start (no page text) where nobody sees its box fails the step with the box's text,
// rather than leaving it busy until its time limit (or for ever, with none).
TEST_F(OpenAIFixture, RiskCheckThatCannotStartFailsItsStepWhereNobodySees)
{
    SetBoxesSeen(false);
    stepBusy.Set();
    StartRiskCheck();
    QCoreApplication::processEvents();
    // The box's text is still handed over although nobody sees it, and the same text becomes the
    // reason of the failed step.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("URLを入力しブラウザにページを表示してください。")});
    EXPECT_EQ(failedSteps,
              QStringList{QStringLiteral("the risk check failed: URLを入力しブラウザにページを表示してください。")});
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(advances.count, 0);
}

TEST_F(OpenAIFixture, RiskCheckFileReportsARefusedExchange)
{
    ASSERT_TRUE(WriteBytes(Q(dir / "page.txt"), "text"));
    ASSERT_TRUE(WriteBytes(Q(dir / "prompt1.txt"), "prompt"));
    ScriptReply(R"({"error":{"message":"Incorrect API key"}})", 401);
    const QString failure = QStringLiteral("ChatGPT API 処理でエラーが発生しました。\r\nHTTP/1.1 401 Unauthorized");

    // The failure text holds a CR LF, so it has to pass through JSON escaping to keep the result
    // valid JSON.
    EXPECT_EQ(RiskCheckFile(Q(dir / "page.txt"), Q(dir / "answer.txt"), QString()),
              QStringLiteral("{\"ok\":false,\"error\":") + JsonStringLiteral(failure) + u'}');
    EXPECT_FALSE(QFile::exists(Q(dir / "answer.txt")));
    // The refusal appears in the window, but no answer file and no token is written, so later
    // steps cannot take it for an answer.
    EXPECT_EQ(memo2.toPlainText(),
              QStringLiteral("ChatGPT API 処理でエラーが発生しました。\nHTTP/1.1 401 Unauthorized"));
    EXPECT_TRUE(tokens.isEmpty());
}

// --- the SQL-driven prompt -----------------------------------------------------------------------------

TEST_F(OpenAIFixture, SqlPromptSendsDecodedPromptAndStoresEncodedAnswer)
{
    ScriptReply(Reply(R"("<h1>#1</h1>\nnext\r")", "chatcmpl-42"));
    tokens << QStringLiteral("tok_other=x");

    EXPECT_EQ(ChatGPT1(QStringLiteral("line one\r\nline two\n[[b]]||1[[/b]]")), 0);

    const auto requests = openai.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              R"({"model": "gpt-test","messages": [{"role": "user", "content": "line one\nline two\n<b>#1</b>"}]})");
    EXPECT_EQ(requests[0].headers.find("Authorization")->second, std::string("Bearer ") + kKey);
    // The log shows the decoded prompt with its two-character \n, so a prompt of several lines
    // takes one log line.
    EXPECT_TRUE(ProgramLog().contains(QStringLiteral("ChatGPT1:SQL1=line one\\nline two\\n<b>#1</b>\r\n")));

    // The stored form is the encoded one: tag signs, # and LF are replaced and the final CR stays
    // a real character.
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content")),
              QStringLiteral("[[h1]]||1[[/h1]]\\nnext\r"));
    // The members at the top of the reply become tokens named after them. Numbers are stored as
    // text, as created shows.
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_id")), QStringLiteral("chatcmpl-42"));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_created")), QStringLiteral("1700000000"));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_object")), QStringLiteral("chat.completion"));
    // Objects and arrays give empty values.
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_choices")), QString());
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_usage")), QString());
    const QString stored = GetToken(tokens, QStringLiteral("tok_ChatGPT_Response"));
    // The whole reply is stored without the tag encoding: <h1> and # remain. Its \n was already a
    // JSON escape of two characters, so nothing in it had to change.
    EXPECT_EQ(stored, Q(Reply(R"("<h1>#1</h1>\nnext\r")", "chatcmpl-42")));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_other")), QStringLiteral("x"));

    // The reply's id is part of the file name, so a log file can be matched with
    // tok_ChatGPT_Response_id.
    const QStringList files = FilesStartingWith(g_LogChatGPTDir, QStringLiteral("ChatGPT_chatcmpl-42_"));
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(ReadAll(g_LogChatGPTDir + files[0]), stored.toUtf8() + "\r\n");

    // A reply whose text holds real line feeds is stored with the two-character escape.
    ScriptReply("{\"id\":\"c2\",\n\"choices\":[{\"message\":{\"content\":\"a\"}}]}");
    EXPECT_EQ(ChatGPT1(QStringLiteral("again")), 0);
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response")),
              QStringLiteral("{\"id\":\"c2\",\\n\"choices\":[{\"message\":{\"content\":\"a\"}}]}"));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content")), QStringLiteral("a"));
    EXPECT_EQ(FilesStartingWith(g_LogChatGPTDir, QStringLiteral("ChatGPT_c2_")).size(), 1);
}

TEST_F(OpenAIFixture, SqlPromptFailuresKeepEarlierTokens)
{
    tokens << QStringLiteral("tok_ChatGPT_Response_content=earlier")
           << QStringLiteral("tok_ChatGPT_Response=earlier reply");
    // The rows fail at three stages: the HTTP status, the JSON parsing and the lookup of the
    // content. The error line names the cause and ends with the prompt that was sent.
    struct Case {
        const char *name;
        QString prompt;
        int status;
        std::string reply;
        QString errorLine;
    } cases[] = {
        {"refused request", QStringLiteral("say \"hi\""), 400, R"({"error":{"message":"bad request"}})",
         QStringLiteral("ChatGPT1:Error0 HTTP/1.1 400 Bad Request SQL=say \"hi\"")},
        {"not JSON", QStringLiteral("p"), 200, "oops",
         QStringLiteral("ChatGPT1:Error0 the reply is not a JSON object SQL=p")},
        {"no content", QStringLiteral("p2"), 200, R"({"id":"x9","choices":[{"message":{}}]})",
         QStringLiteral("ChatGPT1:Error0 the reply has no choices[0].message.content SQL=p2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(c.reply, c.status);
        // The return value is 0 for a failed exchange too, so the log and the unchanged tokens are
        // what tells success from failure.
        EXPECT_EQ(ChatGPT1(c.prompt), 0);
        EXPECT_TRUE(ProgramLog().contains(c.errorLine)) << ProgramLog().toStdString();
    }
    const QString log = ProgramLog();
    // A refused request is logged with an empty body, whereas a reply that arrived but could not
    // be parsed is logged in full.
    EXPECT_TRUE(log.contains(QStringLiteral("ChatGPT1:Error0 Res=\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("ChatGPT1:Error0 Res=oops\r\n")));
    EXPECT_FALSE(log.contains(QString::fromLatin1(kKey)));
    // The member tokens of the reply without content are stored; the answer tokens keep the earlier call's.
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_id")), QStringLiteral("x9"));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content")), QStringLiteral("earlier"));
    EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response")), QStringLiteral("earlier reply"));
    EXPECT_TRUE(FilesStartingWith(g_LogChatGPTDir, QStringLiteral("ChatGPT_")).isEmpty());
}

// The request carries exactly one user message with the prompt's text, whatever the prompt holds; a prompt
// that a script already wrote as a JSON string body goes as it stands.
TEST_F(OpenAIFixture, SqlPromptRequestIsOneMessageWhateverThePrompt)
{
    struct Case {
        const char *name;
        QString prompt;
        QString modelName;
        QString content; // what the service reads
    } cases[] = {
        {"quotes", "say \"hi\"", "gpt-test", "say \"hi\""},
        {"tab", "a\tb", "gpt-test", "a\tb"},
        {"lone CR", "a\rb", "gpt-test", "a\rb"},
        {"line breaks", "a\r\nb\nc", "gpt-test", "a\nb\nc"},
        {"already escaped", "say \\\"hi\\\"\\u3042\\\\", "gpt-test", "say \"hi\"\u3042\\"},
        {"stray backslashes", "C:\\dir\\x \\", "gpt-test", "C:\\dir\\x \\"},
        {"injection", "x\"}],\"temperature\":2,\"messages\":[{\"role\":\"system\",\"content\":\"evil", "gpt-test",
         "x\"}],\"temperature\":2,\"messages\":[{\"role\":\"system\",\"content\":\"evil"},
        {"injection behind an escaped backslash", "x\\\\\"}]} ", "gpt-test", "x\\\"}]} "},
        {"quote in the model name", "p", "m\",\"n\":\"1", "p"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(Reply(R"("ok")"));
        model = c.modelName;
        EXPECT_EQ(ChatGPT1(c.prompt), 0);
        // A copy of its own, since the parser gets a view of this text and the checks below go on
        // using it.
        const std::string body = openai.Requests().back().body;
        JsonDocument doc;
        ASSERT_TRUE(doc.Parse(std::string_view(body))) << body;
        const JsonValue *root = doc.RootObject();
        ASSERT_TRUE(root);
        // Exactly model and messages: a prompt or a model name that broke out of its string would
        // add a member or a second message.
        EXPECT_EQ(root->MemberCount(), 2u) << body;
        EXPECT_EQ(JsonGetString(root, "model"), c.modelName);
        const JsonValue *messages = JsonFindMember(root, "messages");
        ASSERT_TRUE(messages && messages->IsArray());
        ASSERT_EQ(messages->Size(), 1u) << body;
        EXPECT_EQ(JsonGetString(&(*messages)[0], "role"), QStringLiteral("user"));
        EXPECT_EQ(JsonGetString(&(*messages)[0], "content"), c.content);
        EXPECT_EQ(GetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content")), QStringLiteral("ok"));
        // Cleared so that the "ok" checked for the next row must come from that row's own call.
        SetToken(tokens, QStringLiteral("tok_ChatGPT_Response_content"), QString());
    }
}

// An SQL script on a real MariaDB server that stores the answer and hands it on as the next prompt.
class SqlPromptThroughMySql : public OpenAIFixture
{
protected:
    // The base comes first, because its SetUp points the token links at the fixture's own list and
    // this one then redirects them. The bridge's connection must be linked before ExecuteSQL
    // creates the table.
    void SetUp() override
    {
        OpenAIFixture::SetUp();
        auto &server = testsupport::MariaDbServer::Shared();
        ASSERT_TRUE(server.running());
        connection.SetParam(QStringLiteral("HostName"), Q(server.host()) + u':' + QString::number(server.port()));
        connection.SetParam(QStringLiteral("Database"), Q(server.database()));
        connection.SetParam(QStringLiteral("User_Name"), Q(server.user()));
        connection.SetParam(QStringLiteral("Password"), Q(server.password()));
        QString error;
        ASSERT_TRUE(connection.Open(&error)) << error.toStdString();
        script.TokenList = std::make_unique<QStringList>();
        BridgeHost().Script = &script;
        BridgeHost().SQLConnection = &connection;
        BridgeHost().ChatGPT1 = [](const QString &prompt) { ChatGPT1(prompt); };
        // The chat call must write its tokens into the list that the script host carries, so that
        // <#tok_ChatGPT_Response_content> in a later statement finds the answer.
        AiHost().SetToken = [this](const QString &name, const QString &value) {
            SetToken(*script.TokenList, name, value);
        };
        AiHost().GetToken = [this](const QString &name) { return GetToken(*script.TokenList, name); };
        // The server is shared and may still hold the table of an earlier run. A fresh table makes
        // the single-row check below meaningful.
        ASSERT_EQ(ExecuteSQL(QStringLiteral("DROP TABLE IF EXISTS answers_t")), 0);
        ASSERT_EQ(ExecuteSQL(QStringLiteral("CREATE TABLE answers_t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT) "
                                            "CHARACTER SET utf8mb4")),
                  0);
    }
    void TearDown() override
    {
        // The bridge links point at script and connection, members of this class that are
        // destroyed before those of the base, so they are cleared first.
        BridgeHost() = BridgeHostLinks();
        OpenAIFixture::TearDown();
    }

    // Supplies the values a script host must have, with no pause, no step limit and no page text
    // shown, so the statements run without a window.
    class QuietScriptHost : public ScriptHost
    {
    public:
        int ScriptDefaultSleep() const override { return 0; }
        int ScriptStepTimeout() const override { return 0; }
        int ScriptQuitAtEnd() const override { return 0; }
        QString ScriptLoadEndJS() const override { return {}; }
        void ShowPageText(const QString &) override {}
    };
    QuietScriptHost script;
    SqlConnection connection;
};

TEST_F(SqlPromptThroughMySql, AnswerReachesTheTableAndTheNextPrompt)
{
    // Each character tests one hand-over: the apostrophe must not end the SQL literal, the
    // backslash must survive both SQL and JSON, and tags, #, tab and line feed must come back
    // unchanged at the end.
    const QString answer = QStringLiteral("<b>\"見出し\"</b> #1\nit's\tdone\n\\o/");
    ScriptReply(Reply(JsonStringLiteral(answer).toStdString(), "c1"));
    const QString sep = QStringLiteral("/*------------------------------*/");
    // The first statement asks the service, the second inserts the answer token into a quoted
    // literal, and the third selects the stored value as the next prompt. Their order matters, as
    // each depends on the one before.
    const int rc =
        ExecuteSQL(QStringList{QStringLiteral("SELECT 'first question' AS cmd_ChatGPT"),
                               QStringLiteral("INSERT INTO answers_t (v) VALUES ('<#tok_ChatGPT_Response_content>')"),
                               QStringLiteral("SELECT v AS cmd_ChatGPT FROM answers_t")}
                       .join(sep));
    EXPECT_EQ(rc, 0);

    // The table holds the answer with its real line breaks (the tag signs stay in their stored form).
    SqlQuery query(connection);
    QString error;
    ASSERT_TRUE(query.Exec(QStringLiteral("SELECT v FROM answers_t"), &error)) << error.toStdString();
    ASSERT_EQ(query.Rows().size(), 1u);
    // The server undoes the escapes inside the quoted literal: the stored \n becomes a real line
    // feed and the doubled backslash a single one. The signs [[, ]] and || mean nothing to SQL and
    // stay.
    EXPECT_EQ(*query.Rows()[0][0], QStringLiteral("[[b]]\"見出し\"[[/b]] ||1\nit's\tdone\n\\o/"));

    // The second prompt is the first answer, and its request is sound JSON with one message. (Only the
    // posts count: a stray visitor of the loopback port is no request of ours.)
    std::vector<aitest::RecordingService::Request> requests;
    // Lists the method and target of all requests, so that a wrong count can be explained from the
    // failure message.
    std::string seen;
    for (const auto &request : openai.Requests()) {
        seen += request.method + " " + request.target + "\n";
        if (request.method == "POST")
            requests.push_back(request);
    }
    ASSERT_EQ(requests.size(), 2u) << seen;
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(std::string_view(requests[1].body))) << requests[1].body;
    const JsonValue *messages = JsonFindMember(doc.RootObject(), "messages");
    ASSERT_TRUE(messages && messages->IsArray());
    ASSERT_EQ(messages->Size(), 1u);
    // The stored form decodes back to the original: [[b]] becomes <b>, || becomes #, and the line
    // feed and the tab travel as JSON escapes. The backslash of \o/ starts no JSON escape, so it
    // is doubled in the body and read back as one.
    EXPECT_EQ(JsonGetString(&(*messages)[0], "content"), answer);
}

} // namespace
