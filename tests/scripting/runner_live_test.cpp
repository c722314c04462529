// A command script run end to end on headless Chromium, pages from a loopback site.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/network_grid.h"
#include "platform/app_folders.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/run_outcome.h"
#include "platform/string_grid.h"
#include "platform/window_messages.h"
#include "scripting/bridge_dispatcher.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/command_runner.h"
#include "scripting/page_load_hook.h"
#include "scripting/window_procedure.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/runner_live_fixture.h"
#include "tests/scripting/test_host.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

TEST_F(RunnerLive, CommandScriptRunsEndToEnd)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    LogCapture log;
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());

    *host.TokenList = {"tok_word=Hello", "tok_page=b.html"};
    WriteFile(dir / "include/step.js", "fetch('/inc?who=<#tok_word>').then(r => r.status);\n");
    WriteFile(dir.path() + "/outside.js", "fetch('/inc?who=outside');\n");
    const std::string base = site.url("/");
    const bool ended = RunScript("# a script\r\n" + base +
                                 "a.html\r\nsleep 200\r\ninclude 'step.js'\r\n"
                                 "include ../outside.js\r\n"
                                 "fetch('/hit?v=<#tok_word>').then(r => r.status)\r\n" +
                                 base + "<#tok_page>\r\n");
    EXPECT_TRUE(ended) << log.lines.join('\n').toStdString();

    const QStringList &lines = log.lines;
    EXPECT_TRUE(lines.contains("Advance - URL=" + Url("/a.html")));
    EXPECT_TRUE(lines.contains("Advance - sleep=200"));
    EXPECT_TRUE(lines.contains("RunnerTimerTimer"));
    EXPECT_TRUE(lines.contains("IncludeJS step.js"));
    EXPECT_TRUE(lines.contains("IncludeJS - refused, not a name inside include/: ../outside.js"));
    EXPECT_TRUE(lines.contains("Advance - URL=" + Url("/b.html")));
    EXPECT_TRUE(lines.contains("Network monitor enabled"));
    EXPECT_EQ(lines.count("OnLoadEventFired"), 2);
    EXPECT_FALSE(lines.join('\n').contains("Error")) << lines.join('\n').toStdString();
    const std::vector<std::string> want = {"inc:Hello", "hit:Hello"};
    EXPECT_EQ(Hits(), want);

    // The hook of the last page: its text with CR LF line ends, and its requests, the stylesheet among
    // them (the network domain was on before the navigation started).
    EXPECT_EQ(ReadAll(exeDir + "output/text.txt"), QByteArray("Second page\r\nline two"));
    EXPECT_EQ(host.pageText, "Second page\r\nline two");
    const QByteArray tsv = ReadAll(exeDir + "output/network.tsv");
    EXPECT_TRUE(tsv.startsWith("\xEF\xBB\xBFNo\tState\tMethod"));
    EXPECT_TRUE(tsv.contains(site.url("/b.html").c_str())) << tsv.toStdString();
    EXPECT_TRUE(tsv.contains(site.url("/b.css").c_str())) << tsv.toStdString();
    EXPECT_FALSE(tsv.contains("/a.html")) << "the grid was reset before the second page";

    // The list has ended without Quit: later advances change nothing but the index.
    EXPECT_FALSE(host.StepBusy.IsSet());
    PostToMainWindow(WM_APP_ADVANCE);
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(window.closeRequests, 0);
    EXPECT_TRUE(g_CDPConn.Channel != nullptr);
    EndTestSession(target);
}

// The first page of a fresh session: the network domain is switched on by its URL step, and the page's
// stylesheet still reaches the grid.
TEST_F(RunnerLive, FirstPageOfASessionHasItsSubresourcesInTheGrid)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());

    EXPECT_TRUE(RunScript(site.url("/b.html") + "\n"));
    const QByteArray tsv = ReadAll(exeDir + "output/network.tsv");
    EXPECT_TRUE(tsv.contains(site.url("/b.css").c_str())) << tsv.toStdString();
    EndTestSession(target);
}

// A page's two output files go to the disk together: both are flushed before either replaces its old one,
// and their folder once both renames are done, not once per file.
TEST_F(RunnerLive, PageOutputsGoToTheDiskTogether)
{
    static std::vector<BesideStep> steps;
    steps.clear();
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());
    SetBesideStepHook([](BesideStep step) {
        steps.push_back(step);
        return 0;
    });
    const bool ended = RunScript(site.url("/b.html") + "\n");
    SetBesideStepHook(nullptr);
    EXPECT_TRUE(ended);
    EndTestSession(target);
    using enum BesideStep;
    const std::vector<BesideStep> want = {Create, Create, Sync, Sync, Rename, Rename, Sync};
    EXPECT_EQ(steps, want);
    EXPECT_EQ(ReadAll(exeDir + "output/text.txt"), QByteArray("Second page\r\nline two"));
}

