/*
 * Checks who owns the listener behind a local address and port, which addresses belong to this
 * machine, and where a host name leads. The listener test opens real sockets on ports the system
 * picks, and a forked child holds one more under another account. These sockets must stay open
 * while the table runs, since the answers depend on what is listening at that moment.
 */
#include "platform/tcp_sockets.h"

#include "platform/name_lookup.h"
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// A listening socket on `address` (IPv6 sockets `v6only` or not); the port the system chose.
UniqueFd Listen(const char *address, bool v6only, int *port)
{
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    const bool isV6 = ::inet_pton(AF_INET6, address, &v6.sin6_addr) == 1;
    UniqueFd fd(::socket(isV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set either way, because the default is a system setting, and before bind, after which it can
    // no longer be changed.
    int flag = v6only ? 1 : 0;
    if (isV6)
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof(flag));
    sockaddr *at = nullptr;
    socklen_t size = 0;
    if (isV6) {
        v6.sin6_family = AF_INET6;
        at = reinterpret_cast<sockaddr *>(&v6);
        size = sizeof(v6);
    } else {
        v4.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &v4.sin_addr);
        at = reinterpret_cast<sockaddr *>(&v4);
        size = sizeof(v4);
    }
    // The port in the address is still 0, which lets the system choose one; getsockname then reads
    // it back.
    if (::bind(fd.get(), at, size) != 0 || ::listen(fd.get(), 1) != 0)
        return UniqueFd();
    ::getsockname(fd.get(), at, &size);
    *port = ntohs(isV6 ? v6.sin6_port : v4.sin_port);
    return fd;
}

// A listener of another account (nobody) on 127.0.0.1, held by a child process until it goes.
class OthersListener
{
public:
    // Two pipes join parent and child: `ready` brings the port back, `hold` keeps the child alive.
    // If a step fails, `port` stays 0, which the test asserts against.
    OthersListener()
    {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            // The group goes first, since after giving up root's uid the process could no longer
            // change it. Both go before Listen, so that the socket belongs to nobody.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(1);
            int held = 0;
            const UniqueFd fd = Listen("127.0.0.1", false, &held);
            const uint16_t sent = static_cast<uint16_t>(held);
            if (!fd || ::write(ready[1], &sent, sizeof(sent)) != sizeof(sent))
                ::_exit(1);
            char byte;
            // Nothing is ever written here: read blocks until the parent closes its end, then
            // returns 0. The child had to close its own copy of that end, or this would never
            // finish.
            while (::read(hold[0], &byte, 1) > 0) {}
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_.reset(hold[1]);
        uint16_t got = 0;
        // If the child quits early, its end of the pipe closes and read returns 0 instead of
        // waiting, because the parent has closed its own write end.
        if (::read(ready[0], &got, sizeof(got)) == sizeof(got))
            port = got;
        ::close(ready[0]);
    }
    ~OthersListener()
    {
        // Closing the pipe is what lets the child leave, so it must come before waitpid, which
        // would otherwise wait forever.
        hold_.reset();
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    int port = 0;

private:
    // Stays -1 if a pipe could not be made, and the destructor then waits for no child.
    pid_t child_ = -1;
    UniqueFd hold_;
};

} // namespace

// Whose listener would take a connection, as the kernel's table says: an exact or any-address listener
// of the family, an IPv6 any-address listener for IPv4 unless it is IPv6 only, and any listener of
// another account makes the address another's.
TEST(TcpSockets, WhoseListenerTakesAnAddress)
{
    ASSERT_EQ(::geteuid(), 0u) << "the other account's listener runs as nobody";
    int exact = 0;
    int any = 0;
    int dual = 0;
    int v6only = 0;
    int v6 = 0;
    const UniqueFd a = Listen("127.0.0.1", false, &exact);
    const UniqueFd b = Listen("0.0.0.0", false, &any);
    const UniqueFd c = Listen("::", false, &dual);
    const UniqueFd d = Listen("::", true, &v6only);
    const UniqueFd e = Listen("::1", true, &v6);
    ASSERT_TRUE(a && b && c && d && e);
    const OthersListener others;
    ASSERT_NE(others.port, 0);
    int closed = 0;
    // The returned socket is dropped at the end of the statement, leaving a port number with no
    // listener of ours.
    Listen("127.0.0.1", false, &closed); // closed again at once

    struct Case {
        const char *name;
        std::string address;
        int port;
        ListenerOwner want;
    };
    const Case cases[] = {
        {"exact_address", "127.0.0.1", exact, ListenerOwner::ThisAccount},
        {"any_ipv4_address", "127.0.0.2", any, ListenerOwner::ThisAccount},
        {"ipv6_any_address_takes_ipv4", "127.0.0.1", dual, ListenerOwner::ThisAccount},
        {"ipv6_only_takes_no_ipv4", "127.0.0.1", v6only, ListenerOwner::None},
        {"ipv6_only_takes_ipv6", "::1", v6only, ListenerOwner::ThisAccount},
        {"ipv6_in_brackets", "[::1]", v6, ListenerOwner::ThisAccount},
        {"ipv4_written_as_ipv6", "::ffff:127.0.0.1", exact, ListenerOwner::ThisAccount},
        {"ipv4_listener_takes_no_ipv6", "::1", exact, ListenerOwner::None},
        {"nobody_listens", "127.0.0.1", closed, ListenerOwner::None},
        {"another_accounts_listener", "127.0.0.1", others.port, ListenerOwner::Another},
        {"not_an_address", "localhost", exact, ListenerOwner::Another},
        {"no_port", "127.0.0.1", 0, ListenerOwner::Another},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(LocalListenerOwner(t.address, t.port), t.want);
    }
}

TEST(TcpSockets, AddressesOfThisMachine)
{
    struct Case {
        const char *address;
        bool here;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"[::1]", true},
        {"::", true},
        {"::ffff:127.0.0.1", true},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"localhost", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsAddressOfThisMachine(c.address), c.here);
    }
}

// Where a name leads, as the system's resolver answers: an address as itself, a name by /etc/hosts.
TEST(NameLookup, WhereANameLeads)
{
    struct Case {
        const char *name;
        NameLookup where;
    };
    // Unlike the address check above, "localhost" is resolved here and leads to this machine.
    const Case cases[] = {
        {"127.0.0.1", NameLookup::ThisMachine},
        {"127.0.1.1", NameLookup::ThisMachine},
        {"[::1]", NameLookup::ThisMachine},
        {"::1", NameLookup::ThisMachine},
        {"localhost", NameLookup::ThisMachine},
        {"192.0.2.1", NameLookup::Elsewhere},
        {"", NameLookup::Elsewhere},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookUpHostName(c.name, std::chrono::seconds(5)), c.where);
    }
    // A name nobody answers for leads nowhere here, however the resolver says so.
    EXPECT_NE(LookUpHostName("no-such-host.invalid", std::chrono::seconds(5)), NameLookup::ThisMachine);
}
