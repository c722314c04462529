#include "platform/pumped_wait.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <vector>

namespace {

// UI thread only, as the waits themselves.
int g_waitDepth = 0;
std::vector<std::function<void()>> g_deferred;

} // namespace

PumpedWaitScope::PumpedWaitScope()
{
    AssertUiThread("PumpedWaitScope::PumpedWaitScope");
    ++g_waitDepth;
}

PumpedWaitScope::~PumpedWaitScope()
{
    if (--g_waitDepth > 0 || g_deferred.empty())
        return;
    // Posted rather than run here: the wait's caller still has to finish with its own state first.
    auto actions = std::move(g_deferred);
    g_deferred.clear();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [actions = std::move(actions)] {
            for (const auto &action : actions)
                RunWhenNoPumpedWait(action);
        },
        Qt::QueuedConnection);
}

bool InsidePumpedWait()
{
    AssertUiThread("InsidePumpedWait");
    return g_waitDepth > 0;
}

void RunWhenNoPumpedWait(std::function<void()> action)
{
    AssertUiThread("RunWhenNoPumpedWait");
    if (g_waitDepth > 0)
        g_deferred.push_back(std::move(action));
    else
        action();
}
