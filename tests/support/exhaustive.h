#pragma once

#include <cstdlib>
#include <string_view>

namespace testsupport {

// Whether a sweep tries every point of its campaign (the entries labelled exhaustive set
// QUORVEL_EXHAUSTIVE, tools/test-exhaustive runs them) or a sample that still meets every kind of point
// (every other entry, which the test command runs on two cores).
inline bool Exhaustive()
{
    const char *every = std::getenv("QUORVEL_EXHAUSTIVE");
    return every != nullptr && *every != '\0' && std::string_view(every) != "0";
}

} // namespace testsupport
