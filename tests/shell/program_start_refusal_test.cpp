// Starts that cannot be made to work end at once with status 3 and a line that names what is wrong: a
// program folder that cannot be made, written or locked, a home that does not exist, too few files the
// process may open. Nothing else is taken in their place, and nothing runs on unseen.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace shelltest;
using testsupport::RunToEnd;
using testsupport::TempDir;

namespace {

std::vector<std::string> InMountNamespace(const std::string &script)
{
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
}

} // namespace

// Each way a start's folder or home cannot serve: the start ends with 3 and its line, whether it is an
// unattended run or not, instead of running for ever without a folder, a log or a control socket, or in
// a folder of its own choosing.
TEST(ProgramStartRefusal, UnusableFolderOrHomeEndsTheStartAtOnce)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the read-only mount and the account without a home need root";
    enum class Setup {
        ReadOnlyProgramFolder,
        HomeOptionOnAFile,
        HomeOptionBelowAFile,
        HomeOptionOnProcSelf,
        LockFileIsAFolder,
        HomeVariableMissing,
        AccountWithoutHome
    };
    struct Case {
        const char *name;
        Setup setup;
        const char *said; // what the line says after "quorvel: ", with APP for the program's folder
    };
    const Case cases[] = {
        {"read_only_program_folder_with_the_users_set_up", Setup::ReadOnlyProgramFolder,
         "Cannot use the program folder APP/: it cannot be written (Read-only file system)"},
        {"home_option_on_a_file", Setup::HomeOptionOnAFile,
         "Cannot use the program folder APP/afile/: Cannot create folder \"APP/afile/\". Not a directory"},
        {"home_option_below_a_file", Setup::HomeOptionBelowAFile,
         "Cannot use the program folder APP/afile/below/: Cannot create folder \"APP/afile/below\"."},
        {"home_option_on_proc_self", Setup::HomeOptionOnProcSelf,
         "Cannot use the program folder /proc/self/: it cannot be written ("},
        {"lock_file_is_a_folder", Setup::LockFileIsAFolder,
         "Cannot use the program folder APP/: its lock cannot be taken: Cannot create file \"APP/quorvel.lock\"."},
        {"home_variable_names_no_folder", Setup::HomeVariableMissing,
         "the home folder APP/../no home (HOME) cannot be used: No such file or directory"},
        {"account_without_a_home", Setup::AccountWithoutHome,
         "the home folder /nonexistent (the password database's home folder for uid 65534) cannot be used: No "
         "such file or directory"},
    };
    for (const Case &c : cases) {
        for (const bool unattended : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (unattended ? " unattended" : " interactive"));
            TempDir dir;
            ::chmod(dir.path().c_str(), 0755);
            const std::string app = dir / "app";
            const std::string exe = CopyProgramInto(app, 0755);
            ASSERT_FALSE(exe.empty());
            WriteFile(app + "/config.ini",
                      unattended ? kRunWithoutBrowser : QByteArray("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n"));
            WriteFile(app + "/cmd.txt", "https://a.example/\r\n");
            ::chmod((app + "/config.ini").c_str(), 0600);
            WriteFile(app + "/afile", "a file");
            ASSERT_TRUE(QDir().mkpath(Q(dir / "home")));

            ChildEnvironment env;
            env.Set("QT_QPA_PLATFORM", "offscreen");
            env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
            env.Set("HOME", (dir / "home").c_str());
            // Where a start that took another folder would have gone.
            env.Set("XDG_DATA_HOME", (dir / "xdg").c_str());
            std::vector<std::string> start = {exe};
            switch (c.setup) {
            case Setup::ReadOnlyProgramFolder:
                start = InMountNamespace("mount --bind '" + app + "' '" + app + "' && mount -o remount,bind,ro '" +
                                         app + "' '" + app + "' && exec '" + exe + "'");
                break;
            case Setup::HomeOptionOnAFile:
                start.insert(start.end(), {"--home", app + "/afile"});
                break;
            case Setup::HomeOptionBelowAFile:
                start.insert(start.end(), {"--home", app + "/afile/below"});
                break;
            case Setup::HomeOptionOnProcSelf:
                start.insert(start.end(), {"--home", "/proc/self"});
                break;
            case Setup::LockFileIsAFolder:
                ASSERT_EQ(::mkdir((app + "/quorvel.lock").c_str(), 0700), 0);
                break;
            case Setup::HomeVariableMissing:
                // Not /nonexistent itself: a program that took it would make it, as root, at the root.
                env.Set("HOME", (app + "/../no home").c_str());
                break;
            case Setup::AccountWithoutHome:
                ASSERT_FALSE(QFileInfo::exists(QStringLiteral("/nonexistent"))) << "nobody's home is to be missing";
                env.Set("HOME", nullptr);
                // The program folder is the account's own, so that only its home can be wrong.
                ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown((app + "/config.ini").c_str(), 65534, 65534), 0);
                start = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", exe};
                break;
            }
            const QStringList before = QDir(Q(app)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

            EXPECT_EQ(RunToEnd(start, dir / "stderr.txt"), 3);
            const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
            QString want = QStringLiteral("quorvel: ") + QString::fromUtf8(c.said);
            want.replace(QStringLiteral("APP"), Q(app));
            EXPECT_TRUE(said.startsWith(want)) << said.toStdString();
            EXPECT_EQ(said.count(u'\n'), 1) << said.toStdString();
            EXPECT_FALSE(QFileInfo::exists(Q(dir / "xdg/quorvel"))) << "another folder was taken";
            EXPECT_EQ(QDir(Q(app)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before)
                << "the refused start wrote in the folder";
        }
    }
}

