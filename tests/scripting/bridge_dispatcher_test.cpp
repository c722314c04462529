#include "cdp/devtools_names.h"
#include "platform/json_reader.h"
#include "platform/unique_fd.h"
#include "scripting/bridge_dispatcher.h"

#include "cdp/cdp_message_processing.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/window_messages.h"
#include "scripting/command_file.h"
#include "scripting/command_runner.h"
#include "scripting/main_window_hooks.h"
#include "scripting/page_trust.h"
#include "scripting/step_payloads.h"
#include "scripting/window_procedure.h"
#include "tests/scripting/bridge_test_support.h"
#include "tests/support/others_server.h"
#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QUrl>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kContext = 41;
// The origin the tests' callers have, listed as allowed.
const char *const kAllowed = "https://app.example";

// The answer to a call the gate let through, of the tests' caller.
QString Answer(const QString &payload)
{
    const auto answer = AnswerBindingCall(payload, BridgeCaller{kContext, kCallerSession, {}, {}});
    return answer ? *answer : QStringLiteral("<none>");
}

// The answer sent for a call of the next caller's context, through the gate; "<none>" when none was.
QString Call(const QString &payload)
{
    const QString sent = CallBridge(payload).expression;
    return sent.isEmpty() ? QStringLiteral("<none>") : sent;
}

class BridgeDispatcher : public testing::Test
{
protected:
    void SetUp() override
    {
        g_GlobalVars.clear();
        host.host().AllowedOrigins = {QLatin1String(kAllowed)};
        UseCallerContext(kContext, QLatin1String(kAllowed));
    }
    void TearDown() override { DevTools().Reset(); }
    TestBridgeHost host;
};

} // namespace

