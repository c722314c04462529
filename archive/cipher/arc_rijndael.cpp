/*
 * Rijndael with 16-byte blocks and keys of up to 32 bytes, on processor instructions where
 * available and on lookup tables otherwise. Init expands the key into two sets of round keys in
 * the context, one for each direction, and the coding methods only read them. CodeWholeBlocks
 * advances the object's own feedback register, whereas the Restarted methods begin at the stored
 * vector and work on a local register, so they leave the object unchanged. Key and vector must be
 * in place before the Restarted methods are called; they raise an error otherwise.
 */
#include "archive/cipher/arc_rijndael.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael_aesni.h"
#include "archive/cipher/arc_rijndael_lanes.h"
#include "archive/cipher/arc_rijndael_tables.h"
#include "archive/cipher/arc_rijndael_vaes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "round keys are little-endian column words");

namespace {

constexpr int32_t kBlock = 16;
constexpr int32_t kKeySize = 32;
// Each half has room for the longest schedule: 14 rounds need 15 round keys of 16 bytes, which is
// 240.
constexpr int32_t kContext = 480; // encryption round keys in 0..239, decryption round keys in 240..479
constexpr int32_t kDecOffset = 240;

// The kit's self-test output: the test vector enciphered in cmCTS under the class name's bytes.
constexpr uint8_t kRijndaelTest[32] = {0x9A, 0x2F, 0xB0, 0x2A, 0x0F, 0xDD, 0xB7, 0x1E, 0x31, 0x77, 0xC4,
                                       0x33, 0x9D, 0xAF, 0x61, 0x01, 0x5E, 0x1E, 0xE1, 0x6D, 0x65, 0xBB,
                                       0xAB, 0x2C, 0x0A, 0x8B, 0x88, 0xD7, 0x60, 0x67, 0x1E, 0x94};

// Read once by each constructor, so a change affects only ciphers created later.
std::atomic<bool> g_UseHardware{RijndaelCpuHasAesNi()};
// Read at every hardware decoding call, so a change also reaches existing ciphers.
std::atomic<bool> g_UseWide{RijndaelCpuHasVaes()};

// Whole blocks of decoding on the widest rounds the processor has.
void ChainDecodeHardware(const uint8_t *keys, int rounds, const uint8_t *source, uint8_t *dest, int blocks,
                         uint8_t *feedback, bool cbc)
{
    const bool useWide = g_UseWide.load(std::memory_order_relaxed);
    // Returns how many leading blocks the wide rounds have done; the narrower rounds go on from
    // there with the same feedback register. If it did 16 of 19 blocks, the second call would
    // start at byte 256 with 3 left.
    const int wide = useWide ? RijndaelChainDecodeVaes(keys, rounds, source, dest, blocks, feedback, cbc) : 0;
    if (wide < blocks)
        RijndaelChainDecodeAesNi(keys, rounds, source + 16 * wide, dest + 16 * wide, blocks - wide, feedback, cbc);
}

TCipher *NewRijndael(TProtection *p) { return new TCipher_Rijndael(p); }

// memcpy lets the block start at any address, and the byte order asserted above makes the first
// byte the lowest of the word.
inline uint32_t Load(const uint8_t *p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline void Store(uint8_t *p, uint32_t w) { std::memcpy(p, &w, 4); }

// Byte k counted from the low end: for 0x44332211, k = 0 gives 0x11 and k = 3 gives 0x44.
inline uint32_t B(uint32_t w, int k) { return (w >> (8 * k)) & 0xFF; }

// Puts each of the four bytes through the S-box and leaves it in its place.
inline uint32_t SubWord(uint32_t w)
{
    return static_cast<uint32_t>(kRijndaelSBox[B(w, 0)]) | (static_cast<uint32_t>(kRijndaelSBox[B(w, 1)]) << 8) |
        (static_cast<uint32_t>(kRijndaelSBox[B(w, 2)]) << 16) | (static_cast<uint32_t>(kRijndaelSBox[B(w, 3)]) << 24);
}

// Applies InvMixColumns to one column as the XOR of four lookups, one for each byte position.
inline uint32_t InvMixWord(uint32_t w)
{
    return kRijndaelInvMix[0][B(w, 0)] ^ kRijndaelInvMix[1][B(w, 1)] ^ kRijndaelInvMix[2][B(w, 2)] ^
        kRijndaelInvMix[3][B(w, 3)];
}

// Codes one block in place, the state being four column words. Each table lookup joins the S-box
// step with the column mixing, and taking bytes from successive columns performs the row shift.
void EncodePortable(const uint8_t *keys, int rounds, uint8_t *block)
{
    auto rk = [keys](int i) { return Load(keys + 4 * i); };
    const auto &T = kRijndaelTe;
    uint32_t s0 = Load(block) ^ rk(0), s1 = Load(block + 4) ^ rk(1);
    uint32_t s2 = Load(block + 8) ^ rk(2), s3 = Load(block + 12) ^ rk(3);
    for (int r = 1; r < rounds; ++r) {
        const int k = 4 * r;
        // All four new columns are built from the old ones before any is replaced; writing s0
        // early would spoil the other three.
        const uint32_t t0 = T[0][B(s0, 0)] ^ T[1][B(s1, 1)] ^ T[2][B(s2, 2)] ^ T[3][B(s3, 3)] ^ rk(k);
        const uint32_t t1 = T[0][B(s1, 0)] ^ T[1][B(s2, 1)] ^ T[2][B(s3, 2)] ^ T[3][B(s0, 3)] ^ rk(k + 1);
        const uint32_t t2 = T[0][B(s2, 0)] ^ T[1][B(s3, 1)] ^ T[2][B(s0, 2)] ^ T[3][B(s1, 3)] ^ rk(k + 2);
        const uint32_t t3 = T[0][B(s3, 0)] ^ T[1][B(s0, 1)] ^ T[2][B(s1, 2)] ^ T[3][B(s2, 3)] ^ rk(k + 3);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint8_t *S = kRijndaelSBox;
    // The last round has no column mixing, so it uses the plain S-box. With 10 rounds the loop
    // covers 1 to 9 and this step uses key words 40 to 43.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (static_cast<uint32_t>(S[B(a, 0)]) | (static_cast<uint32_t>(S[B(b, 1)]) << 8) |
                (static_cast<uint32_t>(S[B(c, 2)]) << 16) | (static_cast<uint32_t>(S[B(d, 3)]) << 24)) ^
            k;
    };
    const int k = 4 * rounds;
    Store(block, last(s0, s1, s2, s3, rk(k)));
    Store(block + 4, last(s1, s2, s3, s0, rk(k + 1)));
    Store(block + 8, last(s2, s3, s0, s1, rk(k + 2)));
    Store(block + 12, last(s3, s0, s1, s2, rk(k + 3)));
}

// Runs the round keys from last to first and takes bytes from the columns in the opposite
// direction, which undoes the row shift. It needs the decryption half of the context, whose inner
// keys have been through InvMixWord; the encryption keys would give wrong output.
void DecodePortable(const uint8_t *keys, int rounds, uint8_t *block)
{
    auto dk = [keys](int i) { return Load(keys + 4 * i); };
    const auto &T = kRijndaelTd;
    int k = 4 * rounds;
    uint32_t s0 = Load(block) ^ dk(k), s1 = Load(block + 4) ^ dk(k + 1);
    uint32_t s2 = Load(block + 8) ^ dk(k + 2), s3 = Load(block + 12) ^ dk(k + 3);
    for (int r = rounds - 1; r > 0; --r) {
        k = 4 * r;
        const uint32_t t0 = T[0][B(s0, 0)] ^ T[1][B(s3, 1)] ^ T[2][B(s2, 2)] ^ T[3][B(s1, 3)] ^ dk(k);
        const uint32_t t1 = T[0][B(s1, 0)] ^ T[1][B(s0, 1)] ^ T[2][B(s3, 2)] ^ T[3][B(s2, 3)] ^ dk(k + 1);
        const uint32_t t2 = T[0][B(s2, 0)] ^ T[1][B(s1, 1)] ^ T[2][B(s0, 2)] ^ T[3][B(s3, 3)] ^ dk(k + 2);
        const uint32_t t3 = T[0][B(s3, 0)] ^ T[1][B(s2, 1)] ^ T[2][B(s1, 2)] ^ T[3][B(s0, 3)] ^ dk(k + 3);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint8_t *S = kRijndaelInvSBox;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t kw) {
        return (static_cast<uint32_t>(S[B(a, 0)]) | (static_cast<uint32_t>(S[B(b, 1)]) << 8) |
                (static_cast<uint32_t>(S[B(c, 2)]) << 16) | (static_cast<uint32_t>(S[B(d, 3)]) << 24)) ^
            kw;
    };
    // The final step has no inverse column mixing and uses round key 0, which Init stores unmixed.
    Store(block, last(s0, s3, s2, s1, dk(0)));
    Store(block + 4, last(s1, s0, s3, s2, dk(1)));
    Store(block + 8, last(s2, s1, s0, s3, dk(2)));
    Store(block + 12, last(s3, s2, s1, s0, dk(3)));
}

} // namespace

