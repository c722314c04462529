#pragma once

#include <memory>

class CdpChannel;

// A stop request (a termination signal) ends every DevTools wait at once, whatever thread takes it and
// whatever the UI thread is waiting for: the session's connection is shut down (a blocked receive or send
// returns), every caller waiting for its own reply is released, and no session starts afterwards, until
// the session's Reset.

// Any thread (the signal watcher): does all of the above; safe to call again.
void AbortDevToolsWaits();
// Any thread: an abort was asked for since the last Reset.
bool DevToolsAborted();

// UI thread: the connection that an abort shuts down (null: none). A connection set after an abort is
// shut down at once.
void SetAbortableChannel(std::shared_ptr<CdpChannel> channel);
