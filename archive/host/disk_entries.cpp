/*
 * Translates between POSIX file information and the attribute words and DOS times of the archive.
 * The listing and the single lookup both go through EntryFromStat, so they describe a file alike;
 * they differ in that the listing does not follow links and the lookup does. The setters go the
 * other way and report nothing: a value they cannot use, or a call the system refuses, leaves the
 * file as it is.
 */
#include "archive/host/disk_entries.h"

#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Returns false, with the entry untouched, for anything but a regular file or a folder.
bool EntryFromStat(const std::u16string &name, const struct stat &st, DiskEntry &entry)
{
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return false;
    }
    entry.Name = name;
    entry.Attributes = S_ISDIR(st.st_mode) ? 0x10u : 0x20u;
    if ((st.st_mode & S_IWUSR) == 0) {
        entry.Attributes |= 0x01u;
    }
    if (!name.empty() && name.front() == u'.') {
        entry.Attributes |= 0x02u;
    }
    // Seconds become 100-ns ticks (times 10,000,000) and nanoseconds are divided by 100, both
    // counted on from 1601.
    const uint64_t utc = kUnixEpochTicks + static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ULL +
        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    uint64_t local = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    entry.DosAge = 0;
    if (st.st_mtim.tv_sec >= 0 && HostFileTimeToLocalFileTime(utc, local) &&
        HostFileTimeToDosDateTime(local, date, time)) {
        // The date goes in the high word and the time in the low one, so two values compare in
        // time order when taken as unsigned.
        entry.DosAge = static_cast<int32_t>((uint32_t{date} << 16) | time);
    }
    return true;
}

} // namespace

std::vector<DiskEntry> ListDiskFolder(const std::u16string &Folder)
{
    std::vector<DiskEntry> entries;
    const std::string native = Folder.empty() ? std::string(".") : NativePathOf(Folder);
    // The pointer closes the folder on every way out, the early return included.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(native.c_str()), &::closedir);
    if (!dir) {
        return entries;
    }
    const int fd = ::dirfd(dir.get());
    while (const dirent *d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        DiskEntry entry;
        // Looked up relative to the open folder, so renaming that folder meanwhile does no harm.
        // An entry that vanished since readdir is skipped.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && EntryFromStat(Utf8ToUtf16(name), st, entry)) {
            entries.push_back(std::move(entry));
        }
    }
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end(), [](const DiskEntry &a, const DiskEntry &b) { return a.Name < b.Name; });
    return entries;
}

// A path that cannot be read, or is neither file nor folder, gives a default entry, known by its
// empty name.
DiskEntry DiskEntryOf(const std::u16string &Path)
{
    DiskEntry entry;
    struct stat st {};
    if (::stat(NativePathOf(Path).c_str(), &st) == 0) {
        EntryFromStat(ExtractFileName(Path), st, entry);
    }
    return entry;
}

bool DiskFolderExists(const std::u16string &Path)
{
    struct stat st {};
    return ::stat(NativePathOf(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so a link whose target is missing still counts as existing.
bool DiskPathExists(const std::u16string &Path)
{
    struct stat st {};
    return ::lstat(NativePathOf(Path).c_str(), &st) == 0;
}

bool ForceDiskFolder(const std::u16string &Path)
{
    std::string native = NativePathOf(Path);
    while (native.size() > 1 && native.back() == '/') {
        native.pop_back();
    }
    if (native.empty()) {
        return true;
    }
    // Makes each prefix in turn: "a/b/c" gives "a", "a/b", "a/b/c". Starting at 1 keeps the
    // leading "/" of an absolute path from yielding an empty part.
    for (size_t i = 1; i <= native.size(); ++i) {
        if (i == native.size() || native[i] == '/') {
            const std::string part = native.substr(0, i);
            if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    // EEXIST is also what mkdir says of a plain file of that name, so the last word is left to
    // this check.
    return DiskFolderExists(Path);
}

void SetDiskAttributes(const std::u16string &Path, uint32_t Attributes)
{
    if ((Attributes & 0x01u) == 0) {
        return;
    }
    struct stat st {};
    const std::string native = NativePathOf(Path);
    if (::stat(native.c_str(), &st) == 0) {
        ::chmod(native.c_str(), st.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
    }
}

void SetDiskFileTime(const std::u16string &Path, int32_t DosAge)
{
    const auto age = static_cast<uint32_t>(DosAge);
    uint64_t local = 0;
    uint64_t utc = 0;
    if (DosAge == -1 ||
        !HostDosDateTimeToFileTime(static_cast<uint16_t>(age >> 16), static_cast<uint16_t>(age & 0xFFFF), local) ||
        !HostLocalFileTimeToFileTime(local, utc) || utc < kUnixEpochTicks) {
        return;
    }
    const uint64_t ticks = utc - kUnixEpochTicks;
    struct timespec times[2];
    // Leaves the access time as it is.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ticks / 10000000ULL);
    // The rest below a second, in nanoseconds: 15,000,000 ticks are 1 s and 5,000,000 * 100 =
    // 500,000,000 ns.
    times[1].tv_nsec = static_cast<long>((ticks % 10000000ULL) * 100);
    ::utimensat(AT_FDCWD, NativePathOf(Path).c_str(), times, 0);
}

std::u16string DiskCurrentFolder()
{
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return {};
    }
    std::u16string folder = Utf8ToUtf16(buffer);
    if (folder.empty() || folder.back() != u'/') {
        folder += u'/';
    }
    return folder;
}

// Only puts the current folder in front: "." and ".." parts stay as they are. Empty when that
// folder cannot be read.
std::u16string AbsoluteDiskPath(const std::u16string &Path)
{
    if (!Path.empty() && Path.front() == u'/') {
        return Path;
    }
    const std::u16string current = DiskCurrentFolder();
    return current.empty() ? std::u16string() : current + Path;
}
