#pragma once

#include <cstdint>

// AES-NI rounds over the kit's round keys (FIPS byte order in memory). Internal to the kit; call only
// when the processor has AES-NI.
void RijndaelEncodeAesNi(const uint8_t *EncKeys, int Rounds, uint8_t *Block);
void RijndaelDecodeAesNi(const uint8_t *DecKeys, int Rounds, uint8_t *Block);
bool RijndaelCpuHasAesNi();
// Whole blocks of the chaining modes with the register kept in a vector register. Feedback is F:
// cmCTS (Cbc false) F ^= C after each block, cmCBC F = C. Source and Dest may be the same.
void RijndaelChainEncodeAesNi(const uint8_t *EncKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                              uint8_t *Feedback, bool Cbc);
void RijndaelChainDecodeAesNi(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                              uint8_t *Feedback, bool Cbc);
