#include "tools/arcpack_pack.h"

#include "archive/archive_file_system.h"
#include "archive/filesystem/pending_names.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/whole_archive.h"
#include "platform/unique_fd.h"
#include "tools/arc_tool_paths.h"
#include "tools/arc_tool_streams.h"
#include "tools/arcpack_read_ahead.h"
#include "tools/tool_beside_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Entry {
    std::string disk;     // the path on disk, as the folder was given
    std::string relative; // "a/b" below the folder
    bool folder = false;
    int64_t size = 0; // what was stored (files)
    size_t leaf = 0;  // where the entry's own name starts in disk
    FolderId in;      // the folder that holds it, as the walk found it
};

struct Walk {
    // A deque: an entry, once made, is neither copied nor moved again as the walk goes on (a vector grown
    // entry by entry moved every one of 100,000 twice), and a folder's entry stays where it is while the
    // walk goes below it.
    std::deque<Entry> entries;
    int skipped = 0;
    int64_t files = 0;
    int64_t bytes = 0;
    std::optional<std::pair<dev_t, ino_t>> archive; // the existing archive, never packed into itself
};

void Warn(ProgressLine &progress, const std::string &text)
{
    progress.Clear();
    try {
        WriteAll(STDERR_FILENO, "arcpack: " + text + "\n", "standard error");
    } catch (const ToolError &) {
        // a warning that cannot be shown still leaves the status to tell
    }
}

std::string KindOf(mode_t mode)
{
    const std::string kind = KindOfOther(mode);
    if (S_ISLNK(mode)) {
        return kind + " (an archive holds files and folders, no links)";
    }
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
        return kind + " (only files and folders are packed)";
    }
    return kind;
}

// What the walk takes of a name's state.
struct Found {
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
};

// The entries below `disk` in name order, folders before what they hold. A folder that cannot be read
// ends the create: an archive that silently lacks part of the tree would be worse than none.
// `self` is the folder as its parent's walk found it: the folder opened must be that one, not a link or
// another folder put in its place since.
void WalkFolder(const std::string &disk, const std::string &relative, const FolderId &self, Walk &walk,
                ProgressLine &progress)
{
    DIR *dir = ::opendir(disk.c_str());
    if (dir == nullptr) {
        throw ToolError("cannot read the folder " + disk + ": " + Reason(errno));
    }
    struct stat opened {};
    if (::fstat(::dirfd(dir), &opened) != 0 || opened.st_dev != self.dev || opened.st_ino != self.ino) {
        ::closedir(dir);
        throw ToolError("the folder " + disk + " changed while it was packed (it is not the folder that was read)");
    }
    // The names alone are gathered and sorted, what the walk needs of their states looked up after in a
    // list made at once for them: a whole state beside each name would be moved with it at every growth
    // and every swap of the sort, and a folder's worth of them is more than the allocator keeps at hand.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            names.emplace_back(d->d_name);
        }
        errno = 0;
    }
    int error = errno;
    std::sort(names.begin(), names.end());
    // Each name is looked up in the open folder, not along its whole path again; the folder is closed
    // before the walk goes below it, so a deep tree holds no more than one open folder at a time.
    std::vector<Found> states(error == 0 ? names.size() : 0);
    std::string failed;
    for (size_t i = 0; i < states.size(); ++i) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            failed = names[i];
            break;
        }
        states[i] = {st.st_mode, st.st_dev, st.st_ino, st.st_size};
    }
    ::closedir(dir);
    if (error != 0) {
        throw ToolError(failed.empty() ? "cannot read the folder " + disk + ": " + Reason(error)
                                       : "cannot read " + disk + "/" + failed + ": " + Reason(error));
    }
    // The first of names the archive takes as one is packed; each later one is skipped and named, never
    // stored over it.
    std::unordered_map<std::string, const std::string *> taken;
    taken.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        const Found &found = states[i];
        std::string path = disk + "/" + name;
        std::string below = relative.empty() ? name : relative + "/" + name;
        if (name.find('\\') != std::string::npos) {
            Warn(progress, "skipped " + path + ": its name holds a \\, which an archive takes for a folder separator");
            ++walk.skipped;
            continue;
        }
        if (S_ISREG(found.mode) && IsPendingStoredPath(Utf8ToUtf16Lossless(name))) {
            Warn(progress, "skipped " + path + ": " + kPendingNamesRefused);
            ++walk.skipped;
            continue;
        }
        if (walk.archive && walk.archive->first == found.dev && walk.archive->second == found.ino) {
            Warn(progress, "left out " + path + ": it is the archive being written");
            continue;
        }
        if (!S_ISDIR(found.mode) && !S_ISREG(found.mode)) {
            Warn(progress, "skipped " + path + ": " + KindOf(found.mode));
            ++walk.skipped;
            continue;
        }
        if (const auto [first, isNew] = taken.emplace(StoredNameKey(name), &name); !isNew) {
            Warn(progress,
                 "skipped " + path + ": the archive takes its name as the same as " + disk + "/" + *first->second +
                     ", which is packed (names that differ only in letter case are one name in an archive)");
            ++walk.skipped;
            continue;
        }
        if (S_ISDIR(found.mode)) {
            const Entry &made =
                walk.entries.emplace_back(Entry{std::move(path), std::move(below), true, 0, disk.size() + 1, self});
            WalkFolder(made.disk, made.relative, FolderId{found.dev, found.ino}, walk, progress);
        } else {
            walk.entries.emplace_back(
                Entry{std::move(path), std::move(below), false, found.size, disk.size() + 1, self});
            ++walk.files;
            walk.bytes += found.size;
        }
    }
}

