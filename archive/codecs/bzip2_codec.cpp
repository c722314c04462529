/*
 * Satisfies the bzip2 interface with entry points that throw instead of coding data. The buffer
 * functions throw before touching OutBuf or OutBytes, so the caller's values stay as they were.
 * Failures split by direction into two exception types, and a handler for EBZip2Error catches
 * both.
 */
#include "archive/codecs/bzip2_codec.h"

namespace arc_bzip2 {

namespace {
constexpr const char *kCompressionOff = "BZip2 compression is disabled in this Sparrowhill 12 compatibility build.";
constexpr const char *kDecompressionOff = "BZip2 decompression is disabled in this Sparrowhill 12 compatibility build.";
constexpr const char *kInvalidOperation = "Invalid stream operation";
} // namespace

void BZCompressBuf(const void *, int32_t, std::unique_ptr<uint8_t[]> &, int32_t &)
{
    throw EBZCompressionError("BZip2 compression is disabled in this Sparrowhill 12 compatibility build. Use "
                              "arcNone or restore rebuilt bzip2 object/library files.");
}

void BZDecompressBuf(const void *, int32_t, int32_t, std::unique_ptr<uint8_t[]> &, int32_t &)
{
    throw EBZDecompressionError("BZip2 decompression is disabled in this Sparrowhill 12 compatibility build. Use "
                                "arcNone or restore rebuilt bzip2 object/library files.");
}

TBZCompressionStream::TBZCompressionStream(TBlockSize100k, TStream &Dest) : TCustomBZip2Stream(Dest)
{
    // The base has already stored the address of Dest and is unwound here. No finished object ever
    // exists, so the overrides below mainly keep the class concrete.
    throw EBZCompressionError(kCompressionOff);
}
// Calls against the stream's direction, and seeks, report an invalid operation; only the matching
// direction reports the codec as off.
int64_t TBZCompressionStream::Read(void *, int64_t) { throw EBZCompressionError(kInvalidOperation); }
int64_t TBZCompressionStream::Write(const void *, int64_t) { throw EBZCompressionError(kCompressionOff); }
int64_t TBZCompressionStream::Seek(int64_t, TSeekOrigin) { throw EBZCompressionError(kInvalidOperation); }

TBZDecompressionStream::TBZDecompressionStream(TStream &Source) : TCustomBZip2Stream(Source)
{
    throw EBZDecompressionError(kDecompressionOff);
}
int64_t TBZDecompressionStream::Read(void *, int64_t) { throw EBZDecompressionError(kDecompressionOff); }
int64_t TBZDecompressionStream::Write(const void *, int64_t) { throw EBZDecompressionError(kInvalidOperation); }
int64_t TBZDecompressionStream::Seek(int64_t, TSeekOrigin) { throw EBZDecompressionError(kInvalidOperation); }

} // namespace arc_bzip2
