/*
 * Frames JSON texts that end in a NUL over a pair of descriptors. SendText refuses a message with
 * a NUL inside and otherwise appends the terminator. The receive loop of the base class calls
 * TakeBuffered, which moves held bytes to the partial message and hands it over at its NUL, or
 * earlier when ObjectClosed finds the outermost brace closed at the last byte. In the early case
 * nulOwed_ tells the next call to skip the late terminator.
 */
#include "cdp/pipe_channel.h"

#include <cstring>

PipeChannel::PipeChannel(const ChannelOptions &options) : StreamChannel(options) {}

// Close has to run here: it calls the virtual Shutdown, which in the base destructor would no
// longer reach this class.
PipeChannel::~PipeChannel() { Close(); }

std::shared_ptr<PipeChannel> PipeChannel::Adopt(int readFd, int writeFd, const ChannelOptions &options,
                                                std::string *error)
{
    std::shared_ptr<PipeChannel> channel(new PipeChannel(options));
    if (!channel->stream_.Adopt(readFd, writeFd, error))
        return nullptr;
    return channel;
}

bool PipeChannel::SendText(std::string_view utf8)
{
    if (!CanSend())
        return false;
    // A NUL inside would end the message early and make the rest a command of its own.
    if (std::memchr(utf8.data(), '\0', utf8.size())) {
        SetError("the message holds a NUL byte");
        return false;
    }
    return Send(DeadlineIn(options_.sendTimeout), [utf8](std::string &bytes) {
        bytes.assign(utf8);
        bytes.push_back('\0');
        return true;
    });
}

bool PipeChannel::TakeBuffered(std::string *message, Recv *result)
{
    // The flag stays set while nothing is held, since the NUL may come with a later read. Left in
    // place, that byte would pass below for the end of an empty message.
    if (nulOwed_ && !received_.Empty()) {
        nulOwed_ = false;
        if (received_.Held().front() == '\0')
            received_.Take(1);
    }
    const std::string_view held = received_.Held();
    const size_t nulAt = held.find('\0');
    const bool ended = nulAt != std::string_view::npos;
    const size_t take = ended ? nulAt : held.size();
    if (dropping()) {
        AppendToMessage(held.substr(0, take));
        received_.Take(take + (ended ? 1 : 0));
        if (ended) {
            scan_ = {};
            *result = FinishDropping(message);
        }
        return ended;
    }
    // With a limit of 100 and 90 bytes read so far, 10 more pass and 11 end the connection.
    if (take > options_.maxMessageBytes - partial().size()) {
        *result = EndReceiving("message exceeds " + std::to_string(options_.maxMessageBytes) + " bytes");
        return true;
    }
    AppendToMessage(held.substr(0, take));
    received_.Take(take);
    // The NUL, if it was found, is still held, so the second pass takes zero bytes before it and
    // finishes the drop.
    if (dropping()) // it has just grown past its limit
        return TakeBuffered(message, result);
    if (ended)
        received_.Take(1);
    else if (ObjectClosed())
        nulOwed_ = true;
    else
        return false;
    TakeMessage(message);
    scan_ = {};
    *result = Recv::Message;
    return true;
}

bool PipeChannel::ObjectClosed()
{
    // Only a closing brace can end the object; the bytes before it are looked at once each.
    ObjectScan &s = scan_;
    const std::string &read = partial();
    if (s.waitForNul || read.empty() || read.back() != '}')
        return false;
    if (read.size() > ReceiveBuffer::kCapacity) {
        s.waitForNul = true;
        return false;
    }
    // The scan resumes where the last call stopped. In {"a":"}"} the first closing brace is inside
    // a string and leaves the depth at 1; the second brings it to 0 at the last byte.
    for (; s.scanned < read.size(); ++s.scanned) {
        const char c = read[s.scanned];
        if (s.inString) {
            if (s.escaped)
                s.escaped = false;
            else if (c == '\\')
                s.escaped = true;
            else if (c == '"')
                s.inString = false;
        } else if (s.depth == 0 && c != '{') {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                s.waitForNul = true;
                return false;
            }
        } else if (c == '"') {
            s.inString = true;
        } else if (c == '{' || c == '[') {
            ++s.depth;
        } else if (c == '}' || c == ']') {
            if (--s.depth == 0) {
                ++s.scanned;
                if (s.scanned == read.size())
                    return true;
                s.waitForNul = true; // something follows the object
                return false;
            }
        }
    }
    return false;
}

std::string PipeChannel::EndOfStreamText() const
{
    return partial().empty() ? "the browser closed its pipe" : "the browser closed its pipe inside a message";
}

void PipeChannel::Shutdown()
{
    shutdown_ = true;
    stream_.Interrupt();
}
