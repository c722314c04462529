// Starts away from a desktop: without any display, and with one that the environment names but nobody
// serves (a cron job or a user service that took a desktop's environment). The program says what it does
// instead of sitting silent or being ended by Qt.
#include "platform/unique_fd.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/patience.h"
#include "tests/support/subprocess.h"
#include "tests/support/xvfb.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <string>

using namespace shelltest;
using testsupport::RunToEnd;
using testsupport::TempDir;

namespace {

// Clears every display setting; `name` (if any) is then set to `value`.
void NoDisplayBut(ChildEnvironment &env, const char *name = nullptr, const char *value = nullptr)
{
    for (const char *each : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.Set(each, nullptr);
    if (name)
        env.Set(name, value);
}

// A display server that takes every connection and never answers: a socket that listens and is never
// read (the kernel completes each connection itself). X on 127.0.0.1, port 6000 + the display's number
// (each test has a loopback of its own), Wayland on a socket in the runtime folder.
class SilentDisplay
{
public:
    static constexpr int kX11Number = 77;

    bool ListenX11()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(6000 + kX11Number);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        return listener_ && ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener_.get(), 16) == 0;
    }
    bool ListenWayland(const std::string &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener_.get(), 16) == 0;
    }
    // True once a connection waits to be taken: the program asked.
    bool Asked() const
    {
        pollfd p{listener_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    UniqueFd listener_;
};

} // namespace

// A display that takes the connection and never answers (a forwarded display whose far end hangs, a
// compositor that froze) holds the start no longer than a bound: whoever started it is told what it waits
// for, with the program folder, and then it is a display nobody serves: an unattended run goes on without a
// window, any other start ends with 3 and its line, in the log too.
TEST(ProgramWithoutDisplay, ASilentDisplayHoldsTheStartForABoundOnly)
{
    TempDir runtime;
    struct Case {
        const char *name;
        bool wayland;
        bool unattended;
        int status;
        const char *which; // the display as the lines name it
        const char *said;  // on standard error, after the line of the wait
        const char *logged;
    };
    const Case cases[] = {
        {"x11_at_a_desktop", false, false, 3, "DISPLAY=127.0.0.1:77",
         "quorvel: the run could not start: no display answers at DISPLAY=127.0.0.1:77 (DISPLAY=127.0.0.1:77 took "
         "the connection but gave no answer within 10 s): start the program where that display runs",
         "no display answers at DISPLAY=127.0.0.1:77 (DISPLAY=127.0.0.1:77 took the connection but gave no answer "
         "within 10 s): start the program"},
        {"x11_unattended", false, true, 3, "DISPLAY=127.0.0.1:77", "Chrome起動に失敗",
         "Warning: no display answers at DISPLAY=127.0.0.1:77 (DISPLAY=127.0.0.1:77 took the connection but gave no "
         "answer within 10 s): the unattended run goes on without a window"},
        {"wayland_unattended", true, true, 3, "WAYLAND_DISPLAY=wayland-silent", "Chrome起動に失敗",
         "Warning: no display answers at WAYLAND_DISPLAY=wayland-silent (WAYLAND_DISPLAY=wayland-silent took the "
         "connection but gave no answer within 10 s): the unattended run goes on without a window"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SilentDisplay server;
        const std::string socket = runtime / "wayland-silent";
        ::unlink(socket.c_str());
        ASSERT_TRUE(c.wayland ? server.ListenWayland(socket) : server.ListenX11()) << std::strerror(errno);
        Installed app(c.unattended ? kRunWithoutBrowser : QByteArray("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n"));
        WriteFile(app.dir / "cmd.txt", "https://a.example/\r\n");
        ChildEnvironment env;
        if (c.wayland)
            NoDisplayBut(env, "WAYLAND_DISPLAY", "wayland-silent");
        else
            NoDisplayBut(env, "DISPLAY", "127.0.0.1:77");
        env.Set("XDG_RUNTIME_DIR", runtime.path().c_str());
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");

        EXPECT_EQ(RunToEnd({app.exe}, app.dir / "stderr.txt"), c.status);
        const QString said = QString::fromUtf8(ReadFile(app.dir / "stderr.txt"));
        const QString waiting = QStringLiteral("quorvel: waiting up to 10 s for the display at ") +
            QString::fromUtf8(c.which) + QStringLiteral(" to answer (the start of the program folder ") +
            Q(app.dir.path()) + QStringLiteral("/); stop it with Ctrl-C or `kill ");
        EXPECT_TRUE(said.startsWith(waiting)) << said.toStdString();
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
        EXPECT_TRUE(app.Log().contains(QString::fromUtf8(c.logged))) << app.Log().toStdString();
    }
}

// A stop while the start waits for a silent display ends the start at once, by that signal, as a stop at
// any other moment of the start does.
TEST(ProgramWithoutDisplay, AStopEndsTheWaitForASilentDisplay)
{
    SilentDisplay server;
    ASSERT_TRUE(server.ListenX11()) << std::strerror(errno);
    Installed app(kRunWithoutBrowser);
    WriteFile(app.dir / "cmd.txt", "https://a.example/\r\n");
    ChildEnvironment env;
    NoDisplayBut(env, "DISPLAY", "127.0.0.1:77");
    testsupport::Subprocess program;
    std::string error;
    ASSERT_TRUE(program.Start({app.exe}, app.dir / "stderr.txt", &error)) << error;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Asked() || !program.Running(); }));
    ASSERT_TRUE(program.Running()) << ReadFile(app.dir / "stderr.txt").toStdString();
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(program.WaitExit(&status)) << "the stop was not acted on";
    EXPECT_EQ(status, 128 + SIGTERM);
    const QString said = QString::fromUtf8(ReadFile(app.dir / "stderr.txt"));
    EXPECT_TRUE(said.endsWith(QStringLiteral("quorvel: stopped by signal 15, SIGTERM (exit status 143)\n")))
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("had not begun to close"))) << said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Q(app.dir / "log"))) << "the start went on past its display";
}

