#pragma once

#include "beside/beside_file.h"

#include <string>

// A file made beside `target` that becomes `target` only through Commit (beside/beside_file.h): flushed
// to disk, put in the target's place (over it, or, without `replace`, refused when a target appeared
// meanwhile) in one step, the folder's entry flushed too. Until then the target is untouched; a failure
// raises ToolError with the reason. Once the file is in the target's place only the folder's flush can
// fail: Commit then says so in what it returns (empty when the disk confirmed it), since the change is made.
//
// Asked for Unnamed, the file has no name at all where the file system allows it, and a process that
// dies leaves nothing behind. Otherwise (Named, which a writer that reopens the file by its name needs,
// or a file system without unnamed files) it has a hidden name beside the target (mode 0600 until Sync),
// marked as alive for as long as this process holds it: the destructor and SIGTERM, SIGINT or SIGHUP
// remove it, and what a SIGKILL leaves is removed by the next command on that target (SweepDeadParts).
// One at a time per process; the main thread.
class ToolBesideFile
{
public:
    using Kind = BesideFile::Kind;

    ToolBesideFile(const std::string &target, Kind kind);
    ToolBesideFile(const ToolBesideFile &) = delete;
    ToolBesideFile &operator=(const ToolBesideFile &) = delete;
    ~ToolBesideFile();

    // The file, open for reading and writing; stays this object's.
    int Handle() const { return file_.Handle(); }
    // A name that opens the file: its hidden name, or its /proc/self/fd entry while it has none.
    const std::string &Path() const { return file_.Path(); }
    bool Unnamed() const { return file_.Unnamed(); }
    // Flushes the file's bytes and sets its permission bits.
    void Sync(unsigned mode);
    [[nodiscard]] std::string Commit(bool replace);

private:
    std::string target_;
    BesideFile file_;
};

// Removes the hidden part files of `target` that no living process holds: what a run that was killed
// left behind. Only regular files of the caller's own account are touched.
void SweepDeadParts(const std::string &target);
