/*
 * Both functions work through the archive's own lookups and renames, so no file content is copied
 * here. SwapStoredFile takes its aside name from FreeStoredName, which only finds a name and does
 * not reserve it.
 */
#include "archive/arc_stored_swap.h"

#include "archive/arc_dir_array.h"
#include "archive/host_codepage.h"

namespace {

constexpr int kFreeNameTries = 10000;

} // namespace

std::u16string FreeStoredName(TArchiveFileSystem &Arc, const std::u16string &Target, const std::u16string &Suffix)
{
    const size_t cut = Target.find_last_of(u"\\/");
    const std::u16string folder = cut == std::u16string::npos ? std::u16string() : Target.substr(0, cut + 1);
    const std::u16string name = cut == std::u16string::npos ? Target : Target.substr(cut + 1);
    for (int n = 0; n < kFreeNameTries; ++n) {
        const std::u16string number = n == 0 ? std::u16string() : WideDecimal(n);
        std::u16string leaf = name + Suffix + number;
        if (WideToAnsi(leaf).size() > static_cast<size_t>(kMaxStoredNameBytes)) {
            // The limit counts the bytes WideToAnsi yields, not UTF-16 units. With suffix ".old"
            // this gives "~0.old", then "~1.old" if that is taken.
            leaf = u"~" + WideDecimal(n) + Suffix;
        }
        const std::u16string candidate = folder + leaf;
        if (!Arc.FileExists(candidate) && !Arc.DirectoryExists(candidate)) {
            return candidate;
        }
    }
    return {};
}

bool SwapStoredFile(TArchiveFileSystem &Arc, const std::u16string &Fresh, const std::u16string &Target)
{
    if (!Arc.FileExists(Target)) {
        return Arc.RenameFile(Fresh, Target);
    }
    const std::u16string aside = FreeStoredName(Arc, Target, u".old");
    if (aside.empty() || !Arc.RenameFile(Target, aside)) {
        return false;
    }
    if (!Arc.RenameFile(Fresh, Target)) {
        // Target's name is unused at this point, so the old file can return to it.
        Arc.RenameFile(aside, Target);
        return false;
    }
    Arc.DeleteFile(aside);
    return true;
}