// A folder flush that fails after the page's two files were renamed in leaves them in place, but not
// confirmed: the run notes its outputs as not written (exit status 5 of an unattended run), as the
// archive tools fail such a change, instead of ending as if all were on the disk.
TEST_F(RunnerLive, AFolderTheDiskDidNotConfirmIsAnOutputNotWritten)
{
    static int renames = 0;
    renames = 0;
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());
    ResetRunOutcome();
    SetBesideStepHook([](BesideStep step) {
        renames += step == BesideStep::Rename ? 1 : 0;
        return step == BesideStep::Sync && renames == 2 ? EIO : 0;
    });
    const bool ended = RunScript(site.url("/b.html") + "\n");
    SetBesideStepHook(nullptr);
    EXPECT_TRUE(ended);
    EndTestSession(target);
    EXPECT_EQ(renames, 2);
    EXPECT_TRUE(OutputNotWritten());
    EXPECT_TRUE(FirstOutputNotWritten().contains(QStringLiteral("output/text.txt")))
        << FirstOutputNotWritten().toStdString();
    EXPECT_TRUE(FirstOutputNotWritten().contains(
        QStringLiteral("put in place, but the disk did not confirm it: Input/output error")))
        << FirstOutputNotWritten().toStdString();
    ResetRunOutcome();
}

TEST_F(RunnerLive, StepTimeoutStopsASlowPageAndTheScriptGoesOn)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    LogCapture log;
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());

    host.stepTimeout = 500;
    const bool ended = RunScript(site.url("/slow.html") + "\nfetch('/hit?v=after').then(r => r.status)\n");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.lines.contains(QString::fromUtf8("WaitTimer: timeout \u2192 StopLoad")));
    EXPECT_EQ(Hits(), std::vector<std::string>{"hit:after"});
    EndTestSession(target);
}

TEST_F(RunnerLive, QuitAtTheEndClosesTheBrowserAndTheWindow)
{
    // A browser of its own: this run ends it.
    testsupport::HeadlessChromium chrome;
    LogCapture log;
    const QString target = OwnBrowserSession(chrome);
    ASSERT_FALSE(target.isEmpty());

    host.quitAtEnd = 1;
    EXPECT_TRUE(RunScript(site.url("/a.html") + "\n"));
    EXPECT_TRUE(PumpUntil([&] { return window.closeRequests == 1; }));
    EXPECT_TRUE(log.lines.contains("CloseBrowserAndExit - begin"));
    EXPECT_TRUE(log.lines.contains("CloseBrowserAndExit - WS closed"));
    EXPECT_FALSE(g_CDPConn.Channel);
    const std::string stat = "/proc/" + std::to_string(chrome.pid()) + "/stat";
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        const std::string text = testsupport::ReadProcFile(stat);
        const size_t close = text.rfind(')');
        return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
    })) << "the browser kept running";
    EndTestSession(QString());
    chrome.Stop();
}

// Interactively, a JavaScript step that awaits a bridge call has it answered while it waits, and the
// script goes on; a page's StepDone answered inside its own step moves the runner on once that step is
// over, as the message would after it: each later step runs once.
TEST_F(RunnerLive, AStepThatAwaitsABridgeCallGoesOn)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    struct Case {
        const char *name;
        std::vector<const char *> steps; // after the URL step of the site's page
        std::vector<std::string> hits;
    };
    const Case cases[] = {
        {"set_then_get",
         {"window.external.SetGlobalVar('k', 'v')",
          "window.external.GetGlobalVar('k').then(v => fetch('/hit?v=' + v))"},
         {"hit:v"}},
        {"step_done_inside_its_step",
         {"window.excmd.stepDone()", "fetch('/hit?v=after')", "fetch('/hit?v=last')"},
         {"hit:after", "hit:last"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const QString target = OpenTestSession(chrome.browserWsUrl());
        ASSERT_FALSE(target.isEmpty());
        std::vector<TCommandItem> commands = {TCommandItem{CmdUrl, Url("/a.html"), 0}};
        for (const char *step : c.steps)
            commands.push_back(TCommandItem{CmdJS, QString::fromUtf8(step), 0});
        EXPECT_TRUE(RunCommands(std::move(commands))) << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), c.hits) << log.lines.join('\n').toStdString();
        EXPECT_FALSE(log.lines.join('\n').contains("Advance - Error")) << log.lines.join('\n').toStdString();
        EndTestSession(target);
    }
}

