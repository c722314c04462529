// What the runner does without a browser: the texts it sends, include names, the page-load hook's
// files and the window procedure's routing.
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/string_grid.h"
#include "scripting/command_runner.h"
#include "scripting/page_load_hook.h"
#include "scripting/page_scripts.h"
#include "scripting/window_procedure.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/test_host.h"
#include "tests/support/subprocess.h"

#include <QFile>

#include <gtest/gtest.h>

TEST(IncludeName, StaysInsideTheFolder)
{
    struct Case {
        const char *name;
        QString include;
        QString want;
    };
    const Case cases[] = {
        {"plain", "a.js", "/inc/a.js"},
        {"sub_folder", "lib/a.js", "/inc/lib/a.js"},
        {"backslash_separator", "lib\\a.js", "/inc/lib/a.js"},
        {"dots_in_a_name", "a..b.js", "/inc/a..b.js"},
        {"parent", "../a.js", ""},
        {"parent_inside", "lib/../../a.js", ""},
        {"parent_backslash", "..\\a.js", ""},
        {"absolute", "/etc/passwd", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IncludeFilePath("/inc/", c.include), c.want);
    }
}

TEST(RunnerTexts, ExecJSCarriesAContextOnlyWhenOneIsKnown)
{
    EXPECT_EQ(BuildExecJSMessage(7, "S1", "a(\"x\")\n\tb\\", 0),
              "{  \"id\":7,  \"sessionId\":\"S1\",  \"method\":\"Runtime.evaluate\",  \"params\":{"
              "\"expression\":\"a(\\\"x\\\")\\n\\tb\\\\\",\"awaitPromise\":false}}");
    EXPECT_EQ(BuildExecJSMessage(8, "S1", "1", 12),
              "{  \"id\":8,  \"sessionId\":\"S1\",  \"method\":\"Runtime.evaluate\",  \"params\":{"
              "\"expression\":\"1\",\"awaitPromise\":false,\"contextId\":12}}");
}

TEST(RunnerTexts, NavigateEscapesTheUrl)
{
    EXPECT_EQ(BuildNavigateMessage(101, "S", "http://a/\"q\\\x01"),
              "{\"id\":101,\"sessionId\":\"S\",\"method\":\"Page.navigate\",\"params\":{\"url\":"
              "\"http://a/\\\"q\\\\\\u0001\"}}");
}

TEST(PageLoadHook, GlobalVarsScript)
{
    EXPECT_EQ(BuildGlobalVarsScript({}), "window.__GV = window.__GV || {};\n");
    EXPECT_EQ(BuildGlobalVarsScript({"noname", "=x", "tok_a=say \"hi\" \\o/", "TOK_A=later"}),
              "window.__GV = window.__GV || {};\n"
              "window.__GV[\"tok_a\"] = \"say \\\"hi\\\" \\\\o/\";\n"
              "window.__GV[\"TOK_A\"] = \"say \\\"hi\\\" \\\\o/\";\n");
}

TEST(PageLoadHook, LineEndsBecomeCrLf)
{
    EXPECT_EQ(NormalizeLineEnds("a\nb\rc\r\nd"), "a\r\nb\r\nc\r\nd");
}

TEST(PageLoadHook, GridFile)
{
    testsupport::TempDir dir("gridtsv");
    const QString path = QString::fromStdString(dir / "grid.tsv");
    TStringGrid grid;
    grid.SetColCount(4);
    grid.SetRowCount(5);
    grid.SetFixedRows(1);
    const char *rows[5][4] = {{"No", "State", "Hidden", "URL"},
                              {"", "", "h", "b"},           // leading empty cells add no tab
                              {"a", "", "h", "b"},          // an empty cell after text keeps its tab
                              {"x\r\ny\tz", "", "h", "w\rv\nu"},
                              {" ", "", "only hidden", ""}}; // blank once the hidden column is left out
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 4; ++c)
            grid.SetCell(c, r, QString::fromUtf8(rows[r][c]));
    grid.SetColWidth(2, 0);
    SaveGridToTsv(&grid, path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("\xEF\xBB\xBFNo\tState\tURL\r\nb\r\na\t\tb\r\nx y z\t\tw v u\r\n"));

    SaveGridToTsv(nullptr, path + ".none");
    SaveGridToTsv(&grid, "  ");
    EXPECT_FALSE(QFile::exists(path + ".none"));
}

TEST(Runner, WithoutASessionNothingMoves)
{
    LogCapture log;
    StrGSession1.clear();
    TestScriptHost host;
    host.Commands.push_back(TCommandItem{CmdJS, "1", 0});
    Advance(host);
    Advance(host);
    EXPECT_EQ(host.CommandIndex, -1);
    EXPECT_EQ(log.lines.count("Advance - no CDP session"), 2);
}

TEST(Runner, WaitTimerAfterTheStepEndedOnlyStops)
{
    LogCapture log;
    TestScriptHost host;
    host.waitTimer.setEnabled(true);
    WaitTimerTimer(host);
    EXPECT_FALSE(host.waitTimer.enabled());
    EXPECT_EQ(log.lines, QStringList{"WaitTimerTimer"});
}

