// Starts away from a desktop: without any display, and with one that the environment names but nobody
// serves (a cron job or a user service that took a desktop's environment). The program says what it does
// instead of sitting silent or being ended by Qt.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/patience.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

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

// A start with nothing to show and nothing that starts the session by itself says, in one line, that it
// runs without a window, what it waits for and how to stop it.
TEST(ProgramWithoutDisplay, AStartWithNothingToShowSaysWhatItWaitsFor)
{
    Installed app("[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n");
    ChildEnvironment env;
    NoDisplayBut(env);
    testsupport::Subprocess program;
    std::string error;
    ASSERT_TRUE(program.Start({app.exe}, app.dir / "stderr.txt", &error)) << error;
    const auto said = [&] { return QString::fromUtf8(ReadFile(app.dir / "stderr.txt")); };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return said().contains(u'\n') || !program.Running(); }))
        << said().toStdString();
    ASSERT_TRUE(program.Running()) << said().toStdString();
    const QString want = QStringLiteral("quorvel: no display: running without a window; waiting for `quorvel --post "
                                        "init-cdp` to start the browser session; stop it with Ctrl-C or `kill ") +
        QString::number(program.pid()) + QStringLiteral("`\n");
    EXPECT_EQ(said(), want);
    EXPECT_TRUE(app.Log().contains(want.mid(9).trimmed())) << app.Log().toStdString();
    EXPECT_TRUE(program.Stop(testsupport::kPatience));
}
