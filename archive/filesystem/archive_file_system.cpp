/*
 * Presents an archive as a small file system with handles, names, folders and attributes. Open
 * builds a page manager over the archive file and, on top of it, managers for free space, the
 * directory and the page maps of files. A file operation reads the directory element of its item,
 * asks the map manager for the pages behind a byte range, moves data through the page manager and
 * writes the changed element back. The upper managers hold plain pointers to the lower ones, so
 * they are made bottom up and released top down. Failures are mostly reported through return
 * values and FLastError, while opening and loading raise exceptions.
 */
#include "archive/filesystem/archive_file_system.h"

#include "archive/pages/engine_trace.h"
#include "archive/filesystem/archive_image_check.h"
#include "archive/filesystem/password_prompt.h"
#include "archive/host/side_files.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// The error text puts the name between quotes, so a quote inside it is doubled: a"b becomes a""b.
std::string DoubledQuotes(const std::u16string &name)
{
    std::string text = WideToAnsi(name);
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out;
}

} // namespace

// Deleting a handle is what clears its file key from memory, so handles must be deleted and not
// just dropped from the list.
TUserFileHandle::~TUserFileHandle() { WipeString(Key); }

// Opens the archive with a page manager of its own, only to read the header, and tests the
// archive's password. An archive without encryption accepts whatever password is given.
bool IsPasswordValid(const std::u16string &FileName, const std::u16string &Password)
{
    // The password takes a round trip through the 8-bit encoding, so the check sees it as that
    // encoding can hold it.
    const std::u16string password = AnsiToWide(WideToAnsi(Password));
    TPageFileManager pfm(FileName, 0, password, {}, {}, false, 4096, 8, -1);
    if (pfm.Header().EncMethod == 0) {
        return true;
    }
    std::string key;
    const bool ok = CheckPasswordCompatible(pfm.Header().PasswordHeader, password, key);
    // CheckPasswordCompatible hands back the key as a by-product. Only the yes or no is wanted
    // here, so the key is cleared at once.
    WipeString(key);
    return ok;
}

TArchiveFileSystem::TArchiveFileSystem(const std::u16string &FileName, uint16_t Mode, bool InMemoryMode,
                                       const std::u16string &Password, const std::u16string &Question,
                                       const std::u16string &Answer, TArcCompressionLevel DefaultCompressionLevel,
                                       int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize)
{
    // These fields are set ahead of Open, which reads FInMemory to decide whether a side file is
    // needed.
    FInMemory = InMemoryMode;
    FFileName = FileName;
    FOpenMode = Mode;
    uint16_t mode = Mode;
    // For an in-memory archive over an existing file the local mode changes, so Open treats the
    // file as an existing archive: it checks the password and leaves the stored compression level
    // alone. FOpenMode still remembers what the caller asked for.
    if (FInMemory && mode == kArcModeCreate && HostFileExists(FileName)) {
        mode = 2;
    }
    Open(FileName, mode, Password, Question, Answer, DefaultCompressionLevel, PageSize, ExtentPageCount, PartFileSize);
}

TArchiveFileSystem::TArchiveFileSystem(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                                       const std::u16string &Question, const std::u16string &Answer,
                                       TArcCompressionLevel DefaultCompressionLevel)
{
    FOpenMode = Mode;
    FFileName = FileName;
    Open(FileName, Mode, Password, Question, Answer, DefaultCompressionLevel, 4096, 8, -1);
}

