#pragma once

#include "browser/data_archive_open.h"
#include "platform/app_folders.h"
#include "platform/not_built.h"

#include <QCoreApplication>
#include <QString>

class QLineEdit;
class QWebEngineView;
class QWidget;

// A page image request waiting for the MHTML snapshot of the embedded browser.
struct TImageRequest {
    QString Key;
    QString Url;
    bool Retried = false;
};

// The embedded browser's set-up and the toolbar's handlers. UI thread.
// Not written yet: each logs "<name> not built yet" and does nothing else.

// The view has been created (`succeeded` false: it could not be): applies the browser settings and opens
// the archive appended to the executable. The navigation asked for before it runs after it returns.
// The browser settings are not written yet; the archive opens here already, before the first page.
inline void EdgeBrowser1CreateWebViewCompleted(QWebEngineView *browser, bool succeeded)
{
    (void)browser;
    (void)succeeded;
    LogNotBuiltYet("EdgeBrowser1CreateWebViewCompleted");
    OpenProgramArchive(QCoreApplication::applicationFilePath(), g_ExeDir + QStringLiteral("config.ini"));
}

// Go (Button1, Button4): guarded navigation to the address box's text.
inline void Button1Click(QWebEngineView *browser, QLineEdit *address)
{
    (void)browser;
    (void)address;
    LogNotBuiltYet("Button1Click");
}

// Key press in one of the address or mail boxes.
inline void Edit1KeyDown(QWebEngineView *browser, QLineEdit *sender, int key)
{
    (void)browser;
    (void)sender;
    (void)key;
}

inline void Edit3Enter(QLineEdit *address)
{
    (void)address;
}

// Print, Open and Save of the toolbar.
inline void Button5Click(QWebEngineView *browser)
{
    (void)browser;
    LogNotBuiltYet("Button5Click");
}

inline void Button6Click(QWebEngineView *browser, QWidget *openDialog, QLineEdit *edit1)
{
    (void)browser;
    (void)openDialog;
    (void)edit1;
    LogNotBuiltYet("Button6Click");
}

inline void Button7Click(QWebEngineView *browser)
{
    (void)browser;
    LogNotBuiltYet("Button7Click");
}
