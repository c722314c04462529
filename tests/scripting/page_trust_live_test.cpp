// Which pages of the external browser the program trusts, judged by what was loaded rather than by the
// address it came from, and what a page the program does not trust can cost it: command scripts on
// headless Chromium, with another account's server and files where the case needs one.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "scripting/bridge_dispatcher.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/main_window_hooks.h"
#include "scripting/step_payloads.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/runner_live_fixture.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"
#include "tests/support/others_server.h"
#include "tests/support/patience.h"
#include "tests/support/subprocess.h"

#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The runner as the main window has it: the bridge's rule is also asked as each page's context is made.
class PageTrustLive : public RunnerLive
{
protected:
    void SetUp() override
    {
        RunnerLive::SetUp();
        SetMainWindowHooks({.StepBusy = nullptr,
                            .WaitTimerEnabled = {},
                            .DisableWaitTimer = {},
                            .StepNumber = {},
                            .BridgeContextAllowed = IsBridgeContextAllowed,
                            .NativeHostPayload = HandleNativeHostPayload});
        site.server().Get("/report", [this](const httplib::Request &req, httplib::Response &res) {
            Record(req.get_param_value("what"));
            res.set_content("ok", "text/plain");
        });
        *host.TokenList = {"tok_secret=s3cret"};
        g_GlobalVars.clear();
    }
    void TearDown() override
    {
        SetMainWindowHooks({});
        BridgeHost().AllowedOrigins.clear();
        RunnerLive::TearDown();
    }

    // Runs `steps` as the command list, the origins of its URL steps allowed, in a fresh session, and
    // keeps the session until the page has reported: the report is sent after the last step ended.
    bool Run(const std::vector<TCommandItem> &steps)
    {
        testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
        if (!chrome.running())
            return false;
        const QString target = OpenTestSession(chrome.browserWsUrl());
        host.Commands = steps;
        host.CommandIndex = -1;
        SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
        PostToMainWindow(WM_APP_ADVANCE);
        const bool ended = PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); });
        const bool reported = ended && PumpUntil([&] { return !Hits().empty(); });
        EndTestSession(target);
        return reported;
    }

    // A JavaScript step that calls the bridge and reports what the page got: "ran" or "refused:<why>",
    // and its window.__GV token.
    TCommandItem ReportStep()
    {
        return TCommandItem{
            CmdJS,
            QString::fromStdString(
                "void window.external.SetGlobalVar('k', 'v').then(() => 'ran', e => 'refused:' + e).then(b => "
                "fetch('" +
                site.url("/report") +
                "?what=' + encodeURIComponent(b + ' gv=' + ((window.__GV || {}).tok_secret || "
                "'none')), {mode: 'no-cors'}))"),
            0};
    }

    // A JavaScript step that waits until the site has done `what` (its "/do" route runs it).
    TCommandItem DoStep(std::function<void()> what)
    {
        {
            std::lock_guard lock(doMutex);
            todo = std::move(what);
        }
        return TCommandItem{CmdJS, QString::fromStdString("fetch('" + site.url("/do") + "', {mode: 'no-cors'})"), 0};
    }

    void SetUpDoRoute()
    {
        site.server().Get("/do", [this](const httplib::Request &, httplib::Response &res) {
            std::function<void()> what;
            {
                std::lock_guard lock(doMutex);
                what = std::move(todo);
            }
            if (what)
                what();
            res.set_content("done", "text/plain");
        });
    }

    // A port of this machine that nobody listens on now.
    static int FreePort()
    {
        testsupport::LoopbackHttpServer probe;
        EXPECT_TRUE(probe.Start());
        const int port = probe.port();
        probe.Stop();
        return port;
    }

    std::mutex doMutex;
    std::function<void()> todo;
};

