#pragma once

#include "cdp/devtools_connection.h"
#include "platform/window_messages.h"
#include "tests/support/patience.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

// The receiver of the program's posted messages while it lives, as the main window is: registered when
// made, and when it goes unregistered with whatever is still queued for it. UI thread.
class MainWindowReceiverScope : public QObject
{
public:
    MainWindowReceiverScope() { SetMainWindowReceiver(this); }
    ~MainWindowReceiverScope() override
    {
        SetMainWindowReceiver(nullptr);
        QCoreApplication::removePostedEvents(this);
    }
};

// Stands in for the main window: records what the reader posts and, as the window procedure does,
// hands every DevTools message to the completion of pumped waits. UI thread.
class MessageSink : public MainWindowReceiverScope
{
public:
    bool event(QEvent *e) override;

    QStringList messages;   // WM_CDPMSG texts, in arrival order
    int disconnects = 0;    // WM_CDPMSG with wParam 1
    std::vector<int> other; // every other message number
    // Called with each WM_CDPMSG text once it is kept (as the window would act on it); empty: nothing.
    std::function<void(const QString &)> onMessage;
};

// Log lines as the status bar sees them. UI thread.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    // True when a line containing `part` arrived (pumping events up to `timeout`).
    bool Saw(const QString &part, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    QStringList lines;

private:
    QObject context_;
};

// Pumps events until `ready` or the timeout; the result of `ready`.
bool PumpUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout = testsupport::kPatience);

// Every text the DevTools client sends while it lives.
class SendTap
{
public:
    SendTap();
    ~SendTap();
    QStringList sent;
};

// A DevTools session on a fresh page target of the shared headless browser, made the way the session
// start makes it after its target search; the reader runs and posts to `sink`.
class PageSessionTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Navigates and waits until the page has loaded; false when it did not within 15 s.
    bool Navigate(const QString &url);
    // EvalJS on the session; failures become test failures and an empty result.
    QString Eval(const QString &expression);

    MessageSink sink;
    QString targetId;
};

// Connects g_CDPConn to a browser, opens a fresh about:blank page there and prepares the session on it
// as the session start does; the reader runs. The page's target id (empty on failure, with a test failure).
QString OpenTestSession(const std::string &browserWsUrl);

// Ends a session the test made: closes the target (when given), then resets the DevTools session (the
// reader stops, g_CDPConn closes).
void EndTestSession(const QString &targetId);
