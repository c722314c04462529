/*
 * Implements the integer list and the block header table over vectors that may be longer than the
 * items in use. SetSize asks ArcNextAllocation for the room, resizes the vectors and sets
 * ItemCount; Append, Insert, Delete and AppendItem all go through it. Indexes are not checked, so
 * callers must keep them in range.
 */
#include "archive/pages/engine_arrays.h"

#include <algorithm>
#include <utility>

int32_t ArcNextAllocation(int32_t newSize, int32_t itemCount, int32_t allocItemCount, int32_t &allocBy,
                          int32_t &deAllocBy, int32_t maxAllocBy)
{
    if (newSize <= 0) {
        return 0;
    }
    // With a step of 10 and a cap of 100, the first item doubles the step to 20 and gives room for
    // 20; item 21 makes the step 40 and the room 60.
    if (newSize > allocItemCount) {
        allocBy = std::min(allocBy * 2, maxAllocBy);
        return std::max(newSize, allocItemCount + allocBy);
    }
    // With 60 allocated and a shrink step of 10, going down to 50 items keeps the room; 49 would
    // leave 11 unused, so the room becomes 49 and the step 20.
    if (newSize < itemCount && allocItemCount - newSize > deAllocBy) {
        deAllocBy = std::min(deAllocBy * 2, maxAllocBy);
        return newSize;
    }
    return allocItemCount;
}

TIntegerArray::TIntegerArray(int32_t size, int32_t defaultAllocBy, int32_t defaultMaxAllocBy)
    : AllocBy(defaultAllocBy), deAllocBy(defaultAllocBy), MaxAllocBy(defaultMaxAllocBy)
{
    SetSize(size);
}

void TIntegerArray::SetSize(int32_t newSize)
{
    const int32_t old = ItemCount;
    AllocItemCount = ArcNextAllocation(newSize, ItemCount, AllocItemCount, AllocBy, deAllocBy, MaxAllocBy);
    Items.resize(static_cast<size_t>(AllocItemCount));
    if (AllocItemCount == 0) {
        Items.shrink_to_fit();
    }
    // Slots within the room may hold values from before a Clear or a shrink, so the ones gained
    // are zeroed.
    for (int32_t i = old; i < newSize; ++i) {
        Items[static_cast<size_t>(i)] = 0;
    }
    ItemCount = std::max(newSize, 0);
}

void TIntegerArray::Append(int32_t value)
{
    SetSize(ItemCount + 1);
    Items[static_cast<size_t>(ItemCount - 1)] = value;
}

void TIntegerArray::Insert(int32_t ItemNo, int32_t value)
{
    SetSize(ItemCount + 1);
    std::move_backward(Items.begin() + ItemNo, Items.begin() + ItemCount - 1, Items.begin() + ItemCount);
    Items[static_cast<size_t>(ItemNo)] = value;
}

void TIntegerArray::Delete(int32_t ItemNo)
{
    // Moved before SetSize, which may cut the last slot off.
    std::move(Items.begin() + ItemNo + 1, Items.begin() + ItemCount, Items.begin() + ItemNo);
    SetSize(ItemCount - 1);
}

void TIntegerArray::MoveTo(int32_t itemNo, int32_t newItemNo)
{
    if (itemNo == newItemNo) {
        return;
    }
    auto at = [this](int32_t i) { return Items.begin() + i; };
    // Neighbours are swapped, because the forward rotation below would leave an entry moved up by
    // one where it is. With A B C D, moving 0 to 3 gives B C A D, and 3 to 0 gives D A B C.
    if (itemNo + 1 == newItemNo || newItemNo + 1 == itemNo) {
        std::swap(Items[static_cast<size_t>(itemNo)], Items[static_cast<size_t>(newItemNo)]);
    } else if (newItemNo > itemNo) {
        // lands just before the entry that was at newItemNo
        std::rotate(at(itemNo), at(itemNo + 1), at(newItemNo));
    } else {
        std::rotate(at(newItemNo), at(itemNo), at(itemNo + 1));
    }
}

void TIntegerArray::CopyTo(TIntegerArray &ar, int32_t itemNo, int32_t iCount) const
{
    // An empty source leaves ar unchanged.
    if (ItemCount == 0) {
        return;
    }
    ar.SetSize(iCount);
    std::copy(Items.begin() + itemNo, Items.begin() + itemNo + iCount, ar.Items.begin());
}

void TIntegerArray::Sort(bool Ascending)
{
    if (ItemCount < 2) {
        return;
    }
    QuickSort(0, ItemCount - 1, Ascending);
}

void TIntegerArray::QuickSort(int32_t lo, int32_t hi, bool ascending)
{
    while (lo < hi) {
        // The pivot is a copy, since the swaps may put another value in its slot.
        const int32_t pivot = Items[static_cast<size_t>(lo + (hi - lo) / 2)];
        int32_t i = lo;
        int32_t j = hi;
        auto before = [ascending](int32_t a, int32_t b) { return ascending ? a < b : a > b; };
        while (i <= j) {
            while (before(Items[static_cast<size_t>(i)], pivot)) {
                ++i;
            }
            while (before(pivot, Items[static_cast<size_t>(j)])) {
                --j;
            }
            if (i <= j) {
                std::swap(Items[static_cast<size_t>(i)], Items[static_cast<size_t>(j)]);
                ++i;
                --j;
            }
        }
        if (i == lo && j == hi) {
            throw Exception("ArcEngine - Sorting error in TIntegerArray");
        }
        // Recurse into the smaller part, loop on the larger, so that the depth stays logarithmic.
        if (j - lo < hi - i) {
            QuickSort(lo, j, ascending);
            lo = i;
        } else {
            QuickSort(i, hi, ascending);
            hi = j;
        }
    }
}

TArcHeadersArray::TArcHeadersArray() = default;

void TArcHeadersArray::SetSize(int32_t newSize)
{
    AllocItemCount = ArcNextAllocation(newSize, ItemCount, AllocItemCount, AllocBy, DeAllocBy, MaxAllocBy);
    Items.resize(static_cast<size_t>(AllocItemCount));
    Positions.resize(static_cast<size_t>(AllocItemCount));
    for (int32_t i = ItemCount; i < newSize; ++i) {
        Items[static_cast<size_t>(i)] = TArcHeader{};
        Positions[static_cast<size_t>(i)] = 0;
    }
    ItemCount = std::max(newSize, 0);
}

void TArcHeadersArray::AppendItem(const TArcHeader &value, int64_t pos)
{
    SetSize(ItemCount + 1);
    Items[static_cast<size_t>(ItemCount - 1)] = value;
    Positions[static_cast<size_t>(ItemCount - 1)] = pos;
}

int32_t TArcHeadersArray::FindPosition(int64_t pos) const
{
    if (ItemCount == 0 || pos < Positions[0]) {
        return 0;
    }
    // The search needs rising positions, so items have to be appended in that order. With 0, 100
    // and 250, position 120 gives entry 1.
    int32_t lo = 0;
    int32_t hi = ItemCount - 1;
    while (lo < hi) {
        // Rounded up, so that lo = mid still moves on when two entries are left.
        const int32_t mid = lo + (hi - lo + 1) / 2;
        if (Positions[static_cast<size_t>(mid)] <= pos) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}
