// The web-app generator against a stand-in chat-completions service on loopback: the worker's request
// (image as a data URL, model, key), its files and log lines and its failures; the main window's
// command with its input checks, templates, SQLite table and menu.
#include "ai/edinet.h"
#include "ai/webapp_files.h"
#include "ai/widgets/chatgpt_form.h"
#include "ai/widgets/webapp_command.h"
#include "platform/app_folders.h"
#include "platform/sqlite_connection.h"
#include "platform/text_helpers.h"
#include "tests/ai/ai_test_util.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using aitest::ReadAll;
using aitest::RecordingService;

namespace {

// Answer scripts its reply under this path and the card run compares the recorded request path
// with it, so both sides of the exchange share one spelling.
const char kPath[] = "/v1/chat/completions";
// The UTF-8 byte order mark. The expected page, reply and result files begin with it, while
// card_tmp.html and menu.html are expected without it.
const QByteArray kBom("\xEF\xBB\xBF");
// The eight bytes of the PNG signature followed by eight of filler, which makes the 16 passed as
// the length. It is not a decodable picture; the worker tests need just its bytes, to compare them
// with the base64 text in the request.
const QByteArray kImage("\x89PNG\r\n\x1a\n-pixels-", 16);

QString Q(const std::string &s) { return QString::fromStdString(s); }

// A chat-completions reply whose message content is `content`.
std::string ChatReply(const QString &content)
{
    // JsonStringLiteral has to supply the quotes around the content, since the text on either side
    // has none. An object passed as content therefore arrives as an escaped string inside the
    // outer JSON and must be parsed a second time by the receiver.
    return (QStringLiteral(
                R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)") +
            JsonStringLiteral(content) + QStringLiteral("},\"finish_reason\":\"stop\"}]}"))
        .toStdString();
}

// The object the worker reads out of the message: page, SQL and two caption/name pairs. Tests that
// need another table or a failing statement pass their own SQL and keep the rest.
QString ItemContent(
    const QString &sql = QStringLiteral("CREATE TABLE wdb_item (id INTEGER PRIMARY KEY, name TEXT, price INTEGER)"))
{
    // In this raw string \r\n is two JSON escapes, not line-end characters. They become a real CR
    // and LF when the content is parsed, which is what the page comparisons expect.
    return QStringLiteral(R"({"html":"<html><body>商品\r\n</body></html>","sql":)") + JsonStringLiteral(sql) +
        QStringLiteral(
               R"(,"field1_caption":"商品名","field1_name":"name","field2_caption":"価格","field2_name":"price"})");
}

// Replaces any earlier content, because WriteOnly truncates. The ASSERT needs a void function and
// leaves this helper alone: the calling test goes on after a failed open, though it is marked as
// failed.
void WriteBytes(const QString &path, const QByteArray &bytes)
{
    // The destructor of f flushes and closes the file, so the bytes are complete on disk when the
    // helper returns.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Gives each test its own temporary folder tree and loopback service, and puts the application's
// global variables into a known state. Those globals outlive the fixture object, so whatever a
// test changes in them has to be undone in TearDown.
class WebAppFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openai.Start());
        root = dir.path() + u'/';
        // Must come before the two mkpath calls, which read g_TmpDir and g_WwwFmtDir; the tests
        // then write their templates and look for pages below the temporary root.
        SetAppFolders(root);
        ASSERT_TRUE(QDir().mkpath(g_TmpDir));
        ASSERT_TRUE(QDir().mkpath(g_WwwFmtDir));
        // Starting from an empty key lets a test prove that a later value was put there by the run
        // itself.
        g_OpenAIKey.clear();
        image = root + QStringLiteral("screen.png");
        WriteBytes(image, kImage);
    }
    // ListRunUsesThePreviousListTemplateAndReplacesTheWorkerPage overwrites g_PromptText. Without
    // this restore the following tests in the process would send its short prompt instead of the
    // built-in one.
    void TearDown() override
    {
        g_PromptText = savedPrompt;
        g_ExeDir.clear();
        g_OpenAIKey.clear();
        g_ImagePath.clear();
    }

    void Answer(int status, const std::string &body) { openai.Script(kPath, {status, body, "application/json"}); }
    // SetUp does not create the output folder; a folder that does not exist simply gives an empty
    // list here.
    QStringList OutputFiles() const { return QDir(root + QStringLiteral("output")).entryList(QDir::Files, QDir::Name); }
    // Empty lines are dropped, so indexes into the result count lines with text and not the lines
    // of the widget.
    static QStringList Lines(const QPlainTextEdit &memo) { return memo.toPlainText().split(u'\n', Qt::SkipEmptyParts); }
    // The log lines without their "hh:mm:ss  " stamp (lines without one stay as they are).
    static QStringList Unstamped(const QPlainTextEdit &memo)
    {
        QStringList out;
        // The stamp takes ten characters: eight for the time and two blanks. "12:34:56  開始"
        // becomes "開始". The size test stands first because at(2) and at(5) need a line that long;
        // a line of ten characters or fewer is passed through unchanged.
        for (const QString &line : Lines(memo))
            out << (line.size() > 10 && line.at(2) == u':' && line.at(5) == u':' && line.mid(8, 2) == u"  "
                        ? line.mid(10)
                        : line);
        return out;
    }

    QTemporaryDir dir;
    // Initialised while the fixture is constructed, before SetUp and the test body, so it holds
    // the prompt as it was before the test could change it.
    const QString savedPrompt = g_PromptText;
    QString root;
    QString image;
    RecordingService openai;
};

