#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Growable containers of the archive engine: page lists and indexes (TIntegerArray), ordered maps from a
// 32-bit key to a pointer (TSortedPtrArray: the file-map caches and the handle table) and the block
// table of a blocked file stream (TArcHeadersArray). They share one allocation policy: the growth step
// doubles up to a cap, and memory is given back only when more than the shrink step would stay unused.
// None of them frees what its pointers name. One archive object, one thread at a time.

// Raises "ArcEngine - Sorting error in TIntegerArray" when a partition makes no progress.
class TIntegerArray
{
public:
    TIntegerArray(int32_t size = 0, int32_t defaultAllocBy = 10, int32_t defaultMaxAllocBy = 100);
    virtual ~TIntegerArray() = default;

    void SetSize(int32_t newSize);
    // No items, the room kept: for an array filled again and again (SetSize(0) gives the room back, and
    // growing again allocates and clears it anew).
    void Clear() { ItemCount = 0; }
    void Append(int32_t value);
    void Insert(int32_t ItemNo, int32_t value);
    void Delete(int32_t ItemNo);
    void MoveTo(int32_t itemNo, int32_t newItemNo);
    // Copies iCount values from itemNo on into ar (which becomes that long).
    void CopyTo(TIntegerArray &ar, int32_t itemNo, int32_t iCount) const;
    void Sort(bool Ascending);

    int32_t operator[](int32_t i) const { return Items[static_cast<size_t>(i)]; }
    int32_t &operator[](int32_t i) { return Items[static_cast<size_t>(i)]; }
    int32_t Last() const { return Items[static_cast<size_t>(ItemCount - 1)]; }
    int32_t *Data() { return Items.data(); }
    const int32_t *Data() const { return Items.data(); }

    std::vector<int32_t> Items; // AllocItemCount entries; the first ItemCount are in use
    int32_t ItemCount = 0;
    int32_t CurrentItem = 0;
    int32_t AllocBy;
    int32_t deAllocBy;
    int32_t MaxAllocBy;
    int32_t AllocItemCount = 0;

private:
    void QuickSort(int32_t lo, int32_t hi, bool ascending);
};

// An ordered multimap from a 32-bit key to T*; an equal key goes before the equal entry the search meets.
template <typename T> class TSortedPtrArray
{
public:
    TSortedPtrArray(int32_t size = 0, int32_t defaultAllocBy = 10, int32_t defaultMaxAllocBy = 100);

    void SetSize(int32_t newSize);
    int32_t FindPositionForInsert(int32_t key) const;
    int32_t FindPosition(int32_t key) const;
    T *Find(int32_t key) const;
    void Insert(int32_t key, T *value);
    void InsertByPosition(int32_t index, int32_t key, T *value);
    // Raises when the map is empty, or when it holds two or more entries and none with the key.
    void Delete(int32_t key);
    void DeleteByPosition(int32_t index);
    int32_t GetNextKeyValue() { return ++uniqueKeyValue; }

    int32_t uniqueKeyValue = -1;
    int32_t AllocBy;
    int32_t deAllocBy;
    int32_t MaxAllocBy;
    int32_t AllocItemCount = 0;
    std::vector<int32_t> KeyItems;
    std::vector<T *> ValueItems;
    int32_t ItemCount = 0;
};

// The 16-byte header in front of every block of a blocked file stream.
#pragma pack(push, 1)
struct TArcHeader {
    uint32_t packedSize;
    uint32_t trueSize;
    uint32_t Crc32;
    uint32_t nextHeaderNo;
};
#pragma pack(pop)
static_assert(sizeof(TArcHeader) == 16);

class TArcHeadersArray
{
public:
    TArcHeadersArray();
    virtual ~TArcHeadersArray() = default;

    void SetSize(int32_t newSize);
    void AppendItem(const TArcHeader &value, int64_t pos);
    // The entry with the largest position not above pos; 0 before the first entry or when empty.
    int32_t FindPosition(int64_t pos) const;

    int32_t AllocBy = 100;
    int32_t DeAllocBy = 100;
    int32_t MaxAllocBy = 10000;
    int32_t AllocItemCount = 0;
    std::vector<TArcHeader> Items;
    std::vector<int64_t> Positions;
    int32_t ItemCount = 0;
};

// The shared policy: the allocation that SetSize(newSize) leaves, updating the steps.
int32_t ArcNextAllocation(int32_t newSize, int32_t itemCount, int32_t allocItemCount, int32_t &allocBy,
                          int32_t &deAllocBy, int32_t maxAllocBy);

#include "archive/pages/engine_arrays_impl.h"
