/*
 * Computes message digests and checksums, keyed or plain, and lets a hash also act as a link in a
 * chain of protections that scrambles or encodes buffers. A calculation runs Init, any number of
 * Calc calls, then Done, after which the digest is read straight from the working state. Init and
 * Done both end in Protect, where a chained TMAC mixes its password into the starting state or
 * another protection scrambles the finished digest. The class references create the objects and
 * drive that sequence for buffers, text, streams and files, while a locked registry maps names to
 * classes.
 */
#include "archive/cipher/arc_hash.h"

#include "archive/cipher/arc_class_registry.h"
#include "archive/cipher/arc_kit_util.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kStreamBlock = 4096;

// Expected digests of the kit's test vector (GetTestVector), as the published algorithms give them.
constexpr uint8_t kMD4Test[16] = {0x25, 0xEA, 0xBF, 0xCC, 0x8C, 0xC9, 0x6F, 0xD9,
                                  0x2D, 0xCF, 0x7E, 0xBD, 0x7F, 0x87, 0x7C, 0x7C};
constexpr uint8_t kRipeMD256Test[32] = {0xC3, 0xB1, 0xD7, 0xAC, 0xA8, 0x9A, 0x47, 0x7A, 0x38, 0xD3, 0x6D,
                                        0x39, 0xEF, 0x00, 0xFB, 0x45, 0xFC, 0x4E, 0xC3, 0x1A, 0x71, 0x21,
                                        0xDB, 0x9E, 0x1C, 0x76, 0xC5, 0xDE, 0x99, 0x88, 0x18, 0xC2};
constexpr uint8_t kXOR32Test[4] = {0x8D, 0xAD, 0x89, 0x7F};
constexpr uint8_t kCRC32Test[4] = {0x58, 0xEE, 0x1F, 0x31};

// Gives each class reference a plain function pointer as its factory. The caller owns the raw
// pointer; HashClassInfo::Create wraps it at once.
template <class T> THash *New(TProtection *p) { return new T(p); }

// Starts with no lines, unlike the cipher table; classes appear in it through RegisterHash.
ClassRegistry<THashClass> &HashTable()
{
    static ClassRegistry<THashClass> registry;
    return registry;
}

std::mutex g_DefaultLock;
// Guarded by g_DefaultLock. Null stands for THash_RipeMD256, so no class reference has to exist
// during static initialisation.
THashClass g_DefaultHash = nullptr;

// Copies instead of casting because Calc passes pointers into the caller's data, which need not be
// aligned for a 32-bit read.
uint32_t LoadLE32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// Class references.

THashClass THash::Class()
{
    // One static object per class, so its address identifies the class: the registry compares
    // these pointers, and ClassType returns the same one for a live object.
    static const HashClassInfo info{"THash", 0, &New<THash>, GetTestVector()};
    return &info;
}
THashClass THash_MD4::Class()
{
    static const HashClassInfo info{"THash_MD4", 16, &New<THash_MD4>, kMD4Test};
    return &info;
}
THashClass THash_RipeMD256::Class()
{
    static const HashClassInfo info{"THash_RipeMD256", 32, &New<THash_RipeMD256>, kRipeMD256Test};
    return &info;
}
THashClass TChecksum::Class()
{
    static const HashClassInfo info{"TChecksum", 0, &New<TChecksum>, GetTestVector()};
    return &info;
}
THashClass THash_XOR32::Class()
{
    static const HashClassInfo info{"THash_XOR32", 4, &New<THash_XOR32>, kXOR32Test};
    return &info;
}
THashClass THash_CRC32::Class()
{
    static const HashClassInfo info{"THash_CRC32", 4, &New<THash_CRC32>, kCRC32Test};
    return &info;
}
THashClass THash::ClassType() const { return THash::Class(); }
THashClass THash_MD4::ClassType() const { return THash_MD4::Class(); }
THashClass THash_RipeMD256::ClassType() const { return THash_RipeMD256::Class(); }
THashClass TChecksum::ClassType() const { return TChecksum::Class(); }
THashClass THash_XOR32::ClassType() const { return THash_XOR32::Class(); }
THashClass THash_CRC32::ClassType() const { return THash_CRC32::Class(); }

std::unique_ptr<THash> HashClassInfo::Create(TProtection *AProtection) const
{
    return std::unique_ptr<THash>(NewInstance(AProtection));
}

