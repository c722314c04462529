#pragma once

#include "platform/unique_fd.h"

#include <QString>

// One running instance per program folder: an exclusive lock (flock) on the folder's "quorvel.lock",
// taken before the program writes anything there and held until the process ends. The lock goes with
// the process however it ends, and no child inherits it (the descriptor is close-on-exec), so a browser
// or a program started by a page that outlives us holds nothing. The lock file names the holder's
// process id. The entry's thread.
class InstanceLock
{
public:
    enum class Outcome {
        Held,   // this process holds the folder
        Busy,   // another process holds it; `holder` is its process id ("" when it has not written it yet)
        Failed, // the lock file could not be made or locked; `holder` is the reason
    };

    Outcome Claim(const QString &folder, QString *holder);
    bool Held() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
};
