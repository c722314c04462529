#include "pagetools/bridge_work.h"

#include "cdp/cdp_commands.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_session.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::function<void(const std::atomic<bool> &stop)> g_endHook;

// How one work ended, decided once: by the work's thread when it returns first, or by the wait when it
// ends the work first. What the other side finds afterwards does not change it.
class Outcome
{
public:
    enum Kind { Running, Completed, Stopped };

    // The work returned: completed, unless the wait ended it before.
    void Complete()
    {
        const std::lock_guard lock(mutex_);
        if (kind_ == Running)
            kind_ = Completed;
    }
    bool Done()
    {
        const std::lock_guard lock(mutex_);
        return kind_ == Completed;
    }
    // The wait ends the work: Stopped unless it completed before; the work is told to end at once.
    Kind Stop(std::atomic<bool> &stop)
    {
        const std::lock_guard lock(mutex_);
        if (kind_ == Running) {
            kind_ = Stopped;
            stop = true;
        }
        return kind_;
    }

private:
    std::mutex mutex_;
    Kind kind_ = Running;
};

// What ends one work early besides its own end: a cut (at once) and a bound (at a time). UI thread.
struct WorkEnd {
    QString cut; // why it was ended at once; empty while it was not
    std::chrono::steady_clock::time_point boundAt = std::chrono::steady_clock::time_point::max();
    QString boundWhy;
};

// The works under way, innermost last. UI thread.
std::vector<WorkEnd *> g_works;

// One work's place in g_works for its lifetime.
class WorkSlot
{
public:
    explicit WorkSlot(WorkEnd &end) { g_works.push_back(&end); }
    ~WorkSlot() { g_works.pop_back(); }
    WorkSlot(const WorkSlot &) = delete;
    WorkSlot &operator=(const WorkSlot &) = delete;
};

bool BrowserGone() { return DevTools().Ui.Session.BrowserLost || CDPReaderEnded(); }

// Why the wait for a work should end now; empty while nothing ends it. A browser lost before the work began
// (a button's work after the session ended) does not end it.
QString EndOfWait(const WorkEnd &end, bool browserThere)
{
    if (!end.cut.isEmpty())
        return end.cut;
    if (std::chrono::steady_clock::now() >= end.boundAt)
        return end.boundWhy;
    if (DevToolsAborted())
        return QStringLiteral("a stop request came");
    if (browserThere && BrowserGone())
        return QStringLiteral("the browser was lost");
    if (EnclosingWaitOverdue())
        return QStringLiteral("the step's wait for its reply ran out");
    return QString();
}

} // namespace

QString RunBridgeWork(const std::function<void(const std::atomic<bool> &stop)> &work, std::chrono::milliseconds total)
{
    AssertUiThread("RunBridgeWork");
    std::atomic<bool> stop{false};
    Outcome outcome;
    WorkEnd end;
    const WorkSlot slot(end);
    const bool browserThere = !BrowserGone();
    // However the wait below is left, the work is told to end and waited for before what it uses goes.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread thread;
        ~Joiner()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } worker{stop, std::thread([&] {
                 try {
                     work(stop);
                 } catch (...) {
                     // The work reports its own failures; nothing may leave a thread.
                 }
                 if (g_endHook)
                     g_endHook(stop);
                 outcome.Complete();
                 // Wakes the wait at once rather than at its next look.
                 if (QCoreApplication *app = QCoreApplication::instance())
                     QMetaObject::invokeMethod(
                         app, [] {}, Qt::QueuedConnection);
             })};
    QString why;
    const bool settled = WaitHandlingEvents(
        [&] {
            if (outcome.Done())
                return true;
            why = EndOfWait(end, browserThere);
            return !why.isEmpty();
        },
        total);
    if (!settled)
        why = QStringLiteral("its limit of ") + QString::number(total.count()) + QStringLiteral(" ms ran out");
    // Work that returns after this is not taken: the caller drops what it left, however far it got.
    if (outcome.Stop(stop) == Outcome::Completed)
        return QString();
    return why;
}

void SetBridgeWorkEndHook(std::function<void(const std::atomic<bool> &stop)> hook) { g_endHook = std::move(hook); }

void CutBridgeWork(const QString &why)
{
    AssertUiThread("CutBridgeWork");
    for (WorkEnd *end : g_works)
        if (end->cut.isEmpty())
            end->cut = why;
}

void BoundBridgeWork(std::chrono::milliseconds within, const QString &why)
{
    AssertUiThread("BoundBridgeWork");
    const auto at = std::chrono::steady_clock::now() + within;
    for (WorkEnd *end : g_works) {
        if (at < end->boundAt) {
            end->boundAt = at;
            end->boundWhy = why;
        }
    }
}