TEST_F(BridgeDispatcher, MethodTable)
{
    g_GlobalVars[QStringLiteral("k")] = QStringLiteral("say \"hi\"\\\n");
    struct Case {
        const char *name;
        const char *payload;
        const char *answer;
        const char *call; // what reached the main window; "" none
    };
    const Case cases[] = {
        {"set_global", R"({"id":"a","method":"SetGlobalVar","params":{"key":"n","value":"v"}})",
         R"(window.__external_resolve("a",true,true);)", ""},
        {"get_global_escaped_twice", R"({"id":"b","method":"GetGlobalVar","params":{"key":"k"}})",
         R"(window.__external_resolve("b",true,"say \"hi\"\\\n");)", ""},
        {"get_global_missing", R"({"id":"c","method":"GetGlobalVar","params":{"key":"none"}})",
         R"(window.__external_resolve("c",true,"");)", ""},
        {"save_pdf", R"({"id":"d","method":"SaveToPDF","params":{"path":"x.pdf"}})",
         R"(window.__external_resolve("d",true,"ok");)", "SaveToPDF(x.pdf)"},
        {"save_png_no_params", R"({"id":"e","method":"SaveToPNG"})", R"(window.__external_resolve("e",true,"ok");)",
         "SaveToPNG()"},
        {"run_program", R"({"id":"f","method":"RunProgram","params":{"exe":"ls","args":"-l"}})",
         R"(window.__external_resolve("f",true,"ok");)", "RunProgram(ls,-l)"},
        {"download", R"({"id":"g","method":"DownloadFile","params":{"url":"http://h/","path":"p"}})",
         R"(window.__external_resolve("g",true,"ok");)", "DownloadFile(http://h/,p)"},
        // A download that was not written rejects the page's promise with why.
        {"download_not_written",
         R"({"id":"g2","method":"DownloadFile","params":{"url":"http://unreachable/","path":"p"}})",
         R"(window.__external_resolve("g2",false,"DownloadFile failed: InternetOpenUrl failed: refused");)",
         "DownloadFile(http://unreachable/,p)"},
        {"show_devtools", R"({"id":"h","method":"ShowDevTools","params":{}})",
         R"(window.__external_resolve("h",true,"ok");)", "ShowDevTools"},
        {"pdf_text_as_returned", R"({"id":"i","method":"GetPDFText","params":{}})",
         R"(window.__external_resolve("i",true,{"ok":true,"textLen":2,"text":"hi"});)", "GetPDFText"},
        {"tool_failure_still_true", R"({"id":"j","method":"SavePDFText","params":{}})",
         R"(window.__external_resolve("j",true,{"ok":false,"error":"empty path"});)", "SavePDFText()"},
        {"open_pdf_gets_call_session", R"({"id":"k","method":"OpenPDF","params":{"path":"/t/a.pdf"}})",
         R"(window.__external_resolve("k",true,{"ok":true});)", "OpenPDF(/t/a.pdf,S1)"},
        {"open_pdf2", R"({"id":"l","method":"OpenPDF2","params":{"path1":"a","path2":"b"}})",
         R"(window.__external_resolve("l",true,{"ok":true});)", "OpenPDF2(a,b,S1)"},
        {"pdf_to_text", R"({"id":"m","method":"PDFtoText","params":{"path1":"a","path2":"b"}})",
         R"(window.__external_resolve("m",true,{"ok":true});)", "PDFtoText(a,b,S1)"},
        {"risk_check", R"({"id":"n","method":"RiskCheckFile","params":{"path1":"a"}})",
         R"(window.__external_resolve("n",true,null);)", "BtnRecv1Click"},
        {"execute_native_answers_ok", R"({"id":"o","method":"ExecuteNative","params":{"key":"execScript=x"}})",
         R"(window.__external_resolve("o",true,"ok");)", ""},
        {"unknown", R"({"id":"p","method":"Nope","params":{}})",
         R"(window.__external_resolve("p",false,"unknown method");)", ""},
        {"step_fail_unknown", R"({"id":"q","method":"StepFail","params":{"error":"x"}})",
         R"(window.__external_resolve("q",false,"unknown method");)", ""},
        {"case_differs", R"({"id":"r","method":"setglobalvar","params":{}})",
         R"(window.__external_resolve("r",false,"unknown method");)", ""},
        {"id_with_quote", R"({"id":"a\"b","method":"SaveToPDF","params":{}})",
         R"(window.__external_resolve("a\"b",true,"ok");)", "SaveToPDF()"},
        {"quit_never_answered", R"({"id":"s","method":"Quit","params":{}})", "<none>", "CloseBrowserAndExit"},
        {"not_an_object", R"(["SaveToPDF"])", "<none>", ""},
        {"empty_payload", "", "<none>", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        EXPECT_EQ(Answer(QString::fromUtf8(c.payload)), QString::fromUtf8(c.answer));
        EXPECT_EQ(host.calls.join(QLatin1Char(';')), QString::fromUtf8(c.call));
    }
    EXPECT_EQ(g_GlobalVars[QStringLiteral("n")], QStringLiteral("v"));
    EXPECT_TRUE(host.script.StepBusy.IsSet()) << "RiskCheckFile marks the step busy before the risk check runs";
}

TEST_F(BridgeDispatcher, SharedVariablesKeepTheEmptyName)
{
    Answer(R"({"id":"1","method":"SetGlobalVar","params":{"value":"blank"}})");
    EXPECT_EQ(Answer(R"({"id":"2","method":"GetGlobalVar"})"), R"(window.__external_resolve("2",true,"blank");)");
}

TEST_F(BridgeDispatcher, AMethodThatThrowsIsAnsweredWithItsMessage)
{
    host.host().GetPDFText = []() -> QString { throw std::runtime_error("viewer gone"); };
    EXPECT_EQ(Answer(R"({"id":"t","method":"GetPDFText"})"), R"(window.__external_resolve("t",false,"viewer gone");)");
}

TEST_F(BridgeDispatcher, StepDonePostsToTheMainWindow)
{
    PostedMessages posted;
    EXPECT_EQ(Answer(R"({"id":"u","method":"StepDone","params":{}})"), R"(window.__external_resolve("u",true,"ok");)");
    QCoreApplication::processEvents();
    ASSERT_EQ(posted.messages.size(), 1u);
    EXPECT_EQ(posted.messages[0], WM_APP_STEP_DONE);
}

