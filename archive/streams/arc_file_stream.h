#pragma once

#include "archive/codecs/compression_levels.h"
#include "archive/pages/engine_arrays.h"
#include "archive/filesystem/archive_file_system.h"
#include "archive/cipher/arc_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Streams over stored files of an archive. TArcUserFileStream is one archive handle; TArcAdvancedFileStream
// stores a file plain or in the block format (233-byte header, then blocks of a 16-byte header and their
// encoded bytes); TArcFileStream adds a read-only guard and re-stores a file under another password or
// level. The archive must outlive its streams; one thread at a time, like the archive.

constexpr int32_t kArcStreamHeaderSize = 233;
constexpr int32_t kArcCopyPiece = 1048576;

#pragma pack(push, 1)
struct TArcFileStreamHeader {
    uint8_t signature[8];
    int32_t BlockSize;
    uint32_t Crc32;
    int32_t NumBlocks;
    float version;
    uint8_t compressionLevel;
    uint8_t CrcMode;
    uint8_t EncMethod;
    int32_t CustomHeaderSize;
    uint8_t reserved[2];
    uint8_t controlBlock[200];
};
#pragma pack(pop)
static_assert(sizeof(TArcFileStreamHeader) == kArcStreamHeaderSize);

extern const uint8_t kArcStreamSignature[8];

class TArcUserFileStream : public TStream
{
public:
    // Raises "TArcUserFileStream.Create - unable to open file" with the quoted name when FileOpen fails.
    TArcUserFileStream(TArchiveFileSystem *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                       const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer);
    ~TArcUserFileStream() override;

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream &Stream);
    void LoadFromStream(TStream &Stream);
    void SaveToFile(const std::string &FileName);
    void LoadFromFile(const std::string &FileName);

    TArcNoCancelProgressEvent OnProgress;
    TArchiveFileSystem *ArcHandle() const { return FArcHandle; }
    const std::u16string &FileName() const { return FFileName; }
    bool Encrypted() const { return FArcHandle->IsFileEncrypted(FFileName); }
    int32_t Handle() const { return FHandle; }

private:
    void DoOnProgress(double PercentDone);

    TArchiveFileSystem *FArcHandle;
    std::u16string FFileName;
    int32_t FHandle = -1;
    int FExceptionsAtStart; // a stream ended by an exception drops a file it was creating
};

class TArcAdvancedFileStream : public TStream
{
public:
    TArcAdvancedFileStream(TArchiveFileSystem *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                           const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer,
                           TArcCompressionLevel compressLevel);
    ~TArcAdvancedFileStream() override;

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream &Stream);
    void LoadFromStream(TStream &Stream);
    void SaveToFile(const std::string &FileName);
    void LoadFromFile(const std::string &FileName);

    TArcNoCancelProgressEvent OnProgress;
    double CompressionRate()
    {
        CalculateRate();
        return FCompressionRate;
    }
    TArcCompressionLevel CompressionLevel() const { return FCompressionLevel; }
    int32_t PackedSize() const { return static_cast<int32_t>(FFile->GetSize()); }
    int32_t Handle() const { return FFile->Handle(); }
    TArchiveFileSystem *ArcHandle() const { return FFile->ArcHandle(); }
    const std::u16string &FileName() const { return FFileName; }
    bool Encrypted() const { return FFile->Encrypted(); }
    bool Blocked() const { return FCompressionLevel != arcNone; }

protected:
    void InternalCreate(bool creating);
    void LoadHeaders();
    void SaveHeader();
    std::vector<uint8_t> LoadBlock(int32_t i);
    std::unique_ptr<uint8_t[]> PrepareBufferForWriting(const uint8_t *buffer, int32_t n, TArcHeader &header);
    void CalculateRate();
    void DoOnProgress(double PercentDone);

private:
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
    std::unique_ptr<TArcUserFileStream> FFile;
    TArcFileStreamHeader FHeader{};
};

class TArcFileStream : public TStream
{
public:
    TArcFileStream(TArchiveFileSystem *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                   const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer,
                   TArcCompressionLevel compressLevel);
    ~TArcFileStream() override;

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream &Stream);
    void LoadFromStream(TStream &Stream);
    void SaveToFile(const std::string &FileName);
    void LoadFromFile(const std::string &FileName);
    void ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                          const std::u16string &newAnswer);
    void SetCompressionLevel(TArcCompressionLevel Value);

    TArcNoCancelProgressEvent OnProgress;
    double CompressionRate() { return cStream->CompressionRate(); }
    TArcCompressionLevel CompressionLevel() const { return cStream->CompressionLevel(); }
    int32_t PackedSize() const { return cStream->PackedSize(); }
    const std::u16string &FileName() const { return FFileName; }
    bool Encrypted() const { return cStream->Encrypted(); }
    const std::u16string &Password() const { return FPassword; }
    TArchiveFileSystem *ArcHandle() const { return cStream->ArcHandle(); }
    int32_t Handle() const { return cStream->Handle(); }

private:
    // Stores the file anew beside itself (Create makes the fresh file), copies the content in, checks it,
    // and only then lets it take the file's place; raises with the file as it was otherwise.
    void ReplaceStored(const char *Method, const std::u16string &NewPassword,
                       const std::function<void(TArchiveFileSystem *, const std::u16string &)> &Create);

    std::unique_ptr<TArcAdvancedFileStream> cStream;
    uint16_t FMode;
    std::u16string FFileName;
    std::u16string FPassword;
    bool bReadOnly;
};
