#pragma once

#include "archive/cipher/arc_cipher.h"

#include <memory>
#include <string_view>

// Rijndael with a 128-bit block: AES (FIPS-197) for keys of up to 24 bytes; keys of 25 to 32 bytes use
// the published rounds with this kit's own key expansion (not AES-256), which every archive key takes.
// The rounds run on AES-NI when the processor has it, else on the portable table path.
class TCipher_Rijndael : public TCipher
{
public:
    explicit TCipher_Rijndael(TProtection *AProtection = nullptr);
    ~TCipher_Rijndael() override;
    const char *ClassName() const override { return "TCipher_Rijndael"; }
    TCipherClass ClassType() const override { return Class(); }

    void Init(const void *Key, int32_t Size, const void *IVector) override;
    int32_t Rounds() const { return FRounds; }

    // Code Size bytes in cmCTS or cmCBC (the current mode) as this cipher would right after Done(): the
    // chain starts from the vector and nothing of the object changes, so one keyed cipher can serve
    // every page and several threads at once. Code 3 when not initialised.
    void EncodeRestarted(const void *Source, void *Dest, int32_t Size) const;
    void DecodeRestarted(const void *Source, void *Dest, int32_t Size) const;
    // EncodeRestarted over Count buffers of Size bytes each, in place, several side by side on the
    // hardware rounds (the same bytes as one after the other).
    void EncodeRestartedEach(uint8_t *const *Buffers, int32_t Count, int32_t Size) const;

    // Key from the bytes of a text (InitKey); not initialised for an empty password.
    static std::unique_ptr<TCipher_Rijndael> Create(std::u16string_view Password, TProtection *AProtection = nullptr);
    // Key from 8-bit bytes (InitKeyAnsi), as the archive's pages use it.
    static std::unique_ptr<TCipher_Rijndael> CreateAnsi(std::string_view Password, TProtection *AProtection = nullptr);
    static TCipherClass Class();

protected:
    void Encode(void *Data) override;
    void Decode(void *Data) override;
    bool CodeWholeBlocks(bool Encoding, const uint8_t *Source, uint8_t *Dest, int32_t Blocks) override;

private:
    void CodeRestarted(bool Encoding, const uint8_t *Source, uint8_t *Dest, int32_t Size) const;
    void EncodeBlock(uint8_t *Block) const;

    int32_t FRounds = 10;
    bool FUseAesNi = false;
};

// The hardware rounds: whether the processor offers them, and whether new ciphers use them (on by
// default where available; turning it off selects the portable path, e.g. to test both).
bool RijndaelHardwareAvailable();
void SetRijndaelHardware(bool Enabled);
bool RijndaelHardwareEnabled();
// Decoding four blocks per instruction (VAES with AVX-512) on top of the hardware rounds: whether the
// processor has it, and whether decoding uses it (on where available; off keeps the 128-bit rounds).
bool RijndaelWideHardwareAvailable();
void SetRijndaelWideHardware(bool Enabled);
