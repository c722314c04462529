#pragma once

#include <memory>

class CDPChannel;

// A stop request (a termination signal) ends every DevTools wait at once, whatever thread takes it and
// whatever the UI thread is waiting for: the session's connection is shut down (a blocked receive or send
// returns; while captures are on their way, only once they are answered or given up), every caller waiting
// for its own reply is released, and no session starts afterwards, until the session's Reset.

// Any thread (the signal watcher): does all of the above; safe to call again.
void AbortDevToolsWaits();
// Any thread: an abort was asked for since the last Reset.
bool DevToolsAborted();

// UI thread: the connection that an abort shuts down (null: none). A connection set after an abort is
// shut down at once.
void SetAbortableChannel(std::shared_ptr<CDPChannel> channel);

// UI thread: while captures are on their way (`onTheirWay`), a stop request releases the callers waiting
// for their replies but keeps the connection open, so that the close can wait, within its own bound, for
// the captures a page asked for; a stop request that came meanwhile is carried out in full once none is.
void HoldConnectionForCaptures(bool onTheirWay);

// UI thread: for its lifetime a stop request keeps the connection open and leaves the callers waiting for
// their replies alone (DevToolsAborted() is true all the same): the close that waits, within its own bound,
// for the captures a run asked for lets them come. A stop request that came meanwhile is carried out as the
// scope ends.
class StopRequestDeferral
{
public:
    StopRequestDeferral();
    ~StopRequestDeferral();
    StopRequestDeferral(const StopRequestDeferral &) = delete;
    StopRequestDeferral &operator=(const StopRequestDeferral &) = delete;
};
