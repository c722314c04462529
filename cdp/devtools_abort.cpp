#include "cdp/devtools_abort.h"

#include "cdp/cdp_channel.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/devtools_session.h"
#include "platform/ui_thread.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_aborted{false};
std::mutex g_mutex;
std::shared_ptr<CdpChannel> g_channel; // under g_mutex

} // namespace

void AbortDevToolsWaits()
{
    g_aborted = true;
    std::shared_ptr<CdpChannel> channel;
    {
        std::lock_guard lock(g_mutex);
        channel = g_channel;
    }
    if (channel)
        channel->Shutdown();
    DevTools().Replies.CloseAll();
}

bool DevToolsAborted() { return g_aborted; }

void SetAbortableChannel(std::shared_ptr<CdpChannel> channel)
{
    AssertUiThread("SetAbortableChannel");
    {
        std::lock_guard lock(g_mutex);
        g_channel = channel;
    }
    if (channel && g_aborted)
        channel->Shutdown();
}

void ResetDevToolsAbort()
{
    AssertUiThread("ResetDevToolsAbort");
    std::lock_guard lock(g_mutex);
    g_channel.reset();
    g_aborted = false;
}
