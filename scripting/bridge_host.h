#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class SqlConnection;

// What the bridge dispatcher, the native command strings and the SQL runner reach of the main window and
// of their sibling modules (the token store, the page tools, the AI commands). Scripting may not include
// the shell or the browser host, so the main window fills this record when it is created and clears it
// before it dies; an empty function gives the neutral answer noted beside it. UI thread only.
struct TBridgeHost {
    // Token store. Empty: no tokens (the text unchanged plus CR LF, nothing stored, nothing found).
    std::function<QString(const QString &)> ExpandTokenTags;
    std::function<QString(const QString &)> GetToken;
    std::function<void(const QString &, const QString &)> SetToken;
    // Runs an include script in the page. Empty: logged as not built.
    std::function<void(const QString &)> IncludeJS;

    // Main window members. Empty: dropped (the clipboard: an error).
    std::function<void(const QString &)> SetClipboardText;
    std::function<void(const QString &)> SetMemo1Text;
    std::function<void()> ForceForegroundMainWindow;
    std::function<void()> SetStepBusy;
    SqlConnection *SQLConnection = nullptr;

    // Page tools; the JSON ones answer {"ok":false,"error":"not built"} when empty.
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

    // AI commands: the risk-check command (BtnRecv1Click) and the SQL-driven prompt (ChatGPT1).
    std::function<void()> BtnRecv1Click;
    std::function<void(const QString &)> ChatGPT1;

    // Folders with a trailing "/"; empty: the executable's folder + include/, format/, and itself.
    QString IncludeDir;
    QString FormatDir;
    QString ExeDir;

    // Origins whose pages may call the bridge besides file:// and the local server: [Bridge]
    // AllowedOrigins and the origins of the command list's URL steps (AddBridgeOriginOfUrl).
    QStringList AllowedOrigins;
};

// The record in use; lives for the process.
TBridgeHost &BridgeHost();

// Adds the origin of `url` (scheme://host[:port], default ports left out) to AllowedOrigins; URLs
// without a host add nothing.
void AddBridgeOriginOfUrl(const QString &url);

// The origin list of an [Bridge] AllowedOrigins value: entries separated by blanks, commas or
// semicolons, each reduced to its origin.
QStringList ParseAllowedOrigins(const QString &setting);

// True when a page of `origin` (as the browser reports it for an execution context) may call the bridge.
bool IsBridgeOriginAllowed(const QString &origin);

// The host's folders, defaults applied.
QString BridgeIncludeDir();
QString BridgeFormatDir();
QString BridgeExeDir();

// A file name below `folder` (trailing "/"): "\" taken as "/", relative, no "." or ".." parts, no empty
// name. Empty when the name would leave the folder.
QString FileInFolder(const QString &folder, const QString &name);

// The token store through the host, with the neutral answers above.
QString HostExpandTokenTags(const QString &text);
QString HostGetToken(const QString &name);
void HostSetToken(const QString &name, const QString &value);

// The whole text of a UTF-8 file, byte-order mark skipped and every line ended by CR LF; empty when the
// file is missing or unreadable.
QString ReadScriptFileUtf8(const QString &path);
