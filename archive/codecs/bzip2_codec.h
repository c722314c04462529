#pragma once

#include "archive/cipher/arc_exception.h"
#include "archive/cipher/arc_stream.h"

#include <cstdint>
#include <functional>
#include <memory>

// The bzip2 entry points of the archive's codec layer. No compressing code exists here: the buffer
// functions and both stream classes fail with their fixed messages (the streams already in their
// constructors). Kept in their own namespace, apart from any real bzip2.
namespace arc_bzip2 {

class EBZip2Error : public Exception
{
public:
    using Exception::Exception;
};
class EBZCompressionError : public EBZip2Error
{
public:
    using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error
{
public:
    using EBZip2Error::EBZip2Error;
};

enum class TBlockSize100k : uint8_t { bs1, bs2, bs3, bs4, bs5, bs6, bs7, bs8, bs9 };

void BZCompressBuf(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf, int32_t &OutBytes);
void BZDecompressBuf(const void *InBuf, int32_t InBytes, int32_t OutEstimate, std::unique_ptr<uint8_t[]> &OutBuf,
                     int32_t &OutBytes);

class TCustomBZip2Stream : public TStream
{
public:
    std::function<void(TCustomBZip2Stream &Sender)> OnProgress;

    void SetSize(int64_t) override {}

protected:
    explicit TCustomBZip2Stream(TStream &Strm) : FStrm(&Strm) {}
    void Progress()
    {
        if (OnProgress) {
            OnProgress(*this);
        }
    }
    TStream *FStrm;
};

class TBZCompressionStream : public TCustomBZip2Stream
{
public:
    TBZCompressionStream(TBlockSize100k BlockSize100k, TStream &Dest);
    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    double CompressionRate() const { return 0; }
};

class TBZDecompressionStream : public TCustomBZip2Stream
{
public:
    explicit TBZDecompressionStream(TStream &Source);
    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
};

} // namespace arc_bzip2
