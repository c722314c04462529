#include "cdp/chrome_process.h"

#include "cdp/devtools_names.h"
#include "cdp/pipe_channel.h"
#include "cdp/ws_transport.h"
#include "platform/ui_thread.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

std::vector<std::string> ChromeArguments(const ChromeLaunch &launch, bool runningAsRoot)
{
    std::vector<std::string> argv;
    argv.push_back(launch.ExePath.toStdString());
    argv.push_back("--remote-debugging-pipe");
    if (launch.ShowBrowserWindow == 0)
        argv.push_back("--headless");
    argv.push_back("--user-data-dir=" + launch.UserDataDir.toStdString());
    if (runningAsRoot)
        argv.push_back("--no-sandbox");
    argv.push_back("--disable-backgrounding-occluded-windows");
    argv.push_back("--disable-renderer-backgrounding");
    argv.push_back("--new-window");
    argv.push_back("about:blank");
    return argv;
}

bool LaunchChrome(const ChromeLaunch &launch, std::shared_ptr<ChildProcess> *processOut, int *errorOut,
                  TWsConnection &connection)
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
    int toBrowser[2], fromBrowser[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toBrowser) != 0) {
        error = errno;
        return finish(false);
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromBrowser) != 0) {
        error = errno;
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return finish(false);
    }
    // The browser leads a process group of its own that dies with this program.
    std::shared_ptr<ChildProcess> child = ChildProcess::SpawnGroupLeader(ChromeArguments(launch, ::geteuid() == 0),
                                                                         &error, {toBrowser[1], fromBrowser[1]});
    ::close(toBrowser[1]);
    ::close(fromBrowser[1]);
    if (!child) {
        ::close(toBrowser[0]);
        ::close(fromBrowser[0]);
        return finish(false);
    }
    std::string reason;
    std::shared_ptr<PipeChannel> pipe = PipeChannel::Adopt(fromBrowser[0], toBrowser[0], WsOptions(), &reason);
    if (!pipe) {
        // Without its pipe the browser reads end-of-file at once and closes.
        error = EIO;
        return finish(false);
    }
    connection.WebSocket = std::move(pipe);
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

bool CloseChromeBrowser(TWsConnection &conn, const QString &sessionId)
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
