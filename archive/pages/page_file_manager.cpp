#include "archive/pages/page_file_manager.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/writer_lock.h"
#include "archive/pages/directory_element.h"
#include "archive/pages/engine_trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kVersionBits = 0x40266666; // 2.6f

std::string Quoted(const std::u16string &name) { return "\"" + WideToAnsi(name) + "\""; }

// Whole blocks decipher on their own from the start of a page; the partial last block needs the register
// after all of them, so a need that reaches it takes the whole page.
bool DecodePagePrefix(const TCipher_Rijndael &cipher, const uint8_t *source, uint8_t *dest, int32_t size, int32_t need)
{
    const int32_t whole = size / 16 * 16;
    const int32_t prefix = (std::min(need, size) + 15) / 16 * 16;
    try {
        cipher.DecodeRestarted(source, dest, prefix <= whole ? prefix : size);
        return true;
    } catch (const Exception &) {
        return false;
    }
}

[[noreturn]] void RaiseCorruptedHeader()
{
    throw Exception("TArchiveFileSystem.LoadHeader - Invalid archive file, header is corrupted.");
}

} // namespace

uint32_t SingleFileHeaderCRC(const TSingleFileHeader &Header)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&Header);
    uint32_t crc = 0;
    for (size_t offset = 12; offset < sizeof Header; offset += 4) {
        uint32_t word = 0;
        std::memcpy(&word, bytes + offset, 4);
        crc ^= word;
    }
    return crc;
}

bool IsBlankPageHeader(const TPageHeader &Header)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&Header);
    return std::all_of(bytes, bytes + sizeof Header, [](uint8_t b) { return b == 0; });
}

bool PageTypeFits(const TPageHeader &Header, ArcPageType Expected)
{
    return Header.PageType == Expected || Header.PageType < ptDirectory || Header.PageType > ptFileData;
}

namespace {

bool HasSaneCounts(const TSingleFileHeader &h)
{
    return h.PageSize >= kMinPageSize && h.PageSize <= kMaxPageSize && h.ExtentPageCount >= 1 && h.HDRPageCount == 1 &&
        h.TOTALPageCount >= 1 && h.GAMPageCount >= 0 && h.PFSPageCount >= 0 && h.DIRPageCount >= 0 &&
        h.DIRElementsCount >= 0;
}

int64_t MapBitsPerPage(const TSingleFileHeader &h) { return int64_t{8} * (h.PageSize - kPageHeaderSize); }

// The free-space maps address their bits over whole extents only.
bool ExtentsFitMapPage(const TSingleFileHeader &h)
{
    const int64_t bits = MapBitsPerPage(h);
    return bits % h.ExtentPageCount == 0 && h.ExtentPageCount <= bits;
}

} // namespace

bool IsSaneHeader(const TSingleFileHeader &h) { return HasSaneCounts(h) && ExtentsFitMapPage(h); }

