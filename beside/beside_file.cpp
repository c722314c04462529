#include "beside/beside_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr std::string_view kMark = ".tmp-";
constexpr size_t kHexDigits = 16;
constexpr size_t kNameRoom = 200; // of the 255 bytes a file name may have; the rest for ". .tmp-<hex>"
constexpr int kNameTries = 100;

std::atomic<BesideStepHook> s_stepHook{nullptr};

// Asks the test hook about a step; false, with errno set to its answer, when the step is to fail.
bool MayStep(BesideStep step)
{
    const BesideStepHook hook = s_stepHook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        return true;
    }
    if (const int refused = hook(step); refused != 0) {
        errno = refused;
        return false;
    }
    return true;
}

// The target's folder as the target spells it, with its "/" ("" for a bare name).
std::string FolderPartOf(const std::string &target)
{
    const size_t slash = target.find_last_of('/');
    return slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
}

std::string OpenableFolder(const std::string &folderPart)
{
    if (folderPart.empty()) {
        return ".";
    }
    return folderPart.size() == 1 ? folderPart : folderPart.substr(0, folderPart.size() - 1);
}

// "<folder>/.<name>.tmp-": the names beside the target go on with the digits.
std::string PrefixFor(const std::string &target)
{
    const std::string folder = FolderPartOf(target);
    std::string name = target.substr(folder.size());
    if (name.size() > kNameRoom) {
        name.resize(kNameRoom);
    }
    return folder + "." + name + std::string(kMark);
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 16 hexadecimal digits, then (for a further part of a chain) decimal ones.
bool IsRandomTail(std::string_view tail)
{
    if (tail.size() < kHexDigits) {
        return false;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        if (!(i < kHexDigits ? IsLowerHex(tail[i]) : IsDigit(tail[i]))) {
            return false;
        }
    }
    return true;
}

// Whether `path` is a name beside the target whose names start with `prefix`.
bool StartsBeside(const std::string &prefix, const std::string &path)
{
    return path.starts_with(prefix) && IsRandomTail(std::string_view(path).substr(prefix.size()));
}

std::string RandomHex()
{
    unsigned char random[kHexDigits / 2];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        thread_local std::mt19937_64 fallback{std::random_device{}()};
        const uint64_t value = fallback();
        for (size_t i = 0; i < sizeof random; ++i) {
            random[i] = static_cast<unsigned char>(value >> (8 * i));
        }
    }
    std::string hex;
    for (const unsigned char byte : random) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

// A file's sign of life: a lock on its second byte, which its writer holds on its own open file for as
// long as it works on it. The archive's writer lock takes the first byte, so the two never meet, and the
// sweep asks for both; a lock goes with its process, SIGKILL included.
struct flock LockRange(short type, off_t start, off_t length)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

bool MarkAlive(int fd)
{
    struct flock range = LockRange(F_WRLCK, 1, 1);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

bool SameFile(int fd, const std::string &path)
{
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
        open.st_ino == named.st_ino;
}

// Removes the file at `path` when nobody holds it. The sweep takes the signs of life itself (a read lock
// over the writers' bytes, and an exclusive share lock) and keeps them until the name is gone: a writer
// that comes between finds its mark refused and takes another name.
bool RemoveIfDead(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    struct flock range = LockRange(F_RDLCK, 0, 2);
    const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::fcntl(fd, F_OFD_SETLK, &range) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(fd, path);
    const bool removed = dead && MayStep(BesideStep::Delete) && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

std::vector<std::string> Sweep(const std::string &folderPart, const std::string &prefix,
                               const std::vector<std::string> &keep)
{
    std::vector<std::string> removed;
    DIR *listing = ::opendir(OpenableFolder(folderPart).c_str());
    if (listing == nullptr) {
        return removed;
    }
    std::vector<std::string> found;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string path = folderPart + entry->d_name;
        const bool named = prefix.empty() ? IsBesideName(entry->d_name) : StartsBeside(prefix, path);
        if (named && std::find(keep.begin(), keep.end(), path) == keep.end()) {
            found.push_back(path);
        }
    }
    ::closedir(listing);
    for (const auto &path : found) {
        if (RemoveIfDead(path)) {
            removed.push_back(path);
        }
    }
    return removed;
}

} // namespace

std::string BesideNameFor(const std::string &target)
{
    const std::string prefix = PrefixFor(target);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string candidate = prefix + RandomHex();
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
            return candidate;
        }
    }
    return {};
}

bool IsBesideName(std::string_view name)
{
    const size_t mark = name.rfind(kMark);
    return name.starts_with('.') && mark != std::string_view::npos && mark >= 2 &&
        IsRandomTail(name.substr(mark + kMark.size()));
}

bool IsBesideNameOf(const std::string &target, const std::string &path)
{
    return StartsBeside(PrefixFor(target), path);
}

