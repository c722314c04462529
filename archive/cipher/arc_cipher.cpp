/*
 * Runs a block cipher, whose Encode and Decode of one block come from derived classes, over longer
 * data in chaining and MAC modes. A password is hashed, its digest goes to Init, and InitEnd
 * leaves the start vector in FVector and a working copy in FFeedback. Buffers, byte strings,
 * streams and files end up in EncodeBuffer or DecodeBuffer, which advance FFeedback from call to
 * call. Done ends a message: it rewinds FFeedback to FVector and keeps the last register in
 * FBuffer, where CalcMAC picks it up. The modes also use FBuffer as scratch space, so that
 * register lasts only until the next coding call.
 */
#include "archive/cipher/arc_cipher.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_trace.h"

#include <algorithm>
#include <cstring>

// Decides what InitBegin does with a key longer than the cipher takes: true raises errKeySize,
// false cuts the key.
bool CheckCipherKeySize = false;

namespace {

// Upper bound for FBufSize: the mode loops hold one block in stack arrays of this size, so a
// cipher with larger blocks needs a larger value here.
constexpr int32_t kMaxBlock = 64;

bool IsMacMode(TCipherMode m) { return m == cmCTSMAC || m == cmCBCMAC || m == cmCFBMAC; }

void XorInto(uint8_t *dst, const uint8_t *src, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] ^= src[i];
}

// Moves the register one byte towards its start and appends b.
void ShiftIn(uint8_t *reg, int32_t n, uint8_t b)
{
    // The ranges overlap, hence memmove. With n = 4, the register 1 2 3 4 and b = 9 become 2 3 4
    // 9.
    std::memmove(reg, reg + 1, static_cast<size_t>(n - 1));
    reg[n - 1] = b;
}

} // namespace

void RaiseCipherException(int32_t Code, const std::string &Message) { throw ECipherException(Code, Message); }

// Class-level operations.

std::unique_ptr<TCipher> CipherClassInfo::Create(std::u16string_view Password, TProtection *AProtection) const
{
    // With an empty password the cipher is returned without a key, and coding raises
    // errNotInitialized until one is set.
    std::unique_ptr<TCipher> cipher(NewInstance(AProtection));
    if (!Password.empty())
        cipher->InitKey(Password, nullptr);
    return cipher;
}

std::unique_ptr<TCipher> CipherClassInfo::CreateAnsi(std::string_view Password, TProtection *AProtection) const
{
    std::unique_ptr<TCipher> cipher(NewInstance(AProtection));
    if (!Password.empty()) {
        ArcTrace("TCipher.CreateAnsi: before InitKeyAnsi");
        cipher->InitKeyAnsi(Password, nullptr);
    }
    return cipher;
}

// Encrypts 32 known bytes, compares them with TestVector, then decrypts them again. An exception
// on the way counts as a failed test.
bool CipherClassInfo::SelfTest() const
{
    bool ok = InitTestIsOk;
    uint8_t work[128] = {};
    const bool savedCheck = CheckCipherKeySize;
    // The class name serves as the key and may be longer than the key size, so it has to be cut
    // rather than refused. The caller's setting is put back below, after a failure too.
    CheckCipherKeySize = false;
    try {
        std::unique_ptr<TCipher> cipher(NewInstance(nullptr));
        cipher->SetMode(cmCTS);
        const std::string_view name = ClassName;
        // TestVector depends on this key, so changing ClassName makes the test fail.
        const std::string key = TextBytes(std::u16string(name.begin(), name.end()));
        cipher->Init(key.data(), static_cast<int32_t>(key.size()), nullptr);
        cipher->EncodeBuffer(GetTestVector(), work, 32);
        ok = ok && std::memcmp(work, TestVector, 32) == 0;
        // Rewinds the register to the start vector; without this, decoding would start from the
        // state that encoding left.
        cipher->Done();
        cipher->DecodeBuffer(work, work, 32);
        ok = ok && std::memcmp(work, GetTestVector(), 32) == 0;
    } catch (...) {
        ok = false;
    }
    CheckCipherKeySize = savedCheck;
    WipeBytes(work, sizeof work);
    return ok;
}

// Construction and key setup.

TCipher::TCipher(TCipherClass Class, TProtection *AProtection)
    : TProtection(AProtection), FHashClass(DefaultHashClass()), FKeySize(Class->KeySize), FBufSize(Class->BufSize),
      FUserSize(Class->UserSize), FBuffer(static_cast<size_t>(FBufSize)), FVector(static_cast<size_t>(FBufSize)),
      FFeedback(static_cast<size_t>(FBufSize)), FUser(static_cast<size_t>(FUserSize))
{}

