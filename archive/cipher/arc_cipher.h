#pragma once

#include "archive/cipher/arc_hash.h"
#include "archive/cipher/arc_protection.h"
#include "archive/cipher/arc_string_format.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The block-cipher base of the kit: key setup through a hash, the chaining modes with their tail
// handling, the initialisation vector, buffer/stream/file/text coding, the MAC and the cipher registry.
// The archive codes its pages and password headers with TCipher_Rijndael in cmCTS, no vector and
// THash_RipeMD256 key setup; stored data depends on every byte of that road.
// One thread at a time per object.

enum TCipherMode : uint8_t {
    cmCTS = 0,
    cmCBC = 1,
    cmCFB = 2,
    cmOFB = 3,
    cmECB = 4,
    cmCTSMAC = 5,
    cmCBCMAC = 6,
    cmCFBMAC = 7
};

class ECipherException : public Exception
{
public:
    ECipherException(int32_t Code, const std::string &Message) : Exception(Message), ErrorCode(Code) {}
    int32_t ErrorCode;
};

constexpr int32_t errKeySize = 2;
constexpr int32_t errNotInitialized = 3;
constexpr int32_t errCantCalc = 4;

[[noreturn]] void RaiseCipherException(int32_t Code, const std::string &Message);

// Whether a key longer than KeySize raises code 2 instead of being cut. False at start.
extern bool CheckCipherKeySize;

class TCipher;

// A class reference: what the kit's class-level operations need of a cipher class.
struct CipherClassInfo {
    const char *ClassName;
    int32_t BufSize;  // block size in bytes
    int32_t KeySize;  // largest key in bytes
    int32_t UserSize; // the cipher's own context in bytes
    TCipher *(*NewInstance)(TProtection *AProtection);
    const uint8_t *TestVector; // 32 bytes

    // Key set by InitKey from the bytes of the text; not initialised for an empty password.
    std::unique_ptr<TCipher> Create(std::u16string_view Password, TProtection *AProtection = nullptr) const;
    // Key set by InitKeyAnsi from the 8-bit bytes.
    std::unique_ptr<TCipher> CreateAnsi(std::string_view Password, TProtection *AProtection = nullptr) const;
    int32_t MaxKeySize() const { return KeySize; }
    bool SelfTest() const;
};
using TCipherClass = const CipherClassInfo *;

class TCipher : public TProtection
{
public:
    ~TCipher() override;
    const char *ClassName() const override { return "TCipher"; }
    virtual TCipherClass ClassType() const = 0;

    // Key setup: the hash of the key's bytes becomes the raw key (the text-bytes rule for InitKey, all
    // 8-bit bytes for InitKeyAnsi). IVector: BufSize bytes, or null for the enciphered all-FF block.
    void InitKey(std::u16string_view Key, const void *IVector);
    void InitKeyAnsi(std::string_view Key, const void *IVector);
    // The concrete key schedule from Size raw key bytes.
    virtual void Init(const void *Key, int32_t Size, const void *IVector) = 0;
    // Restarts the chaining without a new key.
    virtual void Done();
    // Wipes vector, chaining register, work block and context; clears both flags.
    virtual void Protect();

    // Code DataSize bytes in the current mode, continuing the chain. Source and Dest may be the same.
    // Code 3 when not initialised. The MAC modes write nothing and decode like they encode.
    void EncodeBuffer(const void *Source, void *Dest, int32_t DataSize);
    void DecodeBuffer(const void *Source, void *Dest, int32_t DataSize);
    // The coded bytes of the text's bytes; empty in the MAC modes.
    std::string EncodeString(std::u16string_view Source);
    std::string DecodeString(std::u16string_view Source);
    // The same over byte data taken as it is, so that decoding restores what encoding produced.
    std::string EncodeBytes(std::string_view Source);
    std::string DecodeBytes(std::string_view Source);
    // DataSize < 0: all of Source from its start. Dest null: Source in place. MAC modes only read.
    void EncodeStream(TStream *Source, TStream *Dest, int64_t DataSize);
    void DecodeStream(TStream *Source, TStream *Dest, int64_t DataSize);
    void EncodeFile(const std::string &Source, const std::string &Dest);
    void DecodeFile(const std::string &Source, const std::string &Dest);
    // The MAC of everything coded since the last Done, in Format (or through the chained protection).
    std::string CalcMAC(int32_t Format = fmtDEFAULT);

    bool GetFlag(int32_t Index) const { return (FFlags & (1u << Index)) != 0; }
    virtual void SetFlag(int32_t Index, bool Value);
    bool Initialized() const { return GetFlag(1); }
    void SetInitialized(bool Value) { SetFlag(1, Value); }
    bool HasHashKey() const { return GetFlag(0); }

    TCipherMode Mode() const { return FMode; }
    void SetMode(TCipherMode Value) { FMode = Value; }
    // Created on first use with the current hash class.
    THash *Hash();
    THashClass HashClass() const { return FHashClass; }
    // Takes effect at the next InitKey; nullptr selects the default hash class.
    void SetHashClass(THashClass Value);
    int32_t KeySize() const { return FKeySize; }
    int32_t BufSize() const { return FBufSize; }
    const uint8_t *Vector() const { return FVector.data(); }
    const uint8_t *Feedback() const { return FFeedback.data(); }

    void CodeInit(TPAction Action) override;
    void CodeDone(TPAction Action) override;
    void CodeBuf(void *Buffer, int32_t Size, TPAction Action) override;

protected:
    // Sizes and buffers from the class; the concrete constructor finishes with Protect().
    TCipher(TCipherClass Class, TProtection *AProtection);

    // Clears Initialized, wipes, limits Size to 0..KeySize (or raises code 2).
    void InitBegin(int32_t &Size);
    // The vector (or E(all FF)) becomes the vector and the chaining register; Initialized.
    virtual void InitEnd(const void *IVector);
    virtual void Encode(void *Data) = 0;
    virtual void Decode(void *Data) = 0;
    // A faster path for the whole blocks of cmCTS and cmCBC; false leaves them to Encode/Decode.
    virtual bool CodeWholeBlocks(bool Encoding, const uint8_t *Source, uint8_t *Dest, int32_t Blocks);
    uint8_t *FeedbackBuffer() { return FFeedback.data(); }

    uint8_t *User() { return FUser.data(); }
    const uint8_t *User() const { return FUser.data(); }
    int32_t UserSize() const { return FUserSize; }

private:
    void CheckInitialized();
    void KeyFromDigest(const void *IVector);
    void CodeStreamWith(TStream *Source, TStream *Dest, int64_t DataSize, bool Encoding);
    void CodeFileWith(const std::string &Source, const std::string &Dest, bool Encoding);
    void EncodeBlocks(const uint8_t *src, uint8_t *dst, int32_t size);
    void DecodeBlocks(const uint8_t *src, uint8_t *dst, int32_t size);
    void MacBlocks(const uint8_t *src, int32_t size);
    void CodeTail(const uint8_t *src, uint8_t *dst, int32_t r);

    TCipherMode FMode = cmCTS;
    THash *FHash = nullptr;
    THashClass FHashClass = nullptr;
    int32_t FKeySize = 0;
    int32_t FBufSize = 0;
    int32_t FUserSize = 0;
    std::vector<uint8_t> FBuffer;
    std::vector<uint8_t> FVector;
    std::vector<uint8_t> FFeedback;
    std::vector<uint8_t> FUser;
    uint32_t FFlags = 0;
};
