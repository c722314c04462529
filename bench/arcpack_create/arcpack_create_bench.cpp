// `arcpack create` against `tar c | openssl enc -aes-256-cbc` on the same folder (a 256 MiB file and 2,000
// small pages of a few KiB), whole processes timed in turn, each writing a new file beside the other in the
// same temporary folder. Medians of the rounds, their ratio, and the peak memory of each side.
//   arcpack_create_bench [rounds, default 5]
// With --small N it packs N small files (1 to 1,000 bytes, 1,000 to a folder) and 1,000 of them instead,
// against tar | openssl made durable (its output flushed), and times list, extract of one file and delete
// of one file on both archives: the cost per file at N against the cost at 1,000 shows what grows faster
// than the files.
//   arcpack_create_bench --small N [rounds, default 3]
// ARCPACK_CREATE_BENCH_DIR=<folder> puts the work folder there instead of the system's temporary folder.

#include "bench/median.h"
#include "beside/standard_descriptors.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBigFile = 256 * 1024 * 1024;
constexpr int kPages = 2000;
constexpr const char *kPasswordVariable = "ARCPACK_CREATE_BENCH_PW";

struct Figures {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds of every process of the side
    long peakKiB = 0; // the largest single process
};

void WriteFile(const fs::path &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Bytes that no compressor would shrink, the same on every run.
void Fill(std::vector<uint8_t> &bytes, uint64_t &state)
{
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&bytes[i], &state, 8);
    }
    for (; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(state >> (i % 8 * 8));
    }
}

void MakeFolder(const fs::path &folder)
{
    fs::create_directories(folder / "pages");
    uint64_t state = 0x9E3779B97F4A7C15ull;
    {
        std::vector<uint8_t> big(static_cast<size_t>(kBigFile));
        Fill(big, state);
        WriteFile(folder / "big.bin", big);
    }
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kPages; ++i) {
        // 1 to 8 KiB, in a few shapes of page
        bytes.resize(static_cast<size_t>(1024 + (i * 2654435761u) % 7168));
        Fill(bytes, state);
        const std::string shelf = "s" + std::to_string(i % 20);
        fs::create_directories(folder / "pages" / shelf);
        WriteFile(folder / "pages" / shelf / ("page" + std::to_string(i) + ".html"), bytes);
    }
}

// The size of the small file number i.
size_t SmallSize(int i) { return static_cast<size_t>(1 + (static_cast<unsigned>(i) * 2654435761u) % 1000); }

// Folders of 1,000 files of 1 to 1,000 bytes each, Count files in all.
void MakeSmallFolder(const fs::path &folder, int Count)
{
    uint64_t state = 0x2545F4914F6CDD1Dull;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < Count; ++i) {
        const fs::path shelf = folder / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) {
            fs::create_directories(shelf);
        }
        bytes.resize(SmallSize(i));
        Fill(bytes, state);
        WriteFile(shelf / ("f" + std::to_string(i % 1000) + ".txt"), bytes);
    }
}

// Runs a child that makes a folder: a process started from this one would count this one's peak as its
// own (a spawn shares the memory until it runs the new program).
void MakeInChild(const std::function<void()> &make)
{
    const pid_t maker = ::fork();
    if (maker == 0) {
        try {
            make();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "arcpack_create_bench: %s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int made = 0;
    if (maker < 0 || ::waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) {
        throw std::runtime_error("cannot make the folder to pack");
    }
}

pid_t Spawn(const std::vector<std::string> &args, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    }
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// Waits for every process, adds their processor time and keeps the largest peak; raises on a failure.
void Reap(std::vector<pid_t> pids, Figures &figures)
{
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid) {
            throw std::runtime_error("wait4 failed");
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("a measured process failed (status " + std::to_string(status) + ")");
        }
        figures.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        figures.peakKiB = std::max(figures.peakKiB, usage.ru_maxrss);
    }
}

