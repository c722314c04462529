#pragma once

#include "archive/cipher/arc_exception.h"

#include <cstdint>
#include <string>
#include <vector>

// Byte streams for the archive engine and its kit: an abstract stream with a position, a memory
// stream and a file stream. One thread at a time per object.

enum TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class EStreamError : public Exception
{
public:
    using Exception::Exception;
};
class EFOpenError : public EStreamError
{
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError
{
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError
{
public:
    using EStreamError::EStreamError;
};

class TStream
{
public:
    TStream() = default;
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;
    virtual ~TStream();

    // Bytes actually moved; 0 at the end or on failure.
    virtual int64_t Read(void *Buffer, int64_t Count) = 0;
    virtual int64_t Write(const void *Buffer, int64_t Count) = 0;
    // The new position from the start.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual void SetSize(int64_t NewSize) = 0;
    // A hint that about Count bytes are going to be written at the position; streams that keep their
    // bytes in memory make room once instead of growing write by write. Changes nothing observable.
    virtual void ExpectWrite(int64_t Count) { (void)Count; }

    int64_t GetPosition() { return Seek(0, soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
    // Asks Seek for the end and returns to where it was.
    virtual int64_t GetSize();

    // Whole-or-nothing forms: EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void *Buffer, int64_t Count);
    void WriteBuffer(const void *Buffer, int64_t Count);
    // Copies Count bytes from Source's position (Count 0: all of Source from its start).
    int64_t CopyFrom(TStream &Source, int64_t Count);
};

class TMemoryStream : public TStream
{
public:
    TMemoryStream() = default;
    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
    void ExpectWrite(int64_t Count) override;

    uint8_t *Memory() { return FData.data(); }
    const std::vector<uint8_t> &Data() const { return FData; }
    void Clear();

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

enum TFileOpenMode { fmOpenRead, fmOpenReadWrite, fmCreate };

// A file on disk. fmOpenRead opens for reading with sharing allowed; fmCreate creates or truncates.
class TFileStream : public TStream
{
public:
    TFileStream(const std::string &FileName, TFileOpenMode Mode);
    ~TFileStream() override;

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    const std::string &FileName() const { return FFileName; }

private:
    std::string FFileName;
    int FHandle = -1;
};
