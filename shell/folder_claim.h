#pragma once

#include "platform/instance_lock.h"

#include <QString>

// The start's claim on its program folder, made before anything is written there: from here on nothing
// the program makes carries write for group or others (KeepWriteToOwner), a missing folder is made
// (0700), one that other accounts can change (it, or a folder on the way to it) is refused, and the
// folder's lock is taken, so that a second instance on the same folder ends at once instead of sharing
// its browser profile, its output/ and its config.ini. The entry's thread, before the application
// object exists.

// 0 to go on (`lock` then holds the folder), or the exit status of a refused start, said on standard
// error: kExitStartFailed for a folder that cannot be made, that others can change, that cannot be
// written or whose lock cannot be taken (a folder in quorvel.lock's place), kExitAlreadyRunning when
// another instance holds the folder (said in the folder's log too). `refusal` (when given) gets the line
// said for a refused start.
int ClaimProgramFolder(const QString &folder, InstanceLock &lock, QString *refusal = nullptr);
