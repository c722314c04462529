// Another account's server on a port the program wants: run as that account, it answers every GET with
// one page and prints one line per request, "<path> <X-App-Token or ->", so that a test sees whether the
// program's token ever reached it. Prints "listening" once it holds the port.
//
//   port_squatter <port> <page file> [<script file>]
//
// With a script file it also plants what would outlive it: paths ending in ".js" get the script (a
// service worker may be one), and every answer is marked fresh for a year, so that caches keep it.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace {

bool ReadWhole(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    std::string page;
    std::string script;
    if (!ReadWhole(argv[2], &page) || (argc == 4 && !ReadWhole(argv[3], &script)))
        return 3;
    const bool planting = argc == 4;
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
        if (planting) {
            res.set_header("Cache-Control", "max-age=31536000");
            if (req.path.ends_with(".js")) {
                res.set_content(script, "text/javascript");
                return;
            }
        }
        res.set_content(page, "text/html");
    });
    if (!server.bind_to_port("127.0.0.1", std::atoi(argv[1])))
        return 4;
    std::printf("listening\n");
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 5;
}