// A page's stepDone is handled as its call comes, but its message waits behind whatever was queued before
// it, such as the runner's own advance of the JavaScript step the call came in: it ends the step it came
// in, and no step after it, whichever runs when the message is taken. The same holds for the step
// payloads of the "nativeHost" binding, which also end their step's busy flag and time limit at once.
TEST_F(BridgeDispatcher, AStepDoneEndsTheStepItCameInAndNoLaterOne)
{
    constexpr int kStillCurrent = -1;
    struct Case {
        const char *name;
        const char *payload; // a step payload of the binding; null: the bridge method StepDone
        int calledIn;
        int currentWhenTaken; // kStillCurrent: the step it came in is still the current one
        bool advances;
    };
    const Case cases[] = {
        {"url_step_still_waiting", nullptr, CmdUrl, kStillCurrent, true},
        {"javascript_step_ended_then_a_pause", nullptr, CmdJS, CmdSleep, false},
        {"include_step_ended_then_a_pause", nullptr, CmdInclude, CmdSleep, false},
        {"url_step_ended_by_its_load_then_another_url_step", nullptr, CmdUrl, CmdUrl, false},
        {"payload_url_step_still_waiting", R"({"type":"stepDone"})", CmdUrl, kStillCurrent, true},
        {"payload_javascript_step_ended_then_a_pause", R"({"type":"stepDone"})", CmdJS, CmdSleep, false},
        {"payload_fail_include_step_ended_then_a_pause", R"({"type":"stepFail","message":"x"})", CmdInclude, CmdSleep,
         false},
        {"payload_url_step_ended_by_its_load_then_another_url_step", R"({"type":"stepDone"})", CmdUrl, CmdUrl, false},
    };
    TestScriptHost &script = host.script;
    MainWindowHookSet hooks;
    hooks.StepBusy = &script.StepBusy;
    hooks.WaitTimerEnabled = [&script] { return script.waitTimer.enabled(); };
    hooks.DisableWaitTimer = [&script] { script.waitTimer.setEnabled(false); };
    hooks.StepNumber = [&script] { return script.StepNumber(); };
    SetMainWindowHooks(std::move(hooks));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script.Commands = {
            TCommandItem{c.calledIn, QStringLiteral("a"), 0},
            TCommandItem{c.currentWhenTaken == kStillCurrent ? CmdUrl : c.currentWhenTaken, QStringLiteral("b"), 5000}};
        script.CommandIndex = 0;
        script.StepEndsItself = c.calledIn != CmdUrl;
        script.StepBusy.Clear();
        if (c.calledIn == CmdUrl)
            script.StepBusy.Set();
        script.waitTimer.setEnabled(true); // the step's time limit
        PostedMessages posted;
        if (c.payload)
            HandleNativeHostPayload(QString::fromUtf8(c.payload));
        else
            Answer(R"({"id":"d","method":"StepDone","params":{}})");
        QCoreApplication::processEvents();
        ASSERT_EQ(posted.messages.size(), 1u);
        // A payload ends the time limit of the step it came in at once.
        EXPECT_EQ(script.waitTimer.enabled(), c.payload == nullptr);

        if (c.currentWhenTaken != kStillCurrent) {
            // The step's own end came first, and the next step has begun, with a time limit of its own.
            script.CommandIndex = 1;
            script.StepEndsItself = false;
            script.StepBusy.Clear();
            if (c.currentWhenTaken == CmdUrl)
                script.StepBusy.Set();
            script.waitTimer.setEnabled(true);
        }
        LogLines log;
        // As the main window takes the message.
        if (posted.messages[0] == WM_APP_STEP_DONE)
            OnStepDoneMessage(script, posted.wParams[0]);
        else if (posted.messages[0] == WM_APP_ADVANCE)
            OnAdvanceMessage(script, posted.wParams[0] == kRunnerAdvance);
        else
            ADD_FAILURE() << "message " << posted.messages[0];
        EXPECT_EQ(log.Contains(QStringLiteral("Advance - no CDP session")), c.advances)
            << log.lines.join('\n').toStdString();
        EXPECT_EQ(log.Contains(QStringLiteral(
                      "Advance - the stepDone of step 1 comes after that step has ended; it is not taken")),
                  !c.advances)
            << log.lines.join('\n').toStdString();
        // A URL step that waits for its page waits on, and a later step keeps its time limit.
        EXPECT_EQ(script.StepBusy.IsSet(), c.currentWhenTaken == CmdUrl);
        if (c.currentWhenTaken != kStillCurrent) {
            EXPECT_TRUE(script.waitTimer.enabled());
        }
        script.waitTimer.setEnabled(false);
    }
    SetMainWindowHooks({});
}

