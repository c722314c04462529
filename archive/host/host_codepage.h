#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The code-page and locale functions the archive engine was designed around, over UTF-8: the "ANSI"
// (8-bit) text of the engine is UTF-8, the OEM code page is the same as the ANSI one, and the single-byte
// case maps and orders only know ASCII, so UTF-8 sequences are never split or folded. Stateless; any thread.

// UTF-16 to 8-bit text. An unpaired U+DC80..U+DCFF is the byte AnsiToWideLossless kept aside and becomes
// that byte again; any other character that UTF-8 cannot hold (an unpaired surrogate) becomes "?".
std::string WideToAnsi(std::u16string_view text);
// 8-bit text to UTF-16. Each byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::u16string AnsiToWide(std::string_view text);
// The same for stored names, which must lead back to their bytes: a byte that starts no valid UTF-8
// sequence (a name cut mid-character by an earlier writer) becomes U+DC00 + the byte, so that
// WideToAnsi(AnsiToWideLossless(x)) == x for every x.
std::u16string AnsiToWideLossless(std::string_view text);

// The locale identifier the engine sees as the user's: the invariant locale, since names are UTF-8 in
// every locale of this port.
constexpr uint32_t kLocaleInvariant = 0x007F;
constexpr uint32_t kLocaleTurkish = 0x041F;
uint32_t HostGetUserDefaultLCID();

constexpr uint32_t NORM_IGNORECASE = 0x00000001;
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// Compares two 8-bit strings by unsigned byte value, ASCII letters folded when NORM_IGNORECASE is given.
// A length of -1 means "up to the terminating zero". Returns CSTR_LESS_THAN, CSTR_EQUAL or
// CSTR_GREATER_THAN, or 0 for a null string with a length other than 0.
int HostCompareStringA(uint32_t locale, uint32_t flags, const char *s1, int len1, const char *s2, int len2);

// In-place case maps of `length` bytes: ASCII letters only. Return the number of bytes handled.
uint32_t HostCharUpperBuffA(char *text, uint32_t length);
uint32_t HostCharLowerBuffA(char *text, uint32_t length);
// OEM and ANSI are one code page here: both copy `length` bytes.
bool HostOemToCharBuffA(const char *source, char *dest, uint32_t length);
bool HostCharToOemBuffA(const char *source, char *dest, uint32_t length);

// ASCII-only case-insensitive equality and replacement of UTF-16 texts (file names).
bool SameTextAscii(std::u16string_view a, std::u16string_view b);
std::u16string ReplaceAllIgnoreCaseAscii(std::u16string_view text, std::u16string_view from, std::u16string_view to);
// The decimal form of a number as UTF-16.
std::u16string WideDecimal(long long value);
