#pragma once

#include <string>

// True when `path` (absolute) names a regular file of this process's account that nobody else can have
// changed since it was read, nor made the path name another file: the file is not writable by group or
// others, and on the way to it every folder and every symbolic link is this account's or root's, and no
// folder lets others change its entries. A folder others may write counts only with the sticky bit
// (others can then neither rename nor remove what is ours in it) for an entry of this account's or
// root's; a file there must have one name only, or another account may have made its name a link to
// ours. What the path names now is then what was read. Any thread.
bool IsFileOnlyThisAccountCanChange(const std::string &path);
