/*
 * Turns raw bytes into text and back in several notations: plain copy, hexadecimal in two cases,
 * Base64, uuencoding and xxencoding. Each notation is one shared constant object, and a
 * mutex-guarded registry maps format numbers to these objects and holds the default number.
 * StrToFormat and FormatToStr look the object up, ask IsValid and only then encode or decode;
 * ConvertFormat chains the two through raw bytes. ToStr means text to bytes, StrTo bytes to text.
 * The last four functions break text into lines or wrapped blocks and undo that, without using the
 * registry.
 */
#include "archive/cipher/arc_string_format.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

using namespace std::string_view_literals;

// Characters after the alphabet are the separators that a valid text may also hold.
constexpr std::string_view kHexTable = "0123456789ABCDEFX$ abcdefhHx()[]{},;:-_/*+\"'\t\n\r"sv;
constexpr std::string_view kHexLTable = "0123456789abcdefX$ ABCDEFhHx()[]{},;:-_/*+\"'\t\n\r"sv;
// The characters - and _ are separators here, skipped in decoding; they are not the digits 62 and
// 63 of URL-safe Base64.
constexpr std::string_view kMime64Table =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= $()[]{},;:-_*\"'\t\n\r"sv;
// Zero is written as a backquote, not a space; the space sits after the 64 digits and is a
// separator.
constexpr std::string_view kUUTable = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ \t\n\r"sv;
constexpr std::string_view kXXTable =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz \"()[]'\t\n\r"sv;

constexpr int kUULineBytes = 45;

int TableIndex(std::string_view table, char c, size_t limit = std::string_view::npos)
{
    const size_t n = std::min(limit, table.size());
    for (size_t i = 0; i < n; ++i)
        if (table[i] == c)
            return static_cast<int>(i);
    return -1;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Letters compare without regard to case, so either hexadecimal table reads either case.
int TableIndexNoCase(std::string_view table, char c)
{
    const char lc = LowerAscii(c);
    for (size_t i = 0; i < table.size(); ++i)
        if (LowerAscii(table[i]) == lc)
            return static_cast<int>(i);
    return -1;
}

bool AllInTable(std::string_view value, std::string_view table)
{
    return std::all_of(value.begin(), value.end(), [&](char c) { return TableIndex(table, c) >= 0; });
}

std::string Hex(std::string_view value, std::string_view table)
{
    std::string out;
    out.reserve(value.size() * 2);
    for (unsigned char b : value) {
        out += table[b >> 4];
        out += table[b & 15];
    }
    return out;
}

// Collects digits in pairs, the first waiting in high until its partner comes. Indexes 16 and 17
// are the prefix signs and larger ones separators, so "4 1" gives the byte 41 hex; a last digit
// without a partner is dropped.
std::string UnHex(std::string_view value, std::string_view table)
{
    std::string out;
    bool prefixSeen = false;
    bool haveHigh = false;
    int high = 0;
    for (char c : value) {
        const int i = TableIndexNoCase(table, c);
        if (i < 0 || i > 17)
            continue;
        if (i >= 16) {
            // "0x1F" and "$1F" name one byte: the first prefix drops what came before it.
            if (!prefixSeen) {
                // In "0x1F" the leading 0 already waits as a high digit; without the reset it
                // would pair with the 1.
                prefixSeen = true;
                out.clear();
                haveHigh = false;
            }
            continue;
        }
        if (!haveHigh) {
            high = i;
            haveHigh = true;
        } else {
            out += static_cast<char>((high << 4) | i);
            haveHigh = false;
        }
    }
    return out;
}

// Writes four digits per started group of three bytes, missing bytes counting as zero; marking the
// surplus is left to the caller. The single byte 01 hex becomes 010000 hex, giving digits 0, 16,
// 0, 0.
std::string EncodeGroups(std::string_view bytes, std::string_view alphabet)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = (v << 8) | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (int k = 3; k >= 0; --k)
            out += alphabet[(v >> (6 * k)) & 63];
    }
    return out;
}

struct FormatRegistry {
    std::mutex lock;
    std::vector<TStringFormatClass> classes;
    int32_t defaultFormat = fmtMIME64;

