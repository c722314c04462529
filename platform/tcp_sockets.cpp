/*
 * Answers which account's listener would take a TCP connection to a local address, and whether an
 * address belongs to this machine. Address text is first parsed into an Address, so that later
 * comparisons run on words in network order. LocalListenerOwner dumps the listening sockets
 * through QueryTcpSockets, whose callback filters them by port and by ListenerTakes;
 * IsAddressOfThisMachine walks the interface list instead. Each query opens its own netlink
 * socket, and no state is kept between calls.
 */
#include "platform/tcp_sockets.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// An address as the table keeps it: IPv4 in the first word, IPv6 in all four, network order.
struct Address {
    int Family = 0;
    uint32_t Words[4] = {};
};

bool IsV4Mapped(const in6_addr &a)
{
    // Ten zero bytes and two 0xff bytes; the IPv4 address follows in bytes 12 to 15, which is why
    // the callers read from offset 12.
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

// "127.0.0.1", "::1", "[::1]"; an IPv4 address written as IPv6 (::ffff:a.b.c.d) is taken as IPv4.
std::optional<Address> ParseAddress(std::string_view text)
{
    // The size test comes first because front() on an empty view is undefined. "[::1]" goes on as
    // "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string plain(text);
    Address address;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, plain.c_str(), &v4) == 1) {
        address.Family = AF_INET;
        address.Words[0] = v4.s_addr;
    } else if (::inet_pton(AF_INET6, plain.c_str(), &v6) == 1) {
        if (IsV4Mapped(v6)) {
            address.Family = AF_INET;
            std::memcpy(&address.Words[0], v6.s6_addr + 12, 4);
        } else {
            address.Family = AF_INET6;
            std::memcpy(address.Words, v6.s6_addr, sizeof(address.Words));
        }
    } else {
        return std::nullopt;
    }
    return address;
}

// Takes bare words so that it serves both an Address and the kernel's idiag_src. For IPv4 only the
// first word counts.
bool IsUnspecified(const uint32_t *words, int family)
{
    return family == AF_INET ? words[0] == 0 : (words[0] | words[1] | words[2] | words[3]) == 0;
}

bool IsLoopbackOrUnspecified(const Address &a)
{
    if (a.Family == AF_INET)
        return (ntohl(a.Words[0]) >> 24) == 127 || a.Words[0] == 0;
    const uint32_t loopback[4] = {0, 0, 0, htonl(1)};
    return IsUnspecified(a.Words, AF_INET6) || std::memcmp(a.Words, loopback, sizeof(loopback)) == 0;
}

// True when the listening `socket` would take a connection to `to`.
bool ListenerTakes(const TcpSocketInfo &socket, const Address &to)
{
    const uint32_t *bound = socket.Id->idiag_src;
    if (socket.Family == to.Family)
        return IsUnspecified(bound, socket.Family) || std::memcmp(bound, to.Words, to.Family == AF_INET ? 4 : 16) == 0;
    // Across families only one pairing remains: an IPv6 socket that is not IPv6 only, asked about
    // an IPv4 address.
    if (socket.Family != AF_INET6 || to.Family != AF_INET || socket.V6Only)
        return false;
    // An IPv6 listener that also takes IPv4: on every address, or on this one written as IPv6.
    in6_addr mapped{};
    std::memcpy(&mapped, bound, sizeof(mapped));
    return IsUnspecified(bound, AF_INET6) || (IsV4Mapped(mapped) && std::memcmp(mapped.s6_addr + 12, to.Words, 4) == 0);
}

// The message a netlink header carries.
const inet_diag_msg *DiagMessage(const nlmsghdr *header)
{
    return reinterpret_cast<const inet_diag_msg *>(reinterpret_cast<const char *>(header) +
                                                   NLMSG_ALIGN(sizeof(nlmsghdr)));
}

// The attributes behind a socket's message: whether an IPv6 socket is IPv6 only.
bool V6OnlyAttribute(const nlmsghdr *header)
{
    const char *at = reinterpret_cast<const char *>(DiagMessage(header)) + NLMSG_ALIGN(sizeof(inet_diag_msg));
    const char *const end = reinterpret_cast<const char *>(header) + header->nlmsg_len;
    // The signed comparison matters: the aligned step at the loop's end may carry `at` past `end`,
    // and the negative difference then ends the loop.
    while (end - at >= static_cast<std::ptrdiff_t>(sizeof(rtattr))) {
        rtattr attribute{};
        std::memcpy(&attribute, at, sizeof(attribute));
        // A length below the header's own size could leave `at` standing still, and one beyond the
        // message would lead the read out of it; both end the walk, and the answer is false.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > end - at)
            break;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > sizeof(rtattr))
            return at[RTA_ALIGN(sizeof(rtattr))] != 0;
        at += RTA_ALIGN(attribute.rta_len);
    }
    return false;
}

} // namespace

