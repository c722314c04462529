#include "archive/directory/directory_index.h"

#include <algorithm>
#include <cstring>

std::vector<int32_t> TDirectoryIndex::InOrder() const
{
    std::vector<int32_t> entries(FItems.begin(), FItems.begin() + FGap);
    entries.insert(entries.end(), FItems.begin() + FGap + FGapLength, FItems.end());
    return entries;
}

void TDirectoryIndex::MoveGap(int32_t to)
{
    int32_t *items = FItems.data();
    if (to < FGap) {
        // The entries from to up to the gap go behind it.
        std::memmove(items + to + FGapLength, items + to, static_cast<size_t>(FGap - to) * sizeof(int32_t));
    } else if (to > FGap) {
        // The entries behind the gap, up to to, come before it.
        std::memmove(items + FGap, items + FGap + FGapLength, static_cast<size_t>(to - FGap) * sizeof(int32_t));
    }
    FGap = to;
}

void TDirectoryIndex::Grow()
{
    // The room doubles; the new places join the gap, and the entries behind it move to the end.
    const size_t size = FItems.size();
    const size_t grown = std::max<size_t>(64, size * 2);
    const auto behind = static_cast<size_t>(FGap + FGapLength);
    FItems.resize(grown);
    std::memmove(FItems.data() + grown - (size - behind), FItems.data() + behind, (size - behind) * sizeof(int32_t));
    FGapLength += static_cast<int32_t>(grown - size);
}

void TDirectoryIndex::Insert(int32_t at, int32_t value)
{
    if (FGapLength == 0) {
        Grow();
    }
    MoveGap(at);
    FItems[static_cast<size_t>(FGap)] = value;
    ++FGap;
    --FGapLength;
}

void TDirectoryIndex::Delete(int32_t at)
{
    MoveGap(at);
    ++FGapLength;
}

void TDirectoryIndex::Move(int32_t From, int32_t To)
{
    if (From == To) {
        return;
    }
    const int32_t value = (*this)[From];
    Delete(From);
    Insert(To, value);
}

void TDirectoryIndex::Clear()
{
    FItems.clear();
    FItems.shrink_to_fit();
    FGap = 0;
    FGapLength = 0;
}

void TDirectoryIndex::Assign(const std::vector<int32_t> &Entries)
{
    FItems = Entries;
    FGap = static_cast<int32_t>(FItems.size());
    FGapLength = 0;
}
