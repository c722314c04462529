// Processing of DevTools messages as the browser sends them (texts captured from headless Chromium; the
// .jsonl fixtures are whole sequences of one page load), without a connection: the bridge installation's
// send fails, which is itself a path the processing must get right.
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/devtools_names.h"
#include "cdp/ws_transport.h"
#include "platform/run_outcome.h"
#include "platform/text_helpers.h"
#include "platform/window_messages.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/message_state.h"
#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A missing fixture is recorded as a failure without ending the test; the empty list then makes
// the caller's own checks fail too. Empty parts are skipped because the newline at the end of the
// file would otherwise become an empty message and a parse error in the log.
QStringList FixtureLines(const char *name)
{
    QFile file(QStringLiteral(QUORVEL_CDP_FIXTURES "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "fixture missing: " << name;
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    return lines;
}

// The browser's report of a context that is no frame's default one (nothing is adopted or installed).
QString ContextCreated(int id, const char *origin)
{
    // The origin goes into the JSON unescaped, so it must hold no quote or backslash. Since
    // auxData names no frame and isDefault is false, the report does nothing but make the id and
    // its origin known.
    return R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":)" + QString::number(id) +
        R"(,"origin":")" + QString::fromUtf8(origin) + R"(","auxData":{"isDefault":false}}}})";
}

// Processes each message as the window procedure would; counts the failed bridge sends it throws.
int Replay(const QStringList &messages)
{
    // The exception is caught per message, so the messages after a failed send are still
    // processed, as they would be in the program. An exception of another type is not caught and
    // fails the test.
    int sendFailures = 0;
    for (const QString &m : messages) {
        try {
            ProcessCDPMessage(m);
        } catch (const WsError &e) {
            // A WsError with another text is no failed send and is reported, though it is counted
            // all the same.
            EXPECT_STREQ(e.what(), kWsSendFailed);
            ++sendFailures;
        }
    }
    return sendFailures;
}

// Counts the matching lines where log.Saw would only tell that there is one, for checks that
// something was logged exactly once or not at all.
int CountLines(const QStringList &lines, const QString &part)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.contains(part) ? 1 : 0;
    return n;
}

// The marker tells a file that is not there from one that is there but empty, so an empty file
// left behind by a failed save does not pass for no file.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The real replies: a 2x2 screenshot, and the error Page.printToPDF gives for a bad paper width. The PDF
// reply keeps the browser's shape; its data is the five bytes of a PDF signature.
const char kPdfReply[] = R"({"id":8,"result":{"data":"JVBERi0="},"sessionId":"DA26588F71E491D2FF70954EF36A4026"})";
// The ids 8, 9 and 10 of the three replies are what the case table below pairs with pdfId and
// pngId; a changed id would turn a capture's reply into one that is handed on.
const char kPngReply[] =
    R"({"id":9,"result":{"data":"iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAE0lEQVR4nGL5//8/AwMDEwMYAAAAAP//aYxtrAAAAAZJREFUAwAkMAMEkRkhTQAAAABJRU5ErkJggg=="},"sessionId":"DA26588F71E491D2FF70954EF36A4026"})";
const char kErrorReply[] =
    R"({"id":10,"error":{"code":-32602,"message":"paper width is zero or negative"},"sessionId":"DA26588F71E491D2FF70954EF36A4026"})";

} // namespace

