/*
 * Makes room and does one read behind the held bytes, which keep their order but may move, so a
 * view from Held() must not be used after Fill.
 */
#include "cdp/receive_buffer.h"

#include <cstring>

SocketStream::Io ReceiveBuffer::Fill(SocketStream &stream, ChannelDeadline deadline)
{
    if (bytes_.empty()) {
        bytes_.resize(kCapacity);
    } else if (start_ == end_) {
        start_ = end_ = 0;
    } else if (end_ == bytes_.size()) {
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    size_t got = 0;
    const SocketStream::Io io = stream.ReadSome(bytes_.data() + end_, bytes_.size() - end_, &got, deadline);
    end_ += got;
    return io;
}
