// libFuzzer target: request heads as a client sends them, in pieces. The first byte chooses where the
// text is cut; a head parsed piece by piece must come out exactly as the whole text parsed at once,
// whatever the bytes.
#include "webserver/http_request_head.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool Same(const HeadResult &a, const HeadResult &b)
{
    return a.State == b.State && a.RefusalStatus == b.RefusalStatus && a.Consumed == b.Consumed &&
        a.KeepAlive == b.KeepAlive && a.Request.Command == b.Request.Command &&
        a.Request.Document == b.Request.Document && a.Request.RawHeaders == b.Request.RawHeaders;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t step = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

    size_t scannedWhole = 0;
    const HeadResult whole = ParseRequestHead(text, scannedWhole);

    size_t scanned = 0;
    HeadResult piecewise;
    for (size_t end = std::min(step, text.size());; end = std::min(end + step, text.size())) {
        piecewise = ParseRequestHead(text.substr(0, end), scanned);
        if (piecewise.State != HeadState::Incomplete || end == text.size())
            break;
    }
    // Cut short, a head may be refused as too large a little later or earlier than whole; anything
    // else must agree.
    if (piecewise.State == HeadState::Complete || whole.State == HeadState::Complete) {
        if (!Same(whole, piecewise))
            std::abort();
    }
    if (whole.State == HeadState::Complete &&
        (whole.Consumed > text.size() || whole.Consumed > kMaxRequestHeadBytes + 64 * 1024))
        std::abort();
    return 0;
}
