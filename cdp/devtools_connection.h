#pragma once

#include <memory>

class CDPChannel;

// A DevTools connection: the browser's pipe, or a WebSocket to it. Empty means "not open". Copies share the
// one connection; the last copy to go releases it. What it carries and how is cdp/ws_transport.h's business:
// a holder of the record needs nothing of the transport.
struct TDevToolsConnection {
    std::shared_ptr<CDPChannel> Channel; // the WebSocket (a WsClient), or the pipe (a PipeChannel)
};
