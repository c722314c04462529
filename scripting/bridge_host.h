#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class SqlConnection;
class ScriptHost;
struct TCommandItem;

// What the bridge dispatcher, the native command strings and the SQL runner reach of the main window
// beyond the script host: the MySQL connection, Memo1, the clipboard, the window's foreground, the AI
// commands, and the page tools (which tests may replace). The main window fills it when it is created and
// clears it before it dies. An empty page-tool function calls the browser host's own tool; any other
// empty entry gives the neutral answer noted beside it. UI thread only.
struct BridgeHostLinks {
    // Token list and StepBusy. Null: no tokens, nothing stored, StepBusy untouched.
    ScriptHost *Script = nullptr;
    // Null or closed: SQL scripts run nothing.
    SqlConnection *SQLConnection = nullptr;

    // Main window members. Empty: dropped (the clipboard: an error of the command).
    std::function<void(const QString &)> SetMemo1Text;
    std::function<void(const QString &)> SetClipboardText;
    std::function<void()> ForceForegroundMainWindow;

    // AI commands: the risk-check command (BtnRecv1Click) and the SQL-driven prompt (ChatGPT1).
    // Empty: dropped.
    std::function<void()> BtnRecv1Click;
    std::function<void(const QString &)> ChatGPT1;

    // The browser host's DownloadFile writes no file larger than this ([Browser] MaxDownloadMB, kept by
    // the configuration). Null: the default limit.
    const qint64 *DownloadMaxBytes = nullptr;

    // Page tools.
    std::function<void(const QString &)> SaveToPDF;
    std::function<void(const QString &)> SaveToPNG;
    std::function<bool(const QString &, const QString &)> RunProgram;
    std::function<void(const QString &, const QString &)> DownloadFile;
    std::function<void()> CloseBrowserAndExit;
    std::function<void()> ShowDevTools;
    std::function<QString()> GetPDFText;
    std::function<QString(const QString &)> SavePDFText;
    std::function<QString(const QString &, const QString &)> OpenPDF;
    std::function<QString(const QString &, const QString &, const QString &)> OpenPDF2;
    std::function<QString(const QString &, const QString &, const QString &)> PDFtoText;

    // Origins whose pages may call the bridge: [Bridge] AllowedOrigins (ParseAllowedOrigins) and the
    // origins of the command list's URL steps (AddBridgeOriginOfUrl), a page of this machine only while
    // this account serves it; besides them, only a local file of this account shown as the page itself
    // (IsBridgeContextAllowed).
    QStringList AllowedOrigins;
    // The origins of AllowedOrigins on this machine whose storage the external browser's profile has had
    // cleared in this run (ClearStorageOfLocalOrigins), and of whose host no page was refused since
    // (planted_storage.h).
    QStringList StorageClearedOrigins;
    // Host names looked up in this run: true for those that lead to this machine (IsLocalHostName).
    QHash<QString, bool> LocalHostNames;
    // The contexts of refused pages of this machine that may still be open (NoteRefusedPage).
    std::vector<int> OpenRefusedPages;
    // The main frame was sent to about:blank to leave a refused page, and that load is still to come.
    bool BlankAfterRefusedPage = false;
};

// The record in use; lives for the process.
BridgeHostLinks &BridgeHost();

// Adds the origin of `url` (scheme://host[:port], default ports left out) to AllowedOrigins; URLs
// without a host, and file URLs, add nothing.
void AddBridgeOriginOfUrl(const QString &url);

// The origin list of an [Bridge] AllowedOrigins value: entries separated by blanks, commas or
// semicolons, each reduced to its origin.
QStringList ParseAllowedOrigins(const QString &setting);

// Replaces AllowedOrigins with the origins of the setting and of every URL step of `commands`, each step
// with its tags expanded from `tokens` first, as the runner will navigate to it.
void SetBridgeOrigins(const QString &setting, const std::vector<TCommandItem> &commands, const QStringList &tokens);

// True when `origin` (as the browser reports it for an execution context) is listed in AllowedOrigins.
// For a page of a listed origin that alone is not enough where its server is on this machine (see
// IsBridgeContextAllowed).
bool IsBridgeOriginAllowed(const QString &origin);

// True when the page of execution context `contextId` may call the bridge and have the tokens; its
// origin, as the browser reported it, in `origin` (empty for an unknown context). Asked when the context
// is made (a context refused then stays refused), when its page has loaded and at each call. An address
// alone proves nothing, as any local account may listen on a port nobody holds: a page of a listed
// origin whose server is on this machine (a loopback name, or an address the browser reached here)
// counts only when it came from a server, and the listener there is this account's (the program's own
// server, the user's own site); a page a service worker or a cache made counts there never. A page of
// "file://" (any local file: another account can write one and a page can lead to it) is allowed only
// when AllowedOrigins lists "file://", or when it is the main frame's page and nobody but this account
// can have changed its file, or what its path names, since it was loaded. A page of this machine counts
// only while its origin's storage is clean (IsStorageOfPageClean), and a refused one is noted
// (NoteRefusedPage).
bool IsBridgeContextAllowed(int contextId, QString *origin);

// A file name below `folder` (trailing "/"): "\" taken as "/", relative, no "." or ".." parts, no empty
// name. Empty when the name would leave the folder.
QString FileInFolder(const QString &folder, const QString &name);

// The token store of the host's script host (see Script above).
QString HostExpandTokenTags(const QString &text);
QString HostGetToken(const QString &name);
void HostSetToken(const QString &name, const QString &value);
void HostIncludeJS(const QString &name);
// Memo1's text, when the host has a Memo1.
void HostSetMemo1Text(const QString &text);
