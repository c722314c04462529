#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/filesystem/archive_files.h"
#include "archive/streams/stream_shared.h"

#include <cstdint>
#include <string>

// One open handle of a stored file as a stream: reads, writes and seeks go to the archive's handle
// functions. The archive must outlive the stream; one thread at a time, like the archive.
class TArcUserFileStream : public TArcStoredFileStream
{
public:
    // Raises "TArcUserFileStream.Create - unable to open file" with the quoted name when FileOpen fails.
    TArcUserFileStream(ArchiveFiles *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                       const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer);
    ~TArcUserFileStream() override;
    // Closes the handle now: a file opened for creation takes its name, or this raises (the name keeps
    // what it had). The destructor closes too, but has nobody to tell of a failure. The stream is not
    // used afterwards.
    void Close();

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream &Stream) override;
    void LoadFromStream(TStream &Stream) override;

    ArchiveFiles *ArcHandle() const override { return FArcHandle; }
    const std::u16string &FileName() const override { return FFileName; }
    bool Encrypted() const override { return FArcHandle->IsFileEncrypted(FFileName); }
    int32_t Handle() const override { return FHandle; }

private:
    void DoOnProgress(double PercentDone);

    ArchiveFiles *FArcHandle;
    std::u16string FFileName;
    int32_t FHandle = -1;
    int FExceptionsAtStart; // a stream ended by an exception drops a file it was creating
};
