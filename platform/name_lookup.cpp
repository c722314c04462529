#include "platform/name_lookup.h"

#include "platform/tcp_sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// What one lookup found, shared with the thread that makes it: a lookup given up on still ends there.
struct LookupResult {
    std::mutex Mutex;
    std::condition_variable Ended;
    bool Done = false;
    NameLookup Where = NameLookup::NoAnswer;
};

bool IsLiteralAddress(const std::string &text)
{
    unsigned char buffer[sizeof(in6_addr)];
    std::string plain = text;
    if (plain.size() >= 2 && plain.front() == '[' && plain.back() == ']')
        plain = plain.substr(1, plain.size() - 2);
    return ::inet_pton(AF_INET, plain.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, plain.c_str(), buffer) == 1;
}

std::string SockaddrText(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
    return text;
}

// The resolver's answer for `name` (getaddrinfo, which waits as long as its name servers make it).
NameLookup Resolve(const std::string &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY)
        return NameLookup::Elsewhere;
    if (error != 0)
        return NameLookup::NoAnswer;
    bool here = false;
    for (const addrinfo *a = list; a && !here; a = a->ai_next)
        here = a->ai_addr && IsAddressOfThisMachine(SockaddrText(a->ai_addr));
    ::freeaddrinfo(list);
    return here ? NameLookup::ThisMachine : NameLookup::Elsewhere;
}

} // namespace

NameLookup LookUpHostName(std::string_view name, std::chrono::milliseconds limit)
{
    const std::string text(name);
    if (text.empty())
        return NameLookup::Elsewhere;
    if (IsLiteralAddress(text))
        return IsAddressOfThisMachine(text) ? NameLookup::ThisMachine : NameLookup::Elsewhere;
    // getaddrinfo has no time limit of its own: it runs on a thread of its own, which a lookup given up
    // on leaves to end by itself.
    const auto result = std::make_shared<LookupResult>();
    try {
        std::thread([result, text] {
            const NameLookup where = Resolve(text);
            std::lock_guard lock(result->Mutex);
            result->Done = true;
            result->Where = where;
            result->Ended.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return NameLookup::NoAnswer;
    }
    std::unique_lock lock(result->Mutex);
    if (!result->Ended.wait_for(lock, limit, [&result] { return result->Done; }))
        return NameLookup::NoAnswer;
    return result->Where;
}
