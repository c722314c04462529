#pragma once

// The program itself for tests that start it: a copy in a folder of its own, and the environment its
// children get.
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/chromium.h"
#include "tests/support/subprocess.h"

#include <QDir>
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

// A copy of the program as FOLDER/quorvel, for tests that lay out the folder's way themselves: the folder
// (and any missing one above it) is made, and given `mode`. The copy's path; empty when it could not be
// made.
inline std::string CopyProgramInto(const std::string &folder, mode_t mode)
{
    const std::string exe = folder + "/quorvel";
    if (!QDir().mkpath(Q(folder)) || ::chmod(folder.c_str(), mode) != 0 ||
        !QFile::copy(QStringLiteral(QUORVEL_EXE), Q(exe)) || ::chmod(exe.c_str(), 0755) != 0)
        return std::string();
    return exe;
}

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

using testsupport::RunToEnd;

// Settings of an unattended run whose browser can never start: a start that got past its folder, its
// settings and its script ends with a line about the browser.
inline const QByteArray kRunWithoutBrowser = "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nAutoStartCDP=1\r\n"
                                             "ChromePath=/nonexistent/chromium\r\n";

} // namespace shelltest
