#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class SqlConnection;
class ScriptHost;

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
    // Empty when the file was written, otherwise why not.
    std::function<QString(const QString &, const QString &)> DownloadFile;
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
    // (page_trust.h).
    QStringList AllowedOrigins;
    // The origins of AllowedOrigins on this machine whose storage the external browser's profile has had
    // cleared in this run (ClearStorageOfLocalOrigins), and of whose site no page was refused since
    // (planted_storage.h).
    QStringList StorageClearedOrigins;
    // Host names looked up in this run: true for those that lead to this machine (IsLocalHostName).
    QHash<QString, bool> LocalHostNames;
    // The contexts of refused pages of this machine that may still be open (NoteRefusedPage).
    std::vector<int> OpenRefusedPages;
    // The sites of this machine (planted_storage.h) where a refused page was shown and not yet seen to go:
    // their origins stay not clean until a blank page has taken its place and loaded.
    QStringList SitesOfRefusedPages;
    // The main frame was sent to about:blank to leave a refused page, and that load's hook is still to come.
    bool BlankAfterRefusedPage = false;
    // That blank page has loaded (NoteLoadEvent), seen as the load event came, before its hook runs.
    bool BlankPageLoaded = false;
};

// The record in use; lives for the process.
BridgeHostLinks &BridgeHost();
