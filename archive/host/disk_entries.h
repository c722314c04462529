#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The disk side of the archive's bulk operations: folder listings with the attribute words the archive
// stores, and the few path helpers those operations need. Paths are UTF-16 with "/". Any thread.

struct DiskEntry {
    std::u16string Name;
    uint32_t Attributes =
        0;              // directory 0x10, archive 0x20, read-only 0x01 (no owner write bit), hidden 0x02 (dot name)
    int32_t DosAge = 0; // last write, local DOS date-time; 0 when out of range
};

// The regular files and folders of a folder (empty: the current one), sorted by name. Links, devices and
// pipes are left out: a link may lead out of the tree or round in a circle, a pipe would block a reader.
std::vector<DiskEntry> ListDiskFolder(const std::u16string &Folder);
DiskEntry DiskEntryOf(const std::u16string &Path);
bool DiskFolderExists(const std::u16string &Path);
bool DiskPathExists(const std::u16string &Path);
// Creates the folder with its parents; true when it exists afterwards.
bool ForceDiskFolder(const std::u16string &Path);
// The read-only bit takes every write bit away; the other bits have no meaning on disk.
void SetDiskAttributes(const std::u16string &Path, uint32_t Attributes);
// Sets the last-write time from a local DOS date-time; a value out of range leaves the time alone.
void SetDiskFileTime(const std::u16string &Path, int32_t DosAge);
// The process's current folder with its trailing "/"; empty when it cannot be read.
std::u16string DiskCurrentFolder();
// A relative path taken from the process's current folder.
std::u16string AbsoluteDiskPath(const std::u16string &Path);
