#include "archive/host/byte_search.h"

#include <cstring>

const unsigned char *FindBytes(const unsigned char *From, const unsigned char *End, const char *Needle, size_t Count)
{
    if (From >= End || static_cast<size_t>(End - From) < Count) {
        return nullptr;
    }
    if (Count == 0) {
        return From;
    }
    // The first byte is looked for with memchr, which runs over many bytes at once; only where it stands
    // are the others compared. (memmem costs several times as much on the short needles looked for here.)
    const unsigned char *const last = End - Count; // the last place where the needle fits whole
    const auto first = static_cast<unsigned char>(Needle[0]);
    for (const unsigned char *at = From; at <= last; ++at) {
        at = static_cast<const unsigned char *>(std::memchr(at, first, static_cast<size_t>(last - at) + 1));
        if (at == nullptr) {
            return nullptr;
        }
        if (std::memcmp(at + 1, Needle + 1, Count - 1) == 0) {
            return at;
        }
    }
    return nullptr;
}
