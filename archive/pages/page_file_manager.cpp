/*
 * Opens or creates the archive's host file, takes its key, and then looks after the header, the
 * file's size and when its bytes reach the disk. The constructor works in a fixed order: the host
 * file first, then the header made or loaded, then the key, which comes from the header's password
 * data and, in an existing archive, is tried on the directory pages the header points to. Growth
 * goes the same way, file before header. Failures of the disk are raised as EOSError, except that
 * growing the file returns false.
 */
#include "archive/pages/page_file_manager.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/writer_lock.h"
#include "archive/pages/directory_element.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string Quoted(const std::u16string &name) { return "\"" + Utf16ToUtf8(name) + "\""; }

// kArcModeCreate (0xFF00) has its low two bits clear and would pass for read only, so it is ruled
// out by name.
bool OpensReadOnly(uint16_t Mode) { return (Mode & 3) == 0 && Mode != kArcModeCreate; }

bool OpensExclusive(uint16_t Mode) { return (Mode & 0x10) != 0; }

// Checks the shape asked for, then creates (kArcModeCreate) or opens the host file.
std::unique_ptr<TArcHugeFile> OpenHostFile(const std::u16string &FileName, uint16_t Mode, bool IsInMemory,
                                           int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize)
{
    // These two checks apply to opening as well, so a caller must pass usable values even though
    // an existing archive takes its shape from its own header.
    if (PageSize < kMinPageSize) {
        throw Exception("TPageFileManager.Create - page size should be >= " + std::to_string(kMinPageSize) + "bytes .");
    }
    if (ExtentPageCount <= 0) {
        throw Exception("TPageFileManager.Create - extent page count should be >= 1 Page.");
    }
    const bool readOnly = OpensReadOnly(Mode);
    const bool exclusive = OpensExclusive(Mode);
    if (Mode == kArcModeCreate) {
        // The bits in one page's data area must split evenly into extents. With 4096-byte pages
        // there are 8 * 4064 = 32512 bits: an extent of 8 pages fits, one of 10 leaves 2 over and
        // is refused.
        if (PageSize > kMaxPageSize || (int64_t{8} * (PageSize - kPageHeaderSize)) % ExtentPageCount != 0) {
            throw Exception("TPageFileManager.Create - extent page count should divide the bits of a page (" +
                            std::to_string(8 * (PageSize - kPageHeaderSize)) + ").");
        }
        auto file = std::make_unique<TArcHugeFile>(FileName, readOnly, exclusive, IsInMemory, PartFileSize);
        if (!file->Open(true, false)) {
            throw Exception("TPageFileManager.Create - can not create file " + Quoted(FileName));
        }
        return file;
    }
    if (!HostFileExists(FileName)) {
        throw Exception("File '" + Utf16ToUtf8(FileName) + "' not found");
    }
    auto file = std::make_unique<TArcHugeFile>(FileName, readOnly, exclusive, IsInMemory, -1);
    // A reader takes what part of a chain opens; a writer takes the whole chain or nothing. A writer on a
    // chain cut short by one failed open or read would size the archive by the parts it has and write its
    // next part over the link to those it skipped, losing the files stored in them.
    bool opened = false;
    // An exception from Open counts as a plain failure, so both kinds end in the same diagnosis
    // below.
    try {
        opened = file->Open(false, readOnly);
    } catch (const Exception &) {
        opened = false;
    }
    if (!opened) {
        // A file the system will not open (no permission, a read-only file system, a file held without
        // sharing) says so; only files that open and hold no archive have a corrupted header. A break past
        // the first file names the part.
        if (file->OpenError() == EWOULDBLOCK) {
            throw EArchiveInUse("File " + Utf16ToUtf8(ExtractFileName(FileName)) +
                                " cannot be opened: archive in use by another process");
        }
        file->RaiseNotOpened(!readOnly);
    }
    return file;
}

} // namespace