// A reply is first compared with the pending captures. One that matches is saved, or noted as not
// written, and goes no further; the others are handed to whoever waits for the id in g_PendingCDP.
TEST(CDPMessageProcessing, CaptureRepliesAreSavedOrHandedOn)
{
    testsupport::TempDir dir("cdpmsg");
    const QString folder = QString::fromStdString(dir.path());
    const QString pdf = folder + "/out.pdf";
    const QString png = folder + "/shot.png";
    const QString noFolder = folder + "/no/such/folder/out.pdf";
    // The same data as in kPngReply, decoded here by Qt, so the saved file is compared byte for
    // byte.
    const QByteArray pngBytes =
        QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAE0lEQVR4nGL5//8/AwMDEwMYAAAAAP//"
                               "aYxtrAAAAAZJREFUAwAkMAMEkRkhTQAAAABJRU5ErkJggg==");

    // The state before the message, the message, and what must be left after it. An id of 0 means
    // that no capture of that kind is pending.
    struct Case {
        const char *name;
        int pdfId;
        QString pdfPath;
        int pngId;
        QString message;
        QString wantLog;      // a line that must appear
        QString wantPdfBytes; // "" = no file at pdf
        bool wantPngFile;
        bool wantPdfPending;
        bool wantPngPending;
        int wantHandedOnId;  // the id HandleCDPResponse completed, 0 = none
        bool wantNotWritten; // noted as an output not written
    };
    // An id written as the digit string "8" matches capture 8, while "eight" matches nothing: the
    // capture stays pending and no waiter completes. A capture with an empty path does not claim
    // its reply, so id 8 goes to the waiter. A matched capture is finished even when its save
    // fails, so it is no longer pending after a missing folder or bad base64, and the run notes
    // the output as not written.
    const Case cases[] = {
        {"pdf_saved", 8, pdf, 9, kPdfReply, "PDF saved: " + pdf, "%PDF-", false, false, true, 0, false},
        {"png_saved_pdf_left_pending", 8, pdf, 9, kPngReply, "PNG saved: " + png, "", true, true, false, 0, false},
        {"id_as_digit_string_matches", 8, pdf, 0, R"({"id":"8","result":{"data":"JVBERi0="}})", "PDF saved: " + pdf,
         "%PDF-", false, false, false, 0, false},
        // The browser made no capture: the file asked for will not come, and the run says so.
        {"error_reply_is_a_capture_not_written", 10, pdf, 0, kErrorReply,
         "PDF not saved: " + pdf + ": paper width is zero or negative", "", false, false, false, 0, true},
        {"reply_without_data_is_a_capture_not_written", 0, QString(), 9, R"({"id":9,"result":{}})",
         "PNG not saved: " + png + ": the answer holds no data", "", false, false, false, 0, true},
        {"missing_folder_answers_the_capture", 8, noFolder, 0, kPdfReply,
         "printBackground save failed: No such file or directory", "", false, false, false, 0, true},
        {"bad_base64_answers_the_capture", 8, pdf, 0, R"({"id":8,"result":{"data":"%%%"}})",
         "printBackground save failed: ", "", false, false, false, 0, true},
        {"png_bad_base64", 0, QString(), 9, R"({"id":9,"result":{"data":"@"}})", "captureScreenshot save failed: ", "",
         false, false, false, 0, true},
        {"pdf_path_empty_goes_to_response", 8, QString(), 0, kPdfReply, "ProcessCDPMessage: response id=8", "", false,
         false, false, 8, false},
        {"no_capture_pending", 0, pdf, 0, kPdfReply, "ProcessCDPMessage: response id=8", "", false, false, false, 8,
         false},
        {"id_that_is_no_number_is_handed_on", 8, pdf, 0, R"({"id":"eight","result":{"data":"JVBERi0="}})",
         "ProcessCDPMessage: response id=eight", "", false, true, false, 0, false},
    };
    // An entry with id 0 or without a path does not count as pending, so the case with the empty
    // path expects false whether or not its entry is still in the list.
    const auto pending = [](PendingCapture::Kind kind) {
        return std::any_of(g_PendingCaptures.begin(), g_PendingCaptures.end(), [kind](const PendingCapture &capture) {
            return capture.kind == kind && capture.requestId != 0 && !capture.path.isEmpty();
        });
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder; a file saved by the case before would otherwise be taken for
        // this one's.
        QFile::remove(pdf);
        QFile::remove(png);
        MainWindowStandIn form;
        LogCapture log;
        // The outcome outlives a case, so it is reset here, or one capture that was not written
        // would mark the cases after it.
        ResetRunOutcome();
        g_PendingCaptures.clear();
        if (c.pdfId != 0)
            g_PendingCaptures.push_back(
                {PendingCapture::Pdf, c.pdfId, c.pdfPath, QString(), true, 0, std::chrono::steady_clock::now()});
        if (c.pngId != 0)
            g_PendingCaptures.push_back(
                {PendingCapture::Png, c.pngId, png, QString(), true, 0, std::chrono::steady_clock::now()});
        // Both waiters exist before the message is processed, so a reply that passes the captures
        // by shows up as a completed wait. Id 9 has none, as no case hands it on.
        CDPReplyRouter::Waiter waiters[] = {{g_PendingCDP, 8}, {g_PendingCDP, 10}};

        ProcessCDPMessage(c.message);

        EXPECT_TRUE(log.Saw(c.wantLog)) << log.lines.join('\n').toStdString();
        EXPECT_EQ(ReadAll(pdf), c.wantPdfBytes.isEmpty() ? QByteArray("<missing>") : c.wantPdfBytes.toLatin1());
        EXPECT_EQ(ReadAll(png), c.wantPngFile ? pngBytes : QByteArray("<missing>"));
        EXPECT_EQ(pending(PendingCapture::Pdf), c.wantPdfPending);
        EXPECT_EQ(pending(PendingCapture::Png), c.wantPngPending);
        EXPECT_EQ(OutputNotWritten(), c.wantNotWritten);
        // A wait of zero milliseconds only asks whether the reply is already there. With
        // wantHandedOnId 0 neither waiter may have completed; with 8 the first must have and the
        // second must not.
        for (CDPReplyRouter::Waiter &waiter : waiters)
            EXPECT_EQ(waiter.Wait(std::chrono::milliseconds::zero(), nullptr) == CDPReplyRouter::Outcome::Reply,
                      waiter.id() == c.wantHandedOnId)
                << waiter.id();
        // The "response id=" line belongs to replies that are handed on: it must appear once for
        // those, and not at all when a capture took the reply.
        EXPECT_EQ(CountLines(log.lines, "response id="), c.wantLog.contains("response id=") ? 1 : 0);
    }
    // Both are global state that later tests in the process would otherwise start with.
    g_PendingCaptures.clear();
    ResetRunOutcome();
}

