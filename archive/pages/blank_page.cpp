#include "archive/pages/blank_page.h"

bool TBlankPage::Fits(const TPageHeader &Header, int32_t DataSize,
                      const std::shared_ptr<const TCipher_Rijndael> &PageCipher) const
{
    // The cipher is told by the object itself, which a weak pointer never confuses with a later one made
    // where a dropped one was (none when the pages are not enciphered).
    return FMade && Header.EncType == FEncType && Header.CrcType == FCrcType &&
        FStored.size() == static_cast<size_t>(DataSize) && FCipher.lock() == PageCipher;
}

void TBlankPage::Keep(const TPageHeader &Header, const uint8_t *Data, int32_t DataSize, uint32_t Checksum,
                      const std::shared_ptr<const TCipher_Rijndael> &PageCipher)
{
    FStored.assign(Data, Data + DataSize);
    FCRC = Checksum;
    FEncType = Header.EncType;
    FCrcType = Header.CrcType;
    FCipher = PageCipher;
    FMade = true;
}
