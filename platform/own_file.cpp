#include "platform/own_file.h"

#include "platform/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

namespace {

// Symbolic links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

bool OursOrRoot(const struct stat &st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// How write by the group counts: for a file page, any group write is write by others; for the program
// folder the user's own private group is the user (a mask of 002 is the usual one with such groups).
enum class GroupWrite { AnyGroup, OwnPrivateGroupIsOurs };

bool OthersMayWrite(GroupWrite rule, const std::string &name, const struct stat &st)
{
    if (rule == GroupWrite::AnyGroup)
        return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return ::OthersMayWrite(name.c_str(), st);
}

// Whether the folder itself lets others change its entries (false when only the sticky bit's rule
// keeps an entry of ours there).
bool FolderOpen(GroupWrite rule, const std::string &name, const struct stat &folder)
{
    return !S_ISDIR(folder.st_mode) || !OursOrRoot(folder) ||
        (OthersMayWrite(rule, name, folder) && (folder.st_mode & S_ISVTX) == 0);
}

// Whether the entry `entry` of folder `folder` (at `name`) can be replaced, renamed or removed only by
// this account or root.
bool FolderKeeps(GroupWrite rule, const std::string &name, const struct stat &folder, const struct stat &entry)
{
    if (FolderOpen(rule, name, folder))
        return false;
    return !OthersMayWrite(rule, name, folder) || OursOrRoot(entry);
}

// The parts of `path` in the order they are walked (the first at the back).
void PushParts(const std::string &path, std::vector<std::string> &parts)
{
    std::vector<std::string> in;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            in.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    parts.insert(parts.end(), in.rbegin(), in.rend());
}

// Where a walk along a path ended.
struct Walk {
    bool kept = false;      // every folder and link on the way is kept from others
    std::string culprit;    // when not kept: what lets others change the path ("" when it is missing)
    struct stat folder {};  // the folder that holds the last entry
    std::string folderName; // its path
    struct stat last {};    // the last entry, symbolic links resolved
};

Walk WalkPath(const std::string &path, GroupWrite rule)
{
    Walk walk;
    if (path.empty() || path.front() != '/')
        return walk;
    // `here` is a folder reached without any link, so its lexical parent is its real parent.
    std::string here = "/";
    struct stat &folder = walk.folder;
    if (::lstat("/", &folder) != 0)
        return walk;
    std::vector<std::string> parts;
    PushParts(path, parts);
    int links = 0;
    const auto lost = [&](std::string culprit) {
        walk.culprit = std::move(culprit);
        return walk;
    };
    const auto folderName = [&] { return here.size() > 1 ? here.substr(0, here.size() - 1) : here; };
    bool atFolder = true; // the path so far names `here`
    while (!parts.empty()) {
        const std::string name = parts.back();
        parts.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (here.size() > 1)
                here.resize(here.rfind('/', here.size() - 2) + 1);
            if (::lstat(here.c_str(), &folder) != 0)
                return lost(std::string());
            atFolder = true;
            continue;
        }
        std::string next = here;
        next += name;
        struct stat entry {};
        // What is missing in a folder that others may change or write in, they may put there later: the
        // sticky bit keeps only what is already there.
        if (::lstat(next.c_str(), &entry) != 0)
            return lost(FolderOpen(rule, here, folder) || OthersMayWrite(rule, here, folder) ? folderName()
                                                                                             : std::string());
        if (!FolderKeeps(rule, here, folder, entry))
            return lost(FolderOpen(rule, here, folder) ? folderName() : next);
        if (S_ISLNK(entry.st_mode)) {
            char target[PATH_MAX];
            const ssize_t size = ::readlink(next.c_str(), target, sizeof(target) - 1);
            if (!OursOrRoot(entry) || size <= 0 || ++links > kMaxLinks)
                return lost(next);
            const std::string to(target, static_cast<size_t>(size));
            if (to.front() == '/') {
                here.resize(1); // "/": the link starts over from the root
                if (::lstat("/", &folder) != 0)
                    return lost(std::string());
            }
            PushParts(to, parts);
            continue;
        }
        if (!S_ISDIR(entry.st_mode) && !parts.empty())
            return lost(std::string());
        atFolder = false;
        walk.last = entry;
        walk.folderName = here;
        if (parts.empty())
            break;
        here = std::move(next);
        here += '/';
        folder = entry;
    }
    if (atFolder) { // the path ended on a folder reached by "..", or on the root itself
        walk.last = folder;
        walk.folderName.clear();
    }
    walk.kept = true;
    return walk;
}

} // namespace

bool IsFileOnlyThisAccountCanChange(const std::string &path)
{
    const Walk walk = WalkPath(path, GroupWrite::AnyGroup);
    if (!walk.kept || walk.folderName.empty())
        return false;
    const struct stat &entry = walk.last;
    const bool oneName = entry.st_nlink == 1 || !OthersMayWrite(GroupWrite::AnyGroup, walk.folderName, walk.folder);
    return S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid() &&
        !OthersMayWrite(GroupWrite::AnyGroup, path, entry) && oneName;
}

std::string FolderOthersCanChangeOnTheWay(const std::string &path)
{
    const Walk walk = WalkPath(path, GroupWrite::OwnPrivateGroupIsOurs);
    if (!walk.kept)
        return walk.culprit.empty() ? path : walk.culprit;
    return S_ISDIR(walk.last.st_mode) ? std::string() : path;
}

std::string PathOthersCanChangeOnTheWay(const std::string &path)
{
    const Walk walk = WalkPath(path, GroupWrite::OwnPrivateGroupIsOurs);
    return walk.kept ? std::string() : walk.culprit;
}
