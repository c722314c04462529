#pragma once

// The program itself for tests that start it: a copy in a folder of its own, and the environment its
// children get.
#include "tests/shell/shell_test_util.h"
#include "tests/support/chromium.h"
#include "tests/support/subprocess.h"

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace shelltest {

using namespace std::chrono_literals;

// Sets environment variables for the children started while it lives; restores them afterwards.
class ChildEnvironment
{
public:
    void Set(const char *name, const char *value)
    {
        Remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ChildEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    void Remember(const char *name)
    {
        const char *old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A copy of the program in a fresh folder that others may enter, with the given config.ini.
struct Installed {
    testsupport::TempDir dir;
    std::string exe;

    explicit Installed(const QByteArray &config)
    {
        ::chmod(dir.path().c_str(), 0755);
        exe = dir / "quorvel";
        QFile::copy(QStringLiteral(QUORVEL_EXE), Q(exe));
        ::chmod(exe.c_str(), 0755);
        WriteFile(dir / "config.ini", config);
    }

    QString Log() const { return DayLog(dir); }
    bool WaitForLog(const QString &text, std::chrono::milliseconds timeout = testsupport::kPatience) const
    {
        return testsupport::WaitUntil([&] { return Log().contains(text); }, timeout, 50ms);
    }
};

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
        return testsupport::WaitUntil([&] { return Left().empty(); }, testsupport::kPatience, 50ms);
    }

private:
    pid_t group_ = 0;
};

using testsupport::RunToEnd;

} // namespace shelltest
