#pragma once

#include "archive/cipher/arc_protection.h"

#include <cstdint>
#include <string>
#include <string_view>

// The kit's random generators: TRandom, a 32-bit linear congruential generator, and TRandom_LFSR, a
// byte-wise linear feedback shift register of 32 to 2032 bits. Deterministic from a seed, so that a
// generator seeded with a password works as a keystream in a protection chain; seeding "from the
// clock" (Seed with size -1) also mixes in the system's random bytes. One thread at a time per object.

class ERandom : public Exception
{
public:
    using Exception::Exception;
};

// The BasicSeed of every new generator.
constexpr uint32_t DefaultSeed = 0x2D4E9B17u;

class TRandom : public TProtection
{
public:
    // Size > 0 seeds at once: from the clock when ARandomize, else from the password's bytes.
    explicit TRandom(std::u16string_view APassword = u"", int32_t ASize = 0, bool ARandomize = false,
                     TProtection *AProtection = nullptr);
    ~TRandom() override;
    const char *ClassName() const override { return "TRandom"; }

    virtual void SetSize(int32_t Value);
    int32_t Size() const { return FSize; }
    int32_t Count() const { return FCount; }
    uint32_t BasicSeed() const { return FBasicSeed; }
    void SetBasicSeed(uint32_t Value) { FBasicSeed = Value; }

    // The state record in Base64; SetState raises ERandom before changing anything.
    std::string GetState();
    void SetState(std::string_view Value);

    // ASize > 0 with a buffer: from those bytes; ASize < 0: from the clock; else from BasicSeed alone.
    virtual void Seed(const void *ABuffer, int32_t ASize);
    virtual void Buffer(void *ABuffer, int32_t ASize);
    // Range 0: the raw value; Range > 0: 0..Range; Range < 0: -|Range|..|Range|.
    virtual int32_t Int(int32_t ARange);

    // The state file: short class name, 4 hex digits of the text length, CR LF, the state in lines of 64.
    virtual void SaveToStream(TStream &Stream);
    // A file of another class is abandoned with EAbort.
    virtual void LoadFromStream(TStream &Stream);
    void SaveToFile(const std::string &FileName);
    void LoadFromFile(const std::string &FileName);

    void CodeInit(TPAction Action) override;
    void CodeDone(TPAction Action) override;
    void CodeBuf(void *Buffer, int32_t Size, TPAction Action) override;

protected:
    struct NoSetup {};
    TRandom(NoSetup, std::u16string_view APassword, TProtection *AProtection);
    // The constructor's sizing and first seeding; run by the most derived constructor.
    void Setup(int32_t ASize, bool ARandomize);
    void SeedFromPassword();

    // The class's fields of the state record (after salt and size).
    virtual int32_t StateFieldsSize() const { return 12; }
    virtual void WriteStateFields(uint8_t *Out) const;
    virtual bool StateFieldsValid(int32_t Size, const uint8_t *In) const;
    virtual void ReadStateFields(const uint8_t *In);

    int32_t FRegister = 0;
    std::u16string FPassword;
    int32_t FCount = 0;
    int32_t FSize = -1;
    uint32_t FBasicSeed = DefaultSeed;
    bool FWipedByDerived = false;
};

class TRandom_LFSR : public TRandom
{
public:
    explicit TRandom_LFSR(std::u16string_view APassword = u"", int32_t ASize = 0, bool ARandomize = false,
                          TProtection *AProtection = nullptr);
    ~TRandom_LFSR() override;
    const char *ClassName() const override { return "TRandom_LFSR"; }

    // Below 1 means 128; else the largest listed size not above Value (128 below 32). Re-seeds.
    void SetSize(int32_t Value) override;
    void Seed(const void *ABuffer, int32_t ASize) override;
    void Buffer(void *ABuffer, int32_t ASize) override;

protected:
    int32_t StateFieldsSize() const override { return 256 + 16; }
    void WriteStateFields(uint8_t *Out) const override;
    bool StateFieldsValid(int32_t Size, const uint8_t *In) const override;
    void ReadStateFields(const uint8_t *In) override;

private:
    uint8_t Step();
    uint8_t Step16();

    uint32_t FPtr = 0;
    uint32_t FLast = 15;
    uint16_t FTable[256] = {};
    uint8_t FRegister[256] = {};
};

// The shared generator: a 128-bit TRandom_LFSR made on first use from DefaultSeed alone, released at exit.
TRandom *RND();
