// The chat-completions requests without a service or a window: the SQL-driven prompt's text rules, each
// kind of request byte for byte, and the reading of page texts and prompts.
#include "ai/edinet.h"
#include "ai/openai_request.h"
#include "ai/sql_prompt.h"
#include "platform/text_helpers.h"
#include "tests/support/subprocess.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Each test runs a table of named inputs through a pure text function, a request builder or a file
// reader and compares the outcome with literal expected values. The builder test never sends its
// requests: it inspects the fields of the finished HttpRequest objects. The tests share no state,
// and just the reading test touches the disk, inside a temporary folder of its own. SCOPED_TRACE
// puts the row's name into a failure message, so a new row needs a telling name.
QString QText(const std::string &s) { return QString::fromStdString(s); }

// Replaces the file's whole content. A partial write counts as failure, and the file is closed
// when the function returns, so a reader called next sees all the bytes.
bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

TEST(SqlPromptEncoding, PromptAndAnswerRules)
{
    // CR LF and a lone LF both turn into the two characters \n, while a lone CR stays. Pairs are
    // matched from the left: in "|||" the first two bars become # and the third remains, giving
    // "#|".
    struct Case {
        const char *name;
        QString in, out;
    } prompts[] = {
        {"CR LF and LF", "a\r\nb\nc\rd", "a\\nb\\nc\rd"},
        {"tag signs", "[[#||]]", "<##>"},
        {"left to right", "|||", "#|"},
        {"other characters stay", "\"\\\t", "\"\\\t"},
    };
    for (const Case &c : prompts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeSqlPrompt(c.in), c.out);
    }
    // Encoding is not an exact inverse of decoding. A text that already holds [[x]] or || is
    // stored unchanged, so decoding it later yields <x> and #. In CR LF just the LF is escaped;
    // the CR stays a real character.
    Case answers[] = {
        {"heading", "<h2>#3</h2>\n", "[[h2]]||3[[/h2]]\\n"},
        {"CR stays", "a\r\nb", "a\r\\nb"},
        {"existing escapes stay", "[[x]] ||", "[[x]] ||"},
        // A backslash of the answer is doubled first, so that the stored \n means a line feed and nothing else.
        {"backslash", "C:\\new\\n\n", "C:\\\\new\\\\n\\n"},
    };
    for (const Case &c : answers) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeChatGPTAnswer(c.in), c.out);
    }
}