bool RijndaelHardwareAvailable() { return RijndaelCpuHasAesNi(); }
// A request to enable has no effect on a processor without the instructions, so the flag cannot
// select rounds that would fault.
void SetRijndaelHardware(bool Enabled) { g_UseHardware.store(Enabled && RijndaelCpuHasAesNi()); }
bool RijndaelHardwareEnabled() { return g_UseHardware.load(); }
bool RijndaelWideHardwareAvailable() { return RijndaelCpuHasVaes(); }
void SetRijndaelWideHardware(bool Enabled) { g_UseWide.store(Enabled && RijndaelCpuHasVaes()); }

// The function-local static gives the same address on every call, and its construction is
// thread-safe.
TCipherClass TCipher_Rijndael::Class()
{
    static const CipherClassInfo info{"TCipher_Rijndael", kBlock, kKeySize, kContext, &NewRijndael, kRijndaelTest};
    return &info;
}

TCipher_Rijndael::TCipher_Rijndael(TProtection *AProtection)
    : TCipher(Class(), AProtection), FUseAesNi(g_UseHardware.load())
{
    Protect();
}

TCipher_Rijndael::~TCipher_Rijndael() { Protect(); }

std::unique_ptr<TCipher_Rijndael> TCipher_Rijndael::Create(std::u16string_view Password, TProtection *AProtection)
{
    auto cipher = std::make_unique<TCipher_Rijndael>(AProtection);
    // An empty password sets no key; the caller must then call Init or InitKey before coding.
    if (!Password.empty())
        cipher->InitKey(Password, nullptr);
    return cipher;
}

