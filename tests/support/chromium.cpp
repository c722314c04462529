/*
 * Starts a headless Chromium on a temporary profile, learns which debugging port it took, and
 * takes the browser, its child processes and the profile down again. Start begins with Stop, so a
 * second Start replaces the first browser. The port is set at the end of Start and cleared first
 * in Stop, and Shared reads it to tell whether a browser has to be started. A failed start comes
 * back as text from Start, while leaks found by Stop become test failures directly.
 */
#include "tests/support/chromium.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace testsupport {

namespace {
std::unique_ptr<HeadlessChromium> g_sharedChromium; // test thread only; ends in ShutdownShared
}

std::string HeadlessChromium::Executable()
{
    // A variable set to the empty string counts as unset.
    const char *env = std::getenv("QUORVEL_TEST_CHROMIUM");
    return env && *env ? env : "/usr/bin/chromium";
}

std::vector<std::string> HeadlessChromium::CommonSwitches()
{
    std::vector<std::string> s = {"--disable-gpu",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-dev-shm-usage",
                                  "--password-store=basic"};
    // Chromium refuses to run as root with its sandbox on.
    if (RunningAsRoot())
        s.push_back("--no-sandbox");
    return s;
}

HeadlessChromium &HeadlessChromium::Shared()
{
    if (!g_sharedChromium)
        g_sharedChromium = std::make_unique<HeadlessChromium>();
    // After a failed start the port is still 0, so the next caller tries again. ADD_FAILURE does
    // not end the test: the caller still gets the object, with port 0.
    if (!g_sharedChromium->running()) {
        std::string error;
        if (!g_sharedChromium->Start(&error))
            ADD_FAILURE() << "headless Chromium is required: " << error;
    }
    return *g_sharedChromium;
}

void HeadlessChromium::ShutdownShared()
{
    if (!g_sharedChromium)
        return;
    // The implicit destructor makes none of the leak checks, so Stop has to come before the reset.
    g_sharedChromium->Stop();
    g_sharedChromium.reset();
}

bool HeadlessChromium::Start(std::string *error, const std::vector<std::string> &extra)
{
    Stop();
    const std::string exe = Executable();
    if (::access(exe.c_str(), X_OK) != 0) {
        *error = exe + " is missing (install the chromium package)";
        return false;
    }
    profile_ = std::make_unique<TempDir>("quorvel-chromium");
    std::vector<std::string> argv = {exe, "--headless", "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile_->path()};
    for (auto &s : CommonSwitches())
        argv.push_back(s);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("about:blank");
    if (!process_.Start(argv, "", error))
        return false;

    // Chromium writes the port it chose and the browser's WebSocket path into DevToolsActivePort.
    const std::string portFile = *profile_ / "DevToolsActivePort";
    std::string portLine, pathLine;
    // A file that is absent or has just its first line makes the try fail, and the next one opens
    // it afresh.
    const bool ready = WaitUntil(
        [&] {
            std::ifstream in(portFile);
            return std::getline(in, portLine) && std::getline(in, pathLine) && !pathLine.empty();
        },
        kPatience, std::chrono::milliseconds(50));
    if (!ready || !process_.Running()) {
        *error = "Chromium did not report its DevTools port in time";
        Stop();
        return false;
    }
    port_ = std::stoi(portLine);
    browserWsUrl_ = "ws://127.0.0.1:" + std::to_string(port_) + pathLine;
    return true;
}

void HeadlessChromium::Stop()
{
    port_ = 0;
    browserWsUrl_.clear();
    process_.Stop();
    if (!profile_)
        return;
    // A copy, because the path is still needed once profile_ is reset.
    const std::string profile = profile_->path();
    // Renderer and utility processes may outlive the browser by a moment; one that stays is a leak.
    const bool gone = WaitUntil([&] { return ProcessesMentioning(profile).empty(); });
    if (!gone) {
        for (pid_t pid : ProcessesMentioning(profile))
            ::kill(pid, SIGKILL);
        ADD_FAILURE() << "Chromium processes of " << profile << " outlived the browser";
    }
    profile_.reset();
    if (std::filesystem::exists(profile))
        ADD_FAILURE() << "the temporary profile " << profile << " was not removed";
}

} // namespace testsupport
