#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// RFC 6455 framing as a client speaks it: frames we send are masked, frames we receive must not be.
// Stateless; any thread.

enum class WsOpcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

struct WsFrameHeader {
    bool fin = false;
    uint8_t rsv = 0;                          // the three reserved bits, as bits 2..0
    WsOpcode opcode = WsOpcode::Continuation; // any of the 16 values, named or not
    bool masked = false;
    uint32_t maskKey = 0; // in wire order when read as bytes
    uint64_t payloadLength = 0;
    size_t headerLength = 0;
};

// Decodes the header at the start of `data`. Returns false when more bytes are needed.
bool DecodeWsFrameHeader(const uint8_t *data, size_t size, WsFrameHeader *header);

// Appends one whole masked client frame (FIN set) to `out`.
void AppendMaskedWsFrame(std::string &out, WsOpcode opcode, std::string_view payload, const uint8_t maskKey[4]);

// XORs `size` bytes with the 4-byte key, the key cycling from offset `phase`.
void ApplyWsMask(uint8_t *data, size_t size, const uint8_t maskKey[4], size_t phase = 0);

inline bool IsWsControlOpcode(WsOpcode opcode) { return (static_cast<uint8_t>(opcode) & 0x8) != 0; }

// What a client makes of the header of a frame from the server. Every verdict but NeedMore and Accept
// ends the connection with the close status WsFrameCloseStatus gives.
enum class WsFrameVerdict : uint8_t {
    NeedMore,                   // the header is not whole yet
    Accept,                     // read the payload
    ReservedBits,               // no extension was agreed, so no reserved bit may be set
    Masked,                     // a server never masks
    UnknownOpcode,              // none of the six opcodes
    BadControlFrame,            // a control frame fragmented, or with more than 125 bytes
    ContinuationWithoutMessage, // a continuation while no fragmented message is open
    MessageInsideMessage,       // a new message while a fragmented one is open
    MessageTooLong,             // the message would pass the receiver's size limit
};

// Where the message being received stands when a frame header arrives.
struct WsMessageState {
    bool inMessage = false;       // a fragmented message has begun and not ended
    uint64_t held = 0;            // its bytes received so far
    uint64_t maxMessageBytes = 0; // the longest message taken
};

struct WsFrameCheck {
    WsFrameVerdict verdict = WsFrameVerdict::NeedMore;
    WsFrameHeader header; // decoded whenever the verdict is not NeedMore
};

// Decodes the header at the start of `data` and judges it. Pure; any thread.
WsFrameCheck CheckServerFrame(const uint8_t *data, size_t size, const WsMessageState &state);

// The close status a verdict ends the connection with: 1009 for MessageTooLong, 1002 for the other
// faults, 0 for NeedMore and Accept.
uint16_t WsFrameCloseStatus(WsFrameVerdict verdict);

// Why the connection ends, as the connection's last error tells it; empty for NeedMore and Accept.
std::string WsFrameFault(const WsFrameCheck &check, uint64_t maxMessageBytes);
