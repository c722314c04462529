#pragma once

#include "cdp/chrome_process.h"
#include "tests/support/subprocess.h"

#include <QString>

#include <chrono>
#include <memory>
#include <string>

// A browser that a test starts through LaunchChrome: a wrapper script (in a folder whose name has a
// blank) that adds the tests' common switches, and a fresh profile. The destructor closes the browser's
// pipe, ends the browser, checks that no process of the profile is left and removes it.
class LaunchedChrome
{
public:
    explicit LaunchedChrome(int showBrowserWindow = 0);
    ~LaunchedChrome();
    LaunchedChrome(const LaunchedChrome &) = delete;
    LaunchedChrome &operator=(const LaunchedChrome &) = delete;

    // Launches and waits for the browser's first answer on its pipe; false with a reason.
    bool Start(std::string *error);
    // Only writes the wrapper at launch().ExePath, for code under test that launches the browser itself.
    void WriteWrapper();

    const ChromeLaunch &launch() const { return launch_; }
    const std::shared_ptr<ChildProcess> &process() const { return process_; }
    // The browser's pipe, as LaunchChrome handed it over.
    TDevToolsConnection &connection() { return connection_; }
    std::string profile() const { return profile_->path(); }

private:
    std::unique_ptr<testsupport::TempDir> bin_;
    std::unique_ptr<testsupport::TempDir> profile_;
    ChromeLaunch launch_;
    std::shared_ptr<ChildProcess> process_;
    TDevToolsConnection connection_;
};

// Creates a page target and attaches to it in flattened mode; the session id, or empty.
QString AttachToNewPage(TDevToolsConnection &conn);

// Sends `message` and returns the reply whose "id" is `id` (events on the way are skipped); empty
// when none came within `timeout`.
QString SendAndAwait(TDevToolsConnection &conn, const QString &message, int id,
                     std::chrono::milliseconds timeout = testsupport::kPatience);
