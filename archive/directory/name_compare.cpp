/*
 * Compares 8-bit names through byte tables built once for a locale. BuildNameTables gives each
 * byte a place in the locale's order; if no two bytes share a place, the tables work in rank mode
 * and CompareCore decides on places alone. Otherwise the same arrays hold plain byte maps and
 * AnsiCompare asks the locale's own compare function each time. NameTables keeps the process-wide
 * set that the Q_ functions use, while the functions taking a table set can run on another locale.
 * The two key builders turn a name into bytes that repeat the rank mode comparison, so they refuse
 * to work without it.
 */
#include "archive/directory/name_compare.h"

#include "archive/host/host_codepage.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace {

// Stands for "no length limit". CompareCore then stops only at a difference or at the end of a
// string, and AnsiCompare tests for this value to choose how it passes lengths to the locale.
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// Code page 1254: the place of each byte in the Turkish order.
constexpr uint8_t kTurkishRank[256] = {
    0,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,
    23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  1,   33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,
    44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  72,
    82,  84,  88,  94,  100, 102, 106, 112, 120, 122, 124, 126, 129, 136, 144, 146, 148, 150, 155, 160, 167, 169,
    171, 174, 176, 177, 178, 179, 180, 181, 182, 65,  81,  83,  87,  89,  99,  101, 105, 117, 119, 121, 123, 125,
    127, 131, 143, 145, 147, 149, 154, 156, 166, 168, 170, 172, 175, 183, 184, 185, 186, 187, 248, 249, 188, 189,
    190, 191, 192, 193, 194, 195, 196, 197, 198, 250, 251, 252, 253, 199, 200, 201, 202, 203, 204, 205, 206, 207,
    208, 209, 210, 254, 255, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227,
    228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240, 241, 242, 243, 74,  76,  75,  77,  80,  73,
    78,  86,  98,  95,  96,  97,  116, 113, 114, 115, 104, 130, 139, 137, 138, 140, 142, 244, 245, 163, 161, 162,
    165, 118, 153, 151, 67,  69,  68,  70,  79,  66,  71,  85,  93,  90,  91,  92,  111, 110, 109, 108, 103, 128,
    133, 132, 134, 135, 141, 246, 247, 158, 159, 157, 164, 107, 152, 173,
};

// Turkish case maps. The blank keeps its own value: folding it to the end of the string would make a
// name equal to its prefix before a blank ("a b" would open "a").
uint8_t TurkishUpper(uint8_t c)
{
    // Has to come before the a to z range, which would otherwise turn 'i' into 'I'. In Turkish the
    // dotted i pairs with 221 and the dotless 253 with 'I'.
    if (c == 'i')
        return 221;
    if (c >= 'a' && c <= 'z')
        return static_cast<uint8_t>(c - 32);
    if (c >= 224 && c <= 246)
        return static_cast<uint8_t>(c - 32);
    if (c >= 249 && c <= 252)
        return static_cast<uint8_t>(c - 32);
    if (c == 253)
        return 'I';
    if (c == 254)
        return 222;
    return c;
}

// Mirror of TurkishUpper: 'I' goes to 253 and 221 to 'i', again tested ahead of the plain range.
// Bytes in the gaps between the ranges, such as 215, keep their value.
uint8_t TurkishLower(uint8_t c)
{
    if (c == 'I')
        return 253;
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint8_t>(c + 32);
    if (c >= 192 && c <= 214)
        return static_cast<uint8_t>(c + 32);
    if (c >= 217 && c <= 220)
        return static_cast<uint8_t>(c + 32);
    if (c == 221)
        return 'i';
    if (c == 222)
        return 254;
    return c;
}

