// Values placed into the scripts the program generates, run in headless Chromium: every value arrives as
// it was, whether the script is evaluated in the page or stands in one of its script elements.
#include "browser/page_images.h"
#include "platform/text_helpers.h"
#include "scripting/bridge_dispatcher.h"
#include "scripting/page_load_hook.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ValueCase {
    const char *name; // also the token's name after "tok_"
    QString value;
};

// Each value holds something that could break a JavaScript string literal or the HTML around it. A
// bare line break ends a quoted literal, "</script>" closes the element, and "<!--<script>" puts
// the HTML parser in a state where the next "</script>" no longer closes it.
std::vector<ValueCase> Values()
{
    return {
        {"cr", u"a\rb"_qs},
        {"lf", u"a\nb"_qs},
        {"crlf", u"risk:\r\n- one\r\n- two"_qs},
        {"tab", u"a\tb"_qs},
        {"line_separator", QString::fromUtf16(u"a\u2028b")},
        {"paragraph_separator", QString::fromUtf16(u"a\u2029b")},
        {"double_quote", u"say \"hi\""_qs},
        {"single_quote", u"it's"_qs},
        {"backslashes", u"C:\\dir\\"_qs},
        {"script_end", u"</script><script>window.__injected = 1;</script>"_qs},
        {"comment_open", u"<!--<script>"_qs},
        {"controls", QString(QChar(0)) + QChar(0x01) + QChar(0x1B) + QChar(0x7F) + QChar(0x85)},
        {"non_ascii", u"日本語 😀"_qs},
    };
}

QString Name(const ValueCase &c) { return QStringLiteral("tok_") + QString::fromUtf8(c.name); }

class ScriptLiteralLive : public PageSessionTest
{
protected:
    // Entries have the form name=value, such as "tok_single_quote=it's". The script_end value
    // holds an equals sign of its own, so it comes back whole only if the name ends at the first
    // one.
    QStringList Tokens()
    {
        QStringList tokens;
        for (const ValueCase &c : Values())
            tokens << Name(c) + u'=' + c.value;
        return tokens;
    }

    // Every token read back from the page's window.__GV.
    void ExpectTokensInPage()
    {
        for (const ValueCase &c : Values()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Eval("window.__GV[" + JsStringLiteral(Name(c)) + "]"), c.value);
        }
    }
};

} // namespace

TEST_F(ScriptLiteralLive, TokenScriptEvaluated)
{
    ASSERT_TRUE(Navigate(QStringLiteral("about:blank")));
    // The appended 'done' becomes the result of the evaluation, which works only if the generated
    // script ends as a complete statement.
    Eval(BuildGlobalVarsScript(Tokens()) + QStringLiteral("'done'"));
    ExpectTokensInPage();
}

TEST_F(ScriptLiteralLive, TokenScriptInAScriptElement)
{
    // Declared before the server because the handler captures it by reference. toStdString gives
    // UTF-8, which the charset in the response header has to match for the non-ASCII value.
    const std::string script = BuildGlobalVarsScript(Tokens()).toStdString();
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page.html", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!doctype html><html><body><script>" + script +
                            "</script><script>window.__after = 'ran';</script></body></html>",
                        "text/html; charset=utf-8");
    });
    ASSERT_TRUE(site.Start());
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/page.html"))));
    ExpectTokensInPage();
    // The second element sets __after. It would be swallowed as text of the first if
    // "<!--<script>" reached the parser unescaped.
    EXPECT_EQ(Eval(QStringLiteral("window.__after")), QStringLiteral("ran")) << "the element was cut short";
    EXPECT_EQ(Eval(QStringLiteral("typeof window.__injected")), QStringLiteral("undefined"));
}

TEST_F(ScriptLiteralLive, AnswerScriptsHandTheirValuesOver)
{
    ASSERT_TRUE(Navigate(QStringLiteral("about:blank")));
    Eval(QStringLiteral("window.__quorvelReceiveImageBase64 = (k, d) => { window.__image = [k, d]; };"
                        "window.__quorvelReceiveClipboard = (t) => { window.__clip = t; };"
                        "window.__external_resolve = (id, ok, v) => { window.__answer = [id, ok, v]; }; 'ready'"));
    for (const ValueCase &c : Values()) {
        SCOPED_TRACE(c.name);
        Eval(ImageAnswerScript(c.value, "data:" + c.value) + QStringLiteral("'done'"));
        EXPECT_EQ(Eval(QStringLiteral("window.__image[0]")), c.value);
        EXPECT_EQ(Eval(QStringLiteral("window.__image[1]")), "data:" + c.value);
        Eval(ClipboardAnswerScript(c.value) + QStringLiteral("'done'"));
        EXPECT_EQ(Eval(QStringLiteral("window.__clip")), c.value);
        // A shared variable's answer: the call id and the value, both from the page.
        Eval(BuildResolveExpression(c.value, true, JsStringLiteral(c.value)) + QStringLiteral("'done'"));
        EXPECT_EQ(Eval(QStringLiteral("window.__answer[0]")), c.value);
        EXPECT_EQ(Eval(QStringLiteral("window.__answer[2]")), c.value);
    }
}
