#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEngineUrlRequestInterceptor>

// Puts the run's access token on every request to the local server, and on no other. Called by the
// engine on its IO thread: the token and the origin are fixed before the first request.
class AppTokenInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    AppTokenInterceptor(const QString &token, const QUrl &localOrigin, QObject *parent);
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;

private:
    const QByteArray token_;
    const QUrl origin_;
};

// True when `url` has the scheme, host and port of `origin`.
bool SameOrigin(const QUrl &url, const QUrl &origin);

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
