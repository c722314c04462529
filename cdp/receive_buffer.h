#pragma once

#include "cdp/socket_stream.h"

#include <cstddef>
#include <string_view>
#include <vector>

// The bytes a channel has read from its stream and its framing has not taken yet. The one place that
// knows where they start and end: the framing looks at Held() and says how much it took. Used under
// the channel's receive lock, by one thread at a time.
class ReceiveBuffer
{
public:
    // How much one read may bring in; a message longer than this arrives in several reads.
    static constexpr size_t kCapacity = 64 * 1024;

    std::string_view Held() const { return {bytes_.data() + start_, end_ - start_}; }
    bool Empty() const { return start_ == end_; }
    // The first `count` held bytes are taken.
    void Take(size_t count) { start_ += count; }
    // Reads what the stream has (at least one byte) behind the held bytes, which move to the front when
    // the free end has run out.
    SocketStream::Io Fill(SocketStream &stream, ChannelDeadline deadline);

private:
    std::vector<char> bytes_; // kCapacity once the first read comes
    size_t start_ = 0;
    size_t end_ = 0;
};
