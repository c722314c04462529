#pragma once

#include <functional>
#include <string_view>

// Diagnostic trace of the archive engine: lines for a developer watching the engine at work, never part
// of the program log. Off until a sink is installed. Any thread; the sink runs on the caller's thread.
// Lines never carry password or key bytes.

using ArcTraceSink = std::function<void(std::string_view line)>;

// Installs the sink (an empty one switches tracing off again).
void SetArcTraceSink(ArcTraceSink sink);
bool ArcTraceEnabled();
void ArcTrace(std::string_view line);
