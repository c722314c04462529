#pragma once

#include <cstdint>

// Decoding of the chaining modes' whole blocks four at a time in 512-bit registers (VAES with AVX-512).
// Internal to the kit; call only when RijndaelCpuHasVaes(). Handles the blocks up to the last multiple
// of four and returns how many it did; Feedback is carried as in RijndaelChainDecodeAesNi.
bool RijndaelCpuHasVaes();
int RijndaelChainDecodeVaes(const uint8_t *DecKeys, int Rounds, const uint8_t *Source, uint8_t *Dest, int Blocks,
                            uint8_t *Feedback, bool Cbc);
