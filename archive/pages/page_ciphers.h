#pragma once

#include "archive/pages/password_header.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TCipher_Rijndael;

// What one directory page says of a key: it reads sense under it, garbage, or nothing (no directory page
// is enciphered and readable).
enum class TKeyTest { Confirmed, Refused, Unknown };

// The archive key and the page cipher: which key codes a page (a file's own key, else the archive key),
// the keyed Rijndael cipher made once per key and kept for the next page, and page data coded with it. A
// page is coded as one chain started afresh, so that each page reads on its own. The kept ciphers have a
// lock of their own, since pages are deciphered outside the archive's lock; the key and the password are
// the archive thread's.
class TPageCiphers
{
public:
    // Password: what the archive key is taken with (TakeKey).
    explicit TPageCiphers(const std::u16string &Password);
    ~TPageCiphers();
    TPageCiphers(const TPageCiphers &) = delete;
    TPageCiphers &operator=(const TPageCiphers &) = delete;

    // The password's 16-bit checksum lets a wrong password through about once in 65,536 tries; such a
    // key would list garbage and, worse, encipher new pages that the right password cannot read. So of the
    // keys the password header gives with the password, the first that Test confirms is taken; failing
    // that, the first that Test does not refute is taken unconfirmed (the archive then opens for reading
    // only), and failing that none.
    void TakeKey(const TPasswordHeader &Header, const std::function<TKeyTest(const std::string &)> &Test);
    // The password TakeKey takes the archive key with, after the archive's password has changed.
    void SetPassword(const std::u16string &Password);
    bool HasKey() const { return !FKey.empty(); }
    // Whether a directory page read sense under the key. A key that nothing confirms (no directory page
    // is enciphered and readable yet) opens the archive for reading only: written with, it could leave
    // pages that the right password does not read.
    bool KeyConfirmed() const { return FKeyConfirmed; }
    // The archive key, for a rebuild that keeps it and for a new password header that must keep holding it.
    const std::string &ArchiveKey() const { return FKey; }
    void SetArchiveKey(const std::string &Key);

    // The key a page is coded with: the caller's when given, else the archive key (the same for both
    // directions, so that a file with its own password reads back what was written).
    const std::string &PageKey(const std::string &Key) const { return Key.empty() ? FKey : Key; }
    // The keyed page cipher for a page key, made once per key and shared; it never changes after it is
    // made, so pages can be deciphered with it outside the archive's lock.
    std::shared_ptr<const TCipher_Rijndael> PageCipher(const std::string &Key) const;
    // The cipher for pages coded with Key (empty: the archive key); null when there is no key.
    std::shared_ptr<const TCipher_Rijndael> CipherFor(const std::string &Key) const;
    bool EncodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const;
    bool DecodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const;
    // Deciphers the first Need bytes of a page's Size stored bytes from Source into Dest (the whole page
    // when Need reaches into its last, partial block). Safe from several threads at once.
    bool DecodeBufferTo(const uint8_t *Source, uint8_t *Dest, int32_t Size, int32_t Need, uint8_t EncType,
                        const std::string &Key) const;

private:
    std::string FKey;
    bool FKeyConfirmed = false;
    std::u16string FPassword;
    mutable std::mutex FCipherLock;
    mutable std::vector<std::pair<std::string, std::shared_ptr<const TCipher_Rijndael>>> FCiphers;
};

// One stored page as TPageFileManager::ReadRawPages brings it in (header, then DataSize bytes): its
// checksum, then Need bytes of its data, deciphered with Cipher when the page is enciphered, into Dest.
// kArcOk, or the code ReadPage would leave (kArcChecksumMismatch; kArcDecipherFailed for no key or no such
// coding). Touches nothing but its arguments.
int32_t DecodeStoredPage(const uint8_t *Raw, int32_t DataSize, const TCipher_Rijndael *Cipher, uint8_t *Dest,
                         int32_t Need);
