#pragma once

#include "archive/directory/directory_element_store.h"
#include "archive/directory/directory_index.h"
#include "archive/directory/directory_paths.h"
#include "archive/pages/directory_element.h"
#include "archive/pages/engine_arrays.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The archive's directory table: one 512-byte element per stored file or folder, each naming its parent
// folder by element number (-1 the root), kept in memory with two sorted indexes (by name, by parent).

// Lookup results besides element numbers (and kDirRoot).
constexpr int32_t kDirNotFound = -2;
constexpr int32_t kDirNotInFolder = -3;

// One entry a search found; a folder search of the engine's own, so it holds what its callers read and
// nothing of a system's directory record.
struct TSearchRec {
    int32_t Time = 0; // DOS date-time, local
    int64_t Size = 0;
    uint32_t Attr = 0;
    std::u16string Name;
    uint32_t ExcludeAttr = 0;
    int32_t FindHandle = -1;
};

class TDIRArray
{
public:
    TDIRArray(int32_t size, int32_t defaultAllocBy, int32_t defaultMaxAllocBy);
    virtual ~TDIRArray() = default;

    // 0 clears the table, the indexes and the search slots. Raises below ItemCount.
    void SetSize(int32_t newSize);
    void AppendItem(const TDirectoryElement &value);
    // Appends an element read from its page without indexing it: a load appends them all and then calls
    // BuildIndexes once.
    void AppendUnindexed(const TDirectoryElement &value);
    void UpdateItem(const TDirectoryElement &value, int32_t position);
    TDirectoryElement ReadItem(int32_t position) const { return CheckedItem(position); }
    // The element, raising as ReadItem does for a position outside the table; no copy of it is made.
    const TDirectoryElement &CheckedItem(int32_t position) const;
    const TDirectoryElement &Item(int32_t position) const { return Items[static_cast<size_t>(position)]; }
    // Position in NameIndex (bByName) or ParentIndex; -1 without an equal key unless bInsert.
    int32_t FindPositionForInsert(const TDirectoryElement &value, bool bByName, bool bFirst, bool bInsert) const;
    int32_t FindFileByName(std::u16string_view FileName, int32_t startDir) const;
    int32_t FindFileByNameA(std::string_view FileName, int32_t startDir) const;
    std::u16string GetFullFilePath(int32_t ItemNo) const;
    int32_t FindFirst(std::u16string_view Path, uint32_t Attr, int32_t currentDir, TSearchRec &F);
    int32_t FindNext(TSearchRec &F);
    void FindClose(TSearchRec &F);
    void PrepareSearchRecord(int32_t ItemNo, TSearchRec &F) const;
    // Indexes every live element anew, in element order: the indexes end exactly as appending the
    // elements one by one leaves them.
    void BuildIndexes();

    int32_t AllocBy;
    int32_t MaxAllocBy;
    int32_t AllocItemCount = 0;
    std::vector<std::unique_ptr<TIntegerArray>> FoundItems;
    TDirectoryElementStore Items;
    TDirectoryIndex NameIndex;
    TDirectoryIndex ParentIndex;
    int32_t FoundItemCount = 0;
    int32_t ItemCount = 0;
    int32_t IndexElementsCount = 0;

private:
    // How many indexed elements of one folder carry names equal to one key, and the sum of their numbers
    // (the element itself while there is one): a lookup that would walk a long run of equal names (the
    // same name in many folders) takes its answer from here when the folder holds exactly one.
    struct TNamesInFolder {
        int32_t Count = 0;
        int64_t Sum = 0;
    };
    // The name's key (TextEqualityKey) followed by the folder's number.
    static void AppendFolderToKey(std::string &key, int32_t folder);
    void CountInFolder(const TDirectoryElement &e, int32_t position, int32_t step);
    // The count of FKey (a name's key) in folder; FKey gets the folder's number.
    void CountInFolderByKey(int32_t folder, int32_t position, int32_t step);
    std::unordered_map<std::string, TNamesInFolder> FNamesInFolders;
    // How many indexed elements carry names equal to one key, in any folder: a name missing from a folder
    // is told missing everywhere without a search of the name index.
    std::unordered_map<std::string, int32_t> FNamesAnywhere;
    std::string FKey; // CountInFolder's key, kept for its room

    // Where the element last put into the indexes, or moved within them, stands in each: a file just
    // added is updated next (its size, its map pages), and its entries are then found without a search.
    // Only a hint: an entry is taken from it only when the index holds that element there.
    struct TEntryHint {
        int32_t Element = -1;
        int32_t ByName = -1;
        int32_t ByParent = -1;
    };
    TEntryHint FHint;
    // The places among the distinct keys of the elements Live (by name or by parent), in Live's order.
    std::vector<int32_t> KeyRanks(const std::vector<int32_t> &Live, bool byName, int32_t &RankCount) const;

    int Compare(const TDirectoryElement &a, const TDirectoryElement &b, bool byName) const;
    int32_t SearchIndex(const TDirectoryElement &value, bool bByName, bool bFirst, bool bInsert, int32_t skip) const;
    int32_t FindIndexEntry(const TDirectoryElement &value, int32_t position, bool byName) const;
    int32_t FindOldEntry(const TDirectoryElement &old, int32_t position, bool byName) const;
    void InsertIntoIndexes(int32_t position);
    void RemoveFromIndexes(int32_t position, const TDirectoryElement &old);
    void Grow(int32_t count);
};
