// Another account's server on a port the program wants: run as that account, it answers every GET with
// one page and prints one line per request, "<path> <X-App-Token or ->", so that a test sees whether the
// program's token ever reached it. Prints "listening" once it holds the port. Further arguments serve
// files of their own at their paths (a name ending in ".js" as a script, any other as a page); with
// --cache every answer is marked fresh for a year, so that caches keep what it planted.
//
//   port_squatter <port> <page file> [--cache] [<path>=<file> ...]
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/prctl.h>

namespace {

bool ReadFile(const char *path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

} // namespace

int main(int argc, char **argv)
{
    // It runs as another account, started through setpriv, and the change of account took away the death
    // signal its test asked for: ask again, so that it ends with the test however the test ends. A test
    // already gone by now left it to the launcher that ran the test (tests/support/own_home), which ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc < 3)
        return 2;
    std::string page;
    if (!ReadFile(argv[2], page))
        return 3;
    std::map<std::string, std::string> files;
    const bool cache = argc > 3 && std::string(argv[3]) == "--cache";
    for (int i = cache ? 4 : 3; i < argc; ++i) {
        const std::string pair = argv[i];
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || !ReadFile(pair.c_str() + eq + 1, files[pair.substr(0, eq)]))
            return 2;
    }
    std::mutex out;
    httplib::Server server;
    // SO_REUSEADDR rather than the library's SO_REUSEPORT: the connections it leaves in TIME_WAIT when it is
    // ended then keep no later program (which binds with SO_REUSEADDR) off the port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.Get(".*", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard lock(out);
            const std::string token = req.has_header("X-App-Token") ? req.get_header_value("X-App-Token") : "-";
            std::printf("%s %s\n", req.path.c_str(), token.c_str());
            std::fflush(stdout);
        }
        if (cache)
            res.set_header("Cache-Control", "max-age=31536000");
        const auto file = files.find(req.path);
        if (file == files.end()) {
            res.set_content(page, "text/html");
            return;
        }
        const bool script = req.path.size() >= 3 && req.path.compare(req.path.size() - 3, 3, ".js") == 0;
        res.set_content(file->second, script ? "text/javascript" : "text/html");
    });
    if (!server.bind_to_port("127.0.0.1", std::atoi(argv[1])))
        return 4;
    std::printf("listening\n");
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 5;
}