void TArchiveFileSystem::Open(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                              const std::u16string &Question, const std::u16string &Answer, TArcCompressionLevel Level,
                              int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize)
{
    // Checked before any manager exists. The leading :: picks the free function, which tests the
    // archive's password; the member of the same name asks FDM about a single file, and FDM is not
    // there yet.
    if (Mode != kArcModeCreate && !::IsPasswordValid(FileName, Password)) {
        throw Exception("TArchiveFileSystem.Create - invalid password specified, file name = \"" +
                        DoubledQuotes(FileName) + "\"");
    }
    // Creating over a file that holds something builds the new archive beside it; an empty file (a name a
    // caller has taken for it) holds nothing to keep and is written in place.
    std::u16string host = FileName;
    if (Mode == kArcModeCreate && !FInMemory && HostGetFileSize(FileName) > 0) {
        host = SideFileName(FileName);
        if (host.empty()) {
            throw Exception("TArchiveFileSystem.Create - no free name beside " + WideToAnsi(FileName));
        }
        FCreateOver = true;
        // Remembers how many exceptions are in flight now. A higher count at destruction means
        // that the object is being torn down by a newer exception and not in the normal course.
        FExceptionsAtCreate = std::uncaught_exceptions();
    }
    try {
        FPFM = std::make_unique<TPageFileManager>(host, Mode, Password, Question, Answer, FInMemory, PageSize,
                                                  ExtentPageCount, PartFileSize);
        if (Mode == kArcModeCreate) {
            SetCompressionLevel(Level);
        }
        // The password has to be stored before InternalCreate, which clears it again when the
        // archive turns out not to be encrypted.
        FPassword = Password;
        InternalCreate();
        if (Mode == kArcModeCreate && GetEncrypted()) {
            FDM->MakeFirstPage();
        }
    } catch (...) {
        // When a constructor throws, the destructor does not run, so the half-built side file must
        // be removed here. The managers go first to let go of the file. FCreateOver is set only
        // when host is the side name, so the caller's own file is never the one deleted.
        if (FCreateOver) {
            ReleaseManagers();
            HostDeleteFile(host);
        }
        throw;
    }
    // FReadOnly is known only after InternalCreate. The clean-up changes what is stored, so it is
    // left out for a read-only archive.
    if (!FReadOnly) {
        ClearSideLeftovers();
        ClearPendingFiles();
    }
}

// Builds everything that sits on FPFM, which must already be open. The free space manager comes
// first because the other two take a pointer to it. The handle list is replaced by an empty one,
// so a caller that reopens must run CloseAllFiles beforehand or the old handles would leak.
void TArchiveFileSystem::InternalCreate()
{
    FFSM = std::make_unique<TFreeSpaceManager>(FPFM.get());
    FDM = std::make_unique<TDIRManager>(FPFM.get(), FFSM.get());
    FUFM = std::make_unique<TUserFilePageMapManager>(FPFM.get(), FFSM.get());
    FFileHandles = std::make_unique<TSortedPtrArray<TUserFileHandle>>(0, 10, 100);
    FReadOnly = FPFM->ReadOnly();
    FExclusive = FPFM->Exclusive();
    if (!GetEncrypted()) {
        FPassword.clear();
    }
}

// Releases users before what they use. The handle list goes last because CloseAllFiles still walks
// it. Works on a partly opened object as well, since resetting an empty pointer does nothing.
void TArchiveFileSystem::ReleaseManagers()
{
    CloseAllFiles();
    FUFM.reset();
    FDM.reset();
    FFSM.reset();
    FPFM.reset();
    FFileHandles.reset();
}

namespace {

// Opens the image in Stream on its own, in memory, and checks it whole: what the archive would hold
// after loading it. Raises when that image does not open with Password or is damaged.
void ProveArchiveImage(TStream &Stream, const std::u16string &FileName, const std::u16string &Password)
{
    TPageFileManager probe(FileName, kArcModeCreate, Password, {}, {}, true, 4096, 8, -1);
    probe.LoadFromStream(Stream);
    // Both key tests come before the image check, so that a wrong password is reported as such and
    // not as damage.
    if (probe.Header().EncMethod != 0 && !probe.HasKey()) {
        throw Exception("TArchiveFileSystem.LoadFromStream - the archive password does not open the stream's archive.");
    }
    if (probe.Header().EncMethod != 0 && !probe.KeyConfirmed()) {
        throw Exception("TArchiveFileSystem.LoadFromStream - the archive password cannot be confirmed on the stream's "
                        "archive (no enciphered directory page reads back to check it).");
    }
    // Adds the context to the message of an archive error; exceptions of other types pass through
    // unchanged.
    try {
        CheckArchiveImage(probe);
    } catch (const Exception &e) {
        throw Exception(std::string("TArchiveFileSystem.LoadFromStream - the stream's archive is damaged: ") +
                        e.what());
    }
}

} // namespace

