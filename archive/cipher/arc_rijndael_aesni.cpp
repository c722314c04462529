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
#else
bool RijndaelCpuHasAesNi() { return false; }
void RijndaelEncodeAesNi(const uint8_t *, int, uint8_t *) {}
void RijndaelDecodeAesNi(const uint8_t *, int, uint8_t *) {}
#endif
