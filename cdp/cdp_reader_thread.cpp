#include "cdp/cdp_reader_thread.h"

#include "cdp/cdp_ids.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

struct TCDPReaderThread::State {
    TWsConnection Conn;
    // Cleared by Stop, so that a reader left to finish on its own never posts to a window that is gone.
    std::mutex receiverMutex;
    QObject *hWnd = nullptr; // under receiverMutex

    // Posts (or hands over) under the receiver's lock.
    void Dispatch(int id, QString message)
    {
        std::lock_guard lock(receiverMutex);
        DispatchCDPMessage(hWnd, id, std::move(message));
    }
    void NotifyError()
    {
        std::lock_guard lock(receiverMutex);
        PostWindowMessage(hWnd, WM_CDPMSG, 1, 0);
    }
    // What becomes of every received message, on whichever thread received it.
    void Take(QString message)
    {
        static TraceLogLine received("TCDPReaderThread WS_Recv returned, len=");
        if (received.Admit())
            AppendLog("TCDPReaderThread WS_Recv returned, len=" + QString::number(message.size()));
        const int id = TopLevelCDPMessageId(message);
        NoteCDPReplyId(id);
        Dispatch(id, std::move(message));
    }

    // Held by whoever receives, from the receive to the message's dispatch: messages are dispatched in
    // the order they came, whichever thread received them.
    std::mutex turnMutex;
    // The UI thread receives in the body's place (AwaitReply); only the UI thread sets or clears it.
    // Set under lentMutex and before the nudge, so that a body about to receive either sees it or has
    // its receive nudged.
    std::mutex lentMutex;
    std::condition_variable lentChanged;
    std::atomic<bool> lent{false};
    // The body's turn: waits while the UI thread receives; false once the body is asked to end.
    bool AwaitTurn()
    {
        std::unique_lock lock(lentMutex);
        lentChanged.wait(lock, [this] { return !lent || terminated; });
        return !terminated;
    }
    void SetLent(bool value)
    {
        {
            std::lock_guard lock(lentMutex);
            lent = value;
        }
        lentChanged.notify_one();
    }

    std::atomic<bool> terminated{false};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false; // under mutex: the body has returned
};

namespace {

QString HandleText(const QObject *hWnd)
{
    return QString::number(reinterpret_cast<quintptr>(hWnd), 16).toUpper().rightJustified(8, u'0');
}

} // namespace

TCDPReaderThread::TCDPReaderThread(const TWsConnection &conn, QObject *hWnd) : state_(std::make_shared<State>())
{
    state_->Conn = conn;
    state_->hWnd = hWnd;
    AppendLog("TCDPReaderThread ctor: hwnd=" + HandleText(hWnd));
    thread_ = std::thread(&TCDPReaderThread::Execute, state_);
}

TCDPReaderThread::~TCDPReaderThread()
{
    if (thread_.joinable())
        Stop(kCDPReaderStopBound);
}

void TCDPReaderThread::Terminate() { state_->terminated = true; }

bool TCDPReaderThread::Terminated() const { return state_->terminated; }

bool TCDPReaderThread::Ended() const { return state_->ended; }

bool TCDPReaderThread::Stop(std::chrono::milliseconds bound)
{
    Terminate();
    WS_Shutdown(state_->Conn);
    {
        std::lock_guard lock(state_->lentMutex); // a body about to wait for its turn sees `terminated`
    }
    state_->lentChanged.notify_all();
    if (!thread_.joinable())
        return true;
    bool done;
    {
        std::unique_lock lock(state_->mutex);
        done = state_->finished.wait_for(lock, bound, [&] { return state_->done; });
    }
    {
        std::lock_guard lock(state_->receiverMutex);
        state_->hWnd = nullptr;
    }
    if (done) {
        thread_.join();
        return true;
    }
    AppendLog("TCDPReaderThread: did not end within " + QString::number(bound.count()) + " ms, left to finish");
    thread_.detach();
    return false;
}