TPageFileManager::TPageFileManager(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                                   const std::u16string &Question, const std::u16string &Answer, bool IsInMemory,
                                   int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize)
{
    if (PageSize < kMinPageSize) {
        throw Exception("TPageFileManager.Create - page size should be >= " + std::to_string(kMinPageSize) + "bytes .");
    }
    if (ExtentPageCount <= 0) {
        throw Exception("TPageFileManager.Create - extent page count should be >= 1 Page.");
    }
    FFileName = FileName;
    FInMemory = IsInMemory;
    FPassword = Password;
    FReadOnly = (Mode & 3) == 0 && Mode != kArcModeCreate;
    FExclusive = (Mode & 0x10) != 0;
    if (Mode == kArcModeCreate) {
        if (PageSize > kMaxPageSize || (int64_t{8} * (PageSize - kPageHeaderSize)) % ExtentPageCount != 0) {
            throw Exception("TPageFileManager.Create - extent page count should divide the bits of a page (" +
                            std::to_string(8 * (PageSize - kPageHeaderSize)) + ").");
        }
        FArcFile = std::make_unique<TArcHugeFile>(FileName, FReadOnly, FExclusive, FInMemory, PartFileSize);
        if (!FArcFile->Open(true, false)) {
            throw Exception("TPageFileManager.Create - can not create file " + Quoted(FileName));
        }
        std::memset(&FHeader, 0, sizeof FHeader);
        std::memcpy(FHeader.Signature, kArchiveHeaderSignature, sizeof FHeader.Signature);
        std::memcpy(&FHeader.Version, &kVersionBits, 4);
        FHeader.PageSize = PageSize;
        FHeader.ExtentPageCount = ExtentPageCount;
        FHeader.HDRPageCount = 1;
        FHeader.TOTALPageCount = 1;
        FHeader.EncMethod = 0;
        if (!Password.empty()) {
            FHeader.EncMethod = 1;
            CreatePasswordHeader(FHeader.PasswordHeader, Password, Question, Answer);
        }
        SaveSFHeader();
    } else {
        if (!HostFileExists(FileName)) {
            throw Exception("File '" + WideToAnsi(FileName) + "' not found");
        }
        FArcFile = std::make_unique<TArcHugeFile>(FileName, FReadOnly, FExclusive, FInMemory, -1);
        bool opened = false;
        try {
            opened = FArcFile->Open(false, true);
        } catch (const Exception &) {
            opened = false;
        }
        if (!opened) {
            // A file the system will not open (no permission, a read-only file system, a file held without
            // sharing) says so; only files that open and hold no archive have a corrupted header.
            const int refused = FArcFile->OpenError();
            FArcFile.reset();
            if (refused == EWOULDBLOCK) {
                throw EArchiveInUse("File " + WideToAnsi(ExtractFileName(FileName)) +
                                    " cannot be opened: archive in use by another process");
            }
            if (refused != 0) {
                throw EOSError(refused,
                               "File " + WideToAnsi(ExtractFileName(FileName)) + " cannot be opened" +
                                   (FReadOnly ? "" : " for writing") + ": " + HostErrorMessage(refused));
            }
            throw Exception("File " + WideToAnsi(ExtractFileName(FileName)) + " has corrupted header.");
        }
        LoadSFHeader();
    }
    if (FHeader.EncMethod != 0) {
        TakeKey(Password);
        if (FKey.empty()) {
            throw Exception("TPageFileManager.Create - invalid password specified, file name = " + Quoted(FileName));
        }
        // A new archive's key is the one just made.
        FKeyConfirmed = FKeyConfirmed || Mode == kArcModeCreate;
        if (!FKeyConfirmed && !FReadOnly) {
            throw Exception("TPageFileManager.Create - the archive password cannot be confirmed (no enciphered "
                            "directory page reads back to check it), so the archive opens for reading only, file "
                            "name = " +
                            Quoted(FileName));
        }
    }
}

