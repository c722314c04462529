#pragma once

#include <cstdint>
#include <vector>

// The order a sorted index reaches when its entries are inserted one at a time, each where a binary
// search over the whole index stops: at the first entry with an equal key it meets (the new entry goes
// before it), or where the key belongs when none is equal. Among equal keys that order depends on the
// index's size and the run's place at each step, not on the keys themselves, so it can be had without
// moving any entry's tail: Entries are the entries in insertion order, Ranks their keys' places among
// the distinct keys (0 the lowest, each from 0 to RankCount - 1). Pure; any thread.
std::vector<int32_t> OrderOfInsertion(const std::vector<int32_t> &Entries, const std::vector<int32_t> &Ranks,
                                      int32_t RankCount);

// Where that binary search stops in an index of Size entries whose run of keys equal to the new one is
// [RunStart, RunEnd) (empty: where the key belongs, RunStart).
int32_t InsertionPlace(int32_t Size, int32_t RunStart, int32_t RunEnd);
