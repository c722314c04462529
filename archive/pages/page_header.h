#pragma once

#include <cstdint>
#include <vector>

// Every page of the archive but page 0 starts with a 32-byte page header: the next page of its chain, the
// checksum of its stored data, its kind and its coding.

constexpr int32_t kPageHeaderSize = 32;

enum ArcPageType : uint8_t {
    ptDirectory = 1,
    ptGAM = 2,
    ptSGAM = 3,
    ptPFS = 4,
    ptFileMap = 5,
    ptFileData = 6,
};

#pragma pack(push, 1)
struct TPageHeader {
    int32_t NextPageNo;
    uint32_t CRC;
    uint8_t PageType;
    uint8_t EncType;
    uint8_t CrcType;
    uint8_t reserved1;
    uint8_t reserved2[20];
};
#pragma pack(pop)
static_assert(sizeof(TPageHeader) == kPageHeaderSize);

// A page's checksum covers its data, not where it lies, so a page zeroed or put in another's place reads
// back as valid. Two things still tell: a header that is all zero was never written (every writer names
// the next page, or -1, in it), and a page read where a structure of one kind belongs that says it is of
// another kind (types 1 to 6) is out of place. Type bytes outside that range (an older writer's) pass.
bool IsBlankPageHeader(const TPageHeader &Header);
bool PageTypeFits(const TPageHeader &Header, ArcPageType Expected);

// An in-memory page: its header and a data buffer of PageDataSize bytes.
struct TFFPage {
    TPageHeader PageHeader{};
    uint8_t *pData = nullptr;
    std::vector<uint8_t> Storage; // owner of pData when allocated by AllocPageBuffer
};
