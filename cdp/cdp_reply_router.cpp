/*
 * Keeps one slot for each registered id and moves a reply through it: Register makes the slot,
 * Deliver fills it, and Wait takes the reply out and removes the slot. One mutex guards the slots
 * and the closed flag. Waiters are woken after it is released, and the id registry is called
 * outside it too, so the two are never nested here.
 */
#include "cdp/cdp_reply_router.h"

#include "platform/ui_thread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

namespace {

// The UI thread waits for its replies asleep in the event loop (AwaitOwnReply), not on the condition:
// what settles a wait wakes the loop too.
void WakeUiEventLoop()
{
    // Without an application or a dispatcher there is no loop to wake.
    if (const QCoreApplication *app = QCoreApplication::instance())
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(app->thread()))
            dispatcher->wakeUp();
}

} // namespace

CDPReplyRouter::Waiter::Waiter(CDPReplyRouter &router, int id) : router_(router), id_(id) { router_.Register(id_); }

CDPReplyRouter::Waiter::~Waiter()
{
    if (registered_)
        router_.Unregister(id_);
}

CDPReplyRouter::Outcome CDPReplyRouter::Waiter::Wait(std::chrono::milliseconds timeout, QString *reply,
                                                     std::chrono::steady_clock::time_point *handedAt)
{
    Outcome outcome = Outcome::TimedOut;
    {
        std::unique_lock lock(router_.mutex_);
        const auto ready = [&] {
            const auto it = router_.slots_.find(id_);
            return router_.closed_ || (it != router_.slots_.end() && it->second.Done);
        };
        if (timeout > std::chrono::milliseconds::zero()) // a look only: no sleep, however short
            router_.changed_.wait_for(lock, timeout, ready);
        // The reply is looked for before the closed flag, so one delivered just before the
        // connection ended is still returned as Reply.
        const auto it = router_.slots_.find(id_);
        if (it != router_.slots_.end() && it->second.Done) {
            if (reply)
                *reply = std::move(it->second.Reply);
            if (handedAt)
                *handedAt = it->second.At;
            outcome = Outcome::Reply;
        } else if (router_.closed_) {
            outcome = Outcome::Closed;
        }
        if (outcome == Outcome::TimedOut)
            return outcome;
        // The iterator is still good: the lock has been held since the lookup.
        if (it != router_.slots_.end())
            router_.slots_.erase(it);
    }
    // Keeps the destructor from releasing the id a second time.
    registered_ = false;
    router_.ids_.Unhold(id_);
    return outcome;
}

void CDPReplyRouter::Register(int id)
{
    ids_.Hold(id);
    std::lock_guard lock(mutex_);
    // Replaces any slot left under the same id, along with a reply in it.
    slots_[id] = TPendingCDPReply();
}

void CDPReplyRouter::Unregister(int id)
{
    {
        std::lock_guard lock(mutex_);
        slots_.erase(id);
    }
    ids_.Unhold(id);
}

bool CDPReplyRouter::Deliver(int id, QString &message)
{
    if (id < 0)
        return false;
    {
        std::lock_guard lock(mutex_);
        const auto it = slots_.find(id);
        // A second reply to the same id does not overwrite the first; it is refused and stays with
        // the caller.
        if (it == slots_.end() || it->second.Done)
            return false;
        it->second.Done = true;
        it->second.At = std::chrono::steady_clock::now();
        it->second.Reply = std::move(message);
    }
    changed_.notify_all();
    WakeUiEventLoop();
    return true;
}

void CDPReplyRouter::CloseAll()
{
    {
        std::lock_guard lock(mutex_);
        // The slots stay, so replies already delivered can still be collected.
        closed_ = true;
    }
    changed_.notify_all();
    WakeUiEventLoop();
}

void CDPReplyRouter::Reopen()
{
    AssertUiThread("CDPReplyRouter::Reopen");
    std::lock_guard lock(mutex_);
    // Unlike Reset, this keeps existing registrations.
    closed_ = false;
}

void CDPReplyRouter::Reset()
{
    std::lock_guard lock(mutex_);
    slots_.clear();
    closed_ = false;
}

bool CDPReplyRouter::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

size_t CDPReplyRouter::waiting() const
{
    std::lock_guard lock(mutex_);
    // Counts replies delivered but not yet collected as well.
    return slots_.size();
}
