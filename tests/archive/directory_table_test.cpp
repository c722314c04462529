#include "archive/directory/directory_table.h"
#include "archive/directory/name_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The directory's indexes as plain sorted arrays: a binary search that stops at the first equal key it
// meets, an element taken out from the run of its key and put in again where the search stops. The
// order among equal keys (the listing order of a folder) is whatever these steps make of it.
class IndexModel
{
public:
    void Append(const TDirectoryElement &e)
    {
        Items.push_back(e);
        if (e.IsDeleted == 0) {
            Insert(static_cast<int32_t>(Items.size()) - 1);
        }
    }

    void Update(const TDirectoryElement &e, int32_t position)
    {
        if (Items[static_cast<size_t>(position)].IsDeleted == 0) {
            Remove(position);
        }
        Items[static_cast<size_t>(position)] = e;
        if (e.IsDeleted == 0) {
            Insert(position);
        }
    }

    // The element named Name in Folder: the first of the run of equal names whose parent is Folder.
    int32_t Find(const std::string &Name, int32_t Folder) const
    {
        TDirectoryElement probe{};
        std::strcpy(probe.FileName, Name.c_str());
        size_t at = 0;
        while (at < ByName.size() && Compare(probe, ByName[at], true) != 0) {
            ++at;
        }
        if (at == ByName.size()) {
            return kDirNotFound;
        }
        for (; at < ByName.size() && Compare(probe, ByName[at], true) == 0; ++at) {
            if (Item(ByName[at]).ParentID == Folder) {
                return ByName[at];
            }
        }
        return kDirNotInFolder;
    }

    std::vector<TDirectoryElement> Items;
    std::vector<int32_t> ByName;
    std::vector<int32_t> ByParent;

private:
    const TDirectoryElement &Item(int32_t i) const { return Items[static_cast<size_t>(i)]; }

    int Compare(const TDirectoryElement &a, int32_t b, bool byName) const
    {
        if (byName) {
            return Q_AnsiPCompText(a.FileName, Item(b).FileName);
        }
        return a.ParentID < Item(b).ParentID ? -1 : (a.ParentID > Item(b).ParentID ? 1 : 0);
    }

    size_t InsertAt(const std::vector<int32_t> &index, const TDirectoryElement &e, bool byName) const
    {
        int32_t lo = 0;
        int32_t hi = static_cast<int32_t>(index.size()) - 1;
        while (lo <= hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            const int c = Compare(e, index[static_cast<size_t>(mid)], byName);
            if (c == 0) {
                return static_cast<size_t>(mid);
            }
            (c > 0 ? lo = mid + 1 : hi = mid - 1);
        }
        return static_cast<size_t>(lo);
    }

    void Insert(int32_t position)
    {
        ByName.insert(ByName.begin() + static_cast<ptrdiff_t>(InsertAt(ByName, Item(position), true)), position);
        ByParent.insert(ByParent.begin() + static_cast<ptrdiff_t>(InsertAt(ByParent, Item(position), false)), position);
    }

    void Remove(int32_t position)
    {
        for (auto *index : {&ByName, &ByParent}) {
            size_t at = 0;
            while ((*index)[at] != position) {
                ++at;
            }
            index->erase(index->begin() + static_cast<ptrdiff_t>(at));
        }
    }
};

std::vector<int32_t> InUse(const TIntegerArray &index, int32_t count)
{
    return {index.Items.begin(), index.Items.begin() + count};
}

// Names that fall into long runs of equal keys: the same name in many folders, in both cases.
const std::vector<std::string> kRunNames = {
    "f500.txt",          "F500.TXT",          "f500.txt ",         "a", "A", "ab", "b", "index.html",
    "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9", "x~0000abcd.pending"};

TDirectoryElement Element(std::mt19937 &random, bool mayBeDeleted)
{
    TDirectoryElement e;
    InitDirectoryElement(e);
    const std::string &name = kRunNames[random() % kRunNames.size()];
    std::memcpy(e.FileName, name.data(), name.size());
    e.ParentID = static_cast<int32_t>(random() % 7) - 1;
    e.IsDeleted = mayBeDeleted && random() % 6 == 0 ? 1 : 0;
    e.FileSize = random() % 1000;
    return e;
}

// Every step is checked against the plain arrays: both indexes entry for entry (so the order of every
// run of equal keys, which is what a folder lists in), and every name looked up in every folder.
TEST(DirectoryTable, IndexesAndLookupsMatchThePlainSortedArrays)
{
    struct Case {
        const char *name;
        unsigned seed;
        int appends;
        int updates;
    };
    const Case kCases[] = {
        {"appends_only", 1, 400, 0},
        {"renames_moves_and_deletes", 2, 120, 600},
        {"mostly_updates_of_few", 3, 12, 800},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(c.seed);
        TDIRArray table(0, 7, 70);
        IndexModel model;
        const auto check = [&](int step) {
            SCOPED_TRACE("step " + std::to_string(step));
            ASSERT_EQ(InUse(table.NameIndex, table.IndexElementsCount), model.ByName);
            ASSERT_EQ(InUse(table.ParentIndex, table.IndexElementsCount), model.ByParent);
            for (const auto &name : kRunNames) {
                for (int32_t folder = -1; folder < std::min(6, table.ItemCount); ++folder) {
                    ASSERT_EQ(table.FindFileByNameA(name, folder), model.Find(name, folder))
                        << name << " in " << folder;
                }
            }
        };
        for (int i = 0; i < c.appends; ++i) {
            const TDirectoryElement e = Element(random, true);
            table.AppendItem(e);
            model.Append(e);
            check(i);
        }
        for (int i = 0; i < c.updates; ++i) {
            const auto position = static_cast<int32_t>(random() % model.Items.size());
            TDirectoryElement e = model.Items[static_cast<size_t>(position)];
            switch (random() % 4) {
            case 0: // a new size only: both keys stay
                e.FileSize += 1;
                break;
            case 1: // renamed in its folder
                std::memset(e.FileName, 0, sizeof e.FileName);
                std::strcpy(e.FileName, kRunNames[random() % kRunNames.size()].c_str());
                break;
            case 2: // moved to another folder
                e.ParentID = static_cast<int32_t>(random() % 7) - 1;
                break;
            default: // deleted or brought back
                e.IsDeleted = e.IsDeleted != 0 ? 0 : 1;
                break;
            }
            table.UpdateItem(e, position);
            model.Update(e, position);
            check(c.appends + i);
        }
    }
}

} // namespace
