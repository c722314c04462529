/*
 * Runs one archive from opening to close and swaps its content in between. Open proves the
 * password, takes the writer or reader lock and makes the page manager; InternalCreate then builds
 * the other managers and an empty handle table on it. InternalReopen, TakeImage and
 * TakeRebuiltFile bring in other content and end in that same step, so handles do not outlive the
 * change. The upper managers are given raw pointers to the page manager, so they are let go before
 * it.
 */
#include "archive/filesystem/opened_archive.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/archive_image_check.h"
#include "archive/filesystem/archive_replacement.h"
#include "archive/filesystem/password_prompt.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"
#include "archive/host/side_files.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// The name is shown between quotes, so a quote inside it is doubled: a"b comes out as a""b.
std::string DoubledQuotes(const std::u16string &name)
{
    std::string text = Utf16ToUtf8(name);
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

TUserFileHandle::~TUserFileHandle() { WipeString(Key); }

bool IsPasswordValid(const std::u16string &FileName, const std::u16string &Password)
{
    const std::u16string password = Utf8ToUtf16(Utf16ToUtf8(Password));
    // Mode 0 has no write bits, and this manager ends with the function, so the proof is over
    // before Open takes a lock or makes its own manager.
    TPageFileManager pfm(FileName, 0, password, {}, {}, false, 4096, 8, -1);
    if (pfm.Header().EncMethod == 0) {
        return true;
    }
    std::string key;
    const bool ok = CheckPasswordCompatible(pfm.Header().PasswordHeader, password, key);
    WipeString(key);
    return ok;
}

void OpenedArchive::Open(const std::u16string &FileName, uint16_t Mode, bool InMemoryMode,
                         const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer,
                         TArcCompressionLevel Level, int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize)
{
    FInMemory = InMemoryMode;
    FFileName = FileName;
    FOpenMode = Mode;
    // An in-memory creation over an existing file becomes mode 2 for the steps below, so the
    // password is checked and the writer lock taken (2 & 3 is not 0). FOpenMode keeps the mode
    // asked for.
    const uint16_t mode = FInMemory && Mode == kArcModeCreate && HostFileExists(FileName) ? 2 : Mode;
    if (mode != kArcModeCreate && !::IsPasswordValid(FileName, Password)) {
        throw Exception("TArchiveFileSystem.Create - invalid password specified, file name = \"" +
                        DoubledQuotes(FileName) + "\"");
    }
    // A writer holds the archive's name before it reads anything it will change; a creation over an
    // existing archive holds the old one until the new one has taken its name. An archive made in
    // memory has nothing on the disk to hold.
    const bool writes = (mode & 3) != 0 || mode == kArcModeCreate;
    // Asked before anything below can make the file. It lets the catch block tell a file this call
    // made, which it deletes, from an empty one that stood there already, which it leaves.
    const bool madeHere = mode == kArcModeCreate && !FInMemory && !HostFileExists(FileName);
    if (writes && !(FInMemory && mode == kArcModeCreate)) {
        FWriterLock.Acquire(FileName, mode == kArcModeCreate, "TArchiveFileSystem.Create");
    } else if (!writes) {
        FReaderLock.Acquire(FileName, "TArchiveFileSystem.Create");
    }
    // Creating over a file that holds something builds the new archive beside it; an empty file (a name a
    // caller has taken for it) holds nothing to keep and is written in place.
    std::u16string host = FileName;
    const bool createOver = mode == kArcModeCreate && !FInMemory && HostGetFileSize(FileName) > 0;
    if (createOver) {
        host = SideFileName(FileName);
        if (host.empty()) {
            throw Exception("TArchiveFileSystem.Create - no free name beside " + Utf16ToUtf8(FileName));
        }
        FCreateOver = true;
        // Close compares against this count rather than 0: an archive made while one exception
        // unwinds starts at 1 and still counts as ending normally at 1, but not at 2.
        FExceptionsAtCreate = std::uncaught_exceptions();
    }
    try {
        FPageFileManager = std::make_unique<TPageFileManager>(host, mode, Password, Question, Answer, FInMemory,
                                                              PageSize, ExtentPageCount, PartFileSize);
        if (mode == kArcModeCreate) {
            SetCompressionLevel(Level);
        }
        FPassword = Password;
        InternalCreate();
        if (mode == kArcModeCreate && GetEncrypted()) {
            FDIRManager->MakeFirstPage();
        }
    } catch (...) {
        // The managers go first, so the file is no longer open when it is deleted. They may be
        // only partly made, which ReleaseManagers allows for.
        if (FCreateOver || madeHere) {
            ReleaseManagers();
            HostDeleteFile(host);
        }
        throw;
    }
    if (!FReadOnly && !FInMemory) {
        ClearReplacementLeftovers(*FPageFileManager->ArcFile(), FFileName);
    }
    if (FInMemory) {
        FReaderLock.Release();
    }
}

void OpenedArchive::CheckChainReaches(int64_t PageNo, bool MapsRead)
{
    // Counts whole pages: with 4096-byte pages, 40960 bytes give 10, so page 9 is reached and page
    // 10 is not. At 40000 bytes the count falls to 9 and page 8 is the last.
    const int64_t pagesHeld = FPageFileManager->FileSize() / FPageFileManager->Header().PageSize;
    // Page 0 is the file header alone, which the chain holds once the archive opens.
    if (PageNo < 1 || PageNo < pagesHeld) {
        return;
    }
    const std::string where = FPageFileManager->ArcFile()->EndWords() +
        ", before pages the archive holds in use (its pages end at page " + std::to_string(pagesHeld - 1) + "; page " +
        std::to_string(PageNo) + " is in use)";
    // Without its maps a reader cannot go on either.
    if (!FPageFileManager->ReadOnly() || !MapsRead) {
        throw EArchiveCutShort(where);
    }
    FCutShort = where;
}

void OpenedArchive::InternalCreate()
{
    FCutShort.clear();
    // The order of the two checks matters: where the maps lie follows from the header alone, so it
    // is tested before they are read; the last page in use is known only from the maps.
    CheckChainReaches(TFreeSpaceManager::LastMapPage(FPageFileManager->Header()), false);
    FFreeSpaceManager = std::make_unique<TFreeSpaceManager>(FPageFileManager.get());
    CheckChainReaches(FFreeSpaceManager->LastPageInUse(), true);
    try {
        FDIRManager = std::make_unique<TDIRManager>(FPageFileManager.get(), FFreeSpaceManager.get());
    } catch (const Exception &e) {
        if (FCutShort.empty()) {
            throw;
        }
        throw EArchiveCutShort(FCutShort + "; " + e.what());
    }
    FUserFilePageMapManager =
        std::make_unique<TUserFilePageMapManager>(FPageFileManager.get(), FFreeSpaceManager.get());
    FFileHandles = std::make_unique<TSortedPtrArray<TUserFileHandle>>(0, 10, 100);
    FReadOnly = FPageFileManager->ReadOnly();
    FExclusive = FPageFileManager->Exclusive();
    // IsPasswordValid accepts any password for an archive without encryption; dropping it here
    // keeps Password() from reporting one that does not apply.
    if (!GetEncrypted()) {
        FPassword.clear();
    }
}

// Users go before what they use: the handle records while their table exists, then the managers.
// Until InternalCreate runs again, AddHandle and HandleOf have no table to work on.
void OpenedArchive::ReleaseManagers()
{
    CloseAllFiles();
    FUserFilePageMapManager.reset();
    FDIRManager.reset();
    FFreeSpaceManager.reset();
    FPageFileManager.reset();
    FFileHandles.reset();
}

namespace {

// Opens the image in Stream on its own, in memory, and checks it whole: what the archive would hold
// after loading it. Raises when that image does not open with Password or is damaged.
void ProveArchiveImage(TStream &Stream, const std::u16string &FileName, const std::u16string &Password)
{
    TPageFileManager probe(FileName, kArcModeCreate, Password, {}, {}, true, 4096, 8, -1);
    probe.LoadFromStream(Stream);
    // Two separate tests: first whether the password gave a key at all, then whether a page
    // confirmed that key.
    if (probe.Header().EncMethod != 0 && !probe.Ciphers().HasKey()) {
        throw Exception("TArchiveFileSystem.LoadFromStream - the archive password does not open the stream's archive.");
    }
    if (probe.Header().EncMethod != 0 && !probe.Ciphers().KeyConfirmed()) {
        throw Exception("TArchiveFileSystem.LoadFromStream - the archive password cannot be confirmed on the stream's "
                        "archive (no enciphered directory page reads back to check it).");
    }
    try {
        CheckArchiveImage(probe);
    } catch (const Exception &e) {
        throw Exception(std::string("TArchiveFileSystem.LoadFromStream - the stream's archive is damaged: ") +
                        e.what());
    }
}

} // namespace

void OpenedArchive::InternalReopen(TStream &Stream)
{
    // A damaged stream must leave the archive as it was: the image is proved before anything is replaced.
    ProveArchiveImage(Stream, FFileName, FPassword);
    if (!FInMemory && FOpenMode == kArcModeCreate) {
        // Reopening with the create mode would start a new archive over the image just put in
        // place. 18 still counts as writing: 18 & 3 is 2.
        FOpenMode = 18;
    }
    if (!FInMemory) {
        // The new file's lock comes back before the old managers let go, and replaces the old lock
        // only after they have, so the archive is not left unlocked in between.
        ArchiveWriterLock next = PutImageInPlace(*FPageFileManager->ArcFile(), FFileName, Stream);
        ReleaseManagers();
        FWriterLock = std::move(next);
        // The archive now stands under its own name, so Close must not try to finish a creation
        // beside it.
        FCreateOver = false;
        FPageFileManager = std::make_unique<TPageFileManager>(FFileName, FOpenMode, FPassword, std::u16string{},
                                                              std::u16string{}, false, 4096, 8, -1);
        InternalCreate();
        return;
    }
    CloseAllFiles();
    FUserFilePageMapManager.reset();
    FDIRManager.reset();
    FFreeSpaceManager.reset();
    FPageFileManager->LoadFromStream(Stream);
    InternalCreate();
}

void OpenedArchive::TakeImage(TMemoryStream &Image, std::string &Key, bool ChangePassword,
                              const std::u16string &NewPassword)
{
    CloseAllFiles();
    FUserFilePageMapManager.reset();
    FDIRManager.reset();
    FFreeSpaceManager.reset();
    if (ChangePassword) {
        // Wiped before the assignment, which may move the string to a new buffer and leave the old
        // characters in freed memory. WipeBytes counts bytes, hence the factor: 8 characters are
        // 16 bytes.
        WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
        FPassword = NewPassword;
    }
    FPageFileManager->Ciphers().SetPassword(FPassword);
    FPageFileManager->LoadFromStream(Image);
    // Set once the image is loaded and before InternalCreate, whose managers read pages that are
    // under this key.
    FPageFileManager->Ciphers().SetArchiveKey(Key);
    WipeString(Key);
    WipeBytes(Image.Memory(), static_cast<size_t>(Image.GetSize()));
    InternalCreate();
}

void OpenedArchive::TakeRebuiltFile(ArchiveWriterLock Lock, bool ChangePassword, const std::u16string &NewPassword)
{
    FWriterLock = std::move(Lock);
    FCreateOver = false;
    if (ChangePassword) {
        WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
        FPassword = NewPassword;
    }
    // Opened for writing whatever FOpenMode says, and only after the lock for the file has been
    // moved in.
    FPageFileManager = std::make_unique<TPageFileManager>(FFileName, 2, FPassword, std::u16string{}, std::u16string{},
                                                          FInMemory, 4096, 8, -1);
    InternalCreate();
}

void OpenedArchive::Close()
{
    CloseAllFiles();
    if (FCreateOver) {
        FCreateOver = false;
        // A new archive that met a failed write, or a file that could not take its name, while it was made
        // is not whole: the old one stays.
        const bool keep = std::uncaught_exceptions() <= FExceptionsAtCreate && FPageFileManager->FailedWrites() == 0 &&
            !FCreateFailed;
        FinishCreationBeside(*FPageFileManager->ArcFile(), FFileName, keep);
    }
    if (FPageFileManager) {
        // Held pages are written first, so the flush covers them. Swallowing a failure lets the
        // resets and the password wipe below still run.
        try {
            if (FDIRManager) {
                FDIRManager->WriteHeldPages();
            }
            FPageFileManager->FlushFileBuffers();
        } catch (const std::exception &) {
            // a flush that fails at close has nobody left to tell
        }
    }
    FUserFilePageMapManager.reset();
    FDIRManager.reset();
    FFreeSpaceManager.reset();
    FPageFileManager.reset();
    FFileHandles.reset();
    WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t));
}

