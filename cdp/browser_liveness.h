#pragma once

// Whether the browser of the running session can still answer, for the waits on it. UI thread.

// True when no answer can come any more: the browser this run launched is stopped (SIGSTOP, a tracer)
// or has ended, or a stop request aborted the session's waits. A browser this run did not launch is
// taken to run. UI thread.
bool BrowserCannotAnswer();

// A command has no reply yet while the session runs. When the browser this run launched is stopped
// or gone, no reply will ever come: the connection is shut down, so that the reader reports the browser
// as lost and everyone waiting is released. UI thread.
void CheckBrowserAfterSilence();
