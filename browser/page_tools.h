#pragma once

#include "platform/not_built.h"

#include <QString>

// The page tools of the DevTools-controlled browser that the bridge and the step runner call: captures,
// downloads, program runs, the DevTools window, closing the session and PDF text. UI thread.
// Not written yet (all but CloseBrowserAndExit): each logs "<name> not built yet" and gives its neutral answer.

inline void SaveToPDF(const QString &path)
{
    (void)path;
    LogNotBuiltYet("SaveToPDF");
}

inline void SaveToPNG(const QString &path)
{
    (void)path;
    LogNotBuiltYet("SaveToPNG");
}

// True when the program was started.
inline bool RunProgram(const QString &program, const QString &arguments)
{
    (void)program;
    (void)arguments;
    LogNotBuiltYet("RunProgram");
    return false;
}

inline void DownloadFile(const QString &url, const QString &path)
{
    (void)url;
    (void)path;
    LogNotBuiltYet("DownloadFile");
}

// Ends the run: closes the page target and the browser the session launched, stops the reader, closes
// the DevTools connection and asks the main window to close (FormClose and the end of the program
// follow). Failures are logged "CloseBrowserAndExit EX: " + message.
void CloseBrowserAndExit();

inline void ShowDevTools()
{
    LogNotBuiltYet("ShowDevTools");
}

// The PDF tools answer a JSON object with a member ok.
inline QString PageToolNotBuilt(const char *name)
{
    LogNotBuiltYet(name);
    return QStringLiteral(R"({"ok":false,"error":"not built"})");
}

inline QString GetPDFText() { return PageToolNotBuilt("GetPDFText"); }

inline QString SavePDFText(const QString &path)
{
    (void)path;
    return PageToolNotBuilt("SavePDFText");
}

inline QString OpenPDF(const QString &path, const QString &sessionId)
{
    (void)path;
    (void)sessionId;
    return PageToolNotBuilt("OpenPDF");
}

inline QString OpenPDF2(const QString &path1, const QString &path2, const QString &sessionId)
{
    (void)path1;
    (void)path2;
    (void)sessionId;
    return PageToolNotBuilt("OpenPDF2");
}

inline QString PDFtoText(const QString &path1, const QString &path2, const QString &sessionId)
{
    (void)path1;
    (void)path2;
    (void)sessionId;
    return PageToolNotBuilt("PDFtoText");
}
