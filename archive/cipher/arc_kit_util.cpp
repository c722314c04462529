/*
 * Table-driven checksums, a byte scrambler, rotations and bit scans, buffer and text helpers, and
 * a process-wide progress hook. The arithmetic helpers keep no state: a checksum or scramble
 * continues over split data when the caller passes the returned value back in. The lookup tables
 * are built at compile time and only read afterwards. The progress callback is shared by the whole
 * process; SetProgress replaces it and DoProgress copies it under the same mutex.
 */
#include "archive/cipher/arc_kit_util.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Constant-initialised, so static constructors in other files already read it as true.
bool InitTestIsOk = true;

namespace {

// Entry i is the state left after shifting the byte i out bit by bit, with Poly folded in whenever
// a 1 drops off the low end. For i = 128 seven shifts only move the bit down to 1 and the eighth
// folds, so entry 128 is Poly itself.
template <typename T, T Poly> constexpr std::array<T, 256> ReflectedTable()
{
    std::array<T, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        T crc = static_cast<T>(i);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<T>((crc & 1) ? (crc >> 1) ^ Poly : crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto kCRC16Table = ReflectedTable<uint16_t, 0xA001>();
constexpr auto kCRC32Table = ReflectedTable<uint32_t, 0xEDB88320u>();

constexpr uint8_t kTestVector[32] = {0x30, 0x44, 0xED, 0x6E, 0x45, 0xA4, 0x96, 0xF5, 0xF6, 0x35, 0xA2,
                                     0xEB, 0x3D, 0x1A, 0x5D, 0xD6, 0xCB, 0x1D, 0x09, 0x82, 0x2D, 0xBD,
                                     0xF5, 0x60, 0xC2, 0xB8, 0x58, 0xA1, 0x91, 0xF9, 0x81, 0xB1};

// Guards g_Progress, since a std::function must not be copied while another thread assigns it.
std::mutex g_ProgressLock;
TProgressEvent g_Progress;

} // namespace

// The low byte of the state combined with the data byte picks the entry, so one lookup replaces
// eight bit steps. From a start of 0 the single byte 0x80 picks entry 128 and returns 0xA001.
uint16_t CRC16(uint16_t CRC, const void *Buffer, int32_t Size)
{
    if (Buffer == nullptr || Size <= 0)
        return CRC;
    const auto *p = static_cast<const uint8_t *>(Buffer);
    for (int32_t i = 0; i < Size; ++i)
        CRC = static_cast<uint16_t>((CRC >> 8) ^ kCRC16Table[(CRC ^ p[i]) & 0xFF]);
    return CRC;
}

// The returned state is the start value for the next piece of the data, so a final inversion
// belongs after the last piece and not between pieces.
uint32_t CRC32(uint32_t CRC, const void *Buffer, int32_t Size)
{
    if (Buffer == nullptr || Size <= 0)
        return CRC;
    const auto *p = static_cast<const uint8_t *>(Buffer);
    for (int32_t i = 0; i < Size; ++i)
        CRC = (CRC >> 8) ^ kCRC32Table[(CRC ^ p[i]) & 0xFF];
    return CRC;
}

// The data byte enters the seed before the multiplication, so each output byte depends on the
// bytes before it as well. From seed 0 the byte 1 gives the seed 0x08088406 and is replaced by
// 0x08.
uint32_t RndXORBuffer(uint32_t Seed, void *Buffer, int32_t Size)
{
    if (Buffer == nullptr || Size <= 0)
        return Seed;
    auto *p = static_cast<uint8_t *>(Buffer);
    for (int32_t i = 0; i < Size; ++i) {
        Seed ^= p[i];
        Seed = Seed * 134775813u + 1u;
        p[i] = static_cast<uint8_t>(Seed >> 24);
    }
    return Seed;
}

// Nanoseconds of the monotonic clock; a difference of two readings divided by PerfFreq is a time
// in seconds.
double PerfCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double PerfFreq() { return 1e9; }

uint32_t RndTimeSeed()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Stays below 86400000, so the cast to 32 bits further down loses nothing.
    const uint64_t msToday =
        (static_cast<uint64_t>(now.tv_sec) % 86400u) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const uint64_t counter = static_cast<uint64_t>(mono.tv_sec) * 1000000000u + static_cast<uint64_t>(mono.tv_nsec);
    // Both halves of the 64-bit counter are folded in, so the slowly changing upper half also
    // takes part.
    return static_cast<uint32_t>(msToday) ^ static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32);
}

uint32_t CPUType()
{
#if defined(__x86_64__) || defined(__i386__)
    // The alignment-check and identification flags always toggle on the processors this runs on.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Bits 8 to 11 of EAX hold the base family; the extended family field is not added. Without
    // the leaf, or on another architecture, the answer is 4.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return (eax >> 8) & 0xF;
    return 4;
#else
    return 4;
#endif
}

// The mask makes the rotation count modulo 32, so 33 turns by 1 and 32 leaves the value unchanged.
uint32_t ROL(uint32_t Value, uint32_t Shift) { return std::rotl(Value, static_cast<int>(Shift & 31)); }
uint32_t ROR(uint32_t Value, uint32_t Shift) { return std::rotr(Value, static_cast<int>(Shift & 31)); }
// Rotates first and then adds, modulo 2^32; the three helpers below keep the same order.
uint32_t ROLADD(uint32_t Value, uint32_t Add, uint32_t Shift) { return ROL(Value, Shift) + Add; }
uint32_t RORADD(uint32_t Value, uint32_t Add, uint32_t Shift) { return ROR(Value, Shift) + Add; }
uint32_t ROLSUB(uint32_t Value, uint32_t Sub, uint32_t Shift) { return ROL(Value, Shift) - Sub; }
uint32_t RORSUB(uint32_t Value, uint32_t Sub, uint32_t Shift) { return ROR(Value, Shift) - Sub; }

