// The session start against a browser it launches itself: the commands it sends, what it leaves behind,
// and its failures.
#include "cdp/bridge_script.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/text_helpers.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/chrome_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The session state of one start, cleared again afterwards.
class SessionStartTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SetCDPMemoSink([this](const QString &line) { memo.push_back(line); });
        DevTools().Reset();
    }
    void TearDown() override
    {
        // The reset ends the browser the start launched, before `chrome` checks that none is left.
        DevTools().Reset();
        chrome.reset();
        SetCDPMemoSink({});
    }

    MessageSink sink;
    LogCapture log;
    QStringList memo;
    std::unique_ptr<LaunchedChrome> chrome; // its end checks that no browser process is left
};

QString Id(int id) { return QString::number(id); }

void WriteText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

void WriteExecutable(const std::string &path, const std::string &text)
{
    WriteText(path, text);
    ::chmod(path.c_str(), 0755);
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inodes of the TCP sockets in the listening state, IPv4 and IPv6.
std::set<std::string> ListeningSocketInodes()
{
    std::set<std::string> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f[10];
            for (std::string &field : f)
                fields >> field;
            if (f[3] == "0A") // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
                inodes.insert(f[9]);
        }
    }
    return inodes;
}

// Inodes of the sockets that process `pid` holds.
std::vector<std::string> SocketInodesOf(pid_t pid)
{
    std::vector<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    return inodes;
}

} // namespace

TEST_F(SessionStartTest, SendsTheStartupCommandsAndStartsTheReader)
{
    chrome = std::make_unique<LaunchedChrome>();
    chrome->WriteWrapper();
    DevTools().Ui.Session.ChromePath = chrome->launch().ExePath;
    DevTools().Ui.Session.ProfileDir = chrome->launch().UserDataDir;
    DevTools().Ui.Session.ShowBrowserWindow = 0;

    const int cmdBase = DevTools().Ids.CmdId.load();
    SendTap tap;
    // The page is asked for once the first answer has come, not alongside it.
    qsizetype sentBeforeVersion = -1;
    struct OwnSinkUntilTheEnd {
        QStringList *memo;
        ~OwnSinkUntilTheEnd()
        {
            SetCDPMemoSink([memo = memo](const QString &line) { memo->push_back(line); });
        }
    } restore{&memo};
    SetCDPMemoSink([&](const QString &line) {
        if (memo.isEmpty())
            sentBeforeVersion = tap.sent.size();
        memo.push_back(line);
    });
    ASSERT_TRUE(InitCDPOnce());
    EXPECT_EQ(sentBeforeVersion, 1) << tap.sent.join('\n').toStdString();
    EXPECT_TRUE(DevTools().Ui.Session.CDPReady);
    EXPECT_TRUE(CDPReaderRunning());
    ASSERT_FALSE(StrGSession1.isEmpty());
    ASSERT_FALSE(g_TargetId.isEmpty());

    // Browser.getVersion, one or more polls for a page, the attachment and the page-session commands, the
    // Network domain: on, with service workers bypassed and the cache off; last the downloads that pages
    // start by themselves, sent to the program folder's downloads/.
    const QStringList &sent = tap.sent;
    ASSERT_GE(sent.size(), 7);
    EXPECT_EQ(sent[0], R"({"id":1,"method":"Browser.getVersion"})");
    int next = cmdBase + 1;
    qsizetype i = 1;
    while (i < sent.size() && sent[i].contains("Target.getTargets")) {
        EXPECT_EQ(sent[i], "{\"id\":" + Id(next) + ",\"method\":\"Target.getTargets\"}");
        ++next;
        ++i;
    }
    ASSERT_EQ(sent.size() - i, 9);
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"method\":\"Target.attachToTarget\",\"params\":{\"targetId\":\"" +
                  g_TargetId + "\",\"flatten\":true}}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 + "\",\"method\":\"Page.enable\"}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 + "\",\"method\":\"Runtime.enable\"}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 +
                  "\",\"method\":\"Page.addScriptToEvaluateOnNewDocument\",\"params\":{\"source\":\"" +
                  JsonEscape(BridgeScriptSource(QString::fromUtf8(g_BridgeScript))) + "\"}}");
    EXPECT_EQ(sent[i++],
              "{\"id\":202,\"sessionId\":\"" + StrGSession1 +
                  "\", \"method\":\"Runtime.addBinding\",\"params\":{\"name\":\"nativeHost\"}}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 + "\",\"method\":\"Network.enable\"}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 +
                  "\",\"method\":\"Network.setBypassServiceWorker\",\"params\":{\"bypass\":true}}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 +
                  "\",\"method\":\"Network.setCacheDisabled\",\"params\":{\"cacheDisabled\":true}}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) +
                  ",\"method\":\"Browser.setDownloadBehavior\",\"params\":{\"behavior\":\"allowAndName\","
                  "\"downloadPath\":\"" +
                  QDir::cleanPath(AppDir() + "downloads") + "\",\"eventsEnabled\":true}}");
    EXPECT_TRUE(QFileInfo(AppDir() + "downloads").isDir());

    ASSERT_EQ(memo.size(), 1);
    EXPECT_TRUE(memo[0].startsWith(R"({"id":1,"result":{)")) << memo[0].toStdString();
    EXPECT_TRUE(memo[0].contains("\"product\":"));
    EXPECT_TRUE(log.Saw("CDP Ready & WM_APP_ADVANCE posted"));
    EXPECT_TRUE(log.Saw("TCDPReaderThread Execute: start", testsupport::kPatience));
    EXPECT_TRUE(PumpUntil([&] { return sink.other == std::vector<int>{WM_APP_ADVANCE}; }));

    // The session works through the reader, and a new document gets the bridge.
    const int reload = NextCDPId();
    EXPECT_TRUE(CDP_SendAndWait(g_CDPConn,
                                "{\"id\":" + Id(reload) + ",\"sessionId\":\"" + StrGSession1 +
                                    "\",\"method\":\"Page.reload\",\"params\":{}}",
                                reload, testsupport::kPatienceMs)
                    .startsWith("{\"id\":" + Id(reload) + ",\"result\":"));
    EXPECT_TRUE(
        PumpUntil([] { return EvalJS(g_CDPConn, StrGSession1, "typeof window.external.GetLocation") == "function"; }));

    // Once ready, a second start does nothing.
    tap.sent.clear();
    EXPECT_TRUE(InitCDPOnce());
    EXPECT_TRUE(tap.sent.isEmpty());

    CloseChromeBrowser(g_CDPConn, StrGSession1);
    EXPECT_TRUE(DevTools().Ui.Session.hChromeProcess->WaitForExit(testsupport::kPatience));
}

