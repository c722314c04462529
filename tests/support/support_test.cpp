// Each fixture of the test support answers like the real peer it stands for.
#include "platform/unique_fd.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"
#include "tests/support/mariadb.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"
#include "tests/support/tree_files.h"
#include "tests/support/xvfb.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <mysql.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib last: its macros (None, Bool) clash with GoogleTest.
#include <X11/Xlib.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// True once `pid` has ended: gone, or a zombie that nobody reaps yet.
bool Ended(pid_t pid)
{
    const std::string line = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (line.empty())
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

// A test program that dies in any way (a time-out of the test runner kills it outright, so no
// destructor runs) takes what it started with it; an orphan once kept holding the local server's port.
TEST(Subprocess, EndsWithTheTestProgramThatStartedIt)
{
    struct Case {
        const char *name;
        int signal; // what ends the test program
    };
    const Case cases[] = {{"killed", SIGKILL}, {"aborted", SIGABRT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFdPair report;
        ASSERT_TRUE(OpenPipe(report, 0));
        const pid_t testProgram = ::fork();
        ASSERT_GE(testProgram, 0);
        if (testProgram == 0) {
            // Stands in for a test program: starts a child, says which, and waits to be ended.
            report.first.reset();
            Subprocess child;
            std::string error;
            pid_t pid = child.Start({"/bin/sleep", "1000"}, "", &error) ? child.pid() : -1;
            [[maybe_unused]] const ssize_t n = ::write(report.second.get(), &pid, sizeof pid);
            for (;;)
                ::pause();
        }
        report.second.reset();
        pid_t started = -1;
        const ssize_t n = ::read(report.first.get(), &started, sizeof started);
        report.first.reset();
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof started));
        ASSERT_GT(started, 0);
        ::kill(testProgram, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(testProgram, &status, 0), testProgram);
        const bool ended = WaitUntil([&] { return Ended(started); });
        EXPECT_TRUE(ended) << "the child outlived the test program that started it";
        if (!ended)
            ::kill(started, SIGKILL);
    }
}

// A program started through QProcess (whose child shares the parent's memory until it execs) leaves the
// starting thread's locks as they were: the thread's wait on a condition variable is still ordered with
// the thread that signals it. Under ThreadSanitizer that wait was reported as a race once a program had
// been started; elsewhere this shows only that the start and the wait work.
TEST(Subprocess, AProgramStartedWithQProcessLeavesTheStartersLocksSeen)
{
    QProcess child;
    child.start(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(child.waitForFinished(testsupport::kPatienceMs));
    ASSERT_EQ(child.exitCode(), 0);

    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;
    std::unique_lock lock(mutex);
    std::thread signaller([&] {
        const std::lock_guard held(mutex);
        done = true;
        signalled.notify_all();
    });
    EXPECT_TRUE(signalled.wait_for(lock, testsupport::kPatience, [&] { return done; }));
    lock.unlock();
    signaller.join();
}

TEST(LoopbackHttpServer, ServesItsRoutesOnLoopback)
{
    LoopbackHttpServer http;
    http.server().Get("/hello",
                      [](const httplib::Request &, httplib::Response &res) { res.set_content("hi", "text/plain"); });
    ASSERT_TRUE(http.Start());
    httplib::Client client("127.0.0.1", http.port());
    auto res = client.Get("/hello");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi");
    EXPECT_EQ(client.Get("/missing")->status, 404);
}

TEST(HeadlessChromium, AnswersJsonVersionAndCleansUp)
{
    auto &browser = HeadlessChromium::Shared();
    ASSERT_TRUE(browser.running());
    httplib::Client client("127.0.0.1", browser.port());
    auto res = client.Get("/json/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("\"webSocketDebuggerUrl\""), std::string::npos);
    EXPECT_EQ(browser.browserWsUrl().rfind("ws://127.0.0.1:", 0), 0u);

    // A browser of its own is stopped without leaving processes or its profile behind.
    HeadlessChromium own;
    std::string error;
    ASSERT_TRUE(own.Start(&error)) << error;
    const std::string profile = own.profileDir();
    own.Stop();
    EXPECT_TRUE(ProcessesMentioning(profile).empty());
}