// A URL step of the script's own site that redirects to another site: that page gets neither the tokens
// nor the LoadEndJS script, and its bridge call nested past every limit is refused and logged, while the
// script runs on to its end; the script's own page still gets both.
TEST_F(RunnerLive, PageOfAnotherOriginGetsNoTokensAndItsDeepCallIsRefused)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    LogCapture log;
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());

    testsupport::LoopbackHttpServer other;
    other.server().Get("/landing.html", [](const httplib::Request &, httplib::Response &res) {
        // Straight through the binding: the bridge script would build the text with JSON.stringify, which
        // cannot nest this deeply itself.
        res.set_content("<html><body>Elsewhere<script>"
                        "window.nativeHost('{\"id\":\"deep\",\"method\":\"SetGlobalVar\",\"params\":' +"
                        " '['.repeat(300000) + ']'.repeat(300000) + '}');"
                        "</script></body></html>",
                        "text/html");
    });
    other.server().Get("/report", [this](const httplib::Request &req, httplib::Response &res) {
        Record("other:" + req.get_param_value("gv") + " " + req.get_param_value("le"));
        res.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(other.Start());
    const std::string landing = other.url("/landing.html");
    site.server().Get("/away",
                      [landing](const httplib::Request &, httplib::Response &res) { res.set_redirect(landing); });
    site.server().Get("/report", [this](const httplib::Request &req, httplib::Response &res) {
        Record("site:" + req.get_param_value("gv") + " " + req.get_param_value("le"));
        res.set_content("ok", "text/plain");
    });

    // A value with a line break among the tokens: no page may lose the others to it.
    *host.TokenList = {"tok_secret=s3cret", "tok_lines=one\ntwo"};
    host.loadEndJS = QStringLiteral("loadend.js");
    WriteFile(dir / "include/loadend.js", "window.__loadEnd = '<#tok_secret>';\n");
    const std::string report = "fetch('/report?gv=' + encodeURIComponent((window.__GV || {}).tok_secret + '|' + "
                               "(window.__GV || {}).tok_lines) + "
                               "'&le=' + (window.__loadEnd || 'none')).then(r => r.status)\r\n";
    WriteFile(dir / "cmd.txt", site.url("/away") + "\r\n" + report + site.url("/a.html") + "\r\n" + report);
    LoadCmdFile(host, exeDir + "cmd.txt");
    SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
    PostToMainWindow(WM_APP_ADVANCE);
    EXPECT_TRUE(PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); }))
        << log.lines.join('\n').toStdString();

    const std::vector<std::string> want = {"other:undefined|undefined none", "site:s3cret|one\ntwo s3cret"};
    EXPECT_EQ(Hits(), want);
    const QString otherOrigin = QString::fromStdString(other.url("/")).chopped(1);
    EXPECT_TRUE(log.Saw("OnBindingCalled: origin not allowed: [" + otherOrigin + "]"))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.Saw("OnLoadEventFired: window.__GV skipped, origin not allowed: ["));
    EXPECT_TRUE(log.Saw("OnLoadEventFired: LoadEndJS loadend.js skipped, it holds a tag; origin not allowed: ["));
    EXPECT_FALSE(log.lines.join('\n').contains("Error")) << log.lines.join('\n').toStdString();
    EndTestSession(target);
}

