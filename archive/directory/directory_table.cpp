/*
 * Stores directory elements and answers path lookups and folder searches on them. A change to a
 * live element is carried into both sorted indexes and the name counts, through InsertIntoIndexes,
 * RemoveFromIndexes or the moves in UpdateItem; leaving one out would make lookups disagree with
 * the table. A path is walked one component at a time, the counts being asked first and the name
 * index only where they cannot settle it. Elements loaded unindexed are found only after
 * BuildIndexes. FindFirst collects matching element numbers in a slot, which FindNext reads on
 * from and FindClose frees.
 */
#include "archive/directory/directory_table.h"

#include "archive/directory/insertion_order.h"
#include "archive/directory/name_compare.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_time.h"

#include <algorithm>
#include <cstring>
#include <numeric>

TDIRArray::TDIRArray(int32_t size, int32_t defaultAllocBy, int32_t defaultMaxAllocBy)
    : AllocBy(defaultAllocBy), MaxAllocBy(defaultMaxAllocBy)
{
    SetSize(size);
}

// Only makes room; ItemCount is left to the caller. With AllocBy 8 and a cap of 32, the room goes
// 8, 24, 56, 88 as single elements are added.
void TDIRArray::Grow(int32_t count)
{
    if (count > AllocItemCount) {
        // Grows by a whole number of directory pages: the step doubles up to its cap.
        AllocItemCount = std::max(count, AllocItemCount + AllocBy);
        AllocBy = std::min(AllocBy * 2, MaxAllocBy);
        Items.reserve(static_cast<size_t>(AllocItemCount));
    }
}

void TDIRArray::SetSize(int32_t newSize)
{
    if (newSize == 0) {
        Items.clear();
        NameIndex.Clear();
        ParentIndex.Clear();
        FNamesInFolders.clear();
        FNamesAnywhere.clear();
        FHint = {};
        FoundItems.clear();
        FoundItemCount = 0;
        ItemCount = 0;
        IndexElementsCount = 0;
        AllocItemCount = 0;
        return;
    }
    // Shrinking is refused because the indexes and counts would still name the elements cut off.
    if (newSize < ItemCount) {
        throw Exception("TDIRArray.SetSize - newSize < itemCount error.  newSize = " + std::to_string(newSize) +
                        " itemCount = " + std::to_string(ItemCount));
    }
    Grow(newSize);
}

int TDIRArray::Compare(const TDirectoryElement &a, const TDirectoryElement &b, bool byName) const
{
    if (byName) {
        // A run of equal names (the same name in many folders) is walked often: the same bytes are equal
        // in every order the names may take, without the order's tables.
        if (std::strcmp(a.FileName, b.FileName) == 0) {
            return 0;
        }
        return Q_AnsiPCompText(a.FileName, b.FileName);
    }
    // The numbers are compared as signed, so the root's -1 sorts before folder 0.
    return a.ParentID < b.ParentID ? -1 : (a.ParentID > b.ParentID ? 1 : 0);
}

int32_t TDIRArray::FindPositionForInsert(const TDirectoryElement &value, bool bByName, bool bFirst, bool bInsert) const
{
    return SearchIndex(value, bByName, bFirst, bInsert, -1);
}