// A low open-file limit (a service's LimitNOFILE=64) is raised toward the hard limit, and a run goes as it
// would; where the hard limit itself is too low, the start ends with 3 and a line that names the limit,
// instead of Qt WebEngine aborting without a word.
TEST(ProgramOpenFiles, LowLimitIsRaisedOrTheStartEndsNamingIt)
{
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><p>a page read with few files</p><iframe src=\"/frame.html\"></iframe>"
                        "</body></html>",
                        "text/html");
    });
    site.server().Get("/frame.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body>frame</body></html>", "text/html");
    });
    ASSERT_TRUE(site.Start());
    struct Case {
        const char *name;
        const char *limits; // prlimit's soft:hard
        int status;
    };
    const Case cases[] = {
        {"soft_limit_below_a_raisable_hard_limit", "64:4096", 0},
        {"hard_limit_too_low", "64:64", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBrowser browser;
        Installed app(browser.Config("Quit=1\r\n"));
        WriteFile(app.dir / "cmd.txt",
                  QByteArray::fromStdString(site.url("/page.html")) + "\r\nwindow.external.SetGlobalVar('a', 'b')\r\n");
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        EXPECT_EQ(
            RunToEnd({"/usr/bin/prlimit", std::string("--nofile=") + c.limits, "--", app.exe}, app.dir / "stderr.txt"),
            c.status)
            << ReadFile(app.dir / "stderr.txt").toStdString() << app.Log().toStdString();
        const QString said = QString::fromUtf8(ReadFile(app.dir / "stderr.txt"));
        if (c.status == 0) {
            EXPECT_TRUE(ReadFile(app.dir / "output/text.txt").contains("a page read with few files"));
            EXPECT_EQ(said, QString());
        } else {
            EXPECT_EQ(said,
                      QStringLiteral("quorvel: the open-file limit (RLIMIT_NOFILE) is 64 and cannot be raised "
                                     "(hard limit 64); the program needs at least 256: raise it (ulimit -n, "
                                     "LimitNOFILE=) (exit status 3)\n"));
            EXPECT_FALSE(QFileInfo::exists(Q(app.dir / "log"))) << "the refused start wrote in the folder";
        }
        EXPECT_TRUE(browser.AllGone());
    }
}