// Every wait for the browser may take the test's own patience for its limit: a wait that ended by its
// limit rather than by its event then fails the test.
class PatientReplyLimit
{
public:
    PatientReplyLimit() { SetCDPReplyLimit(testsupport::kPatience); }
    ~PatientReplyLimit() { SetCDPReplyLimit(std::chrono::milliseconds::zero()); }
    PatientReplyLimit(const PatientReplyLimit &) = delete;
    PatientReplyLimit &operator=(const PatientReplyLimit &) = delete;
};

} // namespace

// A page another account served stays refused when that account leaves the port and this account's own
// server takes it while the page is still shown: it was judged by what served it when it came.
TEST_F(PageTrustLive, APageKeepsWhatItWasWhenThePortChangesHands)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    SetUpDoRoute();
    const int port = FreePort();
    testsupport::TempDir squatterFolder;
    testsupport::Subprocess squatter;
    ASSERT_TRUE(testsupport::StartOthersServer(squatter, squatterFolder, port,
                                               "<html><body>another account's page</body></html>"));
    testsupport::LoopbackHttpServer ours;
    ours.server().Get(".*", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>our page</body></html>", "text/html");
    });
    bool taken = false;
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, QStringLiteral("http://127.0.0.1:%1/page.html").arg(port), 0}, DoStep([&] {
                         squatter.Stop();
                         taken = ours.Start(port);
                     }),
                     ReportStep()}))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(taken) << "this account's server could not take the port";
    EXPECT_EQ(Hits(), std::vector<std::string>{"refused:not allowed gv=none"}) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(g_GlobalVars.empty());
}

// A local file is judged by what was loaded: a path that another account can point elsewhere after the
// page loaded (a link it owns, or a link into its folder) never names a file of the bridge, whatever it
// names when the page calls.
TEST_F(PageTrustLive, AFileChangedAfterItLoadedGetsNothing)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's files belong to nobody";
    SetUpDoRoute();
    const std::string page = "<html><body>a page</body></html>";
    testsupport::TempDir ownFolder;
    ::chmod(ownFolder.path().c_str(), 0755);
    WriteFile(ownFolder / "own.html", page);
    struct Case {
        const char *name;
        bool linkInOthersFolder; // else our own link into the other account's folder
    };
    const Case cases[] = {
        {"another_accounts_link_pointed_at_our_file", true},
        {"our_link_to_a_file_another_account_replaces", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(hitsMutex);
            hits.clear();
        }
        g_GlobalVars.clear();
        testsupport::TempDir othersFolder;
        ASSERT_EQ(::chmod(othersFolder.path().c_str(), 0755), 0);
        WriteFile(othersFolder / "attack.html", page);
        ASSERT_EQ(::chown((othersFolder / "attack.html").c_str(), 65534, 65534), 0);
        const std::string others = othersFolder / "page.html";
        ASSERT_EQ(::symlink((othersFolder / "attack.html").c_str(), others.c_str()), 0);
        ASSERT_EQ(::lchown(others.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(othersFolder.path().c_str(), 65534, 65534), 0);
        std::string shown = others;
        if (!c.linkInOthersFolder) {
            shown = ownFolder / (std::string(c.name) + ".html");
            ASSERT_EQ(::symlink(others.c_str(), shown.c_str()), 0);
        }
        // What the other account does once the page is shown: its name now leads to our own file.
        const auto swap = [&] {
            const std::string fresh = othersFolder / "fresh.html";
            EXPECT_EQ(::symlink((ownFolder / "own.html").c_str(), fresh.c_str()), 0);
            EXPECT_EQ(::lchown(fresh.c_str(), 65534, 65534), 0);
            std::rename(fresh.c_str(), others.c_str());
        };
        LogCapture log;
        EXPECT_TRUE(
            Run({TCommandItem{CmdUrl, QString::fromStdString("file://" + shown), 0}, DoStep(swap), ReportStep()}))
            << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), std::vector<std::string>{"refused:not allowed gv=none"})
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(g_GlobalVars.empty());
    }
}

