#include "archive/filesystem/pending_names.h"

#include "archive/directory/directory_paths.h"
#include "archive/host/host_codepage.h"
#include "archive/pages/directory_element.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

constexpr std::u16string_view kPendingEnd = u".pending";
constexpr size_t kPendingMark = 9; // "~" and 8 hex digits

std::u16string RandomMark()
{
    thread_local std::mt19937 random{std::random_device{}()};
    char mark[16];
    std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(random()));
    return Utf8ToUtf16(mark);
}

} // namespace

bool IsPendingStoredName(std::u16string_view Leaf)
{
    if (Leaf.size() < kPendingMark + kPendingEnd.size() ||
        Leaf.substr(Leaf.size() - kPendingEnd.size()) != kPendingEnd) {
        return false;
    }
    const std::u16string_view mark = Leaf.substr(Leaf.size() - kPendingEnd.size() - kPendingMark, kPendingMark);
    return mark[0] == u'~' && std::all_of(mark.begin() + 1, mark.end(), [](char16_t c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

bool IsPendingStoredPath(std::u16string_view Path)
{
    const std::u16string_view component = LastPathComponent(Path);
    // Asked for every file made: a leaf without the end's bytes cannot end in them once cut either (the cut
    // keeps the leaf's first bytes), and needs no conversion to be judged.
    if (component.find(kPendingEnd) == std::u16string_view::npos) {
        return false;
    }
    // Judged as it would be stored: a longer name is cut to the name field.
    const std::string leaf = Utf16ToUtf8(component);
    return IsPendingStoredName(Utf8ToUtf16(std::string_view(leaf).substr(0, StoredNameLength(leaf))));
}

std::u16string PendingNameFor(const std::u16string &Target)
{
    // Cut at the last separator as the name stands, a trailing one too: a file is never made for a name that
    // ends in a separator, as its pending name lies inside the folder that name would be.
    const size_t cut = Target.find_last_of(u"\\/");
    const std::u16string folder = cut == std::u16string::npos ? std::u16string() : Target.substr(0, cut + 1);
    const std::u16string name = cut == std::u16string::npos ? Target : Target.substr(cut + 1);
    const std::u16string mark = RandomMark() + std::u16string(kPendingEnd);
    std::u16string leaf = name + mark;
    if (Utf16ToUtf8(leaf).size() > static_cast<size_t>(kMaxStoredNameBytes)) {
        leaf = mark;
    }
    return folder + leaf;
}
