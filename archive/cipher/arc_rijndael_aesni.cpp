#include "archive/cipher/arc_rijndael_aesni.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael_rounds.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

bool RijndaelCpuHasAesNi() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2"); }

namespace {
inline __m128i Key(const uint8_t *keys, int round)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(keys + 16 * round));
}
} // namespace

void RijndaelEncodeAesNi(const uint8_t *EncKeys, int Rounds, uint8_t *Block)
{
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Block)), Key(EncKeys, 0));
    for (int r = 1; r < Rounds; ++r)
        s = _mm_aesenc_si128(s, Key(EncKeys, r));
    s = _mm_aesenclast_si128(s, Key(EncKeys, Rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(Block), s);
}

// The decryption keys are those of the equivalent inverse cipher, which is what AESDEC expects.
void RijndaelDecodeAesNi(const uint8_t *DecKeys, int Rounds, uint8_t *Block)
{
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Block)), Key(DecKeys, Rounds));
    for (int r = Rounds - 1; r > 0; --r)
        s = _mm_aesdec_si128(s, Key(DecKeys, r));
    s = _mm_aesdeclast_si128(s, Key(DecKeys, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(Block), s);
}

namespace {
inline __m128i Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void Store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
} // namespace

void RijndaelChainEncodeAesNi(const uint8_t *EncKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                              uint8_t *Feedback, bool Cbc)
{
    __m128i k[15];
    for (int r = 0; r <= Rounds; ++r)
        k[r] = Key(EncKeys, r);
    __m128i f = Load(Feedback);
    for (int i = 0; i < Blocks; ++i) {
        __m128i s = _mm_xor_si128(_mm_xor_si128(Load(Source + 16 * i), f), k[0]);
        for (int r = 1; r < Rounds; ++r)
            s = _mm_aesenc_si128(s, k[r]);
        s = _mm_aesenclast_si128(s, k[Rounds]);
        Store(Dest + 16 * i, s);
        f = Cbc ? s : _mm_xor_si128(f, s);
    }
    Store(Feedback, f);
}

namespace {

// Blocks through the rounds side by side: enough to keep the AES unit's pipeline full.
constexpr int kLanes = 8;

// Eight blocks: the register each is laid over follows only the ciphertext, which is read again for it
// before its place may be overwritten.
template <int Rounds, bool Cbc>
inline void DecodeEight(const __m128i *k, const uint8_t *source, uint8_t *dest, __m128i &f)
{
    __m128i s[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j)
        s[j] = _mm_xor_si128(Load(source + 16 * j), k[Rounds]);
#pragma GCC unroll 14
    for (int r = Rounds - 1; r > 0; --r) {
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j)
            s[j] = _mm_aesdec_si128(s[j], k[r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) {
        const __m128i c = Load(source + 16 * j);
        Store(dest + 16 * j, _mm_xor_si128(_mm_aesdeclast_si128(s[j], k[0]), f));
        f = Cbc ? c : _mm_xor_si128(f, c);
    }
}

template <int Rounds, bool Cbc>
void DecodeChain(const uint8_t *DecKeys, const uint8_t *Source, uint8_t *Dest, int Blocks, uint8_t *Feedback)
{
    __m128i k[Rounds + 1];
    for (int r = 0; r <= Rounds; ++r)
        k[r] = Key(DecKeys, r);
    __m128i f = Load(Feedback);
    int i = 0;
    for (; i + kLanes <= Blocks; i += kLanes)
        DecodeEight<Rounds, Cbc>(k, Source + 16 * i, Dest + 16 * i, f);
    if (i < Blocks) {
        // The last few go through all eight lanes too, from a copy padded with zeros: one pass instead of
        // one block after another. Zero blocks leave the cmCTS register as it is; the cmCBC register ends
        // as the last block.
        const int left = Blocks - i;
        alignas(16) uint8_t work[16 * kLanes] = {};
        std::memcpy(work, Source + 16 * i, static_cast<size_t>(16 * left));
        const __m128i last = Load(work + 16 * (left - 1));
        DecodeEight<Rounds, Cbc>(k, work, work, f);
        std::memcpy(Dest + 16 * i, work, static_cast<size_t>(16 * left));
        WipeBytes(work, sizeof work);
        if (Cbc)
            f = last;
    }
    Store(Feedback, f);
}

} // namespace

// Decoding has no chain through the cipher itself, so many blocks go through the rounds at once.
void RijndaelChainDecodeAesNi(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                              uint8_t *Feedback, bool Cbc)
{
    if (Blocks <= 0)
        return;
    WithFixedRounds(Rounds, Cbc, [&]<int R, bool C>() { DecodeChain<R, C>(DecKeys, Source, Dest, Blocks, Feedback); });
}
#else
bool RijndaelCpuHasAesNi() { return false; }
void RijndaelChainEncodeAesNi(const uint8_t *, int, const uint8_t *, uint8_t *, int, uint8_t *, bool) {}
void RijndaelChainDecodeAesNi(const uint8_t *, int, const uint8_t *, uint8_t *, int, uint8_t *, bool) {}
void RijndaelEncodeAesNi(const uint8_t *, int, uint8_t *) {}
void RijndaelDecodeAesNi(const uint8_t *, int, uint8_t *) {}
#endif
