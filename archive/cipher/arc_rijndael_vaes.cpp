#include "archive/cipher/arc_rijndael_vaes.h"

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

inline __m512i Load4(const uint8_t *p) { return _mm512_loadu_si512(p); }
inline void Store4(uint8_t *p, __m512i v) { _mm512_storeu_si512(p, v); }

// Lanes moved one up, zero into lane 0: [a0 a1 a2 a3] -> [0 a0 a1 a2].
inline __m512i UpOne(__m512i a) { return _mm512_alignr_epi64(a, _mm512_setzero_si512(), 6); }
inline __m512i UpTwo(__m512i a) { return _mm512_alignr_epi64(a, _mm512_setzero_si512(), 4); }
inline __m512i LastLane(__m512i a) { return _mm512_shuffle_i64x2(a, a, 0xFF); }

// The register each of four blocks is laid over, and the register after them. cmCTS: f, f^c0,
// f^c0^c1, f^c0^c1^c2 (then f^c0^..^c3); cmCBC: f, c0, c1, c2 (then c3). f is in every lane.
inline __m512i Chain(__m512i c, __m512i &f, bool cbc)
{
    if (cbc) {
        const __m512i laid = _mm512_alignr_epi64(c, f, 6);
        f = LastLane(c);
        return laid;
    }
    const __m512i t = _mm512_xor_si512(c, UpOne(c));         // c0, c0^c1, c1^c2, c2^c3
    const __m512i inclusive = _mm512_xor_si512(t, UpTwo(t)); // c0, c0^c1, c0^c1^c2, c0^..^c3
    const __m512i laid = _mm512_xor_si512(f, UpOne(inclusive));
    f = _mm512_xor_si512(f, LastLane(inclusive));
    return laid;
}

} // namespace

int RijndaelChainDecodeVaes(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                            uint8_t *Feedback, bool Cbc)
{
    constexpr int kWide = 4; // registers of four blocks side by side
    __m512i k[15];
    for (int r = 0; r <= Rounds; ++r)
        k[r] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(DecKeys + 16 * r)));
    __m512i f = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Feedback)));
    int i = 0;
    for (; i + 4 * kWide <= Blocks; i += 4 * kWide) {
        __m512i s[kWide];
        for (int j = 0; j < kWide; ++j)
            s[j] = _mm512_xor_si512(Load4(Source + 16 * (i + 4 * j)), k[Rounds]);
        for (int r = Rounds - 1; r > 0; --r)
            for (int j = 0; j < kWide; ++j)
                s[j] = _mm512_aesdec_epi128(s[j], k[r]);
        // The ciphertext is read again for the chain before its place may be overwritten.
        for (int j = 0; j < kWide; ++j) {
            const __m512i laid = Chain(Load4(Source + 16 * (i + 4 * j)), f, Cbc);
            Store4(Dest + 16 * (i + 4 * j), _mm512_xor_si512(_mm512_aesdeclast_epi128(s[j], k[0]), laid));
        }
    }
    for (; i + 4 <= Blocks; i += 4) {
        const __m512i c = Load4(Source + 16 * i);
        __m512i s = _mm512_xor_si512(c, k[Rounds]);
        for (int r = Rounds - 1; r > 0; --r)
            s = _mm512_aesdec_epi128(s, k[r]);
        const __m512i laid = Chain(c, f, Cbc);
        Store4(Dest + 16 * i, _mm512_xor_si512(_mm512_aesdeclast_epi128(s, k[0]), laid));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(Feedback), _mm512_castsi512_si128(f));
    return i;
}
#else
bool RijndaelCpuHasVaes() { return false; }
int RijndaelChainDecodeVaes(const uint8_t *, int, const uint8_t *, uint8_t *, int, uint8_t *, bool) { return 0; }
#endif