// Where a URL step's page may end up, and what it gets there: the bridge (a SetGlobalVar call of the
// page), window.__GV and LoadEndJS with its tags expanded only on a page that is provably the program's
// or listed; a LoadEndJS without tags, being the user's own script, runs on every page. The page reports
// what it has to the script's own site, and the script runs to its end in every case.
TEST_F(RunnerLive, WhatEachPageGetsByWhereItComesFrom)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server and file belong to nobody";
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());

    testsupport::LoopbackHttpServer other;
    other.server().Get("/landing.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>Elsewhere</body></html>", "text/html");
    });
    ASSERT_TRUE(other.Start());
    const std::string landing = other.url("/landing.html");
    site.server().Get("/away",
                      [landing](const httplib::Request &, httplib::Response &res) { res.set_redirect(landing); });
    site.server().Get("/report", [this](const httplib::Request &req, httplib::Response &res) {
        Record(req.get_param_value("bridge") + " gv=" + req.get_param_value("gv") + " le=" + req.get_param_value("le"));
        res.set_content("ok", "text/plain");
    });
    const std::string page = "<html><body>A page</body></html>";
    testsupport::TempDir ownFolder;
    ::chmod(ownFolder.path().c_str(), 0755);
    WriteFile(ownFolder / "own.html", page);
    testsupport::TempDir othersFolder;
    ::chmod(othersFolder.path().c_str(), 0755);
    WriteFile(othersFolder / "others.html", page);
    ASSERT_EQ(::chown((othersFolder / "others.html").c_str(), 65534, 65534), 0);
    testsupport::TempDir squatterFolder;
    testsupport::Subprocess squatter;
    ASSERT_TRUE(testsupport::StartOthersServer(squatter, squatterFolder, 8080, page));
    // Another account on the port of a URL step of the user's own (a site of its own on loopback).
    testsupport::LoopbackHttpServer freePort;
    ASSERT_TRUE(freePort.Start());
    const std::string stepPort = std::to_string(freePort.port());
    freePort.Stop();
    testsupport::TempDir stepSquatterFolder;
    testsupport::Subprocess stepSquatter;
    ASSERT_TRUE(testsupport::StartOthersServer(stepSquatter, stepSquatterFolder, std::stoi(stepPort), page));

    // The step does not wait for the call's answer: the page reports it when it comes.
    const std::string report = "void window.external.SetGlobalVar('k', 'v').then(() => 'ran', e => 'refused:' + e)"
                               ".then(b => fetch('" +
        site.url("/report") +
        "?bridge=' + b + '&gv=' + ((window.__GV || {}).tok_secret || 'none') + '&le=' + (window.__loadEnd || "
        "'none'), {mode: 'no-cors'}))\r\n";
    struct Case {
        const char *name;
        std::string step;
        const char *loadEnd;    // the LoadEndJS script
        const char *hit;        // what the page reported
        std::string loadEndLog; // empty: no line looked for
    };
    const char *withTag = "window.__loadEnd = '<#tok_secret>';\n";
    const char *plain = "window.__loadEnd = 'plain';\n";
    const Case cases[] = {
        {"url_step_site", site.url("/a.html"), withTag, "ran gv=s3cret le=s3cret", ""},
        {"redirected_to_another_site", site.url("/away"), withTag, "refused:not allowed gv=none le=none",
         "skipped, it holds a tag; origin not allowed: ["},
        {"redirected_to_another_site_plain_load_end", site.url("/away"), plain, "refused:not allowed gv=none le=plain",
         "ran without tokens, origin not allowed: ["},
        {"own_file", "file://" + (ownFolder / "own.html"), withTag, "ran gv=s3cret le=s3cret", ""},
        {"file_of_another_account", "file://" + (othersFolder / "others.html"), withTag,
         "refused:not allowed gv=none le=none", "skipped, it holds a tag; origin not allowed: [file://]"},
        {"url_step_port_held_by_another_account", "http://127.0.0.1:" + stepPort + "/attack.html", withTag,
         "refused:not allowed gv=none le=none",
         "skipped, it holds a tag; origin not allowed: [http://127.0.0.1:" + stepPort + "]"},
        {"url_step_localhost_port_held_by_another_account", "http://localhost:" + stepPort + "/attack.html", withTag,
         "refused:not allowed gv=none le=none",
         "skipped, it holds a tag; origin not allowed: [http://localhost:" + stepPort + "]"},
        {"port_held_by_another_account", "http://127.0.0.1:8080/attack.html", withTag,
         "refused:not allowed gv=none le=none", "skipped, it holds a tag; origin not allowed: [http://127.0.0.1:8080]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const QString target = OpenTestSession(chrome.browserWsUrl());
        ASSERT_FALSE(target.isEmpty());
        *host.TokenList = {"tok_secret=s3cret"};
        host.loadEndJS = QStringLiteral("loadend.js");
        WriteFile(dir / "include/loadend.js", c.loadEnd);
        // A file address is no line of cmd.txt; the runner navigates to it all the same.
        EXPECT_TRUE(RunCommands({TCommandItem{CmdUrl, QString::fromStdString(c.step), 0},
                                 TCommandItem{CmdJS, QString::fromStdString(report).trimmed(), 0}}))
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return !Hits().empty(); })) << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), std::vector<std::string>{c.hit}) << log.lines.join('\n').toStdString();
        EXPECT_EQ(g_GlobalVars.count(QStringLiteral("k")), std::string(c.hit).starts_with("ran") ? 1u : 0u);
        if (!c.loadEndLog.empty()) {
            EXPECT_TRUE(log.Saw(QStringLiteral("OnLoadEventFired: LoadEndJS loadend.js ") +
                                QString::fromStdString(c.loadEndLog)))
                << log.lines.join('\n').toStdString();
        }
        EndTestSession(target);
    }
    squatter.Stop();
    stepSquatter.Stop();
}

// Each URL step gets its whole time limit: the countdown a JavaScript step armed before it, with a pause
// between, does not carry over into the page's wait.
TEST_F(RunnerLive, AUrlStepGetsItsWholeTimeLimit)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    LogCapture log;
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());

    // The first page loads within the limit.
    constexpr int kLimit = kLimitOverALoadMs;
    constexpr int kPause = 1400;
    std::atomic<bool> slowAsked{false};
    site.server().Get("/slow2.html", [this, &slowAsked](const httplib::Request &, httplib::Response &res) {
        slowAsked = true;
        std::unique_lock lock(hitsMutex);
        slowEnd.wait_for(lock, testsupport::kPatience, [this] { return slowReleased; });
        res.set_content("<html><body>late</body></html>", "text/html");
    });
    host.stepTimeout = kLimit;
    bool limitRanOut = false;
    QElapsedTimer sinceAsked;
    host.waitTimer.setOnTimer([&] {
        limitRanOut = true;
        WaitTimerTimer(host);
        ReleaseSlowPage();
    });
    WriteFile(dir / "cmd.txt",
              site.url("/a.html") + "\ndocument.title\nsleep " + std::to_string(kPause) + "\n" +
                  site.url("/slow2.html") + "\n");
    LoadCmdFile(host, exeDir + "cmd.txt");
    PostToMainWindow(WM_APP_ADVANCE);
    ASSERT_TRUE(PumpUntil([&] { return slowAsked.load() || limitRanOut; })) << log.lines.join('\n').toStdString();
    sinceAsked.start();
    ASSERT_TRUE(PumpUntil([&] { return limitRanOut; }));
    // Counted from the JavaScript step, the limit would run out at most kLimit - kPause after the page
    // was asked for.
    EXPECT_GE(sinceAsked.elapsed(), kLimit - kPause / 2) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); }));
    EndTestSession(target);
}

