#pragma once

#include <QString>

#include <map>

// The page target the session drives and what the session knows of it: its ids, its main frame, its
// execution contexts with their origins, and the contexts the bridge script went to. The session owns
// it (DevTools().Ui.Page) and its Reset starts it afresh; the session start and the message processing
// write it, the page tools and the scripting side read it. UI thread only.
struct PageTarget {
    QString TargetId;                      // the attached page target
    QString SessionId;                     // the page session id; empty while no session exists
    QString MainFrameId;                   // the frame without a parent, from Page.frameNavigated
    QString MainFrameUrl;                  // where that frame navigated to
    int MainContextId = 0;                 // the main frame's default execution context (0 = none yet)
    int ExecContextId = 0;                 // the context of the last binding call (0 = none)
    std::map<int, QString> ContextOrigins; // context id -> origin, of the reported contexts not destroyed
    // Contexts the bridge script was sent to (true once sent). Only grows until the session's Reset: a
    // context id of the session is sent the script at most once.
    std::map<int, bool> BridgeInstalled;

    // The main frame navigated: its contexts are gone with the old document.
    void MainFrameNavigated(const QString &frameId, const QString &url)
    {
        MainFrameId = frameId;
        MainFrameUrl = url;
        MainContextId = 0;
        ExecContextId = 0;
    }
};
