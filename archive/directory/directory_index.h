#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One sorted index of the directory table: element numbers in the index's order, with a gap kept where
// the last entry went in or out. An entry put in or taken out moves only the entries between its place
// and the gap's, not the whole tail: a create puts its names in in about the index's own order, one
// folder after another, so each goes in a little after the one before (a flat array moved half the index
// for every file, the square of the files in all). Positions are those of the entries in use, the gap
// left out. One thread at a time.
class TDirectoryIndex
{
public:
    int32_t operator[](int32_t i) const { return FItems[static_cast<size_t>(i < FGap ? i : i + FGapLength)]; }
    int32_t Count() const { return static_cast<int32_t>(FItems.size()) - FGapLength; }
    // The entries in order (for a check).
    std::vector<int32_t> InOrder() const;

    void Insert(int32_t at, int32_t value);
    void Delete(int32_t at);
    // The entry at From goes to To, a position among the others (as taking it out and putting it in again).
    void Move(int32_t From, int32_t To);
    // No entries, the room given back.
    void Clear();
    // The entries, in order, instead of what the index held.
    void Assign(const std::vector<int32_t> &Entries);

private:
    void MoveGap(int32_t to);
    void Grow();

    std::vector<int32_t> FItems; // the entries, and FGapLength unused places from FGap on
    int32_t FGap = 0;
    int32_t FGapLength = 0;
};
