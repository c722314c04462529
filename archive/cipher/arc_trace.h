#pragma once

#include <string_view>

// Debug trace of the archive engine and its kit. Off by default; the application may install a hook
// (e.g. one that forwards to its debug logging category). Lines never carry key or password bytes.
// The hook is set at start-up, before any archive work, and read without a lock afterwards.
using ArcTraceCallback = void (*)(std::string_view line);

void SetArcTraceHook(ArcTraceCallback hook);
ArcTraceCallback ArcTraceHook();
// Writes one trace line through the hook; nothing when no hook is set.
void ArcTrace(std::string_view line);
