#pragma once

#include "archive/pages/page_header.h"

#include <cstdint>
#include <memory>
#include <vector>

class TCipher_Rijndael;

// The stored bytes and checksum of the last blank page (all zeros) that a run of pages was written with,
// and what made them: the page's coding, its checksum kind and its cipher (not kept alive by this). They
// are the same every time for one coding, since each page's chain starts afresh: a create writes one ahead
// of every small file, and they are made only once. The page file's; one thread at a time.
class TBlankPage
{
public:
    // Whether the bytes kept are those of a blank page of DataSize bytes under Header's coding and
    // checksum kind, enciphered with PageCipher (null: stored plain).
    bool Fits(const TPageHeader &Header, int32_t DataSize,
              const std::shared_ptr<const TCipher_Rijndael> &PageCipher) const;
    void Keep(const TPageHeader &Header, const uint8_t *Data, int32_t DataSize, uint32_t Checksum,
              const std::shared_ptr<const TCipher_Rijndael> &PageCipher);
    const uint8_t *Stored() const { return FStored.data(); }
    uint32_t Checksum() const { return FCRC; }

private:
    std::vector<uint8_t> FStored;
    uint32_t FCRC = 0;
    uint8_t FEncType = 0;
    uint8_t FCrcType = 0;
    bool FMade = false;
    std::weak_ptr<const TCipher_Rijndael> FCipher;
};
