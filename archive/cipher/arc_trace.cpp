#include "archive/cipher/arc_trace.h"

#include <atomic>

namespace {
std::atomic<TArcTraceHook> g_ArcTraceHook{nullptr};
}

void SetArcTraceHook(TArcTraceHook hook) { g_ArcTraceHook.store(hook); }

TArcTraceHook ArcTraceHook() { return g_ArcTraceHook.load(); }

void ArcTrace(std::string_view line)
{
    if (auto hook = g_ArcTraceHook.load())
        hook(line);
}