int SyncFolder(const std::string &folder)
{
    if (!MayStep(BesideStep::Sync)) {
        return errno;
    }
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int SyncFolderOf(const std::string &path) { return SyncFolder(OpenableFolder(FolderPartOf(path))); }

int SyncFile(int fd)
{
    if (!MayStep(BesideStep::Sync) || ::fsync(fd) != 0) {
        return errno;
    }
    return 0;
}

int MoveOver(const std::string &from, const std::string &target)
{
    if (!MayStep(BesideStep::Rename) || ::rename(from.c_str(), target.c_str()) != 0) {
        return errno;
    }
    return 0;
}

BesideFile::~BesideFile() { Discard(); }

int BesideFile::Open(const std::string &target, Kind kind, unsigned mode)
{
    Discard();
    target_ = target;
    committed_ = false;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The rename would fail only at the end, after the work.
        return EISDIR;
    }
    if (!MayStep(BesideStep::Create)) {
        return errno;
    }
    if (kind == Kind::Unnamed && OpenUnnamed(mode)) {
        return 0;
    }
    return OpenNamed(mode);
}

bool BesideFile::OpenUnnamed(unsigned mode)
{
    const int fd = ::open(OpenableFolder(FolderPartOf(target_)).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || !MarkAlive(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    path_ = proc;
    unnamed_ = true;
    return true;
}

int BesideFile::OpenNamed(unsigned mode)
{
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string name = PrefixFor(target_) + RandomHex();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return errno;
        }
        if (fd < 0) {
            continue;
        }
        // A sweep that came between the making and the mark took the name (or holds it): another one.
        if (MarkAlive(fd) && SameFile(fd, name)) {
            fd_ = fd;
            path_ = name;
            Publish(name);
            unnamed_ = false;
            return 0;
        }
        ::close(fd);
    }
    return EEXIST;
}

int BesideFile::Seal(int mode)
{
    if (fd_ < 0) {
        return EBADF;
    }
    if (mode >= 0 && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
        return errno;
    }
    return SyncFile(fd_);
}

void BesideFile::StartFlush()
{
    if (fd_ >= 0) {
        // Only a head start: whatever fails here fails again, and is reported, in Seal's flush.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

std::string BesideFile::LinkNamed()
{
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string name = BesideNameFor(target_);
        if (name.empty()) {
            break;
        }
        // Published first: a signal right after the link finds the name.
        Publish(name);
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return name;
        }
        const int error = errno;
        Publish({});
        if (error != EEXIST) {
            errno = error;
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

int BesideFile::Commit(bool replace, bool flushFolder)
{
    if (fd_ < 0 || committed_) {
        return EBADF;
    }
    if (!MayStep(BesideStep::Rename)) {
        return errno;
    }
    if (unnamed_ && !replace) {
        // A link never replaces: a target that appeared meanwhile stays.
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return errno;
        }
    } else {
        // An unnamed file that replaces the target takes a name for the one rename that does it.
        const std::string from = unnamed_ ? LinkNamed() : path_;
        if (from.empty()) {
            return errno;
        }
        const int done = replace ? ::rename(from.c_str(), target_.c_str())
                                 : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (done != 0) {
            const int error = errno;
            if (unnamed_) {
                ::unlink(from.c_str());
                Publish({});
            }
            return error;
        }
    }
    committed_ = true;
    Publish({});
    // The descriptor, and with it the mark, stays until the name is the target's.
    Close();
    return flushFolder ? SyncFolderOf(target_) : 0;
}

void BesideFile::Close()
{
    if (fd_ >= 0) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
        fd_ = -1;
    }
}

void BesideFile::Discard()
{
    if (fd_ >= 0 && !committed_ && !unnamed_ && MayStep(BesideStep::Delete)) {
        ::unlink(path_.c_str());
    }
    Publish({});
    Close();
    path_.clear();
    unnamed_ = false;
}

void BesideFile::WatchName(char *buffer, size_t size)
{
    watch_ = buffer;
    watchSize_ = size;
    Publish(unnamed_ || committed_ ? std::string() : path_);
}

void BesideFile::Publish(const std::string &name)
{
    if (watch_ == nullptr || watchSize_ == 0) {
        return;
    }
    // The first byte last: a handler never reads a name half written.
    watch_[0] = '\0';
    if (name.empty() || name.size() >= watchSize_) {
        return;
    }
    std::memcpy(watch_ + 1, name.c_str() + 1, name.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    watch_[0] = name[0];
}

std::vector<std::string> SweepDeadBesideIn(const std::string &folder)
{
    std::string folderPart = folder.empty() ? std::string("./") : folder;
    if (!folderPart.ends_with('/')) {
        folderPart += '/';
    }
    return Sweep(folderPart, {}, {});
}

std::vector<std::string> SweepDeadBesideOf(const std::string &target, const std::vector<std::string> &keep)
{
    return Sweep(FolderPartOf(target), PrefixFor(target), keep);
}

void SetBesideStepHook(BesideStepHook hook) { s_stepHook.store(hook, std::memory_order_release); }
