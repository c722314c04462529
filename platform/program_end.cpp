#include "platform/program_end.h"

#include <atomic>

namespace {

// Set on the UI thread as its close begins, read by the signal watcher.
std::atomic<bool> g_endBegun{false};

} // namespace

void NoteProgramEndBegun() { g_endBegun = true; }

bool ProgramEndBegun() { return g_endBegun; }

void ResetProgramEnd() { g_endBegun = false; }
