#pragma once

#include "cdp/stream_channel.h"
#include "cdp/ws_frame.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// An RFC 6455 client connection (ws and wss) that carries text messages. One thread at a time receives
// (receives serialise; a receive may carry a deadline and keeps a partial message for the next call);
// any thread sends, sends serialised by a lock; Shutdown from any thread releases a blocked receive.
class WsClient : public StreamChannel
{
public:
    enum class Failure { None, Handshake, Upgrade };

    ~WsClient() override;
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    // Connects and upgrades. Null on failure, with the step that failed and a description.
    static std::shared_ptr<WsClient> Connect(const std::string &host, uint16_t port, const std::string &path,
                                             bool secure, const ChannelOptions &options, Failure *failure,
                                             std::string *error);

    // One whole text message (one masked frame). False when it could not be sent whole.
    bool SendText(std::string_view utf8) override;

    // Sends a close frame (if none went yet) and releases a receive blocked on another thread.
    void Shutdown(uint16_t status);
    void Shutdown() override { Shutdown(1000); }

private:
    WsClient(const ChannelOptions &options);
    bool Handshake(const std::string &host, uint16_t port, const std::string &path, bool secure, Failure *failure,
                   std::string *error);
    bool SendFrame(WsOpcode opcode, std::string_view payload, ChannelDeadline deadline);
    Recv Fail(const std::string &reason, uint16_t closeStatus);
    // Consumes complete frames from the receive buffer; true when a message or the end was reached.
    bool TakeBuffered(std::string *message, Recv *result) override;
    SocketStream::Io ReadMore(ChannelDeadline deadline) override;
    std::string EndOfStreamText() const override;

    bool closeSent_ = false; // under the send lock

    // Under the receive lock.
    bool inFrame_ = false;
    WsOpcode frameOpcode_ = WsOpcode::Continuation;
    bool frameFin_ = false;
    uint64_t frameLeft_ = 0;
    bool inMessage_ = false;
    std::string control_;
};
