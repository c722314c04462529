#pragma once

#include "archive/cipher/arc_stream.h"

#include <cstdint>
#include <memory>
#include <string>

// Host files: one stream of bytes under an archive part, on disk or in memory. They keep no header and
// know nothing of parts; the part-file chain (TArcHugeFile) owns them. One owner; no locks.
class TArcAbstractFile
{
public:
    TArcAbstractFile(std::u16string FileName, bool bReadOnly, bool bExclusive);
    virtual ~TArcAbstractFile() = default;
    TArcAbstractFile(const TArcAbstractFile &) = delete;
    TArcAbstractFile &operator=(const TArcAbstractFile &) = delete;

    virtual void SetExclusive(bool Value) { FExclusive = Value; }
    virtual void SetReadOnly(bool Value) { FReadOnly = Value; }
    virtual void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
    virtual int64_t GetPosition() { return Seek(0, soCurrent); }
    virtual void SetSize(int64_t NewSize) = 0;
    virtual int64_t GetSize();
    virtual void Close() = 0;
    // Makes what was written durable; raises EOSError with the system's reason when the disk refuses.
    virtual void FlushBuffers() = 0;
    virtual bool Open(bool bCreate) = 0;
    // Bytes moved; -1 when the system refuses a disk call.
    virtual int32_t Read(void *Buffer, int32_t Count) = 0;
    virtual int32_t Write(const void *Buffer, int32_t Count) = 0;
    // The new position; -1 on a disk failure.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    // The Count bytes from the position on where the file keeps them in memory; null for a disk file or
    // when fewer are there. Valid until the file is next changed.
    virtual const uint8_t *MemoryAtPosition(int32_t Count)
    {
        (void)Count;
        return nullptr;
    }

    // Count more bytes are about to be written from the position on: a file that grows in memory takes
    // their room at once instead of growing step by step.
    virtual void ExpectWrite(int64_t Count) { (void)Count; }
    // Where the bytes this object holds begin: past 0 for a memory copy of a file's tail only.
    virtual int64_t HeldFrom() const { return 0; }

    // Copies into this file at its position; a Count of 0 copies the whole source from its beginning.
    int64_t CopyFrom(TArcAbstractFile &Source, int64_t Count);
    void ReadBuffer(void *Buffer, int32_t Count);
    void WriteBuffer(const void *Buffer, int32_t Count);

    const std::u16string &FileName() const { return FFileName; }
    bool Exclusive() const { return FExclusive; }
    bool ReadOnly() const { return FReadOnly; }
    // The owner renames the bytes it moved (the file itself is moved by the owner).
    void Rename(std::u16string NewName) { FFileName = std::move(NewName); }

protected:
    std::u16string FFileName;
    bool FExclusive;
    bool FReadOnly;
};

class TArcDiskFile : public TArcAbstractFile
{
public:
    TArcDiskFile(std::u16string FileName, bool bReadOnly, bool bExclusive);
    ~TArcDiskFile() override;

    void SetExclusive(bool Value) override;
    void SetReadOnly(bool Value) override;
    void SetSize(int64_t NewSize) override;
    void Close() override;
    void FlushBuffers() override;
    bool Open(bool bCreate) override;
    int32_t Read(void *Buffer, int32_t Count) override;
    int32_t Write(const void *Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override;

    int Handle() const { return FHandle; }

private:
    void Reopen();
    bool InternalOpen(const std::u16string &FileName, bool bCreate);

    int32_t FHandle = -1;
    // Where the handle stands, as its last call left it; -1 when not known (after a failure). Pages are
    // read and written one after the other, so most seeks land where the handle already is and cost no call.
    int64_t FAt = -1;
    // Bytes written since the disk was last asked to start on them: a large archive then reaches the disk
    // while it is still being written, and the flush that makes it durable has little left to wait for.
    int64_t FUnstarted = 0;
    // Whether something was written since the last flush that the disk took: a flush with nothing to
    // make durable asks the disk nothing.
    bool FDirty = false;
    std::u16string FDirectory;
};

class TArcMemoryFile : public TArcAbstractFile
{
public:
    TArcMemoryFile(std::u16string FileName, bool bReadOnly, bool bExclusive);

    void SetSize(int64_t NewSize) override;
    void Close() override;
    void FlushBuffers() override {}
    // Only creation exists: Open(false) raises.
    bool Open(bool bCreate) override;
    int32_t Read(void *Buffer, int32_t Count) override;
    int32_t Write(const void *Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    const uint8_t *MemoryAtPosition(int32_t Count) override;
    void ExpectWrite(int64_t Count) override;
    int64_t HeldFrom() const override { return FBase; }
    // Starts empty again, holding the file's bytes from Base on only: positions stay the file's own, and
    // the bytes before Base are not there (reading or writing them moves nothing).
    void HoldFrom(int64_t Base);
    // Takes the bytes before the held ones from Source, which holds the whole file: then all are held.
    bool TakeLeadingBytes(TArcAbstractFile &Source);

private:
    std::unique_ptr<TMemoryStream> FStream;
    int64_t FBase = 0;
};