TEST_F(SessionStartTest, FailuresAreLoggedAndLeaveTheSessionNotReady)
{
    struct Case {
        const char *name;
        QString chromePath;
        QString want;
    };
    const Case cases[] = {
        {"empty_path", "", QString::fromUtf8("Chrome起動に失敗: No such file or directory")},
        {"missing_program", "/nonexistent/chromium", QString::fromUtf8("Chrome起動に失敗: No such file or directory")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        DevTools().Ui.Session.ChromePath = c.chromePath;
        EXPECT_FALSE(InitCDPOnce());
        EXPECT_TRUE(log.Saw(c.want));
        EXPECT_FALSE(DevTools().Ui.Session.CDPReady);
        EXPECT_FALSE(g_CDPReader);
    }
}

// Answers a browser does not give on demand, from a stand-in that speaks the browser's pipe.
TEST_F(SessionStartTest, BadAnswersEndTheStartWithTheirMessage)
{
    struct Case {
        const char *name;
        // One per command, in order ("" takes the command without answering, "!" takes it and ends the
        // stand-in); the next command then ends the stand-in.
        std::vector<std::string> answers;
        QString want;
        QString targetAfter;
    };
    const std::string version = R"({"id":1,"result":{"product":"Stand-in/1"}})";
    const Case cases[] = {
        {"ends_without_answering",
         {"!"},
         "InitCDPOnce Error: the browser did not answer on its DevTools pipe: the browser closed its pipe",
         ""},
        {"targets_reply_not_json",
         {version, R"({"id":@,"result":)"},
         "InitCDPOnce Error: getTargets: JSON parse error",
         ""},
        {"targets_without_infos",
         {version, R"({"id":@,"result":{}})"},
         "InitCDPOnce Error: getTargets: targetInfos missing",
         ""},
        {"attach_refused",
         {version, R"({"id":@,"result":{"targetInfos":[{"targetId":"T1","type":"page","url":""}]}})",
          R"({"id":@,"error":{"code":-32602,"message":"No target with given id found"}})"},
         "InitCDPOnce Error: sessionId not found",
         "T1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevTools().Reset();
        log.lines.clear();
        testsupport::TempDir dir("quorvel-standin");
        std::string lines;
        for (const std::string &a : c.answers)
            lines += a + "\n";
        WriteText(dir / "answers.txt", lines);
        WriteExecutable(dir / "browser",
                        "#!/bin/sh\nexec '" QUORVEL_PIPE_STANDIN "' '" + (dir / "answers.txt") + "' \"$@\"\n");
        DevTools().Ui.Session.ChromePath = QString::fromStdString(dir / "browser");
        EXPECT_FALSE(InitCDPOnce());
        EXPECT_TRUE(log.Saw(c.want)) << log.lines.join('\n').toStdString();
        EXPECT_FALSE(DevTools().Ui.Session.CDPReady);
        EXPECT_FALSE(g_CDPReader);
        EXPECT_EQ(g_TargetId, c.targetAfter);
        EXPECT_TRUE(StrGSession1.isEmpty());
        WS_Close(g_CDPConn);
        EXPECT_TRUE(DevTools().Ui.Session.hChromeProcess->WaitForExit(testsupport::kPatience))
            << "a closed pipe ends the stand-in";
    }
}

// Whatever listens on the configured port first (here a stand-in that would answer /json/version
// with an address of its own) is never asked: the launched browser is reached through its pipe.
TEST_F(SessionStartTest, StandInOnTheConfiguredPortIsNotTakenForTheBrowser)
{
    std::atomic<int> asked{0};
    testsupport::LoopbackHttpServer standIn;
    standIn.server().Get(".*", [&](const httplib::Request &, httplib::Response &res) {
        ++asked;
        res.set_content(R"({"webSocketDebuggerUrl":"ws://127.0.0.1:)" + std::to_string(standIn.port()) +
                            R"(/devtools/browser/stand-in"})",
                        "application/json");
    });
    ASSERT_TRUE(standIn.Start());

    chrome = std::make_unique<LaunchedChrome>();
    chrome->WriteWrapper();
    DevTools().Ui.Session.ChromePath = chrome->launch().ExePath;
    DevTools().Ui.Session.ProfileDir = chrome->launch().UserDataDir;
    DevTools().Ui.Session.DebugPort = standIn.port();
    DevTools().Ui.Session.ShowBrowserWindow = 0;
    ASSERT_TRUE(InitCDPOnce()) << log.lines.join('\n').toStdString();
    ASSERT_FALSE(memo.isEmpty());
    EXPECT_TRUE(memo[0].contains("\"product\":\"Chrome/")) << memo[0].toStdString();
    EXPECT_EQ(EvalJS(g_CDPConn, StrGSession1, "1+1"), "2");
    EXPECT_EQ(asked.load(), 0);

    CloseChromeBrowser(g_CDPConn, StrGSession1);
    EXPECT_TRUE(DevTools().Ui.Session.hChromeProcess->WaitForExit(testsupport::kPatience));
}

