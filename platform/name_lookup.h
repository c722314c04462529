#pragma once

#include <chrono>
#include <string_view>

// Where a host name leads, as the system's resolver (getaddrinfo: /etc/hosts, DNS, ...) answers it. A
// name may lead to this machine without looking like it (an /etc/hosts line, the machine's own name),
// and a page there is then as local as one of 127.0.0.1. Any thread.
enum class NameLookup {
    ThisMachine, // an address of the answer is this machine's (or the name is such an address)
    Elsewhere,   // every address of the answer is another machine's, or there is no such name
    NoAnswer,    // the resolver did not answer within the limit, or could not answer (no name server)
};

// Looks `name` up, waiting at most `limit`. A lookup that is still running then goes on by itself, on a
// thread of its own, until the resolver gives up.
NameLookup LookUpHostName(std::string_view name, std::chrono::milliseconds limit);
