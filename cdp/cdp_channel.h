#pragma once

#include "cdp/socket_stream.h"

#include <string>
#include <string_view>

// A connection that carries DevTools messages as whole UTF-8 texts: the WebSocket to a browser's port,
// or the pipe to the browser this program launched. One thread at a time receives; any thread sends;
// Shutdown from any thread releases a blocked receive for good.
class CDPChannel
{
public:
    // Dropped: a message past the size allowed for its kind was read and thrown away as it came, and
    // `message` says so; the connection goes on.
    enum class Recv { Message, Closed, TimedOut, Dropped };

    virtual ~CDPChannel() = default;

    // One whole text message. False when it could not be sent whole.
    virtual bool SendText(std::string_view utf8) = 0;
    // The next whole message into `message`. Closed once the peer went away, a fault was met or Shutdown
    // was called; every later call answers Closed at once. TimedOut keeps what was read of a message
    // for the next call.
    virtual Recv Receive(std::string *message, ChannelDeadline deadline = NoDeadline()) = 0;
    // Releases a receive blocked on another thread; nothing more is received afterwards.
    virtual void Shutdown() = 0;
    // Shutdown, then releases the connection. Waits for a receive in progress to return.
    virtual void Close() = 0;
    // What ended the connection or failed last; empty while all is well.
    virtual std::string lastError() const = 0;
};
