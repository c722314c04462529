#pragma once

#include "archive/cipher/arc_stream.h"
#include "platform/unique_fd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

// The folder whose files are being packed, open: each file is opened by its name in it, as the walk looked
// it up, not along its whole path again.
struct OpenFolder {
    std::string path;
    UniqueFd fd;
};

// The device and inode of a folder as the walk found it.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// A file of the tree being packed, opened by its name in its folder (opened into `in` when it is another
// than the last), without following a link and without waiting on a pipe put there since the walk; `st`
// is what the file is now. The folder opened must be the one the walk found (`folder`): one swapped for
// a link or another folder since would pack files the walk never saw. Raises ToolError naming the file
// when it cannot be read or is no longer a file, or naming the folder when it changed.
UniqueFd OpenToPack(OpenFolder &in, const std::string &disk, size_t leaf, const FolderId &folder, struct stat &st);

// Whether a file read from `before` (its state when opened) to now changed meanwhile: its size or its
// change time moved, as GNU tar judges it. False when the file cannot be asked (it is read whole anyway).
bool ChangedAsRead(int fd, const struct stat &before);

// One file of the tree, as the walk found it: its path, where its own name starts in it, its size, and
// the folder that holds it.
struct PackFile {
    const std::string *disk;
    size_t leaf;
    int64_t size;
    FolderId folder;
};

// What the reader made of one file.
struct AheadFile {
    enum class State { Held, Failed, Direct };
    State state = State::Direct; // Direct: too large to hold, the writer reads it itself
    std::vector<uint8_t> bytes;  // Held: the whole file
    std::string error;           // Failed: why, as the writer would have said it
    bool changed = false;        // Held: the file changed while it was read
};

// The files of a create read on a second thread, in order, while the archive is written on the caller's:
// for many small files the opening and reading is a good part of the work, and the two halves each take a
// core, as tar and openssl do in a pipe. What is held is bounded (files past a mebibyte are left to the
// writer, and no more than a few mebibytes wait, besides a few kept as room for the small files to come,
// which Take gives back); the reader stops at the first file it cannot read, and
// at once when this object goes. Signals go to the caller's thread, never to the reader.
class ReadAhead
{
public:
    explicit ReadAhead(std::vector<PackFile> files);
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;
    ~ReadAhead();
    // The next file's, in the order given; waits for the reader. `spent` is the bytes of a file taken
    // before, done with: their room is given to the reader for a file to come (a create of many small
    // files would otherwise take and free one buffer a file, across the two threads).
    AheadFile Take(std::vector<uint8_t> spent = {});

private:
    void Run();
    AheadFile ReadOne(OpenFolder &in, const PackFile &file, std::vector<uint8_t> room);

    std::vector<PackFile> files_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<AheadFile> ready_;
    std::vector<std::vector<uint8_t>> spare_; // rooms given back, for the reader's next files
    size_t spareBytes_ = 0;                   // their capacity together
    size_t heldBytes_ = 0;
    bool stop_ = false;
    bool takerWaits_ = false;  // Take waits for the reader
    bool readerWaits_ = false; // the reader waits for room
    std::thread reader_;
};

// Bytes held in memory, read as a stream.
class HeldBytesStream : public TStream
{
public:
    explicit HeldBytesStream(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t) override {}
    int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }

private:
    const std::vector<uint8_t> &bytes_;
    int64_t at_ = 0;
};
