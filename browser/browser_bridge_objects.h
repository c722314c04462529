#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEngineUrlRequestInterceptor>

#include <atomic>
#include <memory>

// Puts the run's access token on the requests to the local server that the user or the program's own
// pages make, and only while `listening` says the program's own server holds that address (else another
// account's may); a page of another site that links to, embeds or calls the local server sends none,
// nor do its data: and sandboxed frames and its data: workers.
// Called by the engine, possibly off the UI thread: the token and the origin are fixed before the first
// request, and the flag is atomic.
class AppTokenInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    AppTokenInterceptor(const QString &token, const QUrl &localOrigin,
                        std::shared_ptr<const std::atomic<bool>> listening, QObject *parent);
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    const QByteArray token_;
    const QUrl origin_;
    const std::shared_ptr<const std::atomic<bool>> listening_;
};

// True when `url` has the scheme, host and port of `origin`.
bool SameOrigin(const QUrl &url, const QUrl &origin);

// Whether the request to the local server was started by the user (the address box, the program's own
// navigations, the history) or by one of the program's own pages.
bool StartedByUserOrOwnPage(const QWebEngineUrlRequestInfo &info, const QUrl &localOrigin);

// The object behind the pages' window.chrome.webview.postMessage. UI thread.
class WebMessagePort : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Only string messages are part of the protocol; anything else is dropped here.
    Q_INVOKABLE void postMessage(const QVariant &message);

signals:
    void received(const QString &message);
};

// The page-side shim: QWebChannel's client followed by window.chrome.webview.postMessage, which queues
// messages until the channel is up.
QString WebMessageShimScript();
