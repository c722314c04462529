/*
 * Finds who owns the far end of a loopback connection by reading both its addresses and looking up
 * the client's socket in the kernel.
 */
#include "webserver/peer_user.h"

#include "platform/tcp_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

std::optional<uid_t> LoopbackPeerUid(int connection)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof(local);
    socklen_t peerSize = sizeof(peer);
    if (::getsockname(connection, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 ||
        ::getpeername(connection, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0 || local.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::nullopt;

    // The peer's own socket: its source is the peer's address, its destination ours.
    inet_diag_sockid id{};
    // For a client on port 50000 connected to our 8080, source is 50000 and destination 8080;
    // swapped, they would name our own accepted socket. Values stay in network byte order.
    id.idiag_sport = peer.sin_port;
    id.idiag_dport = local.sin_port;
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dst[0] = local.sin_addr.s_addr;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> uid;
    if (!QueryTcpSockets(AF_INET, ~0u, id, false, [&uid](const TcpSocketInfo &socket) { uid = socket.Uid; }))
        return std::nullopt;
    // Still empty if the query succeeded but reported no socket.
    return uid;
}
