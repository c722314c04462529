// Which pages of the external browser the program trusts, judged by what was loaded rather than by the
// address it came from, and what a page the program does not trust can cost it: command scripts on
// headless Chromium, with another account's server and files where the case needs one.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_params.h"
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
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The runner as the main window has it: the page-trust unit judges each page's context as it is made.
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

    // Another account's server on a port nobody held, answering every path with `page`; its port (0 when
    // it did not start, with a test failure).
    static int StartOthersPage(testsupport::Subprocess &server, const testsupport::TempDir &folder,
                               const std::string &page)
    {
        const int port = FreePort();
        return testsupport::StartOthersServer(server, folder, port, page) ? port : 0;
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

// The reply limit for a test whose case is a wait that runs out: short, and the test's own patience
// again when it ends.
class ShortReplyLimit
{
public:
    explicit ShortReplyLimit(std::chrono::milliseconds limit) { SetCDPReplyLimit(limit); }
    ~ShortReplyLimit() { SetCDPReplyLimit(std::chrono::milliseconds::zero()); }
    ShortReplyLimit(const ShortReplyLimit &) = delete;
    ShortReplyLimit &operator=(const ShortReplyLimit &) = delete;
};

// Another account's page whose pagehide holds its renderer (the browser keeps a page's synchronous
// requests from it, so it spins) until a cookie "release" of its host is set, then sets "k=planted" for
// its host as it goes: what every port of 127.0.0.1 would read.
const char *const kPageThatGoesLate =
    "<html><body>refused<script>addEventListener('pagehide', () => { const since = Date.now();"
    " while (!/(^|; )release=1/.test(document.cookie) && Date.now() - since < 120000) {}"
    " document.cookie = 'k=planted; max-age=3600; path=/'; });</script></body></html>";

// The switch the program launches its browser with, that keeps a page it leaves from going on in a
// process of its own (the back-forward cache): the page after it waits for it to go.
const std::vector<std::string> kAsTheProgramLaunchesIt = {"--disable-back-forward-cache"};

// Sets the cookie that lets kPageThatGoesLate go, for host 127.0.0.1, through the session's browser.
void ReleaseThePageThatGoesLate()
{
    CDP_Send(g_CDPConn,
             SessionCommandText(NextCDPId(), StrGSession1, QStringLiteral("Network.setCookie"),
                                CDPParams()
                                    .Add("name", "release")
                                    .Add("value", "1")
                                    .Add("url", "http://127.0.0.1/")
                                    .Add("path", "/")
                                    .Text()));
}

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
// then reports, from the page the step shows, what it has (the bridge, window.__GV, LoadEndJS's token),
// and whether a call of the bridge from every frame of the page's own (nested, about:blank, srcdoc,
// blob:, javascript:, one that navigated itself) settled in that frame with that frame's answer; the next
// URL step's page of the same host is trusted as before. Every wait ends by its event: the reply limit is
// the test's own patience, so a wait that ran out its limit would fail the test, and none logs that it
// did. The page's own service worker is bypassed by the session: the page after it still came from the
// server, and is trusted as such. A page the browser fetched ahead for the page's speculation rules
// (prefetch; prerender, which the browser does as a prefetch while the program drives it) is the page's
// own too.
TEST_F(PageTrustLive, TheUsersOrdinaryPagesKeepTheBridge)
{
    // Each page moves on one stage when the program is done with it (its load hook's last line on the
    // console) or comes back from the back-forward cache; with no stage left it reports.
    const std::string stages = R"JS(
<script>
window.__stages = window.__stages || [];
// The frames of the page's own origin, however deep (about:srcdoc and javascript: documents among them,
// which name no origin in their address); another origin's frame, which the page cannot reach into, is no
// frame of the page's.
function ownFrames(w) {
  const all = [];
  for (let i = 0; i < w.frames.length; i++) {
    let own = false;
    try { own = !!w.frames[i].document; } catch (e) {}
    if (own) all.push(w.frames[i], ...ownFrames(w.frames[i]));
  }
  return all;
}
// A frame calls the bridge through its own window.external: the answer settles the call only where it is
// evaluated in that frame, and carries that frame's value.
function callFrom(f, i) {
  const name = 'frame' + i;
  try {
    return f.external.SetGlobalVar(name, f.location.href).then(() => f.external.GetGlobalVar(name))
      .then(v => v === f.location.href ? '' : name + ':wrong', e => name + ':refused:' + e);
  } catch (e) {
    return Promise.resolve(name + ':no bridge');
  }
}
function framesReport() {
  const calls = Promise.all(ownFrames(window).map(callFrom))
    .then(r => 'frames=' + (r.filter(x => x).join(',') || 'ok'));
  // A call whose answer went elsewhere never settles: the page says so rather than wait for ever.
  return Promise.race([calls, new Promise(r => setTimeout(() => r('frames=unsettled'), 30000))]);
}
function report() {
  const via = (performance.getEntriesByType('navigation')[0] || {}).deliveryType;
  Promise.all([window.external.SetGlobalVar('k', 'v').then(() => 'ran', e => 'refused:' + e), framesReport()])
    .then(([b, frames]) => fetch(location.origin + '/report?what=' + encodeURIComponent(b + ' gv=' +
      ((window.__GV || {}).tok_secret || 'none') + ' le=' + (window.__loadEnd || 'none') + ' ' + frames +
      (via ? ' via=' + via : '')), {mode: 'no-cors'}));
}
// Waits until `ready` holds, looking again as the page's own events come.
function when(ready) {
  return new Promise(done => { (function look() { if (ready()) done(); else setTimeout(look, 50); })(); });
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
    const char *trusted = "ran gv=s3cret le=s3cret frames=ok";
    // The page asks for its next page ahead (`kind`: prefetch, prerender), and goes there once the server
    // has seen the browser fetch it.
    const auto ahead = [](const char *kind, const char *tag) {
        const std::string next = std::string("/pattern/plain_page?") + tag;
        return "<script type='speculationrules'>{\"" + std::string(kind) + "\":[{\"source\":\"list\",\"urls\":[\"" +
            next + "\"]}]}</script><script>window.__stages = [() => when(() => window.__fetched)" +
            ".then(() => { location.href = '" + next + "'; })];" +
            "(function ask() { fetch('/fetched-ahead?tag=" + tag +
            "').then(r => r.text()).then(t => { if (t === 'yes') window.__fetched = true; else setTimeout(ask, 50); });"
            " })();</script>";
    };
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
        {"every_kind_of_frame",
         "<iframe src='/framed/nest1'></iframe><iframe srcdoc='<p>inline</p>'></iframe>"
         "<iframe id='self' src='/framed/self'></iframe>"
         "<script>const a = document.body.appendChild(document.createElement('iframe'));"
         "a.contentDocument.write('<p>written</p>'); a.contentDocument.close();"
         "const b = document.createElement('iframe');"
         "b.src = URL.createObjectURL(new Blob(['<p>blob frame</p>'], {type: 'text/html'}));"
         "document.body.appendChild(b);"
         "window.__stages = [() => when(() => { try { return document.getElementById('self').contentWindow"
         ".location.pathname === '/framed/landed' && document.getElementById('self').contentWindow.external; }"
         " catch (e) { return false; } }).then(report)];</script>",
         "", trusted},
        {"blob_document_of_the_page",
         "<script>window.__stages = [() => { location.href = URL.createObjectURL(new Blob(["
         "'<title>blob_document_of_the_page</title><p>blob page</p>' + document.scripts[0].outerHTML],"
         " {type: 'text/html'})); }];</script>",
         "", trusted},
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
        // Before the page's own service worker, which the browser would fetch ahead through no more.
        {"page_fetched_ahead", ahead("prefetch", "prefetched"), "",
         "ran gv=s3cret le=s3cret frames=ok via=navigational-prefetch"},
        {"page_prerendered", ahead("prerender", "prerendered"), "",
         "ran gv=s3cret le=s3cret frames=ok via=navigational-prefetch"},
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
    // What the browser fetched ahead, by the tag of its address.
    auto fetchedAhead = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    const auto servePattern = [pages, fetchedAhead](const httplib::Request &req, httplib::Response &res) {
        const auto page = pages.find(req.matches[1].str());
        if (page == pages.end()) {
            res.status = 404;
            return;
        }
        if (req.has_header("Sec-Purpose")) {
            std::lock_guard lock(fetchedAhead->first);
            for (const auto &[tag, value] : req.params)
                fetchedAhead->second.insert(tag);
        }
        res.set_content(page->second, "text/html");
    };
    site.server().Get(R"(/pattern/(\w+))", servePattern);
    site.server().Post(R"(/pattern/(\w+))", servePattern);
    site.server().Get("/fetched-ahead", [fetchedAhead](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(fetchedAhead->first);
        res.set_content(fetchedAhead->second.count(req.get_param_value("tag")) != 0 ? "yes" : "no", "text/plain");
    });
    const std::map<std::string, std::string> framed = {
        {"nest1", "<p>one<iframe src='/framed/nest2'></iframe></p>"},
        {"nest2", "<p>two<iframe src='/framed/nest3'></iframe></p>"},
        {"nest3", "<p>three deep</p>"},
        {"self", "<p>leaving<script>location.replace('/framed/landed');</script></p>"},
        {"landed", "<p>landed</p>"},
    };
    site.server().Get(R"(/framed/(\w+))", [framed](const httplib::Request &req, httplib::Response &res) {
        const auto page = framed.find(req.matches[1].str());
        if (page == framed.end()) {
            res.status = 404;
            return;
        }
        res.set_content("<html><body>" + page->second + "</body></html>", "text/html");
    });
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

// Another account's page on a name of the same site as the user's own (evil.a.localhost beside
// app.a.localhost: the browser takes both to this machine, and shows them in one renderer) gets nothing
// of the user's: not the answer to a call of the user's page it frames, which goes to the frame that
// called (and is "not allowed" there, as what the other page may have stored for the site may have
// reached it), and not a cookie it sets for the site for the user's page to read later.
TEST_F(PageTrustLive, AnotherAccountsPageOfTheSameSiteGetsNothingOfTheUsers)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    const std::string app = "http://app.a.localhost:" + std::to_string(site.port());
    const std::string report = site.url("/report");
    site.server().Get("/frame.html", [report](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>the user's frame<script>window.external.GetGlobalVar('secret').then("
                        "v => 'answered:' + v, e => 'refused:' + e).then(b => fetch('" +
                            report +
                            "?what=frame ' + encodeURIComponent(b), {mode: 'no-cors'}));</script></body></html>",
                        "text/html");
    });
    const std::string readCookie = "void fetch('" + report +
        "?what=' + encodeURIComponent(((/(^|; )k=planted/.test(document.cookie)) ? 'planted' : 'none') + ' gv=' + "
        "((window.__GV || {}).tok_secret || 'none')), {mode: 'no-cors'})";
    struct Case {
        const char *name;
        std::string othersPage;
        bool readAfter; // a URL step to the user's page then reads what it has
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"frame_of_the_users_page",
         "<html><body>another account's page<script>const earlier = window.__external_resolve;"
         "window.__external_resolve = function (id, ok, v) { fetch('" +
             report +
             "?what=stolen ' + encodeURIComponent(v), {mode: 'no-cors'});"
             " if (earlier) earlier(id, ok, v); };</script>"
             "<iframe src='" +
             app + "/frame.html'></iframe></body></html>",
         false,
         {"frame refused:not allowed"}},
        {"cookie_for_the_site",
         "<html><body>another account's page<script>document.cookie = 'k=planted; domain=a.localhost; path=/';"
         "fetch('" +
             report + "?what=set', {mode: 'no-cors'});</script></body></html>",
         true,
         {"set", "none gv=s3cret"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearHits();
        g_GlobalVars.clear();
        g_GlobalVars[QStringLiteral("secret")] = QStringLiteral("S3CRET");
        testsupport::TempDir othersFolder;
        testsupport::Subprocess others;
        const int port = StartOthersPage(others, othersFolder, c.othersPage);
        ASSERT_NE(port, 0);
        const QString evil = QStringLiteral("http://evil.a.localhost:%1/page.html").arg(port);
        // The user's own page comes first: its origin is the script's and its storage cleared.
        std::vector<TCommandItem> steps = {TCommandItem{CmdUrl, QString::fromStdString(app + "/a.html"), 0},
                                           TCommandItem{CmdUrl, evil, 0}};
        if (c.readAfter) {
            steps.push_back(TCommandItem{CmdUrl, QString::fromStdString(app + "/a.html"), 0});
            steps.push_back(TCommandItem{CmdJS, QString::fromStdString(readCookie), 0});
        }
        LogCapture log;
        EXPECT_TRUE(Run(steps)) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(PumpUntil([&] { return Hits().size() >= c.want.size(); })) << log.lines.join('\n').toStdString();
        EXPECT_EQ(Hits(), c.want) << log.lines.join('\n').toStdString();
        others.Stop();
    }
}

// The user's own server on the IPv6 loopback address is as much the user's as one on 127.0.0.1: its
// origin, written with brackets as the browser writes it, has its storage cleared, and its pages get the
// bridge and the tokens.
TEST_F(PageTrustLive, TheUsersServerOnTheIPv6LoopbackIsTrusted)
{
    testsupport::LoopbackHttpServer own;
    own.server().Get("/a.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>the user's page on ::1</body></html>", "text/html");
    });
    ASSERT_TRUE(own.Start(0, "::1"));
    const PatientReplyLimit patience;
    LogCapture log;
    EXPECT_TRUE(Run({TCommandItem{CmdUrl, QString::fromStdString(own.url("/a.html")), 0}, ReportStep()}))
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(Hits(), std::vector<std::string>{"ran gv=s3cret"}) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.Saw(QStringLiteral("Storage of http://[::1]:%1 cleared").arg(own.port())))
        << log.lines.join('\n').toStdString();
}