// An unattended run that has nothing to run, or whose start files cannot be read, ends before anything is
// made: no embedded browser, no file in the user's home (Qt's settings, Qt WebEngine's data), no browser
// profile, only the log that says why. A config.ini that cannot be read ends any start so: whether the run
// is unattended is among what it cannot tell, and its defaults would leave an unattended job running for
// ever; a token.txt that cannot be read would fill every tag with nothing and end as if all went well.
TEST(ProgramStartRefusal, AnUnattendedRunThatCannotRunMakesNothing)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "files of mode 0 are unreadable only without root's override";
    enum class Put { Nothing, Text, Folder, Unreadable, Oversize };
    struct Case {
        const char *name;
        const char *file; // the start file the row puts in place
        Put put;
        const char *text;   // Put::Text
        const char *failed; // what the line says after "quorvel: the run could not start: " (DIR: the folder)
        const char *said;   // in the line after that
    };
    const Case cases[] = {
        {"missing_script", "cmd.txt", Put::Nothing, nullptr, "DIR/cmd.txt is missing",
         "cmd.txt is missing (exit status 3)"},
        {"comments_only", "cmd.txt", Put::Text, "# nothing yet\r\n\r\n", "DIR/cmd.txt holds no step",
         "cmd.txt holds no step (only blank lines and comments)"},
        {"script_is_a_folder", "cmd.txt", Put::Folder, nullptr, "", "cmd.txt\": not a regular file"},
        {"tokens_are_a_folder", "token.txt", Put::Folder, nullptr, "",
         "token.txt\": not a regular file (exit status 3)"},
        {"tokens_unreadable", "token.txt", Put::Unreadable, nullptr, "",
         "token.txt\". Permission denied (exit status 3)"},
        {"settings_over_their_bound", "config.ini", Put::Oversize, nullptr, "",
         "config.ini\": larger than 1048576 bytes; a start cannot go on without its settings (nor know whether it "
         "should end by itself) (exit status 3)"},
        {"settings_unreadable", "config.ini", Put::Unreadable, nullptr, "",
         "config.ini\". Permission denied; a start cannot go on without its settings"},
        {"settings_are_a_folder", "config.ini", Put::Folder, nullptr, "",
         "config.ini\": not a regular file; a start cannot go on without its settings"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string app = dir / "app";
        const std::string exe = CopyProgramInto(app, 0755);
        ASSERT_FALSE(exe.empty());
        // The profile named outside the folder, where a start that made it shows.
        WriteFile(app + "/config.ini",
                  kRunWithoutBrowser + "ProfileDir=" + QByteArray::fromStdString(dir / "profile") + "\r\n");
        WriteFile(app + "/cmd.txt", "https://a.example/\r\n");
        const std::string path = app + "/" + c.file;
        ::unlink(path.c_str());
        switch (c.put) {
        case Put::Nothing:
            break;
        case Put::Text:
            WriteFile(path, c.text);
            break;
        case Put::Folder:
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            break;
        case Put::Unreadable:
            WriteFile(path, kRunWithoutBrowser);
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            break;
        case Put::Oversize:
            // Quit=1 and its script are there; the rest makes the file one byte too large to be read.
            WriteFile(path,
                      kRunWithoutBrowser + "UserAgent=" +
                          QByteArray((qsizetype{1} << 20) + 1 - kRunWithoutBrowser.size() - 12, 'x') + "\r\n");
            break;
        }
        ASSERT_TRUE(QDir().mkpath(Q(dir / "home")));

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.Set("HOME", (dir / "home").c_str());
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.Set(name, nullptr);

        // Without the override of file permissions, so that mode 0 means unreadable.
        EXPECT_EQ(RunToEnd({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", exe},
                           dir / "stderr.txt"),
                  3);
        const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
        EXPECT_TRUE(said.startsWith(QStringLiteral("quorvel: the run could not start: ") +
                                    QString::fromUtf8(c.failed).replace(QLatin1String("DIR"), Q(app))))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
        EXPECT_EQ(said.count(u'\n'), 1) << said.toStdString();
        const QString log = QString::fromUtf8(
            ReadFile(app + "/log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + ".txt"));
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.said).section(QStringLiteral(" (exit"), 0, 0)))
            << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("The run could not start and ends (status 3)"))) << log.toStdString();
        EXPECT_EQ(QDir(Q(dir / "home")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList())
            << "the refused start wrote in the user's home";
        EXPECT_FALSE(QFileInfo::exists(Q(dir / "profile"))) << "a browser profile was made";
        EXPECT_FALSE(QFileInfo::exists(Q(app + "/edge_profile"))) << "a browser profile was made";
    }
}
