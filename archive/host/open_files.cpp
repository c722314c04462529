#include "archive/host/open_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

struct OpenFile {
    dev_t device;
    ino_t inode;
    std::vector<int> openings; // the admitted handles, all of one share mode
    bool exclusive = false;    // that mode: one opening alone when set
    int shareLock = -1;        // holds the system's share lock while there are openings
    int writer = -1;           // holds the writer lock while this process has it
    // The share lock taken on the writer lock's descriptor stays there when the writer lock goes first.
    bool SharesWriter() const { return shareLock >= 0 && shareLock == writer; }
};

// Every file this process has open through the host layer or holds the writer lock of.
std::mutex g_openMutex;
std::vector<OpenFile> g_openFiles;

std::vector<OpenFile>::iterator RecordOf(const struct stat &st)
{
    const auto it = std::find_if(g_openFiles.begin(), g_openFiles.end(), [&](const OpenFile &file) {
        return file.device == st.st_dev && file.inode == st.st_ino;
    });
    if (it != g_openFiles.end()) {
        return it;
    }
    g_openFiles.push_back({st.st_dev, st.st_ino, {}});
    return g_openFiles.end() - 1;
}

void ForgetIfUnused(std::vector<OpenFile>::iterator file)
{
    if (file->openings.empty() && file->writer < 0) {
        g_openFiles.erase(file);
    }
}

bool SetFirstByte(int handle, short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return ::fcntl(handle, F_OFD_SETLK, &range) == 0;
}

} // namespace

bool HostAdmitOpening(int Handle, bool Exclusive, int &Error)
{
    struct stat st {};
    if (::fstat(Handle, &st) != 0) {
        Error = errno;
        return false;
    }
    std::lock_guard guard(g_openMutex);
    const auto file = RecordOf(st);
    if (!file->openings.empty()) {
        if (Exclusive || file->exclusive) {
            Error = EWOULDBLOCK;
            return false;
        }
        file->openings.push_back(Handle);
        return true;
    }
    // The first opening takes the share lock for every opening to come. A descriptor of the record's own
    // keeps it when the opening that came first closes before the others.
    int lockOn = file->writer;
    if (lockOn < 0) {
        lockOn = ::fcntl(Handle, F_DUPFD_CLOEXEC, 0);
        if (lockOn < 0) {
            Error = errno;
            ForgetIfUnused(file);
            return false;
        }
    }
    if (::flock(lockOn, (Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        Error = errno;
        if (lockOn != file->writer) {
            ::close(lockOn);
        }
        ForgetIfUnused(file);
        return false;
    }
    file->shareLock = lockOn;
    file->exclusive = Exclusive;
    file->openings.push_back(Handle);
    return true;
}

void HostEndOpening(int Handle)
{
    std::lock_guard guard(g_openMutex);
    const auto file = std::find_if(g_openFiles.begin(), g_openFiles.end(), [&](const OpenFile &open) {
        return std::find(open.openings.begin(), open.openings.end(), Handle) != open.openings.end();
    });
    if (file == g_openFiles.end()) {
        return;
    }
    file->openings.erase(std::find(file->openings.begin(), file->openings.end(), Handle));
    if (!file->openings.empty()) {
        return;
    }
    // Unlocked by name: the record's own descriptor may share its open file description with a handle
    // that is still open for a moment.
    ::flock(file->shareLock, LOCK_UN);
    if (!file->SharesWriter()) {
        ::close(file->shareLock);
    }
    file->shareLock = -1;
    ForgetIfUnused(file);
}

bool HostLockFirstByte(int Handle, short Type, int &Error)
{
    if (SetFirstByte(Handle, Type)) {
        return true;
    }
    Error = errno;
    return false;
}

void HostNoteWriterLock(int Handle)
{
    struct stat st {};
    if (::fstat(Handle, &st) != 0) {
        return; // a descriptor that cannot be asked is only closed when the lock goes
    }
    std::lock_guard guard(g_openMutex);
    RecordOf(st)->writer = Handle;
}

void HostEndWriterLock(int Handle)
{
    std::lock_guard guard(g_openMutex);
    const auto file = std::find_if(g_openFiles.begin(), g_openFiles.end(),
                                   [&](const OpenFile &open) { return open.writer == Handle; });
    if (file == g_openFiles.end()) {
        ::close(Handle);
        return;
    }
    SetFirstByte(Handle, F_UNLCK);
    const bool keep = file->SharesWriter();
    file->writer = -1;
    if (!keep) {
        ::close(Handle);
    }
    ForgetIfUnused(file);
}

bool HostHoldsWriterLockOf(dev_t Device, ino_t Inode)
{
    std::lock_guard guard(g_openMutex);
    return std::any_of(g_openFiles.begin(), g_openFiles.end(), [&](const OpenFile &file) {
        return file.device == Device && file.inode == Inode && file.writer >= 0;
    });
}
