// Reading and writing the archive's pages: their buffers, checksums, and runs of raw pages in one host call.
#include "archive/pages/page_file_manager.h"

#include "archive/cipher/arc_rijndael.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cstring>

// Gives the page a zeroed buffer and resets three header fields; its type, checksum and reserved
// bytes stay as they were. pData points into Storage, so a copied TFFPage still points into the
// first one's buffer.
void TPageFileManager::AllocPageBuffer(TFFPage &FFPage) const
{
    // Besides ending the chain, -1 keeps the header from being all zero, which ReadPage would take
    // for a page never written.
    FFPage.PageHeader.NextPageNo = -1;
    FFPage.PageHeader.EncType = 0;
    FFPage.PageHeader.CrcType = 0;
    FFPage.Storage.assign(static_cast<size_t>(PageDataSize()), 0);
    FFPage.pData = FFPage.Storage.data();
}

void TPageFileManager::ReusePageBuffer(TFFPage &FFPage) const
{
    // The size differs on first use and after FreePageBuffer, which leaves Storage empty.
    if (FFPage.Storage.size() != static_cast<size_t>(PageDataSize())) {
        AllocPageBuffer(FFPage);
        return;
    }
    FFPage.PageHeader = TPageHeader{};
    FFPage.PageHeader.NextPageNo = -1;
    FFPage.pData = FFPage.Storage.data();
}

void TPageFileManager::FreePageBuffer(TFFPage &FFPage)
{
    FFPage.Storage.clear();
    FFPage.Storage.shrink_to_fit();
    // With pData null, WritePage writes the header alone, and ReadPage raises if asked for data.
    FFPage.pData = nullptr;
}

bool TPageFileManager::ReadRawPages(int32_t FirstPageNo, int32_t Count, uint8_t *Raw)
{
    // Page 0 is the file header and is refused. The length must fit an int32_t: with 4096-byte
    // pages 524,287 pages pass, while 524,288 make 2,147,483,648 bytes and do not. A refusal here
    // leaves LastError untouched.
    if (FirstPageNo < 1 || Count < 1 || int64_t{Count} * FHeader.PageSize() > INT32_MAX) {
        return false;
    }
    return FChain.ReadAt(FHeader.PageNoToOffset(FirstPageNo), Raw, Count * FHeader.PageSize());
}

const uint8_t *TPageFileManager::ViewRawPages(int32_t FirstPageNo, int32_t Count)
{
    if (FirstPageNo < 1 || Count < 1 || int64_t{Count} * FHeader.PageSize() > INT32_MAX) {
        return nullptr;
    }
    // This goes to the file directly, past any held writes. An archive in memory has none:
    // HoldWrites does not start for one, and SetInMemory writes back first.
    return FChain.File()->View(FHeader.PageNoToOffset(FirstPageNo), Count * FHeader.PageSize());
}

bool TPageFileManager::OpenRawPage(const uint8_t *Raw, const std::string &Key, uint8_t *Dest, int32_t Need)
{
    // The cipher is null when there is no key, which matters only if the page turns out to be
    // enciphered. The shared pointer keeps it alive through the call.
    const auto cipher = FCiphers.CipherFor(Key);
    FLastError = DecodeStoredPage(Raw, PageDataSize(), cipher.get(), Dest, Need);
    return FLastError == kArcOk;
}

