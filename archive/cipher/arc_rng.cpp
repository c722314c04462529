/*
 * Produces pseudo-random bytes from a seeded register and serves both as a generator and as an XOR
 * stream cipher within a chain of TProtection objects. TRandom has a 32-bit register plus the
 * common parts: password and clock seeding, state records, streams and CodeBuf. TRandom_LFSR
 * replaces sizing, seeding, output and state fields with a table-driven shift register of 32 to
 * 2032 bits. Construction sizes the register and then seeds it; after that Buffer advances it, and
 * both Seed and Buffer pass their result through the next protection if there is one. RND hands
 * out one shared instance guarded by a mutex.
 */
#include "archive/cipher/arc_rng.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_string_format.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Keystream bytes that CodeBuf makes at a time. The value is part of the format of coded data:
// TRandom_LFSR::Buffer fills each piece from its end, so another piece size would lay the same
// generator bytes in a different order over data longer than one piece.
constexpr int32_t kPiece = 4096;

// Register sizes in bits and their tap values. A step multiplies the register, read as a polynomial, by
// x^8 modulo x^size + R(x), R being the tap with its bits in reverse order; every tap here makes that
// polynomial irreducible (checked with Rabin's test), so every non-zero register state runs through
// the same long cycle: the multiplicative order of x^8 in the field of 2^size elements.
struct LFSRSize {
    int32_t bits;
    uint8_t tap;
};
constexpr LFSRSize kSizes[34] = {
    {32, 0xB1},  {40, 0x9C},  {48, 0xB4},  {56, 0xA9},   {64, 0xD8},   {72, 0xFA},   {80, 0xF5},
    {96, 0xF6},  {120, 0xD8}, {128, 0xE1}, {144, 0xA9},  {152, 0xB2},  {160, 0xB4},  {176, 0xBD},
    {200, 0xB4}, {216, 0xD1}, {304, 0xFC}, {320, 0xD8},  {336, 0xC9},  {352, 0xBD},  {400, 0xB4},
    {408, 0xB4}, {440, 0xD8}, {480, 0xBB}, {488, 0xD8},  {504, 0xFA},  {536, 0x95},  {672, 0xF6},
    {712, 0x9C}, {728, 0xB8}, {824, 0xFC}, {1128, 0xD1}, {1232, 0xF3}, {2032, 0xBD},
};
constexpr int kDefaultSizeIndex = 9; // 128 bits

std::mutex g_RNDLock;
TRandom *g_RND = nullptr;

// Gives up the global reference at program exit. The pointer is taken out under the lock but
// released after it, because ~TRandom locks g_RNDLock as well and one thread cannot lock a
// std::mutex twice.
struct RNDRelease {
    ~RNDRelease()
    {
        TRandom *rnd = nullptr;
        {
            std::lock_guard guard(g_RNDLock);
            std::swap(rnd, g_RND);
        }
        if (rnd != nullptr)
            rnd->Release();
    }
} g_RNDRelease;

const char *kInvalid = "Invalid Random Data detected.";

void PutLE32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetLE32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void StoreLE32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetLE16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The class name without a leading "T" and without everything up to its first "_".
std::string ShortName(std::string_view className)
{
    if (!className.empty() && className.front() == 'T')
        className.remove_prefix(1);
    return GetShortClassName(className);
}

// Unpredictable bytes from the system for clock seeding; the clock seed alone is guessable.
void SystemRandom(void *buf, int n)
{
    if (RAND_bytes(static_cast<unsigned char *>(buf), n) != 1)
        std::memset(buf, 0, static_cast<size_t>(n));
}

// Sends the first size bytes through the protection by way of a memory stream and copies the same
// number back, so the action must keep the length. The stream is wiped because after paDecode it
// holds the plain record.
void CodeRecordInPlace(TProtection *protection, std::vector<uint8_t> &bytes, size_t size, TPAction action)
{
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(size));
    protection->CodeStream(&stream, &stream, -1, action);
    std::memcpy(bytes.data(), stream.Memory(), size);
    WipeBytes(stream.Memory(), size);
}

} // namespace

// TRandom.

TRandom::TRandom(NoSetup, std::u16string_view APassword, TProtection *AProtection)
    : TProtection(AProtection), FPassword(APassword)
{}

TRandom::TRandom(std::u16string_view APassword, int32_t ASize, bool ARandomize, TProtection *AProtection)
    : TRandom(NoSetup{}, APassword, AProtection)
{
    Setup(ASize, ARandomize);
}

