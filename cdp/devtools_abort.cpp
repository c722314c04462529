#include "cdp/devtools_abort.h"

#include "cdp/cdp_channel.h"
#include "cdp/devtools_session.h"
#include "platform/ui_thread.h"

#include <mutex>

void AbortDevToolsWaits()
{
    DevToolsSession::AbortState &abort = DevTools().Abort;
    abort.Aborted = true;
    std::shared_ptr<CdpChannel> channel;
    {
        std::lock_guard lock(abort.Mutex);
        channel = abort.Channel;
    }
    if (channel)
        channel->Shutdown();
    DevTools().Replies.CloseAll();
}

bool DevToolsAborted() { return DevTools().Abort.Aborted; }

void SetAbortableChannel(std::shared_ptr<CdpChannel> channel)
{
    AssertUiThread("SetAbortableChannel");
    DevToolsSession::AbortState &abort = DevTools().Abort;
    {
        std::lock_guard lock(abort.Mutex);
        abort.Channel = channel;
    }
    if (channel && abort.Aborted)
        channel->Shutdown();
}