// Input that is broken or of no known kind may leave log lines, but must change no main context
// and throw nothing.
TEST(CDPMessageProcessing, TextsThatAreNoEventOrReply)
{
    struct Case {
        const char *name;
        QString message;
        QStringList wantLines; // every line logged, in order
    };
    // 4294967298 is 2^32 + 2. Cut to 32 bits it would be 2, and as the default context of main
    // frame F it would be adopted; read as 0 it is not. In the same way 2.5 becomes 0 and not 2,
    // so no other context is taken for the destroyed one. The reply's id is logged as it was
    // written. JSON that is no object, such as the array, leaves no line at all.
    const Case cases[] = {
        {"not_json", "{\"id\":1,", {"CDP JSON parse failed: {\"id\":1,"}},
        {"array", "[1,2]", {}},
        {"bare_string", "\"text\"", {}},
        {"object_without_method_or_id", "{}", {"ProcessCDPMessage: method="}},
        {"method_not_handled",
         R"({"method":"Runtime.executionContextsCleared","params":{},"sessionId":"S"})",
         {"ProcessCDPMessage: method=Runtime.executionContextsCleared"}},
        {"method_of_another_kind", R"({"method":true})", {"ProcessCDPMessage: method="}},
        // Ids beyond 32 bits are read as 0 instead of ending the processing with an exception.
        {"context_id_beyond_32_bits",
         R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":4294967298,"auxData":{"isDefault":true,"frameId":"F"}}}})",
         {"ProcessCDPMessage: method=Runtime.executionContextCreated",
          "Runtime.executionContextCreated: id=0 isDefault=true frameId=F mainFrameId=F"}},
        {"destroyed_id_with_fraction",
         R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":2.5}})",
         {"ProcessCDPMessage: method=Runtime.executionContextDestroyed", "Runtime.executionContextDestroyed: id=0"}},
        {"reply_id_beyond_32_bits",
         R"({"id":99999999999,"result":{}})",
         {"ProcessCDPMessage: response id=99999999999"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowStandIn form;
        // The main frame is the one the context message names, so the id of 0 is the one thing
        // that keeps it from being adopted.
        g_mainFrameId = "F";
        LogCapture log;
        // An adoption would try to send the bridge and throw WsError without a connection, so this
        // also shows that nothing was sent.
        EXPECT_NO_THROW(ProcessCDPMessage(c.message));
        EXPECT_EQ(log.lines, c.wantLines);
        EXPECT_EQ(g_mainContextId, 0);
    }
}

// Replays one whole page load and checks what it leaves in the four places it reaches: the main
// frame and context, the context origins, the one message sent, and the network grid with its
// records.
TEST(CDPMessageProcessing, PageLoadFollowsTheMainFrameAdoptsItsContextAndFillsTheGrid)
{
    MainWindowStandIn form;
    SendTap tap;
    LogCapture log;
    // Set before the replay, because the bridge installation sent on adoption carries this session
    // id, which is checked below.
    StrGSession1 = "DA26588F71E491D2FF70954EF36A4026";

    // No connection: the one adoption's bridge send fails and reaches the caller.
    EXPECT_EQ(Replay(FixtureLines("page_load.jsonl")), 1);

    const QString frame = "60120082BBC2F18FE42AF9791E02E7ED";
    EXPECT_EQ(g_mainFrameId, frame);
    // Context 1 is a default context of the same frame, but it causes no send and is not the main
    // one; the single failed send belongs to context 2.
    EXPECT_EQ(g_mainContextId, 2);
    EXPECT_TRUE(log.Saw("MainFrame updated: " + frame));
    EXPECT_TRUE(log.Saw("Runtime.executionContextCreated: id=1 isDefault=true frameId=" + frame + " mainFrameId="));
    EXPECT_TRUE(log.Saw("Main context adopted: 2"));
    ASSERT_EQ(tap.sent.size(), 1);
    // The match starts at the session id, so it does not depend on the message id in front of it.
    EXPECT_TRUE(tap.sent[0].contains(",\"sessionId\":\"DA26588F71E491D2FF70954EF36A4026\",\"method\":\"Runtime."
                                     "evaluate\",\"params\":{\"expression\":\"(function () {"));
    EXPECT_TRUE(tap.sent[0].endsWith(",\"contextId\":2}}"));
    // A failed send must not mark context 2 as having the bridge, or the state would claim an
    // installation that did not reach the page.
    EXPECT_FALSE(g_BridgeInstalled[2]);

    // The context that the navigation cleared is forgotten; the new one keeps its origin.
    QString origin;
    // An id that is forgotten gives false, so a call from the old page's context has no origin to
    // be judged by.
    EXPECT_FALSE(ExecutionContextOrigin(1, &origin));
    EXPECT_TRUE(ExecutionContextOrigin(2, &origin));
    EXPECT_EQ(origin, "http://127.0.0.1:8765");

    const QString site = "http://127.0.0.1:8765/";
    EXPECT_EQ(form.Column(0), QStringList({"1", "2", "3", "4", "5", "6"}));
    // Finished means that the loading ended, not that the server had the file: the two requests
    // with status 404 in column 3 are Finished as well. The next test has one that is Failed.
    EXPECT_EQ(form.Column(1), QStringList(6, "Finished"));
    EXPECT_EQ(form.Column(2), QStringList(6, "GET"));
    EXPECT_EQ(form.Column(3), QStringList({"200", "200", "200", "200", "404", "404"}));
    EXPECT_EQ(form.Column(4), QStringList({"Document", "Stylesheet", "Script", "Image", "Image", "Other"}));
    EXPECT_EQ(form.Column(5), QStringList(6, "127.0.0.1"));
    EXPECT_EQ(form.Column(6),
              QStringList({site + "index.html", site + "style.css", site + "app.js", site + "pic.png",
                           site + "missing.png", site + "favicon.ico"}));
    EXPECT_EQ(form.Column(7),
              QStringList({"text/html", "text/css", "text/javascript", "image/png", "text/html", "text/html"}));
    EXPECT_EQ(form.Column(8), QStringList(6, "127.0.0.1"));
    EXPECT_EQ(form.Column(9), QStringList({"362", "197", "199", "192", "335", "520"}));
    // The document's row holds the same id that request 4345.2, which the parser started, names as
    // its loader.
    EXPECT_EQ(form.Column(10).first(), "AC392BEC2E42C7C3A36FF8156F791A4C");
    // One record for each of the six rows: the events of a request update its record and row
    // instead of adding another.
    EXPECT_EQ(g_NetRequests.size(), 6u);
    EXPECT_EQ(g_NetRequests["4345.2"].InitiatorType, "parser");
    EXPECT_EQ(g_NetRequests["4345.2"].LoaderId, "AC392BEC2E42C7C3A36FF8156F791A4C");
}

// Replays a page with an iframe and a refused request. The iframe has a default context of its
// own, so isDefault alone must not be enough for adoption; the frame has to be the main one.
TEST(CDPMessageProcessing, SubframeContextDestructionAndFailedRequest)
{
    MainWindowStandIn form;
    LogCapture log;
    StrGSession1 = "A9C313FB0604E0535C3978FE77B1267A";
    // The one failed send is the main context's adoption; the iframe's default context causes
    // none.
    EXPECT_EQ(Replay(FixtureLines("frames_and_failure.jsonl")), 1);

    // The iframe's navigation and its default context leave the main frame and context alone.
    EXPECT_EQ(g_mainFrameId, "EAF42B0F7680650EC201A877B925E3FE");
    EXPECT_EQ(g_mainContextId, 2);
    EXPECT_TRUE(log.Saw("Page.frameNavigated: frameId=223995CE60A6114E8C4827250AE5BE5A parentId="
                        "EAF42B0F7680650EC201A877B925E3FE url=http://127.0.0.1:8765/child.html"));
    // The counts show that the iframe's events did not set the main frame or context a second
    // time, which equal end values alone would not.
    EXPECT_EQ(CountLines(log.lines, "MainFrame updated: "), 1);
    EXPECT_EQ(CountLines(log.lines, "Main context adopted: "), 1);
    EXPECT_TRUE(log.Saw("Runtime.executionContextDestroyed: id=3"));
    // Context 3 is not the main one, so its end removes its origin but does not reset the main
    // context.
    EXPECT_EQ(CountLines(log.lines, "Main context destroyed"), 0);
    QString origin;
    EXPECT_FALSE(ExecutionContextOrigin(3, &origin));

    const int row = FindNetworkRowByRequestId(form.grid, "4904.2");
    // Without a positive row the cells below would belong to another line of the grid, so the test
    // stops here.
    ASSERT_GT(row, 0);
    EXPECT_EQ(form.grid.Cell(1, row), "Failed: net::ERR_CONNECTION_REFUSED");
    // A refused connection brings no response and so no status. The host in column 5 is there all
    // the same, as it is known from the request.
    EXPECT_EQ(form.grid.Cell(3, row), "");
    EXPECT_EQ(form.grid.Cell(5, row), "127.0.0.1");
    EXPECT_EQ(g_NetRequests["4904.2"].State, "Failed");
}

// A message inside Target.receivedMessageFromTarget is taken out of its string and processed like
// one that came directly; the test follows a reply, a binding call and three envelopes without a
// usable message.
TEST(CDPMessageProcessing, NestedMessagesPassThroughEveryStep)
{
    MainWindowStandIn form;
    MessageSink window;
    LogCapture log;
    // Registered before the reply is processed, so that the wait of zero milliseconds below finds
    // it already delivered.
    CDPReplyRouter::Waiter waiter(g_PendingCDP, 77);

    // A reply of a session attached without flattening.
    const QString reply =
        R"({"method":"Target.receivedMessageFromTarget","params":{"sessionId":"61B83C8493C5DB1CF5F2A340A7E99CC5","message":"{\"id\":77,\"result\":{\"result\":{\"type\":\"number\",\"value\":2,\"description\":\"2\"}}}","targetId":"60120082BBC2F18FE42AF9791E02E7ED"}})";
    ProcessCDPMessage(reply);
    QString handed;
    EXPECT_EQ(waiter.Wait(std::chrono::milliseconds::zero(), &handed), CDPReplyRouter::Outcome::Reply);
    // The waiter gets the inner message with one level of escaping removed, not the envelope
    // around it.
    EXPECT_EQ(handed, R"({"id":77,"result":{"result":{"type":"number","value":2,"description":"2"}}})");
    EXPECT_TRUE(log.Saw("ProcessCDPMessage: inner message = {\"id\":77,"));
    EXPECT_TRUE(log.Saw("ProcessCDPMessage: response id=77"));

    // A page of the runner's target calling the binding through such a session ends the running step (its
    // origin allows it).
    g_TargetId = "EAF42B0F7680650EC201A877B925E3FE";
    // The context has to be reported before the call: the gate looks up the origin by the context
    // id, and an id it does not know is refused.
    ProcessCDPMessage(ContextCreated(2, MainWindowStandIn::kAllowedOrigin));
    // The payload is JSON in a string within a message that is itself in a string, hence the
    // double escaping. The envelope's session is not the runner's page session; its targetId,
    // equal to g_TargetId, is what ties the call to the runner's page.
    const QString binding =
        R"({"method":"Target.receivedMessageFromTarget","params":{"sessionId":"333634AB2DA8B4730C0A01DFD7D83B25","message":"{\"method\":\"Runtime.bindingCalled\",\"params\":{\"name\":\"nativeHost\",\"payload\":\"{\\\"type\\\":\\\"stepDone\\\"}\",\"executionContextId\":2}}","targetId":"EAF42B0F7680650EC201A877B925E3FE"}})";
    ProcessCDPMessage(binding);
    EXPECT_EQ(g_ExecContextId, 2);
    EXPECT_TRUE(log.Saw("[bindingCalled] executionContextId=2"));
    EXPECT_TRUE(log.Saw("Runtime.bindingCalled payload={\"type\":\"stepDone\"}"));
    EXPECT_TRUE(log.Saw("nativeHost: stepDone"));
    EXPECT_FALSE(form.StepBusy.IsSet());
    EXPECT_EQ(form.timerStops, 1);
    // The end of the step is posted, not called directly, so it reaches the window only when the
    // posted events are delivered.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window.other, std::vector<int>({WM_APP_STEP_DONE}));

    log.lines.clear();
    ProcessCDPMessage(R"({"method":"Target.receivedMessageFromTarget","params":{"message":"not json"}})");
    ProcessCDPMessage(R"({"method":"Target.receivedMessageFromTarget","params":{"message":{"id":1}}})");
    ProcessCDPMessage(R"({"method":"Target.receivedMessageFromTarget"})");
    // Text that is no JSON is logged as the inner message and then fails to parse. A message that
    // is an object instead of a string, or is missing with its params, is dropped after the method
    // line.
    EXPECT_EQ(log.lines,
              QStringList({"ProcessCDPMessage: method=Target.receivedMessageFromTarget",
                           "ProcessCDPMessage: inner message = not json", "CDP JSON parse failed: not json",
                           "ProcessCDPMessage: method=Target.receivedMessageFromTarget",
                           "ProcessCDPMessage: method=Target.receivedMessageFromTarget"}));
}

