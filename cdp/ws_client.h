#pragma once

#include "cdp/cdp_channel.h"
#include "cdp/socket_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A mutex whose lock can wait until a deadline (usable with std::unique_lock). Built on a condition
// variable because the sanitizers do not follow std::timed_mutex's clock-based lock.
class WsTimedMutex
{
public:
    void lock();
    bool try_lock_until(WsDeadline deadline);
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Takes the deferred `lock` by `deadline`; with NoDeadline() it waits as long as it takes.
bool LockBy(std::unique_lock<WsTimedMutex> &lock, WsDeadline deadline);
// Why a write did not go through whole.
std::string WriteFailureText(SocketStream::Io io, const SocketStream &stream);

struct WsOptions {
    // TCP connect, TLS and the upgrade answer together.
    std::chrono::milliseconds handshakeTimeout{30000};
    // One message on the wire; a peer that stops reading fails the send after this.
    std::chrono::milliseconds sendTimeout{30000};
    // Largest message accepted; page captures arrive as one frame of many megabytes.
    size_t maxMessageBytes = size_t{512} << 20;
    // An extra trust anchor (PEM) for wss beside the system's certificates.
    std::string caFile;
};

// An RFC 6455 client connection (ws and wss) that carries text messages. One thread at a time receives
// (receives serialise; a receive may carry a deadline and keeps a partial message for the next call);
// any thread sends, sends serialised by a lock; Shutdown from any thread releases a blocked receive.
class WsClient : public CdpChannel
{
public:
    enum class Failure { None, Handshake, Upgrade };

    ~WsClient() override;
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    // Connects and upgrades. Null on failure, with the step that failed and a description.
    static std::shared_ptr<WsClient> Connect(const std::string &host, uint16_t port, const std::string &path,
                                             bool secure, const WsOptions &options, Failure *failure,
                                             std::string *error);

    // One whole text message (one masked frame). False when it could not be sent whole.
    bool SendText(std::string_view utf8) override;

    // The next whole message into `message`. Closed once the peer closed, the stream ended, a protocol
    // fault was met or Shutdown was called; every later call answers Closed at once. TimedOut keeps
    // what was read of a message for the next call.
    Recv Receive(std::string *message, WsDeadline deadline = NoDeadline()) override;

    // Sends a close frame (if none went yet) and releases a receive blocked on another thread.
    void Shutdown(uint16_t status);
    void Shutdown() override { Shutdown(1000); }
    // Shutdown, then releases the socket. Waits for a receive in progress to return.
    void Close() override;

    // What ended the connection or failed last; empty while all is well.
    std::string lastError() const override;
    // The status code of the peer's close frame; 0 when none came or it had none.
    int peerCloseStatus() const { return peerCloseStatus_; }

private:
    WsClient(const WsOptions &options);
    bool Handshake(const std::string &host, uint16_t port, const std::string &path, bool secure, Failure *failure,
                   std::string *error);
    bool SendFrame(uint8_t opcode, std::string_view payload, WsDeadline deadline);
    Recv Fail(const std::string &reason, uint16_t closeStatus);
    void SetError(const std::string &text);
    // Consumes complete frames from the receive buffer; true when a message or the end was reached.
    bool ParseBuffered(std::string *message, Recv *result);

    WsOptions options_;
    SocketStream stream_;

    WsTimedMutex sendMutex_;  // one frame on the wire at a time
    std::string sendBuf_;     // under sendMutex_
    bool closeSent_ = false;  // under sendMutex_
    bool sendBroken_ = false; // under sendMutex_

    WsTimedMutex recvMutex_; // one receiver at a time; guards everything below
    std::vector<char> rx_;
    size_t rxStart_ = 0;
    size_t rxEnd_ = 0;
    bool inFrame_ = false;
    uint8_t frameOpcode_ = 0;
    bool frameFin_ = false;
    uint64_t frameLeft_ = 0;
    bool inMessage_ = false;
    std::string partial_;
    std::string control_;
    bool recvClosed_ = false;

    std::atomic<bool> shutdown_{false};
    std::atomic<bool> ended_{false}; // the stream ended, broke or the peer closed: nothing more can be sent
    std::atomic<int> peerCloseStatus_{0};
    mutable std::mutex errorMutex_;
    std::string lastError_;
};