void TArchiveFileSystem::InternalReopen(TStream &Stream)
{
    // A damaged stream must leave the archive as it was: the image is proved before anything is replaced.
    ProveArchiveImage(Stream, FFileName, FPassword);
    // After its first load the archive is no longer one being created, so the remembered mode is
    // changed before the image is put in place.
    if (!FInMemory && FOpenMode == kArcModeCreate) {
        FOpenMode = 18;
    }
    if (!FInMemory) {
        ReplaceWithImage(Stream);
        return;
    }
    // In memory the page manager stays and only its content is exchanged. Handles and upper
    // managers describe the old image, whose item and page numbers mean nothing in the new one, so
    // they go before the load and are rebuilt after it.
    CloseAllFiles();
    FUFM.reset();
    FDM.reset();
    FFSM.reset();
    FPFM->LoadFromStream(Stream);
    InternalCreate();
}

TArchiveFileSystem::~TArchiveFileSystem()
{
    // An exception leaving a destructor would end the program, so failures of this clean-up stop
    // here.
    try {
        DropPendingCreates();
    } catch (const std::exception &) {
        // what is left is removed when the archive is next opened for writing
    }
    // Handles are closed before a side file is settled and before the managers go, so that no
    // handle outlives the archive it refers to.
    CloseAllFiles();
    if (FCreateOver) {
        FinishCreateOver();
    }
    if (FPFM) {
        try {
            FPFM->FlushFileBuffers();
        } catch (const std::exception &) {
            // a flush that fails at close has nobody left to tell
        }
    }
    FUFM.reset();
    FDM.reset();
    FFSM.reset();
    FPFM.reset();
    FFileHandles.reset();
    // Overwrites the characters in place; the string's own destructor would release the memory
    // with the password still in it.
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

void TArchiveFileSystem::CloseAllFiles()
{
    // There is no list when Open failed before InternalCreate or after ReleaseManagers has run,
    // and then there is nothing to close.
    if (!FFileHandles) {
        return;
    }
    for (int32_t i = 0; i < FFileHandles->ItemCount; ++i) {
        // The list holds plain pointers, so each handle is deleted by hand, which also wipes its
        // key. SetSize(0) then drops the dangling pointers.
        delete FFileHandles->ValueItems[static_cast<size_t>(i)];
    }
    FFileHandles->SetSize(0);
}

TArcCompressionLevel TArchiveFileSystem::GetCompressionLevel() const
{
    return static_cast<TArcCompressionLevel>(FPFM->Header().CompressionLevel);
}

void TArchiveFileSystem::SetCompressionLevel(TArcCompressionLevel Value)
{
    FPFM->Header().CompressionLevel = Value;
    FPFM->SaveSFHeader();
}

bool TArchiveFileSystem::GetEncrypted() const { return FPFM->Header().EncMethod != 0; }

void TArchiveFileSystem::SetInMemory(bool Value)
{
    // The page manager switches first: if it throws, FInMemory still tells the truth.
    FPFM->SetInMemory(Value);
    FInMemory = Value;
}

void TArchiveFileSystem::DoOnProgress(double PercentDone)
{
    if (OnProgress) {
        OnProgress(this, PercentDone, FCancel);
    }
}

void TArchiveFileSystem::DoOnDiskFull()
{
    if (OnDiskFull) {
        OnDiskFull(this);
    }
}

void TArchiveFileSystem::DoOnOverwritePrompt(const std::u16string &ExistingName, const std::u16string &NewName,
                                             bool &bOverwrite)
{
    if (OnOverwritePrompt) {
        OnOverwritePrompt(this, ExistingName, NewName, bOverwrite);
    }
}

// The sender passed in is ignored; handlers get this object and FCurrentFileName, which therefore
// has to be set before the work that reports progress.
void TArchiveFileSystem::DoOnFileProgress(void *, double PercentDone)
{
    if (OnFileProgress) {
        OnFileProgress(this, PercentDone, FCurrentFileName);
    }
}

void TArchiveFileSystem::DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile)
{
    if (OnPassword) {
        OnPassword(this, FileName, NewPassword, SkipFile);
        return;
    }
    // Without a handler the user is asked directly. The prompt works on a copy, so an unanswered
    // prompt leaves NewPassword as it was and sets SkipFile. The copy is wiped whatever the
    // answer.
    std::u16string value = NewPassword;
    bool answered = false;
    AskArcPassword(u"Password for \"" + FileName + u"\"", u"Enter password: ", value, answered);
    if (answered) {
        NewPassword = value;
    }
    WipeBytes(value.data(), value.size() * sizeof(char16_t));
    SkipFile = !answered;
}

// ---- handle functions ----

