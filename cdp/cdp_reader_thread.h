#pragma once

#include "cdp/cdp_ids.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/devtools_connection.h"

#include <QString>

#include <chrono>
#include <memory>
#include <thread>

class QObject;

// Where the messages received on one connection go: the id reservations that their replies end, and the
// callers waiting for their own reply. Both outlive every reader that uses them.
struct CDPMessageRoute {
    CDPIdRegistry &Ids;
    CDPReplyRouter &Replies;
};

// The receiver of the DevTools connection once the session runs. Each message is either a reply that a
// waiting caller registered (handed to it, see CDPReplyRouter) or posted to the main window as
// WM_CDPMSG, in arrival order; when the connection ends, its outstanding replies are forgotten and every
// waiter is released. Created and stopped on the UI thread; the body runs on its own thread and
// never waits for the UI.
class TCDPReaderThread
{
    struct State;

public:
    // Starts the thread at once. `conn` is copied: the copy shares the connection, so the UI thread may
    // replace or close its record without pulling it from under a running receive.
    TCDPReaderThread(const TDevToolsConnection &conn, QObject *hWnd, CDPMessageRoute route);
    // Stops the thread (see Stop) when it still runs.
    ~TCDPReaderThread();
    TCDPReaderThread(const TCDPReaderThread &) = delete;
    TCDPReaderThread &operator=(const TCDPReaderThread &) = delete;

    // Asks the body to end before its next receive.
    void Terminate();
    // Terminate, shut the connection down so that a blocked receive returns, and wait up to `bound` for
    // the body to end. False when it did not: the thread is then left to finish on its own (it keeps
    // what it uses alive).
    bool Stop(std::chrono::milliseconds bound);

    bool Terminated() const;
    // The body has left its loop: the connection ended, an error occurred or it was asked to stop.
    bool Ended() const;

private:
    static void Execute(const std::shared_ptr<State> &state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// What becomes of a received message that no read claimed as its own (`id`: its top-level id, -1 for an
// event): a late reply is dropped with a log line, a reply whose waiter is registered is handed over, and
// anything else is posted to `receiver` as WM_CDPMSG, in the order of the calls. The reader does this with
// every message, the UI thread's own reads before the reader runs with every message they pass by.
// Any thread.
void DispatchCDPMessage(const CDPMessageRoute &route, QObject *receiver, int id, QString message);

// Longest wait of a reader's Stop when the session ends it.
inline constexpr std::chrono::milliseconds kCDPReaderStopBound{3000};
