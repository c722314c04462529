/*
 * Runs the receive loop of one connection on its own thread and passes every message through Take
 * to DispatchCDPMessage, which drops it, hands it to a waiter or posts it. The object and the
 * thread share one State, so the body can outlive the object. Stop sets the flag, shuts the
 * connection down, waits for the body to report itself done and then joins or detaches it.
 */
#include "cdp/cdp_reader_thread.h"

#include "cdp/ws_transport.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/window_messages.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

struct TCDPReaderThread::State {
    explicit State(CDPMessageRoute route) : Route(route) {}

    TDevToolsConnection Conn;
    CDPMessageRoute Route;
    // Cleared by Stop, so that a reader left to finish on its own never posts to a window that is gone.
    std::mutex receiverMutex;
    QObject *hWnd = nullptr; // under receiverMutex

    // Posts (or hands over) under the receiver's lock.
    void Dispatch(int id, QString message)
    {
        // Held across the whole dispatch: once Stop has cleared hWnd under this lock, no post to
        // the old window can still be under way.
        std::lock_guard lock(receiverMutex);
        DispatchCDPMessage(Route, hWnd, id, std::move(message));
    }
    void NotifyError()
    {
        std::lock_guard lock(receiverMutex);
        PostWindowMessage(hWnd, WM_CDPMSG, 1, 0);
    }
    // What becomes of every received message.
    void Take(QString message)
    {
        static TraceLogLine received("TCDPReaderThread WS_Recv returned, len=");
        if (received.Admit())
            AppendLog("TCDPReaderThread WS_Recv returned, len=" + QString::number(message.size()));
        // The id and the logged size are read first because the message is moved away below.
        const int id = TopLevelCDPMessageId(message);
        Route.Ids.NoteReply(id);
        Dispatch(id, std::move(message));
    }

    std::atomic<bool> terminated{false};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::condition_variable finished;
    // Set as the body's last step, later than `ended`, which comes before the closing
    // notification; Stop waits for this one.
    bool done = false; // under mutex: the body has returned
};

namespace {

QString HandleText(const QObject *hWnd)
{
    // Pads to eight digits, so 0x1A2B gives 00001A2B; a longer value is kept whole.
    return QString::number(reinterpret_cast<quintptr>(hWnd), 16).toUpper().rightJustified(8, u'0');
}

} // namespace

TCDPReaderThread::TCDPReaderThread(const TDevToolsConnection &conn, QObject *hWnd, CDPMessageRoute route)
    : state_(std::make_shared<State>(route))
{
    state_->Conn = conn;
    state_->hWnd = hWnd;
    AppendLog("TCDPReaderThread ctor: hwnd=" + HandleText(hWnd));
    // Started last, when Conn and hWnd are filled in. The thread keeps its own copy of the shared
    // pointer, so the reference Execute takes stays valid after a detach.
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
    // The flag goes up before the shutdown, so a receive that then returns Closed counts as asked
    // for and posts no disconnect.
    Terminate();
    WS_Shutdown(state_->Conn);
    if (!thread_.joinable())
        return true;
    bool done;
    {
        std::unique_lock lock(state_->mutex);
        done = state_->finished.wait_for(lock, bound, [&] { return state_->done; });
    }
    {
        // Done whether or not the body ended in time; until here, messages received during the
        // wait still reach the window.
        std::lock_guard lock(state_->receiverMutex);
        state_->hWnd = nullptr;
    }
    if (done) {
        thread_.join();
        return true;
    }
    AppendLog("TCDPReaderThread: did not end within " + QString::number(bound.count()) + " ms, left to finish");
    // A std::thread destroyed while joinable would terminate the program.
    thread_.detach();
    return false;
}

void TCDPReaderThread::Execute(const std::shared_ptr<State> &state)
{
    AppendLog("TCDPReaderThread Execute: start");
    bool notified = false;
    try {
        while (!state->terminated) {
            QString message;
            // Waits without a limit, so Terminate alone does not wake it; a message or the
            // connection's end must.
            const WsRecvResult got = WS_RecvWithin(state->Conn, std::chrono::milliseconds::max(), message);
            if (got == WsRecvResult::TimedOut)
                continue;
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
    state->Route.Ids.ForgetOutstanding();
    state->Route.Replies.CloseAll();
    state->ended = true;
    // A connection that ends without being asked to is the browser going away; tell the window.
    if (!notified && !state->terminated) {
        AppendLog("TCDPReaderThread: connection ended \u2192 notify disconnect");
        state->NotifyError();
    }
    AppendLog("TCDPReaderThread Execute: end");
    {
        std::lock_guard lock(state->mutex);
        // Changed under the mutex so that Stop cannot miss it between testing the flag and going
        // to sleep.
        state->done = true;
    }
    state->finished.notify_all();
}

void DispatchCDPMessage(const CDPMessageRoute &route, QObject *receiver, int id, QString message)
{
    if (id >= 0) {
        if (route.Ids.TakeLate(id)) {
            AppendLog("CDP: late reply to id=" + QString::number(id) + " dropped");
            return;
        }
        // Deliver moves the text out only when it returns true; after false the message is intact
        // and can be posted below.
        if (route.Replies.Deliver(id, message)) {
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