const std::string &TArchiveFileSystem::FileKey(const TDirectoryElement &e, const TUserFileHandle &h)
{
    // Static because the function returns a reference, which must outlive the call. The other
    // result refers into the handle and is good only while that handle lives.
    static const std::string none;
    return e.EncMethod != 0 ? h.Key : none;
}

// A file's own encryption method wins over the archive's. The result is stamped into the header of
// each data page that is written.
uint8_t TArchiveFileSystem::FileEncType(const TDirectoryElement &e) const
{
    return e.EncMethod != 0 ? e.EncMethod : FPFM->Header().EncMethod;
}

int32_t TArchiveFileSystem::FileRead(int32_t Handle, void *Buffer, int32_t Count)
{
    FLastError = 0;
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr || Count <= 0) {
        return 0;
    }
    TDirectoryElement e;
    FDM->ReadItem(h->FileID, e);
    // Reading is cut at the end of the file: size 10, position 8 and Count 5 give n = 2. A
    // position at or past the end gives 0 bytes and no error.
    const int64_t left = e.FileSize - h->Position;
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, left));
    if (n <= 0) {
        return 0;
    }
    TIntegerArray pages(0, 10, 1000);
    FUFM->GetPages(e, h->Position, n, false, pages);
    // At this point n is at least 1 and lies inside the file, so an empty page list contradicts
    // the directory and is raised instead of being returned as a short read.
    if (pages.ItemCount == 0) {
        throw Exception("TArchiveFileSystem.FileRead - no pages were found by UFM.");
    }
    auto *out = static_cast<uint8_t *>(Buffer);
    const std::string &key = FileKey(e, *h);
    // Either way the result is the number of bytes delivered, possibly fewer than n with
    // FLastError set. The position moves by that number, so a later read starts at the failing
    // page.
    const int32_t done = ArcTracing() ? ReadPagesOneByOne(pages, h->Position, n, key, out)
                                      : ReadPagesInRuns(pages, h->Position, n, key, out);
    h->Position += done;
    return done;
}

// The first entry of pages must be the page that holds Position; only there can the copy start
// inside a page. With 100 data bytes per page, position 250 and n = 120, it takes 50 bytes from
// offset 50 and then 70 from the next page.
int32_t TArchiveFileSystem::ReadPagesOneByOne(const TIntegerArray &pages, int64_t Position, int32_t n,
                                              const std::string &key, uint8_t *out)
{
    const int32_t D = FPFM->PageDataSize();
    TFFPage page;
    FPFM->AllocPageBuffer(page);
    int32_t done = 0;
    for (int32_t i = 0; i < pages.ItemCount && done < n; ++i) {
        const int32_t offset = i == 0 ? static_cast<int32_t>(Position % D) : 0;
        const int32_t take = std::min(D - offset, n - done);
        if (!FPFM->ReadPage(page, pages[i], -1, key, false)) {
            FLastError = FPFM->LastError();
            break;
        }
        // A page that reads well but is not file data ends the read with -11, so content of
        // another kind never reaches the caller.
        if (!PageTypeFits(page.PageHeader, ptFileData)) {
            FLastError = -11;
            break;
        }
        std::memcpy(out + done, page.pData + offset, static_cast<size_t>(take));
        done += take;
    }
    // The buffer held deciphered data and is cleared before it is released, also after a failed
    // page.
    WipeBytes(page.pData, page.Storage.size());
    return done;
}

