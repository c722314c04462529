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
    uint8_t rsv = 0; // the three reserved bits, as bits 2..0
    uint8_t opcode = 0;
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

inline bool IsWsControlOpcode(uint8_t opcode) { return (opcode & 0x8) != 0; }
