/*
 * Enciphers up to eight independent chains at once with AES-NI, taking one block of each through
 * the rounds together. RijndaelChainEncodeLanesAesNi loads the round keys and picks the
 * EncodeLanes instance for the lane count, which codes the buffers in place and stores the
 * registers back for a following call. Built for other architectures, the function does nothing.
 */
#include "archive/cipher/arc_rijndael_lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

inline __m128i Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void Store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

template <int N>
void EncodeLanes(const __m128i *k, int Rounds, uint8_t *const *Data, int Blocks, uint8_t *Feedback, bool Cbc)
{
    __m128i f[N];
    for (int j = 0; j < N; ++j)
        f[j] = Load(Feedback + 16 * j);
    for (int i = 0; i < Blocks; ++i) {
        __m128i s[N];
        for (int j = 0; j < N; ++j)
            s[j] = _mm_xor_si128(_mm_xor_si128(Load(Data[j] + 16 * i), f[j]), k[0]);
        // The lanes form the inner loop because one lane's AESENC needs nothing from another's, so
        // they can overlap in the pipeline.
        for (int r = 1; r < Rounds; ++r)
            for (int j = 0; j < N; ++j)
                s[j] = _mm_aesenc_si128(s[j], k[r]);
        for (int j = 0; j < N; ++j) {
            s[j] = _mm_aesenclast_si128(s[j], k[Rounds]);
            Store(Data[j] + 16 * i, s[j]);
            f[j] = Cbc ? s[j] : _mm_xor_si128(f[j], s[j]);
        }
    }
    for (int j = 0; j < N; ++j)
        Store(Feedback + 16 * j, f[j]);
}

} // namespace

void RijndaelChainEncodeLanesAesNi(const uint8_t *EncKeys, int Rounds, uint8_t *const *Data, int Lanes, int Blocks,
                                   uint8_t *Feedback, bool Cbc)
{
    // Room for round keys 0 to 14; a 10-round key fills 11 entries.
    __m128i k[15];
    for (int r = 0; r <= Rounds; ++r)
        k[r] = Load(EncKeys + 16 * r);
    using Coder = void (*)(const __m128i *, int, uint8_t *const *, int, uint8_t *, bool);
    static constexpr Coder kByLanes[kRijndaelLanes + 1] = {
        nullptr,        EncodeLanes<1>, EncodeLanes<2>, EncodeLanes<3>, EncodeLanes<4>,
        EncodeLanes<5>, EncodeLanes<6>, EncodeLanes<7>, EncodeLanes<8>,
    };
    if (Lanes >= 1 && Lanes <= kRijndaelLanes)
        kByLanes[Lanes](k, Rounds, Data, Blocks, Feedback, Cbc);
}
#else
void RijndaelChainEncodeLanesAesNi(const uint8_t *, int, uint8_t *const *, int, int, uint8_t *, bool) {}
#endif
