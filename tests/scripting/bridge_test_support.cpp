/*
 * Stands in for the main window and the browser in bridge tests. The host's constructor fills the
 * shared BridgeHost() links with lambdas that record the call and give fixed answers.
 * ServeCallerDocument and then UseCallerContext feed ProcessCDPMessage the events from which it
 * learns a document and a context in frame F. CallBridge hands a payload to OnBindingCalled for
 * the context in g_ExecContextId and reads the answer out of the tapped sends. The links, the log
 * sink and g_ExecContextId are shared state, so the helpers serve one test at a time.
 */
#include "tests/scripting/bridge_test_support.h"

#include "cdp/cdp_message_processing.h"
#include "cdp/devtools_names.h"
#include "cdp/ws_transport.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/window_messages.h"
#include "scripting/bridge_dispatcher.h"

#include <QCoreApplication>

TestBridgeHost::TestBridgeHost()
{
    BridgeHostLinks &h = BridgeHost();
    // Links of an earlier host go first, so one that is not set below stays at its default instead
    // of calling into another test's objects.
    h = BridgeHostLinks();
    h.Script = &script;
    h.SetMemo1Text = [this](const QString &text) { memo1 = text; };
    h.SetClipboardText = [this](const QString &text) { clipboard = text; };
    h.ForceForegroundMainWindow = [this] { calls << QStringLiteral("ForceForegroundMainWindow"); };
    h.SaveToPDF = [this](const QString &p) { calls << QStringLiteral("SaveToPDF(%1)").arg(p); };
    h.SaveToPNG = [this](const QString &p) { calls << QStringLiteral("SaveToPNG(%1)").arg(p); };
    h.RunProgram = [this](const QString &exe, const QString &args) {
        calls << QStringLiteral("RunProgram(%1,%2)").arg(exe, args);
        return false;
    };
    h.DownloadFile = [this](const QString &u, const QString &p) {
        calls << QStringLiteral("DownloadFile(%1,%2)").arg(u, p);
        // An address of the unreachable host is a download that was not written.
        return u.startsWith(QLatin1String("http://unreachable/")) ? QStringLiteral("InternetOpenUrl failed: refused")
                                                                  : QString();
    };
    h.CloseBrowserAndExit = [this] { calls << QStringLiteral("CloseBrowserAndExit"); };
    h.ShowDevTools = [this] { calls << QStringLiteral("ShowDevTools"); };
    h.GetPDFText = [this] {
        calls << QStringLiteral("GetPDFText");
        return QStringLiteral(R"({"ok":true,"textLen":2,"text":"hi"})");
    };
    h.SavePDFText = [this](const QString &p) {
        calls << QStringLiteral("SavePDFText(%1)").arg(p);
        return QStringLiteral(R"({"ok":false,"error":"empty path"})");
    };
    h.OpenPDF = [this](const QString &p, const QString &s) {
        calls << QStringLiteral("OpenPDF(%1,%2)").arg(p, s);
        return QStringLiteral(R"({"ok":true})");
    };
    h.OpenPDF2 = [this](const QString &a, const QString &b, const QString &s) {
        calls << QStringLiteral("OpenPDF2(%1,%2,%3)").arg(a, b, s);
        return QStringLiteral(R"({"ok":true})");
    };
    h.PDFtoText = [this](const QString &a, const QString &b, const QString &s) {
        calls << QStringLiteral("PDFtoText(%1,%2,%3)").arg(a, b, s);
        return QStringLiteral(R"({"ok":true})");
    };
    h.BtnRecv1Click = [this] { calls << QStringLiteral("BtnRecv1Click"); };
    h.ChatGPT1 = [this](const QString &prompt) { calls << QStringLiteral("ChatGPT1(%1)").arg(prompt); };
}

// The links' lambdas hold this, so they are emptied here, while the members they write to still
// exist.
TestBridgeHost::~TestBridgeHost() { BridgeHost() = BridgeHostLinks(); }

