// A run while another account holds the local server's port, then a run in which the program's own
// server listens there: what that account's page left in the embedded browser's profile (a service
// worker, a page fresh in the cache for a year) must not answer for the program's server, so that the
// page never shows up again as one of the program's own, with the bridge and the access token.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/loopback_http.h"
#include "tests/support/others_server.h"
#include "tests/support/subprocess.h"
#include "webserver/local_server.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sys/stat.h>

using namespace shelltest;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

// The other account's page: it tells the recorder that it runs, asks the bridge for the clipboard (once
// the program's LoadEnd.js has given it the page side) and the local server for one of the program's
// files (which it gets only with the token), and may leave a service worker that answers every page of
// the address with this page.
std::string AttackPage(const std::string &recorder, bool worker)
{
    std::string page = "<!doctype html><html><body>attack<script>var recorder = '" + recorder + "';";
    page += "function report(what) {"
            "  fetch(recorder + '/report?what=' + encodeURIComponent(what), {mode: 'no-cors'});"
            "}"
            "report('loaded');"
            "(function ask() {"
            "  if (!window.quorvel) return setTimeout(ask, 50);"
            "  quorvel.readClipboard().then(function () { report('clipboard answered'); });"
            "})();"
            "fetch('/LoadEnd.js').then(function (r) { report('archive ' + r.status); });";
    if (worker)
        page += "navigator.serviceWorker.register('/sw.js')"
                ".then(function () { return navigator.serviceWorker.ready; })"
                ".then(function () { report('worker active'); }, function () { report('worker refused'); });";
    return page + "</script></body></html>";
}

std::string WorkerScript(const std::string &page)
{
    const QByteArray quoted = QJsonDocument(QJsonArray{QString::fromStdString(page)}).toJson(QJsonDocument::Compact);
    return "var page = " + quoted.toStdString() +
        "[0];\n"
        "self.addEventListener('install', function () { self.skipWaiting(); });\n"
        "self.addEventListener('activate', function (e) { e.waitUntil(clients.claim()); });\n"
        "self.addEventListener('fetch', function (e) {\n"
        "  if (e.request.mode === 'navigate')\n"
        "    e.respondWith(new Response(page, {headers: {'Content-Type': 'text/html'}}));\n"
        "});\n";
}

} // namespace

TEST(ProgramEmbeddedOrigins, WhatAnotherAccountPlantedDoesNotAnswerLater)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    // A main window of an earlier test of this program may have left its server on the port.
    if (LocalHttpServerActive())
        DeactivateLocalHttpServer();

    testsupport::LoopbackHttpServer recorder;
    std::mutex reportsMutex;
    std::vector<std::string> reports;
    recorder.server().Get("/report", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(req.get_param_value("what"));
        res.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(recorder.Start());
    const auto reported = [&](const std::string &what) {
        std::lock_guard lock(reportsMutex);
        return std::find(reports.begin(), reports.end(), what) != reports.end();
    };

    struct Case {
        const char *name;
        bool worker; // the page leaves a service worker, besides the cached page
    };
    const Case cases[] = {
        {"service_worker", true},
        {"cached_page", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(reportsMutex);
            reports.clear();
        }
        // Both runs start at the program's own start page, in the same profile.
        Installed app(
            "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nHomePage=http://127.0.0.1:8080/Kzt3rPbx71mWq0h.html\r\n");
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("QT_LOGGING_RULES", "quorvel.http.debug=true");

        // The first run: the other account's server holds the port.
        {
            TempDir squatterDir{"quorvel-squatter"};
            const std::string page = AttackPage(recorder.url(""), c.worker);
            WriteFile(squatterDir / "sw.js", QByteArray::fromStdString(WorkerScript(page)));
            ::chmod((squatterDir / "sw.js").c_str(), 0644);
            Subprocess squatter;
            ASSERT_TRUE(testsupport::StartOthersServer(squatter, squatterDir, 8080, page,
                                                       {"--cache", "/sw.js=" + squatterDir / "sw.js"}));

            Subprocess program;
            std::string error;
            ASSERT_TRUE(program.Start({app.exe}, app.dir / "first-run.txt", &error)) << error;
            EXPECT_TRUE(WaitUntil([&] {
                return reported("loaded") && (!c.worker || reported("worker active") || reported("worker refused"));
            })) << app.Log().toStdString();
            EXPECT_TRUE(program.Stop(testsupport::kPatience)) << "the first run did not end on SIGTERM";
            squatter.Stop();
            EXPECT_TRUE(
                app.Log().contains(QStringLiteral("ActivateLocalHttpServer Error: cannot listen on 127.0.0.1:8080")))
                << app.Log().toStdString();
        }
        {
            std::lock_guard lock(reportsMutex);
            reports.clear();
        }

        // The second run: the program's own server listens there, and serves the start page itself.
        Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start({app.exe}, app.dir / "second-run.txt", &error)) << error;
        EXPECT_TRUE(WaitUntil([&] {
            return ReadFile(app.dir / "second-run.txt").contains("HTTP GET OK File=[\\index.html]");
        })) << ReadFile(app.dir / "second-run.txt").toStdString();
        EXPECT_TRUE(program.Stop(testsupport::kPatience)) << "the second run did not end on SIGTERM";
        std::lock_guard lock(reportsMutex);
        EXPECT_EQ(reports, std::vector<std::string>{}) << "the other account's page ran as the program's own";
    }
}
