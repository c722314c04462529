#include "tools/file_beside.h"

#include "platform/unique_fd.h"
#include "tools/tool_cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The part file that a signal must not leave behind; a fixed buffer, since the handler may only unlink.
char g_PartPath[4096];
struct sigaction g_OldActions[3];
constexpr int kCleanupSignals[3] = {SIGTERM, SIGINT, SIGHUP};

constexpr size_t kNameRoom = 200; // of the 255 bytes a name may have, the rest for ". .XXXXXX.part"
constexpr size_t kRandomChars = 6;
constexpr char kPartEnd[] = ".part";
constexpr int kNameTries = 100;

void RemovePartAndDie(int sig)
{
    const int saved = errno; // the interrupted code may still look at it if the signal comes back late
    if (g_PartPath[0] != '\0') {
        ::unlink(g_PartPath);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

void SetPartPath(const std::string &path)
{
    if (path.size() < sizeof g_PartPath) {
        std::memcpy(g_PartPath, path.c_str(), path.size() + 1);
    }
}

std::string FolderOf(const std::string &path)
{
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) {
        return ".";
    }
    return cut == 0 ? "/" : path.substr(0, cut);
}

// "<folder>/.<name>." for the target: the part files' names go on with six random characters and ".part".
std::string PartPrefix(const std::string &target)
{
    const size_t cut = target.find_last_of('/');
    std::string name = target.substr(cut == std::string::npos ? 0 : cut + 1);
    if (name.size() > kNameRoom) {
        name.resize(kNameRoom);
    }
    return FolderOf(target) + "/." + name + ".";
}

bool IsRandomPart(const std::string &text)
{
    if (text.size() != kRandomChars + sizeof kPartEnd - 1 || !text.ends_with(kPartEnd)) {
        return false;
    }
    for (size_t i = 0; i < kRandomChars; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// The part's sign of life: a read lock on its second byte, which the process that writes the part holds
// on its descriptor until it is done. Writers of an archive lock its first byte (the engine's writer
// lock), so the two never meet; the lock goes with the process, SIGKILL included.
struct flock LiveRange(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 1;
    range.l_len = 1;
    return range;
}

bool MarkAlive(int fd)
{
    struct flock range = LiveRange(F_RDLCK);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Whether a living process still holds the part open at fd as its own.
bool HeldByTheLiving(int fd)
{
    struct flock range = LiveRange(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type != F_UNLCK;
}

bool SameFile(int fd, const std::string &path)
{
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
        open.st_ino == named.st_ino;
}

std::string RandomChars()
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::string text(kRandomChars, 'x');
    for (auto &c : text) {
        c = kChars[random() % (sizeof kChars - 1)];
    }
    return text;
}

// The folder's entries to the disk; the errno when the disk refuses, 0 when done (or when the folder
// cannot be opened to ask: the file is in place all the same).
int FlushFolder(const std::string &folder)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) != 0 ? errno : 0;
}

} // namespace

FileBeside::FileBeside(const std::string &target, Kind kind) : target_(target)
{
    if (PartPrefix(target).size() + kRandomChars + sizeof kPartEnd > sizeof g_PartPath) {
        throw ToolError("the path " + target + " is too long");
    }
    if (kind != Kind::Unnamed || !OpenUnnamed()) {
        OpenNamed();
    }
    struct sigaction action {};
    action.sa_handler = RemovePartAndDie;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i) {
        ::sigaction(kCleanupSignals[i], &action, &g_OldActions[i]);
    }
}

// An unnamed file in the target's folder, reachable through /proc until it is linked in place; false
// where the file system (or a missing /proc) does not allow it.
bool FileBeside::OpenUnnamed()
{
    UniqueFd fd(::open(FolderOf(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        return false;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || !MarkAlive(fd.get())) {
        return false;
    }
    handle_ = std::move(fd);
    path_ = proc;
    unnamed_ = true;
    return true;
}

void FileBeside::OpenNamed()
{
    const std::string prefix = PartPrefix(target_);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string pattern = prefix + "XXXXXX" + kPartEnd;
        UniqueFd fd(::mkstemps(pattern.data(), sizeof kPartEnd - 1));
        if (!fd) {
            throw ToolError("cannot create a file beside " + target_ + ": " + Reason(errno));
        }
        // A sweep that ran between the making and the lock took the name: try another.
        if (MarkAlive(fd.get()) && SameFile(fd.get(), pattern)) {
            handle_ = std::move(fd);
            path_ = pattern;
            SetPartPath(path_);
            return;
        }
    }
    throw ToolError("cannot create a file beside " + target_ + ": no name stayed free");
}

FileBeside::~FileBeside()
{
    if (!committed_ && !unnamed_) {
        ::unlink(path_.c_str());
    }
    handle_.reset();
    for (size_t i = 0; i < 3; ++i) {
        ::sigaction(kCleanupSignals[i], &g_OldActions[i], nullptr);
    }
    g_PartPath[0] = '\0';
}

void FileBeside::Sync(unsigned mode)
{
    if (::fchmod(handle_.get(), mode) != 0 || ::fsync(handle_.get()) != 0) {
        throw ToolError("cannot write " + target_ + ": " + Reason(errno));
    }
}

std::string FileBeside::LinkHidden()
{
    const std::string prefix = PartPrefix(target_);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string hidden = prefix + RandomChars() + kPartEnd;
        // The name is set for the signal handler first: a signal right after the link finds it.
        SetPartPath(hidden);
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return hidden;
        }
        const int error = errno;
        g_PartPath[0] = '\0';
        if (error != EEXIST) {
            throw ToolError("cannot put " + target_ + " in place: " + Reason(error));
        }
    }
    throw ToolError("cannot put " + target_ + " in place: no name beside it stayed free");
}

void FileBeside::Commit(bool replace)
{
    if (unnamed_ && !replace) {
        // A link never replaces: a target that appeared meanwhile stays.
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                throw ToolError(target_ + " appeared meanwhile; it was left as it is");
            }
            throw ToolError("cannot put " + target_ + " in place: " + Reason(errno));
        }
    } else {
        // An unnamed file that replaces the target takes a hidden name for the one rename that does it.
        const std::string from = unnamed_ ? LinkHidden() : path_;
        const int done = replace ? ::rename(from.c_str(), target_.c_str())
                                 : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (done != 0) {
            const int error = errno;
            if (unnamed_) {
                ::unlink(from.c_str());
                g_PartPath[0] = '\0';
            }
            if (error == EEXIST) {
                throw ToolError(target_ + " appeared meanwhile; it was left as it is");
            }
            throw ToolError("cannot put " + target_ + " in place: " + Reason(error));
        }
    }
    committed_ = true;
    g_PartPath[0] = '\0';
    if (const int error = FlushFolder(FolderOf(target_)); error != 0) {
        throw ToolError(target_ + " was put in place, but the disk did not confirm it: " + Reason(error));
    }
}

void SweepDeadParts(const std::string &target)
{
    const std::string prefix = PartPrefix(target);
    const size_t cut = prefix.find_last_of('/');
    const std::string folder = prefix.substr(0, cut);
    const std::string start = prefix.substr(cut + 1);
    DIR *listing = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> found;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > start.size() && name.compare(0, start.size(), start) == 0 &&
            IsRandomPart(name.substr(start.size()))) {
            found.push_back(folder + "/" + name);
        }
    }
    ::closedir(listing);
    for (const auto &path : found) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            !HeldByTheLiving(fd.get()) && SameFile(fd.get(), path)) {
            ::unlink(path.c_str());
        }
    }
}
