/*
 * Fills directory elements and reads them back: names are stored as UTF-8, cut to fit the field,
 * and elements read from a page are tested for impossible values.
 */
#include "archive/pages/directory_element.h"

#include "archive/host/host_codepage.h"
#include "archive/host/host_time.h"

#include <algorithm>
#include <cstring>

size_t StoredNameLength(std::string_view bytes)
{
    size_t n = std::min<size_t>(bytes.size(), kMaxStoredNameBytes);
    if (n < bytes.size()) {
        // Steps back over continuation bytes: 258 ASCII letters and a two-byte character make 260
        // bytes, so n goes from 259 to 258 and the character is left out whole.
        while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    return n;
}

void InitDirectoryElement(TDirectoryElement &element) { std::memset(&element, 0, sizeof element); }

void SetFileName(std::u16string_view FileName, TDirectoryElement &element)
{
    const std::string bytes = Utf16ToUtf8(FileName);
    const size_t n = StoredNameLength(bytes);
    // Clearing all 260 bytes leaves a zero after even the longest name.
    std::memset(element.FileName, 0, sizeof element.FileName);
    std::memcpy(element.FileName, bytes.data(), n);
}

uint64_t CurrentArchiveTime()
{
    uint64_t utc = 0;
    return HostNowAsDosFileTime(utc) ? utc : HostGetSystemTimeAsFileTime();
}

std::string StoredName(const TDirectoryElement &element)
{
    return std::string(element.FileName, strnlen(element.FileName, sizeof element.FileName));
}

bool IsPlausibleElement(const TDirectoryElement &element, int32_t ElementCount)
{
    return element.IsFolder <= 1 && element.IsDeleted <= 1 && element.EncMethod <= 1 && element.FileSize >= 0 &&
        element.ParentID >= kDirRoot && element.ParentID < ElementCount;
}
