/*
 * Implements the sorted map as two parallel vectors, keys and pointers, kept in rising key order
 * by inserting where a binary search points. Insert and Delete find the position and leave the
 * shifting to InsertByPosition and DeleteByPosition, which move both vectors together. Removing an
 * entry does not free its object, so an owner must delete that itself.
 */
#pragma once

// Template members of TSortedPtrArray; included by engine_arrays.h only.

#include "archive/cipher/arc_exception.h"

#include <string>

template <typename T>
TSortedPtrArray<T>::TSortedPtrArray(int32_t size, int32_t defaultAllocBy, int32_t defaultMaxAllocBy)
    : AllocBy(defaultAllocBy), deAllocBy(defaultAllocBy), MaxAllocBy(defaultMaxAllocBy)
{
    SetSize(size);
}

template <typename T> void TSortedPtrArray<T>::SetSize(int32_t newSize)
{
    AllocItemCount = ArcNextAllocation(newSize, ItemCount, AllocItemCount, AllocBy, deAllocBy, MaxAllocBy);
    KeyItems.resize(static_cast<size_t>(AllocItemCount));
    ValueItems.resize(static_cast<size_t>(AllocItemCount));
    ItemCount = newSize;
}

template <typename T> int32_t TSortedPtrArray<T>::FindPositionForInsert(int32_t key) const
{
    int32_t lo = 0;
    int32_t hi = ItemCount - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t k = KeyItems[static_cast<size_t>(mid)];
        if (k == key) {
            return mid;
        }
        if (k < key) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // No equal key was met: lo is the first entry with a larger key, or ItemCount. With 5, 9 and
    // 14, key 10 gives 2 and key 20 gives 3.
    return lo;
}

template <typename T> int32_t TSortedPtrArray<T>::FindPosition(int32_t key) const
{
    const int32_t p = FindPositionForInsert(key);
    // The bound is tested first: the slot at ItemCount may hold an old key or not exist.
    return p < ItemCount && KeyItems[static_cast<size_t>(p)] == key ? p : -1;
}

template <typename T> T *TSortedPtrArray<T>::Find(int32_t key) const
{
    const int32_t p = FindPosition(key);
    return p < 0 ? nullptr : ValueItems[static_cast<size_t>(p)];
}

template <typename T> void TSortedPtrArray<T>::Insert(int32_t key, T *value)
{
    int32_t index = 0;
    if (ItemCount == 1) {
        // With one entry an equal key goes behind it; in a longer map it goes before the one
        // found.
        index = key >= KeyItems[0] ? 1 : 0;
    } else if (ItemCount > 1) {
        index = FindPositionForInsert(key);
    }
    InsertByPosition(index, key, value);
}

template <typename T> void TSortedPtrArray<T>::InsertByPosition(int32_t index, int32_t key, T *value)
{
    SetSize(ItemCount + 1);
    // Runs from the end, so that no entry is overwritten before it is copied.
    for (int32_t i = ItemCount - 1; i > index; --i) {
        KeyItems[static_cast<size_t>(i)] = KeyItems[static_cast<size_t>(i - 1)];
        ValueItems[static_cast<size_t>(i)] = ValueItems[static_cast<size_t>(i - 1)];
    }
    KeyItems[static_cast<size_t>(index)] = key;
    ValueItems[static_cast<size_t>(index)] = value;
}

template <typename T> void TSortedPtrArray<T>::Delete(int32_t key)
{
    if (ItemCount == 0) {
        throw Exception("TSortedPtrArray.Delete - no elements in array!");
    }
    // The only entry goes without its key being compared.
    if (ItemCount == 1) {
        DeleteByPosition(0);
        return;
    }
    const int32_t p = FindPosition(key);
    if (p < 0) {
        throw Exception("TSortedPtrArray.Delete - element not found, key = " + std::to_string(key) +
                        ", itemCount = " + std::to_string(ItemCount) + "!");
    }
    DeleteByPosition(p);
}

template <typename T> void TSortedPtrArray<T>::DeleteByPosition(int32_t index)
{
    // The gap is closed before SetSize, which may cut the vectors.
    for (int32_t i = index; i + 1 < ItemCount; ++i) {
        KeyItems[static_cast<size_t>(i)] = KeyItems[static_cast<size_t>(i + 1)];
        ValueItems[static_cast<size_t>(i)] = ValueItems[static_cast<size_t>(i + 1)];
    }
    SetSize(ItemCount - 1);
}
