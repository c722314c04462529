#pragma once

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

// The kernel's table of this machine's TCP sockets (sock_diag over netlink): whose socket is at the
// other end of a loopback connection, and whose socket listens where. An address served here counts only
// by whose listener serves it, since any local account may open one on a port nobody holds. Any thread.

// One socket as the table reports it.
struct TcpSocketInfo {
    int Family = 0;                       // AF_INET or AF_INET6
    const inet_diag_sockid *Id = nullptr; // addresses and ports in network order
    uid_t Uid = 0;                        // the account that opened the socket
    bool V6Only = false;                  // an IPv6 socket that takes no IPv4 connections
};

// Asks the table for TCP sockets of `family`: with `dump`, every socket in a state of `states` (bits
// 1 << TCP_xxx); otherwise the one socket `id` names. Hands each socket of the answer to `each`; false
// when the table could not be asked.
bool QueryTcpSockets(int family, uint32_t states, const inet_diag_sockid &id, bool dump,
                     const std::function<void(const TcpSocketInfo &)> &each);

// Whose listener would take a TCP connection to `address` (an IPv4 or IPv6 address, brackets allowed)
// at `port` on this machine.
enum class ListenerOwner {
    None,        // nothing listens there
    ThisAccount, // every listener that could take it is this process's account's
    Another,     // a listener of another account could take it, or the table could not be asked
};
ListenerOwner LocalListenerOwner(std::string_view address, int port);

// True when a connection to `address` stays on this machine: a loopback or unspecified address, or one
// of this machine's own interface addresses. False for text that is no address.
bool IsAddressOfThisMachine(std::string_view address);
