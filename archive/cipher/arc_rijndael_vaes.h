#pragma once

#include <cstdint>

// Decoding of the chaining modes' whole blocks four at a time in 512-bit registers (VAES with AVX-512).
// Internal to the kit; call only when RijndaelCpuHasVaes(). Handles all the blocks (the last few with
// masked loads and stores) and returns how many it did; Feedback is carried as in RijndaelChainDecodeAesNi.
bool RijndaelCpuHasVaes();
int RijndaelChainDecodeVaes(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                            uint8_t *Feedback, bool Cbc);