    FormatRegistry()
    {
        classes = {TStringFormat::Class(),        TStringFormat_HEX::Class(), TStringFormat_HEXL::Class(),
                   TStringFormat_MIME64::Class(), TStringFormat_UU::Class(),  TStringFormat_XX::Class()};
    }

    // Does not lock: the caller must hold lock, which is not recursive. Returns null for an
    // unknown number, and for the default too once its class has been unregistered.
    TStringFormatClass Find(int32_t format)
    {
        if (format == fmtDEFAULT)
            format = defaultFormat;
        for (auto cls : classes)
            if (cls->Format() == format)
                return cls;
        return nullptr;
    }
};

FormatRegistry &TheRegistry()
{
    static FormatRegistry registry;
    return registry;
}

std::string_view Bounded(const char *value, int32_t len)
{
    if (value == nullptr)
        return {};
    if (len < 0)
        return std::string_view(value, std::strlen(value));
    return std::string_view(value, static_cast<size_t>(len));
}

} // namespace

// Copy format.
std::string TStringFormat::ToStr(std::string_view Value) const { return std::string(Value); }
std::string TStringFormat::StrTo(std::string_view Value) const { return std::string(Value); }
std::string TStringFormat::Name() const { return "copy Input to Output"; }
int32_t TStringFormat::Format() const { return fmtCOPY; }
bool TStringFormat::IsValid(std::string_view, bool) const { return true; }
const TStringFormat *TStringFormat::Class()
{
    // One object per format lives until exit; its address is the identity that
    // UnregisterStringFormats compares.
    static const TStringFormat instance;
    return &instance;
}

// Hexadecimal.
std::string TStringFormat_HEX::ToStr(std::string_view Value) const { return UnHex(Value, CharTable()); }
std::string TStringFormat_HEX::StrTo(std::string_view Value) const { return Hex(Value, CharTable()); }
std::string TStringFormat_HEX::Name() const { return "Hexadecimal"; }
int32_t TStringFormat_HEX::Format() const { return fmtHEX; }
bool TStringFormat_HEX::IsValid(std::string_view Value, bool ToStr) const
{
    return !ToStr || AllInTable(Value, CharTable());
}
std::string_view TStringFormat_HEX::CharTable() const { return kHexTable; }
const TStringFormat *TStringFormat_HEX::Class()
{
    static const TStringFormat_HEX instance;
    return &instance;
}

std::string TStringFormat_HEXL::Name() const { return "Hexadecimal lowercase"; }
int32_t TStringFormat_HEXL::Format() const { return fmtHEXL; }
std::string_view TStringFormat_HEXL::CharTable() const { return kHexLTable; }
const TStringFormat *TStringFormat_HEXL::Class()
{
    static const TStringFormat_HEXL instance;
    return &instance;
}

// Base64.
std::string TStringFormat_MIME64::StrTo(std::string_view Value) const
{
    std::string out = EncodeGroups(Value, CharTable().substr(0, 64));
    const size_t rest = Value.size() % 3;
    // A remainder of 1 leaves two meaningful digits and two "=", a remainder of 2 three and one:
    // the byte 01 hex comes out as "AQ==".
    if (rest != 0)
        std::fill(out.end() - static_cast<std::ptrdiff_t>(3 - rest), out.end(), '=');
    return out;
}

// Padding is decoded as zero digits and then cut off: expected starts at three bytes per four
// characters and drops by one per "=". "QUI=" yields three bytes, expected falls to 2, and "AB"
// remains; "QUI" without padding gives the same.
std::string TStringFormat_MIME64::ToStr(std::string_view Value) const
{
    const std::string_view alphabet = CharTable().substr(0, 64);
    const size_t padded = (Value.size() + 3) / 4 * 4;
    int64_t expected = static_cast<int64_t>(padded / 4 * 3);
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    auto take = [&](uint32_t v) {
        bits = (bits << 6) | v;
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    };
    for (char c : Value) {
        const int i = TableIndex(alphabet, c);
        if (i >= 0) {
            take(static_cast<uint32_t>(i));
        } else if (c == '=') {
            --expected;
            take(0);
        }
    }
    // The missing "=" of an unpadded text count as padding.
    for (size_t k = Value.size(); k < padded; ++k) {
        --expected;
        take(0);
    }
    // An incomplete group is shifted up to 24 bits so that its whole bytes can be taken from the
    // top: 2 digits hold 1 byte, 3 hold 2.
    if (count > 0) {
        bits <<= 6 * (4 - count);
        for (int k = 0; k < count * 6 / 8; ++k)
            out += static_cast<char>(bits >> (16 - 8 * k));
    }
    // Separators count in the text length, so expected can exceed what was decoded; the clamp
    // keeps resize from adding zero bytes. "QUJD" with four spaces expects 6, but only 3 bytes
    // came out.
    out.resize(static_cast<size_t>(std::clamp<int64_t>(expected, 0, static_cast<int64_t>(out.size()))));
    return out;
}

