#pragma once

#include "archive/cipher/arc_kit_util.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The shared shape of the kit's hash and cipher registries: "name=description" lines with the class
// attached. Internal to the kit.
template <class ClassRef> class ClassRegistry
{
public:
    struct Line {
        std::string Name;
        std::string Description;
        ClassRef Class;
    };

    bool Register(ClassRef cls, const std::string &name, const std::string &description)
    {
        if (cls == nullptr)
            return false;
        std::string n = TrimBlanks(name);
        if (n.empty())
            n = ShortName(cls->ClassName);
        std::lock_guard guard(FLock);
        auto it = std::find_if(FLines.begin(), FLines.end(), [&](const Line &l) { return l.Class == cls; });
        if (it != FLines.end())
            *it = Line{n, description, cls};
        else
            FLines.push_back(Line{n, description, cls});
        return true;
    }

    bool Unregister(ClassRef cls)
    {
        std::lock_guard guard(FLock);
        const auto before = FLines.size();
        FLines.erase(std::remove_if(FLines.begin(), FLines.end(), [&](const Line &l) { return l.Class == cls; }),
                     FLines.end());
        return FLines.size() != before;
    }

    std::vector<Line> Lines()
    {
        std::lock_guard guard(FLock);
        return FLines;
    }

    // Everything up to the first "_" of the name is dropped; a class whose short name matches wins
    // over a line whose registered name matches.
    ClassRef Find(std::string_view name)
    {
        const size_t us = name.find('_');
        const std::string key(us == std::string_view::npos ? name : name.substr(us + 1));
        std::lock_guard guard(FLock);
        for (const Line &l : FLines)
            if (SameText(GetShortClassName(l.Class->ClassName), key))
                return l.Class;
        for (const Line &l : FLines)
            if (SameText(l.Name, key))
                return l.Class;
        return nullptr;
    }

    std::string NameOf(ClassRef cls)
    {
        if (cls == nullptr)
            return {};
        std::lock_guard guard(FLock);
        for (const Line &l : FLines)
            if (l.Class == cls)
                return l.Name;
        return GetShortClassName(cls->ClassName);
    }

    // The class name without a leading "T" and without everything up to its first "_".
    static std::string ShortName(std::string_view className)
    {
        if (!className.empty() && className.front() == 'T')
            className.remove_prefix(1);
        return GetShortClassName(className);
    }

private:
    std::mutex FLock;
    std::vector<Line> FLines;
};