void OpenedArchive::CloseAllFiles()
{
    if (!FFileHandles) {
        return;
    }
    // The records are deleted here, which wipes their keys; no pending file is given its target
    // name on this path. SetSize(0) then leaves no dangling pointers, and a repeated call finds
    // nothing.
    for (int32_t i = 0; i < FFileHandles->ItemCount; ++i) {
        delete FFileHandles->ValueItems[static_cast<size_t>(i)];
    }
    FFileHandles->SetSize(0);
}

int32_t OpenedArchive::AddHandle(std::unique_ptr<TUserFileHandle> Record)
{
    const int32_t handle = FFileHandles->GetNextKeyValue();
    FFileHandles->Insert(handle, Record.release());
    return handle;
}

std::unique_ptr<TUserFileHandle> OpenedArchive::TakeHandle(int32_t Handle)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h != nullptr) {
        FFileHandles->Delete(Handle);
    }
    return std::unique_ptr<TUserFileHandle>(h);
}

std::vector<int32_t> OpenedArchive::OpenHandles() const
{
    std::vector<int32_t> handles;
    if (FFileHandles) {
        handles.assign(FFileHandles->KeyItems.begin(), FFileHandles->KeyItems.begin() + FFileHandles->ItemCount);
    }
    return handles;
}

TArcCompressionLevel OpenedArchive::GetCompressionLevel() const
{
    return static_cast<TArcCompressionLevel>(FPageFileManager->Header().CompressionLevel);
}

