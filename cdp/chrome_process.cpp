#include "cdp/chrome_process.h"

#include "cdp/devtools_names.h"
#include "cdp/pipe_channel.h"
#include "cdp/ws_transport.h"
#include "platform/ui_thread.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

std::vector<std::string> ChromeArguments(const ChromeLaunch &launch, bool runningAsRoot)
{
    std::vector<std::string> argv;
    argv.push_back(launch.ExePath.toStdString());
    argv.push_back("--remote-debugging-pipe");
    // No --disable-features of ours: Chromium keeps only the last one on its command line, and ours would
    // drop those that the launcher's own settings give (Debian: /etc/chromium.d/).
    if (launch.ShowBrowserWindow == 0)
        argv.push_back("--headless");
    argv.push_back("--user-data-dir=" + launch.UserDataDir.toStdString());
    if (runningAsRoot)
        argv.push_back("--no-sandbox");
    // The back-forward cache keeps each page a step leaves, for a Back that a run of steps never takes; what
    // the page's renderer keeps for them made every later page slower (a loop of a few thousand URL steps
    // came to twice the time a cycle). A page gone back to is loaded again instead.
    argv.push_back("--disable-back-forward-cache");
    argv.push_back("--disable-backgrounding-occluded-windows");
    argv.push_back("--disable-renderer-backgrounding");
    argv.push_back("--new-window");
    argv.push_back("about:blank");
    return argv;
}

bool LaunchChrome(const ChromeLaunch &launch, std::shared_ptr<ChildProcess> *processOut, int *errorOut,
                  TDevToolsConnection &connection, BrowserTempFolder *tempOut)
{
    AssertUiThread("LaunchChrome");
    int error = 0;
    const auto finish = [&](bool ok) {
        if (errorOut)
            *errorOut = error;
        return ok;
    };
    // A socket pair for each direction: the browser reads commands from descriptor 3 and writes its
    // messages to descriptor 4. One pair for both would wake the browser's blocked reader each time we
    // read a message of its (the space freed is reported on its socket), a wasted hop on every reply.
    // Ours are close-on-exec, so no other child of ours holds the browser's pipe open.
    UniqueFdPair toBrowser, fromBrowser; // first: ours, second: the browser's
    if (!OpenSocketPair(toBrowser, SOCK_STREAM | SOCK_CLOEXEC) ||
        !OpenSocketPair(fromBrowser, SOCK_STREAM | SOCK_CLOEXEC)) {
        error = errno;
        return finish(false);
    }
    // The browser leads a process group of its own that dies with this program, and keeps its temporary
    // files in a folder of its profile.
    const BrowserTempFolder temp = BrowserTempFolder::For(launch.UserDataDir);
    std::vector<std::string> environment;
    if (!temp.Path().isEmpty())
        environment.push_back("TMPDIR=" + QFile::encodeName(temp.Path()).toStdString());
    std::shared_ptr<ChildProcess> child =
        ChildProcess::SpawnGroupLeader(ChromeArguments(launch, ::geteuid() == 0), &error,
                                       {toBrowser.second.get(), fromBrowser.second.get()}, environment);
    toBrowser.second.reset();
    fromBrowser.second.reset();
    if (!child) {
        temp.ClearAfterBrowser();
        return finish(false);
    }
    if (tempOut)
        *tempOut = temp;
    std::string reason;
    // The channel owns our ends from here on, also when it fails.
    std::shared_ptr<PipeChannel> pipe =
        PipeChannel::Adopt(fromBrowser.first.release(), toBrowser.first.release(), ChannelOptions(), &reason);
    if (!pipe) {
        // Without its pipe the browser reads end-of-file at once and closes.
        error = EIO;
        return finish(false);
    }
    connection.Channel = std::move(pipe);
    g_ChromePid = static_cast<uint32_t>(child->pid());
    g_ChromeProcess = child;
    if (processOut)
        *processOut = child;
    return finish(true);
}

XWindowId FindMainWindowOfProcess(uint32_t processId)
{
    AssertUiThread("FindMainWindowOfProcess");
    return FindViewableTopLevelWindowOfProcess(static_cast<pid_t>(processId));
}

bool CloseChromeBrowser(TDevToolsConnection &conn, const QString &sessionId)
{
    AssertUiThread("CloseChromeBrowser");
    if (sessionId.isEmpty())
        return false;
    try {
        WS_Send(conn, QString::fromLatin1(kBrowserCloseMessage));
        return true;
    } catch (const std::exception &) {
        return false;
    }
}
