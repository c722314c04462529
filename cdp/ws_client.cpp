/*
 * Speaks the client side of WebSocket over a TCP or TLS stream: an HTTP upgrade first, then frames
 * in both directions. Connect hands out a client only once Handshake has succeeded, and frame
 * bytes that arrive behind the upgrade answer stay in received_ for the first receive.
 * TakeBuffered parses what is buffered and ReadMore fetches more; the frame state they share lets
 * a message resume where the last call stopped. Outgoing frames, including the pongs and close
 * frames the receiving side sends, go through SendFrame, which lets nothing follow a close frame.
 */
#include "cdp/ws_client.h"

#include "cdp/ws_frame.h"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr size_t kMaxResponseHead = 64 * 1024;
static_assert(kMaxResponseHead <= ReceiveBuffer::kCapacity, "the whole upgrade answer fits the receive buffer");
// Large frames are read straight into the message instead of through the receive buffer.
constexpr uint64_t kDirectReadThreshold = 64 * 1024;
// Caps one direct read whatever length the frame announces: with 10 MiB left, the message grows in
// at least three steps.
constexpr size_t kDirectReadChunk = 4 * 1024 * 1024;
// Bounds how long Fail, the answer to a peer's close and Shutdown wait on a peer that no longer
// reads; the connection ends whether or not the frame goes out.
constexpr std::chrono::milliseconds kCloseFrameTimeout{1000};

std::string Base64(const unsigned char *data, size_t size)
{
    // EVP_EncodeBlock writes four characters for every started group of three bytes and then a
    // NUL, which the resize cuts off: 16 bytes make 6 groups, so 24 characters in a buffer of 25.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The Sec-WebSocket-Accept value RFC 6455 expects for `key`: SHA-1 over the key's Base64 text, not
// its raw bytes, with the protocol's fixed GUID appended. The 20 digest bytes become 28
// characters.
std::string AcceptFor(const std::string &key)
{
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        return {};
    return Base64(digest, size);
}

std::string Lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F are where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

// True when the comma-separated header value lists `token` (case-insensitive).
bool HasToken(const std::string &value, const std::string &token)
{
    size_t start = 0;
    // Only the list is lowercased, so `token` must already be lowercase. In "keep-alive, Upgrade"
    // the first item ends at the comma at 10, and the next starts at 11 and becomes "upgrade". The
    // last item moves start to size + 1, which ends the loop.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        if (Lower(Trim(value.substr(start, comma - start))) == token)
            return true;
        start = comma + 1;
    }
    return false;
}

} // namespace

WsClient::WsClient(const ChannelOptions &options) : StreamChannel(options) {}

// Closing has to happen while this class is still whole: Close begins with Shutdown, and in the
// base destructor the override here would no longer be reached.
WsClient::~WsClient() { Close(); }

std::shared_ptr<WsClient> WsClient::Connect(const std::string &host, uint16_t port, const std::string &path,
                                            bool secure, const ChannelOptions &options, Failure *failure,
                                            std::string *error)
{
    // The constructor is private, so std::make_shared could not call it. After a failed handshake
    // this pointer is the sole owner, and returning destroys the client and closes its stream.
    std::shared_ptr<WsClient> client(new WsClient(options));
    Failure f = Failure::None;
    std::string e;
    if (!client->Handshake(host, port, path, secure, &f, &e)) {
        if (failure)
            *failure = f;
        if (error)
            *error = e;
        return nullptr;
    }
    if (failure)
        *failure = Failure::None;
    return client;
}