int32_t TArchiveFileSystem::ReadPagesInRuns(const TIntegerArray &pages, int64_t Position, int32_t n,
                                            const std::string &key, uint8_t *out)
{
    // Pages that lie behind each other come in with one host read (or are used where an archive held in
    // memory keeps them); each is then checked and deciphered straight into the caller's buffer. A run
    // that cannot be read whole goes page by page, so that the error code is the one of the failing page.
    constexpr int32_t kRunPages = 64;
    const int32_t D = FPFM->PageDataSize();
    const int32_t P = FPFM->Header().PageSize;
    std::unique_ptr<uint8_t[]> raw; // only for archives on disk; filled by the reads, so not cleared
    std::vector<uint8_t> partial;   // a page that is only partly wanted; holds plain bytes, wiped below
    int32_t done = 0;
    int32_t i = 0;
    bool failed = false;
    while (i < pages.ItemCount && done < n && !failed) {
        int32_t run = 1;
        // Extends the run while page numbers follow each other, up to 64: pages 7, 8, 9, 20 give a
        // run of three and then a run of one.
        while (i + run < pages.ItemCount && run < kRunPages && pages[i + run] == pages[i] + run) {
            ++run;
        }
        const uint8_t *stored = FPFM->ViewRawPages(pages[i], run);
        if (stored == nullptr && !raw) {
            // Made once, when first needed, and sized for the longest run this call can meet, so
            // later runs reuse it.
            raw = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(kRunPages, pages.ItemCount)) *
                                                            static_cast<size_t>(P));
        }
        if (stored == nullptr && FPFM->ReadRawPages(pages[i], run, raw.get())) {
            stored = raw.get();
        }
        if (stored == nullptr) {
            const int32_t offset = i == 0 ? static_cast<int32_t>(Position % D) : 0;
            const int32_t take = std::min(D - offset, n - done);
            TIntegerArray one(0, 1, 1);
            one.Append(pages[i]);
            // The offset is passed as the position. It is smaller than D, so the callee's
            // remainder gives the same offset back. A short result means the page itself failed
            // and FLastError is already set; otherwise the loop goes on with the page after it.
            if (ReadPagesOneByOne(one, offset, take, key, out + done) < take) {
                break;
            }
            done += take;
            ++i;
            continue;
        }
        for (int32_t k = 0; k < run && done < n; ++k, ++i) {
            const int32_t offset = i == 0 ? static_cast<int32_t>(Position % D) : 0;
            const int32_t take = std::min(D - offset, n - done);
            const uint8_t *page = stored + static_cast<size_t>(k) * static_cast<size_t>(P);
            bool ok = false;
            // A whole page is deciphered straight into the caller's buffer. A partial one is
            // opened from its start, because the output begins with the page's first byte: offset
            // 50 and take 30 open 80 bytes and copy the last 30.
            if (offset == 0 && take == D) {
                ok = FPFM->OpenRawPage(page, key, out + done, D);
            } else {
                partial.resize(static_cast<size_t>(D));
                ok = FPFM->OpenRawPage(page, key, partial.data(), offset + take);
                if (ok) {
                    std::memcpy(out + done, partial.data() + offset, static_cast<size_t>(take));
                }
            }
            if (!ok) {
                FLastError = FPFM->LastError();
                // The break leaves only the inner loop; this flag stops the outer one.
                failed = true;
                break;
            }
            done += take;
        }
    }
    // Each resize asked for the same size D, so the buffer never moved and this one wipe reaches
    // all the plain bytes it held.
    WipeBytes(partial.data(), partial.size());
    return done;
}

int32_t TArchiveFileSystem::FileWrite(int32_t Handle, const void *Buffer, int32_t Count)
{
    FLastError = 0;
    TUserFileHandle *h = HandleOf(Handle);
    if (Count <= 0 || h == nullptr) {
        return 0;
    }
    TDirectoryElement e;
    FDM->ReadItem(h->FileID, e);
    // GetPages may give the file its first map page and still fail later. Comparing with this
    // value shows whether the element changed and must be written, or the new map page would
    // belong to no file.
    const int32_t firstMap = e.FirstMapPageNo;
    TIntegerArray pages(0, 10, 1000);
    if (!FUFM->GetPages(e, h->Position, Count, true, pages)) {
        h->Failed = true;
        if (FUFM->LastError() == -17) {
            DoOnDiskFull();
        }
        FLastError = FUFM->LastError();
        if (e.FirstMapPageNo != firstMap) {
            FDM->WriteItem(h->FileID, e);
        }
        return 0;
    }
    if (pages.ItemCount == 0) {
        return 0;
    }
    const int32_t D = FPFM->PageDataSize();
    const std::string &key = FileKey(e, *h);
    TFFPage page;
    FPFM->AllocPageBuffer(page);
    const auto *in = static_cast<const uint8_t *>(Buffer);
    int32_t done = 0;
    for (int32_t i = 0; i < pages.ItemCount && done < Count; ++i) {
        const int32_t offset = i == 0 ? static_cast<int32_t>(h->Position % D) : 0;
        const int32_t take = std::min(D - offset, Count - done);
        // A page that is only partly overwritten is read first so its other bytes survive. A full
        // page needs no read, as all of its data is replaced.
        if ((offset != 0 || take < D) && !FPFM->ReadPage(page, pages[i], -1, key, false)) {
            FLastError = FPFM->LastError();
            break;
        }
        std::memcpy(page.pData + offset, in + done, static_cast<size_t>(take));
        page.PageHeader.NextPageNo = -1;
        page.PageHeader.PageType = ptFileData;
        page.PageHeader.EncType = FileEncType(e);
        page.PageHeader.CrcType = 0;
        if (!FPFM->WritePage(page, pages[i], -1, key)) {
            FLastError = FPFM->LastError();
            break;
        }
        done += take;
    }
    WipeBytes(page.pData, page.Storage.size());
    // Failed stays set once a write has fallen short, even if later writes succeed.
    h->Failed = h->Failed || done < Count;
    h->Position += done;
    const int64_t oldSize = e.FileSize; // a packed field: no reference to it
    // Writing inside the file must not shorten it: size 500 with the position now at 300 stays
    // 500.
    e.FileSize = std::max(oldSize, h->Position);
    e.LastModifiedTime = CurrentArchiveTime();
    // Written after the pages and also after a partial write, so the size covers the bytes that
    // did get stored.
    FDM->WriteItem(h->FileID, e);
    return done;
}

