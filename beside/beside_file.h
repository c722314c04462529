#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one way a file that someone has is replaced: the new bytes go to a file beside it, are flushed to
// the disk, and that file is renamed over the target in one step, after which the folder's entries are
// flushed too. Until the rename the target is untouched; a reader finds the old file or the new one.
//
// A file beside `target` is named ".<name>.tmp-<16 hexadecimal digits>" in the target's folder (the name
// cut to 200 bytes, so that the whole fits in a file name); a chain of part files written under such a
// name adds digits after it. Its writer marks it as alive for as long as it holds it (a lock that goes
// with the process, SIGKILL included), and a writer that opens it by name with a share lock (flock) does
// the same, so that the sweep can tell a killed writer's leftover from a file at work. Paths are the
// native ones ("/"); errors are errno values. No Qt: the archive engine and the command-line tools use it
// as the program does.

// A free name for a file beside `target` (no file has it yet); empty when none stayed free.
std::string BesideNameFor(const std::string &target);
// Whether `name` (without its folder) is named as a file beside some target is.
bool IsBesideName(std::string_view name);
// Whether `path` is a file beside `target` (or a further part of one), in the target's folder.
bool IsBesideNameOf(const std::string &target, const std::string &path);

// Flushes the entries of `folder` (names made, renamed or removed in it) to the disk: 0, or the errno
// when the folder cannot be opened or the disk refuses. The rename that replaced a file is on the disk
// only once its folder is.
int SyncFolder(const std::string &folder);
// The same for the folder that holds `path`.
int SyncFolderOf(const std::string &path);

// Flushes the bytes of an open file to the disk, for a writer that moves it in place itself (MoveOver).
// Asked of the test hook as a flush. 0, or the errno.
int SyncFile(int fd);

// Puts the file `from` in `target`'s place by one rename, over a file of that name (both in one file
// system): for a writer that made `from` whole itself and flushes the folder after its last move
// (SyncFolderOf). Asked of the test hook as a rename. 0, or the errno.
int MoveOver(const std::string &from, const std::string &target);

// A file beside a target that becomes the target only through Commit. Named, it is a file under a
// name as above (for writers that reopen it by its name); Unnamed, it has no name at all where the file
// system allows it (O_TMPFILE, reachable through /proc/self/fd until Commit links it in place, so that a
// process that dies leaves nothing), and a named one otherwise. Destroyed (or discarded) uncommitted, it
// is removed. One thread at a time.
class BesideFile
{
public:
    enum class Kind { Named, Unnamed };

    BesideFile() = default;
    ~BesideFile();
    BesideFile(const BesideFile &) = delete;
    BesideFile &operator=(const BesideFile &) = delete;

    // Makes the file beside `target`, open for reading and writing, created with `mode` (the umask
    // applies). A target that is a folder is refused (EISDIR). 0, or the errno.
    int Open(const std::string &target, Kind kind, unsigned mode);
    // Sets the permission bits to `mode` unless it is negative, then flushes the bytes to the disk: the
    // write's last chance to report a full disk or an I/O error before the swap. 0, or the errno.
    int Seal(int mode = -1);
    // Starts writing the bytes out without waiting for them. Files that are sealed together are all
    // started first: the file system then puts them on the disk in one go, and each Seal waits only for
    // what is left of its own.
    void StartFlush();
    // Puts the file in the target's place: over it, or, without `replace`, refused with EEXIST when a
    // target appeared meanwhile; then flushes the folder, unless `flushFolder` is false (the caller flushes
    // it once for the several files it swaps in, SyncFolderOf). 0, or the errno; Committed() tells whether
    // the rename was done when only the folder's flush failed.
    int Commit(bool replace, bool flushFolder = true);
    // Removes the file when it was not committed; the target stays as it was.
    void Discard();

    bool IsOpen() const { return fd_ >= 0; }
    int Handle() const { return fd_; }
    // A name that opens the file: its name beside the target, or its /proc/self/fd entry while it has
    // none.
    const std::string &Path() const { return path_; }
    const std::string &Target() const { return target_; }
    bool Unnamed() const { return unnamed_; }
    bool Committed() const { return committed_; }
    // Keeps in `buffer` (of `size` bytes, NUL-terminated) the name that the file has beside the target at
    // every moment, empty while it has none, so that a signal handler may remove it; a name too long for
    // the buffer is not kept. The buffer must outlive this object or the next call.
    void WatchName(char *buffer, size_t size);

private:
    int OpenNamed(unsigned mode);
    bool OpenUnnamed(unsigned mode);
    // Links the unnamed file under a fresh name beside the target: that name, or empty with errno set.
    std::string LinkNamed();
    void Close();
    void Publish(const std::string &name);

    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool unnamed_ = false;
    bool committed_ = false;
    char *watch_ = nullptr;
    size_t watchSize_ = 0;
};

// Removes the files beside targets in `folder` (not its subfolders) that no living process holds: what
// writers that were killed left. Only regular files of the caller's own account are touched. Returns
// their paths (folder, "/", name).
std::vector<std::string> SweepDeadBesideIn(const std::string &folder);
// The same for the files beside `target` only (paths as `target` spells its folder); those in `keep`
// stay.
std::vector<std::string> SweepDeadBesideOf(const std::string &target, const std::vector<std::string> &keep = {});

// Tests make a change fail on purpose here: the hook is asked before each step that changes the disk
// (the making of a file, a flush, the rename, a removal) and answers 0 to let it happen or the errno it
// fails with. Set it before any thread writes and leave it.
enum class BesideStep : unsigned char { Create, Sync, Rename, Delete };
using BesideStepHook = int (*)(BesideStep step);
void SetBesideStepHook(BesideStepHook hook);
