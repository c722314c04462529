#pragma once

#include "archive/host/host_file.h"

#include <bit>
#include <cstdint>
#include <string>

static_assert(std::endian::native == std::endian::little, "the archive format is little-endian");

constexpr int32_t kPartHeaderSize = 280;
constexpr int kPartNameBytes = 261;

// The header at the start of every part file (behind the stub in the first one).
#pragma pack(push, 1)
struct TArcHugeFilePartitionHeader {
    char Signature[8];
    int64_t PartitionSize;             // largest part file size, header (and the first part's stub) included
    char NextFileName[kPartNameBytes]; // next part's name without folder, 8-bit, zero-ended; empty in the last
    uint8_t Padding[3];
};
#pragma pack(pop)
static_assert(sizeof(TArcHugeFilePartitionHeader) == kPartHeaderSize);

// The fields of a part header and its reading, for the chain of part files (part_file_chain.h). One
// thread at a time, like the chain.

// The next part's name that the header holds; PutNextName writes one (cut to the field).
std::u16string NextNameOf(const TArcHugeFilePartitionHeader &header);
void PutNextName(TArcHugeFilePartitionHeader &header, const std::u16string &name);
// A name read from a part header may only name a file beside the first part.
bool IsPlainPartName(const std::u16string &name);
// Reads the header at offset of an open part; false when it is not there or has no part signature.
bool ReadHeaderAt(TArcAbstractFile &part, int64_t offset, TArcHugeFilePartitionHeader &header);
// Opens a part file by name only long enough to read its header.
bool ReadHeaderOfFile(const std::u16string &path, int64_t offset, TArcHugeFilePartitionHeader &header);
// Raises EOSError with the system's last error.
[[noreturn]] void RaiseLastOSError();