// Another local account gets nowhere: the browser listens on no port, and its pipe is a descriptor of
// our own that only an account allowed to trace the browser could take. The same probe run as
// ourselves does take it, which shows that the probe looks where it should.
TEST_F(SessionStartTest, NothingReachesTheLaunchedBrowserFromAnotherAccount)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other-account case runs the probe as nobody";
    chrome = std::make_unique<LaunchedChrome>();
    chrome->WriteWrapper();
    DevTools().Ui.Session.ChromePath = chrome->launch().ExePath;
    DevTools().Ui.Session.ProfileDir = chrome->launch().UserDataDir;
    DevTools().Ui.Session.ShowBrowserWindow = 0;
    ASSERT_TRUE(InitCDPOnce()) << log.lines.join('\n').toStdString();

    std::vector<pid_t> pids = testsupport::ProcessesMentioning(chrome->profile());
    ASSERT_FALSE(pids.empty());
    const std::set<std::string> listening = ListeningSocketInodes();
    for (pid_t pid : pids) {
        SCOPED_TRACE(pid);
        for (const std::string &socket : SocketInodesOf(pid))
            EXPECT_EQ(listening.count(socket), 0u) << "a browser process listens on " << socket;
    }

    testsupport::TempDir dir("quorvel-probe");
    ::chmod(dir.path().c_str(), 0755);
    const std::string probe = dir / "devtools_probe";
    ASSERT_TRUE(std::filesystem::copy_file(QUORVEL_DEVTOOLS_PROBE, probe));
    ::chmod(probe.c_str(), 0755);
    std::vector<std::string> argv = {probe, g_TargetId.toStdString()};
    for (pid_t pid : pids)
        argv.push_back(std::to_string(pid));
    std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    asNobody.insert(asNobody.end(), argv.begin(), argv.end());

    EXPECT_EQ(testsupport::RunToEnd(asNobody, dir / "nobody.txt"), 0) << ReadText(dir / "nobody.txt");
    EXPECT_EQ(testsupport::RunToEnd(argv, dir / "owner.txt"), 1) << ReadText(dir / "owner.txt");

    // The session goes on unharmed.
    EXPECT_EQ(EvalJS(g_CDPConn, StrGSession1, "1+1"), "2");
    CloseChromeBrowser(g_CDPConn, StrGSession1);
    EXPECT_TRUE(DevTools().Ui.Session.hChromeProcess->WaitForExit(testsupport::kPatience));
}

