#pragma once

// What an archive holds, read back whole, and the checks a fault campaign makes after every trial: the
// archive opens under its name, it holds what it held before the operation or what the operation was
// to make of it, nothing else, and its pages are accounted for.
#include "archive/archive_file_system.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace arcfault {

// One stored file: its bytes and the password (of those offered) that opened it; -1 when it could not
// be read at all.
struct StoredFile {
    std::vector<char> bytes;
    int password = -1;
    bool operator==(const StoredFile &) const = default;
};

struct ArchiveState {
    int archivePassword = -1; // which of the offered archive passwords opened it
    std::map<std::u16string, StoredFile> files;
    std::set<std::u16string> folders;
    std::set<std::u16string> leftovers; // pending names of an interrupted replacement
    bool operator==(const ArchiveState &other) const
    {
        return archivePassword == other.archivePassword && files == other.files && folders == other.folders;
    }
};

// Opens FileName with the first of Passwords that it takes (read only unless Mode says otherwise);
// null with Why set when none does.
std::unique_ptr<TArchiveFileSystem> OpenWithAny(const std::u16string &FileName,
                                                const std::vector<std::u16string> &Passwords, uint16_t Mode, int &Used,
                                                std::string &Why);

// Everything the archive lists, each file read through a stream with the first of FilePasswords that
// opens it (the archive password first).
ArchiveState ReadState(TArchiveFileSystem &Arc, const std::vector<std::u16string> &FilePasswords);

// Every page the archive refers to (its free-space maps, directory pages, file maps and data pages) is
// marked in use, and no page is referred to twice. Empty when so; otherwise what is wrong. Leaked
// receives the pages marked in use that nothing refers to.
std::string CheckPages(TArchiveFileSystem &Arc, int64_t &Leaked);

// Files beside FileName that an interrupted whole-archive replacement left behind.
std::vector<std::string> SideLeftovers(const std::string &FileName);

std::string Describe(const ArchiveState &State);

} // namespace arcfault
