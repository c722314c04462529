#pragma once

#include <cstdint>

// Fixed tables of the Rijndael rounds (little-endian column words). Internal to the kit.
extern const uint8_t kRijndaelSBox[256];
extern const uint8_t kRijndaelInvSBox[256];
// Combined SubBytes+MixColumns for the byte of row k of a column: kRijndaelTe[k].
extern const uint32_t kRijndaelTe[4][256];
// Combined InvSubBytes+InvMixColumns: kRijndaelTd[k].
extern const uint32_t kRijndaelTd[4][256];
// InvMixColumns alone, for turning encryption round keys into decryption round keys.
extern const uint32_t kRijndaelInvMix[4][256];
extern const uint8_t kRijndaelRcon[30];
