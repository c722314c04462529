// The external browser's temporary folder: in its profile when the socket Chromium makes there fits a
// socket's address, else a folder of its own in the system's temporary folder; and what the browser left
// goes once it has ended, never while the profile's lock names a browser that runs.
#include "cdp/browser_temp_folder.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString Q(const std::string &text) { return QString::fromStdString(text); }

std::string HostName()
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// The number of a process that has ended and been reaped.
pid_t EndedPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// What a browser leaves in its profile when it did not end in order: its socket's folder in `temp` and
// the three links, the lock naming `lock`.
void LeaveBrowserTraces(const std::string &profile, const std::string &temp, const std::string &lock)
{
    const std::string socketFolder = temp + "/org.chromium.Chromium.Ab12Cd";
    ASSERT_EQ(::mkdir(socketFolder.c_str(), 0700), 0);
    QFile socket(Q(socketFolder + "/SingletonSocket"));
    ASSERT_TRUE(socket.open(QIODevice::WriteOnly));
    ASSERT_EQ(::symlink((socketFolder + "/SingletonSocket").c_str(), (profile + "/SingletonSocket").c_str()), 0);
    ASSERT_EQ(::symlink("2214070691681244296", (profile + "/SingletonCookie").c_str()), 0);
    if (!lock.empty()) {
        ASSERT_EQ(::symlink(lock.c_str(), (profile + "/SingletonLock").c_str()), 0);
    }
}

} // namespace

TEST(BrowserTempFolder, WhatTheBrowserLeftGoesUnlessTheProfileIsHeld)
{
    struct Case {
        const char *name;
        std::string lock; // the lock's target; empty: no lock
        bool cleared;
    };
    const Case cases[] = {
        {"no_lock", "", true},
        {"lock_of_a_browser_that_ended", HostName() + "-" + std::to_string(EndedPid()), true},
        // Another browser took the profile after ours had gone: its socket and links stay.
        {"lock_of_a_running_browser", HostName() + "-" + std::to_string(::getpid()), false},
        {"lock_of_another_machine", "elsewhere.example-" + std::to_string(EndedPid()), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("quorvel-browser-temp");
        const std::string profile = dir / "profile";
        ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
        const BrowserTempFolder folder = BrowserTempFolder::For(Q(profile));
        ASSERT_EQ(folder.Path(), Q(profile + "/tmp"));
        struct stat info;
        ASSERT_EQ(::lstat((profile + "/tmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        LeaveBrowserTraces(profile, profile + "/tmp", c.lock);

        folder.ClearAfterBrowser();
        EXPECT_EQ(QFileInfo::exists(Q(profile + "/tmp")), !c.cleared);
        for (const char *link : {"SingletonSocket", "SingletonCookie"})
            EXPECT_EQ(QFileInfo(Q(profile + "/" + link)).isSymLink(), !c.cleared) << link;
        EXPECT_EQ(QFileInfo(Q(profile + "/SingletonLock")).isSymLink(), !c.lock.empty() && !c.cleared);
        EXPECT_TRUE(QFileInfo::exists(Q(profile))) << "the profile itself stays";
    }
}

TEST(BrowserTempFolder, AProfileTooDeepForTheSocketGetsAFolderOfItsOwn)
{
    testsupport::TempDir dir("quorvel-browser-temp");
    testsupport::TempDir systemTemp("quorvel-system-tmp");
    const char *before = std::getenv("TMPDIR");
    const std::string kept = before ? before : "";
    ::setenv("TMPDIR", systemTemp.path().c_str(), 1);
    struct Case {
        const char *name;
        size_t pathLength; // of the profile's "tmp"
        bool inProfile;
    };
    const Case cases[] = {
        {"just_fits", static_cast<size_t>(kBrowserTempPathMax), true},
        {"one_too_long", static_cast<size_t>(kBrowserTempPathMax) + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir / "p";
        ASSERT_LT(base.size() + 5, c.pathLength);
        const std::string profile = base + std::string(c.pathLength - base.size() - 4, 'p');
        ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
        ASSERT_EQ((profile + "/tmp").size(), c.pathLength);
        const BrowserTempFolder folder = BrowserTempFolder::For(Q(profile));
        const QString path = folder.Path();
        if (c.inProfile) {
            EXPECT_EQ(path, Q(profile + "/tmp"));
        } else {
            EXPECT_TRUE(path.startsWith(Q(systemTemp.path() + "/quorvel-browser-"))) << path.toStdString();
            EXPECT_FALSE(QFileInfo::exists(Q(profile + "/tmp")));
        }
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        LeaveBrowserTraces(profile, QFile::encodeName(path).toStdString(), "");
        folder.ClearAfterBrowser();
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_FALSE(QFileInfo(Q(profile + "/SingletonSocket")).isSymLink());
    }
    EXPECT_TRUE(QDir(Q(systemTemp.path())).isEmpty());
    if (before)
        ::setenv("TMPDIR", kept.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
