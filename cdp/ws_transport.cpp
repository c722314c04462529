/*
 * Offers a DevTools connection as plain functions over a TDevToolsConnection, converting between
 * QString and the channel's UTF-8. WS_Connect parses the URL and stores the connected channel in
 * conn.Channel, which the other functions use through the CDPChannel interface. Failures to
 * connect or send are thrown as WsError, while receiving reports the end of the connection as a
 * result.
 */
#include "cdp/ws_transport.h"

#include "cdp/ws_client.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"

void ZeroDevToolsConnection(TDevToolsConnection &conn) { conn.Channel.reset(); }

// Splits by hand: after the scheme, "host:9222/page" gives host "host", port 9222 and path
// "/page". Text without either scheme is read as a host with port 80. A port outside 1 to 65535
// leaves the scheme's default in place; only a missing host fails.
bool ParseWsUrl(const QString &url, QString &host, quint16 &port, QString &path)
{
    host.clear();
    path = QStringLiteral("/");
    port = 80;
    QString rest = url;
    const QString lower = url.toLower();
    if (lower.startsWith(QLatin1String("ws://"))) {
        rest = rest.mid(5);
        port = 80;
    } else if (lower.startsWith(QLatin1String("wss://"))) {
        rest = rest.mid(6);
        port = 443;
    }
    QString hostPort = rest;
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        hostPort = rest.left(slash);
        path = rest.mid(slash);
    }
    const qsizetype colon = hostPort.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = hostPort.left(colon);
        const int value = TextToIntDef(hostPort.mid(colon + 1), -1);
        if (value >= 1 && value <= 65535)
            port = static_cast<quint16>(value);
    } else {
        host = hostPort;
    }
    return !host.isEmpty();
}

TDevToolsConnection &WS_Connect(TDevToolsConnection &conn, const QString &url)
{
    return WS_Connect(conn, url, ChannelOptions());
}

TDevToolsConnection &WS_Connect(TDevToolsConnection &conn, const QString &url, const ChannelOptions &options)
{
    // The old channel is let go first, so conn is empty if anything below throws.
    ZeroDevToolsConnection(conn);
    QString host, path;
    quint16 port = 0;
    if (!ParseWsUrl(url, host, port, path))
        throw WsError(kWsUrlParseError, "no host in " + url.toStdString());
    const bool secure = url.toLower().startsWith(QLatin1String("wss://"));
    WsClient::Failure failure = WsClient::Failure::None;
    std::string detail;
    auto client = WsClient::Connect(host.toStdString(), port, path.toStdString(), secure, options, &failure, &detail);
    // Upgrade means the server answered but the answer was refused; every earlier failure counts
    // as a handshake failure.
    if (!client)
        throw WsError(failure == WsClient::Failure::Upgrade ? kWsUpgradeFailed : kWsHandshakeFailed, detail);
    conn.Channel = std::move(client);
    return conn;
}

void WS_Send(TDevToolsConnection &conn, const QString &text)
{
    if (!conn.Channel)
        throw WsError(kWsSendFailed, "the connection is not open");
    // Named so that the bytes outlive the view handed to SendText.
    const QByteArray utf8 = text.toUtf8();
    if (!conn.Channel->SendText(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))))
        throw WsError(kWsSendFailed, conn.Channel->lastError());
}

WsRecvResult WS_RecvWithin(TDevToolsConnection &conn, std::chrono::milliseconds timeout, QString &text)
{
    text.clear();
    // The local copy keeps the channel alive for the whole wait, whatever happens to conn.Channel
    // meanwhile.
    const std::shared_ptr<CDPChannel> ws = conn.Channel;
    if (!ws)
        return WsRecvResult::Closed;
    std::string message;
    // Computed once, so dropped messages do not extend the wait. The maximum stands for no limit,
    // as adding it to the current time would overflow.
    const ChannelDeadline deadline = timeout == std::chrono::milliseconds::max() ? NoDeadline() : DeadlineIn(timeout);
    for (;;) {
        switch (ws->Receive(&message, deadline)) {
        case CDPChannel::Recv::Message:
            text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
            return WsRecvResult::Message;
        case CDPChannel::Recv::Dropped:
            // For a dropped message, `message` holds a note about the drop, not its content; the
            // loop then waits for the next one.
            AppendLog("CDP: " + QString::fromStdString(message));
            continue;
        case CDPChannel::Recv::TimedOut:
            return WsRecvResult::TimedOut;
        case CDPChannel::Recv::Closed:
            return WsRecvResult::Closed;
        }
        return WsRecvResult::Closed;
    }
}

// Waits without a limit. The text is empty when the connection has ended, and WS_LastError then
// gives the reason.
QString WS_Recv(TDevToolsConnection &conn)
{
    QString text;
    while (WS_RecvWithin(conn, std::chrono::milliseconds::max(), text) == WsRecvResult::TimedOut) {}
    return text;
}

// Leaves conn.Channel set, so WS_LastError can still be read afterwards; WS_Close clears it, and
// WS_LastError then returns an empty string.
void WS_Shutdown(TDevToolsConnection &conn)
{
    if (const std::shared_ptr<CDPChannel> ws = conn.Channel)
        ws->Shutdown();
}

void WS_Close(TDevToolsConnection &conn)
{
    if (conn.Channel)
        conn.Channel->Close();
    ZeroDevToolsConnection(conn);
}

QString WS_LastError(const TDevToolsConnection &conn)
{
    return conn.Channel ? QString::fromStdString(conn.Channel->lastError()) : QString();
}
