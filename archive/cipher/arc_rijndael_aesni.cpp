#include "archive/cipher/arc_rijndael_aesni.h"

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

// Decoding has no chain through the cipher itself: eight blocks go through the rounds side by side,
// which keeps the AES unit's pipeline full; the register only needs the ciphertext.
void RijndaelChainDecodeAesNi(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                              uint8_t *Feedback, bool Cbc)
{
    constexpr int kLanes = 8;
    __m128i k[15];
    for (int r = 0; r <= Rounds; ++r)
        k[r] = Key(DecKeys, r);
    __m128i f = Load(Feedback);
    int i = 0;
    for (; i + kLanes <= Blocks; i += kLanes) {
        __m128i s[kLanes];
        for (int j = 0; j < kLanes; ++j)
            s[j] = _mm_xor_si128(Load(Source + 16 * (i + j)), k[Rounds]);
        for (int r = Rounds - 1; r > 0; --r)
            for (int j = 0; j < kLanes; ++j)
                s[j] = _mm_aesdec_si128(s[j], k[r]);
        // The ciphertext is read again for the register before its place may be overwritten.
        for (int j = 0; j < kLanes; ++j) {
            const __m128i c = Load(Source + 16 * (i + j));
            Store(Dest + 16 * (i + j), _mm_xor_si128(_mm_aesdeclast_si128(s[j], k[0]), f));
            f = Cbc ? c : _mm_xor_si128(f, c);
        }
    }
    for (; i < Blocks; ++i) {
        const __m128i c = Load(Source + 16 * i);
        __m128i s = _mm_xor_si128(c, k[Rounds]);
        for (int r = Rounds - 1; r > 0; --r)
            s = _mm_aesdec_si128(s, k[r]);
        s = _mm_aesdeclast_si128(s, k[0]);
        Store(Dest + 16 * i, _mm_xor_si128(s, f));
        f = Cbc ? c : _mm_xor_si128(f, c);
    }
    Store(Feedback, f);
}
#else
bool RijndaelCpuHasAesNi() { return false; }
void RijndaelChainEncodeAesNi(const uint8_t *, int, const uint8_t *, uint8_t *, int, uint8_t *, bool) {}
void RijndaelChainDecodeAesNi(const uint8_t *, int, const uint8_t *, uint8_t *, int, uint8_t *, bool) {}
void RijndaelEncodeAesNi(const uint8_t *, int, uint8_t *) {}
void RijndaelDecodeAesNi(const uint8_t *, int, uint8_t *) {}
#endif
