#pragma once

#include "cdp/cdp_channel.h"
#include "cdp/receive_buffer.h"
#include "cdp/socket_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

// A mutex whose lock can wait until a deadline (usable with std::unique_lock). Built on a condition
// variable because the sanitizers do not follow std::timed_mutex's clock-based lock.
class ChannelMutex
{
public:
    void lock();
    bool try_lock_until(ChannelDeadline deadline);
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Takes the deferred `lock` by `deadline`; with NoDeadline() it waits as long as it takes.
bool LockBy(std::unique_lock<ChannelMutex> &lock, ChannelDeadline deadline);

struct ChannelOptions {
    // TCP connect, TLS and the upgrade answer together.
    std::chrono::milliseconds handshakeTimeout{30000};
    // One message on the wire; a peer that stops reading fails the send after this.
    std::chrono::milliseconds sendTimeout{30000};
    // Largest message accepted; page captures arrive as one frame of many megabytes.
    size_t maxMessageBytes = size_t{512} << 20;
    // Largest message that is not a reply to a command of ours: the browser's events, among them every
    // bridge call a page makes, whose size the page chooses. A longer one is read and dropped as it
    // arrives, never held whole (Receive answers Dropped). No event the program reads comes near it.
    size_t maxEventBytes = size_t{8} << 20;
    // An extra trust anchor (PEM) for wss beside the system's certificates.
    std::string caFile;
};

// What the WebSocket and the pipe share: a stream that one thread at a time receives from and any
// thread sends on (sends serialised by a lock), a receive buffer whose partial message outlives a
// timed-out receive, and the record of how the connection ended. A channel adds only its framing.
class StreamChannel : public CDPChannel
{
public:
    StreamChannel(const StreamChannel &) = delete;
    StreamChannel &operator=(const StreamChannel &) = delete;

    Recv Receive(std::string *message, ChannelDeadline deadline = NoDeadline()) final;
    // Shutdown, then releases the stream. Waits for a receive or send in progress to return.
    void Close() final;
    std::string lastError() const final;

protected:
    explicit StreamChannel(const ChannelOptions &options);
    ~StreamChannel() override = default;

    // Under the receive lock: takes the next message, or the end of the connection, from the bytes
    // received_ holds and what partial_ holds. True with `*result` set; false when it needs
    // more bytes.
    virtual bool TakeBuffered(std::string *message, Recv *result) = 0;
    // Under the receive lock: reads more of the stream, by default into received_.
    virtual SocketStream::Io ReadMore(ChannelDeadline deadline);
    // Under the receive lock: the last error when the peer ends the stream.
    virtual std::string EndOfStreamText() const = 0;

    // False, with the reason as the last error, once the connection was shut down or has ended.
    bool CanSend();
    // Takes the send lock by `deadline`, lets `encode` fill the send buffer (nothing is sent when it
    // returns false) and writes the buffer whole. A write that fails part way leaves bytes of an
    // unfinished message on the wire, so every later send fails.
    template <class Encode> bool Send(ChannelDeadline deadline, Encode &&encode);

    // Under the receive lock: nothing more is received, and `reason` is the last error.
    Recv EndReceiving(const std::string &reason);
    void SetError(const std::string &text);

    // Under the receive lock, the message being read: a channel changes it only through these.
    const std::string &partial() const { return partial_; }
    // From the moment the message grew past the limit of its kind (it is not a reply) to its end: the
    // rest of it is counted as it arrives, never held.
    bool dropping() const { return dropping_; }
    // Adds `bytes` to the message (counts them while it is dropped), and starts dropping it once it has
    // grown past the limit of its kind.
    void AppendToMessage(std::string_view bytes);
    // Reads up to `most` bytes of the stream straight onto the end of the message (not while it is
    // dropped); the next AppendToMessage looks at its limit.
    SocketStream::Io ReadOntoMessage(size_t most, size_t *got, ChannelDeadline deadline);
    // Hands the message over to `message`; the next one begins empty.
    void TakeMessage(std::string *message);
    void BeginMessage() { partial_.clear(); }
    // The dropped message has ended; says so in `message`.
    Recv FinishDropping(std::string *message);

    const ChannelOptions options_;
    SocketStream stream_;

    // Under recvMutex_, which one receiver at a time holds.
    ReceiveBuffer received_;
    bool recvClosed_ = false;

    std::atomic<bool> shutdown_{false};
    std::atomic<bool> ended_{false}; // the peer closed or the stream broke: nothing more can be sent

private:
    // Under the receive lock: the message has grown past the limit of its kind (it is not a reply).
    bool OverEventLimit() const;

    // Under recvMutex_.
    std::string partial_;   // the message read so far
    bool dropping_ = false; // the rest of the current message is thrown away
    size_t dropped_ = 0;    // bytes of it so far

    // Under sendMutex_: writes sendBuf_ whole.
    bool WriteSendBuffer(ChannelDeadline deadline);

    ChannelMutex recvMutex_;
    ChannelMutex sendMutex_;
    std::string sendBuf_;     // under sendMutex_
    bool sendBroken_ = false; // under sendMutex_
    mutable std::mutex errorMutex_;
    std::string lastError_; // under errorMutex_
};

template <class Encode> bool StreamChannel::Send(ChannelDeadline deadline, Encode &&encode)
{
    std::unique_lock lock(sendMutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        SetError("another send held the connection past the time limit");
        return false;
    }
    if (sendBroken_ || !encode(sendBuf_))
        return false;
    return WriteSendBuffer(deadline);
}
