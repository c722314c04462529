#include "archive/cipher/arc_rijndael_vaes.h"

#include "archive/cipher/arc_rijndael_rounds.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

// GCC 12's AVX-512 headers start some results from an undefined register and then warn about it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

bool RijndaelCpuHasVaes()
{
    // Asked of the processor itself: not every compiler's feature test knows "vaes".
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool aes = (ecx & (1u << 25)) != 0;
    const bool osSavesState = (ecx & (1u << 27)) != 0;
    if (!aes || !osSavesState || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool avx512f = (ebx & (1u << 16)) != 0;
    const bool vaes = (ecx & (1u << 9)) != 0;
    if (!avx512f || !vaes)
        return false;
    // The system must save the vector state the wide code uses: SSE, AVX and all AVX-512 parts.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const unsigned kWanted = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    return (lo & kWanted) == kWanted;
}

namespace {

// Registers of four blocks each in flight at once: enough to cover the latency of the AES unit.
constexpr int kRegs = 4;
constexpr int kGroup = 4 * kRegs; // blocks per group

// Lanes moved one up, zero into lane 0: [a0 a1 a2 a3] -> [0 a0 a1 a2].
inline __m512i UpOne(__m512i a) { return _mm512_alignr_epi64(a, _mm512_setzero_si512(), 6); }
inline __m512i UpTwo(__m512i a) { return _mm512_alignr_epi64(a, _mm512_setzero_si512(), 4); }
inline __m512i LastLane(__m512i a) { return _mm512_shuffle_i64x2(a, a, 0xFF); }

// The register each of four blocks is laid over, and the register after them. cmCTS: f, f^c0,
// f^c0^c1, f^c0^c1^c2 (then f^c0^..^c3); cmCBC: f, c0, c1, c2 (then c3). f is in every lane.
template <bool Cbc> inline __m512i Chain(__m512i c, __m512i &f)
{
    if constexpr (Cbc) {
        const __m512i laid = _mm512_alignr_epi64(c, f, 6);
        f = LastLane(c);
        return laid;
    } else {
        const __m512i t = _mm512_xor_si512(c, UpOne(c));         // c0, c0^c1, c1^c2, c2^c3
        const __m512i inclusive = _mm512_xor_si512(t, UpTwo(t)); // c0, c0^c1, c0^c1^c2, c0^..^c3
        const __m512i laid = _mm512_xor_si512(f, UpOne(inclusive));
        f = _mm512_xor_si512(f, LastLane(inclusive));
        return laid;
    }
}

// The 64-bit lanes of a register that hold the blocks left, of four.
inline __mmask8 LanesFor(int blocksLeft)
{
    return blocksLeft >= 4 ? __mmask8(0xFF) : blocksLeft <= 0 ? __mmask8(0) : __mmask8((1u << (2 * blocksLeft)) - 1);
}

// Register j's place in a group; a register with nothing left to read or write keeps to the group's
// start, so that no address points past the data.
template <typename Byte> inline Byte *At(Byte *group, int j, __mmask8 lanes)
{
    return lanes != 0 ? group + 64 * j : group;
}

// One group of kGroup blocks; with Partial only the first `blocks` of them are read and written (the
// lanes past them hold zeros, which leave the cmCTS register as it is).
template <int Rounds, bool Cbc, bool Partial>
inline void DecodeGroup(const __m512i *k, const uint8_t *source, uint8_t *dest, int blocks, __m512i &f)
{
    __m512i s[kRegs];
    __mmask8 m[kRegs];
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
        m[j] = Partial ? LanesFor(blocks - 4 * j) : __mmask8(0xFF);
        const __m512i c =
            Partial ? _mm512_maskz_loadu_epi64(m[j], At(source, j, m[j])) : _mm512_loadu_si512(source + 64 * j);
        s[j] = _mm512_xor_si512(c, k[Rounds]);
    }
#pragma GCC unroll 14
    for (int r = Rounds - 1; r > 0; --r) {
#pragma GCC unroll 8
        for (int j = 0; j < kRegs; ++j)
            s[j] = _mm512_aesdec_epi128(s[j], k[r]);
    }
    // The ciphertext is read again for the chain before its place may be overwritten.
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
        const __m512i c =
            Partial ? _mm512_maskz_loadu_epi64(m[j], At(source, j, m[j])) : _mm512_loadu_si512(source + 64 * j);
        const __m512i plain = _mm512_xor_si512(_mm512_aesdeclast_epi128(s[j], k[0]), Chain<Cbc>(c, f));
        if (Partial)
            _mm512_mask_storeu_epi64(At(dest, j, m[j]), m[j], plain);
        else
            _mm512_storeu_si512(dest + 64 * j, plain);
    }
}

template <int Rounds, bool Cbc>
void Decode(const uint8_t *DecKeys, const uint8_t *Source, uint8_t *Dest, int Blocks, uint8_t *Feedback)
{
    __m512i k[Rounds + 1];
    for (int r = 0; r <= Rounds; ++r)
        k[r] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(DecKeys + 16 * r)));
    __m512i f = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Feedback)));
    int i = 0;
    for (; i + kGroup <= Blocks; i += kGroup)
        DecodeGroup<Rounds, Cbc, false>(k, Source + 16 * i, Dest + 16 * i, kGroup, f);
    if (i < Blocks) {
        // In cmCBC the register ends as the last block, which the partial group's zeros would hide.
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Source + 16 * (Blocks - 1)));
        DecodeGroup<Rounds, Cbc, true>(k, Source + 16 * i, Dest + 16 * i, Blocks - i, f);
        if (Cbc)
            f = _mm512_broadcast_i32x4(last);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(Feedback), _mm512_castsi512_si128(f));
}

} // namespace

int RijndaelChainDecodeVaes(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                            uint8_t *Feedback, bool Cbc)
{
    if (Blocks <= 0)
        return 0;
    WithFixedRounds(Rounds, Cbc, [&]<int R, bool C>() { Decode<R, C>(DecKeys, Source, Dest, Blocks, Feedback); });
    return Blocks;
}
#else
bool RijndaelCpuHasVaes() { return false; }
int RijndaelChainDecodeVaes(const uint8_t *, int, const uint8_t *, uint8_t *, int, uint8_t *, bool) { return 0; }
#endif
