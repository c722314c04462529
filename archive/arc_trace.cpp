/*
 * One sink serves the whole process; the atomic flag lets ArcTrace return without locking while
 * tracing is off.
 */
#include "archive/arc_trace.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {
std::mutex g_traceMutex;
std::shared_ptr<const ArcTraceSink> g_traceSink;  // guarded by g_traceMutex
std::atomic<bool> g_traceOn{false};
}  // namespace

void SetArcTraceSink(ArcTraceSink sink) {
  std::lock_guard lock(g_traceMutex);
  if (sink) {
    g_traceSink = std::make_shared<const ArcTraceSink>(std::move(sink));
  } else {
    g_traceSink.reset();
  }
  g_traceOn.store(g_traceSink != nullptr, std::memory_order_release);
}

bool ArcTraceEnabled() { return g_traceOn.load(std::memory_order_acquire); }

void ArcTrace(std::string_view line) {
  if (!ArcTraceEnabled()) {
    return;
  }
  std::shared_ptr<const ArcTraceSink> sink;
  {
    std::lock_guard lock(g_traceMutex);
    // The copy keeps the sink alive if it is replaced meanwhile, and running it unlocked lets it
    // call SetArcTraceSink without deadlock.
    sink = g_traceSink;
  }
  if (sink) {
    (*sink)(line);
  }
}
