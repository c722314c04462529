#pragma once

#include "cdp/cdp_ids.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

// One command that waits for its reply: Done once the whole reply message is in Reply, handed over At.
struct TPendingCDPReply {
    bool Done = false;
    QString Reply;
    std::chrono::steady_clock::time_point At;
};

// The table of commands that wait for their reply (g_PendingCDP), and the one way a reply reaches the
// UI-thread caller waiting for it (CDP_SendAndWait, evaluations, the page snapshot, the page text, the
// mouse press). A caller registers its id before it sends; whoever receives (the
// reader thread, or the UI thread before the reader runs) gives each reply with a registered id to its
// waiter instead of posting it; when the connection ends every waiter is released at once. A delivery
// and the release also wake the UI thread's event loop, where those callers wait (AwaitOwnReply). A
// registration holds its id in the connection's id registry for as long as it lasts. Any thread.
class CDPReplyRouter
{
public:
    enum class Outcome { Reply, Closed, TimedOut };

    explicit CDPReplyRouter(CDPIdRegistry &ids) : ids_(ids) {}
    CDPReplyRouter(const CDPReplyRouter &) = delete;
    CDPReplyRouter &operator=(const CDPReplyRouter &) = delete;

    // A registration. A wait that ends with the reply or the end of the connection removes it; one that
    // timed out leaves it, so that the caller may wait again; destroying it unregisters what is left.
    class Waiter
    {
    public:
        Waiter(CDPReplyRouter &router, int id);
        ~Waiter();
        Waiter(const Waiter &) = delete;
        Waiter &operator=(const Waiter &) = delete;

        int id() const { return id_; }
        // Blocks until the reply, the end of the connection or the time-out (a zero time-out only looks);
        // no events are processed here. `handedAt` gets the moment the reply was handed over.
        Outcome Wait(std::chrono::milliseconds timeout, QString *reply,
                     std::chrono::steady_clock::time_point *handedAt = nullptr);

    private:
        CDPReplyRouter &router_;
        int id_;
        bool registered_ = true;
    };

    // Whoever received `message`: true when a waiter took it (it is moved out then).
    bool Deliver(int id, QString &message);
    // Reader thread on its way out: every waiter, and every later one until Reopen, gets Closed.
    void CloseAll();
    // UI thread, when a new reader starts on a fresh connection.
    void Reopen();
    // UI thread, while nobody waits: no registrations and open, as when new.
    void Reset();

    bool closed() const;
    size_t waiting() const;

private:
    void Register(int id);
    void Unregister(int id);

    CDPIdRegistry &ids_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, TPendingCDPReply> slots_; // under mutex_
    bool closed_ = false;                   // under mutex_
};