// Every local file shares one storage: what another account's file stored as the page is gone before
// the user's own file, shown by the next step, can read it with the tokens.
TEST_F(PageTrustLive, WhatAnotherAccountsFileStoredIsClearedBeforeTheUsersFile)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's files belong to nobody";
    testsupport::TempDir ownFolder;
    ::chmod(ownFolder.path().c_str(), 0755);
    WriteFile(ownFolder / "read.html", "<html><body>the user's file</body></html>");
    testsupport::TempDir othersFolder;
    ASSERT_EQ(::chmod(othersFolder.path().c_str(), 0755), 0);
    WriteFile(othersFolder / "plant.html",
              "<html><body>planting<script>localStorage.setItem('k', 'planted');</script></body></html>");
    ASSERT_EQ(::chown((othersFolder / "plant.html").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(othersFolder.path().c_str(), 65534, 65534), 0);
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, QString::fromStdString("file://" + othersFolder / "plant.html"), 0},
                     TCommandItem{CmdUrl, QString::fromStdString("file://" + ownFolder / "read.html"), 0},
                     TCommandItem{CmdJS,
                                  QString::fromStdString(
                                      "void fetch('" + site.url("/report") +
                                      "?what=' + encodeURIComponent((localStorage.getItem('k') || 'none') + ' gv=' + "
                                      "((window.__GV || {}).tok_secret || 'none')), {mode: 'no-cors'})"),
                                  0}}))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(Hits(), std::vector<std::string>{"none gv=s3cret"}) << log.lines.join('\n').toStdString();
}

// A frame of another site inside an allowed page calls the bridge as the page loads: it is refused, and
// the page itself still gets its tokens at the load.
TEST_F(PageTrustLive, ARefusedFramesCallLeavesThePageItsTokens)
{
    testsupport::LoopbackHttpServer other;
    other.server().Get("/frame.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>frame<script>window.external.SetGlobalVar('f', 'x');</script></body></html>",
                        "text/html");
    });
    ASSERT_TRUE(other.Start());
    const std::string frame = other.url("/frame.html");
    site.server().Get("/framed.html", [frame](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>page<iframe src='" + frame + "'></iframe></body></html>", "text/html");
    });
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, Url("/framed.html"), 0}, ReportStep()}))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(Hits(), std::vector<std::string>{"ran gv=s3cret"}) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.Saw("OnBindingCalled: origin not allowed: [" + QString::fromStdString(other.url("/")).chopped(1)))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(g_GlobalVars.count(QStringLiteral("f")), 0u);
}

// An allowed page that calls the bridge while it is still loading gets its answer.
TEST_F(PageTrustLive, ACallMadeBeforeTheLoadIsAnswered)
{
    site.server().Get("/early.html", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>early<script>window.external.GetGlobalVar('k').then(v => fetch('" +
                            site.url("/report") + "?what=answered:' + v));</script></body></html>",
                        "text/html");
    });
    g_GlobalVars[QStringLiteral("k")] = QStringLiteral("v");
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, Url("/early.html"), 0}})) << log.lines.join('\n').toStdString();
    EXPECT_EQ(Hits(), std::vector<std::string>{"answered:v"});
}

