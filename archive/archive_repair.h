#pragma once

#include "archive/archive_file_system.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Rebuilds an archive into a fresh archive file, element by element, leaving out what cannot be read,
// and puts the fresh file in the old one's place: the archive object's Repair, and its ChangeEncryption
// with a new password, where the fresh archive gets the new password and its pages are enciphered anew.
// Writes a log of what it left out. Made for one rebuild, on the archive's thread.
class TArchiveFileSystem::ArchiveRepair
{
public:
    explicit ArchiveRepair(TArchiveFileSystem &Arc) : FArc(Arc) {}

    bool Run(std::u16string &Log, bool DeleteCorruptedFiles, bool ChangeEncryption, const std::u16string &newPassword,
             const std::u16string &newQuestion, const std::u16string &newAnswer);

private:
    struct RepairCopy;
    class RebuildCleanup;
    // Closes the fresh archive and removes its files, then frees it.
    static void DeleteFreshArchive(std::unique_ptr<TArchiveFileSystem> &Fresh);
    void RequireRoom(RepairCopy &Copy);
    bool RepairFolder(RepairCopy &Copy, int32_t ItemNo, const std::u16string &Path, std::u16string &Log);
    void RepairCopyFile(RepairCopy &Copy, const TDirectoryElement &Old, const std::u16string &Path,
                        std::u16string &Log);
    int32_t RepairReadPage(RepairCopy &Copy, const TDirectoryElement &Old, int64_t Position);
    int32_t RepairWritePage(RepairCopy &Copy, int32_t Handle, int64_t Position, int32_t Count, int32_t &Page);
    void MarkPageDamaged(RepairCopy &Copy, int32_t Page);
    bool RepairSwap(std::unique_ptr<TArchiveFileSystem> &Fresh, bool ChangeEncryption,
                    const std::u16string &newPassword, std::vector<int32_t> DamagedPages);
    void RepairSwapInMemory(std::unique_ptr<TArchiveFileSystem> &Fresh, bool ChangeEncryption,
                            const std::u16string &newPassword);
    bool RepairWriteBehindStub(int64_t StubSize, const std::u16string &Rebuilt, const std::u16string &Output);

    TArchiveFileSystem &FArc;
};