// One event at a time from a known state, to show which frame becomes the main one and which
// context is adopted in it.
TEST(CDPMessageProcessing, MainFrameAndContextRules)
{
    // The argument is the rest of the frame object, so a case can leave parentId out, make it
    // empty or make it null.
    const auto navigated = [](const QString &frame) {
        return R"({"method":"Page.frameNavigated","params":{"frame":{"id":"abcDEF1",)" + frame + "}}}";
    };
    const auto created = [](const QString &id, const QString &aux) {
        return R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":)" + id +
            R"(,"origin":"http://x","auxData":)" + aux + "}}}";
    };
    struct Case {
        const char *name;
        QString mainFrame; // before the message
        QString message;
        QString wantMainFrame;
        int wantMainContext; // starting from 5
        bool wantAdoption;
    };
    // A parentId that is missing or empty makes the frame the main one; null does not. A new main
    // frame sets the main context to 0, since the old context belonged to the page before it.
    // Adoption needs isDefault, an id other than 0 and the main frame's id, compared without
    // regard to letter case. Text "TRUE" and the number 1 count as isDefault. While no main frame
    // is known, an empty frameId does not match it.
    const Case cases[] = {
        {"main_frame_without_parent", "old", navigated(R"("url":"http://x/")"), "abcDEF1", 0, false},
        {"empty_parent_is_main", "old", navigated(R"("parentId":"","url":"u")"), "abcDEF1", 0, false},
        {"null_parent_is_not_main", "old", navigated(R"("parentId":null)"), "old", 5, false},
        {"child_frame", "old", navigated(R"("parentId":"P")"), "old", 5, false},
        {"default_context_frame_in_other_case", "ABCdef1", created("7", R"({"isDefault":true,"frameId":"abcDEF1"})"),
         "ABCdef1", 7, true},
        {"is_default_as_text", "F", created("7", R"({"isDefault":"TRUE","frameId":"F"})"), "F", 7, true},
        {"is_default_as_one", "F", created("7", R"({"isDefault":1,"frameId":"F"})"), "F", 7, true},
        {"not_default", "F", created("7", R"({"isDefault":false,"frameId":"F"})"), "F", 5, false},
        {"id_zero", "F", created("0", R"({"isDefault":true,"frameId":"F"})"), "F", 5, false},
        {"no_main_frame_yet", "", created("7", R"({"isDefault":true,"frameId":""})"), "", 5, false},
        {"other_frame", "F", created("7", R"({"isDefault":true,"frameId":"G"})"), "F", 5, false},
        {"no_aux_data", "F", R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":7}}})", "F", 5,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowStandIn form;
        LogCapture log;
        SendTap tap;
        StrGSession1 = "SESSION";
        g_mainFrameId = c.mainFrame;
        // Starting both at 5 keeps the three results apart: 5 is untouched, 0 is reset and 7 is
        // adopted.
        g_mainContextId = 5;
        g_ExecContextId = 5;
        // Without a connection the bridge installation throws, so an exception is the sign of an
        // adoption. The main context is 7 in spite of it, because it is set before the send.
        bool threw = false;
        try {
            ProcessCDPMessage(c.message);
        } catch (const WsError &) {
            threw = true;
        }
        EXPECT_EQ(g_mainFrameId, c.wantMainFrame);
        EXPECT_EQ(g_mainContextId, c.wantMainContext);
        // A new main frame also clears the context of the last caller. An adoption does not touch
        // it: with context 7 adopted it is still 5.
        EXPECT_EQ(g_ExecContextId, c.wantMainContext == 0 ? 0 : 5);
        EXPECT_EQ(threw, c.wantAdoption);
        EXPECT_EQ(tap.sent.size(), c.wantAdoption ? 1 : 0);
        if (c.wantAdoption) {
            EXPECT_TRUE(tap.sent[0].contains(",\"sessionId\":\"SESSION\",\"method\":\"Runtime.evaluate\""));
            EXPECT_TRUE(log.Saw("Main context adopted: 7"));
        }
    }
}

// Follows the context of the last caller, g_ExecContextId, through calls that are heard, calls
// that are refused, and the end of its context.
TEST(CDPMessageProcessing, DestroyedContextsAndBindingCalls)
{
    MainWindowStandIn form;
    MessageSink window;
    LogCapture log;
    // The main context is also the last caller here, so one event has to clear both.
    g_mainContextId = 4;
    g_ExecContextId = 4;
    ProcessCDPMessage(R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":4}})");
    EXPECT_EQ(g_mainContextId, 0);
    EXPECT_EQ(g_ExecContextId, 0);
    EXPECT_EQ(CountLines(log.lines, "Main context destroyed"), 1);

    // A binding of another name is no call of the bridge: it is not heard, and its context becomes no
    // caller; nor does a refused frame's, whose context would get the tokens.
    StrGSession1 = "RUNNERSSESSION";
    const char *otherBinding =
        R"({"method":"Runtime.bindingCalled","params":{"name":"other","payload":"{\"type\":\"stepDone\"}","executionContextId":9},"sessionId":"RUNNERSSESSION"})";
    // The same binding call is made twice for context 9, first with a refused origin and then with
    // an allowed one. The second round shows that the binding's name alone is enough for the call
    // to be ignored.
    ProcessCDPMessage(ContextCreated(9, "https://refused.example"));
    ProcessCDPMessage(otherBinding);
    EXPECT_EQ(g_ExecContextId, 0);
    ProcessCDPMessage(ContextCreated(9, MainWindowStandIn::kAllowedOrigin));
    ProcessCDPMessage(otherBinding);
    EXPECT_EQ(g_ExecContextId, 0);
    EXPECT_EQ(CountLines(log.lines, "nativeHost payload: "), 0);

    // The binding's name in another letter case still counts; a call without a context is refused and
    // leaves the last caller as it was.
    ProcessCDPMessage(ContextCreated(10, MainWindowStandIn::kAllowedOrigin));
    ProcessCDPMessage(
        R"({"method":"Runtime.bindingCalled","params":{"name":"NATIVEhost","payload":"{\"type\":\"stepFail\",\"message\":\"no button\"}","executionContextId":10},"sessionId":"RUNNERSSESSION"})");
    EXPECT_EQ(g_ExecContextId, 10);
    EXPECT_TRUE(log.Saw("nativeHost: stepFail - no button"));
    QCoreApplication::sendPostedEvents();
    // A failed step posts the same message as a finished one; the reason for the failure is in the
    // log.
    EXPECT_EQ(window.other, std::vector<int>({WM_APP_STEP_DONE}));
    ProcessCDPMessage(
        R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","payload":"{\"type\":\"stepDone\"}","executionContextId":0},"sessionId":"RUNNERSSESSION"})");
    // The refused call names context 0. Taking that over would lose the caller, so 10 has to
    // remain.
    EXPECT_EQ(g_ExecContextId, 10);
    EXPECT_EQ(CountLines(log.lines, "nativeHost: stepDone"), 0);
    ProcessCDPMessage(R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":10}})");
    // Context 10 was the last caller but not the main context: its end clears the caller and logs
    // nothing about a main context.
    EXPECT_EQ(g_ExecContextId, 0);
    g_ExecContextId = 9;

    ProcessCDPMessage(R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":9}})");
    EXPECT_EQ(g_ExecContextId, 0);
    // The count still stands at 1, from context 4; the ends of contexts 10 and 9 added none.
    EXPECT_EQ(CountLines(log.lines, "Main context destroyed"), 1);
}

