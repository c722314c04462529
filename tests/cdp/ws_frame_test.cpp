// The judgement of a server frame's header, row by row: every fault the client ends the connection for,
// with its close status and the text its last error gives, and the frames it takes. The frame reader's
// behaviour on a live connection (pings between fragments, close handshakes, the size limit while bytes
// arrive) is ws_transport_test.cpp's.
#include "cdp/ws_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Raw header bytes go through CheckServerFrame together with the message state they meet, and each
// row fixes the verdict, the close status and the fault text that follow from it. Header builds
// the complete headers from a first byte and an announced length, while the cut ones are spelled
// out byte by byte; no row carries a payload. Op and Fin make that first byte from an opcode,
// without and with the final bit. All rows but the last use one of two shared states, between
// messages or inside one, and no row depends on another.
constexpr uint8_t kFin = 0x80;

// A header the server could send: FIN and opcode, then the length (7-bit, or 126/127 with 2/8 bytes).
std::vector<uint8_t> Header(int first, uint64_t length, bool masked = false)
{
    // The flags arrive as an int because | promotes its operands, and the braces would refuse to
    // narrow it without the cast.
    std::vector<uint8_t> out{static_cast<uint8_t>(first)};
    // The mask bit shares a byte with the 7-bit length, so it has to be joined to whichever length
    // form follows.
    const uint8_t mask = masked ? 0x80 : 0;
    if (length < 126) {
        out.push_back(static_cast<uint8_t>(mask | length));
    } else if (length <= 0xFFFF) {
        // 126 announces two length bytes, high byte first: 1000 is 0x03E8 and goes out as 126,
        // 0x03, 0xE8.
        out.push_back(mask | 126);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(mask | 127);
        // Eight bytes, highest first; for 2 to the 63 the first is 0x80 and the other seven are 0.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(length >> shift));
    }
    // The key belongs to the header, so the masked row is 2 + 4 = 6 bytes long.
    if (masked)
        out.insert(out.end(), {1, 2, 3, 4});
    return out;
}

uint8_t Op(WsOpcode opcode) { return static_cast<uint8_t>(opcode); }
uint8_t Fin(WsOpcode opcode) { return static_cast<uint8_t>(kFin | Op(opcode)); }

} // namespace

TEST(WsFrame, ServerFrameVerdicts)
{
    constexpr uint64_t kMax = 1000;
    const WsMessageState idle{false, 0, kMax};
    // 600 held of 1000 leaves room for 400, which is why a continuation of 400 bytes passes and
    // one of 401 does not.
    const WsMessageState open{true, 600, kMax}; // a fragmented message with 600 bytes so far
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        WsMessageState state;
        WsFrameVerdict want;
        uint16_t status;
        std::string text;
    };
    // Status 0 and an empty text go with both NeedMore and Accept. Framing faults close with 1002
    // and size faults with 1009.
    const Case kCases[] = {
        {"empty_input", {}, idle, WsFrameVerdict::NeedMore, 0, ""},
        {"first_byte_only", {Fin(WsOpcode::Text)}, idle, WsFrameVerdict::NeedMore, 0, ""},
        {"16_bit_length_cut", {Fin(WsOpcode::Text), 126, 0x01}, idle, WsFrameVerdict::NeedMore, 0, ""},
        {"64_bit_length_cut", {Fin(WsOpcode::Text), 127, 0, 0, 0}, idle, WsFrameVerdict::NeedMore, 0, ""},
        {"whole_text", Header(Fin(WsOpcode::Text), 5), idle, WsFrameVerdict::Accept, 0, ""},
        {"binary", Header(Fin(WsOpcode::Binary), 5), idle, WsFrameVerdict::Accept, 0, ""},
        {"first_fragment", Header(Op(WsOpcode::Text), 5), idle, WsFrameVerdict::Accept, 0, ""},
        {"continuation_in_message", Header(Fin(WsOpcode::Continuation), 400), open, WsFrameVerdict::Accept, 0, ""},
        {"ping_between_fragments", Header(Fin(WsOpcode::Ping), 4), open, WsFrameVerdict::Accept, 0, ""},
        {"pong", Header(Fin(WsOpcode::Pong), 0), idle, WsFrameVerdict::Accept, 0, ""},
        {"close_with_status", Header(Fin(WsOpcode::Close), 2), idle, WsFrameVerdict::Accept, 0, ""},
        {"control_of_125_bytes", Header(Fin(WsOpcode::Ping), 125), idle, WsFrameVerdict::Accept, 0, ""},
        {"text_at_the_limit", Header(Fin(WsOpcode::Text), kMax), idle, WsFrameVerdict::Accept, 0, ""},
        {"reserved_bit", Header(kFin | 0x40 | Op(WsOpcode::Text), 5), idle, WsFrameVerdict::ReservedBits, 1002,
         "frame with reserved bits set"},
        {"masked_by_the_server", Header(Fin(WsOpcode::Text), 5, true), idle, WsFrameVerdict::Masked, 1002,
         "masked frame from the server"},
        {"unknown_data_opcode", Header(kFin | 0x3, 5), idle, WsFrameVerdict::UnknownOpcode, 1002, "unknown opcode 3"},
        {"unknown_control_opcode", Header(kFin | 0xB, 0), idle, WsFrameVerdict::UnknownOpcode, 1002,
         "unknown opcode 11"},
        {"fragmented_ping", Header(Op(WsOpcode::Ping), 4), idle, WsFrameVerdict::BadControlFrame, 1002,
         "fragmented or oversized control frame"},
        {"close_of_126_bytes", Header(Fin(WsOpcode::Close), 126), idle, WsFrameVerdict::BadControlFrame, 1002,
         "fragmented or oversized control frame"},
        {"continuation_without_message", Header(Fin(WsOpcode::Continuation), 5), idle,
         WsFrameVerdict::ContinuationWithoutMessage, 1002, "continuation frame without a message"},
        {"text_inside_fragmented_message", Header(Fin(WsOpcode::Text), 5), open, WsFrameVerdict::MessageInsideMessage,
         1002, "new message inside a fragmented one"},
        {"text_past_the_limit", Header(Fin(WsOpcode::Text), kMax + 1), idle, WsFrameVerdict::MessageTooLong, 1009,
         "message exceeds 1000 bytes"},
        {"continuation_past_the_limit", Header(Fin(WsOpcode::Continuation), 401), open, WsFrameVerdict::MessageTooLong,
         1009, "message exceeds 1000 bytes"},
        {"announced_2_to_the_63", Header(Fin(WsOpcode::Text), uint64_t{1} << 63), idle, WsFrameVerdict::MessageTooLong,
         1009, "message exceeds 1000 bytes"},
        // The judgement reads the header alone: a new message does not count what an old one held.
        {"new_message_ignores_what_was_held",
         Header(Fin(WsOpcode::Text), kMax),
         {false, 900, kMax},
         WsFrameVerdict::Accept,
         0,
         ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const WsFrameCheck check = CheckServerFrame(c.bytes.data(), c.bytes.size(), c.state);
        EXPECT_EQ(check.verdict, c.want);
        EXPECT_EQ(WsFrameCloseStatus(check.verdict), c.status);
        // The text quotes the limit and the opcode, so it needs kMax and the whole check: 0xB must
        // read as 11.
        EXPECT_EQ(WsFrameFault(check, kMax), c.text);
        // With no payload in the rows, the header length must equal the input's size, for refused
        // frames too. A cut header has no final length to compare.
        if (check.verdict != WsFrameVerdict::NeedMore) {
            EXPECT_EQ(check.header.headerLength, c.bytes.size());
        }
    }
}
