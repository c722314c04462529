#include "platform/name_lookup.h"

#include "platform/tcp_sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One request to glibc's asynchronous resolver; glibc reads it until the lookup ends.
struct LookupRequest {
    std::string Name;
    addrinfo Hints{};
    gaicb Block{};
};

// Requests given up on while glibc still ran them: kept until they end, then freed.
std::mutex g_lateLookupsMutex;
std::vector<std::unique_ptr<LookupRequest>> g_lateLookups;

void FreeLookupResult(LookupRequest &request)
{
    if (request.Block.ar_result)
        ::freeaddrinfo(request.Block.ar_result);
    request.Block.ar_result = nullptr;
}

void FreeEndedLateRequests()
{
    std::lock_guard lock(g_lateLookupsMutex);
    std::erase_if(g_lateLookups, [](const std::unique_ptr<LookupRequest> &request) {
        if (::gai_error(&request->Block) == EAI_INPROGRESS)
            return false;
        FreeLookupResult(*request);
        return true;
    });
}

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

} // namespace

NameLookup LookUpHostName(std::string_view name, std::chrono::milliseconds limit)
{
    const std::string text(name);
    if (text.empty())
        return NameLookup::Elsewhere;
    if (IsLiteralAddress(text))
        return IsAddressOfThisMachine(text) ? NameLookup::ThisMachine : NameLookup::Elsewhere;
    FreeEndedLateRequests();

    auto request = std::make_unique<LookupRequest>();
    request->Name = text;
    request->Hints.ai_family = AF_UNSPEC;
    request->Hints.ai_socktype = SOCK_STREAM;
    request->Block.ar_name = request->Name.c_str();
    request->Block.ar_request = &request->Hints;
    gaicb *list[1] = {&request->Block};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0)
        return NameLookup::NoAnswer;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::gai_error(&request->Block) == EAI_INPROGRESS) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        // Ends early for a signal or another request's end: the loop looks again.
        ::gai_suspend(list, 1, &wait);
    }
    const int error = ::gai_error(&request->Block);
    if (error == EAI_INPROGRESS) {
        if (::gai_cancel(&request->Block) != EAI_CANCELED) {
            std::lock_guard lock(g_lateLookupsMutex);
            g_lateLookups.push_back(std::move(request));
        } else {
            FreeLookupResult(*request);
        }
        return NameLookup::NoAnswer;
    }
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY)
        return NameLookup::Elsewhere;
    if (error != 0)
        return NameLookup::NoAnswer;
    bool here = false;
    for (const addrinfo *a = request->Block.ar_result; a && !here; a = a->ai_next)
        here = a->ai_addr && IsAddressOfThisMachine(SockaddrText(a->ai_addr));
    FreeLookupResult(*request);
    return here ? NameLookup::ThisMachine : NameLookup::Elsewhere;
}