TCipher::~TCipher()
{
    // Runs this class's Protect even where a derived class overrides it, because the derived part
    // is already destroyed here.
    Protect();
    if (FHash != nullptr && IsLiveProtection(FHash))
        FHash->Release();
    FHash = nullptr;
}

void TCipher::SetFlag(int32_t Index, bool Value)
{
    if (Value)
        FFlags |= 1u << Index;
    else
        FFlags &= ~(1u << Index);
}

// Creates the key hash on first use and holds one reference to it. A pointer to a hash that is no
// longer live is dropped without Release, and a new hash takes its place.
THash *TCipher::Hash()
{
    if (FHash != nullptr && !IsLiveProtection(FHash))
        FHash = nullptr;
    if (FHash == nullptr) {
        FHash = FHashClass->NewInstance(nullptr);
        FHash->AddRef();
    }
    return FHash;
}

// Null selects the default class. A change releases the current hash, and the next Hash() call
// creates one of the new class; a key that is already set stays as it is.
void TCipher::SetHashClass(THashClass Value)
{
    if (Value == nullptr)
        Value = DefaultHashClass();
    if (Value == FHashClass)
        return;
    if (FHash != nullptr && IsLiveProtection(FHash))
        FHash->Release();
    FHash = nullptr;
    FHashClass = Value;
}

void TCipher::Protect()
{
    FFlags = 0;
    for (auto *buf : {&FVector, &FFeedback, &FBuffer, &FUser})
        WipeBytes(buf->data(), buf->size());
    // InitEnd encrypts this all-FF block when the caller gives no start vector, so the fill has to
    // follow the wipe.
    std::fill(FVector.begin(), FVector.end(), 0xFF);
    std::fill(FFeedback.begin(), FFeedback.end(), 0xFF);
}

// Clears the old state, then brings Size into 0..FKeySize for the caller. With FKeySize 32, a Size
// of 40 becomes 32, or raises if CheckCipherKeySize is set; a negative Size becomes 0.
void TCipher::InitBegin(int32_t &Size)
{
    Protect();
    if (Size < 0)
        Size = 0;
    if (Size > FKeySize) {
        if (CheckCipherKeySize)
            RaiseCipherException(errKeySize,
                                 std::string("Length from Encryptionkey is invalid.\r\nKeysize for ") + ClassName() +
                                     " must be to 0-" + std::to_string(FKeySize) + " bytes");
        Size = FKeySize;
    }
}

// Needs a key schedule that is ready for Encode, since without IVector the start vector is the
// encrypted FF block and so depends on the key. A given IVector must hold FBufSize bytes.
void TCipher::InitEnd(const void *IVector)
{
    if (IVector != nullptr)
        std::memcpy(FVector.data(), IVector, FVector.size());
    else
        Encode(FVector.data()); // all FF after Protect
    FFeedback = FVector;
    SetInitialized(true);
}

void TCipher::KeyFromDigest(const void *IVector)
{
    THash *hash = Hash();
    const int32_t digestSize = hash->DigestKeySize();
    // The shorter of the two lengths counts: a 20-byte digest for a 32-byte key is passed as 20
    // bytes, a 32-byte digest for a 16-byte key is cut to 16.
    Init(hash->DigestKey(), std::min(digestSize, FKeySize), IVector);
    // The digest is no longer needed in the clear: it is overwritten by its own encryption.
    EncodeBuffer(hash->DigestKey(), hash->DigestKey(), digestSize);
    // Encrypting the digest moved the register, so it is rewound before the first message.
    Done();
    // Protect, which InitBegin runs, clears FFlags, so this flag can be set only after Init.
    SetFlag(0, true);
}

void TCipher::InitKey(std::u16string_view Key, const void *IVector)
{
    std::string bytes = TextBytes(Key);
    THash *hash = Hash();
    hash->Init();
    hash->Calc(bytes.data(), static_cast<int32_t>(bytes.size()));
    hash->Done();
    WipeString(bytes);
    KeyFromDigest(IVector);
}

void TCipher::InitKeyAnsi(std::string_view Key, const void *IVector)
{
    THash *hash = Hash();
    hash->Init();
    if (!Key.empty())
        hash->Calc(Key.data(), static_cast<int32_t>(Key.size()));
    hash->Done();
    KeyFromDigest(IVector);
}

// Ends a message. A repeated call changes nothing, because the registers are then equal, so
// FBuffer still holds the last register for CalcMAC.
void TCipher::Done()
{
    if (FFeedback != FVector) {
        FBuffer = FFeedback;
        FFeedback = FVector;
    }
}