std::string TStringFormat_MIME64::Name() const { return "MIME Base 64"; }
int32_t TStringFormat_MIME64::Format() const { return fmtMIME64; }
std::string_view TStringFormat_MIME64::CharTable() const { return kMime64Table; }
const TStringFormat *TStringFormat_MIME64::Class()
{
    static const TStringFormat_MIME64 instance;
    return &instance;
}

// Uuencoding and xxencoding: lines of at most 45 bytes, each a length character and 4 characters per
// started group of 3 bytes, with no line breaks between them.
std::string TStringFormat_UU::StrTo(std::string_view Value) const
{
    const std::string_view table = CharTable();
    std::string out;
    for (size_t i = 0; i < Value.size(); i += kUULineBytes) {
        const std::string_view line = Value.substr(i, kUULineBytes);
        // The length digit counts bytes, not characters: in uuencoding 50 bytes give "M" for 45
        // with 60 characters, then "%" for 5 with 8, 70 in all.
        out += table[line.size()];
        out += EncodeGroups(line, table.substr(0, 64));
    }
    return out;
}

std::string TStringFormat_UU::ToStr(std::string_view Value) const
{
    const std::string_view table = CharTable();
    std::string out;
    size_t pos = 0;
    while (pos < Value.size()) {
        // A length digit must stand here: a separator, even a line break, is rejected, while
        // inside groups separators are skipped.
        const int n = TableIndex(table, Value[pos++], 64);
        if (n < 0 || n > kUULineBytes)
            throw EStringFormat("Input is not an valid " + Name() + " Format.");
        int remaining = n;
        for (int group = 0; group < (n + 2) / 3 && pos < Value.size(); ++group) {
            uint32_t v = 0;
            int got = 0;
            while (got < 4 && pos < Value.size()) {
                const int i = TableIndex(table, Value[pos++], 64);
                if (i < 0)
                    continue;
                v = (v << 6) | static_cast<uint32_t>(i);
                ++got;
            }
            v <<= 6 * (4 - got);
            // remaining cuts off the zero fill of the last group: a line of 5 bytes has 2 groups,
            // giving 3 bytes and then 2.
            for (int k = 0; k < 3 && remaining > 0; ++k, --remaining)
                out += static_cast<char>(v >> (16 - 8 * k));
        }
    }
    return out;
}

std::string TStringFormat_UU::Name() const { return "UU Coding"; }
int32_t TStringFormat_UU::Format() const { return fmtUU; }

bool TStringFormat_UU::IsValid(std::string_view Value, bool ToStr) const
{
    if (!ToStr)
        return true;
    const std::string_view table = CharTable();
    if (!AllInTable(Value, table))
        return false;
    // A line holds what the encoder writes: 4 characters per started group of 3 bytes.
    int expected = 0;
    bool atLineStart = true;
    for (char c : Value) {
        const int i = TableIndex(table, c);
        if (atLineStart) {
            // Separators have indexes from 64 up, so this also rejects them where a length is due.
            if (i > kUULineBytes)
                return false;
            expected = (i + 2) / 3 * 4;
            atLineStart = expected == 0;
            continue;
        }
        if (i >= 64)
            continue;
        if (--expected == 0)
            atLineStart = true;
    }
    // A text cut short ends inside a line and fails here.
    return atLineStart;
}

std::string_view TStringFormat_UU::CharTable() const { return kUUTable; }
const TStringFormat *TStringFormat_UU::Class()
{
    static const TStringFormat_UU instance;
    return &instance;
}