Figures RunArcpack(const std::string &arcpack, const fs::path &archive, const fs::path &folder)
{
    fs::remove(archive);
    Figures f;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(
        {arcpack, "create", archive.string(), folder.string(), "--password", std::string("env:") + kPasswordVariable},
        -1, -1);
    Reap({pid}, f);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

// Durable: the output is flushed to the disk before the time stops, as arcpack's archive is.
Figures RunTarOpenssl(const fs::path &output, const fs::path &folder, bool durable = false)
{
    fs::remove(output);
    Figures f;
    const auto t0 = std::chrono::steady_clock::now();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t tar = Spawn({"tar", "-C", folder.string(), "-cf", "-", "."}, -1, pipeFds[1]);
    ::close(pipeFds[1]);
    const pid_t openssl = Spawn({"openssl", "enc", "-aes-256-cbc", "-pbkdf2", "-pass",
                                 std::string("env:") + kPasswordVariable, "-out", output.string()},
                                pipeFds[0], -1);
    ::close(pipeFds[0]);
    Reap({tar, openssl}, f);
    if (durable) {
        const int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            throw std::runtime_error("cannot flush " + output.string());
        }
        ::close(fd);
    }
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

// One arcpack command on an archive, its output discarded; its wall time.
double RunOn(const std::string &arcpack, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{arcpack};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--password", std::string("env:") + kPasswordVariable});
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Figures f;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(argv, -1, null);
    ::close(null);
    Reap({pid}, f);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The small files' rounds: create at 1,000 and at Count files against durable tar | openssl, then list,
// extract one and delete one on each archive.
void SmallFiles(const std::string &arcpack, const fs::path &work, int Count, int rounds)
{
    struct Size {
        int files;
        fs::path folder;
        std::vector<double> arc, tar, list, extract, remove;
    };
    std::vector<Size> sizes{{1000, work / "small-1000", {}, {}, {}, {}, {}},
                            {Count, work / ("small-" + std::to_string(Count)), {}, {}, {}, {}, {}}};
    for (const Size &size : sizes) {
        MakeInChild([&] { MakeSmallFolder(size.folder, size.files); });
    }
    std::printf("small files: 1 to 1,000 bytes, 1,000 to a folder, %d and %d files in %s\n", sizes[0].files,
                sizes[1].files, work.c_str());
    const fs::path archive = work / "small.arc";
    const fs::path encrypted = work / "small.tar.enc";
    for (Size &size : sizes) {
        RunArcpack(arcpack, archive, size.folder); // warms the page cache, not counted
        RunTarOpenssl(encrypted, size.folder, true);
        for (int r = 0; r < rounds; ++r) {
            Figures a, t;
            if (r % 2 == 0) {
                a = RunArcpack(arcpack, archive, size.folder);
                t = RunTarOpenssl(encrypted, size.folder, true);
            } else {
                t = RunTarOpenssl(encrypted, size.folder, true);
                a = RunArcpack(arcpack, archive, size.folder);
            }
            size.arc.push_back(a.wall);
            size.tar.push_back(t.wall);
            size.list.push_back(RunOn(arcpack, {"list", archive.string()}));
            size.extract.push_back(RunOn(arcpack, {"extract", archive.string(), "d0/f500.txt", "-"}));
            size.remove.push_back(RunOn(arcpack, {"delete", archive.string(), "d0/f500.txt"}));
            std::printf("%d files, round %d: arcpack create %.3f s, tar | openssl enc (durable) %.3f s, list %.3f s, "
                        "extract one %.3f s, delete one %.3f s\n",
                        size.files, r + 1, a.wall, t.wall, size.list.back(), size.extract.back(), size.remove.back());
            std::fflush(stdout);
        }
        long long content = 0;
        for (int i = 0; i < size.files; ++i) {
            content += static_cast<long long>(SmallSize(i));
        }
        std::printf("%d files: archive %lld bytes for %lld bytes of files (%.1f times)\n", size.files,
                    static_cast<long long>(fs::file_size(archive)), content,
                    static_cast<double>(fs::file_size(archive)) / static_cast<double>(content));
    }
    const Size &few = sizes[0];
    const Size &many = sizes[1];
    const double scale = static_cast<double>(few.files) / many.files;
    std::printf("ratio arcpack create / tar|openssl enc (durable), %d files: %.3f\n", few.files,
                Median(few.arc) / Median(few.tar));
    std::printf("ratio arcpack create / tar|openssl enc (durable), %d files: %.3f\n", many.files,
                Median(many.arc) / Median(many.tar));
    std::printf("cost per file of arcpack create at %d files / at %d files: %.3f (1 is flat)\n", many.files, few.files,
                Median(many.arc) * scale / Median(few.arc));
    std::printf("cost per file of tar | openssl at %d files / at %d files: %.3f\n", many.files, few.files,
                Median(many.tar) * scale / Median(few.tar));
    std::printf("ratio at %d files / at %d files: list %.3f (per file %.3f), extract one %.3f, delete one %.3f\n",
                many.files, few.files, Median(many.list) / Median(few.list),
                Median(many.list) * scale / Median(few.list), Median(many.extract) / Median(few.extract),
                Median(many.remove) / Median(few.remove));
}

std::string ArcpackPath(const char *self)
{
    if (const char *given = std::getenv("ARCPACK")) {
        return given;
    }
    std::error_code ec;
    const fs::path here = fs::canonical("/proc/self/exe", ec);
    const fs::path beside =
        (ec ? fs::path(self) : here).parent_path().parent_path().parent_path() / "tools" / "arcpack";
    return beside.string();
}

} // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    const bool small = argc > 2 && std::string(argv[1]) == "--small";
    const int smallCount = small ? std::max(1000, std::atoi(argv[2])) : 0;
    const int roundsAt = small ? 3 : 1;
    const int rounds = argc > roundsAt ? std::max(1, std::atoi(argv[roundsAt])) : (small ? 3 : 5);
    const std::string arcpack = ArcpackPath(argv[0]);
    if (::access(arcpack.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "arcpack_create_bench: no arcpack at %s (set ARCPACK)\n", arcpack.c_str());
        return 2;
    }
    ::setenv(kPasswordVariable, "bench password", 1);
    const char *base = std::getenv("ARCPACK_CREATE_BENCH_DIR");
    const fs::path parent = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    std::string pattern = (parent / "arcpack-create-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path work = pattern;
    int status = 0;
    try {
        if (small) {
            std::printf("arcpack: %s\n", arcpack.c_str());
            SmallFiles(arcpack, work, smallCount, rounds);
            std::error_code gone;
            fs::remove_all(work, gone);
            return 0;
        }
        const fs::path folder = work / "folder";
        MakeInChild([&] { MakeFolder(folder); });
        const fs::path archive = work / "out.arc";
        const fs::path encrypted = work / "out.tar.enc";
        std::printf("folder: one file of %lld MiB and %d pages of 1-8 KiB in %s\n",
                    static_cast<long long>(kBigFile >> 20), kPages, work.c_str());
        std::printf("arcpack: %s\n", arcpack.c_str());
        // One of each first, not counted: the folder comes into the page cache for both.
        RunArcpack(arcpack, archive, folder);
        RunTarOpenssl(encrypted, folder);
        std::vector<double> arcWall, tarWall, arcCpu, tarCpu, ratios;
        long arcPeak = 0;
        long tarPeak = 0;
        for (int r = 0; r < rounds; ++r) {
            // The order turns each round, so neither side always follows the other's writes.
            Figures a, t;
            if (r % 2 == 0) {
                a = RunArcpack(arcpack, archive, folder);
                t = RunTarOpenssl(encrypted, folder);
            } else {
                t = RunTarOpenssl(encrypted, folder);
                a = RunArcpack(arcpack, archive, folder);
            }
            std::printf("round %d: arcpack create %.3f s (cpu %.3f s), tar | openssl enc %.3f s (cpu %.3f s)\n", r + 1,
                        a.wall, a.cpu, t.wall, t.cpu);
            std::fflush(stdout);
            arcWall.push_back(a.wall);
            tarWall.push_back(t.wall);
            arcCpu.push_back(a.cpu);
            tarCpu.push_back(t.cpu);
            ratios.push_back(a.wall / t.wall);
            arcPeak = std::max(arcPeak, a.peakKiB);
            tarPeak = std::max(tarPeak, t.peakKiB);
        }
        std::printf("median of %d rounds: arcpack create %.3f s, tar | openssl enc %.3f s\n", rounds, Median(arcWall),
                    Median(tarWall));
        std::printf("peak memory: arcpack %ld KiB, tar | openssl %ld KiB (largest process)\n", arcPeak, tarPeak);
        std::printf("ratio arcpack create / tar|openssl enc, wall time: %.3f (median of the rounds' ratios)\n",
                    Median(ratios));
        std::printf("ratio arcpack create / tar|openssl enc, processor time: %.3f\n", Median(arcCpu) / Median(tarCpu));
        std::printf("ratio arcpack create / tar|openssl enc, peak memory: %.3f\n",
                    static_cast<double>(arcPeak) / static_cast<double>(std::max(1L, tarPeak)));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "arcpack_create_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