// The contexts the gate knows are those of the runner's page: a call that another session reported names
// none of them, whatever its number, and runs nothing; its refusal goes to the context that called, in
// its own session.
TEST_F(BridgeDispatcher, ACallOfAnotherSessionIsRefusedWhereItCameFrom)
{
    StrGSession1 = kCallerSession;
    LogLines log;
    SendTap tap;
    try {
        OnBindingCalled(R"({"id":"v","method":"SetGlobalVar","params":{"key":"z","value":"1"}})",
                        BridgeCaller{kContext, QStringLiteral("OTHER"), {}, {}});
    } catch (const WsError &) {}
    EXPECT_EQ(g_GlobalVars.count(QStringLiteral("z")), 0u);
    EXPECT_TRUE(log.Contains(QStringLiteral("OnBindingCalled: origin not allowed: [] context=41")));
    ASSERT_EQ(tap.sent.size(), 1);
    EXPECT_TRUE(tap.sent[0].contains(R"("sessionId":"OTHER")")) << tap.sent[0].toStdString();
    EXPECT_TRUE(tap.sent[0].contains(R"("contextId":41)")) << tap.sent[0].toStdString();
    EXPECT_TRUE(tap.sent[0].contains(R"(window.__external_resolve(\"v\",false,\"not allowed\");)"))
        << tap.sent[0].toStdString();
}

// Every answer goes to the execution context that made the call, by the browser's unique id of it where
// the session knew one (a number may come again from another of its processes), never to the main
// frame by default.
TEST_F(BridgeDispatcher, TheAnswerGoesToTheContextThatCalled)
{
    const auto context = [](int id, const char *origin, const char *uniqueId) {
        ProcessCDPMessage(QStringLiteral(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":%1,)"
                                         R"("origin":"%2","uniqueId":"%3","auxData":{"isDefault":false}}}})")
                              .arg(id)
                              .arg(QLatin1String(origin), QLatin1String(uniqueId)));
    };
    g_mainContextId = kContext;
    context(42, kAllowed, "7.42");
    context(43, kAllowed, "");
    struct Case {
        const char *name;
        int caller;
        const char *payload;
        const char *expression;
        const char *contextId;
        const char *uniqueContextId;
    };
    const Case cases[] = {
        {"frame_with_a_unique_id", 42, R"({"id":"a","method":"SetGlobalVar","params":{"key":"k","value":"v"}})",
         R"(window.__external_resolve("a",true,true);)", "", "7.42"},
        {"frame_known_by_its_number", 43, R"({"id":"b","method":"GetGlobalVar","params":{"key":"k"}})",
         R"(window.__external_resolve("b",true,"v");)", "43", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_ExecContextId = c.caller;
        const SentAnswer sent = CallBridge(QString::fromUtf8(c.payload));
        EXPECT_EQ(sent.expression, QString::fromUtf8(c.expression));
        EXPECT_EQ(sent.contextId, QString::fromUtf8(c.contextId));
        EXPECT_EQ(sent.uniqueContextId, QString::fromUtf8(c.uniqueContextId));
    }
}

TEST_F(BridgeDispatcher, CDPParamsKeepTheirJsonText)
{
    struct Case {
        const char *name;
        const char *params;
        const char *want;
    };
    const Case cases[] = {
        {"object_numbers_as_written", R"({"cdpMethod":"M","cdpParams":{"x":100,"y":1.50,"a":[1,{"b":null}]}})",
         R"({"x":100,"y":1.50,"a":[1,{"b":null}]})"},
        {"text_value", R"({"cdpParams":"abc"})", R"("abc")"},
        {"missing", R"({"cdpMethod":"M"})", ""},
        {"nested_name_ignored", R"({"o":{"cdpParams":1}})", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonMemberJsonText(QString::fromUtf8(c.params), "cdpParams"), QString::fromUtf8(c.want));
    }
}

TEST_F(BridgeDispatcher, ExecScriptRefusesNamesOutsideTheIncludeFolder)
{
    LogLines log;
    for (const char *name : {"../secret.js", "/etc/passwd", "a/../../b.js", "..\\x.js"}) {
        SCOPED_TRACE(name);
        execScript(QString::fromUtf8(name), kContext);
        EXPECT_TRUE(log.Contains(QStringLiteral("execScript refused: ") + QString::fromUtf8(name)));
    }
}

namespace {

// A file of `owner` in a folder of `folderOwner`, the folder's mode `folderMode`, the file's `fileMode`.
struct LocalFile {
    testsupport::TempDir dir;
    std::string folder = dir / "pages";
    std::string path = folder + "/page.html";
    LocalFile(uid_t folderOwner, mode_t folderMode, uid_t owner, mode_t fileMode)
    {
        ::mkdir(folder.c_str(), 0700);
        std::ofstream(path) << "<html></html>";
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), fileMode), 0);
        EXPECT_EQ(::chown(folder.c_str(), folderOwner, folderOwner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0);
    }
    QString Url() const { return QUrl::fromLocalFile(QString::fromStdString(path)).toString(); }
};

} // namespace