// Origin 0 counts from the start, 1 from the current position and 2 from the end; other values
// leave the position alone. Seeking past the end is allowed and changes nothing in the file. A
// negative target returns -1 and the old position stays.
int64_t TArchiveFileSystem::FileSeek(int32_t Handle, int64_t Offset, int32_t Origin)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return 0;
    }
    TDirectoryElement e;
    FDM->ReadItem(h->FileID, e);
    int64_t position = h->Position;
    switch (Origin) {
    case 0:
        position = Offset;
        break;
    case 1:
        position += Offset;
        break;
    case 2:
        position = e.FileSize + Offset;
        break;
    default:
        break;
    }
    if (position < 0) {
        return -1;
    }
    h->Position = position;
    return position;
}

void TArchiveFileSystem::ZeroTailOfLastPage(TDirectoryElement &e, const TUserFileHandle &h)
{
    // Bytes past the end of a shrunk file must not come back when it grows again.
    const int32_t D = FPFM->PageDataSize();
    // A size that fills its last page exactly, zero included, leaves no tail, and a file without a
    // map page has no data to clear.
    if (e.FileSize % D == 0 || e.FirstMapPageNo == -1) {
        return;
    }
    TIntegerArray pages(0, 10, 100);
    FUFM->GetPages(e, e.FileSize - 1, 1, false, pages);
    if (pages.ItemCount == 0) {
        return;
    }
    const std::string &key = FileKey(e, h);
    TFFPage page;
    FPFM->AllocPageBuffer(page);
    // With 100 data bytes per page and a new size of 250, the page of byte 249 is read and its
    // bytes 50 to 99 are zeroed. The page is written back with the file's key and encryption type.
    if (FPFM->ReadPage(page, pages[0], -1, key, false)) {
        const auto from = static_cast<size_t>(e.FileSize % D);
        std::memset(page.pData + from, 0, static_cast<size_t>(D) - from);
        page.PageHeader.EncType = FileEncType(e);
        FPFM->WritePage(page, pages[0], -1, key);
    }
    WipeBytes(page.pData, page.Storage.size());
}

// Returns the new size, or a negative code for an unknown handle or a negative size. On success
// the position moves to the new end.
int64_t TArchiveFileSystem::FileSetSize(int32_t Handle, int64_t Size)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return -6;
    }
    if (Size < 0) {
        return -1;
    }
    TDirectoryElement e;
    FDM->ReadItem(h->FileID, e);
    if (FUFM->SetSize(e, Size, true)) {
        const bool shrinking = Size < e.FileSize;
        // Must be set before ZeroTailOfLastPage, which works out the tail from the element's size;
        // shrinking is worked out first because it needs the old one.
        e.FileSize = Size;
        e.LastModifiedTime = CurrentArchiveTime();
        // The shorter element first; then the bytes past its end are cleared and the pages it no longer
        // needs given back.
        FDM->WriteItem(h->FileID, e);
        if (shrinking) {
            ZeroTailOfLastPage(e, *h);
        }
        FUFM->ReleasePending();
        h->Position = Size;
        return Size;
    }
    h->Failed = true;
    if (FUFM->LastError() == -17) {
        DoOnDiskFull();
    }
    FLastError = FUFM->LastError();
    return FLastError;
}