// The digest is only final after Done, and DigestStr must copy it out before the hash object is
// destroyed on return.
std::string HashClassInfo::CalcBuffer(const void *Buffer, int32_t BufferSize, TProtection *Protection,
                                      int32_t Format) const
{
    auto hash = Create(Protection);
    hash->Init();
    hash->Calc(Buffer, BufferSize);
    hash->Done();
    return hash->DigestStr(Format);
}

// A negative StreamSize rewinds and hashes the whole stream; otherwise reading starts at the
// current position. A null stream gives the digest of empty input. With 10000 bytes and full
// reads, Calc sees blocks of 4096, 4096 and 1808 bytes.
std::string HashClassInfo::CalcStream(TStream *Stream, int64_t StreamSize, TProtection *Protection,
                                      int32_t Format) const
{
    auto hash = Create(Protection);
    hash->Init();
    if (Stream != nullptr) {
        if (StreamSize < 0) {
            Stream->SetPosition(0);
            StreamSize = Stream->GetSize();
        }
        std::vector<uint8_t> block(kStreamBlock);
        int64_t done = 0;
        try {
            DoProgress(hash.get(), 0, StreamSize);
            while (done < StreamSize) {
                const int64_t n = Stream->Read(block.data(), std::min<int64_t>(kStreamBlock, StreamSize - done));
                // A stream that ends early is no error: the digest then covers the bytes read so
                // far.
                if (n <= 0)
                    break;
                hash->Calc(block.data(), static_cast<int32_t>(n));
                done += n;
                DoProgress(hash.get(), done, StreamSize);
            }
        } catch (...) {
            // Progress goes back to 0 of 0 on failure too, so a display is not left at a partial
            // value when the exception passes on.
            DoProgress(hash.get(), 0, 0);
            throw;
        }
        DoProgress(hash.get(), 0, 0);
    }
    hash->Done();
    return hash->DigestStr(Format);
}

std::string HashClassInfo::CalcString(std::u16string_view Data, TProtection *Protection, int32_t Format) const
{
    std::string bytes = TextBytes(Data);
    std::string digest = CalcBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), Protection, Format);
    // The converted text may be a password, so the temporary copy is wiped before it is released.
    WipeString(bytes);
    return digest;
}

std::string HashClassInfo::CalcFile(const std::string &FileName, TProtection *Protection, int32_t Format) const
{
    TFileStream file(FileName, fmOpenRead);
    return CalcStream(&file, -1, Protection, Format);
}

bool HashClassInfo::SelfTest() const
{
    if (!InitTestIsOk)
        return false;
    // Asks for fmtCOPY because TestVector holds raw digest bytes. The length is compared first,
    // which keeps memcmp within both buffers.
    const std::string digest = CalcBuffer(GetTestVector(), 32, nullptr, fmtCOPY);
    return digest.size() == static_cast<size_t>(DigestKeySize) &&
        std::memcmp(digest.data(), TestVector, digest.size()) == 0;
}

// THash.

THash::THash(TProtection *AProtection) : TProtection(AProtection) {}
THash::~THash() = default;

// The base class hashes nothing and only notifies the protection. A derived Init must load its
// state before calling Protect(true), and a derived Done must finish the digest before
// Protect(false).
void THash::Init() { Protect(true); }
void THash::Calc(const void *, int32_t) {}
void THash::Done() { Protect(false); }
uint8_t *THash::DigestKey() { return const_cast<uint8_t *>(GetTestVector()); } // 0 bytes long

// The length is passed explicitly because a digest may contain zero bytes.
std::string THash::Digest()
{
    return std::string(reinterpret_cast<const char *>(DigestKey()), static_cast<size_t>(DigestKeySize()));
}

std::string THash::DigestStr(int32_t Format)
{
    return StrToFormat(reinterpret_cast<const char *>(DigestKey()), DigestKeySize(), Format);
}

// Connects the hash to the next protection. A TMAC is told of both ends, since it changes the
// starting state as well as the result; any other protection only scrambles the finished digest in
// place. Without a next protection the digest stays plain.
void THash::Protect(bool IsInit)
{
    TProtection *next = GetProtection();
    if (next == nullptr)
        return;
    if (auto *mac = dynamic_cast<TMAC *>(next)) {
        if (IsInit)
            mac->Init(this);
        else
            mac->Done(this);
    } else if (!IsInit) {
        next->CodeBuffer(DigestKey(), DigestKeySize(), paScramble);
    }
}

