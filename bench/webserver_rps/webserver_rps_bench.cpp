// Requests per second of the local server for a 4 KiB and a 1 MiB file at 16 kept-alive connections:
// answered from a real data archive (lookup and export under the archive lock) and, in the same run,
// by the same server handing out the same bytes from memory. Prints both figures and their ratio.
//
//   webserver_rps_bench [seconds per measurement, default 3]
#include "archive/arc_file_stream.h"
#include "archive/arc_page_file.h"
#include "archive/archive_file_system.h"
#include "archive/host_codepage.h"
#include "webserver/archive_request.h"
#include "webserver/local_http_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kConnections = 16;
constexpr const char *kToken = "00112233445566778899AABBCCDDEEFF";
const std::u16string kPassword = u"-6148914691236517206";

struct TFile {
    std::string name;  // request path
    std::string bytes;
};

std::string Bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

void BuildArchive(const std::u16string &file, const std::vector<TFile> &files)
{
    TArchiveFileSystem arc(file, kArcModeCreate, false, kPassword, {}, {}, arcNone, 4096, 8, -1);
    for (const auto &f : files) {
        std::string path = f.name;
        for (char &c : path)
            c = c == '/' ? '\\' : c;
        const std::u16string name = AnsiToWide(path);
        arc.ForceDirectories(name.substr(0, name.find_last_of(u'\\')));
        TArcFileStream stream(&arc, name, kArcModeCreate, {}, {}, {}, arcNone);
        stream.WriteBuffer(f.bytes.data(), static_cast<int64_t>(f.bytes.size()));
    }
}

// Requests per second over `seconds`, every answer checked for its length.
double Measure(int port, const TFile &file, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(30);
            const httplib::Headers headers = {{"X-App-Token", kToken}};
            while (!stop.load(std::memory_order_relaxed)) {
                auto result = client.Get(file.name.c_str(), headers);
                if (!result || result->status != 200 || result->body.size() != file.bytes.size())
                    ++wrong;
                else
                    ++done;
            }
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (wrong.load() != 0)
        std::fprintf(stderr, "%ld answers were wrong\n", wrong.load());
    return static_cast<double>(done.load()) / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::vector<TFile> files = {{"/bench/page-4k.html", Bytes(4096)}, {"/bench/blob-1m.bin", Bytes(1 << 20)}};

    const auto folder = std::filesystem::temp_directory_path() / ("quorvel-web-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::u16string archiveFile = AnsiToWide((folder / "data.arc").string());
    BuildArchive(archiveFile, files);
    TArchiveFileSystem archive(archiveFile, 0, true, kPassword, {}, {}, arcNone, 4096, 8, -1);
    std::mutex archiveLock;

    TLocalHttpServer fromArchive;
    fromArchive.SetPort(0);
    const TArchiveServeState state{kToken, &archiveLock, &archive};
    fromArchive.OnCommandGet = [state](const THttpRequestInfo &request, THttpResponseInfo &answer) {
        IdHTTPServer1CommandGet(state, request, answer);
    };

    // The same work without the archive: token check, a fresh memory stream per answer, content type.
    std::map<std::string, std::string> memory;
    for (const auto &f : files)
        memory[f.name] = f.bytes;
    TLocalHttpServer fromMemory;
    fromMemory.SetPort(0);
    fromMemory.OnCommandGet = [&memory](const THttpRequestInfo &request, THttpResponseInfo &answer) {
        if (!AppTokenMatches(request.HeaderValue("X-App-Token"), kToken)) {
            answer.ResponseNo = 403;
            answer.ContentText = "Forbidden";
            return;
        }
        const auto found = memory.find(request.Document);
        if (found == memory.end()) {
            answer.ResponseNo = 404;
            return;
        }
        auto stream = std::make_unique<TMemoryStream>();
        stream->WriteBuffer(found->second.data(), static_cast<int64_t>(found->second.size()));
        stream->SetPosition(0);
        answer.ContentType = ContentTypeForPath(ServedArchivePath(request.Document));
        answer.CharSet = "utf-8";
        answer.ContentStream = std::move(stream);
    };

    if (!fromArchive.Activate() || !fromMemory.Activate()) {
        std::fprintf(stderr, "cannot bind a loopback port\n");
        return 1;
    }

    std::printf("%d connections, %.1f s per measurement\n", kConnections, seconds);
    std::printf("%-8s %14s %14s %8s\n", "file", "archive req/s", "memory req/s", "ratio");
    for (const auto &f : files) {
        Measure(fromArchive.Port(), f, seconds / 4); // warm-up
        const double arc = Measure(fromArchive.Port(), f, seconds);
        const double mem = Measure(fromMemory.Port(), f, seconds);
        std::printf("%-8s %14.0f %14.0f %8.3f\n", f.bytes.size() == 4096 ? "4 KiB" : "1 MiB", arc, mem, arc / mem);
    }

    fromArchive.Deactivate();
    fromMemory.Deactivate();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
