#include "browser/browser_bridge_objects.h"
#include "platform/ui_thread.h"

#include <QFile>
#include <QWebEngineUrlRequestInfo>

AppTokenInterceptor::AppTokenInterceptor(const QString &token, const QUrl &localOrigin,
                                         std::shared_ptr<const std::atomic<bool>> listening, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), token_(token.toUtf8()), origin_(localOrigin),
      listening_(std::move(listening))
{}

void AppTokenInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    // Other hosts never see the token: it is the only key to the local server.
    if (!listening_->load() || !SameOrigin(info.requestUrl(), origin_))
        return;
    if (StartedByUserOrOwnPage(info, origin_))
        info.setHttpHeader(QByteArrayLiteral("X-App-Token"), token_);
}

bool StartedByUserOrOwnPage(const QWebEngineUrlRequestInfo &info, const QUrl &localOrigin)
{
    const QUrl initiator = info.initiator();
    if (!initiator.isEmpty())
        return SameOrigin(initiator, localOrigin);
    // No initiator is the browser's own navigation, but also any request of a frame or worker whose origin
    // is opaque (a data: frame, a sandboxed srcdoc, a data: worker), which another site can make. Only
    // top-level loads of the address box, the program and the history count; a typed address counts only
    // when the chain began at the local server, not when another site redirected it there.
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return false;
    switch (info.navigationType()) {
    case QWebEngineUrlRequestInfo::NavigationTypeTyped:
        return SameOrigin(info.firstPartyUrl(), localOrigin);
    case QWebEngineUrlRequestInfo::NavigationTypeBackForward:
    case QWebEngineUrlRequestInfo::NavigationTypeReload:
        return true;
    default:
        return false;
    }
}

bool SameOrigin(const QUrl &url, const QUrl &origin)
{
    return url.scheme().compare(origin.scheme(), Qt::CaseInsensitive) == 0 &&
        url.host().compare(origin.host(), Qt::CaseInsensitive) == 0 && url.port(80) == origin.port(80);
}

void WebMessagePort::postMessage(const QVariant &message)
{
    AssertUiThread("WebMessagePort::postMessage");
    if (message.typeId() == QMetaType::QString)
        emit received(message.toString());
}

QString WebMessageShimScript()
{
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString script;
    if (client.open(QIODevice::ReadOnly))
        script = QString::fromUtf8(client.readAll());
    script += QStringLiteral(R"JS(
;(function () {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  var port = null, queue = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (message) { if (port) port.postMessage(message); else queue.push(message); }
  };
  new QWebChannel(qt.webChannelTransport, function (channel) {
    port = channel.objects.quorvelWebView;
    queue.forEach(function (m) { port.postMessage(m); });
    queue = [];
  });
})();
)JS");
    return script;
}