void THash::CodeInit(TPAction Action)
{
    Init();
    // Comes after Init, which would otherwise overwrite the altered state. The scrambling of a
    // paWipe run then starts from a state that depends on the seed.
    if (Action == paWipe)
        RndXORBuffer(RndTimeSeed(), DigestKey(), DigestKeySize());
    TProtection::CodeInit(Action);
}

void THash::CodeDone(TPAction Action)
{
    // After paCalc the finished digest stays readable. After the other actions the state is reset,
    // so nothing of the keystream or scrambling state carries into the next run.
    TProtection::CodeDone(Action);
    if (Action == paCalc)
        Done();
    else
        Init();
}

// Works through the buffer in pieces of one digest length; for MD4, 40 bytes are taken as 16, 16
// and 8. Scrambling and wiping replace each piece with the digest that results from hashing it,
// while encoding and decoding XOR it with a keystream. Done does not reset the state, so each
// piece depends on those before it.
void THash::CodeBuf(void *Buffer, int32_t Size, TPAction Action)
{
    // Encoding runs the rest of the chain before this hash and decoding runs it afterwards, so the
    // layers come off in the reverse of the order they were put on.
    if (Action != paDecode)
        TProtection::CodeBuf(Buffer, Size, Action);
    const int32_t keySize = DigestKeySize();
    // The keySize test matters for the classes with a 0-byte digest: the loop below would never
    // advance.
    if (HasAction(Action) && Buffer != nullptr && Size > 0 && keySize > 0) {
        auto *p = static_cast<uint8_t *>(Buffer);
        if (Action == paCalc) {
            Calc(p, Size);
        } else {
            // Holds a copy of the digest because Calc changes the very state it would otherwise be
            // reading. Its 64 bytes bound the digest size; the largest digest here has 32.
            uint8_t current[64];
            for (int32_t off = 0; off < Size; off += keySize) {
                const int32_t n = std::min(keySize, Size - off);
                if (Action == paScramble || Action == paWipe) {
                    Calc(p + off, n);
                    Done();
                    std::memcpy(p + off, DigestKey(), static_cast<size_t>(n));
                } else {
                    // Keystream: the digest of the current digest; the same state decodes what it encoded.
                    std::memcpy(current, DigestKey(), static_cast<size_t>(keySize));
                    Calc(current, keySize);
                    Done();
                    XORBuffers(p + off, DigestKey(), n, p + off);
                }
            }
            WipeBytes(current, sizeof current);
        }
    }
    if (Action == paDecode)
        TProtection::CodeBuf(Buffer, Size, Action);
}

// MD4 (RFC 1320) and the block handling it shares with RIPEMD-256.

THash_MD4::THash_MD4(TProtection *AProtection) : THash(AProtection) {}

THash_MD4::~THash_MD4()
{
    WipeBytes(FDigest, sizeof FDigest);
    WipeBytes(FBuffer, sizeof FBuffer);
}

// Exposes the live state rather than a copy, which is how TMAC and the scrambling protections
// change it in place.
uint8_t *THash_MD4::DigestKey() { return reinterpret_cast<uint8_t *>(FDigest); }

void THash_MD4::Init()
{
    std::memset(FBuffer, 0, sizeof FBuffer);
    FDigest[0] = 0x67452301u;
    FDigest[1] = 0xEFCDAB89u;
    FDigest[2] = 0x98BADCFEu;
    FDigest[3] = 0x10325476u;
    FCount = 0;
    Protect(true);
}

// FCount modulo 64 is the number of bytes waiting in FBuffer. Feeding 100 bytes and then 30: the
// first call transforms 64 and keeps 36; the second adds 28 to fill the block, transforms it and
// keeps 2, matching 130 % 64. THash_RipeMD256 uses this method and Done with its own Transform.
void THash_MD4::Calc(const void *Data, int32_t DataSize)
{
    if (DataSize <= 0 || Data == nullptr)
        return;
    const auto *p = static_cast<const uint8_t *>(Data);
    size_t left = static_cast<size_t>(DataSize);
    // Must be read before FCount grows, as it is the write position for the new bytes.
    const size_t pending = FCount % 64;
    FCount += static_cast<uint32_t>(DataSize);
    if (pending != 0) {
        const size_t n = std::min(left, 64 - pending);
        std::memcpy(FBuffer + pending, p, n);
        p += n;
        left -= n;
        if (pending + n < 64)
            return;
        Transform(FBuffer);
    }
    // Whole blocks are transformed directly from the caller's memory without passing through
    // FBuffer.
    while (left >= 64) {
        Transform(p);
        p += 64;
        left -= 64;
    }
    std::memcpy(FBuffer, p, left);
}