// A page that may not use the bridge sends calls and console messages as large as the connection takes:
// each call is answered "not allowed", and neither the log nor Memo1 holds more of them than a short start.
TEST_F(PageTrustLive, ARefusedPageFloodingTheProgramCostsItLittle)
{
    constexpr int kCalls = 4;
    testsupport::LoopbackHttpServer other;
    const std::string report = site.url("/report");
    other.server().Get("/flood.html", [report](const httplib::Request &, httplib::Response &res) {
        // Just under what the connection takes for one message: each reaches the program whole.
        res.set_content("<html><body>flood<script>const big = 'Q'.repeat(8 * 1024 * 1024 - 64 * 1024);"
                        "console.log(big); console.log(big);"
                        "Promise.allSettled(Array.from({length: " +
                            std::to_string(kCalls) +
                            "}, () => window.external.SetGlobalVar('k', big))).then(r => fetch('" + report +
                            "?what=' + r.map(x => x.status + ':' + x.reason).join(','), {mode: 'no-cors'}));"
                            "</script></body></html>",
                        "text/html");
    });
    ASSERT_TRUE(other.Start());
    // The page is reached through a URL step of the allowed site.
    const std::string flood = other.url("/flood.html");
    site.server().Get("/away", [flood](const httplib::Request &, httplib::Response &res) { res.set_redirect(flood); });
    QStringList memo;
    SetCDPMemoSink([&memo](const QString &line) { memo.push_back(line); });
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, Url("/away"), 0}})) << "the calls were not all answered";
    QStringList answers;
    for (int i = 0; i < kCalls; ++i)
        answers << QStringLiteral("rejected:not allowed");
    EXPECT_EQ(Hits(), std::vector<std::string>{answers.join(',').toStdString()});
    SetCDPMemoSink({});

    const QString run(1024, u'Q');
    qsizetype logged = 0;
    for (const QString &line : log.lines) {
        logged += line.size();
        EXPECT_FALSE(line.contains(run)) << line.left(200).toStdString();
    }
    EXPECT_LT(logged, 1 << 20) << "the log took in the page's text";
    EXPECT_FALSE(memo.join('\n').contains(run)) << "Memo1 took in the page's text";
    EXPECT_TRUE(g_GlobalVars.empty());
}

// A page on another account's port that calls the bridge with small requests in a loop: every call is
// answered "not allowed", yet the day's log takes only the first refusals and then a count that names the
// page's origin, and the trace lines of the flood's messages are bounded the same way.
TEST_F(PageTrustLive, ARefusedOriginsSmallCallsCostTheLogABoundedAmount)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    constexpr int kCalls = 20000;
    const int port = FreePort();
    testsupport::TempDir othersFolder;
    testsupport::Subprocess others;
    ASSERT_TRUE(testsupport::StartOthersServer(
        others, othersFolder, port,
        "<html><body>calls<script>Promise.allSettled(Array.from({length: " + std::to_string(kCalls) +
            "}, (_, i) => window.external.GetGlobalVar('k' + (i % 10)))).then(r => fetch('" + site.url("/report") +
            "?what=' + r.filter(x => x.status === 'rejected' && x.reason === 'not allowed').length, "
            "{mode: 'no-cors'}));</script></body></html>"));
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);

    testsupport::TempDir logFolder;
    const QString logPath = QString::fromStdString(logFolder / "log.txt");
    ASSERT_TRUE(OpenLogFile(logPath));
    g_SaveLog = 1;
    LogCapture log;
    const bool ran = Run({TCommandItem{CmdUrl, origin + QStringLiteral("/calls.html"), 0}});
    // The count of what was left out comes at the latest an interval after the last call.
    const QString count = QStringLiteral("origin not allowed: [") + origin + QStringLiteral("] ");
    const bool counted = PumpUntil([&] {
        return std::any_of(log.lines.begin(), log.lines.end(), [&](const QString &line) {
            return line.startsWith(count) && line.endsWith(QStringLiteral(" more calls refused"));
        });
    });
    g_SaveLog = 0;
    CloseLogFile();
    EXPECT_TRUE(ran) << "the calls were not all answered";
    EXPECT_EQ(Hits(), std::vector<std::string>{std::to_string(kCalls)});
    EXPECT_TRUE(counted) << "no line counts the refused calls of " << origin.toStdString();
    const qint64 logged = QFileInfo(logPath).size();
    EXPECT_GT(logged, 0);
    EXPECT_LT(logged, 256 * 1024) << kCalls << " refused calls";
    qsizetype refusals = 0;
    for (const QString &line : log.lines)
        refusals += line.startsWith(QStringLiteral("OnBindingCalled: origin not allowed: [") + origin + u']');
    EXPECT_GE(refusals, 1);
    EXPECT_LE(refusals, kCalls / 100);
    EXPECT_TRUE(g_GlobalVars.empty());
}

