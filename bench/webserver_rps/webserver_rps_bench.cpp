// The local server against nginx, in one run on one machine. Three servers answer the same 4 KiB and
// 1 MiB files at 16 and 64 kept-alive connections, loaded by wrk: the local server from a real data
// archive (token check, lookup, deciphered export), the same server handing out the same bytes from
// memory, and nginx serving them from disk. Every server's answers are checked byte for byte first.
// Then the server's resident size over the whole load, and the latency of one token holder's request
// while hostile clients hold on (200 slow heads, 8 × 64 MB headers, a 200 MB chunked body) against the
// same request on the idle server. Ratios against nginx come last.
//
// The machine is shared, and its load moves from one second to the next: one measurement per server and
// row, always in the same order, swung a row's ratio by a third from run to run. So every row is measured
// in several rounds, the servers of a row back to back in an order that turns each round (none always
// goes first), and each figure is the median over the rounds; each ratio is the median of the rounds'
// ratios, a server against nginx measured moments apart.
//
//   webserver_rps_bench [seconds per measurement, default 3] [rounds, default 5]
// Needs wrk and nginx (bench/webserver_rps/run installs both).
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/arc_file_stream.h"
#include "bench/median.h"
#include "beside/standard_descriptors.h"
#include "webserver/archive_request.h"
#include "webserver/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kToken = "00112233445566778899AABBCCDDEEFF";
const std::u16string kPassword = u"-6148914691236517206";

struct File {
    std::string label;
    std::string name; // request path
    std::string bytes;
};

struct Load {
    double requestsPerSecond = 0;
    double p99Millis = 0;
    bool clean = true; // every answer 2xx, no socket errors
};

std::string Bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

void BuildArchive(const std::u16string &file, const std::vector<File> &files)
{
    TArchiveFileSystem arc(file, kArcModeCreate, false, kPassword, {}, {}, arcNone, 4096, 8, -1);
    for (const auto &f : files) {
        std::string path = f.name;
        std::replace(path.begin(), path.end(), '/', '\\');
        const std::u16string name = Utf8ToUtf16(path);
        arc.ForceDirectories(name.substr(0, name.find_last_of(u'\\')));
        TArcFileStream stream(&arc, name, kArcModeCreate, {}, {}, {}, arcNone);
        stream.WriteBuffer(f.bytes.data(), static_cast<int64_t>(f.bytes.size()));
    }
}

// One GET over a fresh connection; the body, or empty on any failure.
// A TCP connection to 127.0.0.1:`port`; -1 when it cannot be made.
int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string FetchBody(int port, const std::string &path)
{
    const int fd = ConnectLoopback(port);
    std::string received;
    if (fd >= 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[65536];
            for (ssize_t got; (got = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;)
                received.append(chunk, static_cast<size_t>(got));
        }
        ::close(fd);
    }
    const size_t end = received.find("\r\n\r\n");
    if (received.compare(0, 12, "HTTP/1.1 200") != 0 || end == std::string::npos)
        return {};
    return received.substr(end + 4);
}

double Millis(const std::string &text)
{
    const double value = std::atof(text.c_str());
    if (text.find("us") != std::string::npos)
        return value / 1000;
    if (text.find("ms") != std::string::npos)
        return value;
    return value * 1000; // "s"
}

Load RunWrk(int port, const std::string &path, int connections, double seconds)
{
    const int threads = std::min(connections, 4);
    const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
        " -d" + std::to_string(static_cast<int>(seconds)) + "s -H 'X-App-Token: " + kToken +
        "' http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    Load load;
    FILE *out = ::popen(command.c_str(), "r");
    if (out == nullptr)
        return {0, 0, false};
    char line[512];
    while (std::fgets(line, sizeof(line), out) != nullptr) {
        const std::string text(line);
        if (text.find("Requests/sec:") != std::string::npos)
            load.requestsPerSecond = std::atof(text.substr(text.find(':') + 1).c_str());
        else if (text.find("99%") != std::string::npos && text.find('%') < 10)
            load.p99Millis = Millis(text.substr(text.find('%') + 1));
        else if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
            load.clean = false;
    }
    load.clean = ::pclose(out) == 0 && load.clean && load.requestsPerSecond > 0;
    return load;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// nginx serving `root` on a free port, in the foreground as a child; stopped by the destructor.
class Nginx
{
public:
    Nginx(const std::filesystem::path &folder, const std::filesystem::path &root)
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t size = sizeof(address);
        ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        ::close(probe);
        std::ofstream conf(folder / "nginx.conf");
        conf << "worker_processes auto;\n"
             << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (folder / "nginx.pid").string() << ";\n"
             << "error_log " << (folder / "nginx-error.log").string() << ";\n"
             << "events { worker_connections 1024; }\n"
             << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
             << "  client_body_temp_path " << folder.string() << "; proxy_temp_path " << folder.string() << ";\n"
             << "  fastcgi_temp_path " << folder.string() << "; uwsgi_temp_path " << folder.string() << ";\n"
             << "  scgi_temp_path " << folder.string() << ";\n"
             << "  server { listen 127.0.0.1:" << port_ << "; root " << root.string() << "; } }\n";
        conf.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string confPath = (folder / "nginx.conf").string();
            ::execl("/usr/sbin/nginx", "nginx", "-p", folder.c_str(), "-c", confPath.c_str(), "-g", "daemon off;",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~Nginx()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The token holder's request, timed over `count` tries; the median in milliseconds.
double MedianRequestMillis(int port, const std::string &path, const std::string &want, int count)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool right = FetchBody(port, path) == want;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!right)
            std::printf("  a token holder's answer was wrong\n");
    }
    return Median(times);
}