TEST(Runner, WaitTimerEndsAWaitingStep)
{
    LogCapture log;
    MessageSink sink;
    TestScriptHost host;
    host.StepBusy = true;
    host.waitTimer.setEnabled(true);
    WaitTimerTimer(host);
    EXPECT_FALSE(host.StepBusy);
    EXPECT_TRUE(PumpUntil([&] { return !sink.other.empty(); }, std::chrono::milliseconds(1000)));
    EXPECT_EQ(sink.other, std::vector<int>{WM_APP_ADVANCE});
    EXPECT_TRUE(log.lines.contains(QString::fromUtf8("WaitTimer: timeout \u2192 StopLoad")));
}

TEST(Runner, SetTimeoutDoesNotRestartARunningCountdown)
{
    TestScriptHost host;
    host.stepTimeout = 0;
    SetTimeout(host);
    EXPECT_FALSE(host.waitTimer.enabled());
    host.stepTimeout = 5000;
    SetTimeout(host);
    EXPECT_TRUE(host.waitTimer.enabled());
    EXPECT_EQ(host.waitTimer.interval(), 5000);
}

TEST(WindowProcedure, Routing)
{
    LogCapture log;
    QStringList memo;
    SetCDPMemoSink([&](const QString &line) { memo.push_back(line); });
    TestScriptHost host;
    g_ExecContextId = 0;

    OnCDPMessage(host, 1, QString());
    EXPECT_EQ(memo, QStringList{"[CDP] disconnected"});

    memo.clear();
    // Another binding's call is dropped without a trace; the context id is not taken either.
    OnCDPMessage(host, 0, R"({"method":"Runtime.bindingCalled","params":{"name":"other","payload":"x","executionContextId":9}})");
    EXPECT_TRUE(memo.isEmpty());
    EXPECT_EQ(g_ExecContextId, 0);

    // A nativeHost call: its context is remembered and its payload shown.
    OnCDPMessage(host, 0, R"({"method":"Runtime.bindingCalled","sessionId":"S","params":{"name":"nativeHost","payload":"{\"id\":1}","executionContextId":7}})");
    EXPECT_EQ(g_ExecContextId, 7);
    EXPECT_TRUE(log.lines.contains("WndProc:executionContextId:7"));
    EXPECT_EQ(memo, QStringList{"[binding] {\"id\":1}"});

    memo.clear();
    OnCDPMessage(host, 0, R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","executionContextId":0}})");
    EXPECT_TRUE(memo.isEmpty());
    EXPECT_EQ(g_ExecContextId, 7);

    const QString console = R"({"method":"Runtime.consoleAPICalled","params":{"type":"log"}})";
    OnCDPMessage(host, 0, console);
    EXPECT_EQ(memo, QStringList{"[console/log] " + console});

    // A routed method that is not valid JSON is dropped, never reported as a parse failure.
    log.lines.clear();
    OnCDPMessage(host, 0, R"({"method":"Runtime.bindingCalled", broken)");
    EXPECT_FALSE(log.lines.join('\n').contains("CDP JSON parse failed"));
    // Anything else reaches the general processing.
    OnCDPMessage(host, 0, "not json");
    EXPECT_TRUE(log.lines.contains("CDP JSON parse failed: not json"));

    // A load event of another name than "load" runs no hook.
    log.lines.clear();
    OnCDPMessage(host, 0, R"({"method":"Page.lifecycleEvent","params":{"name":"DOMContentLoaded"}})");
    EXPECT_FALSE(log.lines.contains("OnLoadEventFired"));
    SetCDPMemoSink({});
    g_ExecContextId = 0;
}

TEST(WindowProcedure, StepDoneClearsTheBusyFlagAndAdvances)
{
    LogCapture log;
    StrGSession1.clear();
    TestScriptHost host;
    host.StepBusy = true;
    OnStepDoneMessage(host);
    EXPECT_FALSE(host.StepBusy);
    EXPECT_EQ(log.lines, (QStringList{"WndProc:WM_APP_STEP_DONE", "Advance - no CDP session"}));
}

// A failed send inside the message processing (the bridge installation for a new main context, with the
// connection gone) ends that message with a log line; nothing is thrown into the event loop.
TEST(WindowProcedure, SendFailureInsideTheProcessingStaysInside)
{
    LogCapture log;
    TestScriptHost host;
    ZeroWsConnection(g_CDPConn);
    g_mainFrameId = "F1";
    StrGSession1 = "S1";
    const QString created =
        R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":41,"origin":"http://a",)"
        R"("auxData":{"isDefault":true,"frameId":"F1"}}}})";
    EXPECT_NO_THROW(OnCDPMessage(host, 0, created));
    EXPECT_TRUE(log.lines.contains("WndProc:WM_CDPMSG Error: WinHttpWebSocketSend failed")) << log.lines.join('\n').toStdString();
    g_mainFrameId.clear();
    g_mainContextId = 0;
    StrGSession1.clear();
}