// True when the file changed while it was read: what is stored is what was read, and the create says so.
// `spent` takes the bytes read ahead for it once they are stored, for the next file's read.
bool StoreEntry(TArchiveFileSystem &arc, Entry &entry, ReadAhead &ahead, OpenFolder &in, ProgressLine &progress,
                std::vector<uint8_t> &spent)
{
    const std::u16string target = ToolArchivePath(entry.relative);
    if (entry.folder) {
        if (!arc.ForceDirectories(target)) {
            throw ToolError("cannot make the folder " + entry.relative + " in the archive");
        }
        return false;
    }
    AheadFile got = ahead.Take(std::move(spent));
    spent = {};
    if (got.state == AheadFile::State::Failed) {
        throw ToolError(got.error);
    }
    if (got.state == AheadFile::State::Held) {
        HeldBytesStream input(got.bytes);
        TArcFileStream stream(&arc, target, kArcModeCreate, {}, {}, {}, arcNone);
        stream.LoadFromStream(input);
        stream.Close();
        entry.size = static_cast<int64_t>(got.bytes.size());
        progress.Add(1, entry.size);
        spent = std::move(got.bytes);
        return got.changed;
    }
    struct stat st {};
    const UniqueFd fd = OpenToPack(in, entry.disk, entry.leaf, entry.in, st);
    {
        InputFdStream input(fd.get(), entry.disk, st.st_size, [&progress](int64_t n) { progress.Add(0, n); });
        TArcFileStream stream(&arc, target, kArcModeCreate, {}, {}, {}, arcNone);
        stream.LoadFromStream(input);
        stream.Close();
        entry.size = input.BytesRead();
    }
    progress.Add(1, 0);
    return entry.size != st.st_size || ChangedAsRead(fd.get(), st);
}

// The new archive opens with its password and holds every folder and file with the size stored.
void Verify(const std::string &path, const std::u16string &password, const Walk &walk, const std::string &archive)
{
    try {
        TArchiveFileSystem arc(Utf8ToUtf16Lossless(path), 0, false, password, {}, {}, arcNone, 4096, 8, -1);
        for (const auto &entry : walk.entries) {
            const std::u16string target = ToolArchivePath(entry.relative);
            const bool there = entry.folder ? arc.DirectoryExists(target) : arc.FileSizeOf(target) == entry.size;
            if (!there) {
                throw ToolError("the new archive does not read back " + entry.relative + " as stored");
            }
        }
    } catch (const ToolError &e) {
        throw ToolError(std::string(e.what()) + "; " + archive + " was left as it was");
    } catch (const std::exception &e) {
        throw ToolError("the new archive does not read back (" + std::string(e.what()) + "); " + archive +
                        " was left as it was");
    }
}

} // namespace