// The handle is not used: buffers are flushed for the whole archive.
void TArchiveFileSystem::FlushFileBuffers(int32_t) { FPFM->FlushFileBuffers(); }

bool TArchiveFileSystem::FileExists(const std::u16string &FileName)
{
    const bool tracing = ArcTracing();
    if (tracing) {
        ArcTrace("TArchiveFileSystem.FileExists START FileName=[" + WideToAnsi(FileName) + "]");
    }
    const int32_t found = FDM->FindByName(FileName);
    if (tracing) {
        ArcTrace("TArchiveFileSystem.FileExists FindResult=" + std::to_string(found));
        ArcTrace(std::string("TArchiveFileSystem.FileExists Result=") + (found >= 0 ? "True" : "False"));
    }
    // Item numbers start at 0, so only a negative result means that the name was not found.
    return found >= 0;
}

int64_t TArchiveFileSystem::FileSizeOf(const std::u16string &FileName)
{
    const int32_t itemNo = FDM->FindByName(FileName);
    if (itemNo < 0) {
        // A missing file gives -1 to keep it apart from an empty one, whose size is 0.
        return -1;
    }
    TDirectoryElement e;
    FDM->ReadItem(itemNo, e);
    return e.FileSize;
}

uint32_t TArchiveFileSystem::FileGetAttr(const std::u16string &FileName)
{
    const int32_t itemNo = FDM->FindByName(FileName);
    if (itemNo < 0) {
        return 0;
    }
    TDirectoryElement e;
    FDM->ReadItem(itemNo, e);
    return e.Attributes;
}

int32_t TArchiveFileSystem::FileSetAttr(const std::u16string &FileName, uint32_t Attr)
{
    const int32_t itemNo = FDM->FindByName(FileName);
    if (itemNo < 0) {
        return -1;
    }
    TDirectoryElement e;
    FDM->ReadItem(itemNo, e);
    e.Attributes = Attr;
    FDM->WriteItem(itemNo, e);
    return 0;
}

namespace {
// Packs the DOS date into the upper 16 bits and the time into the lower: date 0x5A21 and time
// 0x6000 give 0x5A216000. Dates from 2044 on set the top bit and come out negative, so test for -1
// and not for below zero.
int32_t DosAgeOf(uint64_t fileTime)
{
    uint64_t local = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    if (!HostFileTimeToLocalFileTime(fileTime, local) || !HostFileTimeToDosDateTime(local, date, time)) {
        return -1;
    }
    return static_cast<int32_t>((uint32_t{date} << 16) | time);
}
} // namespace

int32_t TArchiveFileSystem::FileAge(const std::u16string &FileName)
{
    const int32_t itemNo = FDM->FindByName(FileName);
    if (itemNo < 0) {
        return -1;
    }
    TDirectoryElement e;
    FDM->ReadItem(itemNo, e);
    return DosAgeOf(e.LastModifiedTime);
}

int32_t TArchiveFileSystem::FileGetDate(int32_t Handle)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return -1;
    }
    TDirectoryElement e;
    FDM->ReadItem(h->FileID, e);
    return DosAgeOf(e.LastModifiedTime);
}

int32_t TArchiveFileSystem::FileSetDate(int32_t Handle, int32_t Age)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return -1;
    }
    const auto age = static_cast<uint32_t>(Age);
    uint64_t local = 0;
    uint64_t utc = 0;
    // Reverses DosAgeOf: split, convert to local time, then to UTC, which is what elements store.
    // Both conversions must succeed before the element is touched, so a bad date changes nothing.
    if (!HostDosDateTimeToFileTime(static_cast<uint16_t>(age >> 16), static_cast<uint16_t>(age & 0xFFFF), local) ||
        !HostLocalFileTimeToFileTime(local, utc)) {
        return -1;
    }
    TDirectoryElement e;
    FDM->ReadItem(h->FileID, e);
    e.LastModifiedTime = utc;
    FDM->WriteItem(h->FileID, e);
    return 0;
}

bool TArchiveFileSystem::IsFileEncrypted(const std::u16string &FileName) { return FDM->IsFileEncrypted(FileName); }

bool TArchiveFileSystem::GetPasswordHeader(const std::u16string &FileName, TPasswordHeader &Header)
{
    return FDM->GetPasswordHeader(FileName, Header);
}

