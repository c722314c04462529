// DevTools round trips (Browser.getVersion, Runtime.evaluate) against one browser that offers both
// transports: the pipe that the program drives its browser through, our WebSocket client on a port
// (the program's transport before the pipe), and Node's `ws` package on the same port. The same two
// round trips also go through the program's own waits over both transports: CDP_SendAndWait (reader
// thread, posted message, pumped wait) and EvalJS (reply handed over by the reader). One Node process
// serves the whole measurement, each sample the same request as the one it is set against, in a block of
// its own in each round between our raw round trips and the program's waits. The measurement runs in
// rounds, each with a fresh browser; prints each row's medians over the rounds, each round's pipe /
// WebSocket, then the medians of the rounds' ratios: pipe / WebSocket on every row and the program's own
// paths over its pipe against Node.
//
//   cdp_roundtrip_bench [N] [chromium path]      (N >= 2000, default 3000)
//
// The baseline needs `ws` installed under the build folder: cmake --build <dir> --target cdp_bench_node_ws
#include "bench/median.h"
#include "bench/window_stand_in.h"
#include "beside/standard_descriptors.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_endpoint.h"
#include "cdp/devtools_names.h"
#include "cdp/ws_transport.h"
#include "platform/child_process.h"
#include "platform/json_reader.h"
#include "platform/window_messages.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Samples = std::vector<double>; // microseconds

namespace {

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Sends and waits for the reply with that id, parsing every message as the program's reader does.
bool RoundTrip(TDevToolsConnection &conn, const QString &message, int id, QString *reply = nullptr)
{
    WS_Send(conn, message);
    for (;;) {
        const QString text = WS_Recv(conn);
        if (text.isEmpty())
            return false;
        JsonDocument doc;
        if (doc.Parse(text) && JsonGetInt(doc.RootObject(), "id") == id) {
            if (reply)
                *reply = text;
            return true;
        }
    }
}

struct OurRun {
    Samples version, evaluate;
};

struct NodeRun {
    Samples version, evaluate;
    Samples evaljs; // the request EvalJS sends
};

// Node's ws client (baseline_ws_client.js), one process for the whole measurement, driven a step at a
// time over a socket pair so that its round trips fall between ours.
class NodeBaseline
{
public:
    NodeBaseline() = default;
    NodeBaseline(const NodeBaseline &) = delete;
    NodeBaseline &operator=(const NodeBaseline &) = delete;
    ~NodeBaseline()
    {
        if (fd_ >= 0) {
            Ask("quit");
            ::close(fd_);
        }
        if (node_ && !node_->WaitForExit(10s))
            ::kill(node_->pid(), SIGKILL);
    }

    bool Start()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        int error = 0;
        const std::string script = std::string(QUORVEL_BENCH_SOURCE_DIR) + "/baseline_ws_client.js";
        node_ = ChildProcess::Spawn({"node", script}, &error, {}, {pair[1]});
        ::close(pair[1]);
        fd_ = pair[0];
        if (!node_)
            std::fprintf(stderr, "the baseline client cannot start: %s\n", std::strerror(error));
        return node_ != nullptr;
    }

    // Sends one step and returns its answer line; empty when the client failed.
    std::string Ask(const std::string &step)
    {
        const std::string line = step + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return {};
        for (;;) {
            const size_t end = rx_.find('\n');
            if (end != std::string::npos) {
                std::string answer = rx_.substr(0, end);
                rx_.erase(0, end + 1);
                return answer;
            }
            char chunk[256];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return {};
            rx_.append(chunk, static_cast<size_t>(got));
        }
    }

    // One timed round trip of `kind` ("version", "evaluate", "evaljs"), kept in `out` unless null.
    bool Sample(const char *kind, Samples *out)
    {
        const std::string answer = Ask(kind);
        if (answer.empty())
            return false;
        if (out)
            out->push_back(std::strtod(answer.c_str(), nullptr));
        return true;
    }

private:
    std::shared_ptr<ChildProcess> node_;
    int fd_ = -1;
    std::string rx_;
};

// A page session of its own on one connection, for the raw round trips.
struct RawSide {
    TDevToolsConnection *conn;
    OurRun *out;
    QString target, session;
};