namespace {

// A listening TCP socket of this process's account on `address` (port chosen by the system; or `port`).
struct Listener {
    UniqueFd fd;
    int port = 0;
    Listener(int family, const char *address, int wanted = 0)
    {
        fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(wanted));
            ::inet_pton(AF_INET, address, &a->sin_addr);
            size = sizeof(*a);
        } else {
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
            auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(wanted));
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            size = sizeof(*a);
        }
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&storage), size), 0) << address << ":" << wanted;
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        socklen_t got = sizeof(storage);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&storage), &got);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    }
};

// A port of 127.0.0.1 that nobody holds (while no one takes it).
int FreePort() { return Listener(AF_INET, "127.0.0.1").port; }

} // namespace

// Which pages may call the bridge: an origin the setting or a URL step lists, where its server is on
// this machine only when the page came from a listener of this account; a local file only as the main
// frame's page and only when no other account can have written it or changed what its path names (or
// when the setting lists file://).
TEST(BridgeOrigin, OnlyPagesProvablyTheProgramsOrListedAreServed)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's files and server belong to nobody";
    const uid_t me = ::geteuid();
    const uid_t nobody = 65534;
    const LocalFile own(me, 0755, me, 0644);
    const LocalFile others(me, 0755, nobody, 0644);
    const LocalFile groupWritable(me, 0755, me, 0664);
    const LocalFile inOpenFolder(me, 0777, me, 0644);
    const LocalFile inStickyFolder(0, 01777, me, 0644);
    const LocalFile inOthersFolder(nobody, 0755, me, 0644);
    // A second name of a file in a folder others may write (with the sticky bit): another account may have
    // made it.
    const LocalFile linkedInStickyFolder(0, 01777, me, 0644);
    ASSERT_EQ(::link(linkedInStickyFolder.path.c_str(), (linkedInStickyFolder.folder + "/second.html").c_str()), 0);
    // Links to our own file: from a folder of ours, and from another account's folder.
    testsupport::TempDir links;
    ::chmod(links.path().c_str(), 0755);
    ASSERT_EQ(::symlink(own.path.c_str(), (links / "own-link.html").c_str()), 0);
    const LocalFile othersFolderForLink(nobody, 0755, nobody, 0644);
    ASSERT_EQ(::symlink(own.path.c_str(), (othersFolderForLink.folder + "/link.html").c_str()), 0);
    ASSERT_EQ(::lchown((othersFolderForLink.folder + "/link.html").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::symlink(othersFolderForLink.folder.c_str(), (links / "into-others").c_str()), 0);
    const auto fileUrl = [](const std::string &path) {
        return QUrl::fromLocalFile(QString::fromStdString(path)).toString();
    };

    const Listener ours(AF_INET, "127.0.0.1");
    const Listener ours6(AF_INET6, "::1");
    const int closed = FreePort();
    testsupport::TempDir othersDir;
    testsupport::Subprocess othersServer;
    const int othersPort = FreePort();
    ASSERT_TRUE(testsupport::StartOthersServer(othersServer, othersDir, othersPort, "<html></html>"));
    const QString oursV4 = QStringLiteral("http://127.0.0.1:%1").arg(ours.port);
    const QString oursV6 = QStringLiteral("http://[::1]:%1").arg(ours6.port);
    const QString oursIntra = QStringLiteral("http://intra.example:%1").arg(ours.port);
    const QString othersV4 = QStringLiteral("http://127.0.0.1:%1").arg(othersPort);
    const QString othersName = QStringLiteral("http://localhost:%1").arg(othersPort);
    const QString othersIntra = QStringLiteral("http://intra.example:%1").arg(othersPort);
    const QString closedV4 = QStringLiteral("http://127.0.0.1:%1").arg(closed);

    TestBridgeHost host;
    // Where the caller's document came from: a server's address and port; "sw" a service worker; "" no
    // response was seen.
    struct Source {
        QString address;
        int port = 0;
    };
    const Source none;
    const Source serviceWorker{QStringLiteral("sw"), 0};
    const Source remote{QStringLiteral("93.184.216.34"), 443};
    struct Case {
        const char *name;
        QString origin; // empty text with `reported` false: the context was never reported
        bool reported;
        QString setting; // [Bridge] AllowedOrigins
        Source source;
        QString mainFrameUrl; // non-empty: the context is the main frame's, showing this address
        bool allowed;
        bool cleared = true; // the storage of the listed origins was cleared in this run
    };
    const Case cases[] = {
        {"setting", "https://app.example", true, "https://app.example", remote, "", true},
        {"setting_with_port", "http://intra.example:8000", true, "http://intra.example:8000/x", none, "", true},
        {"url_step", "https://step.example", true, "", remote, "", true},
        {"url_step_default_port", "http://step.example", true, "", none, "", true},
        {"other_site", "https://evil.example", true, "", remote, "", false},
        {"other_scheme_of_allowed_host", "http://app.example", true, "https://app.example", remote, "", false},
        {"opaque_origin", "null", true, "", none, "", false},
        {"empty_origin", "", true, "", none, "", false},
        {"unreported_context", "", false, "", none, "", false},
        // The external browser never holds the local server's token: none of its pages there is ours.
        {"local_server_unlisted", "http://127.0.0.1:8080", true, "", {"127.0.0.1", 8080}, "", false},
        {"local_address_listed_served_by_us", oursV4, true, oursV4, {"127.0.0.1", ours.port}, "", true},
        {"port_held_by_another_account", othersV4, true, othersV4, {"127.0.0.1", othersPort}, "", false},
        {"localhost_of_another_account", othersName, true, othersName, {"127.0.0.1", othersPort}, "", false},
        {"ipv6_loopback_served_by_us", oursV6, true, oursV6, {"[::1]", ours6.port}, "", true},
        // What another account's page stored there before may still be in the profile.
        {"local_address_ours_storage_not_cleared", oursV4, true, oursV4, {"127.0.0.1", ours.port}, "", false, false},
        {"remote_storage_not_cleared", "https://app.example", true, "https://app.example", remote, "", true, false},
        {"nobody_listens_any_more", closedV4, true, closedV4, {"127.0.0.1", closed}, "", false},
        {"local_address_page_of_a_service_worker", oursV4, true, oursV4, serviceWorker, "", false},
        {"local_address_response_not_seen", oursV4, true, oursV4, none, "", false},
        {"name_led_here_another_account", othersIntra, true, othersIntra, {"127.0.0.1", othersPort}, "", false},
        {"name_led_here_ours", oursIntra, true, oursIntra, {"127.0.0.1", ours.port}, "", true},
        {"own_file_as_page", "file://", true, "", none, own.Url(), true},
        {"own_file_in_a_frame", "file://", true, "", none, "", false},
        {"own_file_storage_not_cleared", "file://", true, "", none, own.Url(), false, false},
        {"file_of_another_account", "file://", true, "", none, others.Url(), false},
        {"own_file_others_may_write", "file://", true, "", none, groupWritable.Url(), false},
        {"own_file_in_a_folder_others_may_write", "file://", true, "", none, inOpenFolder.Url(), false},
        {"own_file_in_a_sticky_folder", "file://", true, "", none, inStickyFolder.Url(), true},
        {"own_file_with_a_second_name_in_a_sticky_folder", "file://", true, "", none, linkedInStickyFolder.Url(),
         false},
        {"own_file_in_another_accounts_folder", "file://", true, "", none, inOthersFolder.Url(), false},
        {"own_link_to_own_file", "file://", true, "", none, fileUrl(links / "own-link.html"), true},
        {"another_accounts_link_to_own_file", "file://", true, "", none,
         fileUrl(othersFolderForLink.folder + "/link.html"), false},
        {"own_link_through_another_accounts_folder", "file://", true, "", none,
         fileUrl(links / "into-others/link.html"), false},
        {"missing_file", "file://", true, "", none, QStringLiteral("file:///nonexistent/page.html"), false},
        {"file_listed_in_the_setting", "file://", true, "file:///", none, others.Url(), true},
        {"page_not_a_file", "file://", true, "", none, QStringLiteral("https://step.example/"), false},
    };
    int context = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.host().AllowedOrigins = ParseAllowedOrigins(c.setting);
        AddBridgeOriginOfUrl(QStringLiteral("https://step.example/path?q=1"));
        AddBridgeOriginOfUrl(QStringLiteral("http://step.example:80/"));
        host.host().StorageClearedOrigins =
            c.cleared ? host.host().AllowedOrigins + QStringList{QStringLiteral("file://")} : QStringList();
        // Each case is a page of its own: the one before was seen to go.
        DevTools().Ui.Page.Contexts.clear();
        host.host().SitesOfRefusedPages.clear();
        g_GlobalVars.clear();
        ++context;
        ServeCallerDocument(c.source.address == QLatin1String("sw") ? QString() : c.source.address, c.source.port,
                            !c.source.address.isEmpty());
        // The main frame and its address are known before its context is reported.
        g_mainContextId = c.mainFrameUrl.isEmpty() ? context + 1000 : context;
        DevTools().Ui.Page.MainFrameUrl = c.mainFrameUrl;
        if (c.reported)
            UseCallerContext(context, c.origin);
        else
            g_ExecContextId = context;
        const QString answer = Call(R"({"id":"o","method":"SetGlobalVar","params":{"key":"k","value":"v"}})");
        if (c.allowed) {
            EXPECT_EQ(answer, R"(window.__external_resolve("o",true,true);)");
            EXPECT_EQ(g_GlobalVars.count(QStringLiteral("k")), 1u);
        } else {
            EXPECT_EQ(answer, R"(window.__external_resolve("o",false,"not allowed");)");
            EXPECT_EQ(g_GlobalVars.count(QStringLiteral("k")), 0u) << "a refused call runs nothing";
        }
    }
    // Quit from a refused page is refused too, and answered.
    UseCallerContext(900, QStringLiteral("https://evil.example"));
    host.calls.clear();
    EXPECT_EQ(Call(R"({"id":"q","method":"Quit"})"), R"(window.__external_resolve("q",false,"not allowed");)");
    EXPECT_TRUE(host.calls.isEmpty());
    othersServer.Stop();
    DevTools().Reset();
}

