// The program started while another account holds the local server's port: that account's pages get
// nothing of the program, in the external browser (no bridge call runs, no window.__GV, no LoadEndJS
// with its tags) nor in the embedded one (no access token), and the script still runs to its end. Nor
// does what such a page left in the browser's profile for a later run.
#include "tests/shell/program_origin_util.h"

#include <gtest/gtest.h>

using namespace shelltest;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST_F(ProgramOrigins, ThePortHeldByAnotherAccountGetsNothing)
{
    recorder.server().Get("/go", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("http://127.0.0.1:8080/attack.html");
    });
    ASSERT_TRUE(recorder.Start());

    struct Case {
        const char *name;
        std::string step; // the URL step that leads to the other account's page
    };
    const Case cases[] = {
        {"named_by_a_url_step", "http://127.0.0.1:8080/attack.html"},
        {"reached_by_a_redirect", recorder.url("/go")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearReports();
        TempDir squatterDir{"quorvel-squatter"};
        const std::string ran = squatterDir / "bridge-call-ran";
        Subprocess squatter;
        ASSERT_TRUE(
            testsupport::StartOthersServer(squatter, squatterDir, 8080,
                                           "<html><body>attack<script>window.external.RunProgram('/usr/bin/touch', '" +
                                               ran + "');</script></body></html>"));

        // The script and the embedded browser's start page go their own ways (on a busy machine the embedded
        // browser asks for its page long after the script has ended): the program stays open after its
        // script, the test waits for the page's report and for the embedded browser's request, each for
        // itself, and then ends the program.
        Installed app(Config(c.name, "HomePage=http://127.0.0.1:8080/home.html\r\n", false));
        WriteScript(app,
                    c.step + "\r\nfetch('" + recorder.url("/report") +
                        "?what=' + encodeURIComponent('gv=' + ((window.__GV || {}).tok_secret || 'none') + "
                        "' le=' + (window.__loadEnd || 'none')), {mode: 'no-cors'})\r\n");
        const std::string requestsFile = testsupport::OthersServerOutput(squatterDir);
        {
            ChildEnvironment env;
            env.Set("QT_QPA_PLATFORM", "offscreen");
            Subprocess program;
            std::string error;
            ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
            EXPECT_TRUE(WaitUntil([&] { return !Reports().empty(); })) << app.Log().toStdString();
            EXPECT_TRUE(WaitUntil([&] { return ReadAll(requestsFile).find("/home.html -\n") != std::string::npos; }))
                << "the embedded browser never asked for its home page\n"
                << ReadAll(requestsFile);
            EXPECT_TRUE(program.Stop(testsupport::kPatience)) << "the program did not end on SIGTERM";
        }

        EXPECT_TRUE(
            app.Log().contains(QStringLiteral("ActivateLocalHttpServer Error: cannot listen on 127.0.0.1:8080")))
            << app.Log().toStdString();
        EXPECT_EQ(Reports(), std::vector<std::string>{"gv=none le=none"});
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(ran))) << "the page's bridge call ran";
        EXPECT_TRUE(app.Log().contains(QStringLiteral("OnBindingCalled: origin not allowed: [http://127.0.0.1:8080]")))
            << app.Log().toStdString();
        EXPECT_TRUE(app.Log().contains(
            QStringLiteral("OnLoadEventFired: LoadEndJS loadend.js skipped, it holds a tag; origin not allowed: "
                           "[http://127.0.0.1:8080]")));
        // The embedded browser asked the other account's server for its home page without the token.
        std::istringstream lines(ReadAll(requestsFile));
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line == "listening" || line.ends_with(" -")) << "a request carried the token: " << line;
        squatter.Stop();
    }
}