std::string TStringFormat_XX::Name() const { return "XX Coding"; }
int32_t TStringFormat_XX::Format() const { return fmtXX; }
std::string_view TStringFormat_XX::CharTable() const { return kXXTable; }
const TStringFormat *TStringFormat_XX::Class()
{
    static const TStringFormat_XX instance;
    return &instance;
}

// A class whose number is already present takes over that entry, keeping its place in the list.
// Only the pointer is stored, so the object must stay alive while registered. Format() runs under
// the lock and must not call the registry functions.
void RegisterStringFormats(const std::vector<TStringFormatClass> &Classes)
{
    auto &reg = TheRegistry();
    std::lock_guard guard(reg.lock);
    for (auto cls : Classes) {
        if (cls == nullptr || cls->Format() == -1)
            continue;
        auto it = std::find_if(reg.classes.begin(), reg.classes.end(),
                               [&](TStringFormatClass c) { return c->Format() == cls->Format(); });
        if (it != reg.classes.end())
            *it = cls;
        else
            reg.classes.push_back(cls);
    }
}

// Matches by object, not number, so removing a class that was already replaced leaves its
// successor in place. The default number is kept even when its class goes.
void UnregisterStringFormats(const std::vector<TStringFormatClass> &Classes)
{
    auto &reg = TheRegistry();
    std::lock_guard guard(reg.lock);
    for (auto cls : Classes)
        reg.classes.erase(std::remove(reg.classes.begin(), reg.classes.end(), cls), reg.classes.end());
}

TStringFormatClass StringFormat(int32_t Format)
{
    auto &reg = TheRegistry();
    std::lock_guard guard(reg.lock);
    return reg.Find(Format);
}

void GetStringFormats(std::vector<std::pair<std::string, TStringFormatClass>> *List)
{
    if (List == nullptr)
        return;
    auto &reg = TheRegistry();
    std::lock_guard guard(reg.lock);
    // Appends to the list without clearing it. Name() runs under the lock, so it must not call
    // back into the registry.
    for (auto cls : reg.classes)
        List->emplace_back(cls->Name(), cls);
}

int32_t DefaultStringFormat()
{
    auto &reg = TheRegistry();
    std::lock_guard guard(reg.lock);
    return reg.defaultFormat;
}

void SetDefaultStringFormat(int32_t Format)
{
    auto &reg = TheRegistry();
    std::lock_guard guard(reg.lock);
    // fmtDEFAULT is ruled out first: Find would resolve it to the current default and succeed, and
    // storing it would leave the default referring to itself.
    const bool known = Format != fmtDEFAULT && reg.Find(Format) != nullptr;
    reg.defaultFormat = known ? Format : fmtMIME64;
}

namespace {
TStringFormatClass RequireFormat(int32_t Format)
{
    TStringFormatClass cls = StringFormat(Format);
    if (cls == nullptr)
        throw EStringFormat("String Format \"" + std::to_string(Format) + "\" not exists.");
    return cls;
}
} // namespace

std::string StrToFormat(const char *Value, int32_t Len, int32_t Format)
{
    const std::string_view bytes = Bounded(Value, Len);
    // Empty input returns before the lookup, so it gives empty output even for an unregistered
    // format instead of throwing.
    if (Value == nullptr || Format == 0 || bytes.empty())
        return {};
    TStringFormatClass cls = RequireFormat(Format);
    if (!cls->IsValid(bytes, false))
        throw EStringFormat("Input can not be convert to " + cls->Name() + " Format.");
    return cls->StrTo(bytes);
}

std::string StrToFormat(std::string_view Value, int32_t Format)
{
    return StrToFormat(Value.data(), static_cast<int32_t>(Value.size()), Format);
}

std::string FormatToStr(const char *Value, int32_t Len, int32_t Format)
{
    const std::string_view text = Bounded(Value, Len);
    if (Value == nullptr || Format == 0 || text.empty())
        return {};
    TStringFormatClass cls = RequireFormat(Format);
    // The check matters because the hexadecimal and Base64 decoders silently skip characters they
    // do not know.
    if (!cls->IsValid(text, true))
        throw EStringFormat("Input is not an valid " + cls->Name() + " Format.");
    return cls->ToStr(text);
}

