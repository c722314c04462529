/*
 * Holds the trace hook in an atomic pointer and calls it synchronously on the tracing thread.
 */
#include "archive/cipher/arc_trace.h"

#include <atomic>

namespace {
std::atomic<ArcTraceCallback> g_ArcTraceHook{nullptr};
}

void SetArcTraceHook(ArcTraceCallback hook) { g_ArcTraceHook.store(hook); }

ArcTraceCallback ArcTraceHook() { return g_ArcTraceHook.load(); }

void ArcTrace(std::string_view line)
{
    // A single load serves both the null test and the call, so both see the same hook.
    if (auto hook = g_ArcTraceHook.load())
        hook(line);
}
