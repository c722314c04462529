#pragma once

#include "platform/not_built.h"

#include <QString>

// The "nativeHost" bridge's method dispatcher: runs one call {id, method, params} that a page made through
// the binding and evaluates its answer in the calling session. UI thread.
// Not written yet: logs "<name> not built yet" and drops the call.
inline void OnBindingCalled(const QString &payload, const QString &sessionId)
{
    (void)payload;
    (void)sessionId;
    LogNotBuiltYet("OnBindingCalled");
}
