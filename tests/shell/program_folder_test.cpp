// The program folder of the program itself: where an installed program and one told another folder keep
// their data, the refusal of a folder where another account could plant a link for the program's log,
// and one running instance per folder.
#include "platform/unique_fd.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/loopback_http.h"
#include "tests/support/patience.h"
#include "tests/support/subprocess.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace shelltest;
using testsupport::RunToEnd;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::string Day() { return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString(); }

mode_t FolderModeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QStringList Entries(const std::string &folder)
{
    return QDir(Q(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Runs `argv` as nobody: for what another account plants.
void AsNobody(std::vector<std::string> argv, const std::string &output)
{
    std::vector<std::string> full = kAsNobody;
    full.insert(full.end(), argv.begin(), argv.end());
    ASSERT_EQ(RunToEnd(full, output), 0) << ReadFile(output).toStdString();
}

} // namespace

// Where the data goes for each way of naming the program folder, and that `--post` named the same way
// finds the instance there. Nothing is written beside the executable when the folder is another.
TEST(ProgramHome, DataGoesToTheProgramFolderAndPostFindsIt)
{
    enum class Naming { Installed, Option, Variable, InstalledForAnotherUser };
    struct Case {
        const char *name;
        Naming naming;
        const char *exeFolder;  // under the test's folder
        const char *dataFolder; // likewise
    };
    const Case cases[] = {
        {"installed_in_a_bin_folder", Naming::Installed, "prefix/bin", "xdg/quorvel"},
        {"home_option", Naming::Option, "own", "chosen"},
        {"home_variable", Naming::Variable, "own", "chosen"},
        {"installed_where_the_user_cannot_write", Naming::InstalledForAnotherUser, "opt/quorvel",
         "home/.local/share/quorvel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool nobody = c.naming == Naming::InstalledForAnotherUser;
        ASSERT_TRUE(!nobody || testsupport::RunningAsRoot()) << "the other user's row runs the program as nobody";
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string exeFolder = dir / c.exeFolder;
        const std::string exe = CopyProgramInto(exeFolder, 0755);
        ASSERT_FALSE(exe.empty());
        ASSERT_TRUE(QDir().mkpath(Q(dir / "home")));
        if (nobody) {
            ASSERT_EQ(::chown((dir / "home").c_str(), 65534, 65534), 0);
        }
        const std::string data = dir / c.dataFolder;

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("HOME", (dir / "home").c_str());
        env.Set("XDG_DATA_HOME", c.naming == Naming::Installed ? (dir / "xdg").c_str() : nullptr);
        env.Set("QUORVEL_HOME", c.naming == Naming::Variable ? data.c_str() : nullptr);
        // The embedded browser's sandbox needs what a test's namespace lacks.
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::vector<std::string> start = nobody ? kAsNobody : std::vector<std::string>();
        start.push_back(exe);
        if (c.naming == Naming::Option)
            start.insert(start.end(), {"--home", data});
        std::vector<std::string> post = start;
        post.insert(post.end(), {"--post", "advance"});

        Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start(start, dir / "stdout.txt", &error)) << error;
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(Q(data + "/quorvel.sock")); }))
            << ReadFile(dir / "stdout.txt").toStdString();
        EXPECT_EQ(RunToEnd(post, dir / "post.txt"), 0) << ReadFile(dir / "post.txt").toStdString();

        EXPECT_EQ(FolderModeOf(data), 0700u) << "the folder the program made";
        EXPECT_TRUE(QFileInfo(Q(data + "/log/" + Day() + ".txt")).isFile());
        EXPECT_TRUE(ReadFile(data + "/config.ini").contains("UserAgent=")) << "the settings' write-back";
        EXPECT_TRUE(QFileInfo(Q(data + "/edge_profile")).isDir());
        EXPECT_EQ(Entries(exeFolder), QStringList{QStringLiteral("quorvel")}) << "written beside the executable";
        if (nobody) {
            struct stat st {};
            ASSERT_EQ(::stat(data.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
        }
        EXPECT_TRUE(program.Stop(testsupport::kPatience));
    }
}

// Another account that can write the program folder (or its log folder) plants a link where the
// program writes its log, to a file of its own. The program refuses the folder before it writes
// anything, says why on standard error and ends as a start that failed; the planted file gets nothing.
TEST(ProgramFolderGuard, LinkPlantedByAnotherAccountGetsNothing)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account is nobody";
    enum class Plant { LogFolderLink, DayLogLink };
    struct Case {
        const char *name;
        mode_t folderMode;
        mode_t logMode; // 0: no log folder of the program's
        Plant plant;
    };
    const Case cases[] = {
        {"log_folder_linked_in_a_folder_open_to_all", 0777, 0, Plant::LogFolderLink},
        {"day_log_linked_in_a_log_folder_open_to_all", 0755, 0777, Plant::DayLogLink},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string app = dir / "app";
        const std::string exe = CopyProgramInto(app, 0700);
        ASSERT_FALSE(exe.empty());
        WriteFile(app + "/config.ini",
                  "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nAutoStartCDP=1\r\n"
                  "ChromePath=/nonexistent/chromium\r\n");
        WriteFile(app + "/token.txt", "tok_secret=the token value\r\n");
        for (const char *name : {"config.ini", "token.txt"})
            ::chmod((app + "/" + name).c_str(), 0600);
        if (c.logMode != 0) {
            ASSERT_EQ(::mkdir((app + "/log").c_str(), 0700), 0);
            ::chmod((app + "/log").c_str(), c.logMode);
        }
        ::chmod(app.c_str(), c.folderMode);

        // The other account's own folder, and a file there that it can read.
        const std::string theirs = dir / "theirs";
        const std::string theirFile = theirs + "/" + Day() + ".txt";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        AsNobody({"/bin/sh", "-c", "umask 0; : > '" + theirFile + "'"}, dir / "plant.txt");
        if (c.plant == Plant::LogFolderLink)
            AsNobody({"/bin/ln", "-s", theirs, app + "/log"}, dir / "plant.txt");
        else
            AsNobody({"/bin/ln", "-s", theirFile, app + "/log/" + Day() + ".txt"}, dir / "plant.txt");
        const QStringList before = Entries(app);

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        EXPECT_EQ(RunToEnd({exe}, dir / "stderr.txt"), 3);
        const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
        EXPECT_TRUE(said.contains(QStringLiteral("quorvel: Refused program folder ") + Q(app) + u'/'))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral(" can be changed by other accounts"))) << said.toStdString();
        EXPECT_EQ(ReadFile(theirFile), QByteArray()) << "the planted file received the log";
        EXPECT_EQ(Entries(app), before) << "the program wrote in the refused folder";
    }
}

