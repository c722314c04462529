// The program itself, started from a folder of the test's own: messages from other processes, the
// hidden start with its tray icon under a real tray host, and the exit through the tray menu.
#include "platform/unique_fd.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/subprocess.h"
#include "tests/support/xvfb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool) clash with GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::RunToEnd;
using testsupport::Subprocess;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(ProgramProcess, PostedMessagesFromTheSameUserOnly)
{
    Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nChromePath=/nonexistent/chromium\r\n");
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    Subprocess program;
    std::string error;
    ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
    ASSERT_TRUE(app.WaitForLog(QStringLiteral("起動完了"))) << app.Log().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(Q(app.dir / "quorvel.sock")); }));

    EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0)
        << ReadFile(app.dir / "post.txt").toStdString();
    EXPECT_TRUE(app.WaitForLog(QStringLiteral(" Advance - no CDP session\r\n")));
    EXPECT_EQ(app.Log().count(QStringLiteral("Advance - no CDP session")), 1);
    EXPECT_EQ(RunToEnd({app.exe, "--post", "init-cdp"}, app.dir / "post.txt"), 0);
    EXPECT_TRUE(app.WaitForLog(QStringLiteral(" Chrome起動に失敗: "))) << app.Log().toStdString();
    // A message no instance takes is a wrong command line, refused before the instance is asked.
    EXPECT_EQ(RunToEnd({app.exe, "--post", "reboot"}, app.dir / "post.txt"), 2);

    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other-user case runs the client as nobody";
    // nobody cannot write the program's folder, so it names it: its own start would use a folder of its own.
    std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    asNobody.insert(asNobody.end(), {app.exe, "--home", app.dir.path(), "--post", "advance"});
    // The socket file admits only its owner...
    EXPECT_EQ(RunToEnd(asNobody, app.dir / "nobody.txt"), 1);
    // ...and even through a socket file opened to everyone, the peer check refuses another uid.
    ASSERT_EQ(::chmod((app.dir / "quorvel.sock").c_str(), 0666), 0);
    EXPECT_EQ(RunToEnd(asNobody, app.dir / "nobody.txt"), 1);
    EXPECT_TRUE(app.WaitForLog(QStringLiteral("Control socket: refused a connection from uid 65534")))
        << app.Log().toStdString();
    EXPECT_EQ(app.Log().count(QStringLiteral("Advance - no CDP session")), 1);
    program.Stop();
}