// A binary search whose result depends on the flags: bInsert gives a place to insert at, bFirst
// the first entry of a run of equal keys, and neither gives whichever equal entry is met first.
// With skip at 2, place 2 reads entry 3 and the range is one shorter, as if that entry had been
// taken out.
int32_t TDIRArray::SearchIndex(const TDirectoryElement &value, bool bByName, bool bFirst, bool bInsert,
                               int32_t skip) const
{
    const TDirectoryIndex &index = bByName ? NameIndex : ParentIndex;
    // The positions are those of the index without the entry at skip (none when -1).
    const auto entry = [&](int32_t at) { return index[skip >= 0 && at >= skip ? at + 1 : at]; };
    int32_t lo = 0;
    int32_t hi = IndexElementsCount - (skip >= 0 ? 1 : 0) - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = Compare(value, Item(entry(mid)), bByName);
        if (c == 0) {
            // An insertion takes the place of the first equal entry it meets, so the order inside
            // a run of equal keys depends on the path of this search. BuildIndexes has to
            // reproduce that order.
            if (!bFirst || bInsert) {
                return mid;
            }
            // The run's first entry lies between lo (everything before it sorts lower) and mid.
            int32_t first = mid;
            while (lo < first) {
                const int32_t m = lo + (first - lo) / 2;
                if (Compare(value, Item(entry(m)), bByName) == 0) {
                    first = m;
                } else {
                    lo = m + 1;
                }
            }
            return first;
        }
        if (c > 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // When the loop ends, everything before lo sorts lower and everything from lo on sorts higher,
    // so lo is the place for a new key.
    return bInsert ? lo : -1;
}

void TDIRArray::AppendFolderToKey(std::string &key, int32_t folder)
{
    // The number always takes the same count of bytes at the end, so two different pairs of name
    // and folder cannot give the same key.
    key.append(reinterpret_cast<const char *>(&folder), sizeof folder);
}

void TDIRArray::CountInFolder(const TDirectoryElement &e, int32_t position, int32_t step)
{
    // A name that gets no key is left out of both counts. FindFileByNameA skips the counts for
    // such a name in the same way and walks the index.
    if (!TextEqualityKey(e.FileName, FKey)) {
        return;
    }
    const auto anywhere = FNamesAnywhere.try_emplace(FKey, 0).first;
    anywhere->second += step;
    // Entries that reach zero are erased, because a lookup takes the mere presence of a key to
    // mean that the name exists somewhere.
    if (anywhere->second == 0) {
        FNamesAnywhere.erase(anywhere);
    }
    CountInFolderByKey(e.ParentID, position, step);
}

// FKey must hold the name's key on entry, without a folder. Elements 7 and 12 of one name in one
// folder give Count 2 and Sum 19; taking 7 out leaves Count 1 and Sum 12, the number of the one
// that remains.
void TDIRArray::CountInFolderByKey(int32_t folder, int32_t position, int32_t step)
{
    AppendFolderToKey(FKey, folder);
    const auto names = FNamesInFolders.try_emplace(FKey).first;
    names->second.Count += step;
    names->second.Sum += int64_t{step} * position;
    if (names->second.Count == 0) {
        FNamesInFolders.erase(names);
    }
}

// The element must already be in the table with its final name and folder, since both places are
// searched from what is stored there.
void TDIRArray::InsertIntoIndexes(int32_t position)
{
    const TDirectoryElement &value = Item(position);
    const int32_t byName = FindPositionForInsert(value, true, false, true);
    NameIndex.Insert(byName, position);
    const int32_t byParent = FindPositionForInsert(value, false, false, true);
    ParentIndex.Insert(byParent, position);
    FHint = {position, byName, byParent};
    // Raised only after both searches, which take it as the length of the index they look through;
    // raised earlier, the search by parent would reach one entry too far.
    ++IndexElementsCount;
    CountInFolder(value, position, 1);
}

// Equal keys are told apart only by element number, so the whole run is bounded first and then
// searched for position. The result is a place in the index, or -1 when the element is not there
// under this key.
int32_t TDIRArray::FindIndexEntry(const TDirectoryElement &value, int32_t position, bool byName) const
{
    const TDirectoryIndex &index = byName ? NameIndex : ParentIndex;
    const int32_t first = FindPositionForInsert(value, byName, true, false);
    if (first < 0) {
        return -1;
    }
    // A run of equal keys can be long (the files of one folder, one name in many folders): its end is
    // found by galloping, and only then are its entries' numbers looked at.
    int32_t inside = first;
    int32_t past = IndexElementsCount;
    // The entry at inside is equal to the value, and past is either unequal or the end of the
    // index. For a run of 10 in a long index the probes fall 1, 3, 7 and 15 entries after the
    // first; the halving below then finds the end between 7 and 15.
    for (int32_t step = 1; inside + step < IndexElementsCount; step *= 2) {
        if (Compare(value, Item(index[inside + step]), byName) != 0) {
            past = inside + step;
            break;
        }
        inside += step;
    }
    while (past - inside > 1) {
        const int32_t mid = inside + (past - inside) / 2;
        if (Compare(value, Item(index[mid]), byName) == 0) {
            inside = mid;
        } else {
            past = mid;
        }
    }
    for (int32_t at = first; at < past; ++at) {
        if (index[at] == position) {
            return at;
        }
    }
    return -1;
}

// Must be called while the table still holds the old element, because the search relies on the
// index being sorted by the stored keys.
int32_t TDIRArray::FindOldEntry(const TDirectoryElement &old, int32_t position, bool byName) const
{
    if (FHint.Element == position) {
        const int32_t hinted = byName ? FHint.ByName : FHint.ByParent;
        const TDirectoryIndex &index = byName ? NameIndex : ParentIndex;
        // Later insertions and deletions may have shifted the entries, so the hint counts only if
        // this very element still stands at that place.
        if (hinted >= 0 && hinted < IndexElementsCount && index[hinted] == position) {
            return hinted;
        }
    }
    const int32_t at = FindIndexEntry(old, position, byName);
    if (at >= 0) {
        return at;
    }
    // Getting here means the index and the table no longer agree about this element.
    if (byName) {
        throw Exception("TDIRArray.UpdateItem - old name position not found. Position = " + std::to_string(position) +
                        ", ItemCount = " + std::to_string(ItemCount) + ", FileName = \"" + StoredName(old) + "\"");
    }
    throw Exception("TDIRArray.UpdateItem - old parentID position not found. Position = " + std::to_string(position) +
                    ", ItemCount = " + std::to_string(ItemCount) + ", ParentID = " + std::to_string(old.ParentID));
}

void TDIRArray::RemoveFromIndexes(int32_t position, const TDirectoryElement &old)
{
    // Both entries are found before either is deleted, so a failed search raises with the two
    // indexes still in step.
    const int32_t byName = FindOldEntry(old, position, true);
    const int32_t byParent = FindOldEntry(old, position, false);
    NameIndex.Delete(byName);
    ParentIndex.Delete(byParent);
    --IndexElementsCount;
    CountInFolder(old, position, -1);
}

void TDIRArray::AppendUnindexed(const TDirectoryElement &value)
{
    Grow(ItemCount + 1);
    Items.push_back(value);
    // Names read from a damaged page may lack their end.
    Items.back().FileName[sizeof value.FileName - 1] = 0;
    ++ItemCount;
}

void TDIRArray::AppendItem(const TDirectoryElement &value)
{
    AppendUnindexed(value);
    // A deleted element takes up a number but stays out of the indexes and counts, so lookups by
    // name and folder searches pass it by.
    if (value.IsDeleted == 0) {
        InsertIntoIndexes(ItemCount - 1);
    }
}

void TDIRArray::UpdateItem(const TDirectoryElement &value, int32_t position)
{
    if (position < 0 || position >= ItemCount) {
        throw Exception("TDIRArray.UpdateItem - invalid itemNo = " + std::to_string(position));
    }
    // A reference into the table, not a copy: once the slot is overwritten below, old shows the
    // new value. Whatever needs the old name or folder has to run before that.
    const TDirectoryElement &old = Item(position);
    // Where either side is deleted there is no entry to move: a live element being deleted leaves
    // the indexes, a deleted one coming back enters them, and one that stays deleted is only
    // stored.
    if (old.IsDeleted != 0 || value.IsDeleted != 0) {
        if (old.IsDeleted == 0) {
            RemoveFromIndexes(position, old);
        }
        Items[static_cast<size_t>(position)] = value;
        Items[static_cast<size_t>(position)].FileName[sizeof value.FileName - 1] = 0;
        if (value.IsDeleted == 0) {
            InsertIntoIndexes(position);
        }
        return;
    }
    // A live element that stays live: each entry goes where taking it out and putting it in again would
    // put it, moving only the entries between the two places rather than both tails of the index.
    const int32_t byName = FindOldEntry(old, position, true);
    const int32_t byParent = FindOldEntry(old, position, false);
    // Most updates (a size, a time, a map page) keep the name and the folder: the count of equal names
    // in the folder stays as it is.
    const bool sameKey =
        old.ParentID == value.ParentID && std::strncmp(old.FileName, value.FileName, sizeof value.FileName - 1) == 0;
    // Uncounted under the old key while the slot still holds it, and counted again under the new
    // key after the move.
    if (!sameKey) {
        CountInFolder(old, position, -1);
    }
    Items[static_cast<size_t>(position)] = value;
    Items[static_cast<size_t>(position)].FileName[sizeof value.FileName - 1] = 0;
    // The element already carries its new key while its entry stands at the old place, so the
    // index may be out of order at that one entry. Skipping it keeps the search on sorted entries.
    const int32_t toName = SearchIndex(Item(position), true, false, true, byName);
    NameIndex.Move(byName, toName);
    const int32_t toParent = SearchIndex(Item(position), false, false, true, byParent);
    ParentIndex.Move(byParent, toParent);
    FHint = {position, toName, toParent};
    if (!sameKey) {
        CountInFolder(Item(position), position, 1);
    }
}

const TDirectoryElement &TDIRArray::CheckedItem(int32_t position) const
{
    if (position < 0 || position >= ItemCount) {
        throw Exception("TDIRArray.ReadItem - invalid itemNo = " + std::to_string(position));
    }
    return Item(position);
}

int32_t TDIRArray::FindFileByName(std::u16string_view FileName, int32_t startDir) const
{
    if (FileName.empty()) {
        return kDirNotFound;
    }
    return FindFileByNameA(Utf16ToUtf8(FileName), startDir);
}

// Returns an element number, kDirRoot or a negative lookup result. In \a\b the empty first
// component sets the root, a is looked up in the root and b in the folder found for a. The search
// starts from startDir when there is no leading separator, -1 being the root.
int32_t TDIRArray::FindFileByNameA(std::string_view FileName, int32_t startDir) const
{
    if (FileName.empty() || startDir < -1 || startDir >= ItemCount) {
        return kDirNotFound;
    }
    if (FileName == "\\" || FileName == "/") {
        return kDirRoot;
    }
    int32_t current = startDir;
    size_t begin = 0;
    bool first = true;
    TDirectoryElement probe;
    InitDirectoryElement(probe);
    std::string key;
    while (true) {
        size_t end = begin;
        while (end < FileName.size() && FileName[end] != '\\' && FileName[end] != '/') {
            ++end;
        }
        const std::string_view component = FileName.substr(begin, end - begin);
        const bool last = end >= FileName.size();
        const bool trailing = !last && end + 1 == FileName.size();
        // An empty component is accepted only at the start, where it means the root; a doubled
        // separator further on ends the lookup as not found.
        if (component.empty()) {
            if (first) {
                current = kDirRoot;
            } else if (!last) {
                return kDirNotFound;
            }
        } else if (component == "..") {
            if (current >= ItemCount) {
                return kDirNotInFolder;
            }
            // At the root, .. stays at the root.
            if (current >= 0) {
                current = Item(current).ParentID;
                // A damaged parent number leads nowhere.
                if (current < -1 || current >= ItemCount) {
                    return kDirNotInFolder;
                }
            }
        } else {
            const auto lookUp = [&](size_t n) {
                // The whole field is cleared so that the name ends after n bytes and nothing of a
                // longer earlier component is left behind it.
                std::memset(probe.FileName, 0, sizeof probe.FileName);
                std::memcpy(probe.FileName, component.data(), n);
                probe.ParentID = current;
                // With a key, the counts settle three cases without a search: the name is nowhere,
                // it is not in this folder, or exactly one element there carries it. Several equal
                // names in the folder, or a name without a key, go on to the index.
                if (TextEqualityKey(probe.FileName, key)) {
                    if (FNamesAnywhere.find(key) == FNamesAnywhere.end()) {
                        return kDirNotFound;
                    }
                    AppendFolderToKey(key, current);
                    // One element of that name in the folder is the one the walk below would meet first.
                    const auto names = FNamesInFolders.find(key);
                    if (names == FNamesInFolders.end()) {
                        return kDirNotInFolder;
                    }
                    if (names->second.Count == 1) {
                        return static_cast<int32_t>(names->second.Sum);
                    }
                }
                int32_t at = FindPositionForInsert(probe, true, true, false);
                if (at < 0) {
                    return kDirNotFound;
                }
                // Entries of equal names are not ordered by folder, so the run is walked until one
                // lies in the current folder. Running out of it means the name exists, but
                // elsewhere.
                for (; at < IndexElementsCount && Compare(probe, Item(NameIndex[at]), true) == 0; ++at) {
                    if (Item(NameIndex[at]).ParentID == current) {
                        return NameIndex[at];
                    }
                }
                return kDirNotInFolder;
            };
            int32_t found = lookUp(StoredNameLength(component));
            // Archives written before names were cut at a character may hold the name cut inside one.
            const size_t field = std::min<size_t>(component.size(), kMaxStoredNameBytes);
            // Tried again only when the two cuts differ in length; otherwise it would repeat the
            // search that has just failed.
            if (found < 0 && StoredNameLength(component) != field) {
                found = lookUp(field);
            }
            if (found < 0) {
                return found;
            }
            current = found;
        }
        first = false;
        if (last || trailing) {
            break;
        }
        begin = end + 1;
    }
    return current;
}

// Built from the element up to the root, each name put in front: b in folder a gives \b and then
// \a\b. A number outside the table gives the root's path.
std::u16string TDIRArray::GetFullFilePath(int32_t ItemNo) const
{
    if (ItemNo < 0 || ItemNo >= ItemCount) {
        return u"\\";
    }
    std::u16string path;
    int32_t i = ItemNo;
    // A chain of parents that runs in a circle ends after as many steps as there are elements.
    for (int32_t steps = 0; steps < ItemCount; ++steps) {
        path = u"\\" + Utf8ToUtf16Lossless(StoredName(Item(i))) + path;
        const int32_t parent = Item(i).ParentID;
        // A parent outside the table, or an element that is its own parent, ends the path as the
        // root would.
        if (parent < 0 || parent >= ItemCount || parent == i) {
            break;
        }
        i = parent;
    }
    return path;
}

void TDIRArray::PrepareSearchRecord(int32_t ItemNo, TSearchRec &F) const
{
    const TDirectoryElement &e = Item(ItemNo);
    F.Attr = e.Attributes;
    // Stays at -1 when the stored time cannot be turned into a DOS date and time.
    F.Time = -1;
    uint64_t local = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    if (HostFileTimeToLocalFileTime(e.LastModifiedTime, local) && HostFileTimeToDosDateTime(local, date, time)) {
        // The date fills the upper 16 bits and the time the lower: 0x5821 and 0x6000 give
        // 0x58216000.
        F.Time = static_cast<int32_t>((uint32_t{date} << 16) | time);
    }
    F.Size = e.FileSize;
    F.Name = Utf8ToUtf16Lossless(StoredName(e));
}

// Returns 0 with the first match in F, -2 when the folder part leads nowhere and -5 when nothing
// matches. The slot is taken before the path is looked at, so F holds a handle to close after a
// failure too.
int32_t TDIRArray::FindFirst(std::u16string_view Path, uint32_t Attr, int32_t currentDir, TSearchRec &F)
{
    // A slot freed by FindClose is used again before the list grows; handles are places in this
    // list, so slots are not moved.
    int32_t slot = 0;
    while (slot < FoundItemCount && FoundItems[static_cast<size_t>(slot)]) {
        ++slot;
    }
    if (slot == FoundItemCount) {
        FoundItems.emplace_back();
        ++FoundItemCount;
    }
    FoundItems[static_cast<size_t>(slot)] = std::make_unique<TIntegerArray>(0, 10, 1000);
    TIntegerArray &list = *FoundItems[static_cast<size_t>(slot)];
    list.CurrentItem = 0;
    F.FindHandle = slot;
    // Attributes the caller did not ask for become the ones that exclude. An Attr of 0x10 gives
    // 0x0E, so an element with any bit of 0x0E is passed over. Bits outside 0x1E do not exclude
    // anything.
    F.ExcludeAttr = (Attr & 0x1E) ^ 0x1E;

    std::u16string folderPart;
    std::u16string pattern;
    int32_t folder = currentDir;
    if (ExtractPathAndPattern(Path, folderPart, pattern)) {
        folder = FindFileByName(folderPart, currentDir);
    } else {
        pattern = std::u16string(Path);
        if (!Path.empty() && IsPathSeparator(Path.front())) {
            folder = kDirRoot;
        }
    }
    if (folder < -1) {
        return -2;
    }
    TDirectoryElement probe;
    InitDirectoryElement(probe);
    probe.ParentID = folder;
    // The index by parent compares nothing but ParentID, so the probe needs no name. The elements
    // of one folder stand side by side from here on.
    int32_t at = FindPositionForInsert(probe, false, true, false);
    if (at < 0) {
        return -5;
    }
    for (; at < IndexElementsCount && Item(ParentIndex[at]).ParentID == folder; ++at) {
        const TDirectoryElement &e = Item(ParentIndex[at]);
        if ((e.Attributes & F.ExcludeAttr) == 0 &&
            IsStrMatchPattern(Utf8ToUtf16Lossless(StoredName(e)), pattern, true)) {
            // Only numbers are kept: FindNext shows an element as it is at that moment, while
            // elements added after this call do not join the list.
            list.Append(ParentIndex[at]);
        }
    }
    if (list.ItemCount == 0) {
        return -5;
    }
    PrepareSearchRecord(list[0], F);
    return 0;
}

// Gives -4 for a slot that was closed and -5 for a handle out of range or a list at its end.
// CurrentItem is the entry last handed out and moves only when another follows, so calls past the
// end keep giving -5.
int32_t TDIRArray::FindNext(TSearchRec &F)
{
    if (F.FindHandle < 0 || F.FindHandle >= FoundItemCount) {
        return -5;
    }
    TIntegerArray *list = FoundItems[static_cast<size_t>(F.FindHandle)].get();
    if (list == nullptr) {
        return -4;
    }
    if (list->CurrentItem + 1 >= list->ItemCount) {
        return -5;
    }
    ++list->CurrentItem;
    PrepareSearchRecord((*list)[list->CurrentItem], F);
    return 0;
}

void TDIRArray::FindClose(TSearchRec &F)
{
    if (F.FindHandle >= 0 && F.FindHandle < FoundItemCount) {
        // The slot is emptied but stays in the list, which keeps the other open handles valid.
        FoundItems[static_cast<size_t>(F.FindHandle)].reset();
    }
}

// Sorts places in Live rather than the elements, then numbers the distinct keys from 0. Parents 4,
// -1, 4 give the ranks 1, 0, 1 and a RankCount of 2.
std::vector<int32_t> TDIRArray::KeyRanks(const std::vector<int32_t> &Live, bool byName, int32_t &RankCount) const
{
    std::vector<int32_t> sorted(Live.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::vector<int32_t> ranks(Live.size());
    const auto rank = [&](auto less) {
        std::sort(sorted.begin(), sorted.end(), less);
        RankCount = 0;
        for (size_t k = 0; k < sorted.size(); ++k) {
            if (k > 0 && less(sorted[k - 1], sorted[k])) {
                ++RankCount;
            }
            ranks[static_cast<size_t>(sorted[k])] = RankCount;
        }
        // Until here RankCount is the last rank given; one more makes it the number of ranks, and
        // an empty Live leaves it 0.
        RankCount += sorted.empty() ? 0 : 1;
        return ranks;
    };
    if (!byName) {
        return rank([&](int32_t a, int32_t b) {
            return Item(Live[static_cast<size_t>(a)]).ParentID < Item(Live[static_cast<size_t>(b)]).ParentID;
        });
    }
    // The names' order keys side by side: the sort compares bytes in one buffer instead of reaching into
    // two elements of the table for every comparison.
    std::string keys;
    std::vector<size_t> ends(Live.size());
    std::string key;
    for (size_t k = 0; k < Live.size(); ++k) {
        TextOrderKey(NameTables(), Item(Live[k]).FileName, key);
        keys += key;
        // Only the ends are kept, as key k begins where key k - 1 stops.
        ends[k] = keys.size();
    }
    // Taken once all keys are joined, because a growing string may move its buffer and leave the
    // view pointing at the old one.
    const std::string_view all(keys);
    const auto keyOf = [&](int32_t k) {
        const size_t begin = k == 0 ? 0 : ends[static_cast<size_t>(k) - 1];
        return all.substr(begin, ends[static_cast<size_t>(k)] - begin);
    };
    return rank([&](int32_t a, int32_t b) { return keyOf(a) < keyOf(b); });
}

void TDIRArray::BuildIndexes()
{
    NameIndex.Clear();
    ParentIndex.Clear();
    FNamesInFolders.clear();
    FNamesAnywhere.clear();
    // The old hint belongs to indexes that have just been emptied.
    FHint = {};
    IndexElementsCount = 0;
    std::vector<int32_t> live;
    live.reserve(static_cast<size_t>(ItemCount));
    for (int32_t i = 0; i < ItemCount; ++i) {
        if (Item(i).IsDeleted == 0) {
            live.push_back(i);
        }
    }
    // Where the locale's own comparison orders the names, nothing promises a total order that a sort
    // would agree with: the elements go in one by one, as the searches place them.
    if (!NameTables().RankMode) {
        // InsertIntoIndexes also keeps the counts and IndexElementsCount, so nothing is left to do
        // after this loop.
        for (const int32_t i : live) {
            InsertIntoIndexes(i);
        }
        return;
    }
    const auto count = static_cast<int32_t>(live.size());
    std::vector<int32_t> nameRanks;
    int32_t nameCount = 0;
    for (const bool byName : {true, false}) {
        int32_t rankCount = 0;
        std::vector<int32_t> ranks = KeyRanks(live, byName, rankCount);
        (byName ? NameIndex : ParentIndex).Assign(OrderOfInsertion(live, ranks, rankCount));
        if (byName) {
            // The name ranks are kept for the counts below; the parent ranks are needed only for
            // their own index.
            nameRanks = std::move(ranks);
            nameCount = rankCount;
        }
    }
    // Assign fills the indexes without going through InsertIntoIndexes, so the number of entries
    // is set here.
    IndexElementsCount = count;
    // Equal names share a rank: each distinct name is counted once, with its rank's number of elements.
    std::vector<int32_t> ofRank(static_cast<size_t>(nameCount), 0);
    for (const int32_t r : nameRanks) {
        ++ofRank[static_cast<size_t>(r)];
    }
    FNamesAnywhere.reserve(static_cast<size_t>(nameCount));
    FNamesInFolders.reserve(live.size());
    for (size_t k = 0; k < live.size(); ++k) {
        TextEqualityKey(Item(live[k]).FileName, FKey);
        int32_t &named = ofRank[static_cast<size_t>(nameRanks[k])];
        // The first element of a rank enters the total for all of them and sets it to 0, so the
        // others skip this. Three equal names are entered once, with a count of 3.
        if (named > 0) {
            FNamesAnywhere.emplace(FKey, named);
            named = 0;
        }
        // This adds the folder to FKey, so the total across folders has to be entered before it,
        // and the key is made anew for the next element.
        CountInFolderByKey(Item(live[k]).ParentID, live[k], 1);
    }
}