void TCDPReaderThread::Execute(const std::shared_ptr<State> &state)
{
    AppendLog("TCDPReaderThread Execute: start");
    bool notified = false;
    try {
        while (state->AwaitTurn()) {
            std::lock_guard turn(state->turnMutex);
            if (state->lent)
                continue;
            QString message;
            const WsRecvResult got = WS_RecvWithin(state->Conn, std::chrono::milliseconds::max(), message);
            if (got == WsRecvResult::TimedOut)
                continue; // nudged: the UI thread receives now
            if (got == WsRecvResult::Closed) {
                AppendLog("TCDPReaderThread WS_Recv returned, len=0");
                AppendLog(QString::fromUtf8("TCDPReaderThread: empty msg \u2192 break"));
                break;
            }
            state->Take(std::move(message));
        }
    } catch (...) {
        AppendLog(QString::fromUtf8("TCDPReaderThread: exception \u2192 notify error"));
        state->NotifyError();
        notified = true;
    }

    // Nothing more will arrive: release everyone who waits for a reply.
    ForgetOutstandingCDPReplies();
    DevTools().Replies.CloseAll();
    state->ended = true;
    // A connection that ends without being asked to is the browser going away; tell the window.
    if (!notified && !state->terminated) {
        AppendLog("TCDPReaderThread: connection ended \u2192 notify disconnect");
        state->NotifyError();
    }
    AppendLog("TCDPReaderThread Execute: end");
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
    }
    state->finished.notify_all();
}

CDPReplyRouter::Outcome TCDPReaderThread::AwaitReply(CDPReplyRouter::Waiter &waiter, std::chrono::milliseconds timeout,
                                                     QString *reply)
{
    AssertUiThread("TCDPReaderThread::AwaitReply");
    const std::shared_ptr<State> &state = state_;
    if (!state->lent && !state->ended && QCoreApplication::instance()) {
        state->SetLent(true);
        WS_Nudge(state->Conn);
        // Back to the body when this thread next handles its events (a later reader has a state of its own).
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = std::weak_ptr<State>(state)] {
                if (const std::shared_ptr<State> s = weak.lock())
                    s->SetLent(false);
            },
            Qt::QueuedConnection);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds::zero());
    };
    while (state->lent) {
        const CDPReplyRouter::Outcome outcome = waiter.Wait(std::chrono::milliseconds::zero(), reply);
        if (outcome != CDPReplyRouter::Outcome::TimedOut || std::chrono::steady_clock::now() >= deadline)
            return outcome;
        std::lock_guard turn(state->turnMutex);
        QString message;
        switch (WS_RecvWithin(state->Conn, left(), message)) {
        case WsRecvResult::Message:
            state->Take(std::move(message));
            break;
        case WsRecvResult::TimedOut:
            break; // the time is up, or a nudge meant for the body came late
        case WsRecvResult::Closed:
            state->SetLent(false);
            break;
        }
    }
    return waiter.Wait(left(), reply);
}

void DispatchCDPMessage(QObject *receiver, int id, QString message)
{
    if (id >= 0) {
        if (TakeLateCDPReply(id)) {
            AppendLog("CDP: late reply to id=" + QString::number(id) + " dropped");
            return;
        }
        if (DevTools().Replies.Deliver(id, message)) {
            static TraceLogLine handed("TCDPReaderThread: reply id=");
            if (handed.Admit())
                AppendLog("TCDPReaderThread: reply id=" + QString::number(id) + " handed to its waiter");
            return;
        }
    }
    PostWindowMessage(receiver, WM_CDPMSG, 0, 0, std::move(message));
    static TraceLogLine posted("TCDPReaderThread: PostMessage(WM_CDPMSG)");
    if (posted.Admit())
        AppendLog("TCDPReaderThread: PostMessage(WM_CDPMSG)");
}

void StartCDPReaderThread()
{
    AssertUiThread("StartCDPReaderThread");
    if (g_CDPReader)
        return;
    // A reader still running when the application object goes is stopped then, while everything it
    // touches still exists.
    static bool stopAtExit = false;
    if (!stopAtExit) {
        qAddPostRoutine(StopCDPReaderThread);
        stopAtExit = true;
    }
    DevTools().Replies.Reopen();
    g_CDPReader = std::make_unique<TCDPReaderThread>(g_CDPConn, MainWindowReceiver());
}

void StopCDPReaderThread()
{
    if (!g_CDPReader)
        return;
    AssertUiThread("StopCDPReaderThread");
    g_CDPReader->Stop(kCDPReaderStopBound);
    g_CDPReader.reset();
}

bool CDPReaderRunning() { return g_CDPReader && !g_CDPReader->Ended(); }

bool CDPReaderEnded() { return g_CDPReader && g_CDPReader->Ended(); }