// Walks both strings together: each byte is mapped through `map` (none: the byte itself), and where the
// mapped values differ and `upper` is given, through `upper` as well. Only the ends of both strings end
// the walk with equality, so a proper prefix always sorts first.
int CompareCore(const uint8_t *map, const uint8_t *upper, const char *p1, const char *p2, size_t maxLength)
{
    if (p1 == nullptr)
        p1 = "";
    if (p2 == nullptr)
        p2 = "";
    for (size_t i = 0; i < maxLength; ++i) {
        const auto a = static_cast<uint8_t>(p1[i]);
        const auto b = static_cast<uint8_t>(p2[i]);
        // A zero byte is the end of the string and skips the map, so the end enters the comparison
        // as 0 whatever place the table gives that byte.
        unsigned ma = (map != nullptr && a != 0) ? map[a] : a;
        unsigned mb = (map != nullptr && b != 0) ? map[b] : b;
        // Folding is needed only where the values differ, since equal values fold alike. With the
        // Turkish tables 'a' has place 65 and 'A' 72; Upper takes both to 72 and the walk goes on.
        if (ma != mb && upper != nullptr) {
            ma = upper[ma];
            mb = upper[mb];
        }
        if (ma != mb) {
            return static_cast<int>(ma) - static_cast<int>(mb);
        }
        // Reached only when the values count as equal. If just one string ends here, the shorter
        // sorts first; without this test the loop would read past its terminator.
        if (a == 0 || b == 0) {
            return a == b ? 0 : (a == 0 ? -1 : 1);
        }
    }
    return 0;
}

// Nil rules of the byte comparisons: a missing string equals an empty one and sorts before others.
bool NilResult(const char *p1, const char *p2, int &result)
{
    // Returns true when a null pointer was involved and result is settled; false leaves result
    // alone and the caller must compare the bytes.
    if (p1 != nullptr && p2 != nullptr) {
        return false;
    }
    const bool empty1 = p1 == nullptr || *p1 == '\0';
    const bool empty2 = p2 == nullptr || *p2 == '\0';
    result = (empty1 && empty2) ? 0 : (empty1 ? -1 : 1);
    return true;
}

size_t BoundedLength(const char *p, int maxLength)
{
    // The limit may be larger than the string, so the length stops at the terminator: "abc" with a
    // limit of 10 gives 3.
    return p == nullptr ? 0 : strnlen(p, static_cast<size_t>(maxLength));
}

int LocaleCompare(const NameTableSet &tables, uint32_t flags, const char *p1, int len1, const char *p2, int len2)
{
    // The locale's answer is centred on 2 for equal, so taking 2 away gives the negative, zero or
    // positive result the callers promise.
    return tables.Locale.Compare(tables.Locale.LocaleId, flags, p1 == nullptr ? "" : p1, len1, p2 == nullptr ? "" : p2,
                                 len2) -
        2;
}

int AnsiCompare(const NameTableSet &tables, bool ignoreCase, const char *p1, const char *p2, size_t maxLength)
{
    // In rank mode the order is already in the tables and no locale call is made. Case is ignored
    // by handing over Upper; a null pointer there keeps the comparison exact.
    if (tables.RankMode) {
        return CompareCore(tables.Rank, ignoreCase ? tables.Upper : nullptr, p1, p2, maxLength);
    }
    const uint32_t flags = ignoreCase ? kCompareIgnoreCase : 0;
    // Must be settled before the cast below, because kUnlimited does not fit an int. The length -1
    // tells the locale function to go by the terminator.
    if (maxLength == kUnlimited) {
        return LocaleCompare(tables, flags, p1, -1, p2, -1);
    }
    const int max = static_cast<int>(maxLength);
    return LocaleCompare(tables, flags, p1, static_cast<int>(BoundedLength(p1, max)), p2,
                         static_cast<int>(BoundedLength(p2, max)));
}

} // namespace

NameLocale HostNameLocale()
{
    return NameLocale{HostUserLocaleId(), CompareByteStrings, UpperAsciiInPlace,
                      LowerAsciiInPlace,  CopyBytesUnchanged, CopyBytesUnchanged};
}

