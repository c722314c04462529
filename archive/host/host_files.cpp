/*
 * Turns UTF-16 paths and descriptors into Linux file calls, reporting a refusal as false or -1
 * with the reason in errno. HostOpen and HostCopyFile open through OpenLocked, which has
 * HostAdmitOpening take the lock, and close through CloseOpened, which ends that record first;
 * HostOpenToLock and HostOpenToRead use OpenPlain alone. Calls that change a file ask MayChange
 * before the system call that does it, and s_changeHook is the state they share. Since errno
 * carries the reason, cleanup after a failure has to preserve it.
 */
#include "archive/host/host_files.h"

#include "archive/host/host_codepage.h"
#include "archive/host/open_files.h"
#include "beside/beside_file.h"
#include "beside/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>

namespace {

// Null lets every change go ahead. The release store pairs with the acquire loads, so a thread
// that sees the hook also sees whatever was set up before it was stored.
std::atomic<HostChangeHook> s_changeHook{nullptr};

// Closes after a failure without losing the failure's errno to the close.
void CloseKeepingError(int fd, bool (*close)(int))
{
    const int error = errno;
    close(fd);
    errno = error;
}

// Asks the test hook about a change; false (with its errno) when the change is to fail.
bool MayChange(HostChange kind, int64_t bytes, int64_t written = 0)
{
    const HostChangeHook hook = s_changeHook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        return true;
    }
    // A change that only adds bytes can pass one number: 4096 added reaches the hook as 4096 and
    // 4096. An overwrite of 4096 bytes inside the file passes 0 and 4096.
    const int refused = hook(kind, bytes, std::max(bytes, written));
    if (refused != 0) {
        errno = refused;
        return false;
    }
    return true;
}

// Lets a caller skip the system calls that serve only to work out the hook's numbers.
bool HookSet() { return s_changeHook.load(std::memory_order_acquire) != nullptr; }

// Puts a step of a file written beside its target into the hook's terms, with both sizes 0. The
// refusal is returned as an errno value, not stored in errno as MayChange does.
int AskHookAboutStep(BesideStep step)
{
    const HostChangeHook hook = s_changeHook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        return 0;
    }
    switch (step) {
    case BesideStep::Create:
        return hook(HostChange::Create, 0, 0);
    case BesideStep::Sync:
        return hook(HostChange::Sync, 0, 0);
    case BesideStep::Rename:
        return hook(HostChange::Rename, 0, 0);
    case BesideStep::Delete:
        return hook(HostChange::Delete, 0, 0);
    }
    return 0;
}