void TArchiveFileSystem::SetPasswordHeader(const std::u16string &FileName, const TPasswordHeader &Header)
{
    FDM->SetPasswordHeader(FileName, Header);
}

// Tests the password of one file inside the archive; the free function of the same name tests the
// password of the archive itself.
bool TArchiveFileSystem::IsPasswordValid(const std::u16string &FileName, const std::u16string &Password)
{
    return FDM->IsPasswordValid(FileName, Password);
}

std::u16string TArchiveFileSystem::GetControlQuestion(const std::u16string &FileName)
{
    return FDM->GetControlQuestion(FileName);
}

bool TArchiveFileSystem::RestorePasswordByControlAnswer(const std::u16string &FileName, const std::u16string &Answer,
                                                        std::u16string &Password)
{
    return FDM->RestorePasswordByControlAnswer(FileName, Answer, Password);
}

// ---- names and folders ----

bool TArchiveFileSystem::DeleteFile(const std::u16string &FileName)
{
    const int32_t itemNo = FDM->FindByName(FileName);
    // A file that is still open is refused, since its handles would go on using an element marked
    // deleted and pages that have been given back.
    if (itemNo < 0 || FDM->GetOpenFiles(itemNo) > 0) {
        return false;
    }
    TDirectoryElement e;
    FDM->ReadItem(itemNo, e);
    // A folder goes with RemoveDir only: deleting its element here would leave its children behind.
    if (e.IsFolder != 0) {
        return false;
    }
    e.IsDeleted = 1;
    e.LastModifiedTime = CurrentArchiveTime();
    e.LastAccessTime = e.LastModifiedTime;
    if (e.FirstMapPageNo != -1) {
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        FUFM->GetMaps(e, mapPages, dataPages);
        // Taking as many pages from the end as the file has data pages removes them all. They stay
        // pending until ReleasePending below.
        FUFM->DeletePagesFromEOF(e, dataPages->ItemCount);
    }
    e.FileSize = 0;
    // The element goes before its pages: pages freed first would be named by a live element until it is
    // written, and handed out again under it.
    FDM->WriteItem(itemNo, e);
    FUFM->ReleasePending();
    return true;
}

bool TArchiveFileSystem::RenameFile(const std::u16string &OldName, const std::u16string &NewName)
{
    return FDM->RenameFile(OldName, NewName);
}

int32_t TArchiveFileSystem::FindFirst(const std::u16string &Path, uint32_t Attr, TSearchRec &F)
{
    return FDM->FindFirst(Path, Attr, F);
}

// F carries the state of the search, so pass the same record that FindFirst filled and hand it to
// FindClose when done.
int32_t TArchiveFileSystem::FindNext(TSearchRec &F) { return FDM->FindNext(F); }

void TArchiveFileSystem::FindClose(TSearchRec &F) { FDM->FindClose(F); }

std::u16string TArchiveFileSystem::GetCurrentDir() const { return FDM->GetCurrentDir(); }

bool TArchiveFileSystem::SetCurrentDir(const std::u16string &Dir) { return FDM->SetCurrentDir(Dir); }

bool TArchiveFileSystem::CreateDir(const std::u16string &Dir)
{
    const bool ok = FDM->CreateDir(Dir);
    if (!ok) {
        // The directory manager keeps its own error code. It is copied so callers find it in this
        // object, and -17 also raises the disk full event.
        FLastError = FDM->LastError();
        if (FLastError == -17) {
            DoOnDiskFull();
        }
    }
    return ok;
}

bool TArchiveFileSystem::ForceDirectories(const std::u16string &Dir)
{
    const bool ok = FDM->ForceDirectories(Dir);
    if (!ok) {
        FLastError = FDM->LastError();
        if (FLastError == -17) {
            DoOnDiskFull();
        }
    }
    return ok;
}

// The way to remove a folder, as DeleteFile refuses folder elements.
bool TArchiveFileSystem::RemoveDir(const std::u16string &Dir) { return FDM->RemoveDir(Dir); }

bool TArchiveFileSystem::DirectoryExists(const std::u16string &Name) { return FDM->DirectoryExists(Name); }

int64_t TArchiveFileSystem::DiskSize() const { return FPFM->ArcFile()->GetSize(); }

int64_t TArchiveFileSystem::DiskFree() const { return FFSM->GetFreePageCount(); }
