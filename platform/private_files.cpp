#include "platform/private_files.h"

#include "platform/text_helpers.h"

#include <QFile>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace {

QString ModeText(mode_t mode) { return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0')); }

// Whether an account other than `uid` has `gid` as its primary group: such an account is in the group
// without being listed as its member. The password database is walked whole; its iteration is one per
// process, so walks take turns.
bool PrimaryGroupOfAnother(gid_t gid, uid_t uid)
{
    static std::mutex walking;
    const std::lock_guard hold(walking);
    std::vector<char> buffer(16384);
    bool found = false;
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd *next = nullptr;
        const int err = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next);
        if (err == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An entry that cannot be read may be anyone's: the group is not taken for private.
        if (err != 0 && err != ENOENT) {
            found = true;
            break;
        }
        if (next == nullptr)
            break;
        if (entry.pw_gid == gid && entry.pw_uid != uid) {
            found = true;
            break;
        }
    }
    ::endpwent();
    return found;
}

// The user's private group: their primary group, named as they are, with no member but them, and the
// primary group of no other account. Its permissions reach nobody else (Debian's user private groups).
bool IsOwnPrivateGroup(gid_t gid)
{
    std::vector<char> buffer(16384);
    passwd user{};
    passwd *userFound = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size() / 2, &userFound) != 0 || !userFound ||
        user.pw_gid != gid)
        return false;
    group entry{};
    group *groupFound = nullptr;
    char *groupBuffer = buffer.data() + buffer.size() / 2;
    if (::getgrgid_r(gid, &entry, groupBuffer, buffer.size() / 2, &groupFound) != 0 || !groupFound ||
        std::strcmp(entry.gr_name, user.pw_name) != 0)
        return false;
    for (char **member = entry.gr_mem; *member; ++member)
        if (std::strcmp(*member, user.pw_name) != 0)
            return false;
    return !PrimaryGroupOfAnother(gid, user.pw_uid);
}

// An access list beyond the mode's three classes may name other users or groups; the group bits then
// show what the most generous of them may do.
bool HasAccessList(const char *path) { return ::getxattr(path, "system.posix_acl_access", nullptr, 0) > 0; }

// The kernel's form of an access list (an extended attribute): a version, then entries of tag,
// permissions and id, all little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr size_t kAclHeaderSize = 4, kAclEntrySize = 8;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

std::uint32_t LittleEndian(const unsigned char *bytes, size_t size)
{
    std::uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// The entries of the list `name` of `path`; nullopt when it cannot be read whole (a list that is there
// and unreadable may grant anything), empty when there is none.
std::optional<std::vector<AclEntry>> ReadAccessList(const char *path, const char *name)
{
    std::vector<unsigned char> bytes(4096);
    const ssize_t got = ::getxattr(path, name, bytes.data(), bytes.size());
    if (got < 0)
        return errno == ENODATA || errno == ENOTSUP ? std::optional(std::vector<AclEntry>()) : std::nullopt;
    const auto size = static_cast<size_t>(got);
    if (size < kAclHeaderSize || (size - kAclHeaderSize) % kAclEntrySize != 0 ||
        LittleEndian(bytes.data(), 4) != kAclVersion)
        return std::nullopt;
    std::vector<AclEntry> entries;
    for (size_t at = kAclHeaderSize; at < size; at += kAclEntrySize)
        entries.push_back({static_cast<std::uint16_t>(LittleEndian(&bytes[at], 2)),
                           static_cast<std::uint16_t>(LittleEndian(&bytes[at + 2], 2)),
                           LittleEndian(&bytes[at + 4], 4)});
    return entries;
}

} // namespace