ArchiveWriterLock::Outcome TakeIfArchiveFile(ArchiveWriterLock &lock, const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ArchiveWriterLock::Outcome::Failed;
    }
    return lock.Take(Utf8ToUtf16Lossless(path), false);
}

int PackFolder(const PackRequest &request, ProgressLine &progress)
{
    struct stat root {};
    if (::stat(request.folder.c_str(), &root) != 0) {
        throw ToolError("cannot pack " + request.folder + ": " + Reason(errno));
    }
    if (!S_ISDIR(root.st_mode)) {
        throw ToolError("cannot pack " + request.folder + ": it is not a folder");
    }
    Walk walk;
    unsigned mode = NewFileMode();
    struct stat old {};
    if (::stat(request.archive.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) {
            throw ToolError(request.archive + " is a folder; give the archive's file name");
        }
        // What the user has under that name goes only when it is an archive (or nothing: an empty file is
        // a name taken for it), unless replacing it is asked for. Not opened unless it is a file: a pipe
        // would wait for a writer.
        if (!request.force &&
            (!S_ISREG(old.st_mode) || (old.st_size > 0 && !IsArcFile(Utf8ToUtf16Lossless(request.archive))))) {
            throw ToolError(request.archive + " exists and is not an archive; give --force to replace it");
        }
        walk.archive = std::make_pair(old.st_dev, old.st_ino);
        mode = old.st_mode & 07777;
    }
    std::string folder = request.folder;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // The old archive stays its writer's until the new one takes its name.
    ArchiveWriterLock held;
    if (TakeIfArchiveFile(held, request.archive) == ArchiveWriterLock::Outcome::InUse) {
        throw ToolError("cannot replace " + request.archive +
                        ": archive in use by another process; it was left as it is");
    }
    SweepDeadParts(request.archive);
    WalkFolder(folder, "", FolderId{root.st_dev, root.st_ino}, walk, progress);
    progress.SetTotal(walk.files, walk.bytes);

    ToolBesideFile part(request.archive, ToolBesideFile::Kind::Named);
    try {
        TArchiveFileSystem arc(Utf8ToUtf16Lossless(part.Path()), kArcModeCreate, false, request.password, {}, {},
                               arcNone, request.pageSize, request.extent, -1);
        // Until it takes the archive's name the new file is thrown away on any failure, so its changes need
        // not reach the disk one by one in a crash-safe order: they go out together, flushed once.
        arc.HoldWrites(true);
        std::vector<PackFile> files;
        files.reserve(static_cast<size_t>(walk.files));
        for (const auto &entry : walk.entries) {
            if (!entry.folder) {
                files.push_back({&entry.disk, entry.leaf, entry.size, entry.in});
            }
        }
        ReadAhead ahead(std::move(files));
        OpenFolder in;
        std::vector<uint8_t> spent;
        for (auto &entry : walk.entries) {
            // Stored as read, and named, as GNU tar does: the create ends with status 1.
            if (StoreEntry(arc, entry, ahead, in, progress, spent)) {
                Warn(progress, entry.disk + ": file changed as we read it");
                ++walk.skipped;
            }
        }
        arc.FlushFileBuffers(0);
    } catch (const Exception &e) {
        const std::string reason = WriteFailureReason(e);
        progress.Clear();
        throw ToolError("cannot write the new archive (" + reason + "); " + request.archive + " was left as it was");
    }
    progress.Clear();
    Verify(part.Path(), request.password, walk, request.archive);
    part.Sync(mode);
    if (const std::string unconfirmed = part.Commit(true); !unconfirmed.empty()) {
        Warn(progress, unconfirmed);
        ++walk.skipped;
    }
    return walk.skipped;
}
