/*
 * Checks, splits and matches archive paths without keeping any state. For storing, IsStorablePath
 * cuts a path at its separators and has IsPlainElementName judge each piece. For searching,
 * ExtractPathAndPattern parts the folder from the pattern, and IsStrMatchPattern then tries the
 * pattern on one name at a time.
 */
#include "archive/directory/directory_paths.h"

#include <algorithm>

namespace {

// Only a to z change, u'a' (97) becoming u'A' (65); accented letters match only themselves even
// when case is ignored.
char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameChar(char16_t a, char16_t b, bool ignoreCase)
{
    return a == b || (ignoreCase && FoldAscii(a) == FoldAscii(b));
}

} // namespace

bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsPlainElementName(std::u16string_view Name)
{
    return !Name.empty() && Name != u"." && Name != u".." &&
        std::none_of(Name.begin(), Name.end(), [](char16_t c) { return IsPathSeparator(c) || c == 0; });
}

bool IsStorablePath(std::u16string_view Path)
{
    // At most one separator is taken from each end: a path starting with two still has an empty
    // first component and fails.
    if (!Path.empty() && IsPathSeparator(Path.front())) {
        Path.remove_prefix(1);
    }
    if (!Path.empty() && IsPathSeparator(Path.back())) {
        Path.remove_suffix(1);
    }
    while (true) {
        const size_t end = std::find_if(Path.begin(), Path.end(), IsPathSeparator) - Path.begin();
        if (!IsPlainElementName(Path.substr(0, end))) {
            return false;
        }
        if (end == Path.size()) {
            return true;
        }
        Path.remove_prefix(end + 1);
    }
}

std::u16string_view LastPathComponent(std::u16string_view Path)
{
    if (Path.size() > 1 && IsPathSeparator(Path.back())) {
        Path.remove_suffix(1);
    }
    const size_t cut = Path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? Path : Path.substr(cut + 1);
}

bool ExtractPathAndPattern(std::u16string_view Source, std::u16string &Path, std::u16string &Pattern)
{
    if (Source.empty()) {
        return false;
    }
    size_t sep = std::u16string_view::npos;
    for (size_t i = 0; i + 1 < Source.size(); ++i) {
        if (IsPathSeparator(Source[i])) {
            sep = i;
        }
    }
    if (sep == std::u16string_view::npos) {
        return false;
    }
    Path = sep == 0 ? std::u16string(u"\\") : std::u16string(Source.substr(0, sep));
    std::u16string_view rest = Source.substr(sep + 1);
    if (!rest.empty() && IsPathSeparator(rest.back())) {
        rest.remove_suffix(1);
    }
    Pattern = std::u16string(rest);
    return true;
}

bool IsStrMatchPattern(std::u16string_view Str, std::u16string_view Pattern, bool IgnoreCase)
{
    if (Pattern == u"*.*" || Pattern == u"*") {
        return true;
    }
    // Greedy star with backtracking to the last star: linear in practice, never exponential.
    size_t s = 0;
    size_t p = 0;
    size_t starP = std::u16string_view::npos;
    size_t starS = 0;
    while (s < Str.size()) {
        if (p < Pattern.size() && Pattern[p] == u'*') {
            starP = p++;
            starS = s;
        } else if (p < Pattern.size() && (Pattern[p] == u'?' || SameChar(Pattern[p], Str[s], IgnoreCase))) {
            ++p;
            ++s;
        } else if (starP != std::u16string_view::npos) {
            // The last star takes one more character and matching resumes after it: with *ab
            // against aab, the b fails at the second a, so the star takes the first a and ab
            // matches the rest.
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (p < Pattern.size() && Pattern[p] == u'*') {
        ++p;
    }
    return p == Pattern.size();
}