// `failure` names the phase under way: Handshake until the whole answer head is in, Upgrade while
// the head is judged, None only at the end, so an early return leaves it right. Both out pointers
// must be non-null; Connect passes its own locals and lets its caller omit either.
bool WsClient::Handshake(const std::string &host, uint16_t port, const std::string &path, bool secure, Failure *failure,
                         std::string *error)
{
    *failure = Failure::Handshake;
    // One deadline for all the steps, not one each: with 30 s, a connect and TLS that took 25 s
    // leave 5 s for the request and its answer.
    const ChannelDeadline deadline = DeadlineIn(options_.handshakeTimeout);
    if (!stream_.Connect(host, port, deadline, error))
        return false;
    if (secure && !stream_.StartTls(host, options_.caFile, deadline, error))
        return false;

    // A fresh 16-byte value for each connection, as RFC 6455 asks, ties the accept value checked
    // below to this request.
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        *error = "no random bytes for the handshake key";
        return false;
    }
    const std::string key = Base64(nonce, sizeof nonce);
    const bool defaultPort = port == (secure ? 443 : 80);
    // No Origin header: the browser refuses upgrades that carry one it does not allow.
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    // The port is named only when it is not the scheme's own: wss on 443 sends the bare host, ws
    // on 9222 sends the host followed by ":9222".
    request += "Host: " + host + (defaultPort ? "" : ":" + std::to_string(port)) + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "User-Agent: CdpClient/1.0\r\n";
    request += "\r\n";
    SocketStream::Io io = stream_.WriteAll(request.data(), request.size(), deadline);
    if (io != SocketStream::Io::Ok) {
        *error = "sending the upgrade request: " +
            (io == SocketStream::Io::TimedOut ? std::string("timed out") : stream_.lastError());
        return false;
    }

    size_t headEnd = std::string_view::npos;
    while (headEnd == std::string_view::npos) {
        if (received_.Held().size() >= kMaxResponseHead) {
            *error = "the upgrade answer has no end of headers";
            return false;
        }
        io = received_.Fill(stream_, deadline);
        if (io != SocketStream::Io::Ok) {
            *error = io == SocketStream::Io::TimedOut ? "no upgrade answer in time"
                : io == SocketStream::Io::Eof         ? "the server closed the connection before answering"
                                                      : "reading the upgrade answer: " + stream_.lastError();
            return false;
        }
        // Searched from the start each time, because the blank line may be split between two
        // fills.
        headEnd = received_.Held().find("\r\n\r\n");
    }
    // Copied out before Take gives up the bytes the view points at. Only the head and its
    // four-byte end are taken; anything behind them is already frame data for TakeBuffered.
    const std::string head(received_.Held().substr(0, headEnd));
    received_.Take(headEnd + 4);

    *failure = Failure::Upgrade;
    const size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 101 ..." the minor version is at index 7 and " 101" fills 8 to 11, hence the
    // minimum of 12 characters. Either minor version passes.
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12 || statusLine.compare(8, 4, " 101") != 0) {
        *error = "the server did not switch protocols: " + statusLine;
        return false;
    }
    std::string upgrade, connection, accept;
    bool extras = false;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // The head was cut before its closing blank line, so the last header has no line end of
        // its own.
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string value = Trim(line.substr(colon + 1));
        if (name == "upgrade")
            upgrade = value;
        else if (name == "connection")
            connection = value;
        else if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol")
            extras = true; // we offered none, so the server may choose none
    }
    // Upgrade must be exactly this one value, while Connection may list others beside it, such as
    // keep-alive.
    if (Lower(upgrade) != "websocket" || !HasToken(connection, "upgrade")) {
        *error = "the answer does not upgrade to websocket";
        return false;
    }
    // Compared case-sensitively, unlike the headers above, because case carries data in Base64.
    if (accept != AcceptFor(key)) {
        *error = "Sec-WebSocket-Accept does not match the key";
        return false;
    }
    if (extras) {
        *error = "the server chose an extension or subprotocol that was not offered";
        return false;
    }
    *failure = Failure::None;
    return true;
}

bool WsClient::SendFrame(WsOpcode opcode, std::string_view payload, ChannelDeadline deadline)
{
    // The lambda runs under the send lock, so testing and setting closeSent_ and filling the
    // buffer are one step to other senders. Returning false sends nothing.
    return Send(deadline, [&](std::string &bytes) {
        if (closeSent_) {
            SetError("the connection is closing");
            return false;
        }
        // RFC 6455 wants a new, unpredictable mask key for every frame.
        uint8_t key[4];
        if (RAND_bytes(key, sizeof key) != 1) {
            SetError("no random bytes for the frame mask");
            return false;
        }
        bytes.clear();
        AppendMaskedWsFrame(bytes, opcode, payload, key);
        if (opcode == WsOpcode::Close)
            closeSent_ = true; // nothing may follow it, even when it does not go out whole
        return true;
    });
}

// Refused once the connection was shut down or has ended. The close frames and pongs call
// SendFrame directly and so pass by this check, which would otherwise stop Shutdown's own close
// frame.
bool WsClient::SendText(std::string_view utf8)
{
    if (!CanSend())
        return false;
    return SendFrame(WsOpcode::Text, utf8, DeadlineIn(options_.sendTimeout));
}

// Ends the connection over a frame we do not accept. The status goes out high byte first, 1002 as
// 0x03 0xEA. EndReceiving comes last so that `reason` replaces any error the close frame's send
// has left.
WsClient::Recv WsClient::Fail(const std::string &reason, uint16_t closeStatus)
{
    inMessage_ = false;
    const char status[2] = {static_cast<char>(closeStatus >> 8), static_cast<char>(closeStatus & 0xFF)};
    SendFrame(WsOpcode::Close, std::string_view(status, 2), DeadlineIn(kCloseFrameTimeout));
    return EndReceiving(reason);
}