TRandom::~TRandom()
{
    if (!FWipedByDerived)
        TRandom::Seed(nullptr, 0);
    {
        // A destroyed generator must not stay reachable through RND(); clearing the pointer makes
        // the next call create a new one.
        std::lock_guard guard(g_RNDLock);
        if (g_RND == this)
            g_RND = nullptr;
    }
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

void TRandom::Setup(int32_t ASize, bool ARandomize)
{
    SetSize(ASize);
    // With a size of 0 or less, neither the password nor the clock is used, and the register stays
    // as SetSize left it.
    if (ASize > 0) {
        if (ARandomize)
            Seed(nullptr, -1);
        else
            SeedFromPassword();
    }
}

// An empty password gives size 0, which Seed answers with the basic seed.
void TRandom::SeedFromPassword()
{
    std::string bytes = TextBytes(FPassword);
    Seed(bytes.data(), static_cast<int32_t>(bytes.size()));
    WipeString(bytes);
}

void TRandom::SetSize(int32_t) { FSize = 32; }

// A positive size folds the buffer into four bytes by addition modulo 256: bytes 1, 2, 3, 4, 5
// give 6, 2, 3, 4 and the register 0x04030206. A negative size takes clock, byte count and system
// bytes. Size 0, or a null buffer with a positive size, restores the basic seed, which makes the
// sequence repeatable.
void TRandom::Seed(const void *ABuffer, int32_t ASize)
{
    if (ASize > 0 && ABuffer != nullptr) {
        uint8_t state[4] = {};
        const auto *p = static_cast<const uint8_t *>(ABuffer);
        for (int32_t i = 0; i < ASize; ++i)
            state[i % 4] = static_cast<uint8_t>(state[i % 4] + p[i]);
        FRegister = static_cast<int32_t>(GetLE32(state));
    } else if (ASize < 0) {
        uint32_t extra = 0;
        SystemRandom(&extra, sizeof extra);
        FRegister = static_cast<int32_t>((RndTimeSeed() + static_cast<uint32_t>(FCount) + 1u) ^ extra);
    } else {
        FRegister = static_cast<int32_t>(FBasicSeed);
    }
    if (TProtection *next = GetProtection())
        next->CodeBuffer(&FRegister, 4, paScramble);
}

void TRandom::Buffer(void *ABuffer, int32_t ASize)
{
    if (ASize < 1 || ABuffer == nullptr)
        return;
    // RndXORBuffer XORs its stream into the buffer, so zeros are needed to get the bare stream;
    // the value it returns is the register for the next call.
    std::memset(ABuffer, 0, static_cast<size_t>(ASize));
    FRegister = static_cast<int32_t>(RndXORBuffer(static_cast<uint32_t>(FRegister), ABuffer, ASize));
    FCount += ASize;
    if (TProtection *next = GetProtection())
        next->CodeBuffer(ABuffer, ASize, paScramble);
}

// A positive range gives 0 to ARange inclusive, a negative one gives both signs, and 0 gives the
// full signed 32-bit value. For r = -25, range 9 yields 25 % 10 = 5 and range -9 yields -25 % 10 =
// -5.
int32_t TRandom::Int(int32_t ARange)
{
    uint8_t bytes[4];
    Buffer(bytes, 4);
    int64_t r = static_cast<int32_t>(GetLE32(bytes));
    FCount += 4;
    if (ARange == 0 || r == 0)
        return static_cast<int32_t>(r);
    // In 64 bits, negating the smallest 32-bit value and adding 1 to the largest range cannot
    // overflow.
    int64_t range = ARange;
    if (range >= 0 && r < 0)
        r = -r;
    if (range < 0)
        range = -range;
    return static_cast<int32_t>(r % (range + 1));
}

void TRandom::WriteStateFields(uint8_t *Out) const
{
    StoreLE32(Out, FBasicSeed);
    StoreLE32(Out + 4, static_cast<uint32_t>(FCount));
    StoreLE32(Out + 8, static_cast<uint32_t>(FRegister));
}

bool TRandom::StateFieldsValid(int32_t, const uint8_t *) const { return true; }

void TRandom::ReadStateFields(const uint8_t *In)
{
    FBasicSeed = GetLE32(In);
    FCount = static_cast<int32_t>(GetLE32(In + 4));
    FRegister = static_cast<int32_t>(GetLE32(In + 8));
}

// Record layout: 2 salt bytes, 4 bytes of size, the class's fields, 2 bytes of complemented CRC16,
// 2 bytes of flags, all as MIME64 text. With the 12 field bytes of TRandom that makes 22 bytes
// before the text coding.
std::string TRandom::GetState()
{
    std::vector<uint8_t> rec;
    uint8_t salt[2] = {0, 0};
    RndXORBuffer(RndTimeSeed(), salt, 2);
    rec.insert(rec.end(), salt, salt + 2);
    PutLE32(rec, static_cast<uint32_t>(FSize));
    const size_t fieldsAt = rec.size();
    rec.resize(fieldsAt + static_cast<size_t>(StateFieldsSize()));
    WriteStateFields(rec.data() + fieldsAt);
    const uint16_t check = static_cast<uint16_t>(~CRC16(0xFFFF, rec.data(), static_cast<int32_t>(rec.size())));
    rec.push_back(static_cast<uint8_t>(check));
    rec.push_back(static_cast<uint8_t>(check >> 8));
    uint16_t flags = 0x0100;
    // The flags are appended after the encoding and stay readable, since SetState needs bit 0 to
    // know whether it must decode the rest first.
    if (TProtection *next = GetProtection()) {
        CodeRecordInPlace(next, rec, rec.size(), paEncode);
        flags |= 1;
    }
    rec.push_back(static_cast<uint8_t>(flags));
    rec.push_back(static_cast<uint8_t>(flags >> 8));
    std::string state =
        StrToFormat(reinterpret_cast<const char *>(rec.data()), static_cast<int32_t>(rec.size()), fmtMIME64);
    WipeBytes(rec.data(), rec.size());
    return state;
}

void TRandom::SetState(std::string_view Value)
{
    const std::string decoded = FormatToStr(Value, fmtMIME64);
    std::vector<uint8_t> rec(decoded.begin(), decoded.end());
    if (rec.size() < 2)
        throw ERandom(kInvalid);
    const uint16_t flags = GetLE16(rec.data() + rec.size() - 2);
    if (flags < 0x0100 || flags > 0x01FF)
        throw ERandom(kInvalid);
    const size_t body = rec.size() - 2;
    if (flags & 1) {
        TProtection *next = GetProtection();
        if (next == nullptr)
            throw ERandom("Random Data are protected.");
        // A protection with a different key shows up as a checksum mismatch below.
        CodeRecordInPlace(next, rec, body, paDecode);
    }
    // Keeps body - 2 from wrapping round, as it is unsigned.
    if (body < 2)
        throw ERandom(kInvalid);
    const uint16_t check = GetLE16(rec.data() + body - 2);
    if (check != static_cast<uint16_t>(~CRC16(0xFFFF, rec.data(), static_cast<int32_t>(body - 2))))
        throw ERandom(kInvalid);
    // A record of another class or with fields that do not fit the register is refused too, before
    // anything changes, so that a stored state can never point the generator outside its register.
    if (body != 2 + 4 + static_cast<size_t>(StateFieldsSize()) + 2)
        throw ERandom(kInvalid);
    const auto size = static_cast<int32_t>(GetLE32(rec.data() + 2));
    if (!StateFieldsValid(size, rec.data() + 6))
        throw ERandom(kInvalid);
    // The size must be set before the fields are read: TRandom_LFSR::SetSize rebuilds the step
    // table and reseeds, which would overwrite a register already restored.
    SetSize(size);
    ReadStateFields(rec.data() + 6);
    WipeBytes(rec.data(), rec.size());
}

void TRandom::SaveToStream(TStream &Stream)
{
    const std::string text = InsertCR(GetState(), 64);
    char length[8];
    // Always four hex digits, as LoadFromStream reads a fixed-width field: 400 characters of text
    // become 0190.
    std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(text.size() & 0xFFFF));
    const std::string file = ShortName(ClassName()) + length + "\r\n" + text;
    Stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
}

