// What a page the program refuses on this machine leaves in the external browser's profile (cookies,
// localStorage, IndexedDB, Cache Storage) never reaches a page the program trusts: not through a cookie
// set as the refused page goes, which every port of its host shares; not when the refused page leads
// itself onto the trusted address; not under a name that leads to this machine.
#include "tests/shell/program_origin_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace shelltest;

namespace {

const std::string kOpenDb = "new Promise((ok, no) => { const r = indexedDB.open('q', 1);"
                            " r.onupgradeneeded = () => r.result.createObjectStore('s');"
                            " r.onsuccess = () => ok(r.result); r.onerror = no; })";

// A promise that has stored "planted" in each kind of storage the page's origin has (Cache Storage only
// where the page is a secure context), and as a cookie of its host.
const std::string kPlantAll = "Promise.all([Promise.resolve(localStorage.setItem('k', 'planted')), " + kOpenDb +
    ".then(db => new Promise(ok => { const t = db.transaction('s', 'readwrite');"
    " t.objectStore('s').put('planted', 'k'); t.oncomplete = ok; })),"
    " (window.caches ? caches.open('c').then(c => c.put('/k', new Response('planted')))"
    " : Promise.resolve()).catch(() => null),"
    " Promise.resolve(document.cookie = 'k=planted; max-age=3600; path=/')])";

// A promise of what the page reads of it: "ls=... idb=... cache=... cookie=...", each "planted", "none",
// or for Cache Storage where the page has none (or may not use it) "absent".
const std::string kReadAll = "Promise.all([localStorage.getItem('k') || 'none', " + kOpenDb +
    ".then(db => new Promise(ok => { const g = db.transaction('s').objectStore('s').get('k');"
    " g.onsuccess = () => ok(g.result || 'none'); })),"
    " (window.caches ? caches.open('c').then(c => c.match('/k')).then(r => r ? r.text() : 'none')"
    " : Promise.reject()).catch(() => 'absent'),"
    " /(^|; )k=planted/.test(document.cookie) ? 'planted' : 'none'])"
    ".then(v => 'ls=' + v[0] + ' idb=' + v[1] + ' cache=' + v[2] + ' cookie=' + v[3])";

// `what` (a JavaScript expression) reported to `report`.
std::string Reporting(const std::string &report, const std::string &what)
{
    return "fetch('" + report + "?what=' + encodeURIComponent(" + what + "), {mode: 'no-cors'})";
}

// LoadEndJS's report of a page the program trusts (a page it refuses does not run it, as it holds a
// tag): its path, its window.__GV token and what it reads.
std::string TrustedPageReport(const std::string &report)
{
    return kReadAll + ".then(v => " +
        Reporting(report, "location.pathname + ' gv=' + ((window.__GV || {}).tok_secret || 'none') + ' ' + v") +
        ");\r\n";
}

// The reports that start with "/": those of trusted pages.
std::vector<std::string> TrustedReports(const std::vector<std::string> &reports)
{
    std::vector<std::string> trusted;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(trusted),
                 [](const std::string &r) { return r.starts_with("/"); });
    return trusted;
}

int Count(const QString &text, const char *what) { return static_cast<int>(text.count(QLatin1String(what))); }

const std::string kUsersPage = "<html><body>the user's page</body></html>";

} // namespace

// A page of another account's server on one port of 127.0.0.1 sets a cookie as it goes (pagehide), when
// the next step leads to the user's own site on another port: cookies belong to the host, so the user's
// page would read it. The refused page is gone before the clear.
TEST_F(ProgramOrigins, ACookieSetAsARefusedPageGoesIsNotReadOnAnotherPort)
{
    ASSERT_TRUE(recorder.Start());
    testsupport::LoopbackHttpServer site;
    site.server().Get(
        ".*", [](const httplib::Request &, httplib::Response &res) { res.set_content(kUsersPage, "text/html"); });
    ASSERT_TRUE(site.Start());
    const int refusedPort = FreeLoopbackPort();
    TempDir squatterDir{"quorvel-squatter"};
    Subprocess squatter;
    ASSERT_TRUE(testsupport::StartOthersServer(
        squatter, squatterDir, refusedPort,
        "<html><body>refused<script>addEventListener('pagehide', () => {"
        " document.cookie = 'k=planted; max-age=3600; path=/'; });</script></body></html>"));

    const std::string users = "http://127.0.0.1:" + std::to_string(site.port());
    Installed app(Config("pagehide-cookie"));
    WriteScript(app,
                users + "/first.html\r\nhttp://127.0.0.1:" + std::to_string(refusedPort) + "/refused.html\r\n" + users +
                    "/read.html\r\n",
                TrustedPageReport(recorder.url("/report")));
    RunToItsEnd(app);
    EXPECT_TRUE(WaitUntil([&] { return Reports().size() >= 2; })) << app.Log().toStdString();
    EXPECT_EQ(Reports(),
              std::vector<std::string>({"/first.html gv=s3cret ls=none idb=none cache=none cookie=none",
                                        "/read.html gv=s3cret ls=none idb=none cache=none cookie=none"}))
        << app.Log().toStdString();
    squatter.Stop();
}

