#pragma once

#include "archive/cipher/arc_protection.h"
#include "archive/cipher/arc_string_format.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "digests are little-endian words in memory");

// Hashes of the kit: the base THash with its one-call class functions, MD4, RIPEMD-256 (the key-setup
// hash of every cipher), the XOR32 and CRC32 checksums, the keyed-hash TMAC and the hash registry.
// A hash is a protection: in a chain it accumulates a digest or works as a keystream.
// One thread at a time per object; the registry may be read from any thread.

class THash;

// A class reference: what the kit's class-level operations need of a hash class.
struct HashClassInfo {
    const char *ClassName;
    int32_t DigestKeySize;
    THash *(*NewInstance)(TProtection *AProtection);
    const uint8_t *TestVector;

    std::unique_ptr<THash> Create(TProtection *AProtection = nullptr) const;
    // Each makes a hash of the class with Protection as its chained protection, hashes the data and
    // returns the digest in Format. Freeing the temporary hash releases Protection, so a protection
    // that nothing else counts is destroyed with it.
    std::string CalcBuffer(const void *Buffer, int32_t BufferSize, TProtection *Protection = nullptr,
                           int32_t Format = fmtDEFAULT) const;
    // StreamSize < 0: the whole stream from its start; else from its position.
    std::string CalcStream(TStream *Stream, int64_t StreamSize, TProtection *Protection = nullptr,
                           int32_t Format = fmtDEFAULT) const;
    // Hashes the bytes of the text (the first n bytes of its UTF-16LE form).
    std::string CalcString(std::u16string_view Data, TProtection *Protection = nullptr,
                           int32_t Format = fmtDEFAULT) const;
    std::string CalcFile(const std::string &FileName, TProtection *Protection = nullptr,
                         int32_t Format = fmtDEFAULT) const;
    bool SelfTest() const;
};
using THashClass = const HashClassInfo *;

class THash : public TProtection
{
public:
    explicit THash(TProtection *AProtection = nullptr);
    ~THash() override;
    const char *ClassName() const override { return "THash"; }
    virtual THashClass ClassType() const;

    virtual void Init();
    virtual void Calc(const void *Data, int32_t DataSize);
    virtual void Done();
    virtual uint8_t *DigestKey();
    int32_t DigestKeySize() const { return ClassType()->DigestKeySize; }
    std::string DigestStr(int32_t Format = fmtDEFAULT);
    // The digest bytes as a byte string.
    std::string Digest();

    void CodeInit(TPAction Action) override;
    void CodeDone(TPAction Action) override;
    void CodeBuf(void *Buffer, int32_t Size, TPAction Action) override;

    static THashClass Class();

protected:
    // Lets a chained protection take part: a TMAC keys the hash on Init and finishes it on Done; any
    // other chained protection scrambles the digest on Done.
    void Protect(bool IsInit);
};

class THash_MD4 : public THash
{
public:
    explicit THash_MD4(TProtection *AProtection = nullptr);
    ~THash_MD4() override;
    const char *ClassName() const override { return "THash_MD4"; }
    THashClass ClassType() const override;
    void Init() override;
    void Calc(const void *Data, int32_t DataSize) override;
    void Done() override;
    uint8_t *DigestKey() override;

    static THashClass Class();

protected:
    // Compresses one 64-byte block into FDigest.
    virtual void Transform(const uint8_t *Block);

    uint32_t FCount = 0; // bytes hashed since Init; the length in the padding is 32-bit
    uint8_t FBuffer[64] = {};
    uint32_t FDigest[10] = {};
};

class THash_RipeMD256 : public THash_MD4
{
public:
    explicit THash_RipeMD256(TProtection *AProtection = nullptr);
    const char *ClassName() const override { return "THash_RipeMD256"; }
    THashClass ClassType() const override;
    void Init() override;

    static THashClass Class();

protected:
    void Transform(const uint8_t *Block) override;
};

class TChecksum : public THash
{
public:
    using THash::THash;
    const char *ClassName() const override { return "TChecksum"; }
    THashClass ClassType() const override;

    static THashClass Class();
};

class THash_XOR32 : public TChecksum
{
public:
    explicit THash_XOR32(TProtection *AProtection = nullptr);
    ~THash_XOR32() override;
    const char *ClassName() const override { return "THash_XOR32"; }
    THashClass ClassType() const override;
    void Init() override;
    void Calc(const void *Data, int32_t DataSize) override;
    uint8_t *DigestKey() override;

    static THashClass Class();

protected:
    uint32_t FCRC = 0; // the digest, little-endian in memory
};

class THash_CRC32 : public THash_XOR32
{
public:
    explicit THash_CRC32(TProtection *AProtection = nullptr);
    const char *ClassName() const override { return "THash_CRC32"; }
    THashClass ClassType() const override;
    void Init() override;
    void Calc(const void *Data, int32_t DataSize) override;
    void Done() override;

    static THashClass Class();
};

// A keyed hash: create the hash with a new TMAC as its Protection. The hash's chaining state then
// starts from its standard value XOR the digest of the password.
class TMAC : public TProtection
{
public:
    explicit TMAC(std::u16string_view Password, TProtection *AProtection = nullptr);
    ~TMAC() override;
    const char *ClassName() const override { return "TMAC"; }
    virtual void Init(THash *Hash);
    virtual void Done(THash *Hash);

private:
    std::string FPassword; // the password's bytes
};

// Registry of hash classes: lines "name=description" with the class attached. Empty at start.
struct HashListLine {
    std::string Name;
    std::string Description;
    THashClass Class;
};
bool RegisterHash(THashClass AClass, const std::string &AName, const std::string &ADescription);
bool UnregisterHash(THashClass AClass);
std::vector<HashListLine> HashList();
void HashNames(std::vector<std::pair<std::string, THashClass>> *List);
THashClass GetHashClass(std::string_view Name);
std::string GetHashName(THashClass AClass);
THashClass DefaultHashClass();
// nullptr restores THash_RipeMD256.
void SetDefaultHashClass(THashClass AClass);