// A page that may not use the bridge cannot end a step through it, however it is nested: its payload is
// not even read. Only the page the runner navigated (the main frame of the runner's target) may end the
// step whatever its origin, as a URL step may have been redirected to another site; a step payload does
// nothing else. The contexts the gate knows are the runner's page's: a context number that another
// session or target reports, or a message of no session at all, names none of them.
TEST(CDPMessageProcessing, StepPayloadsFromAllowedPagesAndTheRunnersPage)
{
    // Nesting this deep could exhaust the stack of a parser that recurses per bracket. From a
    // refused page it must not be read; from a page that is heard it must be given up without
    // ending the step.
    const QString deep = QString(300000, u'[');
    // The route by which the call arrives: directly, with the runner's session id, another one or
    // none, or inside an envelope that names the runner's target or another.
    enum class Via { Plain, RunnersSession, OtherSession, NestedInRunnersTarget, NestedInOtherTarget };
    // How the gate judges the call: refused, heard because its origin is allowed, or heard as a
    // step payload of the runner's page.
    enum class Heard { No, Allowed, RunnersPage };
    struct Case {
        const char *name;
        const char *origin; // nullptr: never reported
        bool mainFrame;     // the context is the main frame's
        Via via;
        QString payload;
        Heard heard;
        bool stepEnds;
    };
    const QString done = R"({"type":"stepDone"})";
    const char *evil = "https://evil.example";
    const char *allowed = MainWindowStandIn::kAllowedOrigin;
    // Context 21 is the same number in all the cases, so the route decides whether it means the
    // runner's page. An allowed origin helps only by the runner's session or target. The other
    // site is heard there only as the main frame; as a child frame, or as the main frame of
    // another session or target, it is refused.
    const Case cases[] = {
        {"allowed", allowed, false, Via::RunnersSession, done, Heard::Allowed, true},
        {"allowed_nested_in_the_runners_target", allowed, false, Via::NestedInRunnersTarget, done, Heard::Allowed,
         true},
        {"allowed_number_of_another_session", allowed, false, Via::OtherSession, done, Heard::No, false},
        {"allowed_number_of_another_target", allowed, false, Via::NestedInOtherTarget, done, Heard::No, false},
        {"allowed_number_of_no_session", allowed, false, Via::Plain, done, Heard::No, false},
        {"other_site", evil, false, Via::RunnersSession, done, Heard::No, false},
        {"unreported_context", nullptr, false, Via::RunnersSession, done, Heard::No, false},
        {"other_site_deep", evil, false, Via::RunnersSession, deep, Heard::No, false},
        {"allowed_deep", allowed, false, Via::RunnersSession, deep, Heard::Allowed, false},
        {"runners_page_redirected_elsewhere", evil, true, Via::NestedInRunnersTarget, done, Heard::RunnersPage, true},
        {"runners_page_fails_the_step", evil, true, Via::RunnersSession, R"({"type":"stepFail","message":"x"})",
         Heard::RunnersPage, true},
        {"runners_page_deep", evil, true, Via::NestedInRunnersTarget, deep, Heard::RunnersPage, false},
        {"frame_in_the_runners_page", evil, false, Via::NestedInRunnersTarget, done, Heard::No, false},
        {"main_frame_of_another_target", evil, true, Via::NestedInOtherTarget, done, Heard::No, false},
        {"main_frame_of_another_session", evil, true, Via::OtherSession, done, Heard::No, false},
        {"main_frame_of_unknown_session", evil, true, Via::Plain, done, Heard::No, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowStandIn form;
        MessageSink window;
        LogCapture log;
        const int context = 21;
        g_TargetId = "RUNNERSTARGET";
        StrGSession1 = "RUNNERSSESSION";
        // A null origin skips the report, so the gate meets a context id it has never heard of.
        if (c.origin)
            ProcessCDPMessage(ContextCreated(context, c.origin));
        // 99 is an id that no case reports, so context 21 is then a frame's context and not the
        // main one.
        g_mainContextId = c.mainFrame ? context : 99;
        // The object's last brace is left off, so that each route can still add a session id, or
        // none, before closing it.
        const QString binding = R"({"method":"Runtime.bindingCalled","params":{"name":"nativeHost","payload":)" +
            JsonStringLiteral(c.payload) + R"(,"executionContextId":)" + QString::number(context) + "}";
        // The closed binding message is encoded as a JSON string here. Its session "N" is not the
        // runner's, which leaves the target id to decide.
        const auto nested = [&](const char *target) {
            return R"({"method":"Target.receivedMessageFromTarget","params":{"sessionId":"N","message":)" +
                JsonStringLiteral(binding + "}") + R"(,"targetId":")" + target + "\"}}";
        };
        switch (c.via) {
        case Via::Plain:
            ProcessCDPMessage(binding + "}");
            break;
        case Via::RunnersSession:
            ProcessCDPMessage(binding + R"(,"sessionId":"RUNNERSSESSION"})");
            break;
        case Via::OtherSession:
            ProcessCDPMessage(binding + R"(,"sessionId":"OTHER"})");
            break;
        case Via::NestedInRunnersTarget:
            ProcessCDPMessage(nested("RUNNERSTARGET"));
            break;
        case Via::NestedInOtherTarget:
            ProcessCDPMessage(nested("OTHERTARGET"));
            break;
        }
        // Posted messages have to be delivered before the window's list is compared; otherwise it
        // would be empty even where the step ended.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(form.StepBusy.IsSet(), !c.stepEnds);
        EXPECT_EQ(window.other, c.stepEnds ? std::vector<int>({WM_APP_STEP_DONE}) : std::vector<int>());
        // The three log checks keep the outcomes apart: a refusal has its own line and no payload
        // line, the runner's page has both the payload line and one that names its origin, and an
        // allowed page has just the payload line.
        EXPECT_EQ(log.Saw("Runtime.bindingCalled: origin not allowed: ["), c.heard == Heard::No);
        EXPECT_EQ(log.Saw("Runtime.bindingCalled: step payload of the runner's page, origin [https://evil.example]"),
                  c.heard == Heard::RunnersPage);
        EXPECT_EQ(log.Saw("nativeHost payload: "), c.heard != Heard::No);
        // The runner's page on another site may end the step but does not become the caller, so
        // the context stays 0 and no later answer is directed to it.
        EXPECT_EQ(g_ExecContextId, c.heard == Heard::Allowed ? context : 0);
    }
}

