#pragma once

#include "archive/host/os_error.h"

#include <string>

// A writer found the archive held by another process (its writer, a reader, or anything that holds the
// file's lock), or a reader found a writer at work on it.
class EArchiveInUse : public Exception
{
public:
    using Exception::Exception;
};

// The right to write one archive file: whoever changes an archive holds it from before it reads what it
// will change (the header, the maps, the directory) until it is done, so that no two writers ever work
// from their own copies of the maps. It is a lock of the open file description on the file's first
// byte, taken without waiting: a second writer is refused at once. A reader that follows the archive's
// pages on the disk holds a shared lock on the same byte (ArchiveReaderLock) for as long as it reads, so a
// writer never hands a page a reader may still follow to another file: it is refused while a reader reads,
// as a reader is while a writer writes. Any account that can open the file for reading can so hold
// writers off, as with SQLite's readers. Taken on a name that another file was renamed over meanwhile,
// it is let go and taken again on the file the name now holds, so the holder always writes the archive
// its name opens. A holder that puts a new file in the archive's place takes the new file's lock before
// the rename and lets the old one go after it.
//
// While this process holds a file's lock, the share lock of its openings of that file (the archive's own
// host file) is taken on the lock's descriptor: file systems that implement both kinds of lock as one
// (NFS) would otherwise set the process against itself. What the share modes mean does not change with
// it (open_files.h). One owner at a time; any thread.
class ArchiveWriterLock
{
public:
    enum class Outcome { Held, InUse, Failed };

    ArchiveWriterLock() = default;
    ~ArchiveWriterLock() { Release(); }
    ArchiveWriterLock(ArchiveWriterLock &&other) noexcept;
    ArchiveWriterLock &operator=(ArchiveWriterLock &&other) noexcept;
    ArchiveWriterLock(const ArchiveWriterLock &) = delete;
    ArchiveWriterLock &operator=(const ArchiveWriterLock &) = delete;

    // Takes the lock of the file at Path, making the file (empty) when Create is set and it is missing.
    // InUse when another process holds it; Failed, with the errno in Error(), when the file cannot be
    // opened for writing (a read-only file or file system, a missing file), or EAGAIN when other files
    // were renamed over the name at every try.
    Outcome Take(const std::u16string &Path, bool Create);
    // Take, raising EArchiveInUse ("<Who> - archive in use by another process: "<Path>"") or EOSError
    // with the system's reason ("<Who> - cannot open "<Path>" for writing: <reason>").
    void Acquire(const std::u16string &Path, bool Create, const std::string &Who);
    bool Held() const { return FHandle >= 0; }
    void Release();
    int Error() const { return FError; }

private:
    int FHandle = -1;
    int FError = 0;
};

// A reader's share of the lock above, on a file opened for reading only: readers read together, writers
// are refused while one holds it. A process that holds the file's writer lock itself takes no share: it
// is the writer, and its own reads follow its own maps.
class ArchiveReaderLock
{
public:
    ArchiveReaderLock() = default;
    ~ArchiveReaderLock() { Release(); }
    ArchiveReaderLock(const ArchiveReaderLock &) = delete;
    ArchiveReaderLock &operator=(const ArchiveReaderLock &) = delete;

    // Raises EArchiveInUse ("<Who> - archive in use by another process: "<Path>"") while a writer holds the
    // file, EOSError with the system's reason when it cannot be opened for reading.
    void Acquire(const std::u16string &Path, const std::string &Who);
    void Release();

private:
    int FHandle = -1;
};

// Whether this process holds the writer lock of the file at Path.
bool HostHoldsWriterLock(const std::u16string &Path);
