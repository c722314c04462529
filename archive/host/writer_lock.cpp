#include "archive/host/writer_lock.h"

#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A file renamed over the archive's name between the opening and the lock sends the taker to the new
// file; a holder renames at most once per change it makes, so a few tries meet a stable name unless
// something keeps renaming files over it.
constexpr int kRetakes = 16;

// Opens the file at Path (for reading and writing with F_WRLCK, for reading with F_RDLCK) and locks its
// first byte in that kind without waiting, on the file the name holds once the lock is there. Held with
// the descriptor in Handle; InUse when another open file description holds a lock that conflicts;
// Failed with the errno in Error, EAGAIN when the name held another file at every try.
ArchiveWriterLock::Outcome LockOfName(const std::u16string &Path, bool Create, short Type, int &Handle, int &Error)
{
    using Outcome = ArchiveWriterLock::Outcome;
    const std::string native = NativePathOf(Path);
    for (int attempt = 0; attempt < kRetakes; ++attempt) {
        const int handle = Type == F_WRLCK ? HostOpenToLock(Path, Create) : HostOpenToRead(Path);
        if (handle < 0) {
            Error = errno;
            return Outcome::Failed;
        }
        if (int error = 0; !HostLockFirstByte(handle, Type, error)) {
            ::close(handle);
            if (error == EAGAIN || error == EACCES) {
                Error = EBUSY;
                return Outcome::InUse;
            }
            Error = error;
            return Outcome::Failed;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(handle, &held) == 0 && ::stat(native.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            Handle = handle;
            return Outcome::Held;
        }
        ::close(handle);
    }
    // Nobody held a lock at any try: the name would not stay on one file.
    Error = EAGAIN;
    return Outcome::Failed;
}

std::string InUseMessage(const std::string &Who, const std::u16string &Path)
{
    return Who + " - archive in use by another process: \"" + Utf16ToUtf8(Path) + "\"";
}

} // namespace

ArchiveWriterLock::ArchiveWriterLock(ArchiveWriterLock &&other) noexcept : FHandle(other.FHandle), FError(other.FError)
{
    other.FHandle = -1;
}

ArchiveWriterLock &ArchiveWriterLock::operator=(ArchiveWriterLock &&other) noexcept
{
    if (this != &other) {
        Release();
        FHandle = other.FHandle;
        FError = other.FError;
        other.FHandle = -1;
    }
    return *this;
}

ArchiveWriterLock::Outcome ArchiveWriterLock::Take(const std::u16string &Path, bool Create)
{
    Release();
    FError = 0;
    int handle = -1;
    const auto outcome = LockOfName(Path, Create, F_WRLCK, handle, FError);
    if (outcome == Outcome::Held) {
        HostNoteWriterLock(handle);
        FHandle = handle;
    }
    return outcome;
}

void ArchiveWriterLock::Acquire(const std::u16string &Path, bool Create, const std::string &Who)
{
    switch (Take(Path, Create)) {
    case Outcome::Held:
        return;
    case Outcome::InUse:
        throw EArchiveInUse(InUseMessage(Who, Path));
    case Outcome::Failed:
        throw EOSError(FError,
                       Who + " - cannot open \"" + Utf16ToUtf8(Path) + "\" for writing: " + HostErrorMessage(FError));
    }
}

void ArchiveWriterLock::Release()
{
    if (FHandle < 0) {
        return;
    }
    HostEndWriterLock(FHandle);
    FHandle = -1;
}

bool HostHoldsWriterLock(const std::u16string &Path)
{
    struct stat st {};
    return ::stat(NativePathOf(Path).c_str(), &st) == 0 && HostHoldsWriterLockOf(st.st_dev, st.st_ino);
}

void ArchiveReaderLock::Acquire(const std::u16string &Path, const std::string &Who)
{
    Release();
    if (HostHoldsWriterLock(Path)) {
        return;
    }
    int error = 0;
    switch (LockOfName(Path, false, F_RDLCK, FHandle, error)) {
    case ArchiveWriterLock::Outcome::Held:
        return;
    case ArchiveWriterLock::Outcome::InUse:
        throw EArchiveInUse(InUseMessage(Who, Path));
    case ArchiveWriterLock::Outcome::Failed:
        throw EOSError(error, Who + " - cannot open \"" + Utf16ToUtf8(Path) + "\": " + HostErrorMessage(error));
    }
}

void ArchiveReaderLock::Release()
{
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
}
