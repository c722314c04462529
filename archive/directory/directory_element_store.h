#pragma once

#include "archive/host/large_tables.h"
#include "archive/pages/directory_element.h"

#include <cstddef>
#include <vector>

// The elements of the table in blocks of 4,096 (2 MiB, one huge page each; the first grows up to that by
// doubling, so a small table stays small): the table grows without copying what it holds, and each
// block's memory is faulted in once. Whole blocks of a table that is cleared go, wiped, to a pool the
// next large table takes from (a create reads its new archive back at once: the system would zero fresh
// memory for it again). One thread at a time per store; the pool takes any.
class TDirectoryElementStore
{
public:
    static constexpr size_t kBlockShift = 12;
    static constexpr size_t kBlockSize = size_t{1} << kBlockShift;
    // The pool keeps at most this many blocks (64 MiB) for the whole process.
    static constexpr size_t kPooledBlocks = 32;
    using Block = std::vector<TDirectoryElement, LargeTableAllocator<TDirectoryElement>>;

    TDirectoryElementStore() = default;
    TDirectoryElementStore(const TDirectoryElementStore &) = delete;
    TDirectoryElementStore &operator=(const TDirectoryElementStore &) = delete;
    ~TDirectoryElementStore() { clear(); }

    const TDirectoryElement &operator[](size_t i) const { return FBlocks[i >> kBlockShift][i & (kBlockSize - 1)]; }
    TDirectoryElement &operator[](size_t i) { return FBlocks[i >> kBlockShift][i & (kBlockSize - 1)]; }
    TDirectoryElement &back() { return (*this)[FSize - 1]; }
    size_t size() const { return FSize; }
    void push_back(const TDirectoryElement &value);
    // Room for count elements in the first block (a load knows its count).
    void reserve(size_t count);
    void clear();

private:
    // A whole block, from the pool when it has one.
    static Block TakeBlock();
    std::vector<Block> FBlocks;
    size_t FSize = 0;
};
