#include "webserver/peer_user.h"

#include "platform/unique_fd.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return std::nullopt;

    // The peer's own socket: its source is the peer's address, its destination ours.
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } query{};
    query.Header.nlmsg_len = sizeof(query);
    query.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.Header.nlmsg_flags = NLM_F_REQUEST;
    query.Request.sdiag_family = AF_INET;
    query.Request.sdiag_protocol = IPPROTO_TCP;
    query.Request.idiag_states = ~0u;
    query.Request.id.idiag_sport = peer.sin_port;
    query.Request.id.idiag_dport = local.sin_port;
    query.Request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.Request.id.idiag_dst[0] = local.sin_addr.s_addr;
    query.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
        return std::nullopt;

    alignas(nlmsghdr) char reply[1024];
    const ssize_t got = ::recv(diag.get(), reply, sizeof(reply), 0);
    if (got <= 0)
        return std::nullopt;
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto *message = reinterpret_cast<const inet_diag_msg *>(reply + NLMSG_ALIGN(sizeof(nlmsghdr)));
    return static_cast<uid_t>(message->idiag_uid);
}
