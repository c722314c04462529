#pragma once

#include "tests/support/loopback_certificate.h"
#include "tests/support/patience.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// How the peer answers the upgrade request.
struct FakeWsAnswer {
    int status = 101;
    bool wrongAccept = false;
    bool closeBeforeAnswer = false;
};

// A scripted WebSocket server on 127.0.0.1 for the faults a browser does not produce: it accepts one
// connection, answers the upgrade as told, then runs the test's script on its own thread. Its framing
// is written here independently of the client's. Every wait of the script is bounded, and its
// destruction releases whatever the script still waits for: a test that leaves early (a failed
// assertion) fails at once instead of joining a script that waits for a step the test never took.
class FakeWsPeer
{
public:
    struct Frame {
        bool fin = false;
        uint8_t opcode = 0;
        bool masked = false;
        std::string payload; // unmasked
    };

    // The server side of the one connection; used by the script only.
    class Conn
    {
    public:
        void SendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = false);
        void SendRaw(std::string_view bytes);
        // The next client frame; false when none came within `timeout` or the stream ended.
        bool ReadFrame(Frame *frame, std::chrono::milliseconds timeout = testsupport::kPatience);
        // Ends the TCP stream without a close frame.
        void CloseSocket();
        // Waits until `ready` holds (a flag the test sets further down); false when the test's patience
        // ran out or the test left first (the peer is being destroyed, as after a failed assertion).
        bool Await(const std::function<bool()> &ready);
        // Whether a wait of the script ended because the peer is being destroyed.
        bool ReleasedByEnd() const { return releasedByEnd_; }

    private:
        friend class FakeWsPeer;
        bool ReadBytes(char *buf, size_t size, std::chrono::milliseconds timeout);
        // Whether the peer is being destroyed; waits for up to `timeout` for that.
        bool Ended(std::chrono::milliseconds timeout);
        int fd_ = -1;
        int endFd_ = -1; // the peer's end, readable once it is being destroyed
        bool releasedByEnd_ = false;
        SSL *ssl_ = nullptr;
        std::string pending_;
    };

    using Answer = FakeWsAnswer;
    using Script = std::function<void(Conn &)>;

    FakeWsPeer() = default;
    FakeWsPeer(const FakeWsPeer &) = delete;
    FakeWsPeer &operator=(const FakeWsPeer &) = delete;
    ~FakeWsPeer();

    // Listens and serves one connection in the background. With `certPem`/`keyPem` files it speaks TLS.
    bool Start(Script script, Answer answer = {}, const std::string &certPem = {}, const std::string &keyPem = {});
    // Waits for the script to finish (and the connection to be released).
    void Join();

    int port() const { return port_; }
    std::string url(const std::string &path = "/devtools/browser/fake") const
    {
        return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
    }
    // The client's upgrade request, headers included; valid after Join().
    const std::string &request() const { return request_; }

private:
    void Serve(Script script, Answer answer);

    int listenFd_ = -1;
    int endFd_ = -1; // an eventfd, signalled by the destructor
    int port_ = 0;
    bool tls_ = false;
    SSL_CTX *ctx_ = nullptr;
    std::thread thread_;
    std::string request_;
};

// A peer script that reads whatever comes and never answers, not even the close frame, until `over`.
FakeWsPeer::Script SilentPeer(std::atomic<bool> &over);
