#pragma once

#include "platform/unique_fd.h"

#include <string>

// A file made beside `target` that becomes `target` only through Commit: flushed to disk, put in the
// target's place (over it, or, without `replace`, refused when a target appeared meanwhile) in one step,
// the folder's entry flushed too. Until then the target is untouched.
//
// Asked for Unnamed, the file has no name at all where the file system allows it (O_TMPFILE): Commit
// links it in place, and a process that dies leaves nothing behind. Otherwise (Named, which a writer that
// reopens the file by its name needs, or a file system without unnamed files) it is a hidden
// ".<name>.XXXXXX.part" (mode 0600), which a lock marks as alive for as long as this process holds it:
// the destructor and SIGTERM, SIGINT or SIGHUP remove it, and what a SIGKILL leaves is removed by the
// next command on that target (SweepDeadParts). One at a time per process; the main thread.
class FileBeside
{
public:
    enum class Kind { Named, Unnamed };

    FileBeside(const std::string &target, Kind kind);
    FileBeside(const FileBeside &) = delete;
    FileBeside &operator=(const FileBeside &) = delete;
    ~FileBeside();

    // The file, open for reading and writing; stays this object's.
    int Handle() const { return handle_.get(); }
    // A name that opens the file: its hidden name, or its /proc/self/fd entry while it has none.
    const std::string &Path() const { return path_; }
    bool Unnamed() const { return unnamed_; }
    // Flushes the file's bytes and sets its permission bits.
    void Sync(unsigned mode);
    void Commit(bool replace);

private:
    bool OpenUnnamed();
    void OpenNamed();
    // Links the unnamed file under a fresh hidden name beside the target; that name, or raises.
    std::string LinkHidden();

    std::string target_;
    std::string path_;
    UniqueFd handle_;
    bool unnamed_ = false;
    bool committed_ = false;
};

// Removes the hidden part files of `target` that no living process holds: what a run that was killed
// left behind. Only regular files of the caller's own account are touched.
void SweepDeadParts(const std::string &target);
