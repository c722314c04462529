#pragma once

#include <cstdint>

// AES-NI rounds over the kit's round keys (FIPS byte order in memory). Internal to the kit; call only
// when the processor has AES-NI.
void RijndaelEncodeAesNi(const uint8_t *EncKeys, int Rounds, uint8_t *Block);
void RijndaelDecodeAesNi(const uint8_t *DecKeys, int Rounds, uint8_t *Block);
bool RijndaelCpuHasAesNi();