bool OpenPage(RawSide &side, int *id)
{
    QString reply;
    ++*id;
    if (!RoundTrip(*side.conn,
                   QString(R"({"id":%1,"method":"Target.createTarget","params":{"url":"about:blank"}})").arg(*id), *id,
                   &reply))
        return false;
    JsonDocument doc;
    doc.Parse(reply);
    side.target = JsonGetString(JsonGetObject(doc.RootObject(), "result"), "targetId");
    ++*id;
    if (!RoundTrip(*side.conn,
                   QString(R"({"id":%1,"method":"Target.attachToTarget","params":{"targetId":"%2","flatten":true}})")
                       .arg(*id)
                       .arg(side.target),
                   *id, &reply))
        return false;
    doc.Parse(reply);
    side.session = JsonGetString(JsonGetObject(doc.RootObject(), "result"), "sessionId");
    return !side.session.isEmpty();
}

// Raw round trips over every side in turn, one at a time, so that each sees the same moments of the
// browser and the machine.
bool RunOurs(std::vector<RawSide> sides, int n, int warm)
{
    int id = 0;
    for (RawSide &side : sides)
        if (!OpenPage(side, &id))
            return false;
    auto timed = [&](int count, bool evaluate, bool keep) {
        for (int i = 0; i < count; ++i) {
            // Each side goes first in turn: the one that follows another's round trip finds the
            // browser's threads just woken.
            for (size_t k = 0; k < sides.size(); ++k) {
                RawSide &side = sides[(k + static_cast<size_t>(i)) % sides.size()];
                ++id;
                const QString msg = evaluate
                    ? QString(
                          R"({"id":%1,"sessionId":"%2","method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":true}})")
                          .arg(id)
                          .arg(side.session)
                    : QString(R"({"id":%1,"method":"Browser.getVersion","params":{}})").arg(id);
                const auto start = std::chrono::steady_clock::now();
                if (!RoundTrip(*side.conn, msg, id))
                    return false;
                if (keep)
                    (evaluate ? side.out->evaluate : side.out->version)
                        .push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                                       .count());
            }
        }
        return true;
    };
    const bool ok =
        timed(warm, false, false) && timed(warm, true, false) && timed(n, false, true) && timed(n, true, true);
    for (RawSide &side : sides) {
        ++id;
        RoundTrip(
            *side.conn,
            QString(R"({"id":%1,"method":"Target.closeTarget","params":{"targetId":"%2"}})").arg(id).arg(side.target),
            id);
    }
    return ok;
}

// Node's samples, in a block of their own: taken one by one between ours, Node's traffic through the
// browser's WebSocket thread and main thread kept that thread awake for our WebSocket's round trips and
// pulled the browser's threads away from our pipe's. The program never has another client between its
// round trips.
bool RunNode(NodeBaseline &node, int n, int warm, NodeRun *base)
{
    auto timed = [&](int count, const char *kind, Samples *samples) {
        for (int i = 0; i < count; ++i)
            if (!node.Sample(kind, samples))
                return false;
        return true;
    };
    return timed(warm, "version", nullptr) && timed(warm, "evaluate", nullptr) && timed(n, "version", &base->version) &&
        timed(n, "evaluate", &base->evaluate) && timed(warm, "evaljs", nullptr) && timed(n, "evaljs", &base->evaljs);
}