// A URL step after a page of another account's server on this machine leaves that page for a blank one
// and clears what it may have stored before the user's page comes: the wait for the blank page ends when
// it has loaded, though the load's own hook runs only after that wait. The reply limit is the test's
// own patience: a wait that ran out its limit instead would fail the test.
TEST_F(PageTrustLive, TheStepAfterARefusedPageWaitsOnlyForTheBlankPage)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    const int port = FreePort();
    testsupport::TempDir othersFolder;
    testsupport::Subprocess others;
    ASSERT_TRUE(
        testsupport::StartOthersServer(others, othersFolder, port, "<html><body>another account's page</body></html>"));
    const PatientReplyLimit patience;
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, QStringLiteral("http://127.0.0.1:%1/page.html").arg(port), 0},
                     TCommandItem{CmdUrl, Url("/a.html"), 0}, ReportStep()}))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(Hits(), std::vector<std::string>{"ran gv=s3cret"}) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.Saw("Leaving the refused page of this machine before its storage is cleared"))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.Saw("OnLoadEventFired: the blank page in place of a refused page; nothing captured"))
        << log.lines.join('\n').toStdString();
    EXPECT_FALSE(log.Saw("The refused page was not gone in time")) << log.lines.join('\n').toStdString();
    others.Stop();
}

