#pragma once

#include "archive/cipher/arc_exception.h"

#include <cstdint>
#include <memory>

// The zlib entry points of the archive's codec layer. No compressing code exists here: every entry point
// fails with its fixed message or error code. Kept in their own namespace so that they never meet the
// real zlib that other modules link.
namespace arc_zlib {

class EZlibError : public Exception
{
public:
    using Exception::Exception;
};
class ECompressionError : public EZlibError
{
public:
    using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError
{
public:
    using EZlibError::EZlibError;
};

// The layout of zlib's stream record.
struct TZStreamRec {
    const uint8_t *next_in;
    unsigned int avail_in;
    unsigned long total_in;
    uint8_t *next_out;
    unsigned int avail_out;
    unsigned long total_out;
    const char *msg;
    void *state;
    void *(*zalloc)(void *opaque, unsigned int items, unsigned int size);
    void (*zfree)(void *opaque, void *address);
    void *AppData;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};

constexpr int Z_STREAM_ERROR = -2;

void ZLIBCompressBuf(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf, int32_t &OutBytes,
                     int Mode);
void ZLIBDecompressBuf(const void *InBuf, int32_t InBytes, int32_t OutEstimate, std::unique_ptr<uint8_t[]> &OutBuf,
                       int32_t &OutBytes);
int CCheck(int code);
int DCheck(int code);

int deflateInit_(TZStreamRec &strm, int level, const char *version, int recsize);
int deflateInit2_(TZStreamRec &strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char *version, int recsize);
int deflate(TZStreamRec &strm, int flush);
int deflateEnd(TZStreamRec &strm);
int inflateInit_(TZStreamRec &strm, const char *version, int recsize);
int inflate(TZStreamRec &strm, int flush);
int inflateEnd(TZStreamRec &strm);
int inflateReset(TZStreamRec &strm);

// RFC 1950 Adler-32 continued from `adler` (a new checksum starts from 1).
uint32_t adler32(uint32_t adler, const void *data, uint32_t length);

} // namespace arc_zlib