// Reads what SaveToStream wrote. A different class name or a stream too short for it raises
// EAbort, while a malformed length or record raises ERandom; the stream position has moved by then
// in either case.
void TRandom::LoadFromStream(TStream &Stream)
{
    const std::string name = ShortName(ClassName());
    std::string got(name.size(), '\0');
    if (Stream.Read(got.data(), static_cast<int64_t>(got.size())) != static_cast<int64_t>(got.size()) || got != name)
        throw EAbort();
    // Four length digits and the line break after them.
    char head[6];
    Stream.ReadBuffer(head, 6);
    unsigned length = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = head[i];
        const int v = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'A' && c <= 'F')         ? c - 'A' + 10
            : (c >= 'a' && c <= 'f')         ? c - 'a' + 10
                                             : -1;
        if (v < 0)
            throw ERandom(kInvalid);
        length = length * 16 + static_cast<unsigned>(v);
    }
    std::string text(length, '\0');
    Stream.ReadBuffer(text.data(), static_cast<int64_t>(length));
    SetState(DeleteCR(text));
}

void TRandom::SaveToFile(const std::string &FileName)
{
    TFileStream file(FileName, fmCreate);
    SaveToStream(file);
}

void TRandom::LoadFromFile(const std::string &FileName)
{
    TFileStream file(FileName, fmOpenRead);
    LoadFromStream(file);
}

