#pragma once

// The thread rule of the UI-only code, checked in every build (Q_ASSERT is gone in the optimised ones).
// The UI thread is the thread of the application object; before one exists (or after it has gone), the
// process's first thread, which is where main() creates it. Any thread may call; only the UI thread returns.

// True on the UI thread.
bool OnUiThread();

// Aborts the program through qFatal, naming `where`, when the caller is not on the UI thread. A thread
// compare: cheap enough for every entry point.
void AssertUiThread(const char *where);
