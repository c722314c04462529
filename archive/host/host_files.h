#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The file calls of the archive engine, over POSIX. Handles are file descriptors (-1 = invalid). The lock
// an opening takes is an advisory one (flock): a Sole opening holds an exclusive lock, a Shared one a shared
// lock, so a Sole opening fails while any other opening exists and the other way round, in this process or
// another, whether or not this process holds the file's writer lock (open_files.h keeps the openings of
// each file). Paths are UTF-16 and use "/". Any thread; a failure returns false (or -1) with its reason in
// errno, as the system calls do.

// What an opening may do with the file.
enum class HostAccess : uint8_t { Read, ReadWrite };
// The lock an opening holds while it lasts: Shared admits other Shared openings, Sole admits none.
enum class HostLock : uint8_t { Shared, Sole };
// OpenExisting fails on a missing file; CreateEmpty makes a missing one and empties an existing one (only
// once the lock is held, so that an opening that must fail cannot destroy the holder's bytes).
enum class HostCreate : uint8_t { OpenExisting, CreateEmpty };
// Where a seek counts from.
enum class HostOrigin : uint8_t { Begin, Current, End };

// The native (UTF-8) form of a path.
std::string NativePathOf(std::u16string_view path);
// The folder part of a path with its trailing "/", and the name after it.
std::u16string ExtractFilePath(std::u16string_view path);
std::u16string ExtractFileName(std::u16string_view path);

// A plain file opened (never a pipe, a device or a folder); -1 when the system or the lock refuses.
int HostOpen(std::u16string_view path, HostAccess access, HostLock lock, HostCreate create);
// Tells the system that the file is read and written at scattered places (no read-ahead).
void HostExpectScatteredAccess(int handle);
// Opens the file for reading and writing with no share lock, for a writer lock to be taken on it (see
// writer_lock.h); Create makes a missing file, empty. -1 when the system refuses.
int HostOpenToLock(std::u16string_view path, bool create);
// The file at path opened for reading only, for a reader's lock.
int HostOpenToRead(std::u16string_view path);
// Read and write count bytes at the handle's position, all of them unless the file ends (a read) or the
// system refuses; done is what was moved either way.
bool HostRead(int handle, void *buffer, uint32_t count, uint32_t &done);
bool HostWrite(int handle, const void *buffer, uint32_t count, uint32_t &done);
// The new position; -1 when the system refuses.
int64_t HostSeek(int handle, int64_t offset, HostOrigin origin);
// Ends the file at the handle's position, growing or shrinking it.
bool HostTruncateHere(int handle);
// Grows the file to NewSize with its blocks taken from the volume now, so that later writes inside it
// cannot run out of space (on a file system that cannot reserve, the file only grows).
bool HostAllocateTo(int handle, int64_t NewSize);
// Makes what was written durable (fsync).
bool HostSync(int handle);
bool HostClose(int handle);

bool HostFileExists(std::u16string_view path);
// The size of the file at path, following links; -1 when there is none.
int64_t HostGetFileSize(std::u16string_view path);
bool HostDeleteFile(std::u16string_view path);
// Refuses an existing target: a move never replaces a file.
bool HostMoveFile(std::u16string_view from, std::u16string_view to);
// Puts `from` in the place of `to` in one step: whoever opens `to` finds the old file or the new one, never
// neither. Both must lie in one folder (one file system).
bool HostReplaceFile(std::u16string_view from, std::u16string_view to);
// Writes the folder's entries (names made, renamed or removed in it) to the disk.
bool HostFlushFolder(std::u16string_view folder);
// Copies content and permission bits; an existing target is replaced unless failIfExists.
bool HostCopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);

// Bytes free for the caller on the volume that holds `path` (the path itself or, when it does not exist
// yet, its folder).
bool HostGetDiskFreeSpace(std::u16string_view path, uint64_t &freeForCaller);
// What the file system of a volume allows a file to be: LargeFiles holds any 64-bit size (ext4, xfs,
// btrfs, tmpfs, overlayfs, f2fs, nfs, zfs, ntfs3), Fat32 stops below 4 GiB, ReadOnlyDisc is an ISO 9660
// disc, Udf holds what its free space allows; Other is every file system this list does not know.
enum class HostVolumeKind : uint8_t { Other, LargeFiles, Fat32, ReadOnlyDisc, Udf };
// The kind of the volume that holds `path`; false when the volume cannot be asked.
bool HostVolumeKindOf(std::u16string_view path, HostVolumeKind &kind);
// The temporary folder with its trailing "/".
std::u16string HostGetTempPath();

// Every call here that changes a file (or a folder's entries) asks the hook first, when one is set: tests
// make the disk fill up or the process die at a chosen change this way. Added is the space the change
// takes on the volume (0 for an overwrite, a rename, a removal or a flush); Written the bytes it writes or
// grows by (a file system that writes every change anew needs room for those). The hook answers 0 to let
// the change happen, or the errno the change fails with. Set it before any thread uses the archive and leave it.
enum class HostChange : uint8_t { Create, Write, Grow, Shrink, Sync, Rename, Delete };
using HostChangeHook = int (*)(HostChange Kind, int64_t Added, int64_t Written);
void SetHostChangeHook(HostChangeHook Hook);

// The system's text of an errno value.
std::string HostErrorMessage(int code);