// The program folder named by --home, QUORVEL_HOME or XDG_DATA_HOME inside a folder that another account
// can change: that account could rename the program folder away while the program runs and put its own
// in its place (its include scripts, an output folder of its own). The start is refused, naming that
// folder; in a sticky folder (as /tmp) an entry of ours is kept from others, and the start goes on.
TEST(ProgramFolderGuard, FolderOnTheWayThatOthersCanChangeIsRefused)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account is nobody";
    enum class Naming { Option, Variable, DataHome };
    enum class Way { NobodysFolder, GroupWritable, WorldWritable, StickyWithOurs, StickyWithTheirs };
    struct Case {
        const char *name;
        Naming naming;
        Way way;
    };
    const Case cases[] = {
        {"home_option_in_a_folder_of_nobody", Naming::Option, Way::NobodysFolder},
        {"home_option_in_a_folder_a_group_may_write", Naming::Option, Way::GroupWritable},
        {"home_option_in_a_folder_open_to_all", Naming::Option, Way::WorldWritable},
        {"home_option_in_a_sticky_folder", Naming::Option, Way::StickyWithOurs},
        {"home_option_under_nobodys_entry_of_a_sticky_folder", Naming::Option, Way::StickyWithTheirs},
        {"home_variable_in_a_folder_of_nobody", Naming::Variable, Way::NobodysFolder},
        {"home_variable_in_a_folder_a_group_may_write", Naming::Variable, Way::GroupWritable},
        {"home_variable_in_a_folder_open_to_all", Naming::Variable, Way::WorldWritable},
        {"home_variable_in_a_sticky_folder", Naming::Variable, Way::StickyWithOurs},
        {"home_variable_under_nobodys_entry_of_a_sticky_folder", Naming::Variable, Way::StickyWithTheirs},
        {"data_home_in_a_folder_of_nobody", Naming::DataHome, Way::NobodysFolder},
        {"data_home_in_a_folder_a_group_may_write", Naming::DataHome, Way::GroupWritable},
        {"data_home_in_a_folder_open_to_all", Naming::DataHome, Way::WorldWritable},
        {"data_home_in_a_sticky_folder", Naming::DataHome, Way::StickyWithOurs},
        {"data_home_under_nobodys_entry_of_a_sticky_folder", Naming::DataHome, Way::StickyWithTheirs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        // An installed copy, so that XDG_DATA_HOME is where its data goes when nothing else is named.
        const std::string exeFolder = dir / "prefix/bin";
        const std::string exe = CopyProgramInto(exeFolder, 0755);
        ASSERT_FALSE(exe.empty());
        ASSERT_TRUE(QDir().mkpath(Q(dir / "home")));

        const std::string way = dir / "way";
        ASSERT_EQ(::mkdir(way.c_str(), 0755), 0);
        std::string base = way;
        std::string culprit = way;
        switch (c.way) {
        case Way::NobodysFolder:
            ASSERT_EQ(::chown(way.c_str(), 65534, 65534), 0);
            break;
        case Way::GroupWritable:
            ASSERT_EQ(::chown(way.c_str(), 0, 100), 0) << "the shared group users";
            ASSERT_EQ(::chmod(way.c_str(), 0775), 0);
            break;
        case Way::WorldWritable:
            ASSERT_EQ(::chmod(way.c_str(), 0777), 0);
            break;
        case Way::StickyWithOurs:
            ASSERT_EQ(::chmod(way.c_str(), 01777), 0);
            culprit.clear();
            break;
        case Way::StickyWithTheirs:
            ASSERT_EQ(::chmod(way.c_str(), 01777), 0);
            base = way + "/theirs";
            culprit = base;
            ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
            ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
            break;
        }
        const std::string data = base + "/quorvel";

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("HOME", (dir / "home").c_str());
        env.Set("XDG_DATA_HOME", c.naming == Naming::DataHome ? base.c_str() : nullptr);
        env.Set("QUORVEL_HOME", c.naming == Naming::Variable ? data.c_str() : nullptr);
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::vector<std::string> start = {exe};
        if (c.naming == Naming::Option)
            start.insert(start.end(), {"--home", data});

        if (culprit.empty()) {
            Subprocess program;
            std::string error;
            ASSERT_TRUE(program.Start(start, dir / "stdout.txt", &error)) << error;
            EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(Q(data + "/quorvel.sock")); }))
                << ReadFile(dir / "stdout.txt").toStdString();
            EXPECT_TRUE(program.Stop(testsupport::kPatience));
            continue;
        }
        EXPECT_EQ(RunToEnd(start, dir / "stderr.txt"), 3);
        const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
        EXPECT_TRUE(said.contains(QStringLiteral("quorvel: Refused program folder ") + Q(data) + QStringLiteral("/: ") +
                                  Q(culprit) + QStringLiteral(" can be changed by other accounts")))
            << said.toStdString();
        EXPECT_FALSE(QFileInfo::exists(Q(data + "/log"))) << "the program wrote in the refused folder";
    }
}

