#pragma once

#include "cdp/stream_channel.h"

#include <memory>
#include <string>

// The DevTools connection to a browser started with --remote-debugging-pipe: the browser reads
// commands from its descriptor 3 and writes its messages to descriptor 4, each message a JSON text
// ended by a NUL byte. Each direction has a socket pair of its own, whose other ends live here and
// nowhere else, so no other process can reach the browser. Closing them ends the browser.
// Threads as for every CDPChannel.
class PipeChannel : public StreamChannel
{
public:
    ~PipeChannel() override;

    // Takes over our ends of the two socket pairs: `readFd` for the browser's messages and `writeFd` for
    // our commands (both closed on failure too). Null with a reason on failure.
    static std::shared_ptr<PipeChannel> Adopt(int readFd, int writeFd, const ChannelOptions &options,
                                              std::string *error);

    bool SendText(std::string_view utf8) override;
    void Shutdown() override;

private:
    explicit PipeChannel(const ChannelOptions &options);
    bool TakeBuffered(std::string *message, Recv *result) override;
    std::string EndOfStreamText() const override;

    // Under the receive lock: the message read so far is one whole JSON object that ends at its last byte.
    bool ObjectClosed();

    // The browser writes each message's NUL apart from the message, and waiting for that byte cost the
    // receiver a second wake-up in about a third of the round trips. A message whose object closes at
    // the end of what has been read is taken at once, and the NUL after it skipped. Messages longer than
    // the receive buffer, and what is not one object, wait for their NUL.
    struct ObjectScan {
        size_t scanned = 0; // bytes of the message looked at
        int depth = 0;
        bool inString = false;
        bool escaped = false;
        bool waitForNul = false; // not an object, longer than the buffer, or bytes after its end
    };
    ObjectScan scan_;      // under the receive lock
    bool nulOwed_ = false; // under the receive lock: the last message was taken before its NUL
};