std::unique_ptr<TCipher_Rijndael> TCipher_Rijndael::CreateAnsi(std::string_view Password, TProtection *AProtection)
{
    std::unique_ptr<TCipher> cipher = Class()->CreateAnsi(Password, AProtection);
    // The downcast relies on the class entry creating its object through NewRijndael. release
    // hands over ownership, so the object is freed once.
    return std::unique_ptr<TCipher_Rijndael>(static_cast<TCipher_Rijndael *>(cipher.release()));
}

void TCipher_Rijndael::Init(const void *Key, int32_t Size, const void *IVector)
{
    InitBegin(Size);
    // Up to 16 bytes give 10 rounds, 17 to 24 give 12, and longer keys 14.
    FRounds = Size <= 16 ? 10 : (Size > 24 ? 14 : 12);
    // Zero-filled first, so a shorter key is padded: a 20-byte key is expanded as 24 bytes with
    // four zeros at the end. The copy has room for 32 bytes, so Size must not exceed that.
    uint8_t key[kKeySize] = {};
    if (Key != nullptr && Size > 0)
        std::memcpy(key, Key, static_cast<size_t>(Size));
    // The key length in words: 4, 6 or 8 for 10, 12 or 14 rounds.
    const int nk = FRounds - 6;
    uint32_t k[8];
    for (int i = 0; i < 8; ++i)
        k[i] = Load(key + 4 * i);

    // The largest schedule, 4 * (14 + 1) words; 10 rounds use 44 of them and 12 rounds use 52.
    uint32_t w[60];
    const int total = 4 * (FRounds + 1);
    int count = 0;
    int rcon = 0;
    while (true) {
        // Writes out the current nk words, then the code below steps them on in place. The second
        // condition cuts the last group short: with nk = 6 eight groups make 48 words and the
        // ninth adds only 4 to reach 52.
        for (int i = 0; i < nk && count < total; ++i)
            w[count++] = k[i];
        if (count >= total)
            break;
        // With the first key byte lowest in the word, rotating right by 8 is the schedule's
        // one-byte rotation. The last word of the old group feeds the first of the new one, so
        // this must precede the chain below.
        k[0] ^= SubWord(std::rotr(k[nk - 1], 8)) ^ kRijndaelRcon[rcon++];
        if (nk != 8) {
            for (int i = 1; i < nk; ++i)
                k[i] ^= k[i - 1];
        } else {
            // This kit's expansion for long keys: words 4..7 take the chain twice (not AES-256).
            for (int i = 1; i < 8; ++i)
                k[i] ^= k[i - 1];
            // By now k[4] already holds the XOR of the first pass, and words 5 to 7 are chained a
            // second time below. Replacing this with the standard schedule would change the round
            // keys, and data coded so far would no longer decode.
            k[4] ^= SubWord(k[3]);
            for (int i = 5; i < 8; ++i)
                k[i] ^= k[i - 1];
        }
    }

    uint8_t *ctx = User();
    for (int i = 0; i < total; ++i)
        Store(ctx + 4 * i, w[i]);
    // Decryption keys of the equivalent inverse cipher: InvMixColumns on round keys 1..Nr-1.
    for (int i = 0; i < total; ++i) {
        // With 10 rounds words 4 to 39 are mixed; the first and last round keys are copied,
        // because no column mixing stands next to them.
        const bool inner = i >= 4 && i < 4 * FRounds;
        Store(ctx + kDecOffset + 4 * i, inner ? InvMixWord(w[i]) : w[i]);
    }
    WipeBytes(key, sizeof key);
    WipeBytes(k, sizeof k);
    WipeBytes(w, sizeof w);
    // Called last, when both halves of the context and FRounds are complete.
    InitEnd(IVector);
}