// Works in stages: header, blank test, size, data, checksum, deciphering, with LastError naming
// the stage that failed. A failure after the header was read leaves that header in buffer, and
// TestKeyOnDirectory relies on this to follow the chain past a damaged page.
bool TPageFileManager::ReadPage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key,
                                bool bIgnoreEncrypted)
{
    FLastError = kArcOk;
    const std::string &key = FCiphers.PageKey(Key);
    if (Size < 0) {
        Size = PageDataSize();
    }
    const int64_t offset = FHeader.PageNoToOffset(PageNo);
    // Header and data come in with one host read where they can; where that read comes up short, each is
    // read on its own, so that a failure is told as before.
    bool together = false;
    // Header-only reads, oversized requests and a missing buffer skip the joint read and are
    // sorted out below, after the header has been read alone.
    if (PageNo >= 1 && Size > 0 && Size <= PageDataSize() && buffer.pData != nullptr) {
        // Only the bytes asked for are read: a Size of 100 takes 132 with the header.
        FReadBuffer.resize(kPageHeaderSize + static_cast<size_t>(Size));
        together = FChain.ReadAt(offset, FReadBuffer.data(), static_cast<int32_t>(FReadBuffer.size()));
        if (together) {
            std::memcpy(&buffer.PageHeader, FReadBuffer.data(), kPageHeaderSize);
            std::memcpy(buffer.pData, FReadBuffer.data() + kPageHeaderSize, static_cast<size_t>(Size));
        }
    }
    if (!together && (PageNo < 1 || !FChain.ReadAt(offset, &buffer.PageHeader, kPageHeaderSize))) {
        ArcTrace("ReadPage HEADER FAILED: PageNo=" + std::to_string(PageNo));
        FLastError = kArcPageHeaderUnreadable;
        return false;
    }
    // This comes before the size tests, so a header-only read of a page never written fails too.
    if (IsBlankPageHeader(buffer.PageHeader)) {
        ArcTrace("ReadPage BLANK: PageNo=" + std::to_string(PageNo));
        FLastError = kArcChecksumMismatch;
        return false;
    }
    // Asked once, so that the hex dumps and long strings are built only while tracing is on.
    const bool tracing = ArcTracing();
    if (tracing) {
        ArcTrace("ReadPage HEADER OK: PageNo=" + std::to_string(PageNo) +
                 " Bytes=" + ArcHexBytes(&buffer.PageHeader, kPageHeaderSize));
        ArcTrace("ReadPage INFO: PageNo=" + std::to_string(PageNo) + " Offset=" + std::to_string(offset) +
                 " PageType=" + std::to_string(buffer.PageHeader.PageType) + " EncType=" +
                 std::to_string(buffer.PageHeader.EncType) + " CrcType=" + std::to_string(buffer.PageHeader.CrcType) +
                 " Size=" + std::to_string(Size) + " PageDataSize=" + std::to_string(PageDataSize()) +
                 " KeyLen=" + std::to_string(key.size()) + " FKeyLen=" + std::to_string(FCiphers.ArchiveKey().size()) +
                 " PasswordLen=" + std::to_string(Key.size()) + " bIgnoreEncrypted=" + (bIgnoreEncrypted ? "1" : "0"));
    }
    if (Size > PageDataSize()) {
        ArcTrace("ReadPage SIZE TOO LARGE: PageNo=" + std::to_string(PageNo) + " Size=" + std::to_string(Size));
        FLastError = kArcPageDataUnreadable;
        return false;
    }
    // A header-only read ends here with the checksum untested, as it covers data that was not
    // read.
    if (Size == 0) {
        return true;
    }
    if (buffer.pData == nullptr) {
        throw Exception("TPageFileManager.ReadPage - pData is nil.");
    }
    if (!together && !FChain.ReadAt(offset + kPageHeaderSize, buffer.pData, Size)) {
        ArcTrace("ReadPage DATA FAILED: PageNo=" + std::to_string(PageNo));
        FLastError = kArcPageDataUnreadable;
        return false;
    }
    if (tracing) {
        ArcTrace("ReadPage DATA STORED: " + ArcHexBytes(buffer.pData, static_cast<size_t>(std::min(Size, 64))));
    }
    // The checksum is over the stored bytes, so it is tested before deciphering and needs no key.
    // It covers just Size bytes, so a page should be read with the size it was written with.
    const bool crcOk = CheckCRC(buffer.pData, Size, buffer.PageHeader.CrcType, buffer.PageHeader.CRC);
    if (tracing) {
        ArcTrace(std::string("ReadPage CRC ") + (crcOk ? "OK" : "MISMATCH") + ": PageNo=" + std::to_string(PageNo));
    }
    if (!crcOk) {
        FLastError = kArcChecksumMismatch;
        return false;
    }
    // With bIgnoreEncrypted the caller gets the stored bytes, still enciphered if EncType is not
    // 0.
    if (bIgnoreEncrypted || buffer.PageHeader.EncType == 0) {
        return true;
    }
    if (key.empty()) {
        ArcTrace("ReadPage key is empty: PageNo=" + std::to_string(PageNo));
        FLastError = kArcDecipherFailed;
        return false;
    }
    if (tracing) {
        ArcTrace("ReadPage DECODE: PageNo=" + std::to_string(PageNo) + " KeyLen=" + std::to_string(key.size()));
    }
    // Deciphers in place, replacing the stored bytes in the caller's buffer.
    if (!FCiphers.DecodeBuffer(buffer.pData, Size, buffer.PageHeader.EncType, key)) {
        ArcTrace("ReadPage DECODE FAILED: PageNo=" + std::to_string(PageNo));
        FLastError = kArcDecipherFailed;
        return false;
    }
    if (tracing) {
        ArcTrace("ReadPage DATA DECODED: " + ArcHexBytes(buffer.pData, static_cast<size_t>(std::min(Size, 64))));
    }
    return true;
}

