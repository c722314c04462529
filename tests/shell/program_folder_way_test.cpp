// Every folder and start file the program uses is judged where it leads, along its whole resolved path,
// as the program folder is: a link to the user's own folder inside a folder of another account's would
// let that account swap in its own scripts, outputs or profiles while the program runs. `--post` judges
// its folder the same way and talks only to a listener of its own account.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace shelltest;
using testsupport::RunToEnd;
using testsupport::TempDir;

namespace {

constexpr uid_t kNobody = 65534;

QStringList EntriesOf(const std::string &folder)
{
    return QDir(Q(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A listener on a Unix socket in a process of its own, running as `uid`: it answers each connection
// with `answer` once the sender's line has come, or holds it unanswered when `answer` is empty. Killed
// with the test (or its thread).
class ForkedListener
{
public:
    ForkedListener(const ForkedListener &) = delete;
    ForkedListener &operator=(const ForkedListener &) = delete;
    ForkedListener() = default;
    ~ForkedListener()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool Start(const std::string &path, uid_t uid, const std::string &answer)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test program has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
                ::_exit(1);
            [[maybe_unused]] const ssize_t said = ::write(ready[1], "x", 1);
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0)
                    continue;
                char line[128];
                [[maybe_unused]] const ssize_t got = ::read(client, line, sizeof line);
                if (answer.empty())
                    continue; // held open, never answered
                [[maybe_unused]] const ssize_t sent = ::write(client, answer.data(), answer.size());
                ::close(client);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const bool up = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        return up;
    }

private:
    pid_t pid_ = -1;
};

} // namespace

// include/, output/, log/, downloads/, the profiles, cmd.txt, token.txt or config.ini as a link to the
// user's own private folder (or file there) inside a folder of another account's, and [Browser]
// ProfileDir there: the start ends with 3, naming the folder on the way, before anything is read from
// or written through the link.
TEST(ProgramFolderGuard, WhatIsLinkedIntoAnotherAccountsFolderIsRefused)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account is nobody";
    enum class Kind { Folder, File, ProfileSetting };
    struct Case {
        const char *name;
        const char *entry;
        Kind kind;
    };
    const Case cases[] = {
        {"include_folder", "include", Kind::Folder},
        {"output_folder", "output", Kind::Folder},
        {"log_folder", "log", Kind::Folder},
        {"downloads_folder", "downloads", Kind::Folder},
        {"profiles_folder", "edge_profile", Kind::Folder},
        {"command_script", "cmd.txt", Kind::File},
        {"tokens", "token.txt", Kind::File},
        {"settings", "config.ini", Kind::File},
        {"profile_folder_setting", "profile", Kind::ProfileSetting},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string app = dir / "app";
        const std::string exe = CopyProgramInto(app, 0700);
        ASSERT_FALSE(exe.empty());
        // The other account's folder, and the user's own private folder in it.
        const std::string theirs = dir / "theirs";
        const std::string mine = theirs + "/mine";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
        const std::string target = mine + "/" + c.entry;

        QByteArray config = kRunWithoutBrowser;
        if (c.kind == Kind::ProfileSetting)
            config += "ProfileDir=" + QByteArray::fromStdString(target) + "\r\n";
        const std::string configPath = std::string(c.entry) == "config.ini" ? target : app + "/config.ini";
        WriteFile(configPath, config);
        WriteFile(std::string(c.entry) == "cmd.txt" ? target : app + "/cmd.txt", "https://a.example/\r\n");
        if (c.kind == Kind::File) {
            if (std::string(c.entry) == "token.txt")
                WriteFile(target, "tok_a=the token\r\n");
            ::chmod(target.c_str(), 0600);
            ASSERT_EQ(::symlink(target.c_str(), (app + "/" + c.entry).c_str()), 0);
        } else if (c.kind == Kind::Folder) {
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
            ASSERT_EQ(::symlink(target.c_str(), (app + "/" + c.entry).c_str()), 0);
        }
        ::chmod((app + "/config.ini").c_str(), 0600);
        const QStringList before = EntriesOf(mine);

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        EXPECT_EQ(RunToEnd({exe}, dir / "stderr.txt"), 3);
        const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
        const QString culprit = Q(theirs) +
            QStringLiteral(" can be changed by other accounts (owner uid 65534, mode "
                           "0755) (on the way to ") +
            Q(c.kind == Kind::ProfileSetting ? target : app + "/" + c.entry) + u')';
        if (c.kind == Kind::ProfileSetting) {
            EXPECT_TRUE(said.contains(QStringLiteral("quorvel: Refused profile folder: ") + culprit))
                << said.toStdString();
        } else {
            EXPECT_TRUE(said.startsWith(QStringLiteral("quorvel: Refused program folder ") + Q(app) +
                                        QStringLiteral("/: ") + culprit))
                << said.toStdString();
            EXPECT_EQ(EntriesOf(mine), before) << "written through the link";
        }
    }
}

