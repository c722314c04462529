/*
 * Enciphers and deciphers page data, and keeps the password, the archive key and up to eight ready
 * ciphers. TakeKey derives candidate keys from the password and lets the caller's test choose;
 * PageCipher then finds or makes the cipher for a key, and the encode and decode methods run it
 * over one page, each page starting its chain afresh. DecodeStoredPage uses none of that state: it
 * takes a raw page with its header and a cipher the caller already got, for example from
 * CipherFor.
 */
#include "archive/pages/page_ciphers.h"

#include "archive/cipher/arc_exception.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/pages/arc_result_codes.h"
#include "archive/pages/page_header.h"

#include <algorithm>
#include <cstring>

namespace {

// Whole blocks decipher on their own from the start of a page; the partial last block needs the register
// after all of them, so a need that reaches it takes the whole page.
bool DecodePagePrefix(const TCipher_Rijndael &cipher, const uint8_t *source, uint8_t *dest, int32_t size, int32_t need)
{
    // With size 100, whole is 96: a need of 20 deciphers 32 bytes, while a need of 97 rounds up to
    // 112, past the whole blocks, and deciphers all 100. Dest therefore needs room for the rounded
    // count, not just for need.
    const int32_t whole = size / 16 * 16;
    const int32_t prefix = (std::min(need, size) + 15) / 16 * 16;
    try {
        cipher.DecodeRestarted(source, dest, prefix <= whole ? prefix : size);
        return true;
    } catch (const Exception &) {
        return false;
    }
}

} // namespace

TPageCiphers::TPageCiphers(const std::u16string &Password) : FPassword(Password) {}

TPageCiphers::~TPageCiphers()
{
    for (auto &entry : FCiphers) {
        WipeString(entry.first);
    }
    WipeString(FKey);
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

// The first confirmed candidate wins; failing that, the first one the test could not judge is kept
// with FKeyConfirmed false. Results Unknown, Unknown, Confirmed give the third key, and Unknown,
// Unknown the first. When neither occurs the key stays empty.
void TPageCiphers::TakeKey(const TPasswordHeader &Header, const std::function<TKeyTest(const std::string &)> &Test)
{
    WipeString(FKey);
    FKey.clear();
    FKeyConfirmed = false;
    std::vector<std::string> keys = PasswordKeyCandidates(Header, FPassword);
    for (auto &key : keys) {
        if (!FKeyConfirmed) {
            const TKeyTest test = Test(key);
            if (test == TKeyTest::Confirmed) {
                WipeString(FKey);
                FKey = key;
                FKeyConfirmed = true;
            } else if (test == TKeyTest::Unknown && FKey.empty()) {
                FKey = key;
            }
        }
        // Candidates after the confirmed one are no longer tested but still pass here to be wiped.
        WipeString(key);
    }
}

void TPageCiphers::SetPassword(const std::u16string &Password)
{
    // Wiped before the assignment, which may move to a new buffer and release the old one with the
    // password in it. The archive key stays as it is until TakeKey runs again.
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
    FPassword = Password;
}

void TPageCiphers::SetArchiveKey(const std::string &Key)
{
    WipeString(FKey);
    FKey = Key;
}

std::shared_ptr<const TCipher_Rijndael> TPageCiphers::PageCipher(const std::string &Key) const
{
    // A handful of keys at most: the archive's and those of files with their own password.
    constexpr size_t kKeptCiphers = 8;
    // Held while a cipher is made too, so two threads asking for the same new key end up sharing
    // one.
    std::lock_guard<std::mutex> guard(FCipherLock);
    for (const auto &[key, cipher] : FCiphers) {
        if (key == Key) {
            return cipher;
        }
    }
    std::shared_ptr<const TCipher_Rijndael> cipher = TCipher_Rijndael::CreateAnsi(Key);
    // The front entry is the one made longest ago, however recently it was used. Callers still
    // holding its cipher keep it alive through their shared pointer.
    if (FCiphers.size() >= kKeptCiphers) {
        WipeString(FCiphers.front().first);
        FCiphers.erase(FCiphers.begin());
    }
    FCiphers.emplace_back(Key, cipher);
    return cipher;
}

std::shared_ptr<const TCipher_Rijndael> TPageCiphers::CipherFor(const std::string &Key) const
{
    const std::string &key = PageKey(Key);
    // Null stands for no key; DecodeStoredPage accepts it for plain pages and fails enciphered
    // ones.
    return key.empty() ? nullptr : PageCipher(key);
}

bool TPageCiphers::EncodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const
{
    if (EncType == 0) {
        return true;
    }
    // An unknown type raises here, whereas DecodeBufferTo answers it with false.
    if (EncType != 1) {
        throw Exception("TPageFileManager.EncodeBuffer - Unknown encryption type");
    }
    try {
        PageCipher(Key)->EncodeRestarted(buffer, buffer, Size);
        return true;
    } catch (const Exception &) {
        return false;
    }
}

bool TPageCiphers::DecodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const
{
    return DecodeBufferTo(buffer, buffer, Size, Size, EncType, Key);
}

bool TPageCiphers::DecodeBufferTo(const uint8_t *Source, uint8_t *Dest, int32_t Size, int32_t Need, uint8_t EncType,
                                  const std::string &Key) const
{
    if (EncType == 0) {
        // Plain data decoded in place is already where it belongs.
        if (Source != Dest) {
            std::memcpy(Dest, Source, static_cast<size_t>(std::min(Need, Size)));
        }
        return true;
    }
    if (EncType != 1) {
        return false;
    }
    return DecodePagePrefix(*PageCipher(Key), Source, Dest, Size, Need);
}

int32_t DecodeStoredPage(const uint8_t *Raw, int32_t DataSize, const TCipher_Rijndael *Cipher, uint8_t *Dest,
                         int32_t Need)
{
    TPageHeader header;
    std::memcpy(&header, Raw, kPageHeaderSize);
    const uint8_t *data = Raw + kPageHeaderSize;
    // The checksum is taken over the stored bytes, so it needs all of DataSize even for a small
    // Need, and it passes whether or not the key is right.
    if (IsBlankPageHeader(header) || !PageTypeFits(header, ptFileData) ||
        !CheckCRC(data, DataSize, header.CrcType, header.CRC)) {
        return kArcChecksumMismatch;
    }
    if (header.EncType == 0) {
        std::memcpy(Dest, data, static_cast<size_t>(std::min(Need, DataSize)));
        return kArcOk;
    }
    if (Cipher == nullptr || header.EncType != 1 || !DecodePagePrefix(*Cipher, data, Dest, DataSize, Need)) {
        return kArcDecipherFailed;
    }
    return kArcOk;
}
