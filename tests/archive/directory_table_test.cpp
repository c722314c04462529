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

std::vector<int32_t> InUse(const TDirectoryIndex &index, int32_t count)
{
    EXPECT_EQ(index.Count(), count);
    return index.InOrder();
}

// Names that fall into long runs of equal keys: the same name in many folders, in both cases.
const std::vector<std::string> kRunNames = {
    "f500.txt",          "F500.TXT",          "f500.txt ",         "a", "A", "ab", "b", "index.html",
    "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9", "x~0000abcd.pending"};
// Looked up besides the stored names: in no folder at all.
const std::string kMissingName = "never stored.txt";

TDirectoryElement Element(std::mt19937 &random, bool mayBeDeleted, const std::vector<std::string> &names = kRunNames,
                          int32_t folders = 6)
{
    TDirectoryElement e;
    InitDirectoryElement(e);
    const std::string &name = names[random() % names.size()];
    std::memcpy(e.FileName, name.data(), name.size());
    e.ParentID = static_cast<int32_t>(random() % static_cast<unsigned>(folders + 1)) - 1;
    e.IsFolder = e.ParentID + 1 < folders && random() % 3 == 0 ? 1 : 0;
    e.IsDeleted = mayBeDeleted && random() % 6 == 0 ? 1 : 0;
    e.FileSize = random() % 1000;
    return e;
}

// A load builds the indexes of all its elements at once: they must come out entry for entry as appending
// the same elements one by one leaves them, and so must every lookup.
void ExpectLoadedAsAppended(const std::vector<TDirectoryElement> &Items, const std::vector<std::string> &Names,
                            int32_t Folders)
{
    IndexModel appended;
    TDIRArray loaded(0, 7, 70);
    for (const auto &e : Items) {
        appended.Append(e);
        loaded.AppendUnindexed(e);
    }
    loaded.BuildIndexes();
    std::vector<std::string> lookedUp(Names);
    lookedUp.push_back(kMissingName);
    ASSERT_EQ(loaded.IndexElementsCount, static_cast<int32_t>(appended.ByName.size()));
    ASSERT_EQ(InUse(loaded.NameIndex, loaded.IndexElementsCount), appended.ByName);
    ASSERT_EQ(InUse(loaded.ParentIndex, loaded.IndexElementsCount), appended.ByParent);
    for (const auto &name : lookedUp) {
        for (int32_t folder = -1; folder < std::min(Folders, loaded.ItemCount); ++folder) {
            ASSERT_EQ(loaded.FindFileByNameA(name, folder), appended.Find(name, folder)) << name << " in " << folder;
        }
    }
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
        bool updateEachAdded; // as a create does: a file's element is written again once its bytes are in
    };
    const Case kCases[] = {
        {"appends_only", 1, 400, 0, false},
        {"renames_moves_and_deletes", 2, 120, 600, false},
        {"mostly_updates_of_few", 3, 12, 800, false},
        {"each_added_updated_at_once", 4, 300, 200, true},
    };
    std::vector<std::string> lookedUp(kRunNames);
    lookedUp.push_back(kMissingName);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(c.seed);
        TDIRArray table(0, 7, 70);
        IndexModel model;
        const auto check = [&](int step) {
            SCOPED_TRACE("step " + std::to_string(step));
            ASSERT_EQ(InUse(table.NameIndex, table.IndexElementsCount), model.ByName);
            ASSERT_EQ(InUse(table.ParentIndex, table.IndexElementsCount), model.ByParent);
            for (const auto &name : lookedUp) {
                for (int32_t folder = -1; folder < std::min(6, table.ItemCount); ++folder) {
                    ASSERT_EQ(table.FindFileByNameA(name, folder), model.Find(name, folder))
                        << name << " in " << folder;
                }
            }
            if (step % 5 == 0) {
                ExpectLoadedAsAppended(model.Items, kRunNames, 6);
            }
        };
        const auto update = [&](int32_t position) {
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
        };
        for (int i = 0; i < c.appends; ++i) {
            const TDirectoryElement e = Element(random, true);
            table.AppendItem(e);
            model.Append(e);
            check(i);
            if (c.updateEachAdded) {
                update(static_cast<int32_t>(model.Items.size()) - 1);
                check(i);
            }
        }
        for (int i = 0; i < c.updates; ++i) {
            update(static_cast<int32_t>(random() % model.Items.size()));
            check(c.appends + i);
        }
    }
}

// Loads of directories large enough for long runs at every place in the indexes: the same names in many
// folders, folders of many files, names all different, deleted elements between them.
TEST(DirectoryTable, LoadedIndexesAreThoseOfAppendingOneByOne)
{
    struct Case {
        const char *name;
        unsigned seed;
        int elements;
        int distinctNames; // 0: every element a name of its own
        int32_t folders;
    };
    const Case kCases[] = {
        {"same_names_in_many_folders", 11, 3000, 40, 200},
        {"few_folders_of_many_files", 12, 3000, 2500, 3},
        {"every_name_once", 13, 2000, 0, 50},
        {"one_name_everywhere", 14, 1500, 1, 30},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(c.seed);
        std::vector<std::string> names(kRunNames);
        for (int i = 0; static_cast<int>(names.size()) < std::max(c.distinctNames, c.elements / 4); ++i) {
            names.push_back((i % 2 == 0 ? "f" : "F") + std::to_string(i) + (i % 3 == 0 ? ".TXT" : ".txt"));
        }
        names.resize(static_cast<size_t>(c.distinctNames == 0 ? c.elements / 4 : c.distinctNames));
        std::vector<TDirectoryElement> items;
        for (int i = 0; i < c.elements; ++i) {
            items.push_back(Element(random, true, names, c.folders));
            if (c.distinctNames == 0) {
                const std::string own = "n" + std::to_string(c.elements - i);
                std::memset(items.back().FileName, 0, sizeof items.back().FileName);
                std::memcpy(items.back().FileName, own.data(), own.size());
            }
        }
        names.resize(std::min<size_t>(names.size(), 50));
        ExpectLoadedAsAppended(items, names, std::min(c.folders, 12));
    }
}

} // namespace
