#pragma once

#include <cstring>

// Signatures of the archive format, 8 ASCII bytes each, no terminator on disk.
inline constexpr char kPartSignature[8] = {'Q', 'V', 'M', 'V', 'P', 'A', 'R', 'T'};
inline constexpr char kArchiveHeaderSignature[8] = {'Q', 'V', 'A', 'R', 'C', 'S', 'G', 'N'};

inline bool HasSignature(const void *bytes, const char (&signature)[8])
{
    return std::memcmp(bytes, signature, sizeof signature) == 0;
}