// Sends one request and walks the messages of the answer, calling `each` synchronously. When a
// later read of a dump fails, `each` has already seen some sockets, so a caller must drop what it
// gathered when the result is false.
bool QueryTcpSockets(int family, uint32_t states, const inet_diag_sockid &id, bool dump,
                     const std::function<void(const TcpSocketInfo &)> &each)
{
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return false;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } query{};
    query.Header.nlmsg_len = sizeof(query);
    query.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.Header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    query.Request.sdiag_family = static_cast<uint8_t>(family);
    query.Request.sdiag_protocol = IPPROTO_TCP;
    query.Request.idiag_states = states;
    query.Request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
        return false;

    // A dump may take several reads; a single answer is one message, or an error.
    alignas(nlmsghdr) char reply[32 * 1024];
    for (;;) {
        const ssize_t got = ::recv(diag.get(), reply, sizeof(reply), 0);
        // A dump is complete only at NLMSG_DONE, so a read that fails or returns nothing before it
        // counts as failure.
        if (got <= 0)
            return false;
        // NLMSG_NEXT lowers `left` by the aligned length of each message it passes, and NLMSG_OK
        // checks the next header against what remains.
        int left = static_cast<int>(got);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(reply); NLMSG_OK(header, static_cast<unsigned>(left));
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR)
                return false;
            // The length must cover the whole inet_diag_msg before its fields are read.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            const inet_diag_msg *message = DiagMessage(header);
            // Id points into `reply`, which the next recv overwrites, so `each` must copy what it
            // wants to keep beyond the call.
            each(TcpSocketInfo{message->idiag_family, &message->id, static_cast<uid_t>(message->idiag_uid),
                               message->idiag_family == AF_INET6 && V6OnlyAttribute(header)});
            if (!dump)
                return true;
        }
    }
}

// Unusable input and a failed query both give Another, so None and ThisAccount are returned only
// after every needed dump has completed.
ListenerOwner LocalListenerOwner(std::string_view address, int port)
{
    const std::optional<Address> to = ParseAddress(address);
    if (!to || port <= 0 || port > 65535)
        return ListenerOwner::Another;
    // idiag_sport is in network order, so the port is converted once here instead of for each
    // socket.
    const uint16_t wanted = htons(static_cast<uint16_t>(port));
    const uid_t me = ::geteuid();
    bool mine = false;
    bool others = false;
    const auto look = [&](const TcpSocketInfo &socket) {
        if (socket.Id->idiag_sport != wanted || !ListenerTakes(socket, *to))
            return;
        (socket.Uid == me ? mine : others) = true;
    };
    // IPv6 listeners may take IPv4 connections too; IPv4 ones never take IPv6.
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && to->Family == AF_INET6)
            continue;
        // The states argument is a bit mask, hence the shift by TCP_LISTEN. The zeroed id names no
        // socket; the port is matched in `look`.
        if (!QueryTcpSockets(family, 1u << TCP_LISTEN, inet_diag_sockid{}, true, look))
            return ListenerOwner::Another;
    }
    if (others)
        return ListenerOwner::Another;
    return mine ? ListenerOwner::ThisAccount : ListenerOwner::None;
}

bool IsAddressOfThisMachine(std::string_view address)
{
    const std::optional<Address> a = ParseAddress(address);
    if (!a)
        return false;
    if (IsLoopbackOrUnspecified(*a))
        return true;
    // Not knowing the machine's addresses, any address may be one of them.
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return true;
    bool found = false;
    for (const ifaddrs *i = list; i && !found; i = i->ifa_next) {
        // getifaddrs lists some interfaces without an address, so the pointer is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != a->Family)
            continue;
        if (a->Family == AF_INET)
            found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a->Words[0];
        else
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, a->Words, 16) == 0;
    }
    ::freeifaddrs(list);
    return found;
}
