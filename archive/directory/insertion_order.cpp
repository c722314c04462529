#include "archive/directory/insertion_order.h"

#include <algorithm>
#include <cstddef>

int32_t InsertionPlace(int32_t Size, int32_t RunStart, int32_t RunEnd)
{
    int32_t lo = 0;
    int32_t hi = Size - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (mid < RunStart) {
            lo = mid + 1;
        } else if (mid >= RunEnd) {
            hi = mid - 1;
        } else {
            return mid;
        }
    }
    return lo;
}

std::vector<int32_t> OrderOfInsertion(const std::vector<int32_t> &Entries, const std::vector<int32_t> &Ranks,
                                      int32_t RankCount)
{
    const auto ranks = static_cast<size_t>(std::max(RankCount, 0));
    // Each run gets its final room at once; within it, an insertion moves only the run's own entries.
    std::vector<int32_t> runStart(ranks + 1, 0);
    for (const int32_t r : Ranks) {
        ++runStart[static_cast<size_t>(r) + 1];
    }
    for (size_t r = 0; r < ranks; ++r) {
        runStart[r + 1] += runStart[r];
    }
    std::vector<int32_t> filled(ranks, 0);
    // How many entries of lower keys the index holds at each step: a Fenwick tree over the ranks.
    std::vector<int32_t> lowerTree(ranks + 1, 0);
    std::vector<int32_t> order(Entries.size());
    for (size_t k = 0; k < Entries.size(); ++k) {
        const auto r = static_cast<size_t>(Ranks[k]);
        int32_t lower = 0;
        for (size_t i = r; i > 0; i -= i & (~i + 1)) {
            lower += lowerTree[i];
        }
        const int32_t run = filled[r];
        const int32_t at = run == 0 ? 0 : InsertionPlace(static_cast<int32_t>(k), lower, lower + run) - lower;
        const auto base = order.begin() + runStart[r];
        std::move_backward(base + at, base + run, base + run + 1);
        base[at] = Entries[k];
        ++filled[r];
        for (size_t i = r + 1; i <= ranks; i += i & (~i + 1)) {
            ++lowerTree[i];
        }
    }
    return order;
}