TEST(MariaDbServer, AnswersSelectOneOverLoopback)
{
    auto &server = MariaDbServer::Shared();
    ASSERT_TRUE(server.running());
    MYSQL *db = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(db, server.host().c_str(), server.user().c_str(), server.password().c_str(),
                                 server.database().c_str(), static_cast<unsigned>(server.port()), nullptr, 0),
              nullptr)
        << mysql_error(db);
    ASSERT_EQ(mysql_query(db, "SELECT 1"), 0) << mysql_error(db);
    MYSQL_RES *result = mysql_store_result(db);
    MYSQL_ROW row = mysql_fetch_row(result);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], "1");
    mysql_free_result(result);
    mysql_close(db);
}

TEST(XvfbDisplay, OpensADisplayOfItsOwn)
{
    XvfbDisplay x;
    std::string error;
    ASSERT_TRUE(x.Start(&error)) << error;
    Display *display = XOpenDisplay(x.display().c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_GT(DisplayWidth(display, DefaultScreen(display)), 0);
    XCloseDisplay(display);
}

// Every test entry runs under own_loopback: each run has a loopback of its own, up, so two runs hold the
// same port at once; and run by another user it keeps that user's uid and gains no capability (a mapping
// onto root would fool the checks of same-user peers and private files).
TEST(OwnLoopback, EachRunHasALoopbackOfItsOwnAndKeepsItsUser)
{
    struct Case {
        const char *name;
        std::vector<std::string> as; // how the launcher is started
        std::string uid;
    };
    ASSERT_TRUE(RunningAsRoot()) << "the other-user case runs the launcher as nobody";
    const Case cases[] = {
        {"root", {}, "0"},
        {"another_user", {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, "65534"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("own-loopback");
        auto launched = [&](std::vector<std::string> command) {
            std::vector<std::string> argv = c.as;
            argv.push_back(OWN_LOOPBACK_PATH);
            argv.insert(argv.end(), command.begin(), command.end());
            return argv;
        };
        Subprocess first, second;
        std::string error;
        ASSERT_TRUE(first.Start(launched({PORT_SQUATTER_PATH, "8080", "/dev/null"}), dir / "first.txt", &error))
            << error;
        ASSERT_TRUE(second.Start(launched({PORT_SQUATTER_PATH, "8080", "/dev/null"}), dir / "second.txt", &error))
            << error;
        for (const char *name : {"first.txt", "second.txt"}) {
            EXPECT_TRUE(WaitUntil([&] { return ReadAll(dir / name) == "listening\n"; }))
                << name << ": " << ReadAll(dir / name);
        }
        ASSERT_EQ(RunToEnd(launched({"/usr/bin/id", "-u"}), dir / "id.txt"), 0) << ReadAll(dir / "id.txt");
        EXPECT_EQ(ReadAll(dir / "id.txt"), c.uid + "\n");
        if (c.uid != "0") {
            ASSERT_EQ(RunToEnd(launched({"/bin/grep", "^CapEff:", "/proc/self/status"}), dir / "caps.txt"), 0);
            EXPECT_EQ(ReadAll(dir / "caps.txt"), "CapEff:\t0000000000000000\n");
        }
    }
}

// A command run with a home of its own writes where Qt, the browsers and the file dialogs write (the
// settings, the caches, the downloads); the caller's home gains nothing, the command's home is gone
// after it, and its end comes through as it was.
TEST(OwnHome, TheCallersHomeStaysUntouched)
{
    struct Case {
        const char *name;
        std::string ending; // how the command ends
        int want;           // own_home's exit status
    };
    const Case cases[] = {
        {"exit_status", "exit 3", 3},
        {"terminated", "kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caller("own-home-caller");
        TempDir dir("own-home");
        const ScopedEnv home("HOME", caller.path());
        const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        const ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
        const std::string script = "echo \"$HOME\" > " + (dir / "home.txt") +
            "; mkdir -p \"$XDG_CONFIG_HOME/quorvel\" \"$XDG_CACHE_HOME/chromium\" \"$XDG_DATA_HOME/quorvel\" "
            "\"$HOME/Downloads\" && touch \"$XDG_CONFIG_HOME/QtProject.conf\" \"$XDG_RUNTIME_DIR/socket\" "
            "\"$HOME/Downloads/file\" && stat -c %a \"$XDG_RUNTIME_DIR\" > " +
            (dir / "runtime.txt") + " && " + c.ending;
        EXPECT_EQ(RunToEnd({OWN_HOME_PATH, "/bin/sh", "-c", script}, dir / "out.txt"), c.want)
            << ReadAll(dir / "out.txt");
        std::string used = ReadAll(dir / "home.txt");
        ASSERT_FALSE(used.empty()) << ReadAll(dir / "out.txt");
        used.pop_back();
        EXPECT_NE(used, caller.path());
        EXPECT_EQ(ReadAll(dir / "runtime.txt"), "700\n") << "the runtime folder must be the user's alone";
        EXPECT_FALSE(std::filesystem::exists(used)) << "the command's home was left behind: " << used;
        EXPECT_TRUE(std::filesystem::is_empty(caller.path())) << "the caller's home gained files";
    }
}

// A test ended before it could clean up, by its runner's SIGTERM (which the launcher passes on) or
// outright: the server it started as another account and the folder it made do not outlive it.
TEST(OwnHome, NothingATestStartedOrMadeOutlivesIt)
{
    ASSERT_TRUE(RunningAsRoot()) << "the peer runs as nobody, as in the trust tests";
    struct Case {
        const char *name;
        bool killTheTest; // SIGKILL to the test itself; else SIGTERM to the launcher
        int want;         // own_home's exit status
    };
    const Case cases[] = {
        {"runner_terminates_the_launcher", false, 128 + SIGTERM},
        {"test_killed_outright", true, 128 + SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("own-home-leftovers");
        Subprocess launcher;
        std::string error;
        ASSERT_TRUE(launcher.Start({OWN_HOME_PATH, LEAVES_A_PEER_PATH}, dir / "out.txt", &error)) << error;
        std::string folder;
        pid_t test = 0;
        ASSERT_TRUE(WaitUntil([&] {
            std::istringstream line(ReadAll(dir / "out.txt"));
            std::string word;
            int port = 0;
            return line >> word >> folder >> port >> test && word == "ready";
        })) << ReadAll(dir / "out.txt");
        const std::vector<pid_t> peers = ProcessesMentioning(folder + "/attack.html");
        ASSERT_EQ(peers.size(), 1u) << "the peer is not running";
        ::kill(c.killTheTest ? test : launcher.pid(), c.killTheTest ? SIGKILL : SIGTERM);
        int status = -1;
        ASSERT_TRUE(launcher.WaitExit(&status));
        EXPECT_EQ(status, c.want) << ReadAll(dir / "out.txt");
        EXPECT_TRUE(ProcessesMentioning(folder + "/attack.html").empty()) << "the peer outlived its test";
        EXPECT_FALSE(std::filesystem::exists(folder)) << "the test's folder was left behind: " << folder;
    }
}

// A process that ends between the launcher's listing of the processes and its reading of that one's
// state, made certain here by failing the first such read (the disk fault shim, on files named "stat"):
// the launcher passes over it and goes on to end what the command left, rather than failing.
TEST(OwnHome, AProcessGoneBeforeItsStateIsReadIsPassedOver)
{
    TempDir dir("own-home-gone");
    const std::string mark = dir / "left";
    const char *asan = std::getenv("ASAN_OPTIONS");
    const ScopedEnv preload("LD_PRELOAD", DISK_FAULT_SHIM);
    const ScopedEnv sanitizer("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    const ScopedEnv fault("QV_FAULT", "read:1");
    const ScopedEnv on("QV_FAULT_ON", "/stat");
    const std::string script = ": " + mark + "; (while :; do sleep 1; done) & exit 3";
    EXPECT_EQ(RunToEnd({OWN_HOME_PATH, "/bin/sh", "-c", script}, dir / "out.txt"), 3) << ReadAll(dir / "out.txt");
    EXPECT_TRUE(ProcessesMentioning(mark).empty()) << "what the command left outlived the launcher";
}

// The entries of this program run as every test entry does (tests/CMakeLists.txt): each in a home of its
// own, not the account's, with the XDG folders inside it.
TEST(OwnHome, TestEntriesRunInAHomeOfTheirOwn)
{
    const char *home = std::getenv("HOME");
    ASSERT_TRUE(home != nullptr);
    const passwd *account = ::getpwuid(::geteuid());
    ASSERT_TRUE(account != nullptr);
    EXPECT_NE(std::string(home), account->pw_dir) << "run through tests/support/own_home, as CTest does";
    EXPECT_NE(std::string(home).find("/quorvel-home-"), std::string::npos) << home;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const char *folder = std::getenv(variable);
        ASSERT_TRUE(folder != nullptr) << variable;
        EXPECT_EQ(std::string(folder).rfind(std::string(home) + "/", 0), 0u) << variable << "=" << folder;
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << variable << "=" << folder;
    }
}