// A page is judged when its context is made, from where it came: one that another account served stays
// refused when that account leaves and this account's server takes the port, while a new page from the
// new server is served.
TEST(BridgeOrigin, APageRefusedWhenItCameStaysRefused)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's server runs as nobody";
    TestBridgeHost host;
    SetCDPPageHooks({.JudgeContext = JudgeExecutionContext, .AdmitStepPayload = {}, .NativeHostPayload = {}});
    testsupport::TempDir othersDir;
    testsupport::Subprocess othersServer;
    const int port = FreePort();
    ASSERT_TRUE(testsupport::StartOthersServer(othersServer, othersDir, port, "<html></html>"));
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
    host.host().AllowedOrigins = {origin};
    host.host().StorageClearedOrigins = {origin};

    ServeCallerDocument(QStringLiteral("127.0.0.1"), port);
    UseCallerContext(7, origin);
    othersServer.Stop();
    const Listener ours(AF_INET, "127.0.0.1", port);
    ASSERT_EQ(ours.port, port);
    const QString call = R"({"id":"o","method":"SetGlobalVar","params":{"key":"k","value":"v"}})";
    EXPECT_EQ(Call(call), R"(window.__external_resolve("o",false,"not allowed");)");
    EXPECT_TRUE(host.host().StorageClearedOrigins.isEmpty()) << "what the refused page stored is still there";

    // Before the next URL step the refused page is gone and the storage cleared.
    DevTools().Ui.Page.Contexts.erase(7);
    host.host().SitesOfRefusedPages.clear();
    host.host().StorageClearedOrigins = {origin};
    ServeCallerDocument(QStringLiteral("127.0.0.1"), port);
    UseCallerContext(8, origin);
    EXPECT_EQ(Call(call), R"(window.__external_resolve("o",true,true);)");
    SetCDPPageHooks({});
    DevTools().Reset();
}