// Drives TChatGPT directly, without the main window's command. Card mode is the default here; a
// test that wants the list page changes Mode before the call.
class WebAppWorker : public WebAppFixture
{
protected:
    void SetUp() override
    {
        WebAppFixture::SetUp();
        worker.ApiKey = QStringLiteral("sk-test-key");
        worker.Model = QStringLiteral("gpt-test");
        worker.BaseDir = g_WwwFmtDir;
        worker.Mode = QStringLiteral("card");
        // Sends the worker's requests to the loopback service, whose port is known only after
        // Start in the base SetUp.
        worker.Services.OpenAIBaseUrl = Q(openai.url());
        worker.SetLogMemo(&memo);
    }

    TChatGPT worker;
    QPlainTextEdit memo;
};

TEST_F(WebAppWorker, CardRunSendsPromptAndImageAndWritesTheFiles)
{
    Answer(200, ChatReply(ItemContent()));
    const QString templatePath = g_TmpDir + QStringLiteral("card_tmp.html");
    // Three properties of the file are visible in the request below: the leading mark is dropped,
    // LF becomes CRLF, and the last line, which has no line end here, gains one.
    WriteBytes(templatePath, QByteArray("\xEF\xBB\xBF<h1>*****TableName*****</h1>\n<p>*****FileName*****</p>"));
    // With the page name "item" in card mode the first two placeholders become item.html and
    // wdb_item, and the third is replaced by the text of the template file.
    const QString prompt = QStringLiteral("file=*****FileName***** table=*****TableName***** tpl=*****template*****");

    ASSERT_TRUE(worker.GenerateWebAppFromImage(image, prompt, templatePath, QStringLiteral("item")))
        << memo.toPlainText().toStdString();

    const auto requests = openai.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kPath);
    EXPECT_EQ(r.headers.at("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.at("Accept"), "application/json");
    // Placeholders of the template file itself stay as they are.
    const std::string want = "{  \"model\":\"gpt-test\",  \"temperature\":0.2,  \"max_tokens\":4000,  \"messages\":[   "
                             " {      \"role\":\"user\","
                             "      \"content\":[        {\"type\":\"text\",\"text\":\"file=item.html table=wdb_item "
                             "tpl=<h1>*****TableName*****"
                             "</h1>\\r\\n<p>*****FileName*****</p>\\r\\n\"},        "
                             "{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;"
                             "base64," +
        kImage.toBase64().toStdString() + "\"}}      ]    }  ]}";
    // The whole body is compared byte for byte, so blanks, key order and number formatting count
    // too. A change in how the worker assembles its JSON text fails here even if the JSON means
    // the same.
    EXPECT_EQ(r.body, want);
    // The run copies the worker's ApiKey into the global, which SetUp had cleared.
    EXPECT_EQ(g_OpenAIKey, QStringLiteral("sk-test-key"));

    EXPECT_EQ(worker.Sql, QStringLiteral("CREATE TABLE wdb_item (id INTEGER PRIMARY KEY, name TEXT, price INTEGER)"));
    EXPECT_EQ(worker.Field1Caption, QStringLiteral("商品名"));
    EXPECT_EQ(worker.Field1Name, QStringLiteral("name"));
    EXPECT_EQ(worker.Field2Caption, QStringLiteral("価格"));
    EXPECT_EQ(worker.Field2Name, QStringLiteral("price"));
    const QString page = g_WwwFmtDir + QStringLiteral("item.html");
    // The escapes in the reply's html value have become a real CR and LF, and the mark has been
    // put in front.
    EXPECT_EQ(ReadAll(page), kBom + QStringLiteral("<html><body>商品\r\n</body></html>").toUtf8());
    // memoLog receives the message content as it came, still as JSON text. It is separate from
    // memo, which holds the progress lines.
    EXPECT_EQ(worker.memoLog->toPlainText(), ItemContent());

    const QStringList files = OutputFiles();
    // Exactly one pair of files belongs to the run. The two filter calls below would give an empty
    // name for a missing file, so the count is settled first.
    ASSERT_EQ(files.size(), 2) << files.join(u' ').toStdString();
    const QString json = files.filter(QStringLiteral("_response.json")).value(0);
    const QString text = files.filter(QStringLiteral("_result.txt")).value(0);
    // The name carries eight, six and three digits between the fixed prefix and the suffix. The
    // test fixes their number and not their values, as they differ from run to run.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^webapp_from_image_\\d{8}_\\d{6}_\\d{3}_response\\.json$"))
                    .match(json)
                    .hasMatch())
        << json.toStdString();
    const QString output = root + QStringLiteral("output/");
    // The response file keeps the service's complete reply, envelope included; the result file
    // keeps just the message content taken out of it.
    EXPECT_EQ(ReadAll(output + json), kBom + QByteArray::fromStdString(ChatReply(ItemContent())));
    EXPECT_EQ(ReadAll(output + text), kBom + ItemContent().toUtf8());

    // The order matters as well as the wording: the page is logged before the two output files,
    // and the last line is the one that marks a finished run. The failure tests rely on the same
    // sequence to tell how far a run came.
    const QStringList want_lines = {QStringLiteral("開始"),
                                    QStringLiteral("画像: ") + image,
                                    QStringLiteral("プロンプト作成完了"),
                                    QStringLiteral("画像読込開始"),
                                    QStringLiteral("画像Base64変換完了"),
                                    QStringLiteral("JSON組立開始"),
                                    QStringLiteral("API送信開始"),
                                    QStringLiteral("API応答受信完了"),
                                    QStringLiteral("応答解析開始"),
                                    QStringLiteral("本文抽出完了"),
                                    QStringLiteral("HTML: ") + page,
                                    QStringLiteral("保存完了"),
                                    QStringLiteral("JSON: ") + output + json,
                                    QStringLiteral("TEXT: ") + output + text,
                                    QStringLiteral("完了")};
    EXPECT_EQ(Unstamped(memo), want_lines);
    // Unstamped passes lines without a stamp through untouched, so the comparison above would not
    // notice a missing stamp. This loop does.
    for (const QString &line : Lines(memo))
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  ")).match(line).hasMatch())
            << line.toStdString();
    EXPECT_EQ(worker.sb->currentMessage(), QStringLiteral("完了"));
    // The key is sent, never logged.
    EXPECT_FALSE(memo.toPlainText().contains(QStringLiteral("sk-test-key")));
}

