/*
 * Judges a page header by its own bytes: whether it was ever written, and whether its type
 * contradicts the expected one.
 */
#include "archive/pages/page_header.h"

#include <algorithm>

bool IsBlankPageHeader(const TPageHeader &Header)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&Header);
    return std::all_of(bytes, bytes + sizeof Header, [](uint8_t b) { return b == 0; });
}

bool PageTypeFits(const TPageHeader &Header, ArcPageType Expected)
{
    return Header.PageType == Expected || Header.PageType < ptDirectory || Header.PageType > ptFileData;
}