NameTableSet BuildNameTables(const NameLocale &Locale)
{
    NameTableSet t{};
    t.Locale = Locale;
    const bool turkish = Locale.LocaleId == kLocaleTurkish;
    if (turkish) {
        std::memcpy(t.Rank, kTurkishRank, sizeof t.Rank);
    } else {
        // A byte's place is the number of bytes that sort before it. Bytes the locale holds equal
        // get the same count and leave a gap: two bytes with 5 below them both take place 5, and
        // place 6 stays empty.
        for (int c = 0; c < 256; ++c) {
            const char cc = static_cast<char>(c);
            int less = 0;
            for (int b = 0; b < 256; ++b) {
                const char bb = static_cast<char>(b);
                if (Locale.Compare(Locale.LocaleId, 0, &bb, 1, &cc, 1) == kCompareLess) {
                    ++less;
                }
            }
            t.Rank[c] = static_cast<uint8_t>(less);
        }
    }
    // 256 bytes fill 256 places only if no two share one, so a single unseen place means that Rank
    // cannot be inverted and rank mode is off.
    bool seen[256] = {};
    for (int c = 0; c < 256; ++c) {
        t.Inverse[t.Rank[c]] = static_cast<uint8_t>(c);
        seen[t.Rank[c]] = true;
    }
    t.RankMode = true;
    for (bool s : seen) {
        t.RankMode = t.RankMode && s;
    }
    char all[256];
    for (int c = 0; c < 256; ++c) {
        all[c] = static_cast<char>(c);
    }
    if (t.RankMode) {
        // In rank mode the case tables map place to place, so a comparison never has to go back to
        // bytes. Turkish 'i' has place 117 and its capital, 221, place 118, hence Upper[117] is
        // 118.
        for (int c = 0; c < 256; ++c) {
            char upper = static_cast<char>(c);
            char lower = static_cast<char>(c);
            if (turkish) {
                upper = static_cast<char>(TurkishUpper(static_cast<uint8_t>(c)));
                lower = static_cast<char>(TurkishLower(static_cast<uint8_t>(c)));
            } else {
                Locale.Upper(&upper, 1);
                Locale.Lower(&lower, 1);
            }
            t.Upper[t.Rank[c]] = t.Rank[static_cast<uint8_t>(upper)];
            t.Lower[t.Rank[c]] = t.Rank[static_cast<uint8_t>(lower)];
        }
    } else {
        // Without a permutation the arrays change meaning: the case tables are indexed by byte,
        // and Inverse and Rank are overwritten with the two character set maps. Converting all 256
        // bytes in order makes each position the input byte. The buffer is refilled before Lower
        // because Upper changed it in place.
        char buffer[256];
        std::memcpy(buffer, all, sizeof buffer);
        Locale.Upper(buffer, 256);
        std::memcpy(t.Upper, buffer, sizeof buffer);
        std::memcpy(buffer, all, sizeof buffer);
        Locale.Lower(buffer, 256);
        std::memcpy(t.Lower, buffer, sizeof buffer);
        Locale.AnsiToOem(all, buffer, 256);
        std::memcpy(t.Inverse, buffer, sizeof buffer);
        Locale.OemToAnsi(all, buffer, 256);
        std::memcpy(t.Rank, buffer, sizeof buffer);
    }
    return t;
}

const NameTableSet &NameTables()
{
    // A function-local static is initialised once even when several threads arrive together;
    // afterwards the tables are only read.
    static const NameTableSet tables = BuildNameTables(HostNameLocale());
    return tables;
}

int AnsiPCompStr(const NameTableSet &Tables, const char *P1, const char *P2)
{
    return AnsiCompare(Tables, false, P1, P2, kUnlimited);
}

int AnsiPCompText(const NameTableSet &Tables, const char *P1, const char *P2)
{
    return AnsiCompare(Tables, true, P1, P2, kUnlimited);
}

int Q_PCompStr(const char *P1, const char *P2)
{
    int result = 0;
    return NilResult(P1, P2, result) ? result : CompareCore(nullptr, nullptr, P1, P2, kUnlimited);
}

