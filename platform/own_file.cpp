#include "platform/own_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

namespace {

// Symbolic links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

bool OursOrRoot(const struct stat &st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool OthersMayWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether the entry `entry` of folder `folder` can be replaced, renamed or removed only by this account
// or root.
bool FolderKeeps(const struct stat &folder, const struct stat &entry)
{
    if (!S_ISDIR(folder.st_mode) || !OursOrRoot(folder))
        return false;
    if (!OthersMayWrite(folder))
        return true;
    return (folder.st_mode & S_ISVTX) != 0 && OursOrRoot(entry);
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

} // namespace

bool IsFileOnlyThisAccountCanChange(const std::string &path)
{
    if (path.empty() || path.front() != '/')
        return false;
    // `here` is a folder reached without any link, so its lexical parent is its real parent.
    std::string here = "/";
    struct stat folder {};
    if (::lstat("/", &folder) != 0)
        return false;
    std::vector<std::string> parts;
    PushParts(path, parts);
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.back();
        parts.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (here.size() > 1)
                here.resize(here.rfind('/', here.size() - 2) + 1);
            if (::lstat(here.c_str(), &folder) != 0)
                return false;
            continue;
        }
        std::string next = here;
        next += name;
        struct stat entry {};
        if (::lstat(next.c_str(), &entry) != 0 || !FolderKeeps(folder, entry))
            return false;
        if (S_ISLNK(entry.st_mode)) {
            char target[PATH_MAX];
            const ssize_t size = ::readlink(next.c_str(), target, sizeof(target) - 1);
            if (!OursOrRoot(entry) || size <= 0 || ++links > kMaxLinks)
                return false;
            const std::string to(target, static_cast<size_t>(size));
            if (to.front() == '/') {
                here.resize(1); // "/": the link starts over from the root
                if (::lstat("/", &folder) != 0)
                    return false;
            }
            PushParts(to, parts);
            continue;
        }
        if (!parts.empty()) {
            if (!S_ISDIR(entry.st_mode))
                return false;
            here = std::move(next);
            here += '/';
            folder = entry;
            continue;
        }
        // The file itself.
        const bool oneName = entry.st_nlink == 1 || !OthersMayWrite(folder);
        return S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid() && !OthersMayWrite(entry) && oneName;
    }
    return false; // the path names a folder
}