// A second start on the folder of a running instance ends at once with its own status, says so on
// standard error and in the log, starts no browser and leaves output/ alone; `--post` still reaches the
// first, and with --home a second instance runs beside it on a folder of its own.
TEST(ProgramInstances, SecondStartOnOneFolderIsRefusedAnotherFolderRunsBeside)
{
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><p>the first instance's page</p></body></html>", "text/html");
    });
    ASSERT_TRUE(site.Start());

    TestBrowser browser;
    Installed app{QByteArray()};
    // Each start of the browser leaves a line.
    const std::string counting = app.dir / "counting chromium";
    WriteFile(counting,
              QByteArray::fromStdString("#!/bin/sh\necho started >> '" + app.dir / "browsers.txt" + "'\nexec '" +
                                        browser.wrapper + "' \"$@\"\n"));
    ::chmod(counting.c_str(), 0755);
    WriteFile(app.dir / "config.ini",
              browser.Config().replace("ChromePath=" + QByteArray::fromStdString(browser.wrapper),
                                       "ChromePath=" + QByteArray::fromStdString(counting)));
    WriteFile(app.dir / "cmd.txt", QByteArray::fromStdString(site.url("/page.html")) + "\r\nsleep 600000\r\n");
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    Subprocess first;
    std::string error;
    ASSERT_TRUE(first.Start({app.exe}, app.dir / "first.txt", &error)) << error;
    // The page's outputs are written, and nothing more is on its way.
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(app.dir / "output/text.txt").contains("the first instance's page") &&
            Entries(app.dir / "output") == QStringList({QStringLiteral("network.tsv"), QStringLiteral("text.txt")});
    })) << app.Log().toStdString();
    const auto written = [&] {
        return QFileInfo(Q(app.dir / "output/text.txt")).lastModified().toString(Qt::ISODateWithMs) + u' ' +
            QFileInfo(Q(app.dir / "output/network.tsv")).lastModified().toString(Qt::ISODateWithMs);
    };
    const QString before = written();
    const pid_t firstBrowser = browser.Main();
    ASSERT_NE(firstBrowser, 0);

    EXPECT_EQ(RunToEnd({app.exe}, app.dir / "second.txt"), 6);
    const QString line = QStringLiteral("Another instance (pid ") + QString::number(first.pid()) +
        QStringLiteral(") runs on the program folder ") + Q(app.dir.path()) + u'/';
    const QString said = QString::fromUtf8(ReadFile(app.dir / "second.txt"));
    EXPECT_TRUE(said.startsWith(QStringLiteral("quorvel: ") + line)) << said.toStdString();
    EXPECT_EQ(said.count(u'\n'), 1) << said.toStdString();
    EXPECT_TRUE(app.Log().contains(line)) << app.Log().toStdString();
    EXPECT_EQ(Entries(app.dir / "output"), QStringList({QStringLiteral("network.tsv"), QStringLiteral("text.txt")}));
    EXPECT_EQ(written(), before);
    EXPECT_EQ(browser.Main(), firstBrowser);
    EXPECT_EQ(ReadFile(app.dir / "browsers.txt"), "started\n") << "the second start started a browser";
    // The same folder reached through a link is the same folder.
    TempDir links;
    ASSERT_EQ(::symlink(app.dir.path().c_str(), (links / "app").c_str()), 0);
    EXPECT_EQ(RunToEnd({app.exe, "--home", links / "app"}, app.dir / "linked.txt"), 6)
        << ReadFile(app.dir / "linked.txt").toStdString();
    EXPECT_EQ(ReadFile(app.dir / "browsers.txt"), "started\n");
    EXPECT_TRUE(first.Running());

    // The first still takes its messages: the sleep step ends.
    EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0)
        << ReadFile(app.dir / "post.txt").toStdString();

    // Another folder, another instance, beside the first.
    TempDir other;
    WriteFile(other / "config.ini", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n");
    Subprocess beside;
    ASSERT_TRUE(beside.Start({app.exe, "--home", other.path()}, app.dir / "beside.txt", &error)) << error;
    EXPECT_TRUE(WaitUntil([&] { return DayLog(other).contains(QStringLiteral("起動完了")); }))
        << ReadFile(app.dir / "beside.txt").toStdString();
    EXPECT_EQ(RunToEnd({app.exe, "--home", other.path(), "--post", "advance"}, app.dir / "post.txt"), 0);
    EXPECT_TRUE(WaitUntil([&] { return DayLog(other).contains(QStringLiteral("Advance - no CDP session")); }));
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(beside.Stop(testsupport::kPatience));
    EXPECT_TRUE(first.Stop(testsupport::kPatience));
    EXPECT_TRUE(browser.AllGone());
}

