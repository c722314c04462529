// The program started while another account holds the local server's port: that account's pages get
// nothing of the program, in the external browser (no bridge call runs, no window.__GV, no LoadEndJS
// with its tags) nor in the embedded one (no access token), and the run still ends.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"
#include "webserver/local_server.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

using namespace shelltest;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The headless Chromium of the tests behind a wrapper the program can be pointed at.
std::string BrowserWrapper(const TempDir &dir)
{
    const std::string wrapper = dir / "chromium";
    std::string script = "#!/bin/sh\nexec '" + testsupport::HeadlessChromium::Executable() + "'";
    for (const std::string &s : testsupport::HeadlessChromium::CommonSwitches())
        script += " '" + s + "'";
    WriteFile(wrapper, QByteArray::fromStdString(script + " \"$@\"\n"));
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
}

} // namespace

TEST(ProgramOrigins, ThePortHeldByAnotherAccountGetsNothing)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    // A main window of an earlier test of this program may have left its server on the port.
    if (LocalHttpServerActive())
        DeactivateLocalHttpServer();
    TempDir browserDir{"quorvel-origin"};
    const std::string wrapper = BrowserWrapper(browserDir);

    // What the pages of the external browser report, by the script's own line after the page.
    testsupport::LoopbackHttpServer recorder;
    std::mutex reportsMutex;
    std::vector<std::string> reports;
    recorder.server().Get("/report", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(reportsMutex);
        reports.push_back("gv=" + req.get_param_value("gv") + " le=" + req.get_param_value("le"));
        res.set_content("ok", "text/plain");
    });
    recorder.server().Get("/go", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("http://127.0.0.1:8080/attack.html");
    });
    // Answers once the embedded browser has asked the other account's server for its home page: the script
    // waits for it, so that the run does not end before (the embedded browser starts later than the script
    // on a busy machine).
    std::mutex squatterMutex;
    std::string squatterRequests;
    recorder.server().Get("/home-asked", [&](const httplib::Request &, httplib::Response &res) {
        const std::string path = [&] {
            std::lock_guard lock(squatterMutex);
            return squatterRequests;
        }();
        const bool asked = WaitUntil([&] { return ReadAll(path).find("/home.html -\n") != std::string::npos; });
        res.set_content(asked ? "asked" : "not asked", "text/plain");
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
        {
            std::lock_guard lock(reportsMutex);
            reports.clear();
        }
        TempDir squatterDir{"quorvel-squatter"};
        ::chmod(squatterDir.path().c_str(), 0755);
        {
            std::lock_guard lock(squatterMutex);
            squatterRequests = squatterDir / "requests.txt";
        }
        const std::string ran = squatterDir / "bridge-call-ran";
        WriteFile(squatterDir / "attack.html",
                  QByteArray::fromStdString("<html><body>attack<script>window.external.RunProgram('/usr/bin/touch', '" +
                                            ran + "');</script></body></html>"));
        ::chmod((squatterDir / "attack.html").c_str(), 0644);
        Subprocess squatter;
        std::string error;
        ASSERT_TRUE(squatter.Start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    PORT_SQUATTER_PATH, "8080", squatterDir / "attack.html"},
                                   squatterDir / "requests.txt", &error))
            << error;
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(squatterDir / "requests.txt").starts_with("listening\n"); }));

        Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nShowBrowserWindow=0\r\nAutoStartCDP=1\r\nQuit=1\r\n"
                      "Timeout=60000\r\nLoadEndJS=loadend.js\r\nHomePage=http://127.0.0.1:8080/home.html\r\n"
                      "ChromePath=" +
                      QByteArray::fromStdString(wrapper) + "\r\nProfileDir=" +
                      QByteArray::fromStdString(browserDir / (std::string("profile-") + c.name)) + "\r\n");
        WriteFile(app.dir / "token.txt", "tok_secret=s3cret\r\n");
        ::mkdir((app.dir / "include").c_str(), 0755);
        WriteFile(app.dir / "include/loadend.js", "window.__loadEnd = '<#tok_secret>';\r\n");
        WriteFile(app.dir / "cmd.txt",
                  QByteArray::fromStdString(c.step + "\r\nfetch('" + recorder.url("/home-asked") +
                                            "', {mode: 'no-cors'})\r\nfetch('" + recorder.url("/report") +
                                            "?gv=' + ((window.__GV || {}).tok_secret || 'none') + '&le=' + "
                                            "(window.__loadEnd || 'none'), {mode: 'no-cors'})\r\n"));
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        Subprocess program;
        ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
        int status = -1;
        EXPECT_TRUE(program.WaitExit(&status)) << "the run did not end\n" << app.Log().toStdString();
        program.Stop();

        EXPECT_TRUE(
            app.Log().contains(QStringLiteral("ActivateLocalHttpServer Error: cannot listen on 127.0.0.1:8080")))
            << app.Log().toStdString();
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard lock(reportsMutex);
            return !reports.empty();
        })) << app.Log().toStdString();
        {
            std::lock_guard lock(reportsMutex);
            EXPECT_EQ(reports, std::vector<std::string>{"gv=none le=none"});
        }
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(ran))) << "the page's bridge call ran";
        EXPECT_TRUE(app.Log().contains(QStringLiteral("OnBindingCalled: origin not allowed: [http://127.0.0.1:8080]")))
            << app.Log().toStdString();
        EXPECT_TRUE(app.Log().contains(
            QStringLiteral("OnLoadEventFired: LoadEndJS loadend.js skipped, it holds a tag; origin not allowed: "
                           "[http://127.0.0.1:8080]")));
        // The embedded browser asked the other account's server for its home page, without the token.
        const std::string requests = ReadAll(squatterDir / "requests.txt");
        EXPECT_NE(requests.find("/home.html -\n"), std::string::npos) << requests;
        std::istringstream lines(requests);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line == "listening" || line.ends_with(" -")) << "a request carried the token: " << line;
        squatter.Stop();
    }
}
