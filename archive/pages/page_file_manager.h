#pragma once

#include "archive/host/part_file_chain.h"
#include "archive/pages/arc_result_codes.h"
#include "archive/pages/archive_header.h"
#include "archive/pages/blank_page.h"
#include "archive/pages/chain_pages.h"
#include "archive/pages/page_ciphers.h"
#include "archive/pages/page_header.h"
#include "archive/pages/password_header.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The archive's pages in its host file (a part chain): page n starts at byte n * PageSize; page 0 holds
// only the file header (archive_header.h), every other page a page header (page_header.h) and PageSize - 32
// bytes of data, checked by a checksum over the stored bytes and optionally Rijndael-enciphered with the
// page cipher (page_ciphers.h). Their bytes go to the part chain straight or, for a new archive, held
// (chain_pages.h).

constexpr uint16_t kArcModeCreate = 0xFF00;

// Opens (or creates) the archive's host file, takes its key, and reads and writes its header and its pages
// with their checksums and coding; the header, the page cipher and the bytes in the part chain are each a
// class of its own that this holds. One thread at a time.
class TPageFileManager
{
public:
    // Mode: kArcModeCreate makes a new archive; otherwise the low two bits give the access (0 read only)
    // and 0x10 asks for exclusive use. PageSize and ExtentPageCount shape only a new archive.
    TPageFileManager(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                     const std::u16string &Question, const std::u16string &Answer, bool IsInMemory, int32_t PageSize,
                     int32_t ExtentPageCount, int64_t PartFileSize);
    virtual ~TPageFileManager();
    TPageFileManager(const TPageFileManager &) = delete;
    TPageFileManager &operator=(const TPageFileManager &) = delete;

    int32_t PageDataSize() const { return FHeader.PageDataSize(); }
    // The most pages one run of reads or writes takes (about a MiB, at least one page).
    int32_t PagesPerRun() const { return FHeader.PagesPerRun(); }
    TSingleFileHeader &Header() { return FHeader.Fields(); }
    const TSingleFileHeader &Header() const { return FHeader.Fields(); }
    // Writes the header with its checksum (not for an archive opened for reading only).
    void SaveSFHeader();
    // The archive key and the page cipher.
    TPageCiphers &Ciphers() { return FCiphers; }
    const TPageCiphers &Ciphers() const { return FCiphers; }

    void AllocPageBuffer(TFFPage &FFPage) const;
    // As AllocPageBuffer, but a buffer the page already holds is kept with its bytes (no allocation and no
    // zeros each time): for a page kept by its user across writes, which fills every byte it writes.
    void ReusePageBuffer(TFFPage &FFPage) const;
    static void FreePageBuffer(TFFPage &FFPage);

    // Key: the page key bytes to use instead of the archive key (a file's own key); empty = the archive
    // key. Size < 0: PageDataSize; 0: the header only. LastError holds the code of the last call.
    bool ReadPage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key, bool bIgnoreEncrypted);
    // Enciphers buffer.pData in place: afterwards it holds the stored bytes, and the header their
    // checksum. While writes are held, an enciphered page is copied instead and buffer left as it was: it
    // waits to be enciphered along with others (see THeldWrites).
    bool WritePage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key);
    // What WritePage does with a full data size for Count pages from FirstPageNo on, each under a copy of
    // Header, their data taken one after the other from Data (zeros when null; Data is not changed), in
    // one host write. Count is at most PagesPerRun().
    bool WritePageRun(int32_t FirstPageNo, int32_t Count, const TPageHeader &Header, const uint8_t *Data,
                      const std::string &Key);

    // Reads Count whole pages (header and data, PageSize bytes each) from FirstPageNo on in one host read.
    bool ReadRawPages(int32_t FirstPageNo, int32_t Count, uint8_t *Raw);
    // The same pages where the archive is held in memory, without a copy; null otherwise.
    const uint8_t *ViewRawPages(int32_t FirstPageNo, int32_t Count);
    // What ReadPage does with a full data size, over one page that ReadRawPages brought in: the checksum
    // of the stored bytes, then Need bytes of the data deciphered into Dest. Sets LastError alike.
    bool OpenRawPage(const uint8_t *Raw, const std::string &Key, uint8_t *Dest, int32_t Need);

    bool AppendPages(int32_t qty);
    // Grows the host file (taking the disk space now; while writes are held, at their write back) to hold
    // TotalPages pages; the header is not changed. False when the disk cannot give the room.
    bool ReservePages(int32_t TotalPages);
    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool Value);
    // Replaces the archive's bytes with the stream's image and reads its header; the archive key is
    // taken anew with the page ciphers' password.
    void LoadFromStream(TStream &Stream);
    bool RenameFile(const std::u16string &NewName);
    bool DeleteFile();
    // Writes back what is held (see HoldWrites), then makes the file durable; raises EOSError with the
    // system's reason when either fails.
    void FlushFileBuffers();
    // For a new archive on disk that is written beside its name and takes it only once it is finished
    // (or is thrown away): its writes are held (held_writes.h) and reach the file in page order, in long
    // runs, at the next flush or whenever about BoundBytes are held, instead of each change going out in
    // the order that keeps an archive whole across a crash. Off writes back what is held.
    void HoldWrites(bool On, int64_t BoundBytes = int64_t{16} << 20);
    bool HoldsWrites() const { return FChain.Holds(); }
    // Whether the page waits, plain, to be enciphered with others (writes held only; see WritePage).
    bool Waits(int32_t PageNo) const { return FChain.Waits(PageNo); }
    // Cuts the host file to Size bytes (a tail of free pages given back).
    void CutFile(int64_t Size);
    // The host file's length, counting what is held.
    int64_t FileSize() const;
    int64_t DiskFree() const;

    TArcHugeFile *ArcFile() const { return FChain.File(); }
    const std::u16string &FileName() const { return FFileName; }
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }
    int32_t LastError() const { return FLastError; }
    // Writes (and growths) that failed since the archive was opened.
    int32_t FailedWrites() const { return FChain.FailedWrites(); }

private:
    // Takes the archive key from the password header (see TPageCiphers::TakeKey), each key tried on the
    // directory.
    void TakeKey();
    // The first directory page that is enciphered and reads back decides: its elements must be elements,
    // and a page that holds none (the first page of an empty archive) must decipher to zeros. Pages that
    // cannot be read or are stored plain tell nothing.
    TKeyTest TestKeyOnDirectory(const std::string &Key);

    std::u16string FFileName;
    bool FInMemory = false;
    bool FReadOnly = false;
    bool FExclusive = false;
    TArchiveHeader FHeader;
    TPageCiphers FCiphers;
    TChainPages FChain;
    int32_t FLastError = kArcOk;
    std::vector<uint8_t> FWriteBuffer; // one page as it goes out: header and stored (enciphered) data
    std::vector<uint8_t> FReadBuffer;  // one page as it comes in, header and stored data
    TBlankPage FBlank;                 // the blank page WritePageRun made last
};
