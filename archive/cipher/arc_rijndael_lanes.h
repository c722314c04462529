#pragma once

#include <cstdint>

// Several independent chains enciphered side by side: a chain's blocks wait on each other, but blocks of
// different chains do not, so up to kRijndaelLanes chains keep the AES unit's pipeline full where one
// chain leaves it mostly idle. Internal to the kit; call only when the processor has AES-NI.
constexpr int kRijndaelLanes = 8;

// Lanes (1 to kRijndaelLanes) chains of Blocks whole blocks, each coded in place at Data[lane] with its
// register Feedback + 16 * lane, exactly as RijndaelChainEncodeAesNi codes one of them.
void RijndaelChainEncodeLanesAesNi(const uint8_t *EncKeys, int Rounds, uint8_t *const *Data, int Lanes, int Blocks,
                                   uint8_t *Feedback, bool Cbc);
