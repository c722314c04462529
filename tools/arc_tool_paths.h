#pragma once

#include <string>

class TArchiveFileSystem;

// Archive paths on the command line and in listings. A path is given with "/" or "\" between folders;
// its bytes are kept as they are, also where they are not UTF-8. A listing shows each byte of a stored
// name that is not part of a UTF-8 character (a name cut mid-character by an earlier writer) and each
// control character (a line feed, a tab) as \xHH, so that every listed path stays on its line and can be
// typed or pasted back.

// Why no file is stored under a name the archive keeps for its changes in progress (IsPendingStoredPath):
// `add` refuses such a path, `create` skips a file of such a name.
inline constexpr char kPendingNamesRefused[] =
    "names of the form NAME~XXXXXXXX.pending (8 hex digits) are the archive's own, for changes in progress";

// An archive path from a command-line path: "a/b" or "\\a\\b" -> "\\a\\b", every byte kept.
std::u16string ToolArchivePath(const std::string &path);

// The listed form of an archive path: UTF-8, with \xHH for each control character and each byte that is
// not part of a character.
std::string ListedPath(const std::u16string &path);

// The stored file or folder a command-line path names: the path as typed when the archive holds it, else
// the path with its \xHH forms read back as bytes when the archive holds that, else the path as typed
// (which the caller then reports as missing).
std::u16string FindStoredPath(TArchiveFileSystem &arc, const std::string &path);