// `--post` without an instance to take it says that none runs on the program folder, and names the
// folder: whether no socket was ever made there or an instance that was killed left its socket behind.
TEST(ProgramHome, PostWithoutAnInstanceNamesTheFolder)
{
    struct Case {
        const char *name;
        bool staleSocket;
    };
    for (const Case &c : {Case{"no_socket", false}, Case{"socket_of_a_killed_instance", true}}) {
        SCOPED_TRACE(c.name);
        Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n");
        if (c.staleSocket) {
            const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = app.dir / "quorvel.sock";
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        EXPECT_EQ(RunToEnd({app.exe, "--post", "init-cdp"}, app.dir / "post.txt"), 1);
        const QString said = QString::fromUtf8(ReadFile(app.dir / "post.txt"));
        EXPECT_TRUE(
            said.startsWith(QStringLiteral("quorvel: --post init-cdp: no instance runs on the program folder ") +
                            Q(app.dir.path()) + QStringLiteral("/ ")))
            << said.toStdString();
        EXPECT_EQ(said.count(u'\n'), 1) << said.toStdString();
    }
}

// Without HOME (cron-like or `env -i` starts) the account's home from the password database serves the
// program and everything under it: nothing is made at the root of the file system, and the browser it
// starts sees the same home. An account without one is refused with a line.
namespace {
// `env -i` with the sanitizers' settings kept (a sanitizer build names its suppressions there), and
// nothing else of the environment.
std::vector<std::string> EmptyEnvironment(std::vector<std::string> command)
{
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char *value = std::getenv(name)) {
            argv.push_back(std::string(name) + "=" + value);
        }
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}
} // namespace

