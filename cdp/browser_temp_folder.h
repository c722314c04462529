#pragma once

#include <QString>

// The external browser's temporary folder ($TMPDIR in its environment). Chromium keeps its
// single-instance socket in a folder it makes there (org.chromium.Chromium.XXXXXX), with links to it in
// the profile (SingletonLock, SingletonSocket, SingletonCookie), and removes them only when it ends by
// itself in order: a browser ended by a signal or a kill, or one whose program died, leaves them. Given a
// folder inside its profile it leaves nothing outside, and what it leaves there goes when the browser
// has ended. UI thread.
class BrowserTempFolder
{
public:
    // The folder for a browser on `profile`: the profile's "tmp" (made 0700 when missing) when the socket
    // Chromium makes under it has a path short enough for a socket's address; otherwise a new folder of its
    // own in the system's temporary folder, removed whole when the browser has ended. None (an empty Path)
    // when it cannot be made: the browser then uses the system's, as any program does.
    static BrowserTempFolder For(const QString &profile);

    const QString &Path() const { return path_; }

    // Once the browser that used this folder has ended: removes the folder with what the browser left in
    // it, and the browser's links in the profile, unless the profile's lock names a process that still
    // runs on this machine (another browser took the profile meanwhile).
    void ClearAfterBrowser() const;

private:
    QString profile_;
    QString path_;
};

// The longest folder path whose Chromium socket ("/org.chromium.Chromium.XXXXXX/SingletonSocket" under it)
// still fits a Unix socket's address; a browser given a longer $TMPDIR ends as it starts.
inline constexpr int kBrowserTempPathMax = 107 - 45;
