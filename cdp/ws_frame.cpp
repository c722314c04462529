/*
 * Encodes and decodes RFC 6455 frames and decides whether a server's frame is acceptable. For
 * receiving, CheckServerFrame decodes a header and has Judge weigh it against the state of the
 * current message; the verdict then yields a close status and an error text. For sending,
 * AppendMaskedWsFrame builds header, key and payload in one buffer and masks the copy. Nothing is
 * remembered between calls, so the caller carries the message state.
 */
#include "cdp/ws_frame.h"

#include <cstring>

bool DecodeWsFrameHeader(const uint8_t *data, size_t size, WsFrameHeader *header)
{
    if (size < 2)
        return false;
    // Filled locally and copied out at the end, so `*header` is untouched when more bytes are
    // needed.
    WsFrameHeader h;
    h.fin = (data[0] & 0x80) != 0;
    h.rsv = static_cast<uint8_t>((data[0] >> 4) & 0x7);
    h.opcode = static_cast<WsOpcode>(data[0] & 0x0F);
    h.masked = (data[1] & 0x80) != 0;
    const uint8_t len7 = data[1] & 0x7F;
    size_t pos = 2;
    // 126 and 127 are markers, not lengths: a big-endian length of 2 or 8 bytes follows. 0x81 0x7E
    // 0x01 0x00 is a final text frame of 256 bytes with a 4-byte header.
    if (len7 == 126) {
        if (size < pos + 2)
            return false;
        h.payloadLength = (uint64_t{data[2]} << 8) | data[3];
        pos += 2;
    } else if (len7 == 127) {
        if (size < pos + 8)
            return false;
        for (int i = 0; i < 8; ++i)
            h.payloadLength = (h.payloadLength << 8) | data[pos + static_cast<size_t>(i)];
        pos += 8;
    } else {
        h.payloadLength = len7;
    }
    if (h.masked) {
        if (size < pos + 4)
            return false;
        std::memcpy(&h.maskKey, data + pos, 4);
        pos += 4;
    }
    h.headerLength = pos;
    *header = h;
    return true;
}

void ApplyWsMask(uint8_t *data, size_t size, const uint8_t maskKey[4], size_t phase)
{
    // The key is laid out twice to mask eight bytes at a time. With phase 1, key A B C D becomes B
    // C D A B C D A. Data and key are both loaded with memcpy, so neither alignment nor byte order
    // matters.
    uint8_t key[8];
    for (size_t i = 0; i < 8; ++i)
        key[i] = maskKey[(i + phase) & 3];
    uint64_t key64;
    std::memcpy(&key64, key, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= key64;
        std::memcpy(data + i, &chunk, 8);
    }
    // i is a multiple of 8 here, so the key continues in step: of 13 bytes, one word covers 8 and
    // key[0] to key[4] the rest.
    for (; i < size; ++i)
        data[i] ^= key[i & 7];
}

void AppendMaskedWsFrame(std::string &out, WsOpcode opcode, std::string_view payload, const uint8_t maskKey[4])
{
    // The longest header: 2 bytes, an 8-byte length and the 4-byte key.
    uint8_t header[14];
    size_t n = 0;
    header[n++] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
    const uint64_t len = payload.size();
    // The shortest form that fits. A 200-byte text starts 0x81 0xFE 0x00 0xC8, and with the key
    // its header is 8 bytes.
    if (len < 126) {
        header[n++] = static_cast<uint8_t>(0x80 | len);
    } else if (len <= 0xFFFF) {
        header[n++] = 0x80 | 126;
        header[n++] = static_cast<uint8_t>(len >> 8);
        header[n++] = static_cast<uint8_t>(len);
    } else {
        header[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[n++] = static_cast<uint8_t>(len >> shift);
    }
    std::memcpy(header + n, maskKey, 4);
    n += 4;
    // The frame goes behind what `out` already holds. `payload` must not point into `out`, as the
    // resize may move its storage.
    const size_t start = out.size();
    out.resize(start + n + payload.size());
    auto *dst = reinterpret_cast<uint8_t *>(out.data() + start);
    std::memcpy(dst, header, n);
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!payload.empty()) {
        std::memcpy(dst + n, payload.data(), payload.size());
        ApplyWsMask(dst + n, payload.size(), maskKey);
    }
}

