#pragma once

#include <cstdint>

// The archive engine's result codes, by name: what LastError() holds after a call of the page layer,
// the page maps, the directory or the archive object failed, and what a few calls return instead of a
// handle. Callers outside the engine compare against the numbers, so each keeps its value. -1 (no
// handle, not found, no page) and the directory's lookup results are not codes of this list.

inline constexpr int32_t kArcOk = 0;

// The handle is not in the archive's table of open files.
inline constexpr int32_t kArcUnknownHandle = -6;

// Reading and writing pages.
inline constexpr int32_t kArcPageHeaderUnreadable = -7;
inline constexpr int32_t kArcPageHeaderUnwritable = -8;
// More than a page's data asked for, or the data could not be read.
inline constexpr int32_t kArcPageDataUnreadable = -9;
inline constexpr int32_t kArcPageDataUnwritable = -10;
// The stored bytes do not match their checksum (also a blank page, or one of the wrong kind, where data
// belongs).
inline constexpr int32_t kArcChecksumMismatch = -11;
// The page is enciphered and there is no key for it, or deciphering failed.
inline constexpr int32_t kArcDecipherFailed = -12;
inline constexpr int32_t kArcEncipherFailed = -13;

// Repair: no page buffer could be had.
inline constexpr int32_t kArcNoPageBuffer = -14;
// Repair: the rebuilt archive could not take the old one's place (the old one is open again).
inline constexpr int32_t kArcRepairSwapFailed = -15;
// An existing file of that name could not be replaced (it is open or a folder).
inline constexpr int32_t kArcFileNotReplaced = -16;
// No page could be had: the archive could not grow. The archive object raises its disk-full event on it.
inline constexpr int32_t kArcDiskFull = -17;
// Repair: the page map of a file, or one of its pages, could not be read.
inline constexpr int32_t kArcPageMapUnreadable = -18;
inline constexpr int32_t kArcFilePageUnreadable = -19;
