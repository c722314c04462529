#pragma once

#include "archive/host/large_tables.h"
#include "archive/pages/directory_element.h"
#include "archive/pages/engine_arrays.h"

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

// Whether a path can reach a stored name: not empty, not "." or "..", no separator, no NUL. Lookups
// read ".." as the parent and an empty component as an error, so a walk that went into such a name by
// its path would list another folder, or the same one for ever.
bool IsPlainElementName(std::u16string_view Name);
// Whether c separates the components of a path: a backslash or a slash.
bool IsPathSeparator(char16_t c);
// Whether Path may name a new file or folder: every component between separators is a plain name (a
// leading and a trailing separator aside).
bool IsStorablePath(std::u16string_view Path);
bool ExtractPathAndPattern(std::u16string_view Source, std::u16string &Path, std::u16string &Pattern);
bool IsStrMatchPattern(std::u16string_view Str, std::u16string_view Pattern, bool IgnoreCase);

// The platform's search record.
struct TWin32FindData {
    uint32_t dwFileAttributes = 0;
    uint64_t ftCreationTime = 0;
    uint64_t ftLastAccessTime = 0;
    uint64_t ftLastWriteTime = 0;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    std::u16string cFileName;
};
struct TSearchRec {
    int32_t Time = 0; // DOS date-time, local
    int64_t Size = 0;
    uint32_t Attr = 0;
    std::u16string Name;
    uint32_t ExcludeAttr = 0;
    int32_t FindHandle = -1;
    TWin32FindData FindData;
};

class TDIRArray
{
public:
    TDIRArray(int32_t size, int32_t defaultAllocBy, int32_t defaultMaxAllocBy);
    virtual ~TDIRArray() = default;

    // 0 clears the table, the indexes and the search slots. Raises below ItemCount.
    void SetSize(int32_t newSize);
    void AppendItem(const TDirectoryElement &value);
    void UpdateItem(const TDirectoryElement &value, int32_t position);
    TDirectoryElement ReadItem(int32_t position) const;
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
    void BuildIndexes();

    int32_t AllocBy;
    int32_t MaxAllocBy;
    int32_t AllocItemCount = 0;
    std::vector<std::unique_ptr<TIntegerArray>> FoundItems;
    std::vector<TDirectoryElement, LargeTableAllocator<TDirectoryElement>> Items;
    TIntegerArray NameIndex;
    TIntegerArray ParentIndex;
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
    bool NamesInFolderKey(const TDirectoryElement &e, std::string &key) const;
    void CountInFolder(const TDirectoryElement &e, int32_t position, int32_t step);
    std::unordered_map<std::string, TNamesInFolder> FNamesInFolders;

    int Compare(const TDirectoryElement &a, const TDirectoryElement &b, bool byName) const;
    int32_t SearchIndex(const TDirectoryElement &value, bool bByName, bool bFirst, bool bInsert, int32_t skip) const;
    int32_t FindIndexEntry(const TDirectoryElement &value, int32_t position, bool byName) const;
    int32_t FindOldEntry(const TDirectoryElement &old, int32_t position, bool byName) const;
    static void MoveEntry(TIntegerArray &index, int32_t from, int32_t to);
    void InsertIntoIndexes(int32_t position);
    void RemoveFromIndexes(int32_t position, const TDirectoryElement &old);
    void Grow(int32_t count);
};
