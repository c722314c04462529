#pragma once

// The program pointed at the tests' headless Chromium, the other account's server on a port of this
// machine, and a recorder of what the program's pages report: the fixture of the tests of which pages the
// program trusts and what they may read.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"
#include "tests/support/others_server.h"
#include "tests/support/subprocess.h"
#include "webserver/local_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace shelltest {

using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitUntil;

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The headless Chromium of the tests behind a wrapper the program can be pointed at.
inline std::string BrowserWrapper(const TempDir &dir)
{
    const std::string wrapper = dir / "chromium";
    std::string script = "#!/bin/sh\nexec '" + testsupport::HeadlessChromium::Executable() + "'";
    for (const std::string &s : testsupport::HeadlessChromium::CommonSwitches())
        script += " '" + s + "'";
    WriteFile(wrapper, QByteArray::fromStdString(script + " \"$@\"\n"));
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
}

// Runs the installed program offscreen until it ends by itself; through `argv` when given (which then
// names the program itself).
inline void RunToItsEnd(const Installed &app, const std::vector<std::string> &argv = {})
{
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    Subprocess program;
    std::string error;
    ASSERT_TRUE(program.Start(argv.empty() ? std::vector<std::string>{app.exe} : argv, app.dir / "stdout.txt", &error))
        << error;
    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the run did not end\n" << app.Log().toStdString();
    program.Stop();
}

// `text` as a JavaScript string literal (it holds no line break).
inline std::string Quoted(const std::string &text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A port of 127.0.0.1 that nobody holds now.
inline int FreeLoopbackPort()
{
    testsupport::LoopbackHttpServer probe;
    probe.Start();
    return probe.port();
}

// The program pointed at the tests' headless Chromium, and a recorder of what its pages report
// ("/report?what=...").
class ProgramOrigins : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
        // A main window of an earlier test of this program may have left its server on the port.
        if (LocalHttpServerActive())
            DeactivateLocalHttpServer();
        wrapper = BrowserWrapper(browserDir);
        recorder.server().Get("/report", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(req.get_param_value("what"));
            res.set_content("ok", "text/plain");
        });
    }

    std::vector<std::string> Reports()
    {
        std::lock_guard lock(reportsMutex);
        return reports;
    }
    void ClearReports()
    {
        std::lock_guard lock(reportsMutex);
        reports.clear();
    }

    // config.ini of a run with LoadEndJS and the browser profile `profile`, unattended (it ends after its
    // script) unless `quit` is false; `more` goes into [Browser] as it is.
    QByteArray Config(const std::string &profile, const QByteArray &more = QByteArray(), bool quit = true) const
    {
        return "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nShowBrowserWindow=0\r\nAutoStartCDP=1\r\nQuit=" +
            QByteArray(quit ? "1" : "0") + "\r\nTimeout=60000\r\nLoadEndJS=loadend.js\r\n" + more +
            "ChromePath=" + QByteArray::fromStdString(wrapper) +
            "\r\nProfileDir=" + QByteArray::fromStdString(browserDir / ("profile-" + profile)) + "\r\n";
    }

    // The token and the LoadEndJS script that expands it (`loadEnd` after it), and `script` as cmd.txt.
    static void WriteScript(const Installed &app, const std::string &script, const std::string &loadEnd = "")
    {
        WriteFile(app.dir / "token.txt", "tok_secret=s3cret\r\n");
        ::mkdir((app.dir / "include").c_str(), 0755);
        WriteFile(app.dir / "include/loadend.js",
                  QByteArray::fromStdString("window.__loadEnd = '<#tok_secret>';\r\n" + loadEnd));
        WriteFile(app.dir / "cmd.txt", QByteArray::fromStdString(script));
    }

    // Runs the installed program (through `argv` when given, which then names the program itself) until
    // its page has reported `stored` and the browser profile `profile` holds "planted" (the browser writes
    // localStorage out a while after the page set it), then advances it past its pause to its end.
    void RunUntilStored(const Installed &app, const std::vector<std::string> &argv, const std::string &stored,
                        const std::string &profile)
    {
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        Subprocess program;
        std::string error;
        ASSERT_TRUE(
            program.Start(argv.empty() ? std::vector<std::string>{app.exe} : argv, app.dir / "stdout.txt", &error))
            << error;
        ASSERT_TRUE(WaitUntil([&] { return Reports() == std::vector<std::string>{stored}; }))
            << "nothing was stored\n"
            << app.Log().toStdString();
        EXPECT_TRUE(WaitUntil([&] { return ProfileHolds(profile, "planted"); }));
        EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
        int status = -1;
        EXPECT_TRUE(program.WaitExit(&status)) << "the run did not end\n" << app.Log().toStdString();
    }

    // True when a file of the browser profile `profile` (as Config names it) holds `text`.
    bool ProfileHolds(const std::string &profile, const std::string &text) const
    {
        const std::string folder = browserDir / ("profile-" + profile);
        QDirIterator it(QString::fromStdString(folder), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (ReadAll(it.next().toStdString()).find(text) != std::string::npos)
                return true;
        return false;
    }

    TempDir browserDir{"quorvel-origin"};
    std::string wrapper;
    testsupport::LoopbackHttpServer recorder;
    std::mutex reportsMutex;
    std::vector<std::string> reports;
};

} // namespace shelltest