TEST(ProgramHome, WithoutHomeTheAccountsHomeServes)
{
    const passwd *account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::string accountHome = account->pw_dir;
    const QString rootDebris = QStringLiteral("/.local/share/Quorvel");
    const bool debrisBefore = QFileInfo::exists(rootDebris);

    Installed app{QByteArray()};
    // A "browser" that says which home it was given, and then fails the start.
    const std::string browser = app.dir / "home-telling browser";
    WriteFile(browser, QByteArray::fromStdString("#!/bin/sh\necho \"$HOME\" > '" + app.dir / "home.txt" + "'\n"));
    ::chmod(browser.c_str(), 0755);
    WriteFile(app.dir / "config.ini",
              QByteArray::fromStdString("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nAutoStartCDP=1\r\n"
                                        "ShowBrowserWindow=0\r\nChromePath=" +
                                        browser + "\r\n"));
    WriteFile(app.dir / "cmd.txt", "https://a.example/\r\n");
    EXPECT_EQ(RunToEnd(EmptyEnvironment({app.exe}), app.dir / "run.txt"), 3)
        << ReadFile(app.dir / "run.txt").toStdString();
    EXPECT_EQ(ReadFile(app.dir / "home.txt"), QByteArray::fromStdString(accountHome + "\n"));
    if (!debrisBefore) {
        EXPECT_FALSE(QFileInfo::exists(rootDebris));
    }

    // An account the password database does not know.
    std::vector<std::string> stranger = EmptyEnvironment({app.exe});
    stranger.insert(stranger.begin(), {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"});
    EXPECT_EQ(RunToEnd(stranger, app.dir / "stranger.txt"), 3);
    EXPECT_EQ(ReadFile(app.dir / "stranger.txt"),
              "quorvel: HOME is not set and the password database names no home folder for uid 54321; set HOME "
              "to the folder that should hold the user's files (exit status 3)\n");
}
