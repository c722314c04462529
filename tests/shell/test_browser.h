#pragma once

// The external browser of a test that runs the main window or the program: a wrapper script that adds
// the tests' switches to Debian's Chromium (or stands in for it), and a profile folder of its own.
#include "tests/shell/shell_test_util.h"
#include "tests/support/chromium.h"
#include "tests/support/subprocess.h"

#include <QByteArray>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace shelltest {

// The external browser of one test: a wrapper that adds the tests' switches, and a profile folder.
// Whatever the test's outcome, its end kills every process that still carries the profile.
struct TestBrowser {
    testsupport::TempDir dir{"quorvel-session end"};
    std::string wrapper = dir / "run chromium";
    std::string profile = dir / "profile";
    int port = testsupport::FreeLoopbackPort();

    // `body` replaces the browser (a program that never answers on its pipe).
    explicit TestBrowser(const std::string &body = std::string())
    {
        std::string script = "#!/bin/sh\n";
        if (body.empty()) {
            script += "exec '" + testsupport::HeadlessChromium::Executable() + "'";
            for (const std::string &s : testsupport::HeadlessChromium::CommonSwitches())
                script += " '" + s + "'";
            script += " \"$@\"\n";
        } else {
            script += body + "\n";
        }
        WriteFile(wrapper, QByteArray::fromStdString(script));
        ::chmod(wrapper.c_str(), 0755);
    }
    ~TestBrowser()
    {
        for (pid_t pid : Left()) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
        }
    }

    QByteArray Config(const QByteArray &more = QByteArray()) const
    {
        return "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nShowBrowserWindow=0\r\nAutoStartCDP=1\r\nChromePath=" +
            QByteArray::fromStdString(wrapper) + "\r\nProfileDir=" + QByteArray::fromStdString(profile) +
            "\r\nPort=" + QByteArray::number(port) + "\r\n" + more;
    }

    // The browser's own process (its command line names the profile and the pipe, and no process type);
    // 0 when none runs.
    pid_t Main() const
    {
        for (pid_t pid : testsupport::ProcessesMentioning("--user-data-dir=" + profile)) {
            const std::string cmdline = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find("--remote-debugging-pipe") != std::string::npos &&
                cmdline.find("--type=") == std::string::npos)
                return pid;
        }
        return 0;
    }
    // Every process of the browser: those that name its profile, and the members of its group.
    std::vector<pid_t> Left() const
    {
        std::vector<pid_t> left = testsupport::ProcessesMentioning("--user-data-dir=" + profile);
        for (pid_t pid : testsupport::ProcessesMentioning(wrapper))
            left.push_back(pid);
        if (group_ > 0)
            for (pid_t pid : testsupport::ProcessGroupMembers(group_))
                left.push_back(pid);
        return left;
    }
    // Remembers the browser's process group (its main process leads it).
    void NoteGroup() { group_ = Main(); }

    bool AllGone() const
    {
        return testsupport::WaitUntil([&] { return Left().empty(); }, testsupport::kPatience,
                                      std::chrono::milliseconds(50));
    }

private:
    pid_t group_ = 0;
};

} // namespace shelltest
