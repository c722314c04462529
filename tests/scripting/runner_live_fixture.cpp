/*
 * Prepares each runner test and clears up after it. SetUp points the program's folder at a
 * temporary one, wires the host's two timers to the runner's handlers, hands the grid to the
 * network monitor and starts a site whose handlers record hits for the test to compare. The
 * handlers run on the server's threads, so hits and slowReleased are reached only under hitsMutex.
 */
#include "tests/scripting/runner_live_fixture.h"

#include "cdp/network_grid.h"
#include "platform/app_folders.h"
#include "tests/support/patience.h"

#include <QDir>
#include <QFile>

#include <fstream>

// A file that cannot be opened gives the same empty array as an empty one.
QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// return; a failed open goes unreported.
void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

void RunnerLive::SetUp()
{
    // The closing slash matters: callers append file names directly.
    exeDir = QString::fromStdString(dir.path()) + "/";
    SetAppFolders(exeDir);
    QDir().mkpath(exeDir + "include");
    host.runnerTimer.setOnTimer([this] { RunnerTimerTimer(host); });
    host.waitTimer.setOnTimer([this] {
        WaitTimerTimer(host);
        // Released only after the timeout has been handled, so the late page cannot end the step
        // first.
        ReleaseSlowPage();
    });
    grid.SetColCount(kNetGridColumns);
    SetNetworkGrid(&grid);
    ResetNetworkGrid(&grid);

    auto &srv = site.server();
    srv.Get("/a.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><head><title>A</title></head><body>First page</body></html>", "text/html");
    });
    srv.Get("/b.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><head><link rel=stylesheet href=\"/b.css\"></head>"
                        "<body>Second page<br>line two</body></html>",
                        "text/html");
    });
    srv.Get("/b.css",
            [](const httplib::Request &, httplib::Response &res) { res.set_content("body{color:black}", "text/css"); });
    srv.Get("/slow.html", [this](const httplib::Request &, httplib::Response &res) {
        std::unique_lock lock(hitsMutex);
        // slowReleased is not reset, so after one release later requests in that test are answered
        // at once.
        slowEnd.wait_for(lock, testsupport::kPatience, [this] { return slowReleased; });
        res.set_content("<html><body>late</body></html>", "text/html");
    });
    srv.Get("/hit", [this](const httplib::Request &req, httplib::Response &res) {
        Record("hit:" + req.get_param_value("v"));
        res.set_content("ok", "text/plain");
    });
    srv.Get("/inc", [this](const httplib::Request &req, httplib::Response &res) {
        Record("inc:" + req.get_param_value("who"));
        res.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(site.Start());
}

void RunnerLive::TearDown()
{
    // The grid dies with the fixture, so the global pointer to it is cleared first.
    SetNetworkGrid(nullptr);
    // Before the stop, as a handler may still be waiting, for up to kPatience.
    ReleaseSlowPage();
    site.Stop();
}

QString RunnerLive::OwnBrowserSession(testsupport::HeadlessChromium &chrome, const std::vector<std::string> &extra)
{
    std::string error;
    if (!chrome.Start(&error, extra)) {
        // ASSERT macros need a void function, so the failure is recorded here and callers check
        // for an empty id.
        ADD_FAILURE() << error;
        return QString();
    }
    const QString target = OpenTestSession(chrome.browserWsUrl());
    if (target.isEmpty())
        ADD_FAILURE() << "no session on a page of the test's own browser";
    return target;
}
