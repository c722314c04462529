#pragma once

#include "platform/stderr_line.h"

// Standard error carries the program's own lines only. What the libraries under it print there (Qt,
// Qt WebEngine and the browser processes it starts, which inherit the descriptor) is diverted into the
// program log, a line at a time with "stderr: " before it: it reaches the day's log while lines are
// saved, and nowhere otherwise. Qt's own messages take the same way ("Qt: "), but for the program's own
// trace categories ("quorvel.…", which the user turns on). Both are counted in a flood as the program's
// trace lines are (log_flood.h). The program's lines go to the descriptor it was started with.

// Diverts descriptor 2 as above; from now on SayOnStderr reaches the original. Idempotent. The entry's
// thread, before Qt starts.
void DivertLibraryStderr();
// Gives descriptor 2 back to the original and ends the diversion (its thread included), so that what is
// printed at the process's end reaches whoever started it. What the libraries printed before reaches the
// log first (a library that never stops printing is waited for a bounded time). The entry's thread.
void RestoreStderr();