// A handle that cannot be asked counts as size 0, so callers cannot tell it from an empty file.
int64_t SizeOf(int handle)
{
    struct stat st {};
    return ::fstat(handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Opens a plain file, never waiting: a named pipe, a device or a socket put where an archive or its part
// is expected would have an opening for reading wait for a writer at the other end (and every read after
// it), so what is no plain file is refused (EINVAL; EISDIR for a folder) right after the opening, which
// does not wait. O_NONBLOCK changes nothing for a plain file. -1 with errno set.
int OpenPlain(const std::string &path, int flags, mode_t mode)
{
    // O_NOCTTY keeps a terminal found at the path from becoming the process's controlling one, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        // The reason is settled before the close, which may overwrite errno.
        const int error = !known ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The file is already open when the lock is asked for, so flags must not hold O_TRUNC: it would
// empty a file that another opening holds. HostAdmitOpening hands its reason back in error, hence
// the copy into errno after the close.
int OpenLocked(const std::string &path, int flags, bool exclusive, mode_t mode = 0666)
{
    const int fd = OpenPlain(path, flags, mode);
    if (fd < 0) {
        return -1;
    }
    if (int error = 0; !HostAdmitOpening(fd, exclusive, error)) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Closes what OpenLocked opened; false, with errno set, when the system reports a failed close.
bool CloseOpened(int fd)
{
    // The record goes while the descriptor is still ours. Once closed, its number may be given to
    // another thread's opening, and ending it then would hit the wrong one.
    HostEndOpening(fd);
    return ::close(fd) == 0;
}

// Gives the volume queries a path that can exist before the file does. With nothing there yet,
// "/data/new.arc" becomes "/data", "/new.arc" becomes "/" and "new.arc" becomes ".".
std::string FolderOrSelf(const std::string &native)
{
    struct stat st {};
    if (::stat(native.c_str(), &st) == 0) {
        return native;
    }
    const auto slash = native.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : native.substr(0, slash);
}

// Copies from both current positions to the end of the source, in pieces of at most 64 KiB. The
// hook is asked for each piece, so it can refuse in the middle of a copy; the pieces before it are
// then already written.
bool CopyContent(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ReadSome(from, buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!MayChange(HostChange::Write, n)) {
            return false;
        }
        if (WriteFull(to, buffer, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            return false;
        }
    }
}

} // namespace

std::string NativePathOf(std::u16string_view path) { return Utf16ToUtf8(path); }

// The two halves join up to the whole path again: "/a/b.arc" gives "/a/" and "b.arc", a bare
// "b.arc" gives an empty folder, and "/a/" gives an empty name.
std::u16string ExtractFilePath(std::u16string_view path)
{
    const auto slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash + 1));
}

std::u16string ExtractFileName(std::u16string_view path)
{
    const auto slash = path.rfind(u'/');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

int HostOpen(std::u16string_view path, HostAccess access, HostLock lock, HostCreate create)
{
    const std::string native = NativePathOf(path);
    const bool writable = access == HostAccess::ReadWrite;
    const bool empty = create == HostCreate::CreateEmpty;
    // The hook hears of a Create even when the file exists and will only be emptied.
    if (empty && !MayChange(HostChange::Create, 0)) {
        return -1;
    }
    // The lock comes before emptying, so an open that must fail cannot destroy the holder's bytes.
    const int fd = OpenLocked(native, (writable ? O_RDWR : O_RDONLY) | (empty ? O_CREAT : 0), lock == HostLock::Sole);
    if (fd < 0) {
        return -1;
    }
    // ftruncate needs a descriptor open for writing, so an opening for reading only is emptied
    // through its path.
    if (empty && (writable ? ::ftruncate(fd, 0) : ::truncate(native.c_str(), 0)) != 0) {
        CloseKeepingError(fd, CloseOpened);
        return -1;
    }
    return fd;
}

// Offset 0 with length 0 covers the whole file. This is only advice, so a refusal is ignored: it
// affects speed, not content.
void HostExpectScatteredAccess(int handle) { ::posix_fadvise(handle, 0, 0, POSIX_FADV_RANDOM); }

int HostOpenToLock(std::u16string_view path, bool create)
{
    const std::string native = NativePathOf(path);
    int flags = O_RDWR | O_CLOEXEC;
    struct stat st {};
    // Only a file known to be missing counts as a creation for the hook. If stat fails for another
    // reason, O_CREAT stays out and the opening below reports what is wrong.
    if (create && ::stat(native.c_str(), &st) != 0 && errno == ENOENT) {
        if (!MayChange(HostChange::Create, 0)) {
            return -1;
        }
        flags |= O_CREAT;
    }
    return OpenPlain(native, flags, 0666);
}

int HostOpenToRead(std::u16string_view path) { return OpenPlain(NativePathOf(path), O_RDONLY, 0); }

// The end of the file is no failure: asking for 100 bytes with 40 left returns true with done at
// 40, so callers must compare done with count.
bool HostRead(int handle, void *buffer, uint32_t count, uint32_t &done)
{
    int error = 0;
    done = static_cast<uint32_t>(ReadFull(handle, buffer, count, &error));
    if (error != 0) {
        errno = error;
    }
    return error == 0;
}

bool HostWrite(int handle, const void *buffer, uint32_t count, uint32_t &done)
{
    done = 0;
    // The position and size are fetched only for the hook, and an empty write never asks it. In a
    // file of 1000 bytes, 300 bytes written at 900 add 200, while 300 written at 100 add 0; both
    // report 300 as written.
    if (count > 0 && HookSet()) {
        const off_t at = ::lseek(handle, 0, SEEK_CUR);
        const int64_t added = std::max<int64_t>(0, int64_t{at} + count - SizeOf(handle));
        if (!MayChange(HostChange::Write, added, count)) {
            return false;
        }
    }
    int error = 0;
    done = static_cast<uint32_t>(WriteFull(handle, buffer, count, &error));
    if (error != 0) {
        errno = error;
    }
    return error == 0;
}

// A position past the end is allowed and leaves the size alone until something is written there or
// HostTruncateHere is called.
int64_t HostSeek(int handle, int64_t offset, HostOrigin origin)
{
    int whence = SEEK_SET;
    switch (origin) {
    case HostOrigin::Begin:
        whence = SEEK_SET;
        break;
    case HostOrigin::Current:
        whence = SEEK_CUR;
        break;
    case HostOrigin::End:
        whence = SEEK_END;
        break;
    }
    const off_t pos = ::lseek(handle, offset, whence);
    return pos < 0 ? -1 : int64_t{pos};
}

bool HostTruncateHere(int handle)
{
    const off_t pos = ::lseek(handle, 0, SEEK_CUR);
    if (pos < 0) {
        return false;
    }
    if (HookSet()) {
        const int64_t size = SizeOf(handle);
        // With 1000 bytes in the file, position 1500 is a Grow of 500 and position 400 a Shrink of
        // 0; standing exactly at the end also counts as a Shrink of 0.
        if (!MayChange(pos > size ? HostChange::Grow : HostChange::Shrink, std::max<int64_t>(0, pos - size))) {
            return false;
        }
    }
    return ::ftruncate(handle, pos) == 0;
}

// Never shrinks: a NewSize at or below the present size succeeds without a change. The handle's
// position is neither used nor moved.
bool HostAllocateTo(int handle, int64_t NewSize)
{
    const int64_t size = SizeOf(handle);
    if (NewSize <= size) {
        return true;
    }
    if (!MayChange(HostChange::Grow, NewSize - size)) {
        return false;
    }
    // Mode 0 reserves the blocks and moves the end of the file too. Going from 1000 to 5000 bytes
    // asks for 4000 from offset 1000.
    if (::fallocate(handle, 0, size, NewSize - size) == 0) {
        return true;
    }
    // Only a file system that cannot reserve falls through to ftruncate. A full disk has to fail
    // here, since ftruncate could still succeed without taking any space.
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    return ::ftruncate(handle, NewSize) == 0;
}

bool HostSync(int handle) { return MayChange(HostChange::Sync, 0) && ::fsync(handle) == 0; }

// Linux gives up the descriptor even when close reports an error, so a failed close must not be
// tried again.
bool HostClose(int handle) { return CloseOpened(handle); }

// Links are followed, so a link to nothing counts as missing. Whatever is not a folder counts as
// existing, even a pipe that HostOpen would refuse.
bool HostFileExists(std::u16string_view path)
{
    struct stat st {};
    return ::stat(NativePathOf(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A folder gives -1 as well, and an empty file gives 0, so test for a negative result.
int64_t HostGetFileSize(std::u16string_view path)
{
    struct stat st {};
    return ::stat(NativePathOf(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

bool HostDeleteFile(std::u16string_view path)
{
    return MayChange(HostChange::Delete, 0) && ::unlink(NativePathOf(path).c_str()) == 0;
}

bool HostMoveFile(std::u16string_view from, std::u16string_view to)
{
    if (!MayChange(HostChange::Rename, 0)) {
        return false;
    }
    const std::string src = NativePathOf(from);
    const std::string dst = NativePathOf(to);
    // The check for an existing target and the move are one step, so a file that appears at the
    // target in the meantime is not lost.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace flag: a hard link refuses an existing target just as well.
        return ::link(src.c_str(), dst.c_str()) == 0 && ::unlink(src.c_str()) == 0;
    }
    if (errno == EXDEV) {
        // A rename cannot cross volumes, so the bytes are copied. Passing true keeps the rule
        // against replacing, and the source goes only after the copy has succeeded. The hook is
        // asked again for the copy's own changes and for the removal.
        return HostCopyFile(from, to, true) && HostDeleteFile(from);
    }
    return false;
}

// Has no copying fallback as HostMoveFile has: across volumes it fails, because a copy could not
// take the target's place in one step.
bool HostReplaceFile(std::u16string_view from, std::u16string_view to)
{
    return MayChange(HostChange::Rename, 0) && ::rename(NativePathOf(from).c_str(), NativePathOf(to).c_str()) == 0;
}

bool HostFlushFolder(std::u16string_view folder)
{
    // The hook is asked there, as for every step of a file written beside its target.
    if (const int error = SyncFolder(NativePathOf(folder)); error != 0) {
        errno = error;
        return false;
    }
    return true;
}

bool HostCopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists)
{
    if (!MayChange(HostChange::Create, 0)) {
        return false;
    }
    // The source is held Shared and the target Sole, so copying a file onto itself fails at the
    // second opening, before the truncation below could empty it.
    const int src = OpenLocked(NativePathOf(from), O_RDONLY, false);
    if (src < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(src, &st) != 0) {
        CloseKeepingError(src, CloseOpened);
        return false;
    }
    const int dst =
        OpenLocked(NativePathOf(to), O_WRONLY | O_CREAT | (failIfExists ? O_EXCL : 0), true, st.st_mode & 07777);
    if (dst < 0) {
        CloseKeepingError(src, CloseOpened);
        return false;
    }
    bool ok = ::ftruncate(dst, 0) == 0;
    ok = ok && CopyContent(src, dst);
    // The mode given to open is cut by the umask and ignored for an existing file: 0664 under
    // umask 022 would end up as 0644. It is set after the content because writing may clear the
    // set-user-ID bit.
    ok = ok && ::fchmod(dst, st.st_mode & 07777) == 0;
    if (!ok) {
        CloseKeepingError(src, CloseOpened);
        CloseKeepingError(dst, CloseOpened);
        return false;
    }
    CloseKeepingError(src, CloseOpened);
    // Closing the target can still report a failed write, so its result is the copy's result; the
    // source was only read.
    return CloseOpened(dst);
}

bool HostGetDiskFreeSpace(std::u16string_view path, uint64_t &freeForCaller)
{
    struct statvfs sv {};
    if (::statvfs(FolderOrSelf(NativePathOf(path)).c_str(), &sv) != 0) {
        return false;
    }
    // f_bavail leaves out the blocks kept for the superuser, and it counts in units of f_frsize,
    // not f_bsize: 1000 blocks of 4096 give 4,096,000 bytes.
    freeForCaller = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    return true;
}

bool HostVolumeKindOf(std::u16string_view path, HostVolumeKind &kind)
{
    struct statfs sf {};
    if (::statfs(FolderOrSelf(NativePathOf(path)).c_str(), &sf) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case 0x2FC12FC1ul: // zfs
    case 0x7366746Eul: // ntfs3
        kind = HostVolumeKind::LargeFiles;
        return true;
    // Older FAT widths report this number too, so they also count as Fat32.
    case MSDOS_SUPER_MAGIC:
        kind = HostVolumeKind::Fat32;
        return true;
    case ISOFS_SUPER_MAGIC:
        kind = HostVolumeKind::ReadOnlyDisc;
        return true;
    case UDF_SUPER_MAGIC:
        kind = HostVolumeKind::Udf;
        return true;
    // An unknown file system is still an answer; false is kept for a volume that could not be
    // asked.
    default:
        kind = HostVolumeKind::Other;
        return true;
    }
}

std::u16string HostGetTempPath()
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps path.back() below from being called on an
    // empty string.
    std::string path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    if (path.back() != '/') {
        path.push_back('/');
    }
    return Utf8ToUtf16(path);
}

void SetHostChangeHook(HostChangeHook Hook)
{
    // Stored first, because AskHookAboutStep takes the hook from here whenever a step asks.
    // Passing null clears both.
    s_changeHook.store(Hook, std::memory_order_release);
    // The files written beside their targets take the same hook, so that a fault made for the engine
    // reaches their steps too.
    SetBesideStepHook(Hook == nullptr ? nullptr : AskHookAboutStep);
}

std::string HostErrorMessage(int code)
{
    // The buffer is the call's own, so threads do not share the text, and the returned string
    // copies it before the buffer goes.
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
}
