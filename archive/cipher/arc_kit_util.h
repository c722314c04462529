#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Checksums, scramblers, bit and buffer helpers shared by the cipher kit and the archive engine.
// All stateless and thread-safe, except the Progress hook, which the application sets at start-up.

// Reflected CRC-16 (polynomial 8005, table of A001), no final inversion; CRC-16/ARC with start 0.
// Returns CRC unchanged for a null buffer or Size <= 0.
uint16_t CRC16(uint16_t CRC, const void *Buffer, int32_t Size);
// Reflected CRC-32 (polynomial 04C11DB7); start value and final inversion are the caller's.
uint32_t CRC32(uint32_t CRC, const void *Buffer, int32_t Size);
// Replaces each byte by the top byte of a linear congruential sequence that the byte itself perturbs;
// returns the final seed (Seed unchanged for a null buffer or Size <= 0).
uint32_t RndXORBuffer(uint32_t Seed, void *Buffer, int32_t Size);
// Milliseconds since UTC midnight mixed with the monotonic counter; not a secret.
uint32_t RndTimeSeed();
double PerfCounter();
double PerfFreq();
// The processor family of the identification leaf 1.
uint32_t CPUType();

uint32_t ROL(uint32_t Value, uint32_t Shift);
uint32_t ROR(uint32_t Value, uint32_t Shift);
uint32_t ROLADD(uint32_t Value, uint32_t Add, uint32_t Shift);
uint32_t RORADD(uint32_t Value, uint32_t Add, uint32_t Shift);
uint32_t ROLSUB(uint32_t Value, uint32_t Sub, uint32_t Shift);
uint32_t RORSUB(uint32_t Value, uint32_t Sub, uint32_t Shift);
uint32_t SwapInteger(uint32_t Value);
// Reverses Count words from the last to the first, so Source and Dest may be the same.
void SwapIntegerBuffer(const void *Source, void *Dest, int32_t Count);
uint32_t SwapBits(uint32_t Value);
uint32_t LSBit(uint32_t Value);
uint32_t MSBit(uint32_t Value);
uint32_t OneBit(uint32_t Value);
int32_t MemCompare(const void *P1, const void *P2, int32_t Size);
// Dest may be either source.
void XORBuffers(const void *Source1, const void *Source2, int32_t Size, void *Dest);

// The 32-byte input of every self-test.
const uint8_t *GetTestVector();
// The class name without everything up to and including its first "_" ("TCipher_Rijndael" -> "Rijndael").
std::string GetShortClassName(std::string_view ClassName);

// The bytes the kit takes from a text used as key material or hashed: the first n bytes of its UTF-16LE
// form, n being its length in characters. Stored password headers depend on exactly these bytes.
std::string TextBytes(std::u16string_view Text);

// ASCII case-insensitive equality and blank trimming for names and file names (UTF-8 bytes).
bool SameText(std::string_view A, std::string_view B);
std::string TrimBlanks(std::string_view Value);

// Overwrites key material with AA, 55 and then 00 so that it does not outlive its use.
void WipeBytes(void *Buffer, size_t Size);
void WipeString(std::string &Bytes);

// Progress of long kit operations: Sender is the reporting object.
using TProgressEvent = std::function<void(const void *Sender, int32_t Current, int32_t Maximal)>;
void SetProgress(TProgressEvent Event);
void DoProgress(const void *Sender, int64_t Current, int64_t Maximal);

// True once the kit is ready; the self-tests report failure while it is false.
extern bool InitTestIsOk;
constexpr uint16_t IdentityBase = 0x1234;