// Enciphers one block in place without chaining. It also serves the tail when decoding, since the
// tail needs the forward direction.
void TCipher_Rijndael::EncodeBlock(uint8_t *Block) const
{
    if (FUseAesNi) {
        RijndaelEncodeAesNi(User(), FRounds, Block);
        return;
    }
    EncodePortable(User(), FRounds, Block);
}

void TCipher_Rijndael::Encode(void *Data) { EncodeBlock(static_cast<uint8_t *>(Data)); }

// Undoes one block without chaining; both paths read the decryption half of the context.
void TCipher_Rijndael::Decode(void *Data)
{
    auto *block = static_cast<uint8_t *>(Data);
    if (FUseAesNi) {
        RijndaelDecodeAesNi(User() + kDecOffset, FRounds, block);
        return;
    }
    DecodePortable(User() + kDecOffset, FRounds, block);
}

// False means that nothing was coded and the caller has to process the blocks itself; true means
// all of them are done and the feedback register has moved on. A mode other than cmCBC is chained
// by the running XOR, so the caller must pass only modes for which that holds.
bool TCipher_Rijndael::CodeWholeBlocks(bool Encoding, const uint8_t *Source, uint8_t *Dest, int32_t Blocks)
{
    if (!FUseAesNi || Blocks <= 0)
        return false;
    const bool cbc = Mode() == cmCBC;
    if (Encoding)
        RijndaelChainEncodeAesNi(User(), FRounds, Source, Dest, Blocks, FeedbackBuffer(), cbc);
    else
        ChainDecodeHardware(User() + kDecOffset, FRounds, Source, Dest, Blocks, FeedbackBuffer(), cbc);
    return true;
}

// Since every call starts from the stored vector, equal input gives equal output, whatever was
// coded before.
void TCipher_Rijndael::EncodeRestarted(const void *Source, void *Dest, int32_t Size) const
{
    CodeRestarted(true, static_cast<const uint8_t *>(Source), static_cast<uint8_t *>(Dest), Size);
}

void TCipher_Rijndael::DecodeRestarted(const void *Source, void *Dest, int32_t Size) const
{
    CodeRestarted(false, static_cast<const uint8_t *>(Source), static_cast<uint8_t *>(Dest), Size);
}