bool MakePrivateFolder(const QString &folder, QString *error)
{
    const QByteArray path = QFile::encodeName(folder);
    std::vector<qsizetype> ends;
    for (qsizetype i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ends.push_back(i);
    for (const qsizetype end : ends) {
        const QByteArray level = path.left(end);
        if (::mkdir(level.constData(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            struct stat st {};
            if (::stat(level.constData(), &st) == 0 && S_ISDIR(st.st_mode))
                continue; // a folder we may not write above one we may
            if (error)
                *error = QStringLiteral("Cannot create folder \"") + QFile::decodeName(level) + QStringLiteral("\". ") +
                    ErrnoText(err);
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    if (error)
        *error = QStringLiteral("Cannot create folder \"") + folder + QStringLiteral("\". ") + ErrnoText(ENOTDIR);
    return false;
}

bool OthersMayWrite(const char *path, const struct stat &st)
{
    return (st.st_mode & S_IWOTH) != 0 ||
        ((st.st_mode & S_IWGRP) != 0 && (!IsOwnPrivateGroup(st.st_gid) || HasAccessList(path)));
}

QString DefaultListOpenToOthers(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat folder {};
    if (::stat(name.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return QString();
    const auto entries = ReadAccessList(name.constData(), "system.posix_acl_default");
    const QString why = path + QStringLiteral(" gives other accounts write to what is made in it (default ACL");
    if (!entries)
        return why + QStringLiteral(" unreadable)");
    const bool maskWrites = std::all_of(entries->begin(), entries->end(), [](const AclEntry &e) {
        return e.tag != kAclMask || (e.perm & kAclWrite) != 0;
    });
    // What is made there belongs to the maker's group, or to the folder's when it passes its group on.
    const gid_t groupOfNew = (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid();
    for (const AclEntry &e : *entries) {
        if ((e.perm & kAclWrite) == 0)
            continue;
        const bool others = e.tag == kAclOther ||
            (maskWrites &&
             ((e.tag == kAclUser && e.id != ::geteuid() && e.id != 0) ||
              (e.tag == kAclGroup && !IsOwnPrivateGroup(e.id)) ||
              (e.tag == kAclGroupObj && !IsOwnPrivateGroup(groupOfNew))));
        if (others) {
            const char *const whom = e.tag == kAclUser ? "user "
                : e.tag == kAclGroup                   ? "group "
                : e.tag == kAclGroupObj                ? "owning group"
                                                       : "others";
            return why + QStringLiteral(", ") + QLatin1String(whom) +
                (e.tag == kAclUser || e.tag == kAclGroup ? QString::number(e.id) : QString()) + u')';
        }
    }
    return QString();
}

UniqueFd OpenPrivateFile(const QString &path, int flags, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const auto refuse = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("Refused file \"") + path + QStringLiteral("\": ") + why;
        return UniqueFd();
    };
    // Non-blocking only while it is opened: a FIFO put in its place must not hold the program.
    UniqueFd fd(::open(name.constData(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP)
            return refuse(QStringLiteral("a symbolic link"));
        if (err == ENXIO) // a FIFO that nobody reads
            return refuse(QStringLiteral("not a regular file"));
        if (error)
            *error = QStringLiteral("Cannot create file \"") + path + QStringLiteral("\". ") + ErrnoText(err);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(QStringLiteral("not a regular file"));
    if (st.st_uid != ::geteuid())
        return refuse(QStringLiteral("it belongs to uid ") + QString::number(st.st_uid));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {

// Which other accounts may read or change what `access` leads to (stat and access lists followed
// through it), named `name` in the reason.
QString OpenToOtherAccountsAt(const QByteArray &access, const QString &name, bool write)
{
    struct stat st {};
    if (::stat(access.constData(), &st) != 0)
        return QString();
    const bool others = write ? OthersMayWrite(access.constData(), st)
                              : (st.st_mode & S_IROTH) != 0 ||
            ((st.st_mode & S_IRGRP) != 0 && (!IsOwnPrivateGroup(st.st_gid) || HasAccessList(access.constData())));
    const bool open = (st.st_uid != ::geteuid() && st.st_uid != 0) || others;
    if (!open)
        return QString();
    return name +
        (write ? QStringLiteral(" can be changed by other accounts")
               : QStringLiteral(" can be read by other accounts")) +
        QStringLiteral(" (owner uid ") + QString::number(st.st_uid) + QStringLiteral(", mode ") + ModeText(st.st_mode) +
        u')';
}

} // namespace

QString OpenToOtherAccounts(const QString &path, bool write)
{
    return OpenToOtherAccountsAt(QFile::encodeName(path), path, write);
}

QString DescriptorOpenToOtherAccounts(int fd, const QString &name, bool write)
{
    // The descriptor's own entry in /proc leads to what was opened, whatever its path names now.
    return OpenToOtherAccountsAt(QByteArray("/proc/self/fd/") + QByteArray::number(fd), name, write);
}