// Works through frames until a message or the end is reached. A false return keeps the frame state
// for the next call: with 300 bytes held of a 1000-byte payload, it takes 300, leaves frameLeft_
// at 700 and returns.
bool WsClient::TakeBuffered(std::string *message, Recv *result)
{
    for (;;) {
        if (!inFrame_) {
            const std::string_view held = received_.Held();
            // Nothing is taken from the buffer before the header is accepted, so a header split
            // between reads is decoded again from its first byte.
            const WsFrameCheck check = CheckServerFrame(reinterpret_cast<const uint8_t *>(held.data()), held.size(),
                                                        {inMessage_, partial().size(), options_.maxMessageBytes});
            if (check.verdict == WsFrameVerdict::NeedMore)
                return false;
            if (check.verdict != WsFrameVerdict::Accept) {
                *result = Fail(WsFrameFault(check, options_.maxMessageBytes), WsFrameCloseStatus(check.verdict));
                return true;
            }
            const WsFrameHeader &h = check.header;
            // Control frames leave inMessage_ and the partial message alone, since they may arrive
            // between two fragments.
            if (!IsWsControlOpcode(h.opcode)) {
                if (h.opcode != WsOpcode::Continuation) {
                    inMessage_ = true;
                    BeginMessage();
                }
                // The message grows as its bytes arrive: a frame's announced length is the peer's word only.
            }
            received_.Take(h.headerLength);
            inFrame_ = true;
            frameOpcode_ = h.opcode;
            frameFin_ = h.fin;
            frameLeft_ = h.payloadLength;
            control_.clear();
        }

        // Held is asked again because the header has just been taken. An empty payload takes 0
        // bytes and completes at once. The same happens after ReadMore has read the rest of a
        // frame: the append is then empty, but it still checks the size limit for those bytes.
        const std::string_view held = received_.Held();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(held.size(), frameLeft_));
        const bool control = IsWsControlOpcode(frameOpcode_);
        if (control)
            control_.append(held.data(), take);
        else
            AppendToMessage(held.substr(0, take));
        received_.Take(take);
        frameLeft_ -= take;
        if (frameLeft_ > 0)
            return false;
        inFrame_ = false;

        switch (frameOpcode_) {
        case WsOpcode::Ping: // answered at once, even between the fragments of a message
            // The pong returns the ping's payload, as RFC 6455 requires.
            SendFrame(WsOpcode::Pong, control_, DeadlineIn(options_.sendTimeout));
            continue;
        case WsOpcode::Pong:
            continue;
        case WsOpcode::Close: {
            int status = 0;
            // The status is big-endian: 0x03 0xE8 is 1000. A shorter body leaves it 0, and the
            // error text then names none.
            if (control_.size() >= 2)
                status = (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
            const bool midMessage = inMessage_;
            inMessage_ = false;
            // Echoes the peer's status. If our close frame already went, SendFrame refuses and
            // sets its own error, which EndReceiving then replaces.
            SendFrame(WsOpcode::Close, std::string_view(control_.data(), std::min<size_t>(2, control_.size())),
                      DeadlineIn(kCloseFrameTimeout));
            *result = EndReceiving(std::string("the peer closed the connection") +
                                   (midMessage ? " before the last fragment" : "") +
                                   (status ? " (status " + std::to_string(status) + ")" : ""));
            return true;
        }
        default:
            // More fragments follow; inMessage_ stays set so that the next header is judged as
            // part of this message.
            if (!frameFin_)
                continue;
            inMessage_ = false;
            if (dropping()) {
                *result = FinishDropping(message);
                return true;
            }
            TakeMessage(message);
            *result = Recv::Message;
            return true;
        }
    }
}

SocketStream::Io WsClient::ReadMore(ChannelDeadline deadline)
{
    // A direct read needs an empty receive buffer, or later bytes would land ahead of earlier
    // ones. Control payloads belong in control_, and a dropped message is not held at all, so both
    // take the buffered way.
    if (!inFrame_ || IsWsControlOpcode(frameOpcode_) || dropping() || !received_.Empty() ||
        frameLeft_ < kDirectReadThreshold)
        return StreamChannel::ReadMore(deadline);
    // The rest of a large frame goes straight into the message.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(frameLeft_, kDirectReadChunk));
    size_t got = 0;
    const SocketStream::Io io = ReadOntoMessage(chunk, &got, deadline);
    // Subtracted whatever `io` says, to keep frameLeft_ in step with the bytes the message gained.
    // At 0, TakeBuffered finishes the frame.
    frameLeft_ -= got;
    return io;
}

std::string WsClient::EndOfStreamText() const
{
    // inFrame_ catches a frame cut short, control frames included; inMessage_ catches an end
    // between two fragments.
    return inMessage_ || inFrame_ ? "the connection ended inside a message" : "the connection ended";
}

void WsClient::Shutdown(uint16_t status)
{
    // Set before the interrupt, so that a thread it releases already finds the flag. Only the
    // first call sends a close frame; later ones just interrupt again.
    const bool first = !shutdown_.exchange(true);
    // Released first, so that neither a blocked receive nor a stuck send holds us up.
    stream_.Interrupt();
    if (first) {
        const char bytes[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
        SendFrame(WsOpcode::Close, std::string_view(bytes, 2), DeadlineIn(kCloseFrameTimeout));
    }
}
