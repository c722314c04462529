#pragma once

#include <string>
#include <string_view>

// The names that the archive gives the new content of a stored file while it is written: the content
// is written under such a name beside its target and takes the target's place once it reads back whole.

// Whether a stored name (without folder) is one a replacement gives the new content while it is written:
// "<name>~<8 hex digits>.pending", or "~<8 hex digits>.pending" where the name is too long to carry it.
// An element of such a name that is still there when the archive is next opened for writing was left by
// an interrupted run.
bool IsPendingStoredName(std::u16string_view Leaf);

// Whether the last component of Path (a trailing separator aside), cut as the name field cuts it, is a
// pending name. A stored file of such a name is the engine's own: one of a caller's would be hidden as a
// change in progress and deleted by the next opening for writing as the leftover of one that died, so no
// caller's file is made under it.
bool IsPendingStoredPath(std::u16string_view Path);

// A pending name for Target, in Target's folder, with a new random mark each time; whether an element
// has it already is the caller's to ask (ArchiveNames::PendingStoredName).
std::u16string PendingNameFor(const std::u16string &Target);