// A page that stops answering after its load (its main thread blocked) holds the step no longer than the
// step's limit: the load hook's wait for it is cut there, the step fails as one past its limit and the
// unattended run stops at it; the step after it, which could only have hung on the same page, is not run.
TEST_F(RunnerLive, APageThatHangsAfterItsLoadFailsItsOwnStepAtItsLimit)
{
    // A browser of its own: the unattended run ends it.
    testsupport::HeadlessChromium chrome;
    LogCapture log;
    const QString target = OwnBrowserSession(chrome);
    ASSERT_FALSE(target.isEmpty());

    std::mutex hangMutex;
    std::condition_variable hangEnd;
    bool hangReleased = false;
    site.server().Get("/hang", [&](const httplib::Request &, httplib::Response &res) {
        std::unique_lock lock(hangMutex);
        hangEnd.wait_for(lock, testsupport::kPatience, [&] { return hangReleased; });
        res.set_content("done", "text/plain");
    });
    site.server().Get("/hangs.html", [](const httplib::Request &, httplib::Response &res) {
        // Once loaded, a synchronous request that is not answered blocks the page's main thread.
        res.set_content("<html><body>Hangs<script>addEventListener('load', () => setTimeout(() => {"
                        " const x = new XMLHttpRequest(); x.open('GET', '/hang', false); x.send(); }, 0));"
                        "</script></body></html>",
                        "text/html");
    });
    host.quitAtEnd = 1;
    // The page loads within the limit; what follows its load runs out of it.
    host.stepTimeout = kLimitOverALoadMs;
    const QString limit = QString::number(kLimitOverALoadMs) + QStringLiteral(" ms");
    EXPECT_TRUE(RunCommands(
        {TCommandItem{CmdUrl, Url("/hangs.html"), 0}, TCommandItem{CmdJS, QStringLiteral("fetch('/hit?v=after')"), 0}}))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(PumpUntil([&] { return window.closeRequests == 1; }));
    {
        std::lock_guard lock(hangMutex);
        hangReleased = true;
    }
    hangEnd.notify_all();
    EXPECT_TRUE(host.RunIncomplete);
    EXPECT_TRUE(host.FirstFailure.startsWith(QStringLiteral("step 1: "))) << host.FirstFailure.toStdString();
    EXPECT_TRUE(host.FirstFailure.contains(QStringLiteral("within ") + limit)) << host.FirstFailure.toStdString();
    EXPECT_TRUE(
        log.Saw(QStringLiteral("the step's time limit of ") + limit + QStringLiteral(" ran out before the reply")))
        << log.lines.join('\n').toStdString();
    EXPECT_FALSE(log.lines.contains(QStringLiteral("Advance - CallJS=fetch('/hit?v=after')")));
    EXPECT_TRUE(Hits().empty());
    EndTestSession(QString());
    chrome.Stop();
}