// Reseeding from the password makes encoding and decoding start at the same keystream position,
// without which the XOR would not cancel out. Wiping needs no repeatable stream and seeds from
// clock and system instead.
void TRandom::CodeInit(TPAction Action)
{
    if (Action == paWipe)
        Seed(nullptr, -1);
    else
        SeedFromPassword();
    TProtection::CodeInit(Action);
}

void TRandom::CodeDone(TPAction Action)
{
    TProtection::CodeDone(Action);
    if (Action == paWipe)
        Seed(nullptr, -1);
    else
        SeedFromPassword();
}

// The order of the layers is mirrored: other actions pass through the inherited coding first and
// the keystream second, while decoding removes the keystream first.
void TRandom::CodeBuf(void *Buffer, int32_t Size, TPAction Action)
{
    if (Action != paDecode)
        TProtection::CodeBuf(Buffer, Size, Action);
    if (HasAction(Action) && Buffer != nullptr && Size > 0) {
        auto *p = static_cast<uint8_t *>(Buffer);
        std::vector<uint8_t> keystream(static_cast<size_t>(std::min(Size, kPiece)));
        for (int32_t off = 0; off < Size; off += kPiece) {
            const int32_t n = std::min(kPiece, Size - off);
            this->Buffer(keystream.data(), n);
            // For paCalc the generator advances but the data stays as it is.
            if (Action != paCalc)
                XORBuffers(p + off, keystream.data(), n, p + off);
        }
        WipeBytes(keystream.data(), keystream.size());
    }
    if (Action == paDecode)
        TProtection::CodeBuf(Buffer, Size, Action);
}

// TRandom_LFSR.

TRandom_LFSR::TRandom_LFSR(std::u16string_view APassword, int32_t ASize, bool ARandomize, TProtection *AProtection)
    : TRandom(NoSetup{}, APassword, AProtection)
{
    // Called here and not from the base constructor, where the virtual SetSize and Seed would
    // still be those of TRandom.
    Setup(ASize, ARandomize);
}

TRandom_LFSR::~TRandom_LFSR()
{
    // Overwrites this class's own register array, which hides the 32-bit FRegister of TRandom. The
    // flag then keeps the base destructor from seeding again.
    TRandom_LFSR::Seed(nullptr, 0);
    FWipedByDerived = true;
}

// Picks the largest listed size not above Value, relying on the ascending order of kSizes: 100
// gives 96 bits. Values below 32 give 128. Asking for the current size returns early and keeps the
// register's contents.
void TRandom_LFSR::SetSize(int32_t Value)
{
    if (Value < 1)
        Value = 128;
    if (FSize == Value)
        return;
    int index = kDefaultSizeIndex;
    for (int i = 33; i >= 0; --i)
        if (kSizes[i].bits <= Value) {
            index = i;
            break;
        }
    FSize = kSizes[index].bits;
    FLast = static_cast<uint32_t>(FSize / 8 - 1);
    uint8_t r = 0; // the tap with its bits in reverse order
    for (int b = 0; b < 8; ++b)
        if (kSizes[index].tap & (1u << b))
            r = static_cast<uint8_t>(r | (0x80u >> b));
    // FTable[i] is the carry-less product of i and r, built from the top bit down. For 128 bits
    // the tap 0xE1 reverses to 0x87, so entry 1 is 0x87, entry 2 is 0x10E and entry 3 their XOR,
    // 0x189.
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t t = 0;
        for (int b = 7; b >= 0; --b) {
            t = static_cast<uint16_t>(t << 1);
            if (i & (1u << b))
                t ^= r;
        }
        FTable[i] = t;
    }
    Seed(nullptr, 0);
}

void TRandom_LFSR::Seed(const void *ABuffer, int32_t ASize)
{
    // The same seed must give the same sequence wherever the position stood before.
    FPtr = 0;
    if (ASize > 0 && ABuffer != nullptr) {
        std::memset(FRegister, 0, sizeof FRegister);
        const auto *p = static_cast<const uint8_t *>(ABuffer);
        // Seed bytes are folded into the part of the array that Step uses; with 128 bits, byte 16
        // is added to byte 0.
        const int32_t len = FSize / 8;
        for (int32_t i = 0; i < ASize; ++i)
            FRegister[i % len] = static_cast<uint8_t>(FRegister[i % len] + p[i]);
    } else if (ASize < 0) {
        uint8_t extra[sizeof FRegister];
        SystemRandom(extra, sizeof extra);
        // Mixed into the old contents instead of replacing them, so earlier seeding still counts.
        XORBuffers(FRegister, extra, sizeof FRegister, FRegister);
        WipeBytes(extra, sizeof extra);
        RndXORBuffer(RndTimeSeed() + static_cast<uint32_t>(FCount) + 1u, FRegister, sizeof FRegister);
    } else {
        std::memset(FRegister, 0, sizeof FRegister);
    }
    RndXORBuffer(FBasicSeed, FRegister, sizeof FRegister);
    if (TProtection *next = GetProtection())
        next->CodeBuffer(FRegister, sizeof FRegister, paScramble);
}

