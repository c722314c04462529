#pragma once

// The writing operations a fault campaign puts under faults, each with the inputs it starts from.
#include <functional>
#include <string>
#include <vector>

class TArchiveFileSystem;

namespace arcfault {

struct Scene {
    const char *name;
    // Makes the inputs in Dir: the archive the operation changes and whatever else it reads. Not under
    // faults.
    std::function<void(const std::string &Dir)> prepare;
    // The operation on the inputs in Dir. Raises when it fails; it runs in a child process, so it uses
    // no test macros.
    std::function<void(const std::string &Dir)> operate;
    // The archive the operation replaces or changes, in Dir.
    std::string target = "a.arc";
    // The archive passwords it may open with afterwards, tried in this order.
    std::vector<std::u16string> archivePasswords{u"pw"};
};

const std::vector<Scene> &Scenes();

// Stores bytes under Name the way the tools add a file: a stream opened for creation, loaded whole.
void StoreBytes(TArchiveFileSystem &Arc, const std::u16string &Name, const std::vector<char> &Bytes,
                const std::u16string &Password = {});

// The file passwords tried, in this order, on every stored file ("" opens files without one).
const std::vector<std::u16string> &FilePasswords();

} // namespace arcfault