TEST_F(WebAppWorker, FencedContentAndBlankModelAndListPage)
{
    // Content in a code fence is not an object: every key reads empty and the page holds only the mark.
    Answer(200, ChatReply(QStringLiteral("```json\n") + ItemContent() + QStringLiteral("\n```")));
    // A model of blanks counts as not set, and the request then names gpt-4.1-mini.
    worker.Model = QStringLiteral("   ");
    worker.Mode = QStringLiteral("list");
    // A leftover value from an earlier run. It has to be emptied by this one, although the content
    // could not be read as an object.
    worker.Sql = QStringLiteral("old");
    // Neither a prompt nor the template file exists here. The run still goes ahead and sends a
    // text part with an empty string.
    ASSERT_TRUE(worker.GenerateWebAppFromImage(image, QString(), g_TmpDir + QStringLiteral("none.html"),
                                               QStringLiteral("item")));
    const auto requests = openai.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\"model\":\"gpt-4.1-mini\""), std::string::npos);
    EXPECT_NE(requests[0].body.find("{\"type\":\"text\",\"text\":\"\"}"), std::string::npos);
    // List mode appends "list" to the page name, so "item" gives itemlist.html and item.html is
    // not written.
    EXPECT_EQ(ReadAll(g_WwwFmtDir + QStringLiteral("itemlist.html")), kBom);
    EXPECT_FALSE(QFileInfo::exists(g_WwwFmtDir + QStringLiteral("item.html")));
    EXPECT_TRUE(worker.Sql.isEmpty());
    EXPECT_TRUE(worker.Field1Name.isEmpty());
}