bool PostedMessages::event(QEvent *e)
{
    // Events of other kinds share this entry point; the cast picks out the window messages, and
    // the rest keep QObject's handling.
    if (auto *message = dynamic_cast<WindowMessage *>(e)) {
        messages.push_back(message->message());
        wParams.push_back(message->wParam());
        return true;
    }
    return QObject::event(e);
}

void ServeCallerDocument(const QString &address, int port, bool responseSeen)
{
    // Static, so that loader ids differ across the tests of one process and a new document cannot
    // be matched with a response reported for an earlier one.
    static int loader = 0;
    const QString loaderId = QStringLiteral("L%1").arg(++loader);
    const QString response = address.isEmpty()
        ? QStringLiteral(R"("remoteIPAddress":"","remotePort":0,"fromServiceWorker":true)")
        : QStringLiteral(R"("remoteIPAddress":"%1","remotePort":%2,"fromServiceWorker":false)").arg(address).arg(port);
    // The response has to be reported before the commit below, which refers to it by the loader id
    // alone.
    if (responseSeen) {
        ProcessCDPMessage(QStringLiteral(R"({"method":"Network.responseReceived","params":{"requestId":"%1",)"
                                         R"("loaderId":"%1","frameId":"F","type":"Document","response":{%2}}})")
                              .arg(loaderId, response));
    }
    // The parent "P" makes F a child frame, so this commit leaves the main frame and its context
    // as they are.
    ProcessCDPMessage(QStringLiteral(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","parentId":"P",)"
                                     R"("loaderId":"%1","url":"x"}}})")
                          .arg(loaderId));
}

void UseCallerContext(int contextId, const QString &origin)
{
    // With isDefault false the context is recorded but not adopted as the main one, so no bridge
    // installation is sent.
    ProcessCDPMessage(
        QStringLiteral(
            R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":%1,"origin":"%2","name":"","auxData":{"isDefault":false,"frameId":"F"}}}})")
            .arg(contextId)
            .arg(origin));
    g_ExecContextId = contextId;
}

SentAnswer CallBridge(const QString &payload)
{
    // A session a test has set stays. The call still comes on kCallerSession, so such a test can
    // show a call from a session that is not the runner's.
    if (StrGSession1.isEmpty())
        StrGSession1 = kCallerSession;
    SendTap tap;
    const std::string utf8 = payload.toStdString();
    try {
        OnBindingCalled(utf8, BridgeCaller{g_ExecContextId, kCallerSession, {}, {}});
    } catch (const WsError &) {
        // No browser here: the answer went as far as the send.
    }
    SentAnswer sent;
    // A later Runtime.evaluate overwrites the fields of an earlier one, so the last one sent is
    // what the test sees.
    for (const QString &text : tap.sent) {
        JsonDocument doc;
        const JsonValue *root = doc.Parse(text) ? doc.RootObject() : nullptr;
        if (JsonGetString(root, "method") != QLatin1String("Runtime.evaluate"))
            continue;
        const JsonValue *params = JsonGetObject(root, "params");
        sent.expression = JsonGetString(params, "expression");
        sent.contextId = JsonGetString(params, "contextId");
        sent.uniqueContextId = JsonGetString(params, "uniqueContextId");
    }
    return sent;
}

LogLines::LogLines()
{
    SetLogStatusSink(&context_, [this](const QString &line) { lines.push_back(line); });
}

// The sink's lambda holds this and has to go with it. No earlier sink is put back.
LogLines::~LogLines() { SetLogStatusSink(nullptr, {}); }

bool LogLines::Contains(const QString &part) const { return Count(part) > 0; }

// Counts lines, not occurrences: a line that holds the part twice adds one.
int LogLines::Count(const QString &part) const
{
    int n = 0;
    for (const QString &line : lines)
        if (line.contains(part))
            ++n;
    return n;
}
