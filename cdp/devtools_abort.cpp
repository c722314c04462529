/*
 * Carries out a stop request by shutting down the connection and releasing callers that wait for
 * replies, while the UI thread can put off one or both. Aborted is set first and stays set, so the
 * end of a hold can call AbortDevToolsWaits again to finish.
 */
#include "cdp/devtools_abort.h"

#include "cdp/cdp_channel.h"
#include "cdp/devtools_session.h"
#include "platform/ui_thread.h"

#include <mutex>

void AbortDevToolsWaits()
{
    DevToolsSession::AbortState &abort = DevTools().Abort;
    // Set before the deferral is looked at: a deferral that ends meanwhile sees it and carries it out.
    abort.Aborted = true;
    std::shared_ptr<CDPChannel> channel;
    {
        std::lock_guard lock(abort.Mutex);
        if (abort.Deferrals > 0)
            return;
        if (!abort.CapturesOnTheirWay)
            channel = abort.Channel;
    }
    // The copy taken under the lock keeps the channel alive here even if the UI thread replaces it
    // meanwhile.
    if (channel)
        channel->Shutdown();
    DevTools().Replies.CloseAll();
}

bool DevToolsAborted() { return DevTools().Abort.Aborted; }

void SetAbortableChannel(std::shared_ptr<CDPChannel> channel)
{
    AssertUiThread("SetAbortableChannel");
    DevToolsSession::AbortState &abort = DevTools().Abort;
    {
        std::lock_guard lock(abort.Mutex);
        abort.Channel = channel;
    }
    // Checked after storing: an abort that locked too early to see this channel has already set
    // Aborted.
    if (channel && abort.Aborted)
        channel->Shutdown();
}

void HoldConnectionForCaptures(bool onTheirWay)
{
    AssertUiThread("HoldConnectionForCaptures");
    DevToolsSession::AbortState &abort = DevTools().Abort;
    bool released = false;
    {
        std::lock_guard lock(abort.Mutex);
        released = abort.CapturesOnTheirWay && !onTheirWay;
        abort.CapturesOnTheirWay = onTheirWay;
    }
    if (released && abort.Aborted)
        AbortDevToolsWaits();
}

StopRequestDeferral::StopRequestDeferral()
{
    AssertUiThread("StopRequestDeferral");
    DevToolsSession::AbortState &abort = DevTools().Abort;
    std::lock_guard lock(abort.Mutex);
    ++abort.Deferrals;
}

StopRequestDeferral::~StopRequestDeferral()
{
    DevToolsSession::AbortState &abort = DevTools().Abort;
    {
        std::lock_guard lock(abort.Mutex);
        if (abort.Deferrals > 0)
            --abort.Deferrals;
    }
    // With nested scopes, the inner end leaves Deferrals at 1 and this call returns early; the
    // outermost brings it to 0 and gets through.
    if (abort.Aborted)
        AbortDevToolsWaits();
}