namespace {

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool Listening(uint16_t port)
{
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

enum class WrongKind { Fifo, DevZero, Oversize, Unreadable };

#ifdef __SANITIZE_ADDRESS__
constexpr bool kLimitData = false;
#else
constexpr bool kLimitData = true;
#endif

} // namespace

// config.ini, token.txt and cmd.txt are the user's files, read at every start: one that is not a regular
// file, too large or unreadable is refused with a log line naming it. Without its tokens or its script an
// interactive start goes on as usual (the control socket and the local server, which comes after tokens
// and script, are up); without its settings no start does: it ends with 3 and the line, for it cannot
// even tell whether it should end by itself.
TEST(ProgramProcess, WrongKindStartFilesAreRefused)
{
    struct Case {
        const char *name;
        const char *file;
        WrongKind kind;
        const char *why;
    };
    const Case cases[] = {
        {"config_fifo", "config.ini", WrongKind::Fifo, "not a regular file"},
        {"config_symlink_to_dev_zero", "config.ini", WrongKind::DevZero, "not a regular file"},
        {"config_10mb_line", "config.ini", WrongKind::Oversize, "larger than 1048576 bytes"},
        {"config_unreadable", "config.ini", WrongKind::Unreadable, "Permission denied"},
        {"token_fifo", "token.txt", WrongKind::Fifo, "not a regular file"},
        {"token_symlink_to_dev_zero", "token.txt", WrongKind::DevZero, "not a regular file"},
        {"token_oversize", "token.txt", WrongKind::Oversize, "larger than 16777216 bytes"},
        {"token_unreadable", "token.txt", WrongKind::Unreadable, "Permission denied"},
        {"cmd_fifo", "cmd.txt", WrongKind::Fifo, "not a regular file"},
        {"cmd_symlink_to_dev_zero", "cmd.txt", WrongKind::DevZero, "not a regular file"},
        {"cmd_oversize", "cmd.txt", WrongKind::Oversize, "larger than 16777216 bytes"},
        {"cmd_unreadable", "cmd.txt", WrongKind::Unreadable, "Permission denied"},
    };
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the program runs as root without the right to read every file";
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    if (!kLimitData) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        env.Set("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "hard_rss_limit_mb=4096").c_str());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nChromePath=/nonexistent/chromium\r\n");
        WriteFile(app.dir / "token.txt", "tok_a=1\r\n");
        WriteFile(app.dir / "cmd.txt", "https://a.example/\r\nsleep 10\r\n");
        const std::string path = app.dir / c.file;
        ::unlink(path.c_str());
        switch (c.kind) {
        case WrongKind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
        case WrongKind::DevZero:
            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
            break;
        case WrongKind::Oversize: {
            // One line, a little over the largest file of its kind that is read.
            const qsizetype size = std::string_view(c.file) == "config.ini" ? 10 << 20 : (16 << 20) + 1;
            WriteFile(path, "[Browser]\r\nUserAgent=" + QByteArray(size, 'x'));
            break;
        }
        case WrongKind::Unreadable:
            WriteFile(path, "tok_a=1\r\n");
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            break;
        }
        // Without the override of file permissions, so that mode 0 means unreadable; the data limit keeps
        // a program that reads /dev/zero without end from taking the machine with it. AddressSanitizer
        // reserves its shadow memory past any such limit and cannot start under one: there its own limit
        // of the resident memory stands in.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
        if (kLimitData)
            argv.insert(argv.end(), {"/usr/bin/prlimit", "--data=2147483648", "--"});
        argv.push_back(app.exe);
        const QString refusal = QStringLiteral("\"%1\"").arg(Q(path));
        if (std::string_view(c.file) == "config.ini") {
            EXPECT_EQ(RunToEnd(argv, app.dir / "stdout.txt"), 3);
            const QString said = QString::fromUtf8(ReadFile(app.dir / "stdout.txt"));
            EXPECT_TRUE(said.startsWith(u"quorvel: the run could not start: "_qs) &&
                        !said.contains(u"LoadAppConfig"_qs) && said.contains(refusal) &&
                        said.contains(QLatin1String(c.why)))
                << said.toStdString();
            EXPECT_TRUE(app.Log().contains(refusal) && app.Log().contains(QLatin1String(c.why)))
                << app.Log().toStdString();
            EXPECT_FALSE(QFileInfo::exists(Q(app.dir / "quorvel.sock"))) << "the start went on";
            continue;
        }
        Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start(argv, app.dir / "stdout.txt", &error)) << error;
        EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(Q(app.dir / "quorvel.sock")) && Listening(8080); }))
            << "the program did not come up\n"
            << app.Log().toStdString() << ReadFile(app.dir / "stdout.txt").toStdString();
        EXPECT_TRUE(app.WaitForLog(refusal) && app.Log().contains(QLatin1String(c.why))) << app.Log().toStdString();
        program.Stop();
    }
}

namespace {

struct XWindowInfo {
    Window id;
    int width;
    int height;
};

// Windows come and go while the tree is walked; asking about one that just went is no error of the test's
// (Xlib's own handler would end the whole test program).
int IgnoreXError(Display *, XErrorEvent *) { return 0; }

// Viewable windows that belong to process `pid` (by _NET_WM_PID), anywhere in the tree.
std::vector<XWindowInfo> ViewableWindowsOf(Display *display, pid_t pid)
{
    auto *previous = XSetErrorHandler(IgnoreXError);
    struct RestoreHandler {
        Display *display;
        int (*previous)(Display *, XErrorEvent *);
        ~RestoreHandler()
        {
            XSync(display, False); // errors of this walk reach the ignoring handler first
            XSetErrorHandler(previous);
        }
    } restore{display, previous};
    std::vector<XWindowInfo> found;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    std::vector<Window> todo{DefaultRootWindow(display)};
    while (!todo.empty()) {
        const Window w = todo.back();
        todo.pop_back();
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, w, &root, &parent, &children, &count)) {
            todo.insert(todo.end(), children, children + count);
            if (children)
                XFree(children);
        }
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        if (pidAtom &&
            XGetWindowProperty(display, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data) {
            const bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data)) == pid;
            XFree(data);
            XWindowAttributes attrs;
            if (ours && XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable)
                found.push_back({w, attrs.width, attrs.height});
        }
    }
    return found;
}

std::optional<XWindowInfo> FindWindow(Display *display, pid_t pid, bool large)
{
    for (const auto &w : ViewableWindowsOf(display, pid))
        if ((w.width >= 400) == large)
            return w;
    return std::nullopt;
}

bool Xdotool(const std::vector<std::string> &args, const std::string &output)
{
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, output) == 0;
}

