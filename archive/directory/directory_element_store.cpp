#include "archive/directory/directory_element_store.h"

#include "archive/cipher/arc_kit_util.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// Blocks of closed tables, wiped, waiting for the next large table. Made on first use and never
// destroyed, so that a table that closes during the process's exit still finds it.
struct TBlockPool {
    std::mutex Lock;
    std::vector<TDirectoryElementStore::Block> Free;
};

TBlockPool &BlockPool()
{
    static TBlockPool &pool = *new TBlockPool;
    return pool;
}

} // namespace

TDirectoryElementStore::Block TDirectoryElementStore::TakeBlock()
{
    TBlockPool &pool = BlockPool();
    {
        const std::lock_guard<std::mutex> hold(pool.Lock);
        if (!pool.Free.empty()) {
            Block block = std::move(pool.Free.back());
            pool.Free.pop_back();
            return block;
        }
    }
    Block block;
    block.reserve(kBlockSize);
    return block;
}

void TDirectoryElementStore::push_back(const TDirectoryElement &value)
{
    if (FBlocks.empty() || FBlocks.back().size() == kBlockSize) {
        if (FBlocks.empty()) {
            FBlocks.emplace_back();
        } else {
            FBlocks.push_back(TakeBlock());
        }
    }
    FBlocks.back().push_back(value);
    ++FSize;
}

void TDirectoryElementStore::reserve(size_t count)
{
    if (FBlocks.empty()) {
        if (count >= kBlockSize) {
            FBlocks.push_back(TakeBlock());
            return;
        }
        FBlocks.emplace_back();
    }
    // The first block's room at least doubles: growing it by a few pages at a time would copy it again
    // every few pages.
    Block &first = FBlocks.front();
    const size_t want = std::min(count, kBlockSize);
    if (FBlocks.size() == 1 && want > first.capacity()) {
        first.reserve(std::min(std::max(want, first.capacity() * 2), kBlockSize));
    }
}

void TDirectoryElementStore::clear()
{
    TBlockPool &pool = BlockPool();
    for (Block &block : FBlocks) {
        if (block.capacity() != kBlockSize) {
            continue;
        }
        WipeBytes(block.data(), block.size() * sizeof(TDirectoryElement));
        block.clear();
        const std::lock_guard<std::mutex> hold(pool.Lock);
        if (pool.Free.size() < kPooledBlocks) {
            pool.Free.push_back(std::move(block));
        }
    }
    FBlocks.clear();
    FSize = 0;
}