// Each row breaks the run at a different stage. The last log line shows where it stopped, and the
// request count shows whether that was before or after sending: a missing key or an empty image
// must cost no request.
TEST_F(WebAppWorker, FailuresEndTheRunWithTheirLogLine)
{
    struct Case {
        const char *name;
        int status; // 0: nothing scripted
        std::string body;
        QString key;
        QByteArray imageBytes;
        bool serviceDown;
        QString lastLine; // ending in "*": the line begins with it
        size_t requests;
    };
    const Case kCases[] = {
        {"empty_key", 200, ChatReply(ItemContent()), QString(), kImage, false, QStringLiteral("プロンプト作成完了"), 0},
        {"empty_image", 200, ChatReply(ItemContent()), QStringLiteral("k"), QByteArray(), false,
         QStringLiteral("画像読込開始"), 0},
        {"http_401", 401, R"({"error":{"message":"bad key"}})", QStringLiteral("k"), kImage, false,
         QStringLiteral("APIエラー発生"), 1},
        {"no_choices", 200, R"({"choices":[]})", QStringLiteral("k"), kImage, false, QStringLiteral("本文抽出失敗"), 1},
        {"null_content", 200, R"({"choices":[{"message":{"content":null}}]})", QStringLiteral("k"), kImage, false,
         QStringLiteral("本文抽出失敗"), 1},
        {"reply_not_json", 200, "<html>gateway</html>", QStringLiteral("k"), kImage, false,
         QStringLiteral("本文抽出失敗"), 1},
        {"service_down", 0, "", QStringLiteral("k"), kImage, true, QStringLiteral("例外: *"), 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // A new service for each row, so its request count starts at zero and no scripted reply is
        // carried over.
        RecordingService service;
        ASSERT_TRUE(service.Start());
        // For service_down the worker is pointed at loopback port 1, where a connection is
        // expected to fail, and the started service must see nothing.
        worker.Services.OpenAIBaseUrl = c.serviceDown ? QStringLiteral("http://127.0.0.1:1") : Q(service.url());
        if (c.status)
            service.Script(kPath, {c.status, c.body, "application/json"});
        // Written again for each row because the empty_image row leaves a zero-length file behind,
        // which would stop the later rows too early.
        WriteBytes(image, c.imageBytes);
        memo.clear();
        worker.ApiKey = c.key;
        // A value that differs from every key in the table, so the check after the run proves that
        // the global was overwritten, even by the empty key.
        g_OpenAIKey = QStringLiteral("previous");

        EXPECT_FALSE(worker.GenerateWebAppFromImage(image, QString(), QString(), QStringLiteral("item")));
        const QStringList lines = Unstamped(memo);
        // last() must not be called on an empty list, so the test stops here if nothing was
        // logged.
        ASSERT_FALSE(lines.isEmpty());
        // "例外: *" is compared as the prefix "例外: ", since the text after it comes from the
        // exception and may vary.
        if (c.lastLine.endsWith(u'*'))
            EXPECT_TRUE(lines.last().startsWith(c.lastLine.chopped(1))) << lines.last().toStdString();
        else
            EXPECT_EQ(lines.last(), c.lastLine);
        EXPECT_EQ(service.Requests().size(), c.requests);
        EXPECT_EQ(g_OpenAIKey, c.key);
        EXPECT_FALSE(QFileInfo::exists(g_WwwFmtDir + QStringLiteral("item.html")));
    }
}

// The first two rows stop at the image path. The other two use a good image and fail over where
// the page would go: a folder that does not exist, and a page name that climbs out of its folder.
TEST_F(WebAppWorker, ImagePathAndPageFolderFailures)
{
    Answer(200, ChatReply(ItemContent()));
    struct Case {
        const char *name;
        QString path;
        QString baseDir;
        QString page;
        QString lastLine;
    };
    const QString missing = root + QStringLiteral("gone.png");
    const QString item = QStringLiteral("item");
    // A path of a blank and a tab is reported as empty, not as a missing file.
    const Case kCases[] = {
        {"blank_path", QStringLiteral(" \t"), g_WwwFmtDir, item, QStringLiteral("画像パスが空です")},
        {"missing_image", missing, g_WwwFmtDir, item, QStringLiteral("画像ファイルが存在しません: ") + missing},
        {"missing_page_folder", image, root + QStringLiteral("nowhere/"), item, QStringLiteral("例外: *")},
        {"page_name_leaves_folder", image, g_WwwFmtDir, QStringLiteral("../../evil"), QStringLiteral("例外: *")},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        memo.clear();
        worker.BaseDir = c.baseDir;
        EXPECT_FALSE(worker.GenerateWebAppFromImage(c.path, QString(), QString(), c.page));
        const QString last = Unstamped(memo).last();
        if (c.lastLine.endsWith(u'*'))
            EXPECT_TRUE(last.startsWith(c.lastLine.chopped(1))) << last.toStdString();
        else
            EXPECT_EQ(last, c.lastLine);
    }
    // The name "../../evil" would lead two levels above the page folder, so the temporary root is
    // searched for it. The page folder must be empty too: none of the four runs may leave a file.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("evil.html")));
    EXPECT_TRUE(QDir(g_WwwFmtDir).isEmpty());
}

// RequestWebAppFromImage reports failures in its returned text. A caller has to tell them from
// message content by the bracketed prefix, which is "[Chat Error]" for an HTTP error and "[ERROR]"
// for a check that failed locally.
TEST_F(WebAppWorker, HttpErrorResultText)
{
    Answer(401, R"({"error":"bad key"})");
    EXPECT_EQ(worker.RequestWebAppFromImage(image, QString(), QString(), QStringLiteral("item")),
              QStringLiteral("[Chat Error] HTTP=401 Unauthorized\n{\"error\":\"bad key\"}"));
    worker.ApiKey.clear();
    EXPECT_EQ(worker.RequestWebAppFromImage(image, QString(), QString(), QStringLiteral("item")),
              QStringLiteral("[ERROR] OPENAI_API_KEY 未設定"));
    // A key is needed again here; with an empty one the call would end at the key message and not
    // reach the image.
    worker.ApiKey = QStringLiteral("k");
    WriteBytes(image, QByteArray());
    EXPECT_EQ(worker.RequestWebAppFromImage(image, QString(), QString(), QStringLiteral("item")),
              QStringLiteral("[ERROR] 画像のBase64変換に失敗しました"));
}

// The main window's command with real widgets and a real in-memory database; the message boxes are
// recorded instead of shown.
class WebAppCommand : public WebAppFixture
{
protected:
    void SetUp() override
    {
        WebAppFixture::SetUp();
        // Starts each test without a worker, so the command has to create its own. TearDown then
        // checks that the pointer has been reset.
        ChatGPT = nullptr;
        // Parent of all the widgets below, which it deletes. The raw pointers in c are valid only
        // as long as this object lives.
        owner = std::make_unique<QWidget>();
        c.owner = owner.get();
        c.ComboBox1 = new QComboBox(owner.get());
        // setEditText needs the line edit of an editable box; without this call the title would
        // stay empty.
        c.ComboBox1->setEditable(true);
        c.ComboBox1->setEditText(QStringLiteral("商品管理"));
        c.Edit2 = new QLineEdit(QStringLiteral("item"), owner.get());
        c.RadioButton1 = new QRadioButton(owner.get());
        c.RadioButton2 = new QRadioButton(owner.get());
        // Button 1 selects the card page and button 2 the list page. Radio buttons with the same
        // parent exclude each other, so checking the second one in a test unchecks this one.
        c.RadioButton1->setChecked(true);
        c.Button2 = new QPushButton(owner.get());
        c.ProgressBar1 = new QProgressBar(owner.get());
        // Old text in the log memo shows whether a run got far enough to clear it: refused and
        // declined runs must leave it as it is.
        c.Memo10 = new QPlainTextEdit(QStringLiteral("earlier run"), owner.get());
        c.Label5 = new QLabel(owner.get());
        c.FDConnection1 = &db;
        c.ChatGPTApiKey = QStringLiteral("sk-cmd");
        c.ChatGPTModel = QStringLiteral("gpt-test");
        c.Services.OpenAIBaseUrl = Q(openai.url());
        // The bar's value is taken at the moment of the message because it is back at 0 once the
        // command returns.
        c.showMessage = [this](const QString &t) {
            messages << t;
            progressAtMessage = c.ProgressBar1->value();
        };
        c.confirm = [this](const QString &t) {
            questions << t;
            return answerYes;
        };
        c.showError = [this](const QString &t) { errors << t; };
        c.pickFile = [this] { return picked; };
        g_ImagePath = image;
    }
    void TearDown() override
    {
        // Has to come before the next line, since destroying the owner is what resets ChatGPT, and
        // before the base class clears the globals.
        owner.reset(); // the worker the command created goes with it
        EXPECT_EQ(ChatGPT, nullptr);
        WebAppFixture::TearDown();
    }

    void WriteTemplates()
    {
        // The last two tags are not filled in the card template: the field names are known only
        // from the reply, which comes after this text has been sent, and the base URL tag stays
        // for the page itself.
        WriteBytes(g_TmpDir + QStringLiteral("card.html"),
                   "<h1><#DBName1></h1><#TableName1> <#CardPage1> <#ListPage1> <#field1_name> <#GlobalValue_BaseURL>");
        // The database tag stands at both ends, so replacing just its first occurrence would show
        // up in the comparison.
        WriteBytes(g_TmpDir + QStringLiteral("list.html"),
                   QByteArray("\xEF\xBB\xBF") +
                       "<#DBName1>|<#TableName1>|<#CardPage1>|<#ListPage1>|<#field1_caption>|"
                       "<#field1_name>|<#field2_caption>|<#field2_name>|<#DBName1>\n");
        // Two anchors, because the menu entries are expected below each of them.
        WriteBytes(g_WwwFmtDir + QStringLiteral("menu.html"),
                   "<ul>\n\t\t\t\t<!-- MENU_ADD -->\n</ul>\n<ol>\n\t\t\t\t<!-- MENU_ADD -->\n</ol>\n");
    }
    bool Exists(const QString &table)
    {
        bool exists = false;
        QString error;
        EXPECT_TRUE(TableExists(db, table, exists, &error)) << error.toStdString();
        return exists;
    }
    // The state the window must be in after a run, whether it succeeded, failed, was refused by an
    // input check or was declined: bar at 0, button usable, no busy cursor left over.
    void ExpectRestored()
    {
        EXPECT_EQ(c.ProgressBar1->value(), 0);
        EXPECT_TRUE(c.Button2->isEnabled());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }

    std::unique_ptr<QWidget> owner;
    SqliteConnection db;
    WebAppControls c;
    QStringList messages;
    QStringList questions;
    QStringList errors;
    bool answerYes = true;
    // Stays at -1 if no message was shown, which differs from both values the tests expect, 0 and
    // 100.
    int progressAtMessage = -1;
    QString picked;
};

// The beginning of a menu entry up to the page name. The base URL tag is expected in the menu file
// as written, not replaced.
const QString kLink = QStringLiteral("\t\t\t\t<li><a href=\"<#GlobalValue_BaseURL>webdb?-fmt=index.html&-tok_fmt1=");

TEST_F(WebAppCommand, CardRunFillsTemplatesCreatesTheTableAndAddsMenuEntries)
{
    WriteTemplates();
    Answer(200, ChatReply(ItemContent()));
    GenerateWebApp(c);

    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
    EXPECT_EQ(questions, QStringList{QStringLiteral("アプリ生成を実行します。\nよろしいですか？")});
    EXPECT_EQ(messages, QStringList{QStringLiteral("生成完了")});
    // On success the message appears while the bar is still full; the reset to 0 follows after it.
    EXPECT_EQ(progressAtMessage, 100);
    ExpectRestored();
    ASSERT_EQ(openai.Requests().size(), 1u);
    EXPECT_EQ(openai.Requests()[0].headers.at("Authorization"), "Bearer sk-cmd");
    // The built-in prompt names the page and the table and carries the filled card template.
    const std::string body = openai.Requests()[0].body;
    EXPECT_NE(body.find("item.html"), std::string::npos);
    EXPECT_NE(body.find("wdb_item"), std::string::npos);
    EXPECT_NE(body.find("<h1>商品管理</h1>"), std::string::npos);
    // No placeholder of the built-in prompt may be left. This holds for the whole body because the
    // card template contains no such marks of its own.
    EXPECT_EQ(body.find("*****"), std::string::npos);
    EXPECT_EQ(g_OpenAIKey, QStringLiteral("sk-cmd"));
    EXPECT_TRUE(Exists(QStringLiteral("wdb_item")));

    // The filled card template is written without a mark and gains a CRLF at its end, although the
    // source had no line end.
    EXPECT_EQ(
        ReadAll(g_TmpDir + QStringLiteral("card_tmp.html")),
        QStringLiteral("<h1>商品管理</h1>wdb_item item.html itemlist.html <#field1_name> <#GlobalValue_BaseURL>\r\n")
            .toUtf8());
    EXPECT_EQ(ReadAll(g_WwwFmtDir + QStringLiteral("item.html")),
              kBom + QStringLiteral("<html><body>商品\r\n</body></html>").toUtf8());
    // Unlike the card template, the list template is filled after the reply, so its captions and
    // field names come from the generated content.
    const QByteArray list =
        kBom + QStringLiteral("商品管理|wdb_item|item.html|itemlist.html|商品名|name|価格|price|商品管理\r\n").toUtf8();
    EXPECT_EQ(ReadAll(g_TmpDir + QStringLiteral("list_tmp.html")), list);
    // The same bytes go to the temporary copy and to the page folder; a card run thus produces
    // both pages.
    EXPECT_EQ(ReadAll(g_WwwFmtDir + QStringLiteral("itemlist.html")), list);
    // A card run adds two entries, and the list page's title is marked with (一覧).
    const QString entries = kLink + QStringLiteral("item.html\">商品管理</a></li>\r\n") + kLink +
        QStringLiteral("itemlist.html\">商品管理(一覧)</a></li>\r\n");
    EXPECT_EQ(QString::fromUtf8(ReadAll(g_WwwFmtDir + QStringLiteral("menu.html"))),
              QStringLiteral("<ul>\r\n\t\t\t\t<!-- MENU_ADD -->\r\n") + entries +
                  QStringLiteral("</ul>\r\n<ol>\r\n\t\t\t\t<!-- MENU_ADD -->\r\n") + entries +
                  QStringLiteral("</ol>\r\n"));

    const QStringList lines = Lines(*c.Memo10);
    // Guards the indexes below: three lines of the command, at least one of the worker, and the
    // closing line.
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines.mid(0, 3),
              (QStringList{QStringLiteral("ChatGPT準備"), QStringLiteral("アプリ生成を開始"),
                           QStringLiteral("item.html 生成中")}));
    // The two blanks are the end of the worker's time stamp. The command's own lines around the
    // worker's carry no stamp.
    EXPECT_TRUE(lines.at(3).endsWith(QStringLiteral("  開始")));
    EXPECT_TRUE(lines.at(lines.size() - 2).endsWith(QStringLiteral("  完了")));
    EXPECT_EQ(lines.last(), QStringLiteral("item.html 生成完了"));

    // The same name again in this run: refused, naming the table, and nothing is sent.
    messages.clear();
    // The leading blank is trimmed before the lookup, so this is again wdb_item, which the first
    // run created.
    c.Edit2->setText(QStringLiteral(" item"));
    GenerateWebApp(c);
    EXPECT_EQ(messages,
              QStringList{QStringLiteral("指定されたテーブル名は既に使用されています。\n\n既存テーブル: wdb_item\n\n"
                                         "別のテーブル名を指定してください。")});
    EXPECT_EQ(openai.Requests().size(), 1u);
}