// Every chat-completions request is built in one place; each kind of exchange keeps the exact bytes the
// service has always been sent (the texts of the bodies are the service's contract, spacing included).
TEST(OpenAIRequest, EachExchangeIsBuiltByteForByte)
{
    // The base ends in two slashes on purpose: both must go before /v1/chat/completions is
    // appended, as the expected URL below shows.
    const QString base = QStringLiteral("http://127.0.0.1:9/base//");
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    // A list compares in order, so the sequence of the headers is pinned too. The é in the key
    // pins how a non-ASCII key is encoded.
    const Headers json = {
        {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer sk-é"}};
    // The requests are built while this table is initialised; the loop afterwards merely compares
    // them.
    struct Case {
        const char *name;
        HttpRequest built;
        QByteArray userAgent;
        QByteArray body;
        long connectMs, totalMs;
    } cases[] = {
        {"risk check on the main window's client",
         OpenAIRequest(OpenAIChatCompletionsUrl(base), OpenAIJsonHeaders(u"sk-é"_qs, "Sparrowhill"),
                       RiskCheckRequestBody(u"m"_qs, u"sys \"q\""_qs, u"ユーザー\r\n"_qs).toUtf8(), 30000, 300000),
         "Sparrowhill",
         "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"sys \\\"q\\\"\"},{\"role\":\"user\","
         "\"content\":\"ユーザー\\r\\n\"}],\"temperature\":0.2}",
         30000, 300000},
        {"SQL prompt, its escapes kept",
         OpenAIRequest(OpenAIChatCompletionsUrl(base), OpenAIJsonHeaders(u"sk-é"_qs, "Sparrowhill"),
                       SqlPromptRequestBody(u"m"_qs, u"a\\nb"_qs).toUtf8(), 30000, 300000),
         "Sparrowhill", "{\"model\": \"m\",\"messages\": [{\"role\": \"user\", \"content\": \"a\\nb\"}]}", 30000,
         300000},
        {"web-app generator, no user agent",
         OpenAIRequest(OpenAIChatCompletionsUrl(base), OpenAIJsonHeaders(u"sk-é"_qs),
                       WebAppRequestBody(u"gpt-4.1-mini"_qs, u"p"_qs, u"data:image/png;base64,AA=="_qs).toUtf8(), 15000,
                       195000),
         "",
         "{  \"model\":\"gpt-4.1-mini\",  \"temperature\":0.2,  \"max_tokens\":4000,  \"messages\":[    {      "
         "\"role\":\"user\",      \"content\":[        {\"type\":\"text\",\"text\":\"p\"},        "
         "{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,AA==\"}}      ]    }  ]}",
         15000, 195000},
        {"disclosure summary, no user agent",
         OpenAIRequest(OpenAIChatCompletionsUrl(base), OpenAIJsonHeaders(u"sk-é"_qs),
                       SummaryRequestBody(u"要約"_qs, u"本文"_qs).toUtf8(), 30000, 600000),
         "",
         "{  \"model\":\"gpt-4o-mini\",  \"temperature\":0.2,  \"max_tokens\": 2000,  \"messages\":[    "
         "{\"role\":\"user\",\"content\":\"要約\"},    {\"role\":\"user\",\"content\":\"本文\"}  ]}",
         30000, 600000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built.method, "POST");
        EXPECT_EQ(c.built.url, u"http://127.0.0.1:9/base/v1/chat/completions"_qs);
        EXPECT_EQ(c.built.headers, json);
        EXPECT_EQ(c.built.userAgent, c.userAgent);
        EXPECT_EQ(c.built.body, c.body);
        EXPECT_EQ(c.built.connectTimeoutMs, c.connectMs);
        EXPECT_EQ(c.built.totalTimeoutMs, c.totalMs);
    }
}

// --- reading page texts, prompts and scripts -----------------------------------------------------------

TEST(ReadTextFileUtf8, LinesEndWithCrLf)
{
    testsupport::TempDir dir{"quorvel-readtext"};
    // A last line without a line end gains one, but empty input stays empty instead of becoming
    // one blank line. The BOM literal is split before "a" because a is a hex digit and would be
    // read as part of \xBF.
    struct Case {
        const char *name;
        QByteArray bytes;
        QString text;
    } cases[] = {
        {"empty", "", ""},
        {"BOM only", "\xEF\xBB\xBF", ""},
        {"BOM and mixed line ends",
         "\xEF\xBB\xBF"
         "a\rb\nc\r\nd",
         "a\r\nb\r\nc\r\nd\r\n"},
        {"final line end kept once", "x\n", "x\r\n"},
        {"empty lines", "\n\n", "\r\n\r\n"},
        {"UTF-8", "日本語", "日本語\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QText(dir / "f.txt");
        // Fatal on failure, since the rows reuse one file and the earlier row's bytes could
        // otherwise be read.
        ASSERT_TRUE(WriteBytes(path, c.bytes));
        EXPECT_EQ(ReadTextFileUtf8(path), c.text);
    }
    // QString's == treats null and empty as equal, so these lines require empty text, not a null
    // string.
    EXPECT_EQ(ReadTextFileUtf8(QText(dir / "missing.txt")), QString());
    EXPECT_EQ(ReadTextFileUtf8(QText(dir.path())), QString()); // a folder
    EXPECT_EQ(ReadTextFileUtf8(QString()), QString());
}

} // namespace
