// What the runner does without a browser: the texts it sends, include names, the page-load hook's
// files and the window procedure's routing.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/program_log.h"
#include "platform/string_grid.h"
#include "scripting/bridge_host.h"
#include "scripting/command_runner.h"
#include "scripting/page_load_hook.h"
#include "scripting/page_scripts.h"
#include "scripting/window_procedure.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/runner_live_fixture.h"
#include "tests/scripting/test_host.h"
#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(PageLoadHook, LineEndsBecomeCrLf) { EXPECT_EQ(NormalizeLineEnds("a\nb\rc\r\nd"), "a\r\nb\r\nc\r\nd"); }

// Page text arrives in parts; a CR at the end of one part and the LF that begins the next are one line end.
TEST(PageLoadHook, LineEndsAcrossParts)
{
    struct Case {
        const char *name;
        QStringList parts;
        QString want;
    };
    const Case cases[] = {
        {"crlf_split", {"a\r", "\nb"}, "a\r\nb"},      {"cr_then_text", {"a\r", "b"}, "a\r\nb"},
        {"cr_last", {"a", "b\r"}, "ab\r\n"},           {"lone_lf_and_cr", {"a\nb\rc", "\r\r\n"}, "a\r\nb\r\nc\r\n\r\n"},
        {"empty_parts", {"", "\r", "", "\n"}, "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LineEndNormalizer lineEnds;
        QString got;
        for (const QString &part : c.parts)
            got += lineEnds.Feed(part);
        got += lineEnds.Finish();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(NormalizeLineEnds(c.parts.join(QString())), c.want);
    }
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
                              {"", "", "h", "b"},  // leading empty cells add no tab
                              {"a", "", "h", "b"}, // an empty cell after text keeps its tab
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
    DevTools().Reset();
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
    host.StepBusy.Set();
    host.waitTimer.setEnabled(true);
    WaitTimerTimer(host);
    EXPECT_FALSE(host.StepBusy.IsSet());
    EXPECT_TRUE(PumpUntil([&] { return !sink.other.empty(); }));
    EXPECT_EQ(sink.other, std::vector<int>{WM_APP_ADVANCE});
    EXPECT_TRUE(log.lines.contains(QString::fromUtf8("WaitTimer: timeout \u2192 StopLoad")));
}

// The browser goes away while a step waits: that step and every later one end as failed steps, and the
// list still comes to its end (and its Quit) instead of waiting for an event that cannot come.
TEST(Runner, LostBrowserEndsTheRemainingStepsAndReachesTheEnd)
{
    struct Case {
        const char *name;
        int index;    // the step running when the browser goes
        bool busy;    // a URL step waiting for its page
        bool pausing; // a pause running
        int quit;
        int wantNotRun; // steps logged as not run
    };
    const Case cases[] = {
        {"url_step_waiting_quit", 0, true, false, 1, 2},
        {"pause_running_quit", 1, false, true, 1, 1},
        {"url_step_waiting_no_quit", 0, true, false, 0, 2},
        {"last_step_running_quit", 2, false, false, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MessageSink sink;
        TestScriptHost host;
        host.Commands = {{CmdUrl, "http://a/", 0}, {CmdSleep, "", 60000}, {CmdJS, "1", 0}};
        host.quitAtEnd = c.quit;
        host.CommandIndex = c.index;
        if (c.busy)
            host.StepBusy.Set();
        host.stepTimeout = 60000;
        SetTimeout(host);
        host.runnerTimer.setInterval(60000);
        host.runnerTimer.setEnabled(c.pausing);
        DevTools().Reset();
        StrGSession1 = "S";

        OnCDPMessage(host, 1, QString());
        EXPECT_TRUE(DevTools().Ui.Session.BrowserLost);
        EXPECT_FALSE(host.StepBusy.IsSet());
        EXPECT_FALSE(host.waitTimer.enabled());
        // Run each step the runner posts for itself, as the window would, up to the end of the list.
        size_t handled = 0;
        while (host.CommandIndex < 3) {
            ASSERT_TRUE(PumpUntil([&] { return sink.other.size() > handled; }))
                << "the runner stalled at step " << host.CommandIndex;
            if (sink.other[handled++] == WM_APP_ADVANCE)
                Advance(host);
        }
        EXPECT_EQ(log.lines.filter("not run)").size(), c.wantNotRun);
        // A URL step that waited for its page did not finish either.
        EXPECT_EQ(log.lines.filter("Advance - Error browser connection lost (step 1 not finished)").size(),
                  c.busy ? 1 : 0);
        EXPECT_EQ(host.RunIncomplete, c.wantNotRun > 0 || c.busy);
        const auto closePosted = [&] { return std::count(sink.other.begin(), sink.other.end(), WM_APP_CLOSE) > 0; };
        if (c.quit == 1) {
            EXPECT_TRUE(PumpUntil(closePosted));
        } else {
            QCoreApplication::processEvents();
            EXPECT_FALSE(closePosted());
        }
    }
    DevTools().Reset();
}

// A step that fails (here its send, with no connection) stops an unattended run: the steps after it are
// logged as not run and the end of the list, with its Quit, comes at once, once, even when the browser's
// loss asks for one more step too. Interactively the runner stays at the failed step.
TEST(Runner, FailedStepEndsAnUnattendedRunOnce)
{
    struct Case {
        const char *name;
        int quit;
        bool browserLostToo;
        int wantNotRun;
        int wantCloses;
    };
    const Case cases[] = {
        {"unattended", 1, false, 2, 1},
        {"unattended_and_browser_lost", 1, true, 2, 1},
        {"interactive", 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MessageSink sink;
        TestScriptHost host;
        host.Commands = {{CmdJS, "1", 0}, {CmdUrl, "http://a/", 0}, {CmdJS, "2", 0}};
        host.quitAtEnd = c.quit;
        DevTools().Reset();
        StrGSession1 = "S";

        Advance(host);
        EXPECT_TRUE(log.lines.filter("Advance - Error ").size() >= 1u);
        EXPECT_EQ(host.CommandIndex, 0);
        if (c.browserLostToo)
            OnCDPMessage(host, 1, QString());
        // Run every step the runner and the window ask for, as the window would, until none is left.
        size_t handled = 0;
        while (PumpUntil([&] { return sink.other.size() > handled; }, std::chrono::milliseconds(200))) {
            if (sink.other[handled++] == WM_APP_ADVANCE)
                Advance(host);
        }
        EXPECT_EQ(log.lines.filter("not run)").size(), static_cast<qsizetype>(c.wantNotRun));
        EXPECT_EQ(host.RunIncomplete, c.quit == 1);
        EXPECT_EQ(std::count(sink.other.begin(), sink.other.end(), WM_APP_CLOSE), c.wantCloses);
        EXPECT_EQ(log.lines.count("CloseBrowserAndExit - begin"), c.wantCloses);
        if (c.quit != 1) {
            EXPECT_EQ(host.CommandIndex, 0);
        }
    }
    DevTools().Reset();
}

// An include step whose name is empty, as written or once its tag is expanded from a token the list
// lacks, runs nothing: an unattended run ends there as at any failed step, where it used to go on as if
// the script had run.
TEST(Runner, AnIncludeThatNamesNothingFailsItsStep)
{
    struct Case {
        const char *name;
        const char *text;
        const char *why; // what the step failed with
    };
    const Case cases[] = {
        {"bare_include", "", "include: no file named"},
        {"token_the_list_lacks", "<#tok_nosuch>",
         "include: no file named (the line's name <#tok_nosuch> came out empty)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MessageSink sink;
        TestScriptHost host;
        *host.TokenList = {"tok_page=a.html"};
        host.Commands = {{CmdInclude, QString::fromUtf8(c.text), 0}, {CmdJS, "2", 0}};
        host.quitAtEnd = 1;
        DevTools().Reset();
        StrGSession1 = "S";

        Advance(host);
        EXPECT_TRUE(log.lines.contains(QStringLiteral("Advance - Error ") + QString::fromUtf8(c.why)))
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(host.RunIncomplete);
        EXPECT_EQ(host.FirstFailure, QStringLiteral("step 1: ") + QString::fromUtf8(c.why));
    }
    DevTools().Reset();
}

// Whatever ends a step ends its timers, and each step is ended by one advance: a pause cut short by an
// advance from elsewhere (quorvel --post advance, a page's stepDone) leaves no countdown that would end a
// later step (interactively, move the runner past a step that failed), and the runner's own advance of a
// pause that was waiting in the queue when the other advance came ends no later step either.
TEST(Runner, WhatEndsAStepEndsItsTimers)
{
    enum class Ender { PostAdvance, StepDone, RunnerAdvanceQueuedFirst };
    struct Case {
        const char *name;
        int pauseMs; // the first step's pause
        Ender ender;
    };
    const Case cases[] = {
        {"pause_cut_short_by_an_advance_from_elsewhere", 1, Ender::PostAdvance},
        {"pause_cut_short_by_the_pages_step_done", 1, Ender::StepDone},
        {"runner_advance_of_the_pause_queued_before_an_advance_from_elsewhere", 60000, Ender::RunnerAdvanceQueuedFirst},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TestScriptHost host;
        RunnerWindow window{host};
        // The second step fails (there is no connection to send it on): interactively the runner stays there.
        host.Commands = {{CmdSleep, "", c.pauseMs}, {CmdJS, "2", 0}, {CmdJS, "3", 0}};
        DevTools().Reset();
        StrGSession1 = "S";

        Advance(host);
        ASSERT_EQ(host.CommandIndex, 0);
        ASSERT_TRUE(host.runnerTimer.isCounting());
        switch (c.ender) {
        case Ender::PostAdvance:
            OnAdvanceMessage(host, false);
            break;
        case Ender::StepDone:
            OnStepDoneMessage(host, host.StepNumber());
            break;
        case Ender::RunnerAdvanceQueuedFirst:
            RunnerTimerTimer(host); // the pause ran out; its advance waits in the queue
            OnAdvanceMessage(host, false);
            break;
        }
        EXPECT_EQ(host.CommandIndex, 1);
        EXPECT_TRUE(log.Saw(QStringLiteral("Advance - Error ")));
        EXPECT_FALSE(host.runnerTimer.isCounting());
        // Once a countdown armed after the pause's would have run out, and what it posted was handled.
        FormTimer later(nullptr, c.pauseMs + 20, true);
        bool laterFired = false;
        later.setOnTimer([&] { laterFired = true; });
        ASSERT_TRUE(PumpUntil([&] { return laterFired || c.ender == Ender::RunnerAdvanceQueuedFirst; }));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(host.CommandIndex, 1) << log.lines.join('\n').toStdString();
        EXPECT_FALSE(log.lines.contains(QStringLiteral("Advance - CallJS=3"))) << log.lines.join('\n').toStdString();
        if (c.ender == Ender::RunnerAdvanceQueuedFirst) {
            EXPECT_TRUE(log.lines.contains(
                QStringLiteral("Advance - the end of step 1 comes after the runner has moved on; it is not taken")))
                << log.lines.join('\n').toStdString();
        }
    }
    DevTools().Reset();
}

// An advance from elsewhere that finds a step still running (a URL step waiting for its page) does
// nothing, without a word; one that comes once the step has ended runs the next step.
TEST(Runner, AnAdvanceWhileAStepRunsDoesNothing)
{
    LogCapture log;
    TestScriptHost host;
    host.Commands = {{CmdUrl, "http://a/", 0}, {CmdSleep, "", 60000}};
    DevTools().Reset();
    StrGSession1 = "S";
    host.CommandIndex = 0;
    host.StepBusy.Set();

    OnAdvanceMessage(host, false);
    EXPECT_EQ(host.CommandIndex, 0);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();

    host.StepBusy.Clear();
    OnAdvanceMessage(host, false);
    EXPECT_EQ(host.CommandIndex, 1);
    EXPECT_TRUE(host.runnerTimer.isCounting());
    host.runnerTimer.setEnabled(false);
    DevTools().Reset();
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
    DevTools().Reset();

    OnCDPMessage(host, 1, QString());
    EXPECT_EQ(memo, QStringList{"[CDP] disconnected"});
    DevTools().Reset(); // the loss is remembered for the session; the rest starts afresh

    memo.clear();
    // Another binding's call is dropped without a trace; the context id is not taken either.
    OnCDPMessage(
        host, 0,
        R"({"method":"Runtime.bindingCalled","params":{"name":"other","payload":"x","executionContextId":9}})");
    EXPECT_TRUE(memo.isEmpty());
    EXPECT_EQ(g_ExecContextId, 0);

    // A nativeHost call of a page the bridge refuses: answered from its id, nothing of it shown or logged,
    // and its context is not taken.
    StrGSession1 = QStringLiteral("S");
    BridgeHost().AllowedOrigins = {QStringLiteral("https://app.example")};
    const auto contextOf = [](int id, const char *origin) {
        ProcessCDPMessage(QStringLiteral(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":%1,)"
                                         R"("origin":"%2","auxData":{"isDefault":false}}}})")
                              .arg(id)
                              .arg(QLatin1String(origin)));
    };
    contextOf(6, "https://other.example");
    log.lines.clear();
    OnCDPMessage(
        host, 0,
        R"({"method":"Runtime.bindingCalled","sessionId":"S","params":{"name":"nativeHost","payload":"{\"id\":\"r\",\"method\":\"SECRET\"}","executionContextId":6}})");
    EXPECT_EQ(g_ExecContextId, 0);
    EXPECT_TRUE(memo.isEmpty());
    EXPECT_TRUE(
        log.lines.join('\n').contains("OnBindingCalled: origin not allowed: [https://other.example] context=6"));
    EXPECT_FALSE(log.lines.join('\n').contains("SECRET"));

    // A nativeHost call of an allowed page: its context is remembered and its payload shown.
    contextOf(7, "https://app.example");
    OnCDPMessage(
        host, 0,
        R"({"method":"Runtime.bindingCalled","sessionId":"S","params":{"name":"nativeHost","payload":"{\"id\":1}","executionContextId":7}})");
    EXPECT_EQ(g_ExecContextId, 7);
    EXPECT_TRUE(log.lines.contains("WndProc:executionContextId:7"));
    EXPECT_EQ(memo, QStringList{"[binding] {\"id\":1}"});

    memo.clear();
    OnCDPMessage(host, 0,
                 R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","executionContextId":0}})");
    EXPECT_TRUE(memo.isEmpty());
    EXPECT_EQ(g_ExecContextId, 7);

    const QString console = R"({"method":"Runtime.consoleAPICalled","params":{"type":"log"}})";
    OnCDPMessage(host, 0, console);
    EXPECT_EQ(memo, QStringList{"[console/log] " + console});
    // A page's console message is as long as the page makes it: Memo1 gets its start.
    memo.clear();
    const QString longConsole =
        R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":")" + QString(100000, u'x') + R"("}]}})";
    OnCDPMessage(host, 0, longConsole);
    ASSERT_EQ(memo.size(), 1);
    EXPECT_EQ(memo[0], "[console/log] " + LogExcerpt(longConsole));
    EXPECT_LT(memo[0].size(), 1000);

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
    BridgeHost() = BridgeHostLinks();
    DevTools().Reset();
}

TEST(WindowProcedure, StepDoneClearsTheBusyFlagAndAdvances)
{
    LogCapture log;
    DevTools().Reset();
    TestScriptHost host;
    host.StepBusy.Set();
    OnStepDoneMessage(host, 0);
    EXPECT_FALSE(host.StepBusy.IsSet());
    EXPECT_EQ(log.lines, (QStringList{"WndProc:WM_APP_STEP_DONE", "Advance - no CDP session"}));
}

// A failed send inside the message processing (the bridge installation for a new main context, with the
// connection gone) ends that message with a log line; nothing is thrown into the event loop.
TEST(WindowProcedure, SendFailureInsideTheProcessingStaysInside)
{
    LogCapture log;
    TestScriptHost host;
    DevTools().Reset();
    g_mainFrameId = "F1";
    StrGSession1 = "S1";
    const QString created =
        R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":41,"origin":"http://a",)"
        R"("auxData":{"isDefault":true,"frameId":"F1"}}}})";
    EXPECT_NO_THROW(OnCDPMessage(host, 0, created));
    EXPECT_TRUE(log.lines.contains("WndProc:WM_CDPMSG Error: WinHttpWebSocketSend failed"))
        << log.lines.join('\n').toStdString();
    DevTools().Reset();
}
