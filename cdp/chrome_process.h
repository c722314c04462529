#pragma once

#include "cdp/browser_temp_folder.h"
#include "cdp/devtools_connection.h"
#include "platform/child_process.h"
#include "platform/x11_windows.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The external browser: its start with the DevTools protocol on a pipe that only this program holds,
// its main window, and the request to close. UI thread.

// What the start takes from the main window's settings.
struct ChromeLaunch {
    QString ExePath;           // [Browser] ChromePath
    QString UserDataDir;       // [Browser] ProfileDir
    int ShowBrowserWindow = 1; // 0 starts the browser headless
};

// The browser's argument vector, executable first. `--no-sandbox` only for root, whom Chromium
// refuses to run sandboxed.
std::vector<std::string> ChromeArguments(const ChromeLaunch &launch, bool runningAsRoot);

// Starts the browser with its DevTools pipe, as the leader of a process group of its own that dies with
// this program; no port is opened, so no other process can drive it. True when the process was
// created: g_ChromePid, g_ChromeProcess and *processOut (when given) then hold it, and `connection`
// holds its pipe (the browser ends when the last copy of that is closed). False with the errno value in
// *errorOut (when given), nothing changed. The browser keeps its temporary files in a folder of its
// profile (BrowserTempFolder), which *tempOut receives to clear once the browser has ended; without
// tempOut that folder is the caller's profile's to remove.
bool LaunchChrome(const ChromeLaunch &launch, std::shared_ptr<ChildProcess> *processOut, int *errorOut,
                  TDevToolsConnection &connection, BrowserTempFolder *tempOut = nullptr);

// The browser's main window: its first viewable top-level window that is not transient for another.
// 0 when there is none or no display.
XWindowId FindMainWindowOfProcess(uint32_t processId);

// The request that closes the browser, sent as it is.
inline constexpr const char *kBrowserCloseMessage = R"({"id":999001,"method":"Browser.close"})";

// Asks the browser to close over `conn`. False when there is no DevTools session (empty `sessionId`)
// or the message could not be sent; no reply is awaited. Never throws.
bool CloseChromeBrowser(TDevToolsConnection &conn, const QString &sessionId);
