#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The file functions the archive engine was designed around, over POSIX. Handles are file descriptors
// (-1 = invalid). Share modes are advisory locks (flock) taken when a file is opened: a file opened
// without sharing holds an exclusive lock, a shared one a shared lock, so an exclusive open fails while
// any other open exists and the other way round, in this process or another. Paths are UTF-16 and use
// "/". Any thread; a failure leaves its errno in HostGetLastError() of the calling thread.

constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ = 1;
constexpr uint32_t FILE_SHARE_WRITE = 2;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;
constexpr int kInvalidHandle = -1;

// The native (UTF-8) form of a path.
std::string NativePathOf(std::u16string_view path);
// The folder part of a path with its trailing "/", and the name after it.
std::u16string ExtractFilePath(std::u16string_view path);
std::u16string ExtractFileName(std::u16string_view path);

int HostCreateFile(std::u16string_view path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags);
bool HostReadFile(int handle, void *buffer, uint32_t count, uint32_t &done);
bool HostWriteFile(int handle, const void *buffer, uint32_t count, uint32_t &done);
bool HostSetFilePointerEx(int handle, int64_t distance, int64_t &newPosition, uint32_t method);
bool HostSetEndOfFile(int handle);
bool HostFlushFileBuffers(int handle);
bool HostCloseHandle(int handle);

bool HostFileExists(std::u16string_view path);
bool HostDeleteFile(std::u16string_view path);
// Refuses an existing target, as the original platform's move does.
bool HostMoveFile(std::u16string_view from, std::u16string_view to);
// Copies content and permission bits; an existing target is replaced unless failIfExists.
bool HostCopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);

// Bytes free for the caller on the volume that holds `path` (the path itself or, when it does not exist
// yet, its folder).
bool HostGetDiskFreeSpace(std::u16string_view path, uint64_t &freeForCaller);
// The name of the volume's file system in the original platform's terms ("NTFS" for the Linux file
// systems that hold files of any 64-bit size, "FAT32", "CDFS", "FS_UDF"), or the Linux type number in
// hexadecimal for others. False when the volume cannot be asked.
bool HostGetFileSystemName(std::u16string_view path, std::string &name);
// The temporary folder with its trailing "/".
std::u16string HostGetTempPath();

int HostGetLastError();
std::string HostErrorMessage(int code);