// A page that may not call is answered from its call id alone: nothing else of its text is read, so
// neither its nesting nor its syntax after the id matters. A page that may call is read with the
// reader's bounds.
TEST(BridgeOrigin, TheGateComesBeforeThePayloadIsRead)
{
    TestBridgeHost host;
    host.host().AllowedOrigins = {QLatin1String(kAllowed)};
    const QString deep = QString(300000, u'[') + QString(300000, u']');
    const QString deepCall = R"({"id":"deep","method":"SetGlobalVar","params":)" + deep + "}";
    const QString refusedLine =
        QStringLiteral("ParseNativeCall: payload refused: nesting deeper than %1").arg(kJsonMaxDepth);
    struct Case {
        const char *name;
        const char *origin;
        QString payload;
        const char *answer;
        bool refusedForDepth;
    };
    const Case cases[] = {
        {"other_site_deep_params", "https://evil.example", deepCall,
         R"(window.__external_resolve("deep",false,"not allowed");)", false},
        {"other_site_bare_nesting", "https://evil.example", QString(300000, u'['), "<none>", false},
        {"other_site_broken_after_id", "https://evil.example", R"({"id":"b","method":"Quit", broken)",
         R"(window.__external_resolve("b",false,"not allowed");)", false},
        {"other_site_without_id", "https://evil.example", R"({"method":"Quit"})", "<none>", false},
        {"allowed_deep_params", kAllowed, deepCall, "<none>", true},
        {"allowed_bare_nesting", kAllowed, QString(300000, u'['), "<none>", true},
        {"allowed_params_at_limit", kAllowed,
         R"({"id":"ok","method":"SetGlobalVar","params":{"key":"k","value":"v","x":)" +
             QString(kJsonMaxDepth - 2, u'[') + QString(kJsonMaxDepth - 2, u']') + "}}",
         R"(window.__external_resolve("ok",true,true);)", false},
    };
    int context = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_GlobalVars.clear();
        host.calls.clear();
        UseCallerContext(++context, QString::fromUtf8(c.origin));
        LogLines log;
        EXPECT_EQ(Call(c.payload), QString::fromUtf8(c.answer));
        EXPECT_EQ(log.Contains(refusedLine), c.refusedForDepth);
        EXPECT_EQ(log.Contains(QStringLiteral("OnBindingCalled: origin not allowed: [") + QString::fromUtf8(c.origin)),
                  QString::fromUtf8(c.origin) != QLatin1String(kAllowed));
        EXPECT_TRUE(host.calls.isEmpty());
    }
    EXPECT_EQ(g_GlobalVars[QStringLiteral("k")], QStringLiteral("v")) << "the call at the limit ran";
    DevTools().Reset();
}

