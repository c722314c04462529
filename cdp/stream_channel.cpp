/*
 * Turns a byte stream into whole messages, with the framing left to the subclass. Receive holds
 * the receive lock and alternates between TakeBuffered, which cuts messages out of bytes already
 * read, and ReadMore, until there is a result or the deadline passes. An oversized message that
 * doesn't begin like a reply is counted instead of stored, and reported once its end is found.
 * Sending has a lock of its own and is refused after a shutdown or once receiving has ended.
 */
#include "cdp/stream_channel.h"

namespace {

// A send buffer grown past this by one large message is given back afterwards.
constexpr size_t kKeptSendBuffer = 1024 * 1024;

} // namespace

void ChannelMutex::lock()
{
    std::unique_lock lock(mutex_);
    // The condition is checked again after each wake-up, as another thread may have taken the lock
    // first.
    released_.wait(lock, [this] { return !held_; });
    held_ = true;
}

bool ChannelMutex::try_lock_until(ChannelDeadline deadline)
{
    std::unique_lock lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this] { return !held_; }))
        return false;
    held_ = true;
    return true;
}

void ChannelMutex::unlock()
{
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // One waiter is enough, since only one can take the lock.
    released_.notify_one();
}

bool LockBy(std::unique_lock<ChannelMutex> &lock, ChannelDeadline deadline)
{
    // The largest time point can overflow when a timed wait converts it, so a call without a
    // deadline takes the plain lock.
    if (deadline != NoDeadline())
        return lock.try_lock_until(deadline);
    lock.lock();
    return true;
}

StreamChannel::StreamChannel(const ChannelOptions &options) : options_(options) {}

void StreamChannel::SetError(const std::string &text)
{
    std::lock_guard lock(errorMutex_);
    lastError_ = text;
}

std::string StreamChannel::lastError() const
{
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

bool StreamChannel::CanSend()
{
    if (!shutdown_ && !ended_)
        return true;
    SetError(shutdown_ ? "the connection was shut down" : "the connection has ended");
    return false;
}

bool StreamChannel::WriteSendBuffer(ChannelDeadline deadline)
{
    const SocketStream::Io io = stream_.WriteAll(sendBuf_.data(), sendBuf_.size(), deadline);
    // Swapped with an empty string because clear() would keep the memory.
    if (sendBuf_.capacity() > kKeptSendBuffer)
        std::string().swap(sendBuf_);
    if (io == SocketStream::Io::Ok)
        return true;
    // A part of the message may be on the wire, and the peer would read the next one as its
    // continuation.
    sendBroken_ = true;
    SetError(io == SocketStream::Io::TimedOut          ? "send timed out"
                 : io == SocketStream::Io::Interrupted ? "send interrupted by shutdown"
                                                       : stream_.lastError());
    return false;
}

CDPChannel::Recv StreamChannel::EndReceiving(const std::string &reason)
{
    recvClosed_ = true;
    ended_ = true;
    partial_.clear();
    dropping_ = false;
    SetError(reason);
    return Recv::Closed;
}

bool StreamChannel::OverEventLimit() const
{
    // Only the exact first bytes count: {"id":7 marks a reply, which is kept whatever
    // maxEventBytes says, while {"method": does not.
    static constexpr std::string_view kReply = "{\"id\":";
    return !dropping_ && partial_.size() > options_.maxEventBytes && partial_.compare(0, kReply.size(), kReply) != 0;
}

void StreamChannel::AppendToMessage(std::string_view bytes)
{
    if (dropping_) {
        dropped_ += bytes.size();
        return;
    }
    partial_.append(bytes);
    if (OverEventLimit()) {
        dropping_ = true;
        // With a limit of 1,000, adding 200 bytes to 900 starts the count at 1,100 and frees the
        // text; later bytes only add to the count.
        dropped_ = partial_.size();
        std::string().swap(partial_);
    }
}

SocketStream::Io StreamChannel::ReadOntoMessage(size_t most, size_t *got, ChannelDeadline deadline)
{
    const size_t old = partial_.size();
    // Grown first so the read can write in place, then cut back to what came. A failed read leaves
    // the old length.
    partial_.resize(old + most);
    *got = 0;
    const SocketStream::Io io = stream_.ReadSome(partial_.data() + old, most, got, deadline);
    partial_.resize(old + *got);
    return io;
}

void StreamChannel::TakeMessage(std::string *message)
{
    message->swap(partial_);
    partial_.clear();
}

CDPChannel::Recv StreamChannel::FinishDropping(std::string *message)
{
    *message = "a message of " + std::to_string(dropped_) + " bytes that answers no command was dropped (more than " +
        std::to_string(options_.maxEventBytes) + ")";
    dropping_ = false;
    dropped_ = 0;
    return Recv::Dropped;
}

SocketStream::Io StreamChannel::ReadMore(ChannelDeadline deadline) { return received_.Fill(stream_, deadline); }

CDPChannel::Recv StreamChannel::Receive(std::string *message, ChannelDeadline deadline)
{
    message->clear();
    // The deadline also covers the wait for another receiver to finish.
    std::unique_lock lock(recvMutex_, std::defer_lock);
    if (!LockBy(lock, deadline))
        return Recv::TimedOut;

    for (;;) {
        if (recvClosed_)
            return Recv::Closed;
        if (shutdown_) {
            recvClosed_ = true;
            partial_.clear();
            return Recv::Closed;
        }
        Recv result;
        // One read can bring several messages, so held bytes come first; waiting for the socket
        // could block with a message already here.
        if (TakeBuffered(message, &result))
            return result;
        switch (ReadMore(deadline)) {
        case SocketStream::Io::Ok:
            continue;
        // The partial message is kept, and the next call goes on with it.
        case SocketStream::Io::TimedOut:
            return Recv::TimedOut;
        case SocketStream::Io::Interrupted:
            recvClosed_ = true;
            partial_.clear();
            return Recv::Closed;
        case SocketStream::Io::Eof:
            return EndReceiving(EndOfStreamText());
        case SocketStream::Io::Error:
            return EndReceiving(stream_.lastError());
        }
    }
}

void StreamChannel::Close()
{
    // Shutdown comes first so that a blocked reader or writer lets go of its lock. Holding both
    // locks then proves that no read or write is running, as stream_.Close needs.
    Shutdown();
    std::lock_guard recv(recvMutex_);
    std::lock_guard send(sendMutex_);
    stream_.Close();
}
