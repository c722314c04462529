/*
 * Converts names between UTF-8 and UTF-16 and compares or folds text by ASCII rules alone. Both
 * decoders share DecodeUtf8 and differ only in what they put for a bad byte. The lossless one puts
 * a lone low surrogate there, which Utf16ToUtf8 turns back into the byte, so the ranges used by
 * the two must stay matched. Nothing here consults the system's locale.
 */
#include "archive/host/host_codepage.h"

#include <string>

namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

unsigned char UpperByte(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// The value picks the length, and each byte after the first carries six bits: U+20AC becomes E2 82
// AC. Surrogates must be dealt with by the caller, since they would be written as three bytes.
void AppendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A whole pair is tested first, because its low half may itself lie in DC80..DCFF and
        // would otherwise be taken for a kept byte. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // A byte that Utf8ToUtf16Lossless kept aside: back to the byte itself.
            out.push_back(static_cast<char>(c - 0xDC00));
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out.push_back('?');
            continue;
        }
        AppendUtf8(out, c);
    }
    return out;
}

namespace {

// Each byte that starts no valid UTF-8 sequence becomes `replace(byte)`.
template <typename Replace> std::u16string DecodeUtf8(std::string_view text, Replace replace)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            // The lead byte sets how many bytes follow, its own payload bits, and the smallest
            // value that needs this length. C0 and C1 are not accepted as leads, as they could
            // only begin overlong forms.
            extra = 1, cp = b0 & 0x1F, minimum = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, cp = b0 & 0x0F, minimum = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, cp = b0 & 0x07, minimum = 0x10000;
        } else {
            // Stray continuation bytes land here, as do C0, C1 and F5 to FF.
            out.push_back(replace(b0));
            ++i;
            continue;
        }
        // False when the text ends inside the sequence, so the loop below does not read past it.
        bool ok = i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past
        // U+10FFFF. Only the lead byte is replaced and decoding resumes right behind it, so a
        // cut-off E2 82 at the end gives two replacements.
        if (!ok || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(replace(b0));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // Splits the 20 bits left: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give D83D
            // and lower ten DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += 1 + extra;
    }
    return out;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
    return DecodeUtf8(text, [](unsigned char) { return char16_t{0xFFFD}; });
}

std::u16string Utf8ToUtf16Lossless(std::string_view text)
{
    // Bytes below 0x80 are never replaced, so the result lies in DC80..DCFF. Valid input yields a
    // low surrogate only behind its high one, so the two cannot be confused.
    return DecodeUtf8(text, [](unsigned char b) { return static_cast<char16_t>(0xDC00 + b); });
}

uint32_t HostUserLocaleId() { return kLocaleInvariant; }

int CompareByteStrings(uint32_t, uint32_t flags, const char *s1, int len1, const char *s2, int len2)
{
    if ((s1 == nullptr && len1 != 0) || (s2 == nullptr && len2 != 0)) {
        return 0;
    }
    // Any negative length, not just -1, means a zero-terminated string.
    const size_t n1 = len1 < 0 ? std::char_traits<char>::length(s1) : static_cast<size_t>(len1);
    const size_t n2 = len2 < 0 ? std::char_traits<char>::length(s2) : static_cast<size_t>(len2);
    const bool fold = (flags & kCompareIgnoreCase) != 0;
    for (size_t i = 0; i < n1 && i < n2; ++i) {
        // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
        auto a = static_cast<unsigned char>(s1[i]);
        auto b = static_cast<unsigned char>(s2[i]);
        if (fold) {
            // Folding goes to upper case, which affects the order against the signs between the
            // cases: "a" sorts after "_" unfolded (61 > 5F) but before it folded (41 < 5F).
            a = UpperByte(a);
            b = UpperByte(b);
        }
        if (a != b) {
            return a < b ? kCompareLess : kCompareGreater;
        }
    }
    if (n1 == n2) {
        return kCompareEqual;
    }
    // With a common start, the shorter string comes first: "ab" before "abc".
    return n1 < n2 ? kCompareLess : kCompareGreater;
}

uint32_t UpperAsciiInPlace(char *text, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(UpperByte(static_cast<unsigned char>(text[i])));
    }
    return length;
}

uint32_t LowerAsciiInPlace(char *text, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            text[i] = static_cast<char>(c + 32);
        }
    }
    return length;
}

bool CopyBytesUnchanged(const char *source, char *dest, uint32_t length)
{
    // move, unlike copy, allows the two ranges to overlap.
    std::char_traits<char>::move(dest, source, length);
    return true;
}

bool SameTextAscii(std::u16string_view a, std::u16string_view b)
{
    // Folding maps one unit to one unit, so texts of different length cannot be equal.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::u16string ReplaceAllIgnoreCaseAscii(std::u16string_view text, std::u16string_view from, std::u16string_view to)
{
    // An empty pattern would match at every place without moving i on, and the loop would not end.
    if (from.empty()) {
        return std::u16string(text);
    }
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        if (i + from.size() <= text.size() && SameTextAscii(text.substr(i, from.size()), from)) {
            // The inserted text is not searched again, so a `to` that contains `from` does no
            // harm.
            out.append(to);
            i += from.size();
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::u16string WideDecimal(long long value)
{
    const std::string digits = std::to_string(value);
    // Digits and the minus sign are ASCII, so widening each char gives the right UTF-16 unit.
    return std::u16string(digits.begin(), digits.end());
}