// Enciphers, then takes the checksum, then writes. Since the buffer is enciphered in place, a
// caller who writes it again must first put plain data back, or it is enciphered twice. The
// exception is a page left waiting below, whose buffer stays plain.
bool TPageFileManager::WritePage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key)
{
    FLastError = kArcOk;
    const std::string &key = FCiphers.PageKey(Key);
    if (Size < 0) {
        Size = PageDataSize();
    }
    // Without a buffer, or with Size 0, only the 32 header bytes go out, with the checksum they
    // already carry, and the page's data in the file stays as it is.
    const bool withData = buffer.pData != nullptr && Size > 0;
    if (withData) {
        if (buffer.PageHeader.EncType != 0 && key.empty()) {
            FLastError = kArcEncipherFailed;
            return false;
        }
        // The page is handed over with the cipher for its key, so it can be enciphered later
        // without asking for the key again. Its checksum is not set in the caller's header. Plain
        // pages do not wait; they go through WriteAt like any other write.
        if (FChain.Holds() && buffer.PageHeader.EncType == 1 && PageNo >= 1) {
            if (!FChain.Wait(buffer.PageHeader, buffer.pData, PageNo, Size, FCiphers.PageCipher(key))) {
                FLastError = kArcPageDataUnwritable;
                return false;
            }
            return true;
        }
        if (!FCiphers.EncodeBuffer(buffer.pData, Size, buffer.PageHeader.EncType, key)) {
            FLastError = kArcEncipherFailed;
            return false;
        }
        // Must follow the enciphering, because ReadPage tests the checksum before it deciphers.
        buffer.PageHeader.CRC = CountCRC(buffer.pData, Size, buffer.PageHeader.CrcType);
    }
    if (PageNo < 1) {
        FLastError = kArcPageHeaderUnwritable;
        return false;
    }
    // Header and data go out in one write: a process that dies between two writes would leave a page
    // whose checksum no longer fits its data, and a directory or map page like that loses the archive.
    const size_t total = kPageHeaderSize + (withData ? static_cast<size_t>(Size) : 0);
    FWriteBuffer.resize(total);
    std::memcpy(FWriteBuffer.data(), &buffer.PageHeader, kPageHeaderSize);
    if (withData) {
        std::memcpy(FWriteBuffer.data() + kPageHeaderSize, buffer.pData, static_cast<size_t>(Size));
    }
    if (!FChain.WriteAt(FHeader.PageNoToOffset(PageNo), FWriteBuffer.data(), static_cast<int32_t>(total))) {
        // The code depends on what was being written: a header-only write reports the header, any
        // other the data.
        FLastError = withData ? kArcPageDataUnwritable : kArcPageHeaderUnwritable;
        return false;
    }
    return true;
}

