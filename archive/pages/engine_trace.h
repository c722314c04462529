#pragma once

#include "archive/cipher/arc_trace.h"

#include <cstdint>
#include <string>

// Helpers for the engine's debug trace. Lines are only built while a trace hook is installed: the
// directory would otherwise format its whole table on every lookup.

inline bool ArcTracing() { return ArcTraceHook() != nullptr; }

inline std::string ArcHexBytes(const void *Data, size_t Size)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto *bytes = static_cast<const uint8_t *>(Data);
    std::string text;
    text.reserve(Size * 3);
    for (size_t i = 0; i < Size; ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}
