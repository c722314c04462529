#pragma once

#include "archive/cipher/arc_exception.h"
#include "archive/cipher/arc_stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The base of every cipher, hash, MAC and random generator of the kit: processes buffers for one of
// five actions and can hand each buffer on to a further protection (the protection chain).
// Chains are reference-counted: a protection created directly (RefCount 0) is freed by its creator;
// once it is another object's Protection, that object owns a counted reference, and a protection whose
// count falls to 0 is destroyed. Protections live on the heap. One thread at a time per object.

enum TPAction : uint8_t { paEncode = 0, paDecode = 1, paScramble = 2, paCalc = 3, paWipe = 4 };
using TPActions = uint8_t; // bit n stands for action n

constexpr TPActions PActionBit(TPAction a) { return static_cast<TPActions>(1u << a); }
constexpr TPActions paAllActions = 0x1F;

class EProtection : public Exception
{
public:
    using Exception::Exception;
};

class TProtection
{
public:
    explicit TProtection(TProtection *AProtection = nullptr);
    TProtection(const TProtection &) = delete;
    TProtection &operator=(const TProtection &) = delete;
    virtual ~TProtection();

    virtual const char *ClassName() const { return "TProtection"; }

    // Return the new count; 0 and nothing done for something that is not a live protection.
    int32_t AddRef();
    int32_t Release();
    int32_t RefCount() const { return FRefCount; }

    // The chained protection; a reference to a protection that no longer lives is dropped first.
    TProtection *GetProtection();
    // Raises EProtection when Value's chain leads back to this object; counts a reference on Value.
    void SetProtection(TProtection *Value);

    TPActions Actions() const { return FActions; }
    void SetActions(TPActions Value) { FActions = Value; }
    bool HasAction(TPAction Action) const { return (FActions & PActionBit(Action)) != 0; }

    virtual void CodeInit(TPAction Action);
    virtual void CodeDone(TPAction Action);
    virtual void CodeBuf(void *Buffer, int32_t Size, TPAction Action);
    // DataSize < 0: all of Source from its start. Dest null: Source is coded in place.
    virtual void CodeStream(TStream *Source, TStream *Dest, int64_t DataSize, TPAction Action);
    virtual void CodeFile(const std::string &Source, const std::string &Dest, TPAction Action);
    // paDecode: Source is text of format AFormat, the result the coded bytes. Other actions: the bytes of
    // the text are coded and returned in format AFormat.
    virtual std::string CodeString(std::u16string_view Source, TPAction Action, int32_t AFormat);
    // The same for byte data given as a byte string (taken as it is, not by the text-bytes rule).
    std::string CodeBytes(std::string_view Source, TPAction Action, int32_t AFormat);
    virtual int32_t CodeBuffer(void *Buffer, int32_t BufferSize, TPAction Action);

    // A tag that tells protection classes apart: the complement of CRC16 over the class name's bytes.
    uint16_t Identity() const;

protected:
    // What every stream-coding call does first: false when there is no Source; else a null Dest becomes
    // Source and a negative DataSize all of Source, from its start.
    static bool StreamsToCode(TStream *Source, TStream *&Dest, int64_t &DataSize);
    // How the stream loop treats the streams. ReadOnly only reads Source, from where it stands;
    // ReadKeepingPositions notes both streams' positions first and restores Source's before each read;
    // WriteBack does so for both and writes each coded chunk to Dest, so that Source and Dest may be one
    // stream.
    enum class TPumpKind { ReadOnly, ReadKeepingPositions, WriteBack };
    // The one loop that codes a stream: up to DataSize bytes of Source, a chunk at a time, through Code;
    // progress reported from start to end, the chunk wiped on the way out, an exception passed on.
    void PumpStream(TStream *Source, TStream *Dest, int64_t DataSize, TPumpKind Kind,
                    const std::function<void(uint8_t *Chunk, int32_t Size)> &Code);

private:
    int32_t FRefCount = 0;
    TProtection *FProtection = nullptr;
    TPActions FActions = paAllActions;
};

// The files of a file-coding call: the source, and a separate destination when the names differ and the
// destination is not blank and the call writes (ReadOnly false); else the source is coded in place (or
// only read). Target() is where the coded bytes go.
struct CodeFiles {
    std::unique_ptr<TFileStream> Source;
    std::unique_ptr<TFileStream> Dest;
    TStream *Target() { return Dest ? static_cast<TStream *>(Dest.get()) : Source.get(); }
};
CodeFiles OpenCodeFiles(const std::string &Source, const std::string &Dest, bool ReadOnly);

// Whether P points at a live protection of class T or of a class derived from it. Never touches P's
// memory: the kit keeps the set of live protections.
bool IsLiveProtection(const void *P);
template <class T> bool IsObject(const void *P)
{
    return IsLiveProtection(P) && dynamic_cast<const T *>(static_cast<const TProtection *>(P)) != nullptr;
}
