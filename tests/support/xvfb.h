#pragma once

#include "tests/support/subprocess.h"

#include <string>

namespace testsupport {

// An X server of the test's own (Xvfb), chosen by its own free display number; sets DISPLAY while it
// runs and restores it afterwards. Test thread only.
class XvfbDisplay
{
public:
    XvfbDisplay() = default;
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;
    ~XvfbDisplay() { Stop(); }

    // False with `error` when Xvfb is missing or does not come up.
    bool Start(std::string *error);
    void Stop();

    const std::string &display() const { return display_; }

private:
    Subprocess process_;
    std::string display_;
    std::string savedDisplay_;
    bool hadDisplay_ = false;
};

} // namespace testsupport