void OpenedArchive::SetCompressionLevel(TArcCompressionLevel Value)
{
    FPageFileManager->Header().CompressionLevel = Value;
    FPageFileManager->SaveSFHeader();
}

bool OpenedArchive::GetEncrypted() const { return FPageFileManager->Header().EncMethod != 0; }

void OpenedArchive::SetInMemory(bool Value)
{
    // An archive made in memory reaches the disk only now: it holds the name it goes to first.
    if (!Value && FInMemory && !FReadOnly && !FWriterLock.Held() && HostFileExists(FFileName)) {
        FWriterLock.Acquire(FFileName, false, "TArchiveFileSystem.SetInMemory");
    }
    // FInMemory changes only once the move has succeeded; if it throws, the flag keeps its old
    // value.
    FPageFileManager->SetInMemory(Value);
    FInMemory = Value;
    if (!Value && !FReadOnly) {
        // The archive's name now opens the files the content went to, whose lock the chain took first.
        if (ArchiveWriterLock moved = FPageFileManager->ArcFile()->HandOverWriterLock(); moved.Held()) {
            FWriterLock = std::move(moved);
        }
    }
}

void OpenedArchive::DoOnDiskFull() {}

void OpenedArchive::DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile)
{
    // The prompt edits a copy, so a cancelled one leaves NewPassword as it was. When no prompt can
    // be asked, answered comes back false too, and the file is skipped.
    std::u16string value = NewPassword;
    bool answered = false;
    AskArcPassword(u"Password for \"" + FileName + u"\"", u"Enter password: ", value, answered);
    if (answered) {
        NewPassword = value;
    }
    WipeBytes(value.data(), value.size() * sizeof(char16_t));
    SkipFile = !answered;
}