void TCipher::CheckInitialized()
{
    if (!Initialized())
        RaiseCipherException(errNotInitialized,
                             std::string(ClassName()) + " is not initialized call Init() or InitKey() before.");
}

// Modes. F is FFeedback, B FBuffer; whole blocks come from the start of the data.

void TCipher::CodeTail(const uint8_t *src, uint8_t *dst, int32_t r)
{
    std::memcpy(FBuffer.data(), FFeedback.data(), FBuffer.size());
    Encode(FBuffer.data());
    for (int32_t i = 0; i < r; ++i)
        dst[i] = src[i] ^ FBuffer[static_cast<size_t>(i)];
    XorInto(FFeedback.data(), FBuffer.data(), FBufSize);
}

// Hook for a faster routine over whole blocks in cmCTS and cmCBC. An override that returns true
// must have coded the given number of blocks and left FFeedback as the loop would, for the tail
// and the next call continue from it.
bool TCipher::CodeWholeBlocks(bool, const uint8_t *, uint8_t *, int32_t) { return false; }

// In cmCTS and cmCBC a call whose size is not a multiple of the block ends in CodeTail, so 20
// bytes and then 12 give a different result from 32 at once. Decoding must therefore split the
// data at the same places. cmCFB and cmOFB go byte by byte and keep their whole state in the
// register, so the split does not matter there.
void TCipher::EncodeBlocks(const uint8_t *src, uint8_t *dst, int32_t size)
{
    const int32_t n = FBufSize;
    uint8_t *f = FFeedback.data();
    uint8_t *b = FBuffer.data();
    uint8_t tmp[kMaxBlock];
    int32_t i = 0;
    switch (FMode) {
    case cmCTS:
    case cmCBC:
        if (CodeWholeBlocks(true, src, dst, size / n))
            i = size / n * n;
        for (; i + n <= size; i += n) {
            for (int32_t k = 0; k < n; ++k)
                tmp[k] = src[i + k] ^ f[k];
            Encode(tmp);
            std::memcpy(dst + i, tmp, static_cast<size_t>(n));
            // cmCTS XORs the ciphertext into the register, which thus gathers the earlier blocks;
            // cmCBC replaces the register with the last ciphertext block.
            if (FMode == cmCTS)
                XorInto(f, tmp, n);
            else
                std::memcpy(f, tmp, static_cast<size_t>(n));
        }
        if (i < size)
            CodeTail(src + i, dst + i, size - i);
        break;
    case cmCFB:
        for (; i < size; ++i) {
            std::memcpy(b, f, static_cast<size_t>(n));
            Encode(b);
            // The ciphertext byte enters the register. Each byte costs one block encryption.
            const uint8_t c = src[i] ^ b[0];
            ShiftIn(f, n, c);
            dst[i] = c;
        }
        break;
    case cmOFB:
        for (; i < size; ++i) {
            std::memcpy(b, f, static_cast<size_t>(n));
            Encode(b);
            dst[i] = src[i] ^ b[0];
            // The key stream byte enters the register, not the data, so decoding is the same
            // operation as encoding.
            ShiftIn(f, n, b[0]);
        }
        break;
    case cmECB:
        for (; i + n <= size; i += n) {
            std::memcpy(tmp, src + i, static_cast<size_t>(n));
            Encode(tmp);
            std::memcpy(dst + i, tmp, static_cast<size_t>(n));
        }
        if (i < size) {
            // The tail goes through the block cipher with the work block's other bytes: not restorable.
            std::memcpy(b, src + i, static_cast<size_t>(size - i));
            Encode(b);
            std::memcpy(dst + i, b, static_cast<size_t>(size - i));
        }
        break;
    default:
        // The MAC modes move only the register and leave dst untouched.
        MacBlocks(src, size);
        break;
    }
    WipeBytes(tmp, sizeof tmp);
}

