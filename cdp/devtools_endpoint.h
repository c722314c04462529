#pragma once

#include <QString>

#include <cstdint>

// The browser's HTTP endpoint /json/version on the loopback address: waiting until it answers and
// reading the browser-level WebSocket address from it. Blocking; any thread.

// "http://127.0.0.1:" + port + "/json/version".
QString DevToolsEndpointUrl(int port);

// Asks the endpoint every 300 ms until it answers or `timeoutMs` has passed since the start (the
// test runs before each try, so 0 makes no request). True when an answer with a non-empty body came;
// an empty body ends the wait with false. Each try is bounded in time; failed tries are not reported.
bool WaitForDevToolsEndpoint(int port, uint32_t timeoutMs);

// The member webSocketDebuggerUrl of the endpoint's answer. Throws std::runtime_error with
// "Invalid JSON from /json/version", "JSON root is not an object" or "webSocketDebuggerUrl not found",
// or with the HTTP client's reason when the request itself fails.
QString GetWebSocketDebuggerUrl(int port);

// The reading of an answer's body, as GetWebSocketDebuggerUrl does it. Throws the same three texts.
QString WebSocketDebuggerUrlFromReply(const QString &body);