TEST_F(WebAppCommand, InputChecksStopBeforeAnythingIsWritten)
{
    struct Case {
        const char *name;
        QString title;
        QString table;
        QString imagePath;
        QString message;
    };
    const QString missing = root + QStringLiteral("deleted.png");
    const QString badName =
        QStringLiteral("テーブル名が正しくありません。\n\n使用できる文字は、半角英小文字のみです。\n"
                       "例: client, item, project, sales_data");
    // An empty name and one made of blanks get different messages: the first asks for a name, the
    // second is rejected as not valid.
    const Case kCases[] = {
        {"empty_title", QString(), QStringLiteral("item"), image, QStringLiteral("タイトルを入力してください。")},
        {"empty_table", QStringLiteral("t"), QString(), image,
         QStringLiteral("テーブル名を入力してください(半角英文字のみ)。例：project")},
        {"underscore", QStringLiteral("t"), QStringLiteral("sales_data"), image, badName},
        {"quote_injection", QStringLiteral("t"), QStringLiteral("x';DROP TABLE wdb_keep;--"), image, badName},
        {"blanks_only", QStringLiteral("t"), QStringLiteral("   "), image, badName},
        {"no_image", QStringLiteral("t"), QStringLiteral("item"), QString(),
         QStringLiteral("画像を選択してください。")},
        {"image_deleted", QStringLiteral("t"), QStringLiteral("item"), missing,
         QStringLiteral("画像ファイルが存在しません: ") + missing},
    };
    // With the templates in place a run that passed the checks could fill them, so a missing
    // card_tmp.html shows that it stopped earlier.
    WriteTemplates();
    QString error;
    // The table named in the quote_injection row. It must still exist after all rows have run.
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_keep (x)"), &error));
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        messages.clear();
        c.ComboBox1->setEditText(k.title);
        c.Edit2->setText(k.table);
        g_ImagePath = k.imagePath;
        GenerateWebApp(c);
        EXPECT_EQ(messages, QStringList{k.message});
        // The list is not cleared between rows, so it also proves that no earlier row reached the
        // confirmation.
        EXPECT_TRUE(questions.isEmpty());
        ExpectRestored();
        EXPECT_EQ(c.Memo10->toPlainText(), QStringLiteral("earlier run"));
        EXPECT_FALSE(QFileInfo::exists(g_TmpDir + QStringLiteral("card_tmp.html")));
    }
    EXPECT_TRUE(openai.Requests().empty());
    EXPECT_TRUE(Exists(QStringLiteral("wdb_keep")));
}

