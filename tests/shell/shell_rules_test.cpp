// Rules of the start-up, the form timer, the window messages and the control socket.
#include "platform/control_socket.h"
#include "platform/form_timer.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/window_messages.h"
#include "scripting/token_store.h"
#include "shell/main_window_wiring.h"
#include "shell/monitor_status.h"
#include "shell/run_report.h"
#include "shell/startup_rules.h"
#include "shell/termination_signals.h"
#include "tests/shell/shell_test_util.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <QFileInfo>

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(StartupRules, BlankHomePages)
{
    struct Case {
        const char *name;
        const char *value;
        bool blank;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"https_only", "https://", true},
        {"http_only", "http://", true},
        {"capitals", "HTTPS://", false},
        {"leading_blank", " https://", false},
        {"page", "https://a.example/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsBlankHomePage(QString::fromUtf8(c.value)), c.blank);
    }
}

TEST(StartupRules, MailPortFallsBackTo995)
{
    struct Case {
        const char *name;
        const char *value;
        const char *shown;
    };
    const Case cases[] = {
        {"missing", "", "995"}, {"word", "pop", "995"}, {"number", "110", "110"}, {"hex", "0x10", "995"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MailPortText(QString::fromUtf8(c.value)), QString::fromUtf8(c.shown));
    }
}

TEST(StartupRules, AccessTokenForm)
{
    static const QRegularExpression kForm(QStringLiteral("^[0-9A-F]{32}$"));
    const QString a = GenerateAccessToken(), b = GenerateAccessToken();
    EXPECT_TRUE(kForm.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(kForm.match(b).hasMatch()) << b.toStdString();
    EXPECT_NE(a, b);
}

TEST(StartupRules, TokenFileLinesAndEncodings)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QStringList want;
    };
    const Case cases[] = {
        {"crlf_lf_cr", QByteArray("a=1\r\nb=2\nc=3\rd=4"), {"a=1", "b=2", "c=3", "d=4"}},
        {"final_break_adds_nothing", QByteArray("a=1\r\n"), {"a=1"}},
        {"blank_lines_kept", QByteArray("a=1\r\n\r\nb=2\r\n"), {"a=1", "", "b=2"}},
        {"utf8_bom", QByteArray("\xEF\xBB\xBF\xE5\x80\xA4=1"), {"値=1"}},
        {"utf16be_bom",
         QByteArray("\xFE\xFF\0a\0=\0"
                    "1",
                    8),
         {"a=1"}},
        {"empty", QByteArray(), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "token.txt", c.bytes);
        EXPECT_EQ(ReadTokenFile(Q(dir / "token.txt")), c.want);
    }
    TempDir dir;
    EXPECT_THROW(ReadTokenFile(Q(dir / "missing.txt")), std::runtime_error);
}

// The top of the program: whatever a start throws ends it with status 1 and a report, never with 0.
TEST(StartupRules, FatalErrorsEndTheProgramWithStatusOne)
{
    struct Case {
        const char *name;
        std::function<int()> body;
        int want;
        std::optional<QString> report;
    };
    const Case cases[] = {
        {"runs_to_its_end", [] { return 0; }, 0, std::nullopt},
        {"ends_with_its_own_status", [] { return 143; }, 143, std::nullopt},
        {"standard_exception", []() -> int { throw std::runtime_error("no display"); }, 1, QString("no display")},
        {"other_exception", []() -> int { throw 42; }, 1, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QString> reported;
        EXPECT_EQ(RunGuarded(c.body, [&](const QString &message) { reported = message; }), c.want);
        EXPECT_EQ(reported, c.report);
    }
}

TEST(MonitorStatus, LineForEachState)
{
    g_MonitorActive = false;
    g_MonitorLastResult = QStringLiteral("未実行");
    g_MonitorLastRun = QDateTime();
    g_MonitorNextRun = QDateTime();
    EXPECT_EQ(MonitorStatusText(),
              QStringLiteral("状態: 停止中   間隔: 3分固定   最終結果: 未実行   最終実行: -   次回実行: -"));
    g_MonitorLastRun = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));
    g_MonitorNextRun = QDateTime(QDate(2026, 1, 2), QTime(3, 7, 5));
    // The next run shows only while the monitor is active.
    EXPECT_EQ(
        MonitorStatusText(),
        QStringLiteral("状態: 停止中   間隔: 3分固定   最終結果: 未実行   最終実行: 2026/01/02 03:04   次回実行: -"));
    g_MonitorActive = true;
    EXPECT_EQ(MonitorStatusText(),
              QStringLiteral("状態: 監視中   間隔: 3分固定   最終結果: 未実行   最終実行: 2026/01/02 03:04   次回実行: "
                             "2026/01/02 03:07"));
    g_MonitorActive = false;
}

