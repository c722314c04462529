#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text conversions and the single-byte locale of the archive engine: the engine's 8-bit text is UTF-8,
// its OEM code page is the same as its ANSI one, and the single-byte case maps and orders only know
// ASCII, so UTF-8 sequences are never split or folded. Stateless; any thread.

// UTF-16 to UTF-8. An unpaired U+DC80..U+DCFF is the byte Utf8ToUtf16Lossless kept aside and becomes
// that byte again; any other character that UTF-8 cannot hold (an unpaired surrogate) becomes "?".
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16. Each byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// The same for stored names, which must lead back to their bytes: a byte that starts no valid UTF-8
// sequence (a name cut mid-character by an earlier writer) becomes U+DC00 + the byte, so that
// Utf16ToUtf8(Utf8ToUtf16Lossless(x)) == x for every x.
std::u16string Utf8ToUtf16Lossless(std::string_view text);

// The locale identifier the engine sees as the user's: the invariant locale, since names are UTF-8 in
// every locale of this port.
constexpr uint32_t kLocaleInvariant = 0x007F;
constexpr uint32_t kLocaleTurkish = 0x041F;
uint32_t HostUserLocaleId();

// The flag and the three results of CompareByteStrings; Less, Equal and Greater are 1, 2 and 3 so that
// a result minus kCompareEqual is the sign of the order.
constexpr uint32_t kCompareIgnoreCase = 0x00000001;
constexpr int kCompareLess = 1;
constexpr int kCompareEqual = 2;
constexpr int kCompareGreater = 3;

// Compares two 8-bit strings by unsigned byte value, ASCII letters folded when kCompareIgnoreCase is
// given; the locale is not consulted (every locale orders bytes here). A length of -1 means "up to the
// terminating zero". Returns kCompareLess, kCompareEqual or kCompareGreater, or 0 for a null string
// with a length other than 0.
int CompareByteStrings(uint32_t locale, uint32_t flags, const char *s1, int len1, const char *s2, int len2);

// In-place case maps of `length` bytes: ASCII letters only, so that no byte of a UTF-8 sequence changes.
// Return the number of bytes handled.
uint32_t UpperAsciiInPlace(char *text, uint32_t length);
uint32_t LowerAsciiInPlace(char *text, uint32_t length);
// The OEM and the ANSI code page are one here: the map between them copies `length` bytes unchanged.
bool CopyBytesUnchanged(const char *source, char *dest, uint32_t length);

// ASCII-only case-insensitive equality and replacement of UTF-16 texts (file names).
bool SameTextAscii(std::u16string_view a, std::u16string_view b);
std::u16string ReplaceAllIgnoreCaseAscii(std::u16string_view text, std::u16string_view from, std::u16string_view to);
// The decimal form of a number as UTF-16.
std::u16string WideDecimal(long long value);