// Xvfb with a real tray host (trayer) owning the system-tray selection.
struct DesktopWithTray {
    testsupport::XvfbDisplay x;
    Subprocess trayer;
    Display *display = nullptr;

    bool Start(bool withTray, std::string *error)
    {
        if (!x.Start(error))
            return false;
        display = XOpenDisplay(x.display().c_str());
        if (!display) {
            *error = "cannot open " + x.display();
            return false;
        }
        if (!withTray)
            return true;
        if (!trayer.Start({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                           "120", "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
                          "", error))
            return false;
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        if (!WaitUntil([&] { return XGetSelectionOwner(display, selection) != 0; })) {
            *error = "trayer did not take the tray selection";
            return false;
        }
        return true;
    }

    ~DesktopWithTray()
    {
        if (display)
            XCloseDisplay(display);
        trayer.Stop();
    }
};

void StartOnDesktop(Subprocess &program, const Installed &app, const DesktopWithTray &desktop)
{
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "xcb");
    env.Set("DISPLAY", desktop.x.display().c_str());
    env.Set("DBUS_SESSION_BUS_ADDRESS", nullptr); // the tray goes through the X11 tray protocol
    std::string error;
    ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
}

} // namespace

TEST(ProgramTray, HiddenStartDoubleClickShowsAndExitEndsWithZero)
{
    DesktopWithTray desktop;
    std::string error;
    ASSERT_TRUE(desktop.Start(true, &error)) << error;
    Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n[Mail]\r\nStartHidden=1\r\n");
    Subprocess program;
    StartOnDesktop(program, app, desktop);
    ASSERT_TRUE(app.WaitForLog(QStringLiteral("起動完了"))) << app.Log().toStdString();

    std::optional<XWindowInfo> icon;
    ASSERT_TRUE(WaitUntil([&] { return (icon = FindWindow(desktop.display, program.pid(), false)).has_value(); }))
        << "no tray icon window";
    EXPECT_FALSE(FindWindow(desktop.display, program.pid(), true).has_value()) << "the window shows at a hidden start";

    const std::string out = app.dir / "xdotool.txt";
    ASSERT_TRUE(Xdotool(
        {"mousemove", "--window", std::to_string(icon->id), "4", "4", "click", "--repeat", "2", "--delay", "120", "1"},
        out));
    ASSERT_TRUE(WaitUntil([&] { return FindWindow(desktop.display, program.pid(), true).has_value(); }))
        << "a double-click on the tray icon did not show the window";

    // The tray menu: "表示", a separator, "終了" - the last item is at the menu's bottom.
    const auto before = ViewableWindowsOf(desktop.display, program.pid()).size();
    ASSERT_TRUE(Xdotool({"mousemove", "--window", std::to_string(icon->id), "4", "4", "click", "3"}, out));
    std::optional<XWindowInfo> menu;
    ASSERT_TRUE(WaitUntil([&] {
        const auto windows = ViewableWindowsOf(desktop.display, program.pid());
        if (windows.size() <= before)
            return false;
        for (const auto &w : windows)
            if (w.id != icon->id && w.width < 400)
                menu = w;
        return menu.has_value();
    })) << "the tray menu did not open";
    ASSERT_TRUE(Xdotool({"mousemove", "--window", std::to_string(menu->id), std::to_string(menu->width / 2),
                         std::to_string(menu->height - 10), "click", "1"},
                        out));
    int code = -1;
    ASSERT_TRUE(program.WaitExit(&code)) << "終了 did not end the program";
    EXPECT_EQ(code, 0) << ReadFile(app.dir / "stdout.txt").toStdString();
    EXPECT_FALSE(QFileInfo::exists(Q(app.dir / "quorvel.sock")));
}

// The window of a hidden start is never out of reach: it shows at once when there is no tray to reach it
// from, and a second start on the desktop brings it to the front out of the tray (ending with its own
// status).
TEST(ProgramTray, HiddenStartsWindowShowsWhenItCannotBeReached)
{
    struct Case {
        const char *name;
        bool trayHost;
        bool secondStart;
    };
    for (const Case &c : {Case{"no_tray_host", false, false}, Case{"second_start", true, true}}) {
        SCOPED_TRACE(c.name);
        DesktopWithTray desktop;
        std::string error;
        ASSERT_TRUE(desktop.Start(c.trayHost, &error)) << error;
        Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n[Mail]\r\nStartHidden=1\r\n");
        Subprocess program;
        StartOnDesktop(program, app, desktop);
        ASSERT_TRUE(app.WaitForLog(QStringLiteral("起動完了"))) << app.Log().toStdString();
        if (c.secondStart) {
            ASSERT_TRUE(WaitUntil([&] { return FindWindow(desktop.display, program.pid(), false).has_value(); }))
                << "no tray icon window";
            ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(Q(app.dir / "quorvel.sock")); }));
            EXPECT_FALSE(FindWindow(desktop.display, program.pid(), true).has_value())
                << "the window shows at a hidden start";
            ChildEnvironment env;
            env.Set("QT_QPA_PLATFORM", "xcb");
            env.Set("DISPLAY", desktop.x.display().c_str());
            EXPECT_EQ(RunToEnd({app.exe}, app.dir / "second.txt"), 6) << ReadFile(app.dir / "second.txt").toStdString();
        }
        EXPECT_TRUE(WaitUntil([&] { return FindWindow(desktop.display, program.pid(), true).has_value(); }))
            << "the window did not show";
        EXPECT_TRUE(program.Running());
        program.Stop();
    }
}

