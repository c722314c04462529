/*
 * Declares a stream that puts block storage on top of a TArcUserFileStream, which it owns through
 * FFile and which holds the real archive handle. Questions about the handle, the archive and
 * encryption are passed down to FFile, while the file name, the level and the block header are
 * kept here. The level tells the storage form: arcNone stands for a plain file, another value for
 * a file in blocks.
 */
#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/codecs/compression_levels.h"
#include "archive/filesystem/archive_files.h"
#include "archive/pages/engine_arrays.h"
#include "archive/streams/arc_user_file_stream.h"
#include "archive/streams/block_format.h"
#include "archive/streams/stream_shared.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A stored file plain or in the block format (block_format.h) over one archive handle: plain files pass
// straight through, files in blocks are read, written and resized block by block. The archive must
// outlive the stream; one thread at a time, like the archive.
class TArcAdvancedFileStream : public TArcStoredFileStream
{
public:
    TArcAdvancedFileStream(ArchiveFiles *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                           const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer,
                           TArcCompressionLevel compressLevel);
    ~TArcAdvancedFileStream() override;
    // See TArcUserFileStream::Close.
    void Close() { FFile->Close(); }

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream &Stream) override;
    void LoadFromStream(TStream &Stream) override;

    // Not const: CalculateRate runs on each call, before FCompressionRate is read, so callers need
    // not know when the field was last set.
    double CompressionRate()
    {
        CalculateRate();
        return FCompressionRate;
    }
    TArcCompressionLevel CompressionLevel() const { return FCompressionLevel; }
    // The size of the stored file under this stream, taken from FFile, not the size a reader sees
    // when the file is in blocks.
    int32_t PackedSize() const { return static_cast<int32_t>(FFile->GetSize()); }
    int32_t Handle() const override { return FFile->Handle(); }
    ArchiveFiles *ArcHandle() const override { return FFile->ArcHandle(); }
    const std::u16string &FileName() const override { return FFileName; }
    bool Encrypted() const override { return FFile->Encrypted(); }
    bool Blocked() const { return FCompressionLevel != arcNone; }

protected:
    void InternalCreate(bool creating);
    void LoadHeaders();
    void SaveHeader();
    std::vector<uint8_t> LoadBlock(int32_t i);
    std::unique_ptr<uint8_t[]> PrepareBufferForWriting(const uint8_t *buffer, int32_t n, TArcHeader &header);
    void CalculateRate();
    void DoOnProgress(double PercentDone);
    WholeCopyProgress PieceProgress();

private:
    // Comes from FHeader, not from FBlockSize, which is a separate value that starts as
    // kArcCopyPiece.
    int32_t BlockSize() const { return FHeader.BlockSize; }
    uint32_t LastTrueSize() const;

    int32_t FBlockSize = kArcCopyPiece;
    long double FProgress = 0;
    long double FProgressMax = 0;
    TArcHeadersArray headers;
    int64_t FTrueSize = 0;
    int64_t FPackedSize = 0;
    int32_t FCurrentHeader = 0;
    int64_t FCurrentPos = 0;
    TArcCompressionLevel FCompressionLevel = arcNone;
    double FCompressionRate = 0;
    bool FNoProgress = false;
    bool FWritable = false;
    std::u16string FFileName;
    // Sole owner of the open handle. Members are destroyed after the destructor's body has run, so
    // the body can still use FFile, whose own destructor then ends the handle.
    std::unique_ptr<TArcUserFileStream> FFile;
    TArcFileStreamHeader FHeader{};
};
