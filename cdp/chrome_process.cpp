#include "cdp/chrome_process.h"

#include <unistd.h>

uint32_t g_ChromePid = 0;
std::shared_ptr<ChildProcess> g_ChromeProcess;

std::vector<std::string> ChromeArguments(const TChromeLaunch &launch, bool runningAsRoot)
{
    std::vector<std::string> argv;
    argv.push_back(launch.ExePath.toStdString());
    argv.push_back("--remote-debugging-port=" + std::to_string(launch.Port));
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

bool LaunchChrome(const TChromeLaunch &launch, std::shared_ptr<ChildProcess> *processOut, int *errorOut)
{
    int error = 0;
    std::shared_ptr<ChildProcess> child = ChildProcess::SpawnGroupLeader(ChromeArguments(launch, ::geteuid() == 0), &error);
    if (errorOut)
        *errorOut = error;
    if (!child)
        return false;
    g_ChromePid = static_cast<uint32_t>(child->pid());
    g_ChromeProcess = child;
    if (processOut)
        *processOut = child;
    return true;
}

XWindowId FindMainWindowOfProcess(uint32_t processId)
{
    return FindViewableTopLevelWindowOfProcess(static_cast<pid_t>(processId));
}

bool CloseChromeBrowser(TWsConnection &conn, const QString &sessionId)
{
    if (sessionId.isEmpty())
        return false;
    try {
        WS_Send(conn, QString::fromLatin1(kBrowserCloseMessage));
        return true;
    } catch (const std::exception &) {
        return false;
    }
}