void TCipher_Rijndael::CodeRestarted(bool Encoding, const uint8_t *Source, uint8_t *Dest, int32_t Size) const
{
    // Checked before the arguments, so a cipher without a key raises even for a Size of 0, while a
    // keyed one ignores empty or null input.
    if (!Initialized())
        RaiseCipherException(errNotInitialized,
                             std::string(ClassName()) + " is not initialized call Init() or InitKey() before.");
    if (Size <= 0 || Source == nullptr || Dest == nullptr)
        return;
    const bool cbc = Mode() == cmCBC;
    uint8_t f[kBlock];
    uint8_t work[kBlock];
    // The register is a copy, which keeps the method const and leaves the object's own chaining
    // untouched.
    std::memcpy(f, Vector(), kBlock);
    // A Size of 40 makes two blocks and a tail of 8 bytes; under 16 there is no block, and the
    // whole input is treated as the tail.
    const int32_t blocks = Size / kBlock;
    if (FUseAesNi && blocks > 0) {
        if (Encoding)
            RijndaelChainEncodeAesNi(User(), FRounds, Source, Dest, blocks, f, cbc);
        else
            ChainDecodeHardware(User() + kDecOffset, FRounds, Source, Dest, blocks, f, cbc);
    } else {
        for (int32_t i = 0; i < blocks * kBlock; i += kBlock) {
            if (Encoding) {
                for (int32_t k = 0; k < kBlock; ++k)
                    work[k] = Source[i + k] ^ f[k];
                EncodePortable(User(), FRounds, work);
                std::memcpy(Dest + i, work, kBlock);
                // In cmCBC the next register is the ciphertext block; otherwise the ciphertext is
                // XORed into the old register, so it carries the vector and every earlier
                // ciphertext block.
                for (int32_t k = 0; k < kBlock; ++k)
                    f[k] = cbc ? work[k] : f[k] ^ work[k];
            } else {
                uint8_t c[kBlock];
                // The ciphertext is saved first because Dest may be Source, and the register still
                // needs it after the plaintext has been written.
                std::memcpy(c, Source + i, kBlock);
                std::memcpy(work, c, kBlock);
                DecodePortable(User() + kDecOffset, FRounds, work);
                for (int32_t k = 0; k < kBlock; ++k) {
                    // The plaintext byte uses the old register, so it must be written before the
                    // next line moves the register on.
                    Dest[i + k] = work[k] ^ f[k];
                    f[k] = cbc ? c[k] : f[k] ^ c[k];
                }
            }
        }
    }
    // The tail is the register enciphered once, laid over the bytes: the same in both directions.
    const int32_t done = blocks * kBlock;
    if (done < Size) {
        std::memcpy(work, f, kBlock);
        EncodeBlock(work);
        for (int32_t k = 0; k < Size - done; ++k)
            Dest[done + k] = Source[done + k] ^ work[k];
    }
    WipeBytes(f, sizeof f);
    WipeBytes(work, sizeof work);
}

// Codes each buffer in place with the result EncodeRestarted would give. Chained encoding within
// one buffer is serial, since each block needs the one before, but separate buffers are
// independent and can advance together. They must therefore not overlap.
void TCipher_Rijndael::EncodeRestartedEach(uint8_t *const *Buffers, int32_t Count, int32_t Size) const
{
    if (!Initialized())
        RaiseCipherException(errNotInitialized,
                             std::string(ClassName()) + " is not initialized call Init() or InitKey() before.");
    const int32_t blocks = Size / kBlock;
    // Without the instructions, without a whole block, or with a single buffer there is nothing to
    // interleave, so the buffers go one at a time.
    if (!FUseAesNi || blocks == 0 || Count < 2) {
        for (int32_t i = 0; i < Count; ++i)
            CodeRestarted(true, Buffers[i], Buffers[i], Size);
        return;
    }
    const bool cbc = Mode() == cmCBC;
    // One chaining register for each lane, one after the other.
    uint8_t f[kRijndaelLanes * kBlock];
    uint8_t work[kBlock];
    for (int32_t first = 0; first < Count; first += kRijndaelLanes) {
        // The last group may be smaller: one buffer more than kRijndaelLanes leaves a second group
        // with a single lane.
        const int lanes = static_cast<int>(std::min<int32_t>(kRijndaelLanes, Count - first));
        // Refilled for every group, because the previous call left the registers at the end of its
        // own buffers.
        for (int j = 0; j < lanes; ++j)
            std::memcpy(f + kBlock * j, Vector(), kBlock);
        RijndaelChainEncodeLanesAesNi(User(), FRounds, Buffers + first, lanes, blocks, f, cbc);
        // The tail of each, as CodeRestarted lays it: the lane's register enciphered once.
        const int32_t done = blocks * kBlock;
        // When Size is a multiple of 16 the condition is false at once, so no register is
        // enciphered for nothing.
        for (int j = 0; j < lanes && done < Size; ++j) {
            std::memcpy(work, f + kBlock * j, kBlock);
            EncodeBlock(work);
            uint8_t *tail = Buffers[first + j] + done;
            for (int32_t k = 0; k < Size - done; ++k)
                tail[k] ^= work[k];
        }
    }
    WipeBytes(f, sizeof f);
    WipeBytes(work, sizeof work);
}