// A group counts as the user's own private group only when no other account has it: an account whose
// primary group it is (useradd -g) is in it without being listed as a member, and may change a folder on
// the way that the group may write. Shown with a password database of the test's own, bound over the
// system's in a mount namespace of the program's.
TEST(ProgramFolderGuard, GroupThatIsAnotherAccountsPrimaryIsNotPrivate)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the bind mount over the password database needs root";
    for (const bool another : {true, false}) {
        SCOPED_TRACE(another ? "root_group_is_another_accounts_primary" : "root_group_is_roots_alone");
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        // A folder on the way that root's group may write.
        const std::string shared = dir / "shared";
        ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
        ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
        ::chmod(shared.c_str(), 0775);
        const std::string app = shared + "/app";
        const std::string exe = CopyProgramInto(app, 0700);
        ASSERT_FALSE(exe.empty());
        WriteFile(app + "/config.ini", kRunWithoutBrowser);
        ::chmod((app + "/config.ini").c_str(), 0600);
        WriteFile(app + "/cmd.txt", "https://a.example/\r\n");
        QByteArray passwd = ReadFile("/etc/passwd");
        ASSERT_FALSE(passwd.isEmpty());
        if (another)
            passwd += "intruder:x:4242:0:in root's group as its primary:/nonexistent:/usr/sbin/nologin\n";
        WriteFile(dir / "passwd", passwd);
        ::chmod((dir / "passwd").c_str(), 0644);

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        EXPECT_EQ(RunToEnd({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount --bind '" + dir / "passwd" + "' /etc/passwd && exec '" + exe + "'"},
                           dir / "stderr.txt"),
                  3);
        const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
        const QString refusal = QStringLiteral("quorvel: Refused program folder ") + Q(app) + QStringLiteral("/: ") +
            Q(shared) + QStringLiteral(" can be changed by other accounts (owner uid 0, mode 0775)");
        if (another) {
            EXPECT_TRUE(said.startsWith(refusal)) << said.toStdString();
            EXPECT_FALSE(QFileInfo::exists(Q(app + "/log")));
        } else {
            // The start went on, to the browser that cannot start.
            EXPECT_FALSE(said.contains(QStringLiteral("Refused program folder"))) << said.toStdString();
            EXPECT_TRUE(QFileInfo::exists(Q(app + "/log")));
        }
    }
}

// `quorvel --post` hands its message only to a program of its own account in a folder that only that
// account can change, shows what the listener answered with its control characters escaped, and waits
// for the answer within its own bound, not one that the folder's config.ini names.
TEST(ProgramPostGuard, PostTrustsOnlyItsOwnFolderAndListener)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account is nobody";
    enum class Setup { AnotherAccountsFolder, AnotherAccountsListener, EscapesInTheAnswer, SilentListener };
    struct Case {
        const char *name;
        Setup setup;
        const char *said; // what the line says after "quorvel --post advance: ", with DIR for the test's folder
    };
    const Case cases[] = {
        {"folder_of_another_account", Setup::AnotherAccountsFolder,
         "Refused program folder DIR/theirs/: DIR/theirs can be changed by other accounts (owner uid 65534"},
        {"listener_of_another_account", Setup::AnotherAccountsListener,
         "the program listening on DIR/app/quorvel.sock runs as uid 65534, not as this account; nothing was sent"},
        {"escape_sequences_in_the_answer", Setup::EscapesInTheAnswer, "error: \\x1b]0;owned\\x07\\x1b[2Jgone \\x5c"},
        {"silent_listener_under_a_long_limit_in_the_settings", Setup::SilentListener,
         "no answer from DIR/app/quorvel.sock"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string theirs = dir / "theirs";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
        const std::string app = dir / "app";
        const std::string exe = CopyProgramInto(app, 0700);
        ASSERT_FALSE(exe.empty());
        // A limit that a folder's settings might name: far beyond any test's patience.
        WriteFile(app + "/config.ini", "[Browser]\r\nReplyTimeout=2000000000\r\n");
        WriteFile(theirs + "/config.ini", "[Browser]\r\nReplyTimeout=2000000000\r\n");

        ForkedListener listener;
        std::string home = app;
        switch (c.setup) {
        case Setup::AnotherAccountsFolder:
            home = theirs;
            ASSERT_TRUE(listener.Start(theirs + "/quorvel.sock", kNobody, "ok\n"));
            break;
        case Setup::AnotherAccountsListener:
            // Bound by nobody in its own folder, then put where the user's program would listen.
            ASSERT_TRUE(listener.Start(theirs + "/quorvel.sock", kNobody, "ok\n"));
            ASSERT_EQ(::rename((theirs + "/quorvel.sock").c_str(), (app + "/quorvel.sock").c_str()), 0);
            break;
        case Setup::EscapesInTheAnswer:
            ASSERT_TRUE(listener.Start(app + "/quorvel.sock", 0, "error: \x1b]0;owned\x07\x1b[2Jgone \\\n"));
            break;
        case Setup::SilentListener:
            ASSERT_TRUE(listener.Start(app + "/quorvel.sock", 0, std::string()));
            break;
        }

        EXPECT_EQ(RunToEnd({exe, "--home", home, "--post", "advance"}, dir / "post.txt"), 1);
        const QByteArray said = ReadFile(dir / "post.txt");
        QString want = QStringLiteral("quorvel: --post advance: ") + QString::fromUtf8(c.said);
        want.replace(QStringLiteral("DIR"), Q(dir.path()));
        EXPECT_TRUE(QString::fromUtf8(said).startsWith(want)) << said.toStdString();
        EXPECT_FALSE(said.contains('\x1b')) << "an escape sequence reached the terminal";
    }
}
