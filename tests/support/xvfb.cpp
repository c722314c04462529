/*
 * Runs a private X server for a test and points DISPLAY at it. Start launches the process, waits
 * on a pipe for its display number, then saves and replaces DISPLAY; Stop undoes both. A non-empty
 * display_ marks a running server.
 */
#include "tests/support/xvfb.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace testsupport {

bool XvfbDisplay::Start(std::string *error)
{
    // A restart must restore DISPLAY first, or the old server's number would be saved as the
    // caller's value.
    Stop();
    const char *exe = "/usr/bin/Xvfb";
    if (::access(exe, X_OK) != 0) {
        *error = "/usr/bin/Xvfb is missing (install the xvfb package)";
        return false;
    }
    // Xvfb picks a free display itself and writes its number to -displayfd once it accepts clients.
    UniqueFdPair pipe;
    if (!OpenPipe(pipe, 0)) {
        *error = "pipe failed";
        return false;
    }
    ::fcntl(pipe.first.get(), F_SETFD, FD_CLOEXEC);
    const bool started = process_.Start({exe, "-displayfd", std::to_string(pipe.second.get()), "-nolisten", "tcp",
                                         "-screen", "0", "1280x1024x24", "-noreset"},
                                        "", error);
    // With the parent's write end closed, a server that exits early gives end of file instead of a
    // full timeout.
    pipe.second.reset();
    std::string number;
    if (started) {
        pollfd p{pipe.first.get(), POLLIN, 0};
        char buf[32];
        // The number may arrive in pieces, so reading goes on until a newline; the timeout applies
        // to each wait.
        while (::poll(&p, 1, kPatienceMs) > 0) {
            const ssize_t n = ::read(pipe.first.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos)
                break;
        }
    }
    pipe.first.reset();
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    if (!started || number.empty()) {
        if (started)
            *error = "Xvfb did not report a display";
        // Stop() would return early here, display_ being still empty.
        process_.Stop();
        return false;
    }
    // "99\n" has become "99" and gives ":99".
    display_ = ":" + number;
    const char *old = std::getenv("DISPLAY");
    hadDisplay_ = old != nullptr;
    savedDisplay_ = old ? old : "";
    ::setenv("DISPLAY", display_.c_str(), 1);
    return true;
}

void XvfbDisplay::Stop()
{
    if (display_.empty())
        return;
    process_.Stop();
    if (hadDisplay_)
        ::setenv("DISPLAY", savedDisplay_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    display_.clear();
}

} // namespace testsupport