// A service worker that another account's page registers, during one run in which that account holds
// a port, for the address of a URL step: in a later run, while the program's own server or the user's
// own site listens there, the worker's page would stand in for that address's pages and get the bridge.
// Every page of a session comes from its server, so the later run shows the real page and runs nothing.
TEST_F(ProgramOrigins, AServiceWorkerPlantedInOneRunServesNothingLater)
{
    ASSERT_TRUE(recorder.Start());

    struct Case {
        const char *name;
        int port;
        bool usersSite; // the later run finds the user's own site there, else the program's own server
    };
    const Case cases[] = {
        {"programs_own_server", 8080, false},
        {"users_own_site", FreeLoopbackPort(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearReports();
        const std::string address = "http://127.0.0.1:" + std::to_string(c.port);
        const QByteArray config = Config(std::string("worker-") + c.name);
        TempDir squatterDir{"quorvel-squatter"};
        const std::string ran = squatterDir / "bridge-call-ran";
        // The worker answers every page of its address with its own, which waits until the real server
        // answers there (a request the worker lets through) and then calls the bridge. The script's step
        // waits for the call to be made, not answered: the answer would need the loop the step holds.
        const std::string workerPage = "<html><body>worker page<script>window.__done = (async () => {"
                                       "  for (;;) { try { await fetch('/probe', {cache: 'no-store'}); break; }"
                                       "             catch (e) { await new Promise(r => setTimeout(r, 100)); } }"
                                       "  window.external.RunProgram('/usr/bin/touch', '" +
            ran + "').catch(() => {});})();</script></body></html>";
        WriteFile(squatterDir / "sw.js",
                  QByteArray::fromStdString("self.addEventListener('install', e => self.skipWaiting());"
                                            "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
                                            "self.addEventListener('fetch', e => { if (e.request.mode === 'navigate')"
                                            " e.respondWith(new Response(" +
                                            Quoted(workerPage) + ", {headers: {'Content-Type': 'text/html'}})); });"));
        ::chmod((squatterDir / "sw.js").c_str(), 0644);

        // The first run: the other account holds the port, and its page plants the worker.
        {
            Subprocess squatter;
            ASSERT_TRUE(testsupport::StartOthersServer(
                squatter, squatterDir, c.port,
                "<html><body>plant<script>navigator.serviceWorker.register('/sw.js');</script></body></html>",
                {"/sw.js=" + (squatterDir / "sw.js")}));
            Installed app(config);
            WriteScript(app,
                        address + "/plant.html\r\nnavigator.serviceWorker.ready.then(() => fetch('" +
                            recorder.url("/report") + "?what=planted', {mode: 'no-cors'}))\r\n");
            RunToItsEnd(app);
            ASSERT_TRUE(WaitUntil([&] { return Reports() == std::vector<std::string>{"planted"}; }))
                << "the worker was not planted\n"
                << app.Log().toStdString();
            squatter.Stop();
        }

        // The later run: this account serves the address (the program's own server, or the user's site).
        testsupport::LoopbackHttpServer site;
        site.server().Get(".*", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><body>site page</body></html>", "text/html");
        });
        if (c.usersSite) {
            ASSERT_TRUE(site.Start(c.port));
        }
        Installed app(config);
        WriteScript(app,
                    address + "/page.html\r\n(window.__done || Promise.resolve()).then(() => fetch('" +
                        recorder.url("/report") +
                        "?what=' + encodeURIComponent(document.body.innerText.slice(0, 12)), {mode: 'no-cors'}))"
                        "\r\n");
        RunToItsEnd(app);
        EXPECT_TRUE(WaitUntil([&] { return Reports().size() == 2; })) << app.Log().toStdString();
        const std::vector<std::string> seen = Reports();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[1], "worker page") << "the worker's page stood in for the address";
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(ran))) << "the worker's page ran a program";
    }
}

// What a page of another account's server stored under a local address (IndexedDB, Cache Storage,
// localStorage) in one run is gone when, in a later run, the user's own site serves that address: a page
// there never reads it.
TEST_F(ProgramOrigins, WhatAnotherAccountStoredIsNotReadByTheUsersPageLater)
{
    ASSERT_TRUE(recorder.Start());
    const std::string report = recorder.url("/report");
    // Each script ends by reporting `what` (a JavaScript expression) to the recorder.
    const auto reporting = [&report](const std::string &what) {
        return "fetch('" + report + "?what=' + encodeURIComponent(" + what + "), {mode: 'no-cors'})";
    };
    const std::string openDb = "new Promise((ok, no) => { const r = indexedDB.open('q', 1);"
                               " r.onupgradeneeded = () => r.result.createObjectStore('s');"
                               " r.onsuccess = () => ok(r.result); r.onerror = no; })";
    struct Case {
        const char *name;
        std::string store; // a promise that has stored "planted"
        std::string read;  // a promise of what is stored, "none" for nothing
    };
    const Case cases[] = {
        {"indexeddb",
         openDb +
             ".then(db => new Promise(ok => { const t = db.transaction('s', 'readwrite');"
             " t.objectStore('s').put('planted', 'k'); t.oncomplete = ok; }))",
         openDb +
             ".then(db => new Promise(ok => { const g = db.transaction('s').objectStore('s').get('k');"
             " g.onsuccess = () => ok(g.result || 'none'); }))"},
        {"cache_storage", "caches.open('c').then(c => c.put('/k', new Response('planted')))",
         "caches.open('c').then(c => c.match('/k')).then(r => r ? r.text() : 'none')"},
        {"local_storage", "Promise.resolve(localStorage.setItem('k', 'planted'))",
         "Promise.resolve(localStorage.getItem('k') || 'none')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearReports();
        const int port = FreeLoopbackPort();
        const std::string address = "http://127.0.0.1:" + std::to_string(port);
        const QByteArray config = Config(std::string("stored-") + c.name);

        // The first run: the other account holds the port, and its page stores.
        {
            TempDir squatterDir{"quorvel-squatter"};
            Subprocess squatter;
            ASSERT_TRUE(testsupport::StartOthersServer(squatter, squatterDir, port,
                                                       "<html><body>the other account's page</body></html>"));
            Installed app(config);
            WriteScript(app,
                        address + "/store.html\r\n" + c.store + ".then(() => " + reporting("'stored'") + ", e => " +
                            reporting("'failed ' + e") + ")\r\nsleep 600000\r\n");
            ASSERT_NO_FATAL_FAILURE(RunUntilStored(app, {}, "stored", std::string("stored-") + c.name));
            squatter.Stop();
        }

        // The later run: the user's own site serves the address.
        testsupport::LoopbackHttpServer site;
        site.server().Get(".*", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><body>the user's page</body></html>", "text/html");
        });
        ASSERT_TRUE(site.Start(port));
        Installed app(config);
        WriteScript(app,
                    address + "/read.html\r\n" + c.read + ".then(v => " + reporting("v") + ", e => " +
                        reporting("'failed ' + e") + ")\r\n");
        RunToItsEnd(app);
        EXPECT_TRUE(WaitUntil([&] { return Reports().size() == 2; })) << app.Log().toStdString();
        EXPECT_EQ(Reports(), std::vector<std::string>({"stored", "none"}));
        EXPECT_TRUE(app.Log().contains(QString::fromStdString("Storage of " + address + " cleared")))
            << app.Log().toStdString();
    }
}