// Pads with 0x80, zeros up to byte 56 and the length in bits. Three bytes of input give 0x80 at
// offset 3 and the value 24 at offset 56. FCount is kept, so a new message needs Init first.
void THash_MD4::Done()
{
    size_t pending = FCount % 64;
    FBuffer[pending++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, 0x80 brings pending to 56 and one
    // block is enough; with 56 it becomes 57, so this block is filled up and a second one carries
    // the length.
    if (pending > 56) {
        std::memset(FBuffer + pending, 0, 64 - pending);
        Transform(FBuffer);
        pending = 0;
    }
    // Calc leaves old input behind the pending bytes, and it would enter the digest if it were not
    // cleared.
    std::memset(FBuffer + pending, 0, 56 - pending);
    const uint32_t bits = FCount * 8u; // the high word of the length stays 0
    std::memcpy(FBuffer + 56, &bits, 4);
    std::memset(FBuffer + 60, 0, 4);
    Transform(FBuffer);
    std::memset(FBuffer, 0, sizeof FBuffer);
    Protect(false);
}

void THash_MD4::Transform(const uint8_t *Block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLE32(Block + 4 * i);
    uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
    auto F = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); };
    auto G = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (u & w) | (v & w); };
    auto H = [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; };
    static constexpr int kR2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int kR3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
    // Updates one register in place. The calls rotate the roles in the order a, d, c, b instead of
    // moving values between the registers, so four steps bring every register back to its own
    // role.
    auto step = [](uint32_t &r, uint32_t f, uint32_t k, int s) { r = std::rotl(r + f + k, s); };
    for (int i = 0; i < 16; i += 4) {
        step(a, F(b, c, d), x[i], kS1[0]);
        step(d, F(a, b, c), x[i + 1], kS1[1]);
        step(c, F(d, a, b), x[i + 2], kS1[2]);
        step(b, F(c, d, a), x[i + 3], kS1[3]);
    }
    // kR2 reads the message words by columns: the pass with i = 4 takes words 1, 5, 9 and 13.
    for (int i = 0; i < 16; i += 4) {
        step(a, G(b, c, d), x[kR2[i]] + 0x5A827999u, kS2[0]);
        step(d, G(a, b, c), x[kR2[i + 1]] + 0x5A827999u, kS2[1]);
        step(c, G(d, a, b), x[kR2[i + 2]] + 0x5A827999u, kS2[2]);
        step(b, G(c, d, a), x[kR2[i + 3]] + 0x5A827999u, kS2[3]);
    }
    for (int i = 0; i < 16; i += 4) {
        step(a, H(b, c, d), x[kR3[i]] + 0x6ED9EBA1u, kS3[0]);
        step(d, H(a, b, c), x[kR3[i + 1]] + 0x6ED9EBA1u, kS3[1]);
        step(c, H(d, a, b), x[kR3[i + 2]] + 0x6ED9EBA1u, kS3[2]);
        step(b, H(c, d, a), x[kR3[i + 3]] + 0x6ED9EBA1u, kS3[3]);
    }
    // Adding the old state makes the block function one-way; the rounds alone could be run
    // backwards for a known block.
    FDigest[0] += a;
    FDigest[1] += b;
    FDigest[2] += c;
    FDigest[3] += d;
    WipeBytes(x, sizeof x);
}

// RIPEMD-256: two lines of four 16-step rounds, exchanging A, B, C and D between the lines after
// rounds 1 to 4.

THash_RipeMD256::THash_RipeMD256(TProtection *AProtection) : THash_MD4(AProtection) {}