TPageFileManager::TPageFileManager(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                                   const std::u16string &Question, const std::u16string &Answer, bool IsInMemory,
                                   int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize)
    : FFileName(FileName), FInMemory(IsInMemory), FReadOnly(OpensReadOnly(Mode)), FExclusive(OpensExclusive(Mode)),
      FCiphers(Password), FChain(OpenHostFile(FileName, Mode, IsInMemory, PageSize, ExtentPageCount, PartFileSize))
{
    // The new header is written at once. SaveSFHeader does not skip it, since create mode never
    // counts as read only.
    if (Mode == kArcModeCreate) {
        FHeader.MakeNew(PageSize, ExtentPageCount, Password, Question, Answer);
        SaveSFHeader();
    } else {
        FHeader.Load(*FChain.File());
    }
    // With EncMethod 0 no key is taken, and the checks below do not apply.
    if (Header().EncMethod != 0) {
        if (Mode == kArcModeCreate) {
            // A new archive's key is the one just made: nothing to try it on.
            FCiphers.TakeKey(Header().PasswordHeader, [](const std::string &) { return TKeyTest::Confirmed; });
        } else {
            TakeKey();
        }
        // No key means that each key the password gave was refuted, or that it gave none.
        if (!FCiphers.HasKey()) {
            throw Exception("TPageFileManager.Create - invalid password specified, file name = " + Quoted(FileName));
        }
        if (!FCiphers.KeyConfirmed() && !FReadOnly) {
            throw Exception("TPageFileManager.Create - the archive password cannot be confirmed (no enciphered "
                            "directory page reads back to check it), so the archive opens for reading only, file "
                            "name = " +
                            Quoted(FileName));
        }
    }
}

TPageFileManager::~TPageFileManager() = default;

// Each trial reads pages through ReadPage, so the header must be loaded and the host file open
// before this runs.
void TPageFileManager::TakeKey()
{
    FCiphers.TakeKey(Header().PasswordHeader, [this](const std::string &Key) { return TestKeyOnDirectory(Key); });
}

TKeyTest TPageFileManager::TestKeyOnDirectory(const std::string &Key)
{
    const TSingleFileHeader &fields = Header();
    const int32_t perPage = PageDataSize() / kDirElementSize;
    // Copies: the header is packed, and its fields must not be bound to references.
    const int32_t elements = fields.DIRElementsCount;
    const int32_t dirPages = fields.DIRPageCount;
    const int32_t totalPages = fields.TOTALPageCount;
    // The smaller of the two counts bounds the walk, so a chain of pages that loops back on itself
    // still ends.
    const int32_t pages = std::min(dirPages, totalPages);
    TFFPage page;
    AllocPageBuffer(page);
    // The trial reads overwrite FLastError; the caller's code is put back at the end.
    const int32_t lastError = FLastError;
    TKeyTest result = TKeyTest::Unknown;
    int32_t pageNo = fields.DIRFirstPageNo;
    for (int32_t i = 0; i < pages && result == TKeyTest::Unknown && pageNo >= 1; ++i) {
        // The page is asked for as stored (last argument true), because the key on trial is
        // applied below. The size is that of whole elements only, leaving out the odd bytes at the
        // page's end.
        const bool read = ReadPage(page, pageNo, perPage * kDirElementSize, Key, true);
        // A page that fails its checksum still has its header filled in, so the walk can go on to
        // the next one. Only an unreadable header ends it.
        const int32_t next = FLastError == kArcPageHeaderUnreadable ? -1 : page.PageHeader.NextPageNo;
        if (read && PageTypeFits(page.PageHeader, ptDirectory) && page.PageHeader.EncType != 0) {
            bool plausible = FCiphers.DecodeBuffer(page.pData, perPage * kDirElementSize, page.PageHeader.EncType, Key);
            // How many elements this page should hold. With 25 elements and 10 to a page, pages 0
            // to 3 give 10, 10, 5 and, clamped from -5, 0.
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
            // Either answer ends the loop, so later pages are not consulted.
            result = plausible ? TKeyTest::Confirmed : TKeyTest::Refused;
        }
        pageNo = next;
    }
    FLastError = lastError;
    // The buffer may hold directory data deciphered above, which must not linger in freed memory.
    WipeBytes(page.pData, page.Storage.size());
    return result;
}