TPageFileManager::~TPageFileManager()
{
    for (auto &entry : FCiphers) {
        WipeString(entry.first);
    }
    WipeString(FKey);
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

// The password's 16-bit checksum lets a wrong password through about once in 65,536 tries; such a key
// would list garbage and, worse, encipher new pages that the right password cannot read. So a key is
// taken when a directory page makes sense under it; failing that, one that no page refutes is taken
// unconfirmed (the archive then opens for reading only).
void TPageFileManager::TakeKey(const std::u16string &Password)
{
    WipeString(FKey);
    FKey.clear();
    FKeyConfirmed = false;
    std::vector<std::string> keys = PasswordKeyCandidates(FHeader.PasswordHeader, Password);
    std::string unconfirmed;
    for (auto &key : keys) {
        if (!FKeyConfirmed) {
            const KeyTest test = TestKeyOnDirectory(key);
            if (test == KeyTest::Confirmed) {
                WipeString(FKey);
                FKey = key;
                FKeyConfirmed = true;
            } else if (test == KeyTest::Unknown && FKey.empty()) {
                FKey = key;
            }
        }
        WipeString(key);
    }
}

// The first directory page that is enciphered and reads back decides: its elements must be elements,
// and a page that holds none (the first page of an empty archive) must decipher to zeros. Pages that
// cannot be read or are stored plain tell nothing.
TPageFileManager::KeyTest TPageFileManager::TestKeyOnDirectory(const std::string &Key)
{
    const int32_t perPage = GetPageDataSize() / kDirElementSize;
    // Copies: the header is packed, and its fields must not be bound to references.
    const int32_t elements = FHeader.DIRElementsCount;
    const int32_t dirPages = FHeader.DIRPageCount;
    const int32_t totalPages = FHeader.TOTALPageCount;
    const int32_t pages = std::min(dirPages, totalPages);
    TFFPage page;
    AllocPageBuffer(page);
    const int32_t lastError = FLastError;
    KeyTest result = KeyTest::Unknown;
    int32_t pageNo = FHeader.DIRFirstPageNo;
    for (int32_t i = 0; i < pages && result == KeyTest::Unknown && pageNo >= 1; ++i) {
        const bool read = ReadPage(page, pageNo, perPage * kDirElementSize, Key, true);
        const int32_t next = FLastError == kArcPageHeaderUnreadable ? -1 : page.PageHeader.NextPageNo;
        if (read && PageTypeFits(page.PageHeader, ptDirectory) && page.PageHeader.EncType != 0) {
            bool plausible = DecodeBuffer(page.pData, perPage * kDirElementSize, page.PageHeader.EncType, Key);
            const int32_t count = std::clamp(elements - i * perPage, 0, perPage);
            for (int32_t k = 0; plausible && k < count; ++k) {
                TDirectoryElement element;
                std::memcpy(&element, page.pData + k * kDirElementSize, sizeof element);
                plausible = IsPlausibleElement(element, elements);
            }
            if (plausible && count == 0) {
                plausible =
                    std::all_of(page.pData, page.pData + perPage * kDirElementSize, [](uint8_t b) { return b == 0; });
            }
            result = plausible ? KeyTest::Confirmed : KeyTest::Refused;
        }
        pageNo = next;
    }
    FLastError = lastError;
    WipeBytes(page.pData, page.Storage.size());
    return result;
}

void TPageFileManager::SetArchiveKey(const std::string &Key)
{
    WipeString(FKey);
    FKey = Key;
}

bool TPageFileManager::ReadAt(int64_t Offset, void *Buffer, int32_t Count)
{
    // The host file raises for positions past its end; to the page layer that is a short read.
    try {
        if (FArcFile->Seek(Offset, 0) != Offset) {
            return false;
        }
        return FArcFile->Read(Buffer, Count) == Count;
    } catch (const Exception &) {
        return false;
    }
}

bool TPageFileManager::WriteAt(int64_t Offset, const void *Buffer, int32_t Count)
{
    try {
        if (FArcFile->Seek(Offset, 0) != Offset) {
            return false;
        }
        return FArcFile->Write(Buffer, Count) == Count;
    } catch (const Exception &) {
        return false;
    }
}

bool TPageFileManager::InternalLoadHeader(int64_t FileOffset)
{
    FArcFile->Seek(FileOffset, 0);
    FArcFile->ReadBuffer(&FHeader, sizeof FHeader);
    if (ArcTracing()) {
        ArcTrace("LoadHeader SIGNATURE: stored=" + ArcHexBytes(FHeader.Signature, 8) + " [" +
                 std::string(FHeader.Signature, strnlen(FHeader.Signature, 8)) + "] expected=" +
                 ArcHexBytes(kArchiveHeaderSignature, 8) + " [" + std::string(kArchiveHeaderSignature, 8) + "]");
    }
    if (!HasSignature(FHeader.Signature, kArchiveHeaderSignature)) {
        return false;
    }
    const uint32_t crc = SingleFileHeaderCRC(FHeader);
    if (ArcTracing()) {
        ArcTrace("LoadHeader CRC: stored=" + std::to_string(FHeader.CRC) + " computed=" + std::to_string(crc));
        ArcTrace("LoadHeader SIZES: header=256 record=" + std::to_string(sizeof FHeader) + " password=" +
                 std::to_string(sizeof(TPasswordHeader)) + " EncMethod=" + std::to_string(FHeader.EncMethod) +
                 " CompressionLevel=" + std::to_string(FHeader.CompressionLevel));
        ArcTrace("LoadHeader STRUCT: char=2 passwordHeader=172 directoryElement=512");
    }
    return FHeader.CRC == crc;
}

void TPageFileManager::LoadSFHeader()
{
    if (!InternalLoadHeader(0) || !HasSaneCounts(FHeader)) {
        RaiseCorruptedHeader();
    }
    // A sound header, but of a shape this engine cannot map: say so rather than call it damaged.
    if (!ExtentsFitMapPage(FHeader)) {
        throw Exception("TArchiveFileSystem.LoadHeader - Unsupported archive file: the extent of " +
                        std::to_string(FHeader.ExtentPageCount) + " pages does not divide the " +
                        std::to_string(MapBitsPerPage(FHeader)) + " bits of a map page.");
    }
}

void TPageFileManager::SaveSFHeader()
{
    if (FReadOnly) {
        return;
    }
    FHeader.CRC = SingleFileHeaderCRC(FHeader);
    if (ArcTracing()) {
        ArcTrace("SaveHeader CRC=" + std::to_string(FHeader.CRC) + " header=256 password=172 directoryElement=512");
    }
    try {
        FArcFile->Seek(0, 0);
        FArcFile->WriteBuffer(&FHeader, sizeof FHeader);
    } catch (...) {
        ++FFailedWrites;
        throw;
    }
}

void TPageFileManager::AllocPageBuffer(TFFPage &FFPage) const
{
    FFPage.PageHeader.NextPageNo = -1;
    FFPage.PageHeader.EncType = 0;
    FFPage.PageHeader.CrcType = 0;
    FFPage.Storage.assign(static_cast<size_t>(GetPageDataSize()), 0);
    FFPage.pData = FFPage.Storage.data();
}

void TPageFileManager::FreePageBuffer(TFFPage &FFPage)
{
    FFPage.Storage.clear();
    FFPage.Storage.shrink_to_fit();
    FFPage.pData = nullptr;
}

std::shared_ptr<const TCipher_Rijndael> TPageFileManager::PageCipher(const std::string &Key) const
{
    // A handful of keys at most: the archive's and those of files with their own password.
    constexpr size_t kKeptCiphers = 8;
    std::lock_guard<std::mutex> guard(FCipherLock);
    for (const auto &[key, cipher] : FCiphers) {
        if (key == Key) {
            return cipher;
        }
    }
    std::shared_ptr<const TCipher_Rijndael> cipher = TCipher_Rijndael::CreateAnsi(Key);
    if (FCiphers.size() >= kKeptCiphers) {
        WipeString(FCiphers.front().first);
        FCiphers.erase(FCiphers.begin());
    }
    FCiphers.emplace_back(Key, cipher);
    return cipher;
}

bool TPageFileManager::EncodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const
{
    if (EncType == 0) {
        return true;
    }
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

bool TPageFileManager::DecodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const
{
    return DecodeBufferTo(buffer, buffer, Size, Size, EncType, Key);
}

bool TPageFileManager::DecodeBufferTo(const uint8_t *Source, uint8_t *Dest, int32_t Size, int32_t Need, uint8_t EncType,
                                      const std::string &Key) const
{
    if (EncType == 0) {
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

bool TPageFileManager::ReadRawPages(int32_t FirstPageNo, int32_t Count, uint8_t *Raw)
{
    if (FirstPageNo < 1 || Count < 1 || int64_t{Count} * FHeader.PageSize > INT32_MAX) {
        return false;
    }
    return ReadAt(PageNoToOffset(FirstPageNo), Raw, Count * FHeader.PageSize);
}

const uint8_t *TPageFileManager::ViewRawPages(int32_t FirstPageNo, int32_t Count)
{
    if (FirstPageNo < 1 || Count < 1 || int64_t{Count} * FHeader.PageSize > INT32_MAX) {
        return nullptr;
    }
    return FArcFile->View(PageNoToOffset(FirstPageNo), Count * FHeader.PageSize);
}

std::shared_ptr<const TCipher_Rijndael> TPageFileManager::CipherFor(const std::string &Key) const
{
    const std::string &key = PageKey(Key);
    return key.empty() ? nullptr : PageCipher(key);
}

int32_t DecodeStoredPage(const uint8_t *Raw, int32_t DataSize, const TCipher_Rijndael *Cipher, uint8_t *Dest,
                         int32_t Need)
{
    TPageHeader header;
    std::memcpy(&header, Raw, kPageHeaderSize);
    const uint8_t *data = Raw + kPageHeaderSize;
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

bool TPageFileManager::OpenRawPage(const uint8_t *Raw, const std::string &Key, uint8_t *Dest, int32_t Need)
{
    const auto cipher = CipherFor(Key);
    FLastError = DecodeStoredPage(Raw, GetPageDataSize(), cipher.get(), Dest, Need);
    return FLastError == kArcOk;
}

bool TPageFileManager::ReadPage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key,
                                bool bIgnoreEncrypted)
{
    FLastError = kArcOk;
    const std::string &key = PageKey(Key);
    if (Size < 0) {
        Size = GetPageDataSize();
    }
    const int64_t offset = PageNoToOffset(PageNo);
    if (PageNo < 1 || !ReadAt(offset, &buffer.PageHeader, kPageHeaderSize)) {
        ArcTrace("ReadPage HEADER FAILED: PageNo=" + std::to_string(PageNo));
        FLastError = kArcPageHeaderUnreadable;
        return false;
    }
    if (IsBlankPageHeader(buffer.PageHeader)) {
        ArcTrace("ReadPage BLANK: PageNo=" + std::to_string(PageNo));
        FLastError = kArcChecksumMismatch;
        return false;
    }
    const bool tracing = ArcTracing();
    if (tracing) {
        ArcTrace("ReadPage HEADER OK: PageNo=" + std::to_string(PageNo) +
                 " Bytes=" + ArcHexBytes(&buffer.PageHeader, kPageHeaderSize));
        ArcTrace("ReadPage INFO: PageNo=" + std::to_string(PageNo) + " Offset=" + std::to_string(offset) +
                 " PageType=" + std::to_string(buffer.PageHeader.PageType) + " EncType=" +
                 std::to_string(buffer.PageHeader.EncType) + " CrcType=" + std::to_string(buffer.PageHeader.CrcType) +
                 " Size=" + std::to_string(Size) + " PageDataSize=" + std::to_string(GetPageDataSize()) +
                 " KeyLen=" + std::to_string(key.size()) + " FKeyLen=" + std::to_string(FKey.size()) +
                 " PasswordLen=" + std::to_string(Key.size()) + " bIgnoreEncrypted=" + (bIgnoreEncrypted ? "1" : "0"));
    }
    if (Size > GetPageDataSize()) {
        ArcTrace("ReadPage SIZE TOO LARGE: PageNo=" + std::to_string(PageNo) + " Size=" + std::to_string(Size));
        FLastError = kArcPageDataUnreadable;
        return false;
    }
    if (Size == 0) {
        return true;
    }
    if (buffer.pData == nullptr) {
        throw Exception("TPageFileManager.ReadPage - pData is nil.");
    }
    if (!ReadAt(offset + kPageHeaderSize, buffer.pData, Size)) {
        ArcTrace("ReadPage DATA FAILED: PageNo=" + std::to_string(PageNo));
        FLastError = kArcPageDataUnreadable;
        return false;
    }
    if (tracing) {
        ArcTrace("ReadPage DATA STORED: " + ArcHexBytes(buffer.pData, static_cast<size_t>(std::min(Size, 64))));
    }
    const bool crcOk = CheckCRC(buffer.pData, Size, buffer.PageHeader.CrcType, buffer.PageHeader.CRC);
    if (tracing) {
        ArcTrace(std::string("ReadPage CRC ") + (crcOk ? "OK" : "MISMATCH") + ": PageNo=" + std::to_string(PageNo));
    }
    if (!crcOk) {
        FLastError = kArcChecksumMismatch;
        return false;
    }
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
    if (!DecodeBuffer(buffer.pData, Size, buffer.PageHeader.EncType, key)) {
        ArcTrace("ReadPage DECODE FAILED: PageNo=" + std::to_string(PageNo));
        FLastError = kArcDecipherFailed;
        return false;
    }
    if (tracing) {
        ArcTrace("ReadPage DATA DECODED: " + ArcHexBytes(buffer.pData, static_cast<size_t>(std::min(Size, 64))));
    }
    return true;
}

bool TPageFileManager::WritePage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key)
{
    FLastError = kArcOk;
    const std::string &key = PageKey(Key);
    if (Size < 0) {
        Size = GetPageDataSize();
    }
    const bool withData = buffer.pData != nullptr && Size > 0;
    if (withData) {
        if (buffer.PageHeader.EncType != 0 && key.empty()) {
            FLastError = kArcEncipherFailed;
            return false;
        }
        if (!EncodeBuffer(buffer.pData, Size, buffer.PageHeader.EncType, key)) {
            FLastError = kArcEncipherFailed;
            return false;
        }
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
    if (!WriteAt(PageNoToOffset(PageNo), FWriteBuffer.data(), static_cast<int32_t>(total))) {
        ++FFailedWrites;
        FLastError = withData ? kArcPageDataUnwritable : kArcPageHeaderUnwritable;
        return false;
    }
    return true;
}

bool TPageFileManager::WritePageRun(int32_t FirstPageNo, int32_t Count, const TPageHeader &Header, const uint8_t *Data,
                                    const std::string &Key)
{
    FLastError = kArcOk;
    const std::string &key = PageKey(Key);
    const int32_t P = FHeader.PageSize;
    const int32_t D = GetPageDataSize();
    if (Count < 1 || Count > PagesPerRun()) {
        FLastError = kArcPageHeaderUnwritable;
        return false;
    }
    if (Header.EncType != 0 && key.empty()) {
        FLastError = kArcEncipherFailed;
        return false;
    }
    if (Header.EncType > 1) {
        throw Exception("TPageFileManager.EncodeBuffer - Unknown encryption type");
    }
    FWriteBuffer.resize(static_cast<size_t>(Count) * static_cast<size_t>(P));
    std::vector<uint8_t *> data(static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i) {
        uint8_t *page = FWriteBuffer.data() + static_cast<size_t>(i) * static_cast<size_t>(P);
        data[static_cast<size_t>(i)] = page + kPageHeaderSize;
        if (Data != nullptr) {
            std::memcpy(page + kPageHeaderSize, Data + static_cast<size_t>(i) * static_cast<size_t>(D),
                        static_cast<size_t>(D));
        } else {
            std::memset(page + kPageHeaderSize, 0, static_cast<size_t>(D));
        }
    }
    if (Header.EncType != 0) {
        try {
            PageCipher(key)->EncodeRestartedEach(data.data(), Count, D);
        } catch (const Exception &) {
            FLastError = kArcEncipherFailed;
            return false;
        }
    }
    TPageHeader header = Header;
    for (int32_t i = 0; i < Count; ++i) {
        // Blank pages all hold the same bytes: one checksum serves them all.
        if (Data != nullptr || Header.EncType != 0 || i == 0) {
            header.CRC = CountCRC(data[static_cast<size_t>(i)], D, header.CrcType);
        }
        std::memcpy(data[static_cast<size_t>(i)] - kPageHeaderSize, &header, kPageHeaderSize);
    }
    if (FirstPageNo < 1) {
        FLastError = kArcPageHeaderUnwritable;
        return false;
    }
    if (!WriteAt(PageNoToOffset(FirstPageNo), FWriteBuffer.data(), Count * P)) {
        ++FFailedWrites;
        FLastError = kArcPageDataUnwritable;
        return false;
    }
    return true;
}

bool TPageFileManager::ReservePages(int32_t TotalPages)
{
    const int64_t need = int64_t{TotalPages} * FHeader.PageSize;
    try {
        if (FArcFile->GetSize() >= need) {
            return true;
        }
        FArcFile->SetSize(need);
        if (FArcFile->GetSize() == need) {
            return true;
        }
    } catch (const std::exception &) {
        // counted below
    }
    ++FFailedWrites;
    return false;
}

bool TPageFileManager::AppendPages(int32_t qty)
{
    if (int64_t{FHeader.TOTALPageCount} + qty > INT32_MAX || !ReservePages(FHeader.TOTALPageCount + qty)) {
        return false;
    }
    FHeader.TOTALPageCount += qty;
    SaveSFHeader();
    return true;
}

void TPageFileManager::SetInMemory(bool Value)
{
    FArcFile->SetInMemory(Value);
    FInMemory = Value;
}

void TPageFileManager::LoadFromStream(TStream &Stream)
{
    if (!FArcFile) {
        throw Exception("TPageFileManager.LoadFromStream - ArcFile = nil");
    }
    FArcFile->LoadFromStream(Stream);
    LoadSFHeader();
    if (FHeader.EncMethod != 0) {
        TakeKey(FPassword);
    }
}

void TPageFileManager::SetPassword(const std::u16string &Password)
{
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
    FPassword = Password;
}

bool TPageFileManager::RenameFile(const std::u16string &NewName) { return FArcFile->RenameFile(NewName); }

bool TPageFileManager::DeleteFile() { return FArcFile->DeleteFile(); }

void TPageFileManager::FlushFileBuffers() { FArcFile->FlushBuffers(); }

int64_t TPageFileManager::DiskFree() const
{
    if (FInMemory) {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) {
            return 0;
        }
        return std::min<int64_t>(int64_t{pages} * pageSize, INT32_MAX);
    }
    uint64_t free = 0;
    if (!HostGetDiskFreeSpace(FFileName, free)) {
        return 0;
    }
    return static_cast<int64_t>(std::min<uint64_t>(free, INT64_MAX));
}