uint32_t SwapInteger(uint32_t Value) { return __builtin_bswap32(Value); }

void SwapIntegerBuffer(const void *Source, void *Dest, int32_t Count)
{
    const auto *src = static_cast<const uint8_t *>(Source);
    auto *dst = static_cast<uint8_t *>(Dest);
    for (int32_t i = Count - 1; i >= 0; --i) {
        uint32_t w;
        // Copying through a local word allows unaligned buffers and lets a word be swapped in
        // place.
        std::memcpy(&w, src + 4 * i, 4);
        w = SwapInteger(w);
        std::memcpy(dst + 4 * i, &w, 4);
    }
}

// Mirrors the word: bit i moves to bit 31 - i, so 1 becomes 0x80000000.
uint32_t SwapBits(uint32_t Value)
{
    uint32_t out = 0;
    for (int i = 0; i < 32; ++i)
        out |= ((Value >> i) & 1u) << (31 - i);
    return out;
}

// Zero has no set bit and yields 0, the same answer as for bit 0, so a caller that must tell them
// apart tests the value first. For 0x50 LSBit gives 4 and MSBit gives 6.
uint32_t LSBit(uint32_t Value) { return Value == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(Value)); }
uint32_t MSBit(uint32_t Value) { return Value == 0 ? 0 : 31u - static_cast<uint32_t>(std::countl_zero(Value)); }
// The position of the bit when exactly one is set, else 0; the value 1 also yields 0.
uint32_t OneBit(uint32_t Value) { return std::popcount(Value) == 1 ? LSBit(Value) : 0; }

// The sign follows the first differing bytes taken as unsigned, so 0x80 ranks above 0x7F; a Size
// of 0 compares equal.
int32_t MemCompare(const void *P1, const void *P2, int32_t Size)
{
    const auto *a = static_cast<const uint8_t *>(P1);
    const auto *b = static_cast<const uint8_t *>(P2);
    for (int32_t i = 0; i < Size; ++i)
        if (a[i] != b[i])
            return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    return 0;
}

// Works from the end: single bytes until the rest is a multiple of 4, then whole words. For Size
// 10 it does bytes 9 and 8, then the words at 4 and 0.
void XORBuffers(const void *Source1, const void *Source2, int32_t Size, void *Dest)
{
    const auto *a = static_cast<const uint8_t *>(Source1);
    const auto *b = static_cast<const uint8_t *>(Source2);
    auto *d = static_cast<uint8_t *>(Dest);
    int32_t i = Size;
    while (i % 4 != 0) {
        --i;
        d[i] = a[i] ^ b[i];
    }
    while (i > 0) {
        i -= 4;
        uint32_t x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        x ^= y;
        std::memcpy(d + i, &x, 4);
    }
}

const uint8_t *GetTestVector() { return kTestVector; }

std::string GetShortClassName(std::string_view ClassName)
{
    // Only the first underscore counts, and a name without one is returned whole.
    const size_t us = ClassName.find('_');
    return std::string(us == std::string_view::npos ? ClassName : ClassName.substr(us + 1));
}

// There is one output byte per character, but each character supplies two, so reading stops
// halfway through the text: u"abc" gives 61 00 62.
std::string TextBytes(std::u16string_view Text)
{
    std::string bytes(Text.size(), '\0');
    for (size_t i = 0; i < Text.size(); ++i) {
        const char16_t unit = Text[i / 2];
        bytes[i] = static_cast<char>((i % 2 == 0) ? (unit & 0xFF) : (unit >> 8));
    }
    return bytes;
}

bool SameText(std::string_view A, std::string_view B)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
    // The size test must come first, because this form of std::equal reads as many bytes of B as A
    // has. Bytes outside A to Z compare exactly, whatever the locale.
    return A.size() == B.size() &&
        std::equal(A.begin(), A.end(), B.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string TrimBlanks(std::string_view Value)
{
    const size_t b = Value.find_first_not_of(" \t\r\n");
    // An all-blank value must leave here, since substr would throw for a start of npos.
    if (b == std::string_view::npos)
        return {};
    return std::string(Value.substr(b, Value.find_last_not_of(" \t\r\n") - b + 1));
}

void WipeBytes(void *Buffer, size_t Size)
{
    if (Buffer == nullptr)
        return;
    // One pass of zeros; the barrier makes the compiler treat the memory as read afterwards, so it
    // cannot drop the stores to memory that is about to be released.
    std::memset(Buffer, 0, Size);
    __asm__ __volatile__("" : : "r"(Buffer) : "memory");
}

void WipeString(std::string &Bytes)
{
    // The wipe comes before clear, which sets the size to 0 and would leave nothing to overwrite.
    WipeBytes(Bytes.data(), Bytes.size());
    Bytes.clear();
}

void SetProgress(TProgressEvent Event)
{
    std::lock_guard guard(g_ProgressLock);
    g_Progress = std::move(Event);
}

void DoProgress(const void *Sender, int64_t Current, int64_t Maximal)
{
    TProgressEvent event;
    {
        // The callback is copied under the lock but called outside it, so it may call SetProgress
        // itself without a deadlock.
        std::lock_guard guard(g_ProgressLock);
        event = g_Progress;
    }
    if (!event)
        return;
    // The callback takes 32-bit numbers, so larger values are reported as 2147483647; past that
    // point Current no longer grows.
    auto clamp32 = [](int64_t v) { return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v); };
    event(Sender, clamp32(Current), clamp32(Maximal));
}