// The token holder's request sent right after a burst: `connections` connections of a token holder that
// each ask for `big` and never read; the median in milliseconds over `rounds` bursts.
double MedianAfterBurstMillis(int port, const File &page, const std::string &big, int connections, int rounds)
{
    std::vector<double> times;
    const std::string request =
        "GET " + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + std::string(kToken) + "\r\n\r\n";
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> burst;
        for (int i = 0; i < connections; ++i) {
            const int fd = ConnectLoopback(port);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            burst.push_back(fd);
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (FetchBody(port, page.name) != page.bytes)
            std::printf("  a token holder's answer was wrong\n");
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        for (const int fd : burst)
            ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the burst's answers are made and dropped
    }
    return Median(times);
}

// Holds hostile clients on `port` until Stop(): slow heads, huge headers, an endless chunked body.
class HostileClients
{
public:
    explicit HostileClients(int port)
    {
        auto open = [port] { return ConnectLoopback(port); };
        auto flood = [this, open](std::string head, std::string chunk, int count) {
            const int fd = open();
            bool alive = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            for (int i = 0; alive && i < count && !stop_; ++i)
                alive = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
            ::close(fd);
        };
        for (int i = 0; i < 200; ++i) {
            slow_.push_back(open());
            ::send(slow_.back(), "GET / HTTP/1.1\r\nX-Slow: 1\r\n", 27, MSG_NOSIGNAL);
        }
        for (int i = 0; i < 8; ++i)
            threads_.emplace_back(flood, "GET / HTTP/1.1\r\nX-Huge: ", std::string(1 << 20, 'h'), 64);
        threads_.emplace_back(flood, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                              "100000\r\n" + std::string(1 << 20, 'b') + "\r\n", 200);
        threads_.emplace_back([this] {
            // The slow heads go on, a line every second.
            while (!stop_) {
                for (const int fd : slow_)
                    ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 10 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~HostileClients()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
        for (const int fd : slow_)
            ::close(fd);
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<int> slow_;
    std::vector<std::thread> threads_;
};

} // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 3.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::vector<File> files = {{"4 KiB", "/bench/page-4k.html", Bytes(4096)},
                                     {"1 MiB", "/bench/blob-1m.bin", Bytes(1 << 20)}};
    const int connectionCounts[] = {16, 64};

    const auto folder = std::filesystem::temp_directory_path() / ("quorvel-web-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "www" / "bench");
    for (const auto &f : files)
        std::ofstream(folder / "www" / f.name.substr(1), std::ios::binary) << f.bytes;
    const std::u16string archiveFile = Utf8ToUtf16((folder / "data.arc").string());
    BuildArchive(archiveFile, files);
    TArchiveFileSystem archive(archiveFile, 0, true, kPassword, {}, {}, arcNone, 4096, 8, -1);
    std::mutex archiveLock;

    LocalHttpServer fromArchive;
    fromArchive.SetPort(0);
    const ArchiveServeState state{kToken, &archiveLock, &archive};
    fromArchive.OnCommandGet = [state](const HttpRequestInfo &request, HttpResponseInfo &answer) {
        IdHTTPServer1CommandGet(state, request, answer);
    };
    // The same work without the archive: token check, a fresh memory stream per answer, content type.
    std::map<std::string, std::string> memory;
    for (const auto &f : files)
        memory[f.name] = f.bytes;
    LocalHttpServer fromMemory;
    fromMemory.SetPort(0);
    fromMemory.OnCommandGet = [&memory](const HttpRequestInfo &request, HttpResponseInfo &answer) {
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
    Nginx nginx(folder, folder / "www");

    struct Server {
        const char *label;
        int port;
    };
    const Server servers[] = {{"archive", fromArchive.Port()}, {"memory", fromMemory.Port()}, {"nginx", nginx.Port()}};
    bool exact = true;
    for (const auto &server : servers) {
        for (const auto &f : files) {
            bool ready = false;
            for (int i = 0; i < 200 && !ready; ++i) { // nginx takes a moment to listen
                ready = FetchBody(server.port, f.name) == f.bytes;
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (!ready) {
                std::printf("%s answers %s wrongly\n", server.label, f.name.c_str());
                exact = false;
            }
        }
    }
    if (!exact)
        return 1;

    std::printf("%.0f s per measurement, %d rounds, wrk with kept-alive connections, %u cores\n\n", seconds, rounds,
                std::thread::hardware_concurrency());
    // Warm every server and allocator up first: the resident size must stay flat from there on.
    for (const auto &f : files) {
        for (const int connections : connectionCounts) {
            for (const auto &server : servers)
                RunWrk(server.port, f.name, connections, 1);
        }
    }
    const long residentBefore = ResidentKiB();
    const size_t serverCount = std::size(servers);
    // Per row ("4 KiB16") and server: each round's load.
    std::map<std::string, std::vector<Load>> loads;
    for (int round = 0; round < rounds; ++round) {
        for (const auto &f : files) {
            for (const int connections : connectionCounts) {
                const std::string row = f.label + std::to_string(connections);
                for (size_t i = 0; i < serverCount; ++i) {
                    const Server &server = servers[(i + static_cast<size_t>(round)) % serverCount];
                    const Load load = RunWrk(server.port, f.name, connections, seconds);
                    loads[row + server.label].push_back(load);
                    if (!load.clean)
                        std::printf("round %d: %s %d %s had errors or non-2xx answers\n", round + 1, f.label.c_str(),
                                    connections, server.label);
                }
            }
        }
    }
    // Each round's `field` of `server` over nginx's in that round, or the figure itself when `over` is false.
    auto perRound = [&](const std::string &row, const char *server, double Load::*field, bool over) {
        std::vector<double> values;
        const auto &mine = loads[row + server];
        const auto &base = loads[row + "nginx"];
        for (size_t i = 0; i < mine.size(); ++i)
            values.push_back(over ? mine[i].*field / base[i].*field : mine[i].*field);
        return values;
    };
    std::printf("%-6s %5s  %-8s %12s %10s   (medians over the rounds)\n", "file", "conns", "server", "req/s", "p99 ms");
    for (const auto &f : files) {
        for (const int connections : connectionCounts) {
            const std::string row = f.label + std::to_string(connections);
            for (const auto &server : servers) {
                bool clean = true;
                for (const Load &load : loads[row + server.label])
                    clean = clean && load.clean;
                std::printf("%-6s %5d  %-8s %12.0f %10.2f%s\n", f.label.c_str(), connections, server.label,
                            Median(perRound(row, server.label, &Load::requestsPerSecond, false)),
                            Median(perRound(row, server.label, &Load::p99Millis, false)),
                            clean ? "" : "  (errors or non-2xx answers)");
            }
        }
    }
    const long residentAfter = ResidentKiB();

    // The token holder, idle and beside hostile clients.
    const File &page = files[0];
    const double idle = MedianRequestMillis(fromArchive.Port(), page.name, page.bytes, 200);
    const long residentIdle = ResidentKiB();
    double besieged = 0;
    long residentBesieged = 0;
    {
        HostileClients hostile(fromArchive.Port());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        besieged = MedianRequestMillis(fromArchive.Port(), page.name, page.bytes, 200);
        residentBesieged = ResidentKiB();
    }

    // The token holder right after another of its own connections asked for 300 large answers it never reads.
    const double afterBurst = MedianAfterBurstMillis(fromArchive.Port(), page, files[1].name, 300, 5);

    std::printf("\nresident size of this process (servers included) over the measured load, after warm-up: "
                "%ld -> %ld KiB (%+.1f%%)\n",
                residentBefore, residentAfter, 100.0 * (residentAfter - residentBefore) / residentBefore);
    std::printf("token holder's 4 KiB request: idle %.3f ms, beside hostile clients %.3f ms (ratio %.2f); "
                "resident %+ld KiB\n",
                idle, besieged, besieged / idle, residentBesieged - residentIdle);
    std::printf("token holder's 4 KiB request right after 300 requests for 1 MiB that are never read: %.3f ms "
                "(ratio to idle %.2f)\n",
                afterBurst, afterBurst / idle);
    std::printf("\nratios, archive vs nginx, each round's then their median (req/s: higher is better, p99: lower is "
                "better)\n");
    for (const auto &f : files) {
        for (const int connections : connectionCounts) {
            const std::string row = f.label + std::to_string(connections);
            const auto rps = perRound(row, "archive", &Load::requestsPerSecond, true);
            const auto p99 = perRound(row, "archive", &Load::p99Millis, true);
            std::printf("%-6s %3d conns, rounds: req/s", f.label.c_str(), connections);
            for (const double r : rps)
                std::printf(" %.2f", r);
            std::printf("  p99");
            for (const double r : p99)
                std::printf(" %.2f", r);
            std::printf("\n");
        }
    }
    for (const auto &f : files) {
        for (const int connections : connectionCounts) {
            const std::string row = f.label + std::to_string(connections);
            std::printf("%-6s %3d conns: archive/nginx req/s %.2f  p99 %.2f   (memory/nginx req/s %.2f)\n",
                        f.label.c_str(), connections, Median(perRound(row, "archive", &Load::requestsPerSecond, true)),
                        Median(perRound(row, "archive", &Load::p99Millis, true)),
                        Median(perRound(row, "memory", &Load::requestsPerSecond, true)));
        }
    }

    fromArchive.Deactivate();
    fromMemory.Deactivate();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