// The origins of the URL steps are those the runner navigates to: their tags expanded first.
TEST(BridgeOrigin, UrlStepsCountWithTheirTagsExpanded)
{
    TestBridgeHost host;
    const QStringList tokens = {"tok_host=app.example", "tok_base=https://base.example:8443/root", "tok_path=x/y.html"};
    std::vector<TCommandItem> commands;
    for (const char *step : {"https://<#tok_host>/start", "<#tok_base>/page", "http://fixed.example/<#tok_path>"})
        commands.push_back(TCommandItem{CmdUrl, QString::fromUtf8(step), 0});
    commands.push_back(TCommandItem{CmdJS, QStringLiteral("location='https://<#tok_host>.js.example/'"), 0});
    SetBridgeOrigins(QStringLiteral("https://setting.example"), commands, tokens);

    struct Case {
        const char *name;
        const char *origin;
        bool allowed;
    };
    const Case cases[] = {
        {"tag_in_host", "https://app.example", true},
        {"tag_for_scheme_host_and_port", "https://base.example:8443", true},
        {"tag_in_path_only", "http://fixed.example", true},
        {"tag_text_itself_not_an_origin", "https://<#tok_host>", false},
        {"script_steps_add_nothing", "https://app.example.js.example", false},
        {"setting_kept", "https://setting.example", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsBridgeOriginAllowed(QString::fromUtf8(c.origin)), c.allowed);
    }
}