// Every script the program runs (an include step, LoadEndJS, a page's execScript) is judged as the
// command script is at the start, on what it read: a file another account owns, or one below a folder
// that another account can change, is not run, a line names it with the account or mode, and its step
// failed; the user's own scripts, in include/ or a folder of their own under it, or linked to one of the
// user's in a folder all may write (as /tmp), run as before. A link to a name not yet there in a folder
// all may write is refused at once: another account could put its own file there between any look at
// the name and the reading of it, and the file is opened once, judged and read on that one descriptor.
TEST_F(RunnerLive, ScriptFilesAreJudgedAsTheCommandScriptIs)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's script belongs to nobody";
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    enum class Kind { IncludeStep, LoadEndJS, ExecScript };
    struct Case {
        const char *name;
        Kind kind;
        const char *file;    // under include/
        bool nobodys;        // the file belongs to another account
        mode_t folderMode;   // of the file's folder when it is below include/
        const char *refusal; // the end of the line that refuses it; "" when it runs
        // The file under include/ is a link of the user's to this name in a folder all may write
        // (sticky, as /tmp): "own.js" the user's file there, "evil.js" another account's, "gone.js" none.
        const char *linkTo = nullptr;
    };
    const Case cases[] = {
        {"include_own_file", Kind::IncludeStep, "own.js", false, 0, ""},
        {"include_own_file_in_a_folder_of_its_own", Kind::IncludeStep, "sub/own.js", false, 0755, ""},
        {"include_file_of_another_account", Kind::IncludeStep, "evil.js", true, 0,
         "can be changed by other accounts (owner uid 65534, mode 0644)"},
        {"include_file_in_a_folder_open_to_all", Kind::IncludeStep, "sub/evil.js", false, 0777,
         "can be changed by other accounts (owner uid 0, mode 0777) (on the way to "},
        {"load_end_own_file", Kind::LoadEndJS, "loadend.js", false, 0, ""},
        {"load_end_file_of_another_account", Kind::LoadEndJS, "loadend.js", true, 0,
         "can be changed by other accounts (owner uid 65534, mode 0644)"},
        {"exec_script_own_file_in_a_folder_of_its_own", Kind::ExecScript, "sub/own.js", false, 0755, ""},
        {"exec_script_file_of_another_account", Kind::ExecScript, "evil.js", true, 0,
         "can be changed by other accounts (owner uid 65534, mode 0644)"},
        {"include_link_to_own_file_in_a_folder_all_may_write", Kind::IncludeStep, "linked.js", false, 0, "", "own.js"},
        {"include_link_to_another_accounts_file_in_a_folder_all_may_write", Kind::IncludeStep, "linked.js", false, 0,
         "can be changed by other accounts (owner uid 65534, mode 0644)", "evil.js"},
        {"include_link_to_a_name_not_there_in_a_folder_all_may_write", Kind::IncludeStep, "linked.js", false, 0,
         "can be changed by other accounts (owner uid 0, mode 1777)", "gone.js"},
        {"load_end_link_to_a_name_not_there_in_a_folder_all_may_write", Kind::LoadEndJS, "linked.js", false, 0,
         "can be changed by other accounts (owner uid 0, mode 1777)", "gone.js"},
        {"exec_script_link_to_a_name_not_there_in_a_folder_all_may_write", Kind::ExecScript, "linked.js", false, 0,
         "can be changed by other accounts (owner uid 0, mode 1777)", "gone.js"},
    };
    // A folder all may write, with the sticky bit, as /tmp.
    testsupport::TempDir open;
    ASSERT_EQ(::chmod(open.path().c_str(), 01777), 0);
    WriteFile(open / "own.js", "window.__ran = 'include_link_to_own_file_in_a_folder_all_may_write';\n");
    ASSERT_EQ(::chmod((open / "own.js").c_str(), 0644), 0);
    WriteFile(open / "evil.js", "window.__ran = 'another account';\n");
    ASSERT_EQ(::chmod((open / "evil.js").c_str(), 0644), 0);
    ASSERT_EQ(::chown((open / "evil.js").c_str(), 65534, 65534), 0);
    BridgeHost().Script = &host;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        host.RunIncomplete = false;
        host.FirstFailure.clear();
        const std::string file = dir / ("include/" + std::string(c.file));
        QDir(exeDir + "include").removeRecursively();
        ASSERT_TRUE(QDir().mkpath(exeDir + "include"));
        if (c.folderMode != 0) {
            ASSERT_EQ(::mkdir((dir / "include/sub").c_str(), 0755), 0);
            ASSERT_EQ(::chmod((dir / "include/sub").c_str(), c.folderMode), 0);
        }
        if (c.linkTo) {
            ASSERT_EQ(::symlink((open / c.linkTo).c_str(), file.c_str()), 0);
        } else {
            WriteFile(file, std::string("window.__ran = '") + c.name + "';\n");
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        if (c.nobodys) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        host.loadEndJS = c.kind == Kind::LoadEndJS ? QString::fromUtf8(c.file) : QString();
        const QString name = QString::fromUtf8(c.file);
        const TCommandItem middle = c.kind == Kind::IncludeStep ? TCommandItem{CmdInclude, name, 0}
            : c.kind == Kind::ExecScript ? TCommandItem{CmdJS, "window.external.execScript('" + name + "')", 0}
                                         : TCommandItem{CmdJS, QStringLiteral("void 0"), 0};
        std::vector<TCommandItem> steps = {
            TCommandItem{CmdUrl, Url("/a.html"), 0}, middle,
            TCommandItem{CmdJS, QStringLiteral("fetch('/hit?v=' + (window.__ran || 'none'))"), 0}};
        const QString target = OpenTestSession(chrome.browserWsUrl());
        ASSERT_FALSE(target.isEmpty());
        EXPECT_TRUE(RunCommands(std::move(steps))) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return !Hits().empty(); })) << log.lines.join('\n').toStdString();
        const bool runs = !*c.refusal;
        EXPECT_EQ(Hits(), std::vector<std::string>{"hit:" + std::string(runs ? c.name : "none")})
            << log.lines.join('\n').toStdString();
        const QString refused =
            QStringLiteral("Refused script file \"") + exeDir + "include/" + c.file + QStringLiteral("\": ");
        const QStringList lines = log.lines.filter(refused);
        if (runs) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
            EXPECT_FALSE(host.RunIncomplete) << host.FirstFailure.toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1) << log.lines.join('\n').toStdString();
            EXPECT_TRUE(lines.front().contains(QString::fromUtf8(c.refusal))) << lines.front().toStdString();
            // An include step fails as a missing script does (an unattended run ends there); the others
            // are failures of the step whose page they were for.
            if (c.kind != Kind::IncludeStep) {
                EXPECT_TRUE(host.RunIncomplete);
                EXPECT_TRUE(host.FirstFailure.contains(refused)) << host.FirstFailure.toStdString();
            }
        }
        EndTestSession(target);
    }
    BridgeHost().Script = nullptr;
    host.loadEndJS.clear();
}

