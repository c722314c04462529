#pragma once

#include "cdp/stream_channel.h"

#include <memory>
#include <string>

// The DevTools connection to a browser started with --remote-debugging-pipe: the browser reads
// commands from its descriptor 3 and writes its messages to descriptor 4, each message a JSON text
// ended by a NUL byte. Each direction has a socket pair of its own, whose other ends live here and
// nowhere else, so no other process can reach the browser. Closing them ends the browser.
// Threads as for every CdpChannel.
class PipeChannel : public StreamChannel
{
public:
    ~PipeChannel() override;

    // Takes over our ends of the two socket pairs: `readFd` for the browser's messages and `writeFd` for
    // our commands (both closed on failure too). Null with a reason on failure.
    static std::shared_ptr<PipeChannel> Adopt(int readFd, int writeFd, const WsOptions &options, std::string *error);

    bool SendText(std::string_view utf8) override;
    void Shutdown() override;

private:
    explicit PipeChannel(const WsOptions &options);
    bool TakeBuffered(std::string *message, Recv *result) override;
    std::string EndOfStreamText() const override;
};