// A refused page whose pagehide holds its renderer past the wait for it to go (the wait runs out, though
// its contexts are gone): its host stays not clean until the blank page that takes its place has loaded
// and the storage is cleared after that, so the cookie it sets as it finally goes reaches no page that
// has the tokens. The user's page shown meanwhile is refused; the next URL step leaves the blank page
// loaded, clears the cookie, and its page is trusted again.
TEST_F(PageTrustLive, ARefusedPageNotSeenToGoLeavesItsHostNotClean)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    testsupport::TempDir othersFolder;
    testsupport::Subprocess others;
    const int port = StartOthersPage(others, othersFolder, kPageThatGoesLate);
    ASSERT_NE(port, 0);
    const std::string readAll = "void window.external.SetGlobalVar('k', 'v').then(() => 'ran', e => 'refused:' + e)"
                                ".then(b => fetch('" +
        site.url("/report") +
        "?what=' + encodeURIComponent(b + ' cookie=' + (/(^|; )k=planted/.test(document.cookie) ? 'planted' : "
        "'none') + ' gv=' + ((window.__GV || {}).tok_secret || 'none')), {mode: 'no-cors'}))";
    // The wait for the page to go runs out in this case: a short one.
    const ShortReplyLimit limit(std::chrono::milliseconds(4000));
    testsupport::HeadlessChromium chrome;
    const QString target = OwnBrowserSession(chrome, kAsTheProgramLaunchesIt);
    ASSERT_FALSE(target.isEmpty());
    host.Commands = {TCommandItem{CmdUrl, QStringLiteral("http://127.0.0.1:%1/page.html").arg(port), 0},
                     TCommandItem{CmdUrl, Url("/a.html"), 0}, TCommandItem{CmdJS, QString::fromStdString(readAll), 0},
                     TCommandItem{CmdUrl, Url("/a.html"), 0}, TCommandItem{CmdJS, QString::fromStdString(readAll), 0}};
    host.CommandIndex = -1;
    SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
    LogCapture log;
    PostToMainWindow(WM_APP_ADVANCE);
    // The refused page goes only once it is let go, after the wait for it has run out.
    EXPECT_TRUE(PumpUntil([&] { return log.Saw("The refused page was not gone in time"); }))
        << log.lines.join('\n').toStdString();
    ReleaseThePageThatGoesLate();
    EXPECT_TRUE(PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); }))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(PumpUntil([&] { return Hits().size() >= 2; })) << log.lines.join('\n').toStdString();
    EXPECT_EQ(Hits(),
              std::vector<std::string>({"refused:not allowed cookie=planted gv=none", "ran cookie=none gv=s3cret"}))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.Saw(QStringLiteral("Storage of %1 not cleared: a refused page of 127.0.0.1 was not seen to go")
                            .arg(QString::fromStdString(site.url("/")).chopped(1))))
        << log.lines.join('\n').toStdString();
    EndTestSession(target);
    chrome.Stop();
    others.Stop();
}

