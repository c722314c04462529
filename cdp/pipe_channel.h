#pragma once

#include "cdp/cdp_channel.h"
#include "cdp/ws_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The DevTools connection to a browser started with --remote-debugging-pipe: the browser reads
// commands from its descriptor 3 and writes its messages to descriptor 4, each message a JSON text
// ended by a NUL byte. Each direction has a socket pair of its own, whose other ends live here and
// nowhere else, so no other process can reach the browser. Closing them ends the browser.
// Threads as for every CdpChannel.
class PipeChannel : public CdpChannel
{
public:
    ~PipeChannel() override;
    PipeChannel(const PipeChannel &) = delete;
    PipeChannel &operator=(const PipeChannel &) = delete;

    // Takes over our ends of the two socket pairs: `readFd` for the browser's messages and `writeFd` for
    // our commands (both closed on failure too). Null with a reason on failure.
    static std::shared_ptr<PipeChannel> Adopt(int readFd, int writeFd, const WsOptions &options, std::string *error);

    bool SendText(std::string_view utf8) override;
    Recv Receive(std::string *message, WsDeadline deadline = NoDeadline()) override;
    void Shutdown() override;
    void Close() override;
    std::string lastError() const override;

private:
    explicit PipeChannel(const WsOptions &options);
    Recv End(const std::string &reason);
    void SetError(const std::string &text);

    WsOptions options_;
    SocketStream stream_;

    WsTimedMutex sendMutex_;  // one message on the wire at a time
    std::string sendBuf_;     // under sendMutex_
    bool sendBroken_ = false; // under sendMutex_

    WsTimedMutex recvMutex_; // one receiver at a time; guards everything below
    std::vector<char> rx_;
    size_t rxStart_ = 0;
    size_t rxEnd_ = 0;
    std::string partial_; // the message read so far
    bool recvClosed_ = false;

    std::atomic<bool> shutdown_{false};
    std::atomic<bool> ended_{false}; // the browser closed its end or the stream broke
    mutable std::mutex errorMutex_;
    std::string lastError_;
};