// Loads all eight words before Protect(true), because a TMAC XORs its password digest into them
// and a later load would erase it.
void THash_RipeMD256::Init()
{
    std::memset(FBuffer, 0, sizeof FBuffer);
    static constexpr uint32_t kIV[8] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                        0x76543210u, 0xFEDCBA98u, 0x89ABCDEFu, 0x01234567u};
    std::memcpy(FDigest, kIV, sizeof kIV);
    FCount = 0;
    Protect(true);
}

// The first four digest words feed the left line and the last four the right line. Both read the
// same 16 message words, but in different orders, with different shifts and constants.
void THash_RipeMD256::Transform(const uint8_t *Block)
{
    static constexpr uint8_t kRL[64] = {0, 1,  2,  3,  4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15,
                                        7, 4,  13, 1,  10, 6,  15, 3, 12, 0, 9,  5,  2,  14, 11, 8,
                                        3, 10, 14, 4,  9,  15, 8,  1, 2,  7, 0,  6,  13, 11, 5,  12,
                                        1, 9,  11, 10, 0,  8,  12, 4, 13, 3, 7,  15, 14, 5,  6,  2};
    static constexpr uint8_t kRR[64] = {5,  14, 7,  0,  9, 2,  11, 4, 13, 6,  15, 8, 1, 10, 3, 12, 6, 11, 3,  7, 0,  13,
                                        5,  10, 14, 15, 8, 12, 4,  9, 1,  2,  15, 5, 1, 3,  7, 14, 6, 9,  11, 8, 12, 2,
                                        10, 0,  4,  13, 8, 6,  4,  1, 3,  11, 15, 0, 5, 12, 2, 13, 9, 7,  10, 14};
    static constexpr uint8_t kSL[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                                        7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                                        11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                                        11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
    static constexpr uint8_t kSR[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                                        9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                                        9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                                        15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
    static constexpr uint32_t kKL[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
    static constexpr uint32_t kKR[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};
    // The left line takes these functions in the order 0 to 3 and the right line from 3 to 0,
    // hence the 3 - round below.
    auto f = [](int j, uint32_t x, uint32_t y, uint32_t z) -> uint32_t {
        switch (j) {
        case 0:
            return x ^ y ^ z;
        case 1:
            return (x & y) | (~x & z);
        case 2:
            return (x | ~y) ^ z;
        default:
            return (x & z) | (y & ~z);
        }
    };
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLE32(Block + 4 * i);
    uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
    uint32_t a2 = FDigest[4], b2 = FDigest[5], c2 = FDigest[6], d2 = FDigest[7];
    for (int round = 0; round < 4; ++round) {
        // i runs on across the rounds as the index into the 64-entry tables; round 2 uses entries
        // 32 to 47.
        for (int i = round * 16; i < round * 16 + 16; ++i) {
            uint32_t t = std::rotl(a + f(round, b, c, d) + x[kRL[i]] + kKL[round], kSL[i]);
            a = d;
            d = c;
            c = b;
            b = t;
            t = std::rotl(a2 + f(3 - round, b2, c2, d2) + x[kRR[i]] + kKR[round], kSR[i]);
            a2 = d2;
            d2 = c2;
            c2 = b2;
            b2 = t;
        }
        // These exchanges are the only contact between the lines. Without them the result would be
        // two independent 128-bit digests side by side.
        switch (round) {
        case 0:
            std::swap(a, a2);
            break;
        case 1:
            std::swap(b, b2);
            break;
        case 2:
            std::swap(c, c2);
            break;
        default:
            std::swap(d, d2);
            break;
        }
    }
    FDigest[0] += a;
    FDigest[1] += b;
    FDigest[2] += c;
    FDigest[3] += d;
    FDigest[4] += a2;
    FDigest[5] += b2;
    FDigest[6] += c2;
    FDigest[7] += d2;
    WipeBytes(x, sizeof x);
}

// Checksums.

THash_XOR32::THash_XOR32(TProtection *AProtection) : TChecksum(AProtection) {}
THash_XOR32::~THash_XOR32() { WipeBytes(&FCRC, sizeof FCRC); }

uint8_t *THash_XOR32::DigestKey() { return reinterpret_cast<uint8_t *>(&FCRC); }

void THash_XOR32::Init()
{
    FCRC = 0;
    Protect(true);
}

// Works on byte pairs, low byte first, rotating the sum by 5 before each pair. From a zero sum,
// the bytes 1, 2, 3 first give 0x0201; the loop then takes 2 and 3, rotates to 0x4020 and ends at
// 0x4322. The odd-length step applies per call, so the result can depend on how the data is
// divided among calls.
void THash_XOR32::Calc(const void *Data, int32_t DataSize)
{
    if (DataSize <= 0 || Data == nullptr)
        return;
    const auto *p = static_cast<const uint8_t *>(Data);
    if (DataSize % 2 != 0) {
        // The odd first byte pairs with the second; a lone byte pairs with a zero byte.
        const uint32_t second = DataSize > 1 ? p[1] : 0u;
        FCRC ^= p[0] | (second << 8);
        ++p;
        --DataSize;
    }
    for (int32_t i = 0; i < DataSize; i += 2) {
        FCRC = std::rotl(FCRC, 5);
        FCRC ^= static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8);
    }
}

THash_CRC32::THash_CRC32(TProtection *AProtection) : THash_XOR32(AProtection) {}

// Starts from all ones; Done inverts the value to finish. Calc in between carries the uninverted
// value from call to call.
void THash_CRC32::Init()
{
    FCRC = 0xFFFFFFFFu;
    Protect(true);
}

void THash_CRC32::Calc(const void *Data, int32_t DataSize) { FCRC = CRC32(FCRC, Data, DataSize); }

void THash_CRC32::Done()
{
    FCRC = ~FCRC;
    Protect(false);
}

// TMAC.

TMAC::TMAC(std::u16string_view Password, TProtection *AProtection)
    : TProtection(AProtection), FPassword(TextBytes(Password))
{}

TMAC::~TMAC() { WipeString(FPassword); }

// Turns the hash into a keyed one by XORing the password's digest into the starting state, so it
// must run after that state is loaded. An empty password leaves the hash unkeyed.
void TMAC::Init(THash *Hash)
{
    if (FPassword.empty() || Hash == nullptr)
        return;
    // Uses the same hash class but passes this object's own next protection, not this object:
    // passing itself would call Init again without end.
    std::string digest = Hash->ClassType()->CalcBuffer(FPassword.data(), static_cast<int32_t>(FPassword.size()),
                                                       GetProtection(), fmtCOPY);
    const int32_t n = std::min<int32_t>(Hash->DigestKeySize(), static_cast<int32_t>(digest.size()));
    XORBuffers(Hash->DigestKey(), digest.data(), n, Hash->DigestKey());
    WipeString(digest);
}

// The password plays no part here; the result is only scrambled if another protection follows this
// one in the chain.
void TMAC::Done(THash *Hash)
{
    if (auto *next = GetProtection(); next != nullptr && Hash != nullptr)
        next->CodeBuffer(Hash->DigestKey(), Hash->DigestKeySize(), paScramble);
}

// Registry.

bool RegisterHash(THashClass AClass, const std::string &AName, const std::string &ADescription)
{
    return HashTable().Register(AClass, AName, ADescription);
}

// False when the class was not listed. The default hash is stored separately and is not changed.
bool UnregisterHash(THashClass AClass) { return HashTable().Unregister(AClass); }

std::vector<HashListLine> HashList()
{
    std::vector<HashListLine> out;
    // Lines returns a copy made under the registry's lock, so the loop is unaffected by classes
    // registered meanwhile.
    for (const auto &l : HashTable().Lines())
        out.push_back(HashListLine{l.Name, l.Description, l.Class});
    return out;
}

void HashNames(std::vector<std::pair<std::string, THashClass>> *List)
{
    if (List == nullptr)
        return;
    for (const auto &l : HashTable().Lines())
        List->emplace_back(l.Name, l.Class);
}

// "THash_MD4" and "MD4" both search for "MD4"; an unknown name gives nullptr.
THashClass GetHashClass(std::string_view Name) { return HashTable().Find(Name); }

std::string GetHashName(THashClass AClass) { return HashTable().NameOf(AClass); }

THashClass DefaultHashClass()
{
    std::lock_guard guard(g_DefaultLock);
    return g_DefaultHash != nullptr ? g_DefaultHash : THash_RipeMD256::Class();
}

// AClass need not be registered, and nullptr brings back THash_RipeMD256.
void SetDefaultHashClass(THashClass AClass)
{
    std::lock_guard guard(g_DefaultLock);
    g_DefaultHash = AClass;
}
