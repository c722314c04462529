/*
 * A web view that builds its engine page and on-disk profile only when asked. CreateWebView sets
 * both up and queues CompleteCreation, which reports success and then loads the address Navigate
 * has kept in the meantime.
 */
#include "shell/edge_browser.h"
#include "platform/private_files.h"
#include "platform/ui_thread.h"

#include <QDir>
#include <QMetaObject>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <stdexcept>

TEdgeBrowser::TEdgeBrowser(QWidget *parent) : QWebEngineView(parent) {}

TEdgeBrowser::~TEdgeBrowser()
{
    // The page must go before its profile, or the profile outlives its pages in the engine.
    if (QWebEnginePage *current = page(); current && current->parent() == this)
        delete current;
    delete profile_;
}

void TEdgeBrowser::CreateWebView()
{
    AssertUiThread("TEdgeBrowser::CreateWebView");
    // Both flags are still unset when a check below throws, so a failed call can be repeated.
    if (creating_ || created_)
        return;
    if (userDataFolder_.isEmpty())
        throw std::runtime_error("no user-data folder");
    const QString storage = QDir(userDataFolder_).filePath(QStringLiteral("embedded"));
    if (QString error; !MakePrivateFolder(storage, &error))
        throw std::runtime_error(error.toStdString());
    // A named profile keeps cookies and storage on disk, in the folder given here.
    profile_ = new QWebEngineProfile(QStringLiteral("quorvel-embedded"));
    profile_->setPersistentStoragePath(storage);
    profile_->setCachePath(QDir(storage).filePath(QStringLiteral("cache")));
    setPage(new QWebEnginePage(profile_, this));
    creating_ = true;
    // Queued, so the completion signal comes only after this call has returned.
    QMetaObject::invokeMethod(
        this, [this] { CompleteCreation(); }, Qt::QueuedConnection);
}

void TEdgeBrowser::CompleteCreation()
{
    creating_ = false;
    created_ = true;
    // created_ is already set here, so a handler that calls Navigate loads at once.
    emit createWebViewCompleted(true);
    if (navigationPending_) {
        navigationPending_ = false;
        setUrl(QUrl(requested_));
    }
}

void TEdgeBrowser::Navigate(const QString &address)
{
    AssertUiThread("TEdgeBrowser::Navigate");
    // Before creation ends only the last address survives: after A then B, B alone is loaded.
    requested_ = address;
    if (created_) {
        setUrl(QUrl(address));
        return;
    }
    navigationPending_ = true;
}