std::string FormatToStr(std::string_view Value, int32_t Format)
{
    return FormatToStr(Value.data(), static_cast<int32_t>(Value.size()), Format);
}

std::string ConvertFormat(const char *Value, int32_t Len, int32_t FromFormat, int32_t ToFormat)
{
    if (FromFormat == 0 || ToFormat == 0)
        return {};
    // Equal numbers return the text as it is, unchecked. Otherwise it passes through raw bytes:
    // hexadecimal "414243" becomes "ABC" and then Base64 "QUJD".
    if (FromFormat == ToFormat)
        return std::string(Bounded(Value, Len));
    return StrToFormat(FormatToStr(Value, Len, FromFormat), ToFormat);
}

std::string ConvertFormat(std::string_view Value, int32_t FromFormat, int32_t ToFormat)
{
    return ConvertFormat(Value.data(), static_cast<int32_t>(Value.size()), FromFormat, ToFormat);
}

bool IsValidFormat(std::string_view Value, int32_t Format)
{
    if (Value.empty())
        return true;
    // An unknown format gives false here, where FormatToStr would throw.
    TStringFormatClass cls = StringFormat(Format);
    return cls != nullptr && cls->IsValid(Value, true);
}

bool IsValidString(std::string_view Value, int32_t Format)
{
    if (Value.empty())
        return true;
    TStringFormatClass cls = StringFormat(Format);
    return cls != nullptr && cls->IsValid(Value, false);
}

// A value no longer than one block comes back without a break; otherwise each full block gets CR
// LF and a shorter last one does not. With BlockSize 4, "ABCDEF" gets one break and "ABCDEFGH"
// two, the second at the end.
std::string InsertCR(std::string_view Value, int32_t BlockSize)
{
    if (BlockSize <= 0 || static_cast<size_t>(BlockSize) >= Value.size())
        return std::string(Value);
    const size_t block = static_cast<size_t>(BlockSize);
    std::string out;
    out.reserve(Value.size() + Value.size() / block * 2);
    for (size_t i = 0; i < Value.size(); i += block) {
        const std::string_view piece = Value.substr(i, block);
        out += piece;
        if (piece.size() == block)
            out += "\r\n";
    }
    return out;
}

// Drops each CR and LF, including those in the text before InsertCR. Uuencoded text broken by
// InsertCR needs this before decoding, since a break may fall where a length digit is due.
std::string DeleteCR(std::string_view Value)
{
    std::string out;
    out.reserve(Value.size());
    for (char c : Value)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// Unlike InsertCR, a shorter last piece is closed as well: "ABCDE" with size 2 and square brackets
// gives "[AB][CD][E]". A value no longer than one block is returned unwrapped.
std::string InsertBlocks(std::string_view Value, std::string_view BlockStart, std::string_view BlockEnd,
                         int32_t BlockSize)
{
    if (BlockSize <= 0 || static_cast<size_t>(BlockSize) >= Value.size())
        return std::string(Value);
    std::string out;
    for (size_t i = 0; i < Value.size(); i += static_cast<size_t>(BlockSize)) {
        out += BlockStart;
        out += Value.substr(i, static_cast<size_t>(BlockSize));
        out += BlockEnd;
    }
    return out;
}

// Keeps what lies between the marks and drops text outside them, so "[AB]x[CD]" gives "ABCD". A
// text without a given, non-empty BlockStart yields an empty string.
std::string RemoveBlocks(std::string_view Value, std::string_view BlockStart, std::string_view BlockEnd)
{
    std::string out;
    size_t pos = 0;
    while (true) {
        if (!BlockStart.empty()) {
            const size_t open = Value.find(BlockStart, pos);
            if (open == std::string_view::npos)
                break;
            pos = open + BlockStart.size();
        } else if (pos >= Value.size()) {
            break;
        }
        // When no end mark follows, the rest of the text belongs to the last block.
        const size_t close = BlockEnd.empty() ? std::string_view::npos : Value.find(BlockEnd, pos);
        if (close == std::string_view::npos) {
            out += Value.substr(pos);
            break;
        }
        out += Value.substr(pos, close - pos);
        pos = close + BlockEnd.size();
    }
    return out;
}
