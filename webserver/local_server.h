#pragma once

#include "platform/not_built.h"

#include <QString>

// The local HTTP server's control from the main window. UI thread.
// Not written yet: each logs "<name> not built yet" and gives its neutral result.

// Clears the bindings and binds `ip`:`port`; the server starts listening once the archive is open.
inline void BindLocalHttpServer(const QString &ip, int port)
{
    (void)ip;
    (void)port;
    LogNotBuiltYet("BindLocalHttpServer");
}

inline bool LocalHttpServerActive()
{
    return false;
}

inline void DeactivateLocalHttpServer()
{
    LogNotBuiltYet("DeactivateLocalHttpServer");
}
