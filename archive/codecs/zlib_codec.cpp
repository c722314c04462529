/*
 * Stands in for zlib with the same call shapes: buffer functions throw, stream functions return
 * codes, and CCheck and DCheck turn negative codes into exceptions. For example, deflate gives -2,
 * which CCheck converts to ECompressionError. Only adler32 does real work.
 */
#include "archive/codecs/zlib_codec.h"

namespace arc_zlib {

void ZLIBCompressBuf(const void *, int32_t, std::unique_ptr<uint8_t[]> &, int32_t &, int)
{
    throw ECompressionError("ZLib compression is disabled in this Sparrowhill 12 compatibility build. Use arcNone "
                            "or restore rebuilt zlib object/library files.");
}

void ZLIBDecompressBuf(const void *, int32_t, int32_t, std::unique_ptr<uint8_t[]> &, int32_t &)
{
    throw EDecompressionError("ZLib decompression is disabled in this Sparrowhill 12 compatibility build. Use "
                              "arcNone or restore rebuilt zlib object/library files.");
}

int CCheck(int code)
{
    if (code < 0) {
        throw ECompressionError("ZLib compression is disabled in this Sparrowhill 12 compatibility build.");
    }
    return code;
}

int DCheck(int code)
{
    if (code < 0) {
        throw EDecompressionError("ZLib decompression is disabled in this Sparrowhill 12 compatibility build.");
    }
    return code;
}

int deflateInit_(TZStreamRec &, int, const char *, int) { return Z_STREAM_ERROR; }
int deflateInit2_(TZStreamRec &, int, int, int, int, int, const char *, int) { return Z_STREAM_ERROR; }
int deflate(TZStreamRec &, int) { return Z_STREAM_ERROR; }
// Ending a stream reports success, so cleanup passed through CCheck does not throw.
int deflateEnd(TZStreamRec &) { return 0; }
int inflateInit_(TZStreamRec &, const char *, int) { return Z_STREAM_ERROR; }
int inflate(TZStreamRec &, int) { return Z_STREAM_ERROR; }
int inflateEnd(TZStreamRec &) { return 0; }
int inflateReset(TZStreamRec &) { return Z_STREAM_ERROR; }

// Keeps two running sums, packed as b in the high and a in the low 16 bits. Starting from 1, the
// single byte 97 gives a = 98 and b = 98, so 0x00620062. Passing a result back in continues the
// checksum across pieces; zero length returns adler unchanged.
uint32_t adler32(uint32_t adler, const void *data, uint32_t length)
{
    constexpr uint32_t kBase = 65521;
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < length; ++i) {
        // Reducing at every byte keeps both sums below kBase, so the additions cannot overflow 32
        // bits.
        a = (a + bytes[i]) % kBase;
        b = (b + a) % kBase;
    }
    return (b << 16) | a;
}

} // namespace arc_zlib
