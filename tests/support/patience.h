#pragma once

#include <chrono>

namespace testsupport {

// How long any test waits for something it expects before it calls it a hang. It only turns a hang
// into a failure with a message: on a quiet machine every wait ends long before it, and on a loaded
// one (load averages of 30 happen) a slow answer must still pass. Tests never bound elapsed time
// from above. Each test's CTest TIMEOUT (tests/CMakeLists.txt) leaves room for several of these.
inline constexpr std::chrono::seconds kPatience{120};
// The same for calls that take milliseconds as an int (poll, the DevTools waits).
inline constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

} // namespace testsupport