int Q_PCompText(const char *P1, const char *P2)
{
    int result = 0;
    return NilResult(P1, P2, result) ? result : CompareCore(nullptr, NameTables().Upper, P1, P2, kUnlimited);
}

char *Q_PStrToAnsi(char *P)
{
    for (char *q = P; q != nullptr && *q != '\0'; ++q) {
        *q = static_cast<char>(NameTables().Rank[static_cast<uint8_t>(*q)]);
    }
    return P;
}

char *Q_PStrToOem(char *P)
{
    for (char *q = P; q != nullptr && *q != '\0'; ++q) {
        *q = static_cast<char>(NameTables().Inverse[static_cast<uint8_t>(*q)]);
    }
    return P;
}

int Q_AnsiPCompStr(const char *P1, const char *P2) { return AnsiPCompStr(NameTables(), P1, P2); }

int Q_AnsiPCompText(const char *P1, const char *P2) { return AnsiPCompText(NameTables(), P1, P2); }

// Name must not be null, as the loop reads it at once. When the answer is false, Key keeps what it
// held before.
bool TextEqualityKey(const char *Name, std::string &Key)
{
    // In rank mode two bytes compare equal exactly when their places fold to the same place, and only
    // the ends of both names end a comparison with equality.
    const NameTableSet &tables = NameTables();
    if (!tables.RankMode) {
        return false;
    }
    Key.clear();
    for (const char *p = Name; *p != '\0'; ++p) {
        Key.push_back(static_cast<char>(tables.Upper[tables.Rank[static_cast<uint8_t>(*p)]]));
    }
    return true;
}

// With the Turkish tables "a" becomes 72 1 0 0 and "ab" becomes 72 1 82 1 0 0. The third byte, 0
// against 82, puts "a" first, just as the comparison does. Keys contain zero bytes, so they must
// be compared by length and not as C strings.
bool TextOrderKey(const NameTableSet &Tables, const char *Name, std::string &Key)
{
    // The comparison walks both names a character at a time and decides by the folded place; at equal
    // folded places the end of a name comes first. Each character becomes its folded place and a 1, the
    // end the folded place the comparison gives it and a 0.
    if (!Tables.RankMode) {
        return false;
    }
    Key.clear();
    for (const char *p = Name; *p != '\0'; ++p) {
        Key.push_back(static_cast<char>(Tables.Upper[Tables.Rank[static_cast<uint8_t>(*p)]]));
        Key.push_back(1);
    }
    // CompareCore folds the end of a string through Upper too when the values differ, so the key
    // has to use Upper[0] and not a plain 0. The closing 0 against a character's 1 then settles a
    // tie in favour of the shorter name.
    Key.push_back(static_cast<char>(Tables.Upper[0]));
    Key.push_back(0);
    return true;
}

int Q_CompStrL(const std::string &S1, const std::string &S2, int MaxL)
{
    // The test on MaxL also keeps a negative limit from turning into a huge size_t in the cast.
    return MaxL <= 0 ? 0 : CompareCore(nullptr, nullptr, S1.c_str(), S2.c_str(), static_cast<size_t>(MaxL));
}

int Q_CompTextL(const std::string &S1, const std::string &S2, int MaxL)
{
    return MaxL <= 0 ? 0 : CompareCore(nullptr, NameTables().Upper, S1.c_str(), S2.c_str(), static_cast<size_t>(MaxL));
}

int Q_AnsiCompStrL(const char *P1, const char *P2, int MaxL)
{
    return MaxL <= 0 ? 0 : AnsiCompare(NameTables(), false, P1, P2, static_cast<size_t>(MaxL));
}

int Q_AnsiCompTextL(const char *P1, const char *P2, int MaxL)
{
    return MaxL <= 0 ? 0 : AnsiCompare(NameTables(), true, P1, P2, static_cast<size_t>(MaxL));
}