// Another account holds the port of the user's site at first, and its page stores; once the user's site
// serves the port, the page leads itself there (no step between). That page gets neither window.__GV nor
// the bridge, and the next URL step's page reads nothing of what was stored.
TEST_F(ProgramOrigins, ARefusedPageThatLeadsItselfToTheTrustedAddressPassesNothingOn)
{
    ASSERT_TRUE(recorder.Start());
    const std::string report = recorder.url("/report");
    const int port = FreeLoopbackPort();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    TempDir squatterDir{"quorvel-squatter"};
    Subprocess squatter;
    ASSERT_TRUE(testsupport::StartOthersServer(
        squatter, squatterDir, port,
        "<html><body>planting<script>" + kPlantAll + ".then(() => " + Reporting(report, "'planted'") +
            ").then(async () => {"
            "  for (;;) { try { const r = await fetch('/probe', {cache: 'no-store'});"
            "                   if (await r.text() === 'site') break; } catch (e) {}"
            "             await new Promise(r => setTimeout(r, 100)); }"
            "  location.href = '/read.html?self'; });</script></body></html>"));

    Installed app(Config("leads-itself"));
    WriteScript(app, address + "/plant.html\r\nsleep 600000\r\n" + address + "/read.html\r\n",
                TrustedPageReport(report));
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    Subprocess program;
    std::string error;
    ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return Reports() == std::vector<std::string>{"planted"}; })) << app.Log().toStdString();

    squatter.Stop();
    testsupport::LoopbackHttpServer site;
    site.server().Get("/probe",
                      [](const httplib::Request &, httplib::Response &res) { res.set_content("site", "text/plain"); });
    site.server().Get(".*", [report](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>the user's page<script>" + Reporting(report, "'arrived ' + location.search") +
                            "</script></body></html>",
                        "text/html");
    });
    ASSERT_TRUE(site.Start(port));
    // The page that led itself here has loaded, and the program has handled its load: LoadEndJS either
    // reported or was skipped as it was for the refused page before it.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> seen = Reports();
        return std::find(seen.begin(), seen.end(), "arrived ?self") != seen.end() &&
            (!TrustedReports(seen).empty() || Count(app.Log(), "LoadEndJS loadend.js skipped") >= 2);
    })) << app.Log().toStdString();
    EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the run did not end\n" << app.Log().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return !TrustedReports(Reports()).empty(); })) << app.Log().toStdString();
    EXPECT_EQ(TrustedReports(Reports()),
              std::vector<std::string>{"/read.html gv=s3cret ls=none idb=none cache=none cookie=none"})
        << app.Log().toStdString();
    EXPECT_TRUE(app.Log().contains(QString::fromStdString("Page of " + address + " refused")))
        << app.Log().toStdString();
}

// A name that leads to this machine by an /etc/hosts line (here a hosts file of the program's own mount
// namespace): what another account's page stored under it in one run is cleared before the user's own
// site's page there reads anything in a later run.
TEST_F(ProgramOrigins, WhatWasStoredUnderANameOfThisMachineIsClearedToo)
{
    ASSERT_TRUE(recorder.Start());
    const std::string report = recorder.url("/report");
    const std::string name = "quorvel-planted.test";
    WriteFile(browserDir / "hosts",
              QByteArray::fromStdString("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + name + "\n"));
    const auto withHosts = [this](const Installed &app) {
        return std::vector<std::string>{
            "/usr/bin/unshare",  "-m", "--", "/bin/sh", "-c", "mount --bind \"$1\" /etc/hosts && exec \"$0\"", app.exe,
            browserDir / "hosts"};
    };
    const int port = FreeLoopbackPort();
    const std::string address = "http://" + name + ":" + std::to_string(port);
    const QByteArray config = Config("named");

    // The first run: the other account holds the port, and its page stores.
    {
        TempDir squatterDir{"quorvel-squatter"};
        Subprocess squatter;
        ASSERT_TRUE(testsupport::StartOthersServer(
            squatter, squatterDir, port,
            "<html><body>planting<script>" + kPlantAll + ".then(() => " + Reporting(report, "'planted'") + ", e => " +
                Reporting(report, "'failed ' + e") + ");</script></body></html>"));
        Installed app(config);
        WriteScript(app, address + "/plant.html\r\nsleep 600000\r\n", TrustedPageReport(report));
        ASSERT_NO_FATAL_FAILURE(RunUntilStored(app, withHosts(app), "planted", "named"));
        squatter.Stop();
    }

    // The later run: the user's own site serves the port.
    testsupport::LoopbackHttpServer site;
    site.server().Get(
        ".*", [](const httplib::Request &, httplib::Response &res) { res.set_content(kUsersPage, "text/html"); });
    ASSERT_TRUE(site.Start(port));
    Installed app(config);
    WriteScript(app, address + "/read.html\r\n", TrustedPageReport(report));
    RunToItsEnd(app, withHosts(app));
    EXPECT_TRUE(WaitUntil([&] { return Reports().size() == 2; })) << app.Log().toStdString();
    EXPECT_EQ(Reports(),
              std::vector<std::string>({"planted", "/read.html gv=s3cret ls=none idb=none cache=absent cookie=none"}))
        << app.Log().toStdString();
    EXPECT_TRUE(app.Log().contains(QString::fromStdString("Storage of " + address + " cleared")))
        << app.Log().toStdString();
}