// In an unattended run a LoadEndJS that could not be read at all (missing, refused, a name outside
// include/) ends the run at the step whose page it was for, as any failed step does: every later page
// would miss it too. The steps after it are not run, and the run ends as one whose steps did not all run.
TEST_F(RunnerLive, AnUnattendedRunEndsAtThePageWhoseLoadEndJSIsNotThere)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's script belongs to nobody";
    struct Case {
        const char *name;
        const char *loadEnd;
        bool nobodys; // include/`loadEnd` is there, and another account's
        const char *why;
    };
    const Case cases[] = {
        {"missing", "gone.js", false, "is missing"},
        {"refused", "evil.js", true, "can be changed by other accounts (owner uid 65534, mode 0644)"},
        {"outside_include", "../loadend.js", false, "refused, not a name inside include/"},
    };
    WriteFile(dir / "include/evil.js", "window.__ran = 'evil';\n");
    ASSERT_EQ(::chmod((dir / "include/evil.js").c_str(), 0644), 0);
    ASSERT_EQ(::chown((dir / "include/evil.js").c_str(), 65534, 65534), 0);
    WriteFile(dir / "loadend.js", "window.__ran = 'outside';\n");
    BridgeHost().Script = &host;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A browser of its own: the unattended run ends it.
        testsupport::HeadlessChromium chrome;
        LogCapture log;
        const QString target = OwnBrowserSession(chrome);
        ASSERT_FALSE(target.isEmpty());
        host.quitAtEnd = 1;
        host.loadEndJS = QString::fromUtf8(c.loadEnd);
        host.RunIncomplete = false;
        host.RunStopped = false;
        host.EndReached = false;
        host.FirstFailure.clear();
        window.closeRequests = 0;
        EXPECT_TRUE(RunCommands(
            {TCommandItem{CmdUrl, Url("/a.html"), 0}, TCommandItem{CmdJS, QStringLiteral("fetch('/hit?v=after')"), 0}}))
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return window.closeRequests == 1; })) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(host.RunIncomplete);
        EXPECT_TRUE(host.FirstFailure.startsWith(QStringLiteral("step 1: LoadEndJS ")))
            << host.FirstFailure.toStdString();
        EXPECT_TRUE(host.FirstFailure.contains(QString::fromUtf8(c.why))) << host.FirstFailure.toStdString();
        EXPECT_FALSE(log.lines.contains(QStringLiteral("Advance - CallJS=fetch('/hit?v=after')")));
        EXPECT_TRUE(Hits().empty());
        EndTestSession(QString());
        chrome.Stop();
    }
    BridgeHost().Script = nullptr;
    host.loadEndJS.clear();
    host.quitAtEnd = 0;
}

// A download a page starts holds the runner no longer than the bound of the step it runs in, whatever the
// step: the end of a pause, the time limit of a URL step whose page ended it before its load, or, where no
// limit runs, ReplyTimeout from when the runner would have gone on. The server sends its answer a byte at a
// time for as long as the test lasts; the download is stopped, said, and the script runs to its end.
TEST_F(RunnerLive, APagesDownloadEndsWithTheStepItRunsIn)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    // Shared with the server's threads, which may outlive the test's body by one byte.
    const auto trickleEnds = std::make_shared<std::atomic<bool>>(false);
    site.server().Get("/trickle", [trickleEnds](const httplib::Request &, httplib::Response &res) {
        const auto until = std::chrono::steady_clock::now() + testsupport::kPatience;
        res.set_chunked_content_provider("application/octet-stream",
                                         [trickleEnds, until](size_t, httplib::DataSink &sink) {
                                             if (*trickleEnds || std::chrono::steady_clock::now() > until)
                                                 return false;
                                             std::this_thread::sleep_for(50ms);
                                             return sink.write("x", 1);
                                         });
    });
    const std::string download = "window.external.DownloadFile('" + site.url("/trickle") + "', 'dl.bin')";
    site.server().Get("/ends-its-step.html", [download](const httplib::Request &, httplib::Response &res) {
        // The step done comes while the download runs: the program takes the calls in their order.
        res.set_content("<html><body>Ends its step<script>" + download +
                            "; window.excmd.stepDone();</script></body></html>",
                        "text/html");
    });
    struct Case {
        const char *name;
        int stepTimeout;
        int replyTimeout; // 0: the default
        std::vector<TCommandItem> steps;
        const char *stopped; // why the download was stopped
    };
    const Case cases[] = {
        {"pause",
         0,
         0,
         {TCommandItem{CmdUrl, Url("/a.html"), 0},
          TCommandItem{CmdJS, QString::fromStdString("setTimeout(() => " + download + ", 300)"), 0},
          TCommandItem{CmdSleep, QString(), 3000}},
         "the pause of 3000 ms ended"},
        // The page has to load and start its download within the limit.
        {"url_step_its_page_ended_with_a_time_limit",
         kLimitOverALoadMs,
         0,
         {TCommandItem{CmdUrl, Url("/ends-its-step.html"), 0}},
         "the step's time limit of 10000 ms ran out"},
        {"url_step_its_page_ended_without_a_time_limit",
         0,
         3000,
         {TCommandItem{CmdUrl, Url("/ends-its-step.html"), 0}},
         "it held the runner for 3000 ms (ReplyTimeout) after step 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const QString target = OpenTestSession(chrome.browserWsUrl());
        ASSERT_FALSE(target.isEmpty());
        host.stepTimeout = c.stepTimeout;
        SetCDPReplyLimit(std::chrono::milliseconds(c.replyTimeout));
        std::vector<TCommandItem> steps = c.steps;
        steps.push_back(TCommandItem{CmdJS, QStringLiteral("fetch('/hit?v=after').then(r => r.status)"), 0});
        EXPECT_TRUE(RunCommands(std::move(steps))) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(log.Saw(QStringLiteral("DownloadFile stopped, ") + QString::fromUtf8(c.stopped) +
                            QStringLiteral(": ") + Url("/trickle")))
            << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), std::vector<std::string>{"hit:after"}) << log.lines.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(AppDir() + "out/dl.bin"));
        SetCDPReplyLimit(std::chrono::milliseconds::zero());
        EndTestSession(target);
    }
    *trickleEnds = true;
}

