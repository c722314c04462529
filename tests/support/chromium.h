#pragma once

#include "tests/support/subprocess.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Debian's headless Chromium with a DevTools port, one per test program: started at the first call of
// Shared(), stopped when the program's tests end. A leaked browser process or profile fails the run.
class HeadlessChromium
{
public:
    // The shared browser; a test that calls this fails when no browser can be started.
    static HeadlessChromium &Shared();
    // Ends the shared browser (if started) and reports leaks as test failures.
    static void ShutdownShared();

    // The executable the fixture starts: $QUORVEL_TEST_CHROMIUM or /usr/bin/chromium.
    static std::string Executable();
    // The switches every browser of the tests gets (closed network, no first-run work).
    static std::vector<std::string> CommonSwitches();

    // With `extra` switches after the common ones (a test that needs the browser as the program launches
    // it: --disable-back-forward-cache, say).
    bool Start(std::string *error, const std::vector<std::string> &extra = {});
    void Stop();

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string &browserWsUrl() const { return browserWsUrl_; }
    const std::string &profileDir() const { return profile_ ? profile_->path() : empty_; }
    pid_t pid() const { return process_.pid(); }

private:
    Subprocess process_;
    std::unique_ptr<TempDir> profile_;
    int port_ = 0;
    std::string browserWsUrl_;
    std::string empty_;
};

} // namespace testsupport
