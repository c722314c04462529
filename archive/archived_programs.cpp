// Programs and libraries taken out of the archive: exported alone into a private temporary folder, then
// started or loaded.
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/whole_archive.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// "a \"b c\" d" -> a, b c, d: blanks separate, double quotes group, "" inside quotes is one quote.
std::vector<std::string> SplitParameters(const std::string &text)
{
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (inQuotes && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                ++i;
            } else {
                inQuotes = !inQuotes;
            }
            any = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (any) {
                args.push_back(current);
                current.clear();
                any = false;
            }
        } else {
            current += c;
            any = true;
        }
    }
    if (any) {
        args.push_back(current);
    }
    return args;
}

// The name part of an archive path.
std::u16string ArchiveFileName(const std::u16string &path)
{
    const size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Removes an exported program or library and the private folder it was exported into.
void RemoveExported(const std::string &path)
{
    ::unlink(path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        ::rmdir(path.substr(0, slash).c_str());
    }
}

// Exports a stored file alone into a private folder made in the temporary folder: its disk path there,
// empty on failure.
std::u16string ExportToTemporaryFolder(TArchiveFileSystem &Arc, const std::u16string &FileName)
{
    if (!Arc.FileExists(FileName)) {
        return {};
    }
    // A folder of its own (mode 0700): in the shared temporary folder another user could have put a
    // program or a library of theirs under the expected name, or a link where the export writes.
    std::string folder = NativePathOf(GetTemporaryDirectory()) + "quorvel-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        return {};
    }
    const std::u16string temp = Utf8ToUtf16(folder) + u"/";
    const std::u16string target = temp + ArchiveFileName(FileName);
    try {
        // Files only, and none that is hidden, a system file or a volume label.
        Arc.ExportFiles(FileName, temp, 0xFF00, false, omAlways);
    } catch (const std::exception &) {}
    if (!HostFileExists(target)) {
        RemoveExported(NativePathOf(target));
        return {};
    }
    return target;
}

} // namespace

bool TArchiveFileSystem::RunApplication(const std::u16string &FileName, const std::u16string &Parameters,
                                        const std::u16string &Directory, int32_t /*ShowCmd*/)
{
    const std::u16string target = ExportToTemporaryFolder(*this, FileName);
    if (target.empty()) {
        return false;
    }
    const std::u16string temp = GetTemporaryDirectory();
    const std::string program = NativePathOf(target);
    ::chmod(program.c_str(), S_IRWXU);
    std::vector<std::string> args = SplitParameters(Utf16ToUtf8(Parameters));
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string folder = NativePathOf(Directory.empty() ? temp : Directory);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        RemoveExported(program);
        return false;
    }
    // Nobody waits for the program; a thread of its own collects it when it ends and removes its copy.
    std::thread([pid, program] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        RemoveExported(program);
    }).detach();
    return true;
}

void *TArchiveFileSystem::LoadLibrary(const std::u16string &FileName)
{
    const std::u16string target = ExportToTemporaryFolder(*this, FileName);
    if (target.empty()) {
        return nullptr;
    }
    const std::string library = NativePathOf(target);
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A loaded library stays mapped without its file.
    RemoveExported(library);
    return handle;
}
