#pragma once

#include "cdp/devtools_connection.h"

#include <QString>

#include <chrono>
#include <stdexcept>
#include <string>

struct ChannelOptions;

// The connection that carries every DevTools message, with the system's fixed failure texts: a
// WebSocket opened by address, or the pipe of the browser this program launched. Messages are opaque
// texts: UTF-16 here, one UTF-8 text on the wire.

// Failure of WS_Connect and WS_Send: what() is the fixed text callers log; detail() says why.
class WsError : public std::runtime_error
{
public:
    WsError(const char *text, std::string detail) : std::runtime_error(text), detail_(std::move(detail)) {}
    const std::string &detail() const { return detail_; }

private:
    std::string detail_;
};

// The fixed texts.
inline constexpr const char *kWsUrlParseError = "WS URL parse error";
inline constexpr const char *kWsHandshakeFailed = "WebSocket HTTP handshake failed";
inline constexpr const char *kWsUpgradeFailed = "WebSocket upgrade failed";
inline constexpr const char *kWsSendFailed = "WinHttpWebSocketSend failed";

// Drops what the record holds (the connection closes when no other copy holds it).
void ZeroDevToolsConnection(TDevToolsConnection &conn);

// Splits "ws://host:port/path" (or wss://, or no scheme) into its parts; true when a host was found.
// The outputs are always written: host empty, port 80 (443 for wss), path "/" unless the url says otherwise.
bool ParseWsUrl(const QString &url, QString &host, quint16 &port, QString &path);

// Opens the WebSocket into `conn` (dropping what it held), with the default options or the given ones.
// Throws WsError.
TDevToolsConnection &WS_Connect(TDevToolsConnection &conn, const QString &url);
TDevToolsConnection &WS_Connect(TDevToolsConnection &conn, const QString &url, const ChannelOptions &options);

// Sends one text message over either kind of connection. Throws WsError(kWsSendFailed). Any thread.
void WS_Send(TDevToolsConnection &conn, const QString &text);

// The next whole text message; empty when the peer closed, the connection broke or was shut down,
// or the record is not open. Blocks without limit. Never throws.
QString WS_Recv(TDevToolsConnection &conn);

// WS_Recv bounded in time. TimedOut leaves a partly received message for the next call.
enum class WsRecvResult { Message, Closed, TimedOut };
WsRecvResult WS_RecvWithin(TDevToolsConnection &conn, std::chrono::milliseconds timeout, QString &text);

// Sends the WebSocket close frame (status 1000) when there is one to send and makes a receive blocked
// on another thread return an empty text at once. Any thread; the record stays open until WS_Close.
void WS_Shutdown(TDevToolsConnection &conn);

// Closes the connection and empties the record (a launched browser ends when its pipe closes). Never throws.
void WS_Close(TDevToolsConnection &conn);

// Why the connection ended or the last send failed; empty when nothing went wrong.
QString WS_LastError(const TDevToolsConnection &conn);