namespace {

// Runs the loop until `ready`, or for at most the tests' patience.
bool PumpUntilTrue(const std::function<bool()> &ready)
{
    return testsupport::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return ready();
        },
        testsupport::kPatience, std::chrono::milliseconds(1));
}

} // namespace

// The countdown is read right before and right after the change, so how long the machine takes to get
// there does not matter: the same deadline can only come closer, a fresh one lies further away.
TEST(FormTimer, KeepsItsCountdownWhenSetToWhatItAlreadyIs)
{
    FormTimer timer(nullptr, 400, true);
    // Far enough into the countdown that a restart would show.
    ASSERT_TRUE(PumpUntilTrue([&] { return timer.remainingMs() <= 300; }));
    const int before = timer.remainingMs();
    timer.setInterval(400);
    timer.setEnabled(true);
    EXPECT_LE(timer.remainingMs(), before);
}

TEST(FormTimer, ChangingTheIntervalRestartsTheCountdown)
{
    FormTimer timer(nullptr, 400, true);
    const int before = timer.remainingMs();
    timer.setInterval(1000);
    EXPECT_GT(timer.remainingMs(), before);
}

TEST(FormTimer, ZeroIntervalAndDisabledNeverFire)
{
    int ticks = 0;
    FormTimer zero(nullptr, 0, true);
    zero.setOnTimer([&] { ++ticks; });
    EXPECT_FALSE(zero.isCounting());
    FormTimer off(nullptr, 10, false);
    off.setOnTimer([&] { ++ticks; });
    EXPECT_FALSE(off.isCounting());
    // A third timer that does fire shows the loop ran while the two stayed silent.
    int witness = 0;
    FormTimer on(nullptr, 10, true);
    on.setOnTimer([&] { ++witness; });
    ASSERT_TRUE(PumpUntilTrue([&] { return witness >= 3; }));
    EXPECT_EQ(ticks, 0);
    off.setEnabled(true);
    EXPECT_TRUE(PumpUntilTrue([&] { return ticks >= 1; }));
}

TEST(WindowMessages, NumbersAreThoseOfTheMessages)
{
    EXPECT_EQ(WM_CDPMSG, 0x464u);
    EXPECT_EQ(WM_APP_STEP_DONE, 0x8064u);
    EXPECT_EQ(WM_APP_INIT_CDP, 0x80C8u);
    EXPECT_EQ(WM_APP_ADVANCE, 0x80C9u);
    EXPECT_EQ(ControlCommandMessage("init-cdp"), WM_APP_INIT_CDP);
    EXPECT_EQ(ControlCommandMessage("advance"), WM_APP_ADVANCE);
    EXPECT_EQ(ControlCommandMessage("close"), 0);
    EXPECT_EQ(ControlCommandMessage("Advance"), 0);
}

namespace {

// A stand-in main window that records the messages it receives.
class Recorder : public QObject
{
public:
    std::vector<int> received;
    bool event(QEvent *e) override
    {
        const int type = static_cast<int>(e->type());
        if (type == WM_APP_INIT_CDP || type == WM_APP_ADVANCE) {
            received.push_back(static_cast<WindowMessage *>(e)->message());
            return true;
        }
        return QObject::event(e);
    }
};

// The client blocks until the answer arrives, so it runs on its own thread while this one serves.
bool SendWhileServing(const QString &path, const QString &command, QString *error)
{
    bool ok = false;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        ok = SendControlCommand(path, command, error);
        finished = true;
    });
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    client.join();
    return ok;
}

} // namespace

