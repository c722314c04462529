#pragma once

#include "archive/directory/directory_table.h"
#include "archive/pages/arc_result_codes.h"
#include "archive/pages/free_space_manager.h"
#include "archive/pages/page_file_manager.h"

#include <cstdint>
#include <string>
#include <vector>

// The directory of an archive: loads the element table from its chain of directory pages, writes every
// change back to its page at once, and offers the path operations on it (lookup with folders and "..",
// the current folder, creating, opening, renaming, folders, search, per-file password headers, open
// counts). Names are archive paths in UTF-16, stored as 8-bit text. One thread at a time.
class TDIRManager
{
public:
    TDIRManager(TPageFileManager *PageFileManager, TFreeSpaceManager *FreeSpaceManager);
    virtual ~TDIRManager() = default;

    void Load();
    // Gives an empty encrypted archive its first directory page (enciphered, without elements), against
    // which a later opening confirms the archive key. Raises when no page can be had.
    void MakeFirstPage();
    // Writes every directory page anew, under the archive key as it is now.
    void RewritePages();
    // While the page manager holds writes (a new archive built whole beside its name), a change to a
    // directory page that exists already is only noted, and the page goes out once, here, however many
    // elements changed on it; the owner calls this before it flushes. Raises when a page is not taken.
    void WriteHeldPages();
    // ItemNo receives the element's number (a reused deleted slot or the new last one).
    bool AddItem(const TDirectoryElement &item, int32_t *ItemNo = nullptr);
    void ReadItem(int32_t ItemNo, TDirectoryElement &item) const;
    void WriteItem(int32_t ItemNo, const TDirectoryElement &item);
    // Stores two elements, First's page before Second's (one write when they share a page).
    void WriteItems(int32_t First, const TDirectoryElement &first, int32_t Second, const TDirectoryElement &second);

    int32_t FindByName(std::u16string_view FileName) const;
    std::u16string GetFullFilePath(int32_t ItemNo) const { return FDIR.GetFullFilePath(ItemNo); }

    int32_t FileCreate(std::u16string_view FileName, const std::u16string &Password, const std::u16string &Question,
                       const std::u16string &Answer);
    // Key receives the file's own key when it has a password (taken, not proved, here).
    int32_t FileOpen(std::u16string_view FileName, const std::u16string &Password, std::string &Key);
    // FileOpen of the element ItemNo, found already.
    int32_t OpenItem(int32_t ItemNo, const std::u16string &Password, std::string &Key);
    void FileClose(int32_t ItemNo);
    int32_t GetOpenFiles(int32_t ItemNo) const;
    bool RenameFile(std::u16string_view OldName, std::u16string_view NewName);

    bool RestorePasswordByControlAnswer(std::u16string_view FileName, const std::u16string &Answer,
                                        std::u16string &Password) const;
    bool IsPasswordValid(std::u16string_view FileName, const std::u16string &Password) const;
    std::u16string GetControlQuestion(std::u16string_view FileName) const;
    bool GetPasswordHeader(std::u16string_view FileName, TPasswordHeader &passHeader) const;
    void SetPasswordHeader(std::u16string_view FileName, const TPasswordHeader &passHeader);
    bool IsFileEncrypted(std::u16string_view FileName) const;

    int32_t FindFirst(std::u16string_view Path, uint32_t Attr, TSearchRec &F);
    int32_t FindNext(TSearchRec &F) { return FDIR.FindNext(F); }
    void FindClose(TSearchRec &F) { FDIR.FindClose(F); }
    std::u16string GetCurrentDir() const { return CurrentPath; }
    bool SetCurrentDir(std::u16string_view Dir);
    bool CreateDir(std::u16string_view Dir);
    bool RemoveDir(std::u16string_view Dir);
    bool ForceDirectories(std::u16string_view Dir);
    bool DirectoryExists(std::u16string_view Name);

    int32_t LastError() const { return FLastError; }
    int32_t ItemCount() const { return FDIR.ItemCount; }
    const TDIRArray &Table() const { return FDIR; }
    const TIntegerArray &Pages() const { return DIRPageMap; }

private:
    void WriteDirPage(int32_t pageIndex, bool freshHeader, const char *loadError, const char *saveError);
    void WritePageOut(int32_t pageIndex, bool freshHeader, const char *loadError, const char *saveError);
    bool SplitFolderAndName(std::u16string_view FileName, int32_t &folder, std::u16string &name) const;
    // Whether Folder is Ancestor or lies below it.
    bool IsWithin(int32_t Folder, int32_t Ancestor) const;
    // The deepest folder of FolderPath that exists (the current folder when none does).
    int32_t NearestExistingFolder(std::u16string FolderPath) const;

    TFreeSpaceManager *FSMHandle;
    TIntegerArray DIRPageMap;
    int32_t FDIRElementsPerPage;
    int32_t FDIRPageSize;
    TPageFileManager *PFMHandle;
    TDIRArray FDIR;
    TIntegerArray FOpenedFiles;
    // No deleted element lies before this one: an element added looks for a slot to reuse from here on,
    // so that adding n elements costs n, not n squared.
    int32_t FReuseFrom = 0;
    // Per page index: changed since it was last written (a flag per page: every change of a create
    // marks one, and a tree of marks cost more than the change itself).
    std::vector<bool> FHeldPages;
    size_t FHeldCount = 0;
    // Per page index: made while writes were held and not written since. Its header is a new page's,
    // naming the next page of the chain, so it is made when the page goes out, not read back.
    std::vector<bool> FUnwritten;
    bool Unwritten(size_t at) const { return at < FUnwritten.size() && FUnwritten[at]; }
    // WritePageOut's page, kept for the next (a create writes every directory page at its flush); wiped
    // after each.
    TFFPage FOutPage;
    int32_t FLastError = kArcOk;
    std::u16string CurrentPath = u"\\";
    int32_t CurrentDir = kDirRoot;
};