void TCipher::DecodeBlocks(const uint8_t *src, uint8_t *dst, int32_t size)
{
    const int32_t n = FBufSize;
    uint8_t *f = FFeedback.data();
    uint8_t *b = FBuffer.data();
    uint8_t tmp[kMaxBlock];
    uint8_t c[kMaxBlock];
    int32_t i = 0;
    switch (FMode) {
    case cmCTS:
    case cmCBC:
        if (CodeWholeBlocks(false, src, dst, size / n))
            i = size / n * n;
        for (; i + n <= size; i += n) {
            // Source and Dest may be the same buffer, so the ciphertext is kept aside: the
            // register needs it after the plaintext has been written.
            std::memcpy(c, src + i, static_cast<size_t>(n));
            std::memcpy(tmp, c, static_cast<size_t>(n));
            Decode(tmp);
            for (int32_t k = 0; k < n; ++k)
                dst[i + k] = tmp[k] ^ f[k];
            if (FMode == cmCTS)
                XorInto(f, c, n);
            else
                std::memcpy(f, c, static_cast<size_t>(n));
        }
        if (i < size)
            CodeTail(src + i, dst + i, size - i);
        break;
    case cmCFB:
        for (; i < size; ++i) {
            std::memcpy(b, f, static_cast<size_t>(n));
            // Decoding also uses Encode, because it has to rebuild the same key stream.
            Encode(b);
            // Read before dst is written, as both may be the same byte.
            const uint8_t cb = src[i];
            ShiftIn(f, n, cb);
            dst[i] = cb ^ b[0];
        }
        break;
    case cmOFB:
        EncodeBlocks(src, dst, size);
        break;
    case cmECB:
        for (; i + n <= size; i += n) {
            std::memcpy(tmp, src + i, static_cast<size_t>(n));
            Decode(tmp);
            std::memcpy(dst + i, tmp, static_cast<size_t>(n));
        }
        if (i < size) {
            std::memcpy(b, src + i, static_cast<size_t>(size - i));
            Encode(b);
            std::memcpy(dst + i, b, static_cast<size_t>(size - i));
        }
        break;
    default:
        MacBlocks(src, size);
        break;
    }
    WipeBytes(tmp, sizeof tmp);
    WipeBytes(c, sizeof c);
}

// Moves the register just as EncodeBlocks does for the same input in cmCFB, cmCTS or cmCBC, but
// without producing output.
void TCipher::MacBlocks(const uint8_t *src, int32_t size)
{
    const int32_t n = FBufSize;
    uint8_t *f = FFeedback.data();
    uint8_t *b = FBuffer.data();
    int32_t i = 0;
    if (FMode == cmCFBMAC) {
        for (; i < size; ++i) {
            std::memcpy(b, f, static_cast<size_t>(n));
            Encode(b);
            ShiftIn(f, n, src[i] ^ b[0]);
        }
        return;
    }
    for (; i + n <= size; i += n) {
        for (int32_t k = 0; k < n; ++k)
            b[k] = src[i + k] ^ f[k];
        Encode(b);
        if (FMode == cmCTSMAC)
            XorInto(f, b, n);
        else
            std::memcpy(f, b, static_cast<size_t>(n));
    }
    if (i < size) {
        // Only the register enters the MAC here, never the tail's bytes.
        std::memcpy(b, f, static_cast<size_t>(n));
        Encode(b);
        XorInto(f, b, n);
    }
}

void TCipher::EncodeBuffer(const void *Source, void *Dest, int32_t DataSize)
{
    // Comes before the size test, so a cipher without a key raises even for empty data.
    CheckInitialized();
    if (DataSize <= 0 || Source == nullptr || Dest == nullptr)
        return;
    EncodeBlocks(static_cast<const uint8_t *>(Source), static_cast<uint8_t *>(Dest), DataSize);
}

void TCipher::DecodeBuffer(const void *Source, void *Dest, int32_t DataSize)
{
    CheckInitialized();
    if (DataSize <= 0 || Source == nullptr || Dest == nullptr)
        return;
    DecodeBlocks(static_cast<const uint8_t *>(Source), static_cast<uint8_t *>(Dest), DataSize);
}

std::string TCipher::EncodeBytes(std::string_view Source)
{
    std::string out(Source);
    EncodeBuffer(out.data(), out.data(), static_cast<int32_t>(out.size()));
    // In a MAC mode the copy was only read and still holds the input, so an empty string is
    // returned instead.
    return IsMacMode(FMode) ? std::string() : out;
}

std::string TCipher::DecodeBytes(std::string_view Source)
{
    std::string out(Source);
    DecodeBuffer(out.data(), out.data(), static_cast<int32_t>(out.size()));
    return IsMacMode(FMode) ? std::string() : out;
}

std::string TCipher::EncodeString(std::u16string_view Source)
{
    std::string bytes = TextBytes(Source);
    std::string out = EncodeBytes(bytes);
    WipeString(bytes);
    return out;
}

std::string TCipher::DecodeString(std::u16string_view Source)
{
    std::string bytes = TextBytes(Source);
    std::string out = DecodeBytes(bytes);
    WipeString(bytes);
    return out;
}