TEST(ControlSocket, TakesKnownCommandsFromTheSameUser)
{
    TempDir dir;
    Recorder window;
    WindowWiring posts;
    posts.Receiver = &window;
    WindowWiringOwner wiring;
    wiring.Connect(std::move(posts));
    ControlSocketServer server(AcceptControlCommand);
    QString error;
    const QString path = Q(dir / "quorvel.sock");
    ASSERT_TRUE(server.Listen(path, &error)) << error.toStdString();
    struct stat st;
    ASSERT_EQ(::stat((dir / "quorvel.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(SendWhileServing(path, "advance", &error)) << error.toStdString();
    EXPECT_TRUE(SendWhileServing(path, "init-cdp", &error)) << error.toStdString();
    EXPECT_FALSE(SendWhileServing(path, "quit", &error));
    EXPECT_EQ(error, QStringLiteral("error: unknown command"));
    EXPECT_TRUE(PumpUntil([&] { return window.received.size() == 2; }));
    EXPECT_EQ(window.received, (std::vector<int>{WM_APP_ADVANCE, WM_APP_INIT_CDP}));
    wiring.Reset();
    EXPECT_FALSE(SendWhileServing(path, "advance", &error));
    EXPECT_EQ(error, QStringLiteral("error: no window"));
    server.Close();
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(ControlSocket, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot)
{
    TempDir dir;
    const QString path = Q(dir / "quorvel.sock");
    QString error;
    {
        ControlSocketServer first(AcceptControlCommand);
        ASSERT_TRUE(first.Listen(path, &error)) << error.toStdString();
        ControlSocketServer second(AcceptControlCommand);
        EXPECT_FALSE(second.Listen(path, &error)); // another instance answers there
        EXPECT_TRUE(error.contains(QStringLiteral("another instance")));
        // Leave the file behind as a crashed instance would.
        const std::string keep = dir / "kept.sock";
        ASSERT_EQ(::link((dir / "quorvel.sock").c_str(), keep.c_str()), 0);
        first.Close();
        ASSERT_EQ(::rename(keep.c_str(), (dir / "quorvel.sock").c_str()), 0);
    }
    ControlSocketServer after(AcceptControlCommand);
    EXPECT_TRUE(after.Listen(path, &error)) << error.toStdString();
    after.Close();

    WriteFile(dir / "quorvel.sock", "not a socket");
    ControlSocketServer refused(AcceptControlCommand);
    EXPECT_FALSE(refused.Listen(path, &error));
    EXPECT_EQ(ReadFile(dir / "quorvel.sock"), QByteArray("not a socket"));
}

TEST(RunReport, ExitStatusOfEachOutcome)
{
    struct Case {
        const char *name;
        bool startFailed, runIncomplete, outputNotWritten;
        int want;
    };
    const Case cases[] = {
        {"done", false, false, false, 0},
        {"start_failed", true, false, false, 3},
        {"run_incomplete", false, true, false, 4},
        {"output_not_written", false, false, true, 5},
        {"incomplete_over_output", false, true, true, 4},
        {"start_over_the_rest", true, true, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunExitStatus(c.startFailed, c.runIncomplete, c.outputNotWritten), c.want);
    }
}

// The line the program ends with is one line whatever the reason holds (a page's exception with its
// line breaks, a reply of any length), and names the status or the signal.
TEST(RunReport, ExitLineIsOneLine)
{
    struct Case {
        const char *name;
        int status, signal;
        QString reason;
        const char *startsWith;
        const char *endsWith;
    };
    const Case cases[] = {
        {"start", 3, 0, "LoadCmdFile - Error /x/cmd.txt is missing", "the run could not start: /x/cmd.txt",
         "is missing (exit status 3)"},
        {"step_with_line_breaks", 4, 0, "step 2: JS exception: a\r\nb\nc\rd", "not every step ran: step 2",
         "a b c d (exit status 4)"},
        {"long_reason", 5, 0, QString(5000, u'x'), "an output file was not written: xxx", "x... (exit status 5)"},
        {"no_reason", 4, 0, QString(), "not every step ran (exit status 4)", "not every step ran (exit status 4)"},
        {"sigterm", 143, 15, QString(), "stopped by signal 15, SIGTERM", "SIGTERM (exit status 143)"},
        {"sighup", 129, 1, QString(), "stopped by signal 1, SIGHUP", "SIGHUP (exit status 129)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = ExitLine(c.status, c.signal, c.reason);
        EXPECT_TRUE(line.startsWith(QString::fromUtf8(c.startsWith))) << line.toStdString();
        EXPECT_TRUE(line.endsWith(QString::fromUtf8(c.endsWith))) << line.toStdString();
        EXPECT_FALSE(line.contains(u'\n') || line.contains(u'\r'));
        EXPECT_LT(line.size(), 500);
    }
}

// The program log in a file of the test's own while it lives, and what the signals' actions were asked.
struct SignalWatch {
    SignalWatch()
    {
        EXPECT_TRUE(OpenLogFile(Q(logPath)));
        g_SaveLog = 1;
    }
    ~SignalWatch()
    {
        g_SaveLog = 0;
        CloseLogFile();
        ResetProgramEnd();
    }
    // A fresh start for one row.
    void Reset()
    {
        ResetProgramEnd();
        WriteFile(logPath, "");
        interrupted = 0;
        ended = 0;
        taken.clear();
    }
    TerminationSignals::Actions Actions()
    {
        return {.onSignal = [this](int sig) { taken.push_back(sig); },
                .interrupt = [this] { ++interrupted; },
                .endNow = [this](int status) { ended = status; }};
    }
    QString Log() const { return ReadFile(logPath); }

    TempDir dir;
    std::string logPath = dir / "log.txt";
    std::atomic<int> interrupted{0};
    std::atomic<int> ended{0};
    std::vector<int> taken;
};

// A stop request is taken on a thread of its own: what the UI thread waits for is released at once, the
// UI thread is asked to end the program, and a UI thread that neither takes that up in time nor has begun
// to close, or a second signal, ends the program at once. A close under way is left its time.
TEST(TerminationSignals, ActedOnWhateverTheUiThreadDoes)
{
    struct Case {
        const char *name;
        int signal;
        bool pump;         // the UI thread takes up the request
        bool closing;      // a close of the program's own began before the signal
        bool secondSignal; // a second signal after it did
        int wantEnd;       // the status of an end at once; 0: none
    };
    const Case cases[] = {
        {"taken_up", SIGTERM, true, false, false, 0},
        {"hang_up_taken_up", SIGHUP, true, false, false, 0},
        {"ui_thread_does_not_take_it_up", SIGTERM, false, false, false, 128 + SIGTERM},
        {"close_under_way", SIGTERM, false, true, false, 0},
        {"second_signal", SIGTERM, true, false, true, 128 + SIGTERM},
        {"second_signal_while_closing", SIGINT, false, true, true, 128 + SIGINT},
    };
    SignalWatch watch;
    std::atomic<int> &interrupted = watch.interrupted;
    std::atomic<int> &ended = watch.ended;
    std::vector<int> &taken = watch.taken;
    const std::string &logPath = watch.logPath;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        watch.Reset();
        {
            TerminationSignals termination(watch.Actions(),
                                           std::chrono::milliseconds(c.pump ? testsupport::kPatience : 200ms));
            if (c.closing)
                NoteProgramEndBegun();
            ASSERT_EQ(::raise(c.signal), 0);
            // Before the UI thread has looked at anything.
            EXPECT_TRUE(testsupport::WaitUntil([&] { return interrupted == 1; }));
            EXPECT_EQ(termination.received(), c.signal);
            if (c.pump) {
                EXPECT_TRUE(PumpUntil([&] { return !taken.empty(); }));
                EXPECT_EQ(taken, std::vector<int>{c.signal});
            }
            if (c.closing) {
                // The bound has passed, and the close is still given its time.
                EXPECT_TRUE(testsupport::WaitUntil([&] {
                    return ReadFile(logPath).contains("a close is under way and is given its time");
                })) << ReadFile(logPath).toStdString();
            }
            if (c.secondSignal) {
                ASSERT_EQ(::raise(SIGINT), 0);
            }
            if (c.wantEnd != 0) {
                EXPECT_TRUE(testsupport::WaitUntil([&] { return ended != 0; }));
            }
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(ended, c.wantEnd);
        EXPECT_EQ(interrupted, 1);
        if (c.wantEnd != 0 && !c.secondSignal) {
            // The line says what happened.
            EXPECT_TRUE(ReadFile(logPath).contains("the program had not begun to close 200 ms after the signal"))
                << ReadFile(logPath).toStdString();
        }
    }
}

// coreutils' `timeout` sends one stop to the process and then to its process group: the same signal again
// before the first was acted on, within a short grace, is that one stop, and the ordinary close it asks
// for goes on. A second signal of another kind, one after the first was taken up or one after the grace,
// still ends the program at once.
TEST(TerminationSignals, OneStopSentToTheProcessAndItsGroupIsOneSignal)
{
    struct Case {
        const char *name;
        int first;
        int second;
        std::chrono::milliseconds grace;
        bool takenUpBetween; // the UI thread took the first up before the second came
        bool closing;        // a close of the program's own began before the first
        int wantEnd;         // the status of an end at once; 0: none
    };
    const Case cases[] = {
        {"same_signal_to_the_process_and_its_group", SIGTERM, SIGTERM, testsupport::kPatience, false, false, 0},
        {"same_signal_twice_while_a_close_is_under_way", SIGTERM, SIGTERM, testsupport::kPatience, false, true, 0},
        {"same_hang_up_twice", SIGHUP, SIGHUP, testsupport::kPatience, false, false, 0},
        {"another_signal", SIGTERM, SIGINT, testsupport::kPatience, false, false, 128 + SIGTERM},
        {"same_signal_after_the_first_was_taken_up", SIGTERM, SIGTERM, testsupport::kPatience, true, false,
         128 + SIGTERM},
        {"same_signal_after_the_grace", SIGINT, SIGINT, 0ms, false, false, 128 + SIGINT},
    };
    SignalWatch watch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        watch.Reset();
        {
            TerminationSignals termination(watch.Actions(), testsupport::kPatience, c.grace);
            if (c.closing)
                NoteProgramEndBegun();
            ASSERT_EQ(::raise(c.first), 0);
            EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.interrupted == 1; }));
            if (c.takenUpBetween) {
                EXPECT_TRUE(PumpUntil([&] { return !watch.taken.empty(); }));
            }
            ASSERT_EQ(::raise(c.second), 0);
            if (c.wantEnd != 0) {
                EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.ended != 0; }));
            } else {
                EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.Log().contains("not a second signal"); }))
                    << watch.Log().toStdString();
            }
            // The close the first asked for is taken up, once.
            EXPECT_TRUE(PumpUntil([&] { return !watch.taken.empty(); }));
            QCoreApplication::processEvents();
            EXPECT_EQ(watch.taken, std::vector<int>{c.first});
        }
        EXPECT_EQ(watch.ended, c.wantEnd);
        EXPECT_EQ(watch.interrupted, 1);
    }
}

// SIGQUIT keeps its default action (a core for whoever asked for one), and a hang-up that the program was
// started to ignore (nohup) stays ignored.
TEST(TerminationSignals, LeavesSigquitAndAnIgnoredHangUpAlone)
{
    const auto handler = [](int sig) {
        struct sigaction now = {};
        ::sigaction(sig, nullptr, &now);
        return now.sa_handler;
    };
    ::signal(SIGHUP, SIG_IGN);
    {
        TerminationSignals termination({});
        EXPECT_EQ(handler(SIGHUP), SIG_IGN);
        EXPECT_EQ(handler(SIGQUIT), SIG_DFL);
        EXPECT_NE(handler(SIGTERM), SIG_DFL);
    }
    EXPECT_EQ(handler(SIGHUP), SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
    {
        TerminationSignals termination({});
        EXPECT_NE(handler(SIGHUP), SIG_DFL);
    }
    EXPECT_EQ(handler(SIGHUP), SIG_DFL);
}