void TPageFileManager::SaveSFHeader()
{
    if (FReadOnly) {
        return;
    }
    // Stamping comes right before the write, so that the checksum covers the fields as they go
    // out.
    FHeader.Stamp();
    const TSingleFileHeader &fields = Header();
    if (!FChain.WriteHeader(&fields, sizeof fields)) {
        throw EOSError(errno,
                       "TPageFileManager.SaveSFHeader - the disk did not take the archive's pages: " +
                           HostErrorMessage(errno));
    }
}

bool TPageFileManager::ReservePages(int32_t TotalPages)
{
    // Multiplied in 64 bits: 600,000 pages of 4096 bytes are 2,457,600,000 bytes, more than an
    // int32_t holds.
    return FChain.Reserve(int64_t{TotalPages} * Header().PageSize);
}

bool TPageFileManager::AppendPages(int32_t qty)
{
    TSingleFileHeader &fields = Header();
    // The sum is tested in 64 bits before it is formed in 32: 2,147,483,640 pages plus 10 would
    // overflow and gives false. The file grows before the count changes, so a failed growth leaves
    // the header as it was.
    if (int64_t{fields.TOTALPageCount} + qty > INT32_MAX || !ReservePages(fields.TOTALPageCount + qty)) {
        return false;
    }
    fields.TOTALPageCount += qty;
    SaveSFHeader();
    return true;
}

void TPageFileManager::SetInMemory(bool Value)
{
    // Held writes belong to a file on disk, so they are written back before the switch. If that
    // raises, the mode stays unchanged.
    HoldWrites(false);
    FChain.File()->SetInMemory(Value);
    FInMemory = Value;
}

void TPageFileManager::LoadFromStream(TStream &Stream)
{
    if (!FChain.File()) {
        throw Exception("TPageFileManager.LoadFromStream - ArcFile = nil");
    }
    FChain.LoadFromStream(Stream);
    // The old header describes bytes that are now replaced, and TakeKey finds the directory
    // through the new one. Unlike the constructor, this does not raise when no key fits;
    // Ciphers().HasKey() tells.
    FHeader.Load(*FChain.File());
    if (Header().EncMethod != 0) {
        TakeKey();
    }
}

bool TPageFileManager::RenameFile(const std::u16string &NewName) { return FChain.File()->RenameFile(NewName); }

bool TPageFileManager::DeleteFile() { return FChain.Delete(); }

void TPageFileManager::FlushFileBuffers()
{
    if (!FChain.WriteBack()) {
        // errno is copied first, since building the message could change it.
        const int error = errno;
        throw EOSError(error,
                       "TPageFileManager.FlushFileBuffers - the disk did not take the archive's pages: " +
                           HostErrorMessage(error));
    }
    FChain.File()->FlushBuffers();
}

void TPageFileManager::HoldWrites(bool On, int64_t BoundBytes)
{
    // A second call while holding does nothing, so its BoundBytes is ignored. Archives that are
    // read only or in memory are passed over silently.
    if (On && !FChain.Holds() && !FReadOnly && !FInMemory) {
        // The header is packed as the file lays it out: its page size is copied, not bound by reference.
        const int32_t pageSize = Header().PageSize;
        FChain.Hold(pageSize, BoundBytes);
    } else if (!On && FChain.Holds()) {
        // The flush must come first: if it raises, StopHolding is not reached and the chain goes
        // on holding.
        FlushFileBuffers();
        FChain.StopHolding();
    }
}

void TPageFileManager::CutFile(int64_t Size)
{
    // Only the file's length changes here; the header's page count is left to the caller.
    if (!FChain.Cut(Size)) {
        const int error = errno;
        throw EOSError(
            error, "TPageFileManager.CutFile - the disk did not take the archive's pages: " + HostErrorMessage(error));
    }
}

int64_t TPageFileManager::FileSize() const { return FChain.Size(); }

int64_t TPageFileManager::DiskFree() const
{
    // In memory the room is the available physical memory, capped at INT32_MAX: 1,000,000 pages of
    // 4096 bytes report 2,147,483,647, not 4,096,000,000. On either path a failed query reports 0,
    // the same as no room.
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
    // Capped while still unsigned, so that a huge value cannot turn negative in the cast.
    return static_cast<int64_t>(std::min<uint64_t>(free, INT64_MAX));
}