// A browser whose process runs but never answers on its pipe gets the start's limit, then the start
// fails with the line that says so, and the browser is ended.
TEST_F(SessionStartTest, SilentBrowserEndsTheStartAtItsLimit)
{
    testsupport::TempDir dir("quorvel-silent");
    WriteExecutable(dir / "browser", "#!/bin/sh\nexec sleep 600\n");
    DevTools().Ui.Session.ChromePath = QString::fromStdString(dir / "browser");
    EXPECT_FALSE(InitCDPOnce());
    EXPECT_TRUE(log.Saw(QString::fromUtf8(kBrowserStartTimeoutLine))) << log.lines.join('\n').toStdString();
    // Whoever started the program also learns which browser did not answer.
    EXPECT_EQ(DevTools().Ui.Session.StartError,
              QString::fromUtf8(kBrowserStartTimeoutLine) + QStringLiteral(" (the browser ") +
                  QString::fromStdString(dir / "browser") +
                  QStringLiteral(" that [Browser] ChromePath names gave no first answer within 15 s)"));
    EXPECT_FALSE(DevTools().Ui.Session.CDPReady);
    EXPECT_TRUE(DevTools().Ui.Session.hChromeProcess->WaitForExit(testsupport::kPatience))
        << "the browser was left running";
}

// A stop request from another thread (the signal watcher) releases the start's read of the first answer
// at once, instead of after the start's limit, and no start follows until the session is reset.
TEST_F(SessionStartTest, StopRequestReleasesTheStart)
{
    testsupport::TempDir dir("quorvel-stopped-start");
    WriteExecutable(dir / "browser", "#!/bin/sh\nexec sh -c 'sleep 600; exit 0' quorvel-stopped-start-marker\n");
    DevTools().Ui.Session.ChromePath = QString::fromStdString(dir / "browser");
    std::thread stopper([] {
        testsupport::WaitUntil(
            [] { return !testsupport::ProcessesMentioning("quorvel-stopped-start-marker").empty(); });
        AbortDevToolsWaits();
    });
    EXPECT_FALSE(InitCDPOnce());
    stopper.join();
    EXPECT_EQ(DevTools().Ui.Session.StartError, "InitCDPOnce Error: the program is stopping");
    EXPECT_FALSE(log.Saw(QString::fromUtf8(kBrowserStartTimeoutLine)));
    EXPECT_TRUE(DevTools().Ui.Session.hChromeProcess->WaitForExit(testsupport::kPatience));

    DevTools().Ui.Session.hChromeProcess.reset();
    EXPECT_FALSE(InitCDPOnce());
    EXPECT_FALSE(DevTools().Ui.Session.hChromeProcess) << "a start after the stop request launched a browser";
    DevTools().Reset();
    EXPECT_FALSE(DevToolsAborted());
}

// A browser launched ahead of the start is the session's: the start launches no second one and runs on it.
TEST_F(SessionStartTest, BrowserLaunchedAheadIsTheSessions)
{
    chrome = std::make_unique<LaunchedChrome>();
    chrome->WriteWrapper();
    DevTools().Ui.Session.ChromePath = chrome->launch().ExePath;
    DevTools().Ui.Session.ProfileDir = chrome->launch().UserDataDir;
    DevTools().Ui.Session.ShowBrowserWindow = 0;
    LaunchBrowserAhead();
    const std::shared_ptr<ChildProcess> ahead = DevTools().Ui.Session.hChromeProcess;
    ASSERT_TRUE(ahead) << "nothing was launched ahead";
    LaunchBrowserAhead();
    EXPECT_EQ(DevTools().Ui.Session.hChromeProcess, ahead) << "a second launch ahead replaced the first";

    ASSERT_TRUE(InitCDPOnce()) << log.lines.join('\n').toStdString();
    EXPECT_EQ(DevTools().Ui.Session.hChromeProcess, ahead);
    EXPECT_EQ(g_ChromeProcess, ahead);
    EXPECT_FALSE(DevTools().Ui.Session.LaunchedAhead);
    EXPECT_EQ(EvalJS(g_CDPConn, StrGSession1, "6 * 7"), "42");
    // A session that runs launches nothing ahead.
    LaunchBrowserAhead();
    EXPECT_FALSE(DevTools().Ui.Session.LaunchedAhead);
    EXPECT_EQ(g_ChromeProcess, ahead);
}