namespace {

bool IsNamedOpcode(WsOpcode opcode)
{
    // The opcode is cast from four raw bits, so it can hold values no case names; those fall
    // through to false.
    switch (opcode) {
    case WsOpcode::Continuation:
    case WsOpcode::Text:
    case WsOpcode::Binary:
    case WsOpcode::Close:
    case WsOpcode::Ping:
    case WsOpcode::Pong:
        return true;
    }
    return false;
}

WsFrameVerdict Judge(const WsFrameHeader &h, const WsMessageState &state)
{
    if (h.rsv != 0)
        return WsFrameVerdict::ReservedBits;
    if (h.masked)
        return WsFrameVerdict::Masked;
    if (!IsNamedOpcode(h.opcode))
        return WsFrameVerdict::UnknownOpcode;
    // Settled before the message checks, because a control frame is allowed inside an open
    // message.
    if (IsWsControlOpcode(h.opcode))
        return !h.fin || h.payloadLength > 125 ? WsFrameVerdict::BadControlFrame : WsFrameVerdict::Accept;
    const bool continuation = h.opcode == WsOpcode::Continuation;
    if (continuation && !state.inMessage)
        return WsFrameVerdict::ContinuationWithoutMessage;
    if (!continuation && state.inMessage)
        return WsFrameVerdict::MessageInsideMessage;
    const uint64_t held = continuation ? state.held : 0;
    // Written as a subtraction because held + payloadLength could wrap with a huge announced
    // length; the first test keeps the subtraction from wrapping. With a limit of 512 and 400
    // held, 112 more bytes pass and 113 do not.
    if (held > state.maxMessageBytes || h.payloadLength > state.maxMessageBytes - held)
        return WsFrameVerdict::MessageTooLong;
    return WsFrameVerdict::Accept;
}

} // namespace

WsFrameCheck CheckServerFrame(const uint8_t *data, size_t size, const WsMessageState &state)
{
    WsFrameCheck check;
    // An incomplete header returns the default verdict, NeedMore.
    if (!DecodeWsFrameHeader(data, size, &check.header))
        return check;
    check.verdict = Judge(check.header, state);
    return check;
}

uint16_t WsFrameCloseStatus(WsFrameVerdict verdict)
{
    switch (verdict) {
    case WsFrameVerdict::NeedMore:
    case WsFrameVerdict::Accept:
        return 0;
    case WsFrameVerdict::MessageTooLong:
        return 1009;
    default:
        return 1002;
    }
}

std::string WsFrameFault(const WsFrameCheck &check, uint64_t maxMessageBytes)
{
    switch (check.verdict) {
    case WsFrameVerdict::NeedMore:
    case WsFrameVerdict::Accept:
        return {};
    case WsFrameVerdict::ReservedBits:
        return "frame with reserved bits set";
    case WsFrameVerdict::Masked:
        return "masked frame from the server";
    case WsFrameVerdict::UnknownOpcode:
        return "unknown opcode " + std::to_string(static_cast<unsigned>(check.header.opcode));
    case WsFrameVerdict::BadControlFrame:
        return "fragmented or oversized control frame";
    case WsFrameVerdict::ContinuationWithoutMessage:
        return "continuation frame without a message";
    case WsFrameVerdict::MessageInsideMessage:
        return "new message inside a fragmented one";
    case WsFrameVerdict::MessageTooLong:
        return "message exceeds " + std::to_string(maxMessageBytes) + " bytes";
    }
    return {};
}
