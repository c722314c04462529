#pragma once

#include "scripting/bridge_host.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/test_host.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <utility>
#include <vector>

// A bridge host for one test: a script host with a real token list, and recorders for what the
// dispatcher, the native commands and the SQL runner ask of the main window and the page tools. Restores
// an empty host when it goes. UI thread.
class TestBridgeHost
{
public:
    TestBridgeHost();
    ~TestBridgeHost();
    TestBridgeHost(const TestBridgeHost &) = delete;
    TestBridgeHost &operator=(const TestBridgeHost &) = delete;

    BridgeHostLinks &host() { return BridgeHost(); }

    TestScriptHost script;
    QStringList &tokens() { return *script.TokenList; }
    QStringList calls;                       // "SaveToPDF(path)" and the like, in order
    QString memo1 = QStringLiteral("Memo1"); // Memo1's text
    QString clipboard;
};

// Records the posted window messages the main window would receive.
class PostedMessages : public MainWindowReceiverScope
{
public:
    bool event(QEvent *e) override;
    std::vector<int> messages;
    std::vector<std::uintptr_t> wParams; // of each message, in the same order
};

// Makes the browser's report of an execution context of `origin` known, as the message processing does,
// and makes it the context of the next binding call. Its document is the last one ServeCallerDocument
// committed (none: its source is unknown).
void UseCallerContext(int contextId, const QString &origin);

// The browser's report of the next caller's document: its response came from `address`:`port` (an
// empty address: from a service worker; `responseSeen` false: no response was reported), and its frame
// committed it.
void ServeCallerDocument(const QString &address, int port, bool responseSeen = true);

// The session id the tests' calls come on, as the runner's page session.
inline const QString kCallerSession = QStringLiteral("S1");

// What the program sent to answer a bridge call: the answer expression (empty: nothing was sent) and
// where it was sent, as Runtime.evaluate names the context.
struct SentAnswer {
    QString expression;
    QString contextId;
    QString uniqueContextId;
};

// A call `payload` of the next caller's context (UseCallerContext) on the runner's page session
// (kCallerSession), as the window procedure hands it over: through the bridge's gate, run and answered.
// What was sent for it (the connection is closed: the send itself fails, after the tap saw it).
SentAnswer CallBridge(const QString &payload);

// Every log line written while it lives.
class LogLines
{
public:
    LogLines();
    ~LogLines();
    bool Contains(const QString &part) const;
    int Count(const QString &part) const;
    QStringList lines;

private:
    QObject context_;
};