// A frame's document that came from no server (its first empty document, about:blank written by the
// page, about:srcdoc, a blob: URL of its own origin) has the source of the document that made it, for a
// context of that document's origin only; a page the back-forward cache gives back has what it had when
// it was shown. A context of another origin in such a frame (a frame of another site sent it to
// about:blank), a blob: URL no document of its origin in the page can have made, a page of a server
// address no response was seen for, and a cached page never shown in this session have no source. A page
// the browser had fetched ahead has its own server's source and the document that asked for it.
TEST(CDPMessageProcessing, FramesFromNoServerHaveTheirMakersSource)
{
    // Port 0 also empties the address, which makes it a response that names no server, as for a
    // blob: URL. The last argument is put unescaped at the end of the response object and so has
    // to start with a comma.
    const auto response = [](const char *frame, const char *loader, int port, const char *more = "") {
        return QStringLiteral(R"({"method":"Network.responseReceived","params":{"type":"Document","frameId":"%1",)"
                              R"("loaderId":"%2","response":{"remoteIPAddress":"%3","remotePort":%4,)"
                              R"("fromServiceWorker":false%5}}})")
            .arg(QLatin1String(frame), QLatin1String(loader), port != 0 ? QStringLiteral("127.0.0.1") : QString())
            .arg(port)
            .arg(QLatin1String(more));
    };
    // An empty parent makes it the main frame. The type tells an ordinary navigation from a page
    // that the back-forward cache restores.
    const auto navigated = [](const char *frame, const char *parent, const char *loader, const char *url,
                              const char *origin, const char *type = "Navigation") {
        return QStringLiteral(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"%1","parentId":"%2",)"
                              R"("loaderId":"%3","url":"%4","securityOrigin":"%5"},"type":"%6"}})")
            .arg(QLatin1String(frame), QLatin1String(parent), QLatin1String(loader), QLatin1String(url),
                 QLatin1String(origin), QLatin1String(type));
    };
    const QString attached = R"({"method":"Page.frameAttached","params":{"frameId":"C","parentFrameId":"M"}})";
    // The context is number 7 in every case. It is no default context, so it is not adopted and
    // the replay has no send that could fail.
    const auto context = [](const char *frame, const char *origin) {
        return QStringLiteral(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":7,)"
                              R"("origin":"%1","uniqueId":"u.7","auxData":{"isDefault":false,"frameId":"%2"}}}})")
            .arg(QLatin1String(origin), QLatin1String(frame));
    };
    const char *own = "http://127.0.0.1:9003";
    // The part after "blob:" starts with the origin of the document that made the URL, which is
    // what a maker in the page is looked for by.
    const char *blob = "blob:http://127.0.0.1:9003/3b1c9e54-0d5e-4c1e-9d1a-8a0f5d2b7e61";
    const QStringList page = {response("M", "L1", 9003),
                              navigated("M", "", "L1", "http://127.0.0.1:9003/page.html", own)};
    struct Case {
        const char *name;
        QStringList messages; // after the page
        int wantPort;         // of context 7's source; 0 for none
        bool wantFromMaker;
        int wantAskerPort = -1; // of the document that asked for it, when it was fetched ahead
    };
    // For the blob: frame, the response of L2 has no address, so the source comes from L1, whose
    // origin is the same: port 9003, from the maker. With origin 9004 no document in the page
    // matches and the port is 0. The restored page gets 9003 back by its loader id L1, although L3
    // from 9005 was shown in between, and this is its own source, not a maker's. The page fetched
    // ahead keeps its own 9005 and names 9003 as the asker.
    const Case cases[] = {
        {"first_empty_document", {attached, context("C", own)}, 9003, true},
        {"about_blank_written_by_the_page",
         {attached, navigated("C", "M", "L2", "about:blank", "://"), context("C", own)},
         9003,
         true},
        {"srcdoc", {attached, navigated("C", "M", "L2", "about:srcdoc", "://"), context("C", own)}, 9003, true},
        {"blob_frame_made_by_the_page",
         {attached, response("C", "L2", 0), navigated("C", "M", "L2", blob, own), context("C", own)},
         9003,
         true},
        {"blob_document_of_the_page_itself",
         {response("M", "L2", 0), navigated("M", "", "L2", blob, own), context("M", own)},
         9003,
         true},
        {"blob_of_an_origin_no_document_of_the_page_has",
         {attached, response("C", "L2", 0),
          navigated("C", "M", "L2", "blob:http://127.0.0.1:9004/3b1c9e54", "http://127.0.0.1:9004"),
          context("C", "http://127.0.0.1:9004")},
         0,
         false},
        {"about_blank_of_another_origin",
         {attached, navigated("C", "M", "L2", "about:blank", "://"), context("C", "http://127.0.0.1:9004")},
         0,
         false},
        {"first_empty_document_of_another_origin", {attached, context("C", "http://127.0.0.1:9004")}, 0, false},
        {"frame_page_no_server_was_seen_for",
         {attached, navigated("C", "M", "L2", "http://127.0.0.1:9003/made.html", own), context("C", own)},
         0,
         false},
        {"page_fetched_ahead",
         {response("M", "L2", 9005, R"(,"fromPrefetchCache":true)"),
          navigated("M", "", "L2", "http://127.0.0.1:9005/next.html", "http://127.0.0.1:9005"),
          context("M", "http://127.0.0.1:9005")},
         9005,
         false,
         9003},
        {"page_back_from_the_back_forward_cache",
         {response("M", "L3", 9005), navigated("M", "", "L3", "http://127.0.0.1:9005/", "http://127.0.0.1:9005"),
          navigated("M", "", "L1", "http://127.0.0.1:9003/page.html", own, "BackForwardCacheRestore"),
          context("M", own)},
         9003,
         false},
        {"cached_page_never_shown",
         {navigated("M", "", "L9", "http://127.0.0.1:9003/page.html", own, "BackForwardCacheRestore"),
          context("M", own)},
         0,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The cases reuse frames, loader ids and context 7; without the reset a response or
        // document of an earlier case could supply the source here.
        DevTools().Reset();
        EXPECT_EQ(Replay(page + c.messages), 0);
        const auto found = DevTools().Ui.Page.Contexts.find(7);
        // Stops the test before found is dereferenced when context 7 was not recorded.
        ASSERT_NE(found, DevTools().Ui.Page.Contexts.end());
        const ExecutionContextInfo &info = found->second;
        EXPECT_EQ(info.Source.Port, c.wantPort);
        // Address and port go together: a context without a source has an empty address as well as
        // port 0.
        EXPECT_EQ(info.Source.Address, c.wantPort != 0 ? QStringLiteral("127.0.0.1") : QString());
        EXPECT_EQ(info.FromMaker, c.wantFromMaker);
        EXPECT_EQ(info.UniqueId, QStringLiteral("u.7"));
        // The default of -1 for wantAskerPort stands for a page that was not fetched ahead, and
        // its Asker is then not looked at.
        EXPECT_EQ(info.Prefetched, c.wantAskerPort >= 0);
        if (c.wantAskerPort >= 0) {
            EXPECT_EQ(info.Asker.Source.Port, c.wantAskerPort);
            EXPECT_EQ(info.Asker.Origin, QLatin1String(own));
        }
    }
    // Leaves no documents or contexts of the last case to the tests that run after this one.
    DevTools().Reset();
}