// A display named but served by nobody: a start someone should see ends with 3 and says which display,
// in the log too; an unattended run goes on without a window, as a start without any display does (its
// browser here cannot start, which it reaches and says).
TEST(ProgramWithoutDisplay, ADisplayNobodyServesIsToldNotAborted)
{
    TempDir runtime;
    ASSERT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X77"))) << "display :77 is to be served by nobody";
    struct Case {
        const char *name;
        const char *variable;
        const char *value;
        bool unattended;
        int status;
        const char *said; // on standard error
        const char *logged;
    };
    const Case cases[] = {
        {"x11_at_a_desktop", "DISPLAY", ":77", false, 3,
         "quorvel: the run could not start: no display answers at DISPLAY=:77: start the program where that display "
         "runs, or without DISPLAY and WAYLAND_DISPLAY to run it without a window (exit status 3)",
         "no display answers at DISPLAY=:77: start the program"},
        {"wayland_at_a_desktop", "WAYLAND_DISPLAY", "wayland-9", false, 3,
         "quorvel: the run could not start: no display answers at WAYLAND_DISPLAY=wayland-9: ",
         "no display answers at WAYLAND_DISPLAY=wayland-9: "},
        {"x11_unattended", "DISPLAY", ":77", true, 3, "Chrome起動に失敗",
         "Warning: no display answers at DISPLAY=:77: the unattended run goes on without a window"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Installed app(c.unattended ? kRunWithoutBrowser : QByteArray("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n"));
        WriteFile(app.dir / "cmd.txt", "https://a.example/\r\n");
        ChildEnvironment env;
        NoDisplayBut(env, c.variable, c.value);
        env.Set("XDG_RUNTIME_DIR", runtime.path().c_str());
        env.Set("QTWEBENGINE_DISABLE_SANDBOX", "1");

        EXPECT_EQ(RunToEnd({app.exe}, app.dir / "stderr.txt"), c.status);
        const QString said = QString::fromUtf8(ReadFile(app.dir / "stderr.txt"));
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
        EXPECT_TRUE(app.Log().contains(QString::fromUtf8(c.logged))) << app.Log().toStdString();
    }
}

// A start whose session waits for `init-cdp` says so in one line, on standard error and in the log, with
// a display or without, unattended or not: what would start the run, on the program folder it took (not
// the folder it was started from), what would have started it by itself, and how to stop it. A key that
// was meant to start it, misspelt, and a pause that is no number are named before it.
TEST(ProgramWithoutDisplay, AStartThatWaitsForInitCdpSaysSo)
{
    struct Case {
        const char *name;
        const char *config;
        const char *platform; // QT_QPA_PLATFORM; null: no display at all
        const char *script;   // cmd.txt
        QStringList before;   // lines said before the one of the wait, after "quorvel: "
    };
    const Case cases[] = {
        {"no_display_interactive", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n", nullptr, "https://a.example/\r\n", {}},
        {"no_display_unattended",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\n",
         nullptr,
         "https://a.example/\r\n",
         {}},
        {"offscreen_unattended",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\n",
         "offscreen",
         "https://a.example/\r\n",
         {}},
        {"misspelt_auto_start",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\nAutoStartCPD=1\r\n",
         "offscreen",
         "https://a.example/\r\nsleep 1s\r\n",
         {"config.ini: line 5: [Browser] AutoStartCPD is not a setting the program knows (did you mean "
          "AutoStartCDP?); it is ignored",
          "cmd.txt: line 2: sleep 1s: 1s is not a whole number of milliseconds; the pause is 0 ms"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Installed app(c.config);
        WriteFile(app.dir / "cmd.txt", c.script);
        ChildEnvironment env;
        NoDisplayBut(env, "QT_QPA_PLATFORM", c.platform);
        // Started from another folder, as a job started from its own folder of scripts would be.
        TempDir elsewhere;
        WriteFile(elsewhere / "cmd.txt", "https://b.example/\r\n");
        testsupport::Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start({"/bin/sh", "-c", "cd '" + elsewhere.path() + "' && exec '" + app.exe + "'"},
                                  app.dir / "stderr.txt", &error))
            << error;
        const auto said = [&] { return QString::fromUtf8(ReadFile(app.dir / "stderr.txt")); };
        ASSERT_TRUE(testsupport::WaitUntil([&] { return said().contains(u"waiting for"_qs) || !program.Running(); }))
            << said().toStdString();
        ASSERT_TRUE(program.Running()) << said().toStdString();
        const QString folder = Q(app.dir.path()) + u'/';
        const QString wait = (c.platform ? QString() : u"no display: running without a window; "_qs) +
            u"waiting for `"_qs + Q(app.exe) + u" --home "_qs + folder +
            u" --post init-cdp` to start the browser session and the script of "_qs + folder +
            u"cmd.txt ([Browser] AutoStartCDP=1 in "_qs + folder +
            u"config.ini starts them by itself); stop it with Ctrl-C or `kill "_qs + QString::number(program.pid()) +
            u'`';
        QString want;
        for (const QString &line : c.before)
            want += u"quorvel: "_qs + line + u'\n';
        want += u"quorvel: "_qs + wait + u'\n';
        EXPECT_EQ(said(), want);
        EXPECT_TRUE(app.Log().contains(wait)) << app.Log().toStdString();
        for (const QString &line : c.before)
            EXPECT_TRUE(app.Log().contains(line)) << app.Log().toStdString();
        EXPECT_TRUE(program.Stop(testsupport::kPatience));
    }
}

// The browser's window needs a display, as the program's does: where the program runs without a window
// (cron, a service), a browser asked to show its window ([Browser] ShowBrowserWindow=1, the default) runs
// headless instead of closing at once, and the log says so; with a display it shows its window as asked.
TEST(ProgramBrowserWindow, WithoutADisplayTheBrowserRunsHeadless)
{
    struct Case {
        const char *name;
        bool display;
        int show; // [Browser] ShowBrowserWindow
        bool headless;
        bool said;
    };
    const Case cases[] = {
        {"window_asked_no_display", false, 1, true, true},
        {"window_asked_with_a_display", true, 1, false, false},
        {"headless_asked_no_display", false, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir record;
        const std::string args = record / "args.txt";
        // The tests' wrapper, which also writes down the arguments the program gave the browser.
        std::string body =
            "printf '%s\\n' \"$@\" > '" + args + "'\nexec '" + testsupport::HeadlessChromium::Executable() + "'";
        for (const std::string &s : testsupport::HeadlessChromium::CommonSwitches())
            body += " '" + s + "'";
        body += " \"$@\"";
        TestBrowser browser(body);
        QByteArray config = browser.Config("Quit=1\r\n");
        config.replace("ShowBrowserWindow=0", "ShowBrowserWindow=" + QByteArray::number(c.show));
        Installed app(config);
        WriteFile(app.dir / "cmd.txt", "document.title = 'seen'; document.title\r\n");
        ChildEnvironment env;
        NoDisplayBut(env);
        testsupport::XvfbDisplay screen;
        if (c.display) {
            std::string error;
            ASSERT_TRUE(screen.Start(&error)) << error;
            env.Set("QT_QPA_PLATFORM", "offscreen");
        }

        EXPECT_EQ(RunToEnd({app.exe}, app.dir / "stderr.txt"), 0)
            << ReadFile(app.dir / "stderr.txt").toStdString() << app.Log().toStdString();
        const QStringList given = QString::fromUtf8(ReadFile(args)).split(u'\n');
        EXPECT_EQ(given.contains(u"--headless"_qs), c.headless) << given.join(u' ').toStdString();
        const QString line = u"No display for the browser's window ([Browser] ShowBrowserWindow=1): the browser runs "
                             "headless, as the program runs without a window"_qs;
        EXPECT_EQ(app.Log().contains(line), c.said) << app.Log().toStdString();
        EXPECT_TRUE(browser.AllGone());
    }
}