void TCipher::CodeStreamWith(TStream *Source, TStream *Dest, int64_t DataSize, bool Encoding)
{
    if (!StreamsToCode(Source, Dest, DataSize))
        return;
    // A MAC mode only sums what it reads: nothing is written back.
    const TPumpKind kind = IsMacMode(FMode) ? TPumpKind::ReadKeepingPositions : TPumpKind::WriteBack;
    // Chunks are coded in place and the register runs on between them. A chunk that is not a whole
    // number of blocks ends in CodeTail in cmCTS and cmCBC, so encoding and decoding depend on
    // equal chunk sizes.
    PumpStream(Source, Dest, DataSize, kind, [&](uint8_t *chunk, int32_t n) {
        if (Encoding)
            EncodeBuffer(chunk, chunk, n);
        else
            DecodeBuffer(chunk, chunk, n);
    });
}

void TCipher::EncodeStream(TStream *Source, TStream *Dest, int64_t DataSize)
{
    CodeStreamWith(Source, Dest, DataSize, true);
}

void TCipher::DecodeStream(TStream *Source, TStream *Dest, int64_t DataSize)
{
    CodeStreamWith(Source, Dest, DataSize, false);
}

void TCipher::CodeFileWith(const std::string &Source, const std::string &Dest, bool Encoding)
{
    // The MAC modes only read the source.
    CodeFiles files = OpenCodeFiles(Source, Dest, IsMacMode(FMode));
    CodeStreamWith(files.Source.get(), files.Target(), files.Source->GetSize(), Encoding);
}

void TCipher::EncodeFile(const std::string &Source, const std::string &Dest) { CodeFileWith(Source, Dest, true); }

void TCipher::DecodeFile(const std::string &Source, const std::string &Dest) { CodeFileWith(Source, Dest, false); }

// Closes the message and encrypts its last register once more, starting from the start vector; the
// register after that is the MAC. It goes through the next protection if there is one. Call it
// once per message: the closing Done leaves the MAC register in FBuffer, and a second call would
// start from that.
std::string TCipher::CalcMAC(int32_t Format)
{
    if (FMode == cmOFB || FMode == cmECB)
        RaiseCipherException(errCantCalc,
                             "Invalid Ciphermode selected to produce a MAC.\r\nPlease use Modes cmCBC, "
                             "cmCTS, cmCFB, cmCBCMAC, cmCFBMAC or cmCTSMAC for CalcMAC.");
    CheckInitialized();
    Done();
    // A copy is needed because the modes use FBuffer as scratch space while they encode.
    std::vector<uint8_t> copy = FBuffer;
    std::string result;
    try {
        EncodeBuffer(copy.data(), copy.data(), FBufSize);
        const std::string mac(reinterpret_cast<const char *>(FFeedback.data()), FFeedback.size());
        if (TProtection *next = GetProtection())
            result = next->CodeBytes(mac, paScramble, Format);
        else
            result = StrToFormat(mac, Format);
    } catch (...) {
        WipeBytes(copy.data(), copy.size());
        Done();
        throw;
    }
    WipeBytes(copy.data(), copy.size());
    Done();
    return result;
}

// Protection chain.

void TCipher::CodeInit(TPAction Action)
{
    CheckInitialized();
    // A wipe starts from a randomised register, so its output does not follow from key and data
    // alone. paCalc keeps the running register, and other actions start again from the start
    // vector.
    if (Action == paWipe)
        RndXORBuffer(RndTimeSeed(), FFeedback.data(), FBufSize);
    else if (Action != paCalc)
        Done();
    TProtection::CodeInit(Action);
}

void TCipher::CodeDone(TPAction Action)
{
    // The base class finishes first, while this cipher's register is still as the data left it.
    TProtection::CodeDone(Action);
    if (Action == paWipe)
        RndXORBuffer(RndTimeSeed(), FFeedback.data(), FBufSize);
    else if (Action != paCalc)
        Done();
}

void TCipher::CodeBuf(void *Buffer, int32_t Size, TPAction Action)
{
    // Decoding mirrors encoding: this cipher is applied last when encoding, after the base class's
    // step, so it has to be taken off first here. Swapping either order would break the round
    // trip.
    if (Action == paDecode) {
        if (HasAction(paDecode))
            DecodeBuffer(Buffer, Buffer, Size);
        TProtection::CodeBuf(Buffer, Size, Action);
        return;
    }
    TProtection::CodeBuf(Buffer, Size, Action);
    if (HasAction(Action))
        EncodeBuffer(Buffer, Buffer, Size);
}