// A URL step waits for the captures the page before it asked for no longer than its own bound: one still
// not made then (the page's print waits for a page the server holds back) fails and says so, the step goes
// on to its page, and the capture's file is not written when the old page answers after all.
TEST_F(RunnerLive, AUrlStepWaitsForThePageBeforesCapturesWithinItsBound)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());
    const QString path = AppDir() + "out/waits.pdf";
    const QString notMade = "PDF not saved: " + path + ": not made before the next page (" +
        QString::number(kLimitOverALoadMs) + " ms waited)";
    // The page's renderer answers nothing while its print waits: the print is let go as soon as the step
    // has given up on it, from inside the step's own waits.
    QStringList lines;
    QObject logContext;
    SetLogStatusSink(&logContext, [&](const QString &line) {
        lines.push_back(line);
        if (line == notMade)
            ReleaseSlowPage();
    });
    // The print waits for /slow.html, which answers only once the step has given up on the capture: the
    // step's time limit does not release it here.
    site.server().Get("/print-waits.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>Its print waits<script>window.onbeforeprint = () => {"
                        " const x = new XMLHttpRequest(); x.open('GET', '/slow.html', false); x.send(); };"
                        "</script></body></html>",
                        "text/html");
    });
    // Both pages load within the limit; the wait for the capture runs out of it.
    host.stepTimeout = kLimitOverALoadMs;
    host.waitTimer.setOnTimer([this] { WaitTimerTimer(host); });
    host.Commands = {TCommandItem{CmdUrl, Url("/print-waits.html"), 0},
                     TCommandItem{CmdJS, QStringLiteral("void window.external.SaveToPDF('waits.pdf')"), 0},
                     TCommandItem{CmdUrl, Url("/a.html"), 0},
                     TCommandItem{CmdJS, QStringLiteral("fetch('/hit?v=after').then(r => r.status)"), 0}};
    SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
    PostToMainWindow(WM_APP_ADVANCE);
    EXPECT_TRUE(PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); }))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains(notMade)) << lines.join('\n').toStdString();
    EXPECT_EQ(Hits(), std::vector<std::string>{"hit:after"}) << lines.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(lines.join('\n').contains("PDF saved: ")) << lines.join('\n').toStdString();
    SetLogStatusSink(nullptr, {});
    EndTestSession(target);
}

// Interactively (no Quit) a page the browser refuses (a refused connection) fails its step and holds the
// script there, as any failed step does: the browser's error page that loads in its place ends no step and
// writes nothing, no later step runs on it, and an advance from elsewhere moves the script on.
TEST_F(RunnerLive, InteractivelyAPageTheBrowserRefusesHoldsTheScriptAtItsStep)
{
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    LogCapture log;
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());
    const QString refused = "http://127.0.0.1:" + QString::number(testsupport::FreeLoopbackPort()) + "/page.html";
    host.Commands = {TCommandItem{CmdUrl, refused, 0}, TCommandItem{CmdJS, QStringLiteral("document.title"), 0}};
    SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
    QFile::remove(exeDir + "output/text.txt");
    PostToMainWindow(WM_APP_ADVANCE);
    // The error page's load comes after the browser's answer that it refused the page.
    const auto loadAfterRefusal = [&] {
        const qsizetype refusal =
            log.lines.indexOf(QStringLiteral("Advance - navigation failed: net::ERR_CONNECTION_REFUSED"));
        return refusal >= 0 && log.lines.indexOf(QStringLiteral("OnLoadEventFired"), refusal) > refusal;
    };
    ASSERT_TRUE(PumpUntil(loadAfterRefusal)) << log.lines.join('\n').toStdString();
    // Whatever the load and the failure posted has been handled once a message posted now comes.
    bool flushed = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&flushed] { flushed = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(PumpUntil([&] { return flushed && !InsidePumpedWait(); }));
    EXPECT_EQ(host.CommandIndex, 0) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(
        log.lines.contains(QStringLiteral("Advance - Error the page did not load: net::ERR_CONNECTION_REFUSED")))
        << log.lines.join('\n').toStdString();
    EXPECT_FALSE(log.Saw(QStringLiteral("Advance - CallJS="))) << log.lines.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(exeDir + "output/text.txt"));

    PostToMainWindow(WM_APP_ADVANCE);
    EXPECT_TRUE(PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); }))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines.contains(QStringLiteral("Advance - CallJS=document.title")))
        << log.lines.join('\n').toStdString();
    EndTestSession(target);
}