// What the user's own pages do every day, on the user's own server: each row's page does its pattern and
// then reports, from the page the step shows, what it has (the bridge, window.__GV, LoadEndJS's token);
// the next URL step's page of the same host is trusted as before. Every wait ends by its event: the reply
// limit is the test's own patience, so a wait that ran out its limit would fail the test, and none logs
// that it did. The page's own service worker is bypassed by the session: the page after it still came
// from the server, and is trusted as such.
TEST_F(PageTrustLive, TheUsersOrdinaryPagesKeepTheBridge)
{
    // Each page moves on one stage when the program is done with it (its load hook's last line on the
    // console) or comes back from the back-forward cache; with no stage left it reports.
    const std::string stages = R"JS(
<script>
window.__stages = window.__stages || [];
function report() {
  window.external.SetGlobalVar('k', 'v').then(() => 'ran', e => 'refused:' + e).then(b =>
    fetch('/report?what=' + encodeURIComponent(b + ' gv=' + ((window.__GV || {}).tok_secret || 'none') +
      ' le=' + (window.__loadEnd || 'none')), {mode: 'no-cors'}));
}
(function () {
  const log = console.log;
  let done = false;
  function next() {
    if (done) return;
    done = true;
    const key = 'stage:' + document.title;
    const stage = Number(sessionStorage.getItem(key) || '0');
    sessionStorage.setItem(key, String(stage + 1));
    (window.__stages[stage] || report)();
  }
  console.log = function (...args) {
    log.apply(console, args);
    if (String(args[0]).startsWith('[After LoadEnd]')) next();
  };
  addEventListener('pageshow', e => { if (e.persisted) { done = false; next(); } });
})();
</script>)JS";
    struct Pattern {
        const char *name;
        std::string body; // the page's own part
        const char *step; // the URL step's path; "" for the pattern's own page
        const char *want; // what the page the step shows reports
    };
    const char *trusted = "ran gv=s3cret le=s3cret";
    const Pattern patterns[] = {
        {"plain_page", "", "", trusted},
        {"about_blank_frame_written_by_the_page",
         "<script>const f = document.body.appendChild(document.createElement('iframe'));"
         "f.contentDocument.write('<p>written</p>'); f.contentDocument.close();"
         "f.contentWindow.eval('1');</script>",
         "", trusted},
        {"srcdoc_frame", "<iframe srcdoc='<p>inline<script>1</script></p>'></iframe>", "", trusted},
        {"javascript_frame", "<iframe src=\"javascript:'<p>made by script</p>'\"></iframe>", "", trusted},
        {"data_frame", "<iframe src='data:text/html,<p>data</p>'></iframe>", "", trusted},
        {"frame_of_a_host_elsewhere", "<iframe src='http://embed.quorvel-test.invalid/frame.html'></iframe>", "",
         trusted},
        {"same_origin_popup", "<script>window.open('/pattern/plain_page');</script>", "", trusted},
        {"push_state_and_hash",
         "<script>window.__stages = [() => { history.pushState({}, '', '/pattern/pushed'); location.hash = 'h';"
         " report(); }];</script>",
         "", trusted},
        {"reload", "<script>window.__stages = [() => location.reload()];</script>", "", trusted},
        {"redirect_within_the_host", "", "/redirect", trusted},
        {"form_post_to_itself", "<script>window.__stages = [() => document.forms[0].submit()];</script>", "", trusted},
        {"back_and_forward",
         "<script>window.__stages = [() => { location.href = '/pattern/back_and_forward?other'; },"
         " () => history.back(), () => history.forward()];</script>",
         "", trusted},
        {"own_service_worker",
         "<script>window.__stages = [() => navigator.serviceWorker.register('/sw.js')"
         ".then(() => navigator.serviceWorker.ready).then(() => location.reload())];</script>",
         "", trusted},
    };
    std::map<std::string, std::string> pages;
    for (const Pattern &p : patterns)
        pages[p.name] = "<html><head><title>" + std::string(p.name) + "</title></head><body>" + p.name +
            "<form method='post' action='/pattern/" + p.name + "'><input name='x' value='1'></form>" + stages + p.body +
            "</body></html>";
    const auto servePattern = [pages](const httplib::Request &req, httplib::Response &res) {
        const auto page = pages.find(req.matches[1].str());
        if (page == pages.end()) {
            res.status = 404;
            return;
        }
        res.set_content(page->second, "text/html");
    };
    site.server().Get(R"(/pattern/(\w+))", servePattern);
    site.server().Post(R"(/pattern/(\w+))", servePattern);
    site.server().Get(
        "/redirect", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/pattern/plain_page"); });
    site.server().Get("/sw.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("self.addEventListener('install', () => self.skipWaiting());"
                        "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
                        "self.addEventListener('fetch', e => e.respondWith(fetch(e.request)));",
                        "text/javascript");
    });
    host.loadEndJS = QStringLiteral("loadend.js");
    WriteFile(dir / "include/loadend.js", "window.__loadEnd = '<#tok_secret>';\n");
    const PatientReplyLimit patience;
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    // One run of pages, as a command script would show them one after the other.
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());
    for (const Pattern &p : patterns) {
        SCOPED_TRACE(p.name);
        LogCapture log;
        const QString step = *p.step ? Url(p.step) : Url("/pattern/" + std::string(p.name));
        EXPECT_TRUE(RunCommands({TCommandItem{CmdUrl, step, 0}})) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return !Hits().empty(); })) << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), std::vector<std::string>{p.want}) << log.lines.join('\n').toStdString();
        // The next page of the host, after whatever the pattern left open.
        EXPECT_TRUE(RunCommands({TCommandItem{CmdUrl, Url("/a.html"), 0}, ReportStep()}))
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return !Hits().empty(); })) << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), std::vector<std::string>{"ran gv=s3cret"}) << log.lines.join('\n').toStdString();
        const QString all = log.lines.join('\n');
        EXPECT_FALSE(all.contains("not gone in time")) << all.toStdString();
        EXPECT_FALSE(all.contains(" within ")) << all.toStdString();
    }
    EndTestSession(target);
}
