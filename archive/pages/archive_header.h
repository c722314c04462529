#pragma once

#include "archive/pages/page_header.h"
#include "archive/pages/password_header.h"

#include <algorithm>
#include <cstdint>
#include <string>

class TArcHugeFile;

// The archive's file header: the 256 bytes at the start of page 0, which holds nothing else. Page n starts
// at byte n * PageSize of the host file.

constexpr int32_t kMinPageSize = 544;
// A sanity bound on the page size read from a header: larger values are taken for damage.
constexpr int32_t kMaxPageSize = 16 * 1024 * 1024;

#pragma pack(push, 1)
struct TSingleFileHeader {
    char Signature[8];
    uint32_t CRC; // XOR of the 61 words from Version to the end
    float Version;
    int32_t PageSize;
    int32_t ExtentPageCount;
    int32_t HDRPageCount;
    int32_t GAMPageCount;
    int32_t PFSPageCount;
    int32_t DIRPageCount;
    int32_t DIRFirstPageNo;
    int32_t DIRElementsCount;
    int32_t TOTALPageCount;
    TPasswordHeader PasswordHeader;
    uint8_t EncMethod;
    uint8_t CompressionLevel;
    uint8_t Reserved[30];
};
#pragma pack(pop)
static_assert(sizeof(TSingleFileHeader) == 256);

uint32_t SingleFileHeaderCRC(const TSingleFileHeader &Header);

// Whether the header's shape is one the engine can work with (checked after its checksum).
bool IsSaneHeader(const TSingleFileHeader &Header);

// The file header as the archive holds it: made for a new archive, read and checked from the host file,
// stamped with its checksum before it goes out, and the page geometry it gives. It reads the host file
// itself (the header is read before any page); its writes go out through the page file, which may hold
// them. One thread at a time.
class TArchiveHeader
{
public:
    // A new archive's header: PageSize and ExtentPageCount as checked by the caller, one page (this one),
    // and a password header made from Password, Question and Answer when Password is given.
    void MakeNew(int32_t PageSize, int32_t ExtentPageCount, const std::u16string &Password,
                 const std::u16string &Question, const std::u16string &Answer);
    // Reads the header at FileOffset of File: true when it bears the archive signature and its checksum.
    // Raises as the host file does on a short read.
    bool Read(TArcHugeFile &File, int64_t FileOffset);
    // Reads the header at the start of File and raises unless it is sound and of a shape this engine maps.
    void Load(TArcHugeFile &File);
    // Puts the checksum of the fields in the header, as it must be before it goes out.
    void Stamp();

    TSingleFileHeader &Fields() { return FFields; }
    const TSingleFileHeader &Fields() const { return FFields; }
    int32_t PageSize() const { return FFields.PageSize; }
    int64_t PageNoToOffset(int32_t PageNo) const { return int64_t{PageNo} * FFields.PageSize; }
    int32_t PageDataSize() const { return FFields.PageSize - kPageHeaderSize; }
    // The most pages one run of reads or writes takes (about a MiB, at least one page).
    int32_t PagesPerRun() const { return std::max(1, (1 << 20) / FFields.PageSize); }

private:
    TSingleFileHeader FFields{};
};