// The question comes before the first effect: after a "no" the memo is not cleared, no template is
// filled and nothing is sent.
TEST_F(WebAppCommand, DeclinedConfirmationChangesNothing)
{
    WriteTemplates();
    answerYes = false;
    GenerateWebApp(c);
    EXPECT_EQ(questions.size(), 1);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(c.Memo10->toPlainText(), QStringLiteral("earlier run"));
    EXPECT_FALSE(QFileInfo::exists(g_TmpDir + QStringLiteral("card_tmp.html")));
    EXPECT_TRUE(openai.Requests().empty());
    ExpectRestored();
}

TEST_F(WebAppCommand, FailingSqlLeavesListTemplateAndMenuAlone)
{
    struct Case {
        const char *name;
        QString sql;
    };
    // The replies are well formed and only their SQL differs. Besides plain errors there are
    // statements that would run in SQLite but are not the creation of the one table. The last two
    // are valid in form but too costly: one asks for a 900,000,000 character value, the other
    // counts up from 1 looking for a value below 0, so it has to be cut off for the call to
    // return.
    const Case kCases[] = {
        {"syntax_error", QStringLiteral("CREATE TABLEE wdb_item (x)")},
        {"empty", QString()},
        {"second_statement", QStringLiteral("CREATE TABLE wdb_item (x); DROP TABLE wdb_keep")},
        {"attach_a_file", QStringLiteral("ATTACH DATABASE '") + g_TmpDir + QStringLiteral("x.db' AS x")},
        {"vacuum_into_a_file", QStringLiteral("VACUUM INTO '") + g_TmpDir + QStringLiteral("x.db'")},
        {"drop_another_table", QStringLiteral("DROP TABLE wdb_keep")},
        {"printf_of_900_mb", QStringLiteral("CREATE TABLE wdb_item AS SELECT printf('%.*c', 900000000, 'x') AS v")},
        {"recursive_query_without_end",
         QStringLiteral("CREATE TABLE wdb_item AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                        "SELECT x FROM c WHERE x < 0")},
    };
    QString error;
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_keep (x)"), &error));
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        // Written afresh for each row, and list_tmp.html removed, so that the state compared after
        // the run was not produced by an earlier row.
        WriteTemplates();
        QFile::remove(g_TmpDir + QStringLiteral("list_tmp.html"));
        const QByteArray menu = ReadAll(g_WwwFmtDir + QStringLiteral("menu.html"));
        Answer(200, ChatReply(ItemContent(k.sql)));
        errors.clear();
        messages.clear();
        GenerateWebApp(c);
        ASSERT_EQ(errors.size(), 1);
        EXPECT_FALSE(errors[0].isEmpty());
        // An SQL failure is reported through showError alone, with neither the success nor the
        // failure message.
        EXPECT_TRUE(messages.isEmpty());
        ExpectRestored();
        EXPECT_EQ(ReadAll(g_WwwFmtDir + QStringLiteral("menu.html")), menu);
        EXPECT_FALSE(QFileInfo::exists(g_TmpDir + QStringLiteral("list_tmp.html")));
        EXPECT_TRUE(QFileInfo::exists(g_WwwFmtDir + QStringLiteral("item.html"))); // the worker's page stays
        // In the second_statement row the first half would succeed by itself, so this also shows
        // that nothing of a rejected text is carried out. The next row depends on it too: an
        // existing wdb_item would be refused before any request.
        EXPECT_FALSE(Exists(QStringLiteral("wdb_item")));
        EXPECT_TRUE(Exists(QStringLiteral("wdb_keep")));
        // The file that the ATTACH and VACUUM INTO rows name as their target.
        EXPECT_FALSE(QFileInfo::exists(g_TmpDir + QStringLiteral("x.db")));
    }
}

TEST_F(WebAppCommand, ListRunUsesThePreviousListTemplateAndReplacesTheWorkerPage)
{
    WriteTemplates();
    // In list mode the prompt carries list_tmp.html as it lies on disk. The file is filled from
    // list.html only after the reply has supplied the field names, so this request still sees the
    // older text.
    WriteBytes(g_TmpDir + QStringLiteral("list_tmp.html"), "from last run *****FileName*****");
    g_PromptText = QStringLiteral("F=*****FileName***** T=*****TableName***** [*****template*****]");
    c.RadioButton2->setChecked(true);
    c.Edit2->setText(QStringLiteral("stock"));
    Answer(200, ChatReply(ItemContent(QStringLiteral("CREATE TABLE wdb_stock (id INTEGER)"))));
    GenerateWebApp(c);

    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
    EXPECT_EQ(messages, QStringList{QStringLiteral("生成完了")});
    ASSERT_EQ(openai.Requests().size(), 1u);
    // The placeholder inside the template text stays, as in the worker test, while those of the
    // prompt are replaced. *****FileName***** gives stocklist.html because the list page is the
    // one being generated.
    EXPECT_NE(openai.Requests()[0].body.find(
                  "\"text\":\"F=stocklist.html T=wdb_stock [from last run *****FileName*****\\r\\n]\""),
              std::string::npos);
    EXPECT_TRUE(Exists(QStringLiteral("wdb_stock")));
    const QByteArray list = kBom +
        QStringLiteral("商品管理|wdb_stock|stock.html|stocklist.html|商品名|name|価格|price|商品管理\r\n").toUtf8();
    // The worker writes its generated html to this page first; the filled list template then takes
    // its place, so none of that html remains.
    EXPECT_EQ(ReadAll(g_WwwFmtDir + QStringLiteral("stocklist.html")), list);
    // No card page is written in a list run, even though the list text above contains the name
    // stock.html.
    EXPECT_FALSE(QFileInfo::exists(g_WwwFmtDir + QStringLiteral("stock.html")));
    const QString menu = QString::fromUtf8(ReadAll(g_WwwFmtDir + QStringLiteral("menu.html")));
    EXPECT_EQ(menu.count(QStringLiteral("<li>")), 2); // one entry below each anchor
    // As the single entry of the run, the list page gets the plain title without (一覧).
    EXPECT_TRUE(menu.contains(QStringLiteral("<!-- MENU_ADD -->\r\n") + kLink +
                              QStringLiteral("stocklist.html\">商品管理</a></li>\r\n")));
    EXPECT_TRUE(c.Memo10->toPlainText().contains(QStringLiteral("stocklist.html 生成中")));
    EXPECT_EQ(Lines(*c.Memo10).last(), QStringLiteral("stock.html 生成完了"));
}

TEST_F(WebAppCommand, GenerationFailureReportsAndCreatesNoTable)
{
    WriteTemplates();
    Answer(500, R"({"error":"down"})");
    GenerateWebApp(c);
    EXPECT_EQ(messages, QStringList{QStringLiteral("生成失敗")});
    // On failure the bar is already back at 0 when the message appears, unlike the 100 seen on
    // success.
    EXPECT_EQ(progressAtMessage, 0);
    EXPECT_TRUE(errors.isEmpty());
    const QStringList lines = Lines(*c.Memo10);
    ASSERT_GE(lines.size(), 2);
    // The worker's last stamped line is followed by the command's own closing line, so the memo
    // shows both the cause and the outcome.
    EXPECT_TRUE(lines.at(lines.size() - 2).endsWith(QStringLiteral("  APIエラー発生")));
    EXPECT_EQ(lines.last(), QStringLiteral("生成失敗"));
    EXPECT_FALSE(Exists(QStringLiteral("wdb_item")));
    // The list template is filled after a successful reply, so a failed request must not leave a
    // copy that the next list run would send.
    EXPECT_FALSE(QFileInfo::exists(g_TmpDir + QStringLiteral("list_tmp.html")));
    ExpectRestored();
}

TEST_F(WebAppCommand, ImagePickerKeepsThePathAndShowsTheName)
{
    // This file is not created: the picker stores the path without requiring it to exist, and a
    // missing image is reported later by GenerateWebApp.
    picked = root + QStringLiteral("shots/form.jpg");
    PickWebAppImage(c);
    EXPECT_EQ(g_ImagePath, picked);
    EXPECT_EQ(c.Label5->text(), QStringLiteral("form.jpg"));
    picked.clear(); // cancelled
    PickWebAppImage(c);
    // An empty path from the dialog means cancelled and must not replace the image chosen before.
    EXPECT_EQ(g_ImagePath, root + QStringLiteral("shots/form.jpg"));
}

} // namespace
