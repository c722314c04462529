#pragma once

#include <string>
#include <string_view>

// Paths inside the archive: which names can be stored, splitting a path from its last component, and
// matching names against a search pattern. Pure functions; any thread.

// Whether a path can reach a stored name: not empty, not "." or "..", no separator, no NUL. Lookups
// read ".." as the parent and an empty component as an error, so a walk that went into such a name by
// its path would list another folder, or the same one for ever.
bool IsPlainElementName(std::u16string_view Name);
// Whether c separates the components of a path: a backslash or a slash.
bool IsPathSeparator(char16_t c);
// Whether Path may name a new file or folder: every component between separators is a plain name (a
// leading and a trailing separator aside).
bool IsStorablePath(std::u16string_view Path);
// The last component of Path, what follows its last separator; a trailing separator names the component
// before it (a\b\c and a\b\ end in c and b), and a path without a separator is its own last component.
std::u16string_view LastPathComponent(std::u16string_view Path);
bool ExtractPathAndPattern(std::u16string_view Source, std::u16string &Path, std::u16string &Pattern);
bool IsStrMatchPattern(std::u16string_view Str, std::u16string_view Pattern, bool IgnoreCase);
