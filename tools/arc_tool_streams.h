#pragma once

#include "archive/cipher/arc_stream.h"

#include <functional>
#include <string>

// Streams over descriptors for the archive tools. One thread.

// Reads a seekable descriptor it does not own (a regular file, standard input from a file), telling
// `onRead` how many bytes each read brought.
class InputFdStream : public TStream
{
public:
    InputFdStream(int fd, std::string what, std::function<void(int64_t)> onRead = {});
    // A descriptor just opened (standing at 0) whose size its caller has read: the size and position
    // asked for around a copy need no system call.
    InputFdStream(int fd, std::string what, int64_t size, std::function<void(int64_t)> onRead = {});
    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t) override {}
    int64_t BytesRead() const { return FBytesRead; }

private:
    int FFd;
    std::string FWhat;
    std::function<void(int64_t)> FOnRead;
    int64_t FBytesRead = 0;
    int64_t FAt = -1;   // where the descriptor stands, when this stream alone moved it; -1 unknown
    int64_t FWant = -1; // where the next read starts, when a seek was only noted; -1 where FAt is
    int64_t FSize = -1; // the size the caller gave; -1 unknown
};

// Writes what it is given to a descriptor it does not own (standard output, a pipe, a file), every byte
// or a ToolError naming `what`; positions are only counted, so it also goes to a pipe.
class OutputFdStream : public TStream
{
public:
    OutputFdStream(int fd, std::string what, std::function<void(int64_t)> onWrite = {});
    int64_t Read(void *, int64_t) override { return 0; }
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t) override {}

private:
    int FFd;
    std::string FWhat;
    std::function<void(int64_t)> FOnWrite;
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

// Standard input as a seekable descriptor: itself when it is a regular file, else a copy in an unnamed
// file of the temporary folder (gone when the descriptor closes). The caller closes what it gets when it
// differs from 0.
int SeekableStdin();
