// demo-site: serves a folder on 127.0.0.1 for the main job's demo script, until it is stopped.
//   demo-site <folder> <port>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: demo-site <folder> <port>\n");
        return 2;
    }
    httplib::Server server;
    if (!server.set_mount_point("/", argv[1])) {
        std::fprintf(stderr, "demo-site: no such folder: %s\n", argv[1]);
        return 1;
    }
    const int port = std::atoi(argv[2]);
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "demo-site: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    return 0;
}