// CDP_SendAndWait (Browser.getVersion) and EvalJS ("1+1") on a page session with the reader running.
// Runs on `conn` as g_CDPConn; the reader's stop ends it (a pipe for good).
bool RunSession(const TDevToolsConnection &conn, int n, int warm, OurRun *out)
{
    WindowStandIn receiver;
    SetMainWindowReceiver(&receiver);
    g_CDPConn = conn;
    bool ok = false;
    QString target;
    try {
        const int createId = NextCDPCmdId();
        const QString created = CDP_SendAndReadReply(
            g_CDPConn,
            QString(R"({"id":%1,"method":"Target.createTarget","params":{"url":"about:blank"}})").arg(createId),
            createId);
        JsonDocument doc;
        doc.Parse(created);
        target = JsonGetString(JsonGetObject(doc.RootObject(), "result"), "targetId");
        StrGSession1 = AttachToTarget(g_CDPConn, target);
        StartCDPReaderThread();
        auto timed = [&](int count, bool evaluate, Samples *samples) {
            for (int i = 0; i < count; ++i) {
                const auto start = std::chrono::steady_clock::now();
                if (evaluate) {
                    if (EvalJS(g_CDPConn, StrGSession1, QStringLiteral("1+1")) != QLatin1String("2"))
                        return false;
                } else {
                    const int id = NextCDPId();
                    const QString reply = CDP_SendAndWait(
                        g_CDPConn, QString(R"({"id":%1,"method":"Browser.getVersion"})").arg(id), id, 10000);
                    if (!reply.contains(QLatin1String("\"product\"")))
                        return false;
                }
                if (samples)
                    samples->push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            return true;
        };
        ok = timed(warm, false, nullptr) && timed(warm, true, nullptr) && timed(n, false, &out->version) &&
            timed(n, true, &out->evaluate);
        const int id = NextCDPId();
        CDP_SendAndWait(
            g_CDPConn,
            QString(R"({"id":%1,"method":"Target.closeTarget","params":{"targetId":"%2"}})").arg(id).arg(target), id,
            10000);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "session run: %s\n", e.what());
        ok = false;
    }
    StopCDPReaderThread();
    WS_Close(g_CDPConn);
    StrGSession1.clear();
    SetMainWindowReceiver(nullptr);
    QCoreApplication::removePostedEvents(&receiver);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    QCoreApplication app(argc, argv); // posted messages and the pumped wait need an event loop
    const int n = argc > 1 ? std::max(2000, std::atoi(argv[1])) : 3000;
    const QString chrome = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/usr/bin/chromium");
    const int warm = 100;
    int rc = 1;
    ::setenv("NODE_PATH", QUORVEL_NODE_MODULES, 1); // for the baseline client only
    if (!std::filesystem::exists(std::string(QUORVEL_NODE_MODULES) + "/ws")) {
        std::fprintf(stderr,
                     "the baseline needs Node's ws package: cmake --build <build dir> --target cdp_bench_node_ws\n");
        return 2;
    }

    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 2;
    const std::string work = tmpl;
    // The browser gets a port beside its pipe, for the WebSocket side of the comparison only.
    const int port = FreePort();
    const std::string wrapper = work + "/chromium";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << chrome.toStdString() << "' --remote-debugging-port=" << port
                           << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);

    // Each round's samples: a round is one browser, its WebSocket and pipe samples seconds apart.
    struct Round {
        OurRun wsRaw, pipeRaw, wsSession, pipeSession;
        NodeRun node;
    };
    std::vector<Round> done;
    NodeBaseline node;
    if (!node.Start())
        return 2;
    // Several short rounds, each with a fresh browser and both transports interleaved, so that the
    // browser's drift and the machine's load hit both sides alike.
    const int rounds = 6;
    const int share = (n + rounds - 1) / rounds;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        ChromeLaunch launch{QString::fromStdString(wrapper), QString::fromStdString(work + "/profile"), 0};
        std::shared_ptr<ChildProcess> browser;
        TDevToolsConnection pipe;
        if (!LaunchChrome(launch, &browser, nullptr, pipe) || !WaitForDevToolsEndpoint(port, 30000)) {
            std::fprintf(stderr, "cannot start %s with its pipe and port %d\n", qPrintable(chrome), port);
            ok = false;
            break;
        }
        try {
            const QString url = GetWebSocketDebuggerUrl(port);
            TDevToolsConnection ws;
            WS_Connect(ws, url);
            Round r;
            // The pipe's session comes last: stopping its reader shuts the pipe, which ends the browser.
            ok = node.Ask("connect " + url.toStdString()) == "ok" &&
                RunOurs({{&ws, &r.wsRaw, {}, {}}, {&pipe, &r.pipeRaw, {}, {}}}, share, warm) &&
                RunNode(node, share, warm, &r.node) && RunSession(ws, share, warm, &r.wsSession) &&
                RunSession(pipe, share, warm, &r.pipeSession) && node.Ask("close") == "ok";
            if (ok)
                done.push_back(std::move(r));
            else
                std::fprintf(stderr, "round %d failed\n", round);
            WS_Close(ws);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "round %d: %s\n", round, e.what());
            ok = false;
        }
        // The browser ends when its pipe closes.
        WS_Close(pipe);
        if (!browser->WaitForExit(10s)) {
            ::kill(browser->pid(), SIGKILL);
            browser->WaitForExit(5s);
        }
        std::error_code ec;
        std::filesystem::remove_all(work + "/profile", ec);
    }
    if (ok) {
        size_t count = 0, nodeCount = 0;
        for (const Round &r : done) {
            count += r.pipeRaw.version.size();
            nodeCount += r.node.version.size();
        }
        std::printf("%zu rounds, each with a fresh browser; round trips per method: %zu per transport, %zu (Node ws)\n",
                    done.size(), count, nodeCount);
        const struct {
            const char *name;
            OurRun Round::*pipe;
            OurRun Round::*ws;
            Samples OurRun::*ours;
            Samples NodeRun::*node;
            bool own; // the program's own path, set against Node
        } rows[] = {
            {"Browser.getVersion", &Round::pipeRaw, &Round::wsRaw, &OurRun::version, &NodeRun::version, false},
            {"Runtime.evaluate", &Round::pipeRaw, &Round::wsRaw, &OurRun::evaluate, &NodeRun::evaluate, false},
            {"CDP_SendAndWait", &Round::pipeSession, &Round::wsSession, &OurRun::version, &NodeRun::version, true},
            {"EvalJS", &Round::pipeSession, &Round::wsSession, &OurRun::evaluate, &NodeRun::evaljs, true}};
        struct Figures {
            Samples pipe, ws, node, pipeOverWs, pipeOverNode; // one per round
        };
        std::vector<Figures> figures;
        for (const auto &row : rows) {
            Figures f;
            for (const Round &r : done) {
                const double p = Median((r.*row.pipe).*row.ours), w = Median((r.*row.ws).*row.ours),
                             b = Median(r.node.*row.node);
                f.pipe.push_back(p);
                f.ws.push_back(w);
                f.node.push_back(b);
                f.pipeOverWs.push_back(w > 0 ? p / w : 0.0);
                f.pipeOverNode.push_back(b > 0 ? p / b : 0.0);
            }
            figures.push_back(std::move(f));
        }
        std::printf("%-20s %12s %12s %12s %10s %10s   (medians over the rounds)\n", "median us", "pipe", "WebSocket",
                    "Node ws", "pipe/ws", "pipe/Node");
        for (size_t i = 0; i < std::size(rows); ++i) {
            const Figures &f = figures[i];
            std::printf("%-20s %12.1f %12.1f %12.1f %10.3f %10.3f\n", rows[i].name, Median(f.pipe), Median(f.ws),
                        Median(f.node), Median(f.pipeOverWs), Median(f.pipeOverNode));
        }
        std::printf(
            "(CDP_SendAndWait against Node's Browser.getVersion, EvalJS against Node sending EvalJS's request)\n\n");
        // Each round's ratio, so that a round of another load or an unlucky browser shows as what it is.
        for (size_t i = 0; i < std::size(rows); ++i) {
            std::printf("rounds %s pipe/WebSocket:", rows[i].name);
            for (const double v : figures[i].pipeOverWs)
                std::printf(" %.3f", v);
            std::printf("\n");
        }
        std::printf("\n");
        // The pipe against our WebSocket on every row (goal <= 1.0), then the program's own paths over its
        // pipe against Node (goal <= 0.9); each the median of the rounds' ratios, lower is better.
        for (size_t i = 0; i < std::size(rows); ++i)
            std::printf("ratio %s pipe/WebSocket: %.3f\n", rows[i].name, Median(figures[i].pipeOverWs));
        for (size_t i = 0; i < std::size(rows); ++i)
            if (rows[i].own)
                std::printf("ratio %s pipe/Node: %.3f\n", rows[i].name, Median(figures[i].pipeOverNode));
        rc = 0;
    } else {
        std::fprintf(stderr, "a run failed\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return rc;
}
