// `arcpack create` against `tar c | openssl enc -aes-256-cbc` on the same folder (a 256 MiB file and 2,000
// small pages of a few KiB), whole processes timed in turn, each writing a new file beside the other in the
// same temporary folder. Medians of the rounds, their ratio, and the peak memory of each side.
//   arcpack_create_bench [rounds, default 5]
// ARCPACK_CREATE_BENCH_DIR=<folder> puts the work folder there instead of the system's temporary folder.

#include "bench/median.h"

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

Figures RunTarOpenssl(const fs::path &output, const fs::path &folder)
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
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
        const fs::path folder = work / "folder";
        // Made by a child of its own: a process started from this one would count this one's peak as its
        // own (a spawn shares the memory until it runs the new program).
        const pid_t maker = ::fork();
        if (maker == 0) {
            try {
                MakeFolder(folder);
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