// A window seen on a screen keeps its place for the next start; one that nobody saw (offscreen) keeps
// none, which would put the next window off the screen. A stop request closes it as its close box would
// and ends the program by the same signal.
TEST(ProgramProcess, KeepsTheWindowsPlaceOnlyWhenItWasOnAScreen)
{
    struct Case {
        const char *name;
        bool onScreen;
    };
    for (const Case &c : {Case{"offscreen", false}, Case{"on_a_screen", true}}) {
        SCOPED_TRACE(c.name);
        DesktopWithTray desktop;
        Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n");
        Subprocess program;
        if (c.onScreen) {
            std::string error;
            ASSERT_TRUE(desktop.Start(false, &error)) << error;
            StartOnDesktop(program, app, desktop);
        } else {
            ChildEnvironment env;
            env.Set("QT_QPA_PLATFORM", "offscreen");
            std::string error;
            ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
        }
        // The archive opens once the loop runs, the window shown before it. The stop request comes once the
        // loop has shown that it takes events (it answers an advance), so that its close is what ends it,
        // not the bound on a loop that does not take it up.
        ASSERT_TRUE(app.WaitForLog(QStringLiteral("Data archive opened: "))) << app.Log().toStdString();
        EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
        ASSERT_TRUE(app.WaitForLog(QStringLiteral("Advance - no CDP session"))) << app.Log().toStdString();
        ::kill(program.pid(), SIGTERM);
        int status = -1;
        ASSERT_TRUE(program.WaitExit(&status));
        EXPECT_EQ(status, 128 + SIGTERM);
        EXPECT_EQ(program.endSignal(), SIGTERM);
        const QByteArray config = ReadFile(app.dir / "config.ini");
        EXPECT_EQ(config.contains("[Position]"), c.onScreen) << config.toStdString() << app.Log().toStdString();
    }
}

// A start refused at a desktop shows its reason in a box as well as on standard error; an unattended run
// there shows none (nobody would close it) and ends by itself.
TEST(ProgramProcess, RefusedStartOnADesktopShowsItsReason)
{
    struct Case {
        const char *name;
        const char *config;
        bool box;
    };
    const Case cases[] = {
        {"interactive", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n", true},
        {"unattended", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nQuit=1\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopWithTray desktop;
        std::string error;
        ASSERT_TRUE(desktop.Start(false, &error)) << error;
        Installed app(c.config);
        // A folder that every account can change is refused.
        ASSERT_EQ(::chmod(app.dir.path().c_str(), 0777), 0);
        Subprocess program;
        StartOnDesktop(program, app, desktop);
        if (c.box) {
            std::vector<XWindowInfo> shown;
            ASSERT_TRUE(WaitUntil([&] { return !(shown = ViewableWindowsOf(desktop.display, program.pid())).empty(); }))
                << "no box: " << ReadFile(app.dir / "stdout.txt").toStdString();
            // Its OK closes it, and the start ends as refused.
            const std::string out = app.dir / "xdotool.txt";
            ASSERT_TRUE(Xdotool({"windowfocus", "--sync", std::to_string(shown.front().id)}, out));
            ASSERT_TRUE(Xdotool({"key", "Return"}, out));
        }
        int status = -1;
        ASSERT_TRUE(program.WaitExit(&status)) << "the refused start did not end";
        EXPECT_EQ(status, 3);
        const QString said = QString::fromUtf8(ReadFile(app.dir / "stdout.txt"));
        EXPECT_TRUE(said.startsWith(QStringLiteral("quorvel: Refused program folder ") + Q(app.dir.path())))
            << said.toStdString();
        EXPECT_EQ(said.count(u'\n'), 1) << said.toStdString();
    }
}
