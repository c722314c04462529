#pragma once

#include <string>

// True when `path` (absolute) names a regular file of this process's account that nobody else can have
// changed since it was read, nor made the path name another file: the file is not writable by others,
// and on the way to it every folder and every symbolic link is this account's or root's, and no folder
// lets others change its entries. A folder others may write counts only with the sticky bit (others can
// then neither rename nor remove what is ours in it) for an entry of this account's or root's; a file
// there must have one name only, or another account may have made its name a link to ours. What the
// path names now is then what was read. Any thread.
bool IsFileOnlyThisAccountCanChange(const std::string &path);

// The first folder (or symbolic link, or entry of a sticky folder) on the way to the folder `path`
// (absolute) that lets another account make the path name another folder, judged as above (except that
// write by the user's own private group is the user's, as OthersMayWrite judges it): "" when
// there is none and `path` names a folder; `path` itself when it names no folder. The folder itself is
// judged only as an entry of the one above it (whether others may write in it is its caller's to ask).
// Any thread.
std::string FolderOthersCanChangeOnTheWay(const std::string &path);

// The same for whatever `path` (absolute) names, a file or a folder, symbolic links followed: the first
// folder, link or entry on the way that lets another account make the path name something else; "" when
// there is none, and when the path reaches nothing in a folder where only this account can make entries
// (a missing entry in a folder others may write, sticky or not, is theirs to make: that folder is named).
// Whether others may change what the path names is its caller's to ask. Any thread.
std::string PathOthersCanChangeOnTheWay(const std::string &path);
