#include "cdp/pipe_channel.h"

#include <cstring>

namespace {

constexpr size_t kRxChunk = 64 * 1024;

} // namespace

PipeChannel::PipeChannel(const WsOptions &options) : options_(options) {}

PipeChannel::~PipeChannel() { Close(); }

std::shared_ptr<PipeChannel> PipeChannel::Adopt(int readFd, int writeFd, const WsOptions &options, std::string *error)
{
    std::shared_ptr<PipeChannel> channel(new PipeChannel(options));
    if (!channel->stream_.Adopt(readFd, writeFd, error))
        return nullptr;
    return channel;
}

void PipeChannel::SetError(const std::string &text)
{
    std::lock_guard lock(errorMutex_);
    lastError_ = text;
}

std::string PipeChannel::lastError() const
{
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

bool PipeChannel::SendText(std::string_view utf8)
{
    if (shutdown_ || ended_) {
        SetError(shutdown_ ? "the connection was shut down" : "the connection has ended");
        return false;
    }
    // A NUL inside would end the message early and make the rest a command of its own.
    if (std::memchr(utf8.data(), '\0', utf8.size())) {
        SetError("the message holds a NUL byte");
        return false;
    }
    const WsDeadline deadline = DeadlineIn(options_.sendTimeout);
    std::unique_lock lock(sendMutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        SetError("another send held the connection past the time limit");
        return false;
    }
    if (sendBroken_)
        return false;
    sendBuf_.assign(utf8);
    sendBuf_.push_back('\0');
    const SocketStream::Io io = stream_.WriteAll(sendBuf_.data(), sendBuf_.size(), deadline);
    if (sendBuf_.capacity() > kRxChunk * 16)
        std::string().swap(sendBuf_);
    if (io != SocketStream::Io::Ok) {
        // Part of the message may be on the wire; nothing more can follow it.
        sendBroken_ = true;
        SetError(WriteFailureText(io, stream_));
        return false;
    }
    return true;
}

CdpChannel::Recv PipeChannel::End(const std::string &reason)
{
    recvClosed_ = true;
    ended_ = true;
    partial_.clear();
    SetError(reason);
    return Recv::Closed;
}

CdpChannel::Recv PipeChannel::Receive(std::string *message, WsDeadline deadline)
{
    message->clear();
    std::unique_lock lock(recvMutex_, std::defer_lock);
    if (!LockBy(lock, deadline))
        return Recv::TimedOut;
    if (rx_.empty())
        rx_.resize(kRxChunk);

    for (;;) {
        if (recvClosed_)
            return Recv::Closed;
        if (shutdown_) {
            recvClosed_ = true;
            partial_.clear();
            return Recv::Closed;
        }
        if (rxStart_ < rxEnd_) {
            const char *begin = rx_.data() + rxStart_;
            const size_t held = rxEnd_ - rxStart_;
            const char *nul = static_cast<const char *>(std::memchr(begin, '\0', held));
            const size_t take = nul ? static_cast<size_t>(nul - begin) : held;
            if (take > options_.maxMessageBytes - partial_.size())
                return End("message exceeds " + std::to_string(options_.maxMessageBytes) + " bytes");
            partial_.append(begin, take);
            rxStart_ += take;
            if (nul) {
                ++rxStart_;
                message->swap(partial_);
                partial_.clear();
                return Recv::Message;
            }
        }
        rxStart_ = rxEnd_ = 0;
        size_t got = 0;
        switch (stream_.ReadSome(rx_.data(), rx_.size(), &got, deadline)) {
        case SocketStream::Io::Ok:
            rxEnd_ = got;
            continue;
        case SocketStream::Io::TimedOut:
            return Recv::TimedOut;
        case SocketStream::Io::Interrupted:
            recvClosed_ = true;
            partial_.clear();
            return Recv::Closed;
        case SocketStream::Io::Eof:
            return End(partial_.empty() ? "the browser closed its pipe"
                                        : "the browser closed its pipe inside a message");
        case SocketStream::Io::Error:
            return End(stream_.lastError());
        }
    }
}

void PipeChannel::Shutdown()
{
    shutdown_ = true;
    stream_.Interrupt();
}

void PipeChannel::Close()
{
    Shutdown();
    std::lock_guard recv(recvMutex_);
    std::lock_guard send(sendMutex_);
    stream_.Close();
}