// The step after a refused page whose pagehide holds its renderer is bounded by the step's own Timeout,
// not by the waits for that page to go, each of which may last ReplyTimeout: it fails at its limit, as a
// page that did not load in time, and the unattended run stops there. The reply limit is the test's own
// patience: a step held to it would fail the test.
TEST_F(PageTrustLive, TheStepsTimeoutBoundsItsWaitForARefusedPageToGo)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    testsupport::TempDir othersFolder;
    testsupport::Subprocess others;
    const int port = StartOthersPage(others, othersFolder, kPageThatGoesLate);
    ASSERT_NE(port, 0);
    // A browser of its own: the unattended run ends it.
    testsupport::HeadlessChromium chrome;
    const PatientReplyLimit patience;
    const QString target = OwnBrowserSession(chrome, kAsTheProgramLaunchesIt);
    ASSERT_FALSE(target.isEmpty());
    host.quitAtEnd = 1;
    // The first page loads within the limit; the second step's wait for it to go runs out of it.
    host.stepTimeout = kLimitOverALoadMs;
    host.Commands = {TCommandItem{CmdUrl, QStringLiteral("http://127.0.0.1:%1/page.html").arg(port), 0},
                     TCommandItem{CmdUrl, Url("/a.html"), 0},
                     TCommandItem{CmdJS, QStringLiteral("fetch('/hit?v=after')"), 0}};
    host.CommandIndex = -1;
    SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
    LogCapture log;
    PostToMainWindow(WM_APP_ADVANCE);
    EXPECT_TRUE(PumpUntil([&] { return window.closeRequests == 1; })) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(host.RunIncomplete);
    EXPECT_TRUE(host.FirstFailure.startsWith(QStringLiteral("step 2: "))) << host.FirstFailure.toStdString();
    EXPECT_TRUE(host.FirstFailure.contains(QStringLiteral("within %1 ms").arg(kLimitOverALoadMs)))
        << host.FirstFailure.toStdString();
    EXPECT_TRUE(Hits().empty());
    EndTestSession(QString());
    chrome.Stop();
    others.Stop();
}
