// Replays a fuzz target's corpus in ordinary builds: every file named on the command line, or found in a
// folder named there, goes through LLVMFuzzerTestOneInput once. A crash or sanitizer report fails the test,
// and so does scratch the target left behind: the replay runs in a child process, and once it has ended
// (its exit handlers run), no new file or folder that carries its process id may remain in /dev/shm or
// /tmp (fuzzsupport::ScratchDir's names).
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int ReplayFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

int Replay(int argc, char **argv)
{
    int replayed = 0;
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(arg);
        }
        for (const auto &file : files) {
            failed += ReplayFile(file);
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    std::fflush(stdout);
    // An empty corpus proves nothing: a mistyped folder must not pass.
    return replayed == 0 || failed != 0 ? 1 : 0;
}

// Whether `name` is scratch of the process `pid`: "quorvel-...-<pid>", maybe followed by a suffix that
// does not go on with digits (another process's id may start with the same ones).
bool IsScratchOf(std::string_view name, pid_t pid)
{
    if (name.rfind("quorvel-", 0) != 0) {
        return false;
    }
    const std::string mark = "-" + std::to_string(pid);
    for (size_t at = name.find(mark); at != std::string_view::npos; at = name.find(mark, at + 1)) {
        const size_t end = at + mark.size();
        if (end == name.size() || std::isdigit(static_cast<unsigned char>(name[end])) == 0) {
            return true;
        }
    }
    return false;
}

const char *const kScratchBases[] = {"/dev/shm", "/tmp"};

// The names of our scratch in /dev/shm and /tmp now; a leftover of a process long gone may carry the
// child's id too, and is not the child's.
std::set<std::filesystem::path> ScratchNow()
{
    std::set<std::filesystem::path> names;
    for (const char *base : kScratchBases) {
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(base, ec)) {
            if (entry.path().filename().native().rfind("quorvel-", 0) == 0) {
                names.insert(entry.path());
            }
        }
    }
    return names;
}

int CountLeftScratch(pid_t pid, const std::set<std::filesystem::path> &before)
{
    int left = 0;
    for (const auto &path : ScratchNow()) {
        if (before.count(path) == 0 && IsScratchOf(path.filename().native(), pid)) {
            std::fprintf(stderr, "the replay left %s behind\n", path.c_str());
            ++left;
        }
    }
    return left;
}

} // namespace

int main(int argc, char **argv)
{
    const std::set<std::filesystem::path> before = ScratchNow();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        return Replay(argc, argv);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
    }
    const bool replayed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!replayed) {
        std::fprintf(stderr, "the replay ended with %s %d\n", WIFSIGNALED(status) ? "signal" : "status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    const int left = CountLeftScratch(child, before);
    return replayed && left == 0 ? 0 : 1;
}