// Builds the whole run in FWriteBuffer and sends it with one write. Given data is enciphered and
// summed page by page. For blank pages one page is made, or taken from FBlank, and copied to the
// rest.
bool TPageFileManager::WritePageRun(int32_t FirstPageNo, int32_t Count, const TPageHeader &Header, const uint8_t *Data,
                                    const std::string &Key)
{
    FLastError = kArcOk;
    const std::string &key = FCiphers.PageKey(Key);
    const int32_t P = FHeader.PageSize();
    const int32_t D = PageDataSize();
    // The limit also keeps Count * P, computed in 32 bits for the write, small.
    if (Count < 1 || Count > PagesPerRun()) {
        FLastError = kArcPageHeaderUnwritable;
        return false;
    }
    if (Header.EncType != 0 && key.empty()) {
        FLastError = kArcEncipherFailed;
        return false;
    }
    // This raises instead of returning false, but only when there is a key: without one, the test
    // above has already returned.
    if (Header.EncType > 1) {
        throw Exception("TPageFileManager.EncodeBuffer - Unknown encryption type");
    }
    std::shared_ptr<const TCipher_Rijndael> cipher;
    if (Header.EncType != 0) {
        try {
            cipher = FCiphers.PageCipher(key);
        } catch (const Exception &) {
            FLastError = kArcEncipherFailed;
            return false;
        }
    }
    // A blank page's stored bytes and checksum are the same every time for one coding (zeros, enciphered
    // with each page's chain started afresh where they are): a create writes one ahead of every small
    // file, and they are made only once.
    const bool known = Data == nullptr && FBlank.Fits(Header, D, cipher);
    FWriteBuffer.resize(static_cast<size_t>(Count) * static_cast<size_t>(P));
    std::vector<uint8_t *> data(static_cast<size_t>(Count));
    // Data has no gaps for headers, so source and target advance by different steps. With P 4096
    // and D 4064, page 2 is copied from Data + 8128 to byte 8224 of the buffer: 8192, plus 32 for
    // its header.
    for (int32_t i = 0; i < Count; ++i) {
        uint8_t *page = FWriteBuffer.data() + static_cast<size_t>(i) * static_cast<size_t>(P);
        data[static_cast<size_t>(i)] = page + kPageHeaderSize;
        if (Data != nullptr) {
            std::memcpy(page + kPageHeaderSize, Data + static_cast<size_t>(i) * static_cast<size_t>(D),
                        static_cast<size_t>(D));
        } else if (i == 0 && known) {
            // These bytes are already in stored form, which is why a known blank page skips the
            // enciphering below.
            std::memcpy(page + kPageHeaderSize, FBlank.Stored(), static_cast<size_t>(D));
        } else if (i == 0) {
            // The buffer is reused between calls and may still hold an earlier page's bytes, so it
            // has to be cleared.
            std::memset(page + kPageHeaderSize, 0, static_cast<size_t>(D));
        }
    }
    // Blank pages all hold the same bytes, enciphered too (each page's chain starts afresh): the first is
    // made, the others copy it.
    const int32_t made = Data != nullptr ? Count : 1;
    if (cipher && !known) {
        try {
            // Enciphers the made pages in place, each as a chain of its own, so that ReadPage can
            // later decipher any one of them alone.
            cipher->EncodeRestartedEach(data.data(), made, D);
        } catch (const Exception &) {
            FLastError = kArcEncipherFailed;
            return false;
        }
    }
    TPageHeader header = Header;
    if (Data == nullptr) {
        if (!known) {
            // What is kept is the enciphered page with the checksum of those stored bytes, for
            // later runs with the same coding.
            FBlank.Keep(Header, data[0], D, CountCRC(data[0], D, Header.CrcType), cipher);
        }
        header.CRC = FBlank.Checksum();
    }
    // Headers go in last, once each checksum is known. For a blank run of 3, made is 1: pages 1
    // and 2 copy page 0's data and all three share one checksum. NextPageNo is the same in every
    // header of a run, blank or not.
    for (int32_t i = 0; i < Count; ++i) {
        if (i < made) {
            if (Data != nullptr) {
                header.CRC = CountCRC(data[static_cast<size_t>(i)], D, header.CrcType);
            }
        } else {
            std::memcpy(data[static_cast<size_t>(i)], data[0], static_cast<size_t>(D));
        }
        std::memcpy(data[static_cast<size_t>(i)] - kPageHeaderSize, &header, kPageHeaderSize);
    }
    if (FirstPageNo < 1) {
        FLastError = kArcPageHeaderUnwritable;
        return false;
    }
    // Blank pages are held like any page while writes are held: the writes to come fill most of them,
    // and each then goes out once.
    if (!FChain.WriteAt(FHeader.PageNoToOffset(FirstPageNo), FWriteBuffer.data(), Count * P, Data != nullptr)) {
        FLastError = kArcPageDataUnwritable;
        return false;
    }
    return true;
}