// What becomes of a browser launched ahead when the start does not take it as it is: every browser the
// run launched is gone once the start has failed, and the start gives its own reason.
TEST_F(SessionStartTest, BrowserLaunchedAheadThatTheStartDoesNotTakeUp)
{
    enum class Before { Nothing, StopRequest, OtherBrowser };
    struct Case {
        const char *name;
        bool aheadMissing;    // the browser launched ahead does not exist
        bool stopBeforeAhead; // a stop request comes before the launch ahead
        Before beforeStart;
        bool launchedAhead; // a process was launched ahead
        QString want;       // the start's reason
    };
    // The logged line, and the browser it could not start.
    const QString missing = QString::fromUtf8("Chrome起動に失敗: No such file or directory (the browser "
                                              "/nonexistent/chromium that [Browser] ChromePath names)");
    const QString stopping = QStringLiteral("InitCDPOnce Error: the program is stopping");
    const Case cases[] = {
        // The launch ahead fails silently; the start reports it as its own.
        {"missing_browser", true, false, Before::Nothing, false, missing},
        {"stop_request_after_the_launch", false, false, Before::StopRequest, true, stopping},
        {"stop_request_before_the_launch", false, true, Before::Nothing, false, stopping},
        // The settings changed in between: the browser launched ahead is ended, the start launches its own.
        {"other_settings_at_the_start", false, false, Before::OtherBrowser, true, missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevTools().Reset();
        log.lines.clear();
        testsupport::TempDir dir("quorvel-ahead");
        WriteExecutable(dir / "browser", "#!/bin/sh\nexec sleep 600\n");
        DevTools().Ui.Session.ChromePath =
            c.aheadMissing ? QStringLiteral("/nonexistent/chromium") : QString::fromStdString(dir / "browser");
        if (c.stopBeforeAhead)
            AbortDevToolsWaits();
        LaunchBrowserAhead();
        const std::shared_ptr<ChildProcess> ahead = DevTools().Ui.Session.hChromeProcess;
        EXPECT_EQ(static_cast<bool>(ahead), c.launchedAhead);
        EXPECT_TRUE(log.lines.filter(QString::fromUtf8("Chrome起動に失敗")).isEmpty())
            << "the launch ahead reported its failure itself";
        if (c.beforeStart == Before::StopRequest)
            AbortDevToolsWaits();
        if (c.beforeStart == Before::OtherBrowser)
            DevTools().Ui.Session.ChromePath = QStringLiteral("/nonexistent/chromium");

        EXPECT_FALSE(InitCDPOnce());
        EXPECT_EQ(DevTools().Ui.Session.StartError, c.want) << log.lines.join('\n').toStdString();
        EXPECT_FALSE(DevTools().Ui.Session.CDPReady);
        EXPECT_FALSE(log.Saw(QString::fromUtf8(kBrowserStartTimeoutLine)));
        if (ahead) {
            EXPECT_TRUE(ahead->WaitForExit(testsupport::kPatience)) << "the browser launched ahead was left running";
        }
        EXPECT_FALSE(DevTools().Ui.Session.LaunchedAhead);
    }
    DevTools().Reset();
}

// A wait for a reply ends as soon as the browser is stopped: its connection is given up, whatever the
// reply limit.
TEST_F(SessionStartTest, StoppedBrowserEndsAWaitAtOnce)
{
    chrome = std::make_unique<LaunchedChrome>();
    chrome->WriteWrapper();
    DevTools().Ui.Session.ChromePath = chrome->launch().ExePath;
    DevTools().Ui.Session.ProfileDir = chrome->launch().UserDataDir;
    DevTools().Ui.Session.ShowBrowserWindow = 0;
    ASSERT_TRUE(InitCDPOnce());
    SetCDPReplyLimit(std::chrono::minutes(10));
    ASSERT_EQ(::kill(DevTools().Ui.Session.hChromeProcess->pid(), SIGSTOP), 0);
    ASSERT_TRUE(testsupport::WaitUntil([] { return DevTools().Ui.Session.hChromeProcess->Stopped(); }));
    try {
        EvalJS(g_CDPConn, StrGSession1, "1 + 1");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("EvalJS: connection closed before the reply")) << e.what();
    }
    EXPECT_TRUE(log.Saw("CDP: the browser is stopped, the connection is given up"));
    EXPECT_TRUE(PumpUntil([&] { return sink.disconnects == 1; }));
    SetCDPReplyLimit(kDefaultCDPReplyLimit);
}