// Multiplies the register by x^8 without moving it: the byte at FPtr is the highest, and advancing
// FPtr makes its slot the lowest. The outgoing byte is reduced through FTable, the product's low
// byte going into that slot and its high byte into the one before, now second lowest.
uint8_t TRandom_LFSR::Step()
{
    const uint32_t len = FLast + 1;
    const uint8_t out = FRegister[FPtr];
    const uint16_t t = FTable[out];
    FRegister[FPtr] = static_cast<uint8_t>(t);
    const uint32_t prev = FPtr == 0 ? FLast : FPtr - 1;
    FRegister[prev] = static_cast<uint8_t>(FRegister[prev] ^ (t >> 8));
    FPtr = FPtr + 1 == len ? 0 : FPtr + 1;
    return out;
}

// The default 16-byte register wraps its position with a mask.
uint8_t TRandom_LFSR::Step16()
{
    const uint8_t out = FRegister[FPtr];
    const uint16_t t = FTable[out];
    FRegister[FPtr] = static_cast<uint8_t>(t);
    const uint32_t prev = (FPtr - 1) & 15u;
    FRegister[prev] = static_cast<uint8_t>(FRegister[prev] ^ (t >> 8));
    FPtr = (FPtr + 1) & 15u;
    return out;
}

// Fills from the last byte to the first, so without a further protection one call for 8 bytes
// gives a different order from two calls for 4. Callers that must reproduce a sequence have to
// split it the same way.
void TRandom_LFSR::Buffer(void *ABuffer, int32_t ASize)
{
    if (ASize <= 0 || ABuffer == nullptr)
        return;
    auto *p = static_cast<uint8_t *>(ABuffer);
    if (FLast == 15) {
        for (int32_t i = ASize - 1; i >= 0; --i)
            p[i] = Step16();
    } else {
        for (int32_t i = ASize - 1; i >= 0; --i)
            p[i] = Step();
    }
    if (TProtection *next = GetProtection())
        next->CodeBuffer(ABuffer, ASize, paScramble);
    FCount += ASize;
}

// The whole 256-byte array is written whatever the register size, so the fields take 272 bytes for
// every size.
void TRandom_LFSR::WriteStateFields(uint8_t *Out) const
{
    std::memcpy(Out, FRegister, sizeof FRegister);
    StoreLE32(Out + 256, FBasicSeed);
    StoreLE32(Out + 260, static_cast<uint32_t>(FCount));
    StoreLE32(Out + 264, FPtr);
    StoreLE32(Out + 268, FLast);
}

bool TRandom_LFSR::StateFieldsValid(int32_t Size, const uint8_t *In) const
{
    // The size must be one of the register sizes, and position and length must match it.
    const auto *entry =
        std::find_if(std::begin(kSizes), std::end(kSizes), [&](const LFSRSize &s) { return s.bits == Size; });
    if (entry == std::end(kSizes))
        return false;
    // For 128 bits the last index must be 15 and the position 0 to 15; Step indexes the register
    // with both unchecked.
    const uint32_t last = GetLE32(In + 268);
    return last == static_cast<uint32_t>(Size / 8 - 1) && GetLE32(In + 264) <= last;
}

void TRandom_LFSR::ReadStateFields(const uint8_t *In)
{
    std::memcpy(FRegister, In, sizeof FRegister);
    FBasicSeed = GetLE32(In + 256);
    FCount = static_cast<int32_t>(GetLE32(In + 260));
    FPtr = GetLE32(In + 264);
    FLast = GetLE32(In + 268);
}

// The global holds one reference, and the returned pointer carries none of its own, so a caller
// must not release it without an AddRef. The lock covers creation and the pointer, not later calls
// on the generator.
TRandom *RND()
{
    std::lock_guard guard(g_RNDLock);
    if (g_RND == nullptr) {
        g_RND = new TRandom_LFSR(u"", 0, false, nullptr);
        g_RND->AddRef();
    }
    return g_RND;
}
