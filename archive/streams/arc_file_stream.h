#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/codecs/compression_levels.h"
#include "archive/filesystem/archive_files.h"
#include "archive/streams/arc_advanced_file_stream.h"
#include "archive/streams/stream_shared.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Streams over stored files of an archive: TArcUserFileStream (arc_user_file_stream.h) is one archive
// handle; TArcAdvancedFileStream (arc_advanced_file_stream.h) stores a file plain or in the block format;
// TArcFileStream, here, adds a read-only guard and re-stores a file under another password or level.
// What they share is in stream_shared.h. The archive must outlive its streams; one thread at a time,
// like the archive.
class TArcFileStream : public TArcStoredFileStream
{
public:
    TArcFileStream(ArchiveFiles *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                   const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer,
                   TArcCompressionLevel compressLevel);
    ~TArcFileStream() override;
    // Closes the file now: a file opened for creation takes its name, or this raises with the name as it
    // was (see TArcUserFileStream::Close). The stream is not used afterwards.
    void Close() { cStream->Close(); }

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream &Stream) override;
    void LoadFromStream(TStream &Stream) override;
    // Straight to the inner stream's, without the read-only guard of LoadFromStream.
    void SaveToFile(const std::string &FileName) override;
    void LoadFromFile(const std::string &FileName) override;
    void ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                          const std::u16string &newAnswer);
    void SetCompressionLevel(TArcCompressionLevel Value);

    double CompressionRate() { return cStream->CompressionRate(); }
    TArcCompressionLevel CompressionLevel() const { return cStream->CompressionLevel(); }
    int32_t PackedSize() const { return cStream->PackedSize(); }
    const std::u16string &FileName() const override { return FFileName; }
    bool Encrypted() const override { return cStream->Encrypted(); }
    const std::u16string &Password() const { return FPassword; }
    ArchiveFiles *ArcHandle() const override { return cStream->ArcHandle(); }
    int32_t Handle() const override { return cStream->Handle(); }

private:
    // Stores the file anew beside itself (Create makes the fresh file), copies the content in, checks it,
    // and only then lets it take the file's place; raises with the file as it was otherwise, and with
    // EReplacedWithDamage, the stream on the new content, when the old content's room is not free yet.
    void ReplaceStored(const char *Method, const std::u16string &NewPassword,
                       const std::function<void(ArchiveFiles *, const std::u16string &)> &Create);

    std::unique_ptr<TArcAdvancedFileStream> cStream;
    uint16_t FMode;
    std::u16string FFileName;
    std::u16string FPassword;
    bool bReadOnly;
};
