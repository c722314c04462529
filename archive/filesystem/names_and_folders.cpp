// The archive object's functions on stored names: existence, attributes, dates and password headers of
// files, and deleting, renaming, searching and making folders.
#include "archive/filesystem/archive_files.h"

#include "archive/directory/name_compare.h"
#include "archive/filesystem/stored_file_swap.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"
#include "archive/pages/directory_element.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cerrno>

// Gives a key under which names that count as equal can be matched byte by byte. The name is cut
// to its stored length first, so two names that differ only beyond that cut share one key.
std::string StoredNameKey(std::string_view Name)
{
    const std::string stored(Name.substr(0, StoredNameLength(Name)));
    std::string key;
    if (TextEqualityKey(stored.c_str(), key)) {
        return key;
    }
    // Tables without an order of their own fold ASCII letters only, as the comparison does then.
    key = stored;
    // Whatever the failed call left in key is gone by now. "Read.TXT" becomes "read.txt", and
    // bytes outside A to Z keep their value.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
    return key;
}

// Only the index decides and IsFolder is not looked at, so a folder that FindByName returns counts
// as existing too.
bool ArchiveFiles::FileExists(const std::u16string &FileName)
{
    // Asked once, so the lines of one call are traced together or not at all.
    const bool tracing = ArcTracing();
    if (tracing) {
        ArcTrace("TArchiveFileSystem.FileExists START FileName=[" + Utf16ToUtf8(FileName) + "]");
    }
    const int32_t found = FDIRManager->FindByName(FileName);
    if (tracing) {
        ArcTrace("TArchiveFileSystem.FileExists FindResult=" + std::to_string(found));
        ArcTrace(std::string("TArchiveFileSystem.FileExists Result=") + (found >= 0 ? "True" : "False"));
    }
    return found >= 0;
}

// Gives the path as the directory holds it, which may be written differently from FileName. An
// empty result means that there is no such element.
std::u16string ArchiveFiles::StoredPathOf(const std::u16string &FileName) const
{
    const int32_t itemNo = FDIRManager->FindByName(FileName);
    return itemNo >= 0 ? FDIRManager->GetFullFilePath(itemNo) : std::u16string{};
}

int64_t ArchiveFiles::FileSizeOf(const std::u16string &FileName)
{
    const int32_t itemNo = FDIRManager->FindByName(FileName);
    if (itemNo < 0) {
        // Not 0, which is the size of an empty file.
        return -1;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(itemNo, e);
    return e.FileSize;
}

uint32_t ArchiveFiles::FileGetAttr(const std::u16string &FileName)
{
    const int32_t itemNo = FDIRManager->FindByName(FileName);
    if (itemNo < 0) {
        // An element without attributes gives 0 as well, so this result alone does not prove that
        // the name is missing.
        return 0;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(itemNo, e);
    return e.Attributes;
}

// Reads the whole element and writes it back, so only the attributes change; the modification time
// stays as it was.
int32_t ArchiveFiles::FileSetAttr(const std::u16string &FileName, uint32_t Attr)
{
    const int32_t itemNo = FDIRManager->FindByName(FileName);
    if (itemNo < 0) {
        return -1;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(itemNo, e);
    e.Attributes = Attr;
    FDIRManager->WriteItem(itemNo, e);
    return 0;
}

namespace {
// Packs a stored time as local DOS date and time, date in the upper 16 bits: 0x5A21 and 0x6000
// give 0x5A216000. A date word of 0x8000 or more makes a valid result negative, so failure must be
// tested as -1 and not as below zero. DOS time counts in steps of two seconds, so odd seconds are
// lost.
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

// The result is -1 both for a name that is not found and for a time that DOS format cannot
// express.
int32_t ArchiveFiles::FileAge(const std::u16string &FileName)
{
    const int32_t itemNo = FDIRManager->FindByName(FileName);
    if (itemNo < 0) {
        return -1;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(itemNo, e);
    return DosAgeOf(e.LastModifiedTime);
}

// Reads the element anew, so it shows the time that the last FileWrite or FileSetSize on the file
// stored.
int32_t ArchiveFiles::FileGetDate(int32_t Handle)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return -1;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(h->FileID, e);
    return DosAgeOf(e.LastModifiedTime);
}

// The reverse of DosAgeOf: splits Age into its two words and turns local time back into the stored
// form. FileWrite and FileSetSize put in the current time, so a date meant to last is set after
// them.
int32_t ArchiveFiles::FileSetDate(int32_t Handle, int32_t Age)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return -1;
    }
    const auto age = static_cast<uint32_t>(Age);
    uint64_t local = 0;
    uint64_t utc = 0;
    // Both conversions come before the element is read, so an Age that is no valid date changes
    // nothing.
    if (!HostDosDateTimeToFileTime(static_cast<uint16_t>(age >> 16), static_cast<uint16_t>(age & 0xFFFF), local) ||
        !HostLocalFileTimeToFileTime(local, utc)) {
        return -1;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(h->FileID, e);
    e.LastModifiedTime = utc;
    FDIRManager->WriteItem(h->FileID, e);
    return 0;
}

bool ArchiveFiles::IsFileEncrypted(const std::u16string &FileName) { return FDIRManager->IsFileEncrypted(FileName); }

bool ArchiveFiles::GetPasswordHeader(const std::u16string &FileName, TPasswordHeader &Header)
{
    return FDIRManager->GetPasswordHeader(FileName, Header);
}

void ArchiveFiles::SetPasswordHeader(const std::u16string &FileName, const TPasswordHeader &Header)
{
    FDIRManager->SetPasswordHeader(FileName, Header);
}

bool ArchiveFiles::IsPasswordValid(const std::u16string &FileName, const std::u16string &Password)
{
    return FDIRManager->IsPasswordValid(FileName, Password);
}

std::u16string ArchiveFiles::GetControlQuestion(const std::u16string &FileName)
{
    return FDIRManager->GetControlQuestion(FileName);
}

bool ArchiveFiles::RestorePasswordByControlAnswer(const std::u16string &FileName, const std::u16string &Answer,
                                                  std::u16string &Password)
{
    return FDIRManager->RestorePasswordByControlAnswer(FileName, Answer, Password);
}

// ---- names and folders ----

bool ArchiveFiles::DeleteFile(const std::u16string &FileName)
{
    // An open file is refused: its handle keeps the element's number and would go on using pages
    // that are given back here.
    const int32_t itemNo = FDIRManager->FindByName(FileName);
    if (itemNo < 0 || FDIRManager->GetOpenFiles(itemNo) > 0) {
        return false;
    }
    TDirectoryElement e;
    FDIRManager->ReadItem(itemNo, e);
    // A folder goes with RemoveDir only: deleting its element here would leave its children behind.
    if (e.IsFolder != 0) {
        return false;
    }
    e.LastModifiedTime = CurrentArchiveTime();
    e.LastAccessTime = e.LastModifiedTime;
    // Only a file with a page map has room to give back and needs the careful order below.
    if (e.FirstMapPageNo != -1) {
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        FUserFilePageMapManager->GetMaps(e, mapPages, dataPages);
        // Takes all data pages off the map, counted from the end. They are only noted for release
        // here and become free in ReleasePending, once the emptied element is stored.
        FUserFilePageMapManager->DeletePagesFromEOF(e, dataPages->ItemCount);
        e.FileSize = 0;
        // The element goes before its pages: pages freed first would be named by a live element until it
        // is written, and handed out again under it. Until they are free it stays, empty, under a pending
        // name: a map write that fails (or a process that dies) then leaves a pending file, which the next
        // writer removes together with the pages that nothing names.
        const std::u16string pending = PendingStoredName(*this, FileName);
        // SetFileName gets the last component only. Without a separator find_last_of returns npos,
        // adding 1 wraps to 0, and the whole string is taken.
        SetFileName(pending.substr(pending.find_last_of(u"\\/") + 1), e);
        try {
            FDIRManager->WriteItem(itemNo, e);
        } catch (...) {
            // The stored element may still name these pages, so the noted release is dropped;
            // otherwise a later one would free pages of a living file.
            FUserFilePageMapManager->DropPending();
            throw;
        }
        try {
            FUserFilePageMapManager->ReleasePending();
            // Marked only after the release has succeeded; until then the pending element has to
            // stay visible for the next writer to find.
            e.IsDeleted = 1;
            FDIRManager->WriteItem(itemNo, e);
        } catch (const Exception &error) {
            // The system's reason last, where the engine's own message would name only the page.
            const int code = errno;
            // The file has already lost its name and content here, so this separate type tells the
            // caller that the deletion stands and only the room is outstanding. errno was saved
            // first, as building the message could change it.
            throw EDeletedWithDamage("TArchiveFileSystem.DeleteFile - deleted, but its room is given back only when "
                                     "the archive is next opened for writing: " +
                                     std::string(error.what()) + (code != 0 ? ": " + HostErrorMessage(code) : ""));
        }
        return true;
    }
    // Without pages nothing can be handed out too early, so one write is enough and no pending
    // name is needed.
    e.IsDeleted = 1;
    e.FileSize = 0;
    FDIRManager->WriteItem(itemNo, e);
    return true;
}

// A file may not be given a pending name, because the next writer would remove it as a leftover; a
// folder may. Other new names go straight to the directory manager.
bool ArchiveFiles::RenameFile(const std::u16string &OldName, const std::u16string &NewName)
{
    // Only files of a pending name are taken for leftovers: a folder may bear one.
    if (IsPendingStoredPath(NewName)) {
        // The type is known only from the element, so the old name is looked up first; a missing
        // one fails here already.
        const int32_t itemNo = FDIRManager->FindByName(OldName);
        if (itemNo < 0) {
            return false;
        }
        TDirectoryElement e;
        FDIRManager->ReadItem(itemNo, e);
        if (e.IsFolder == 0) {
            return false;
        }
    }
    return FDIRManager->RenameFile(OldName, NewName);
}

int32_t ArchiveFiles::FindFirst(const std::u16string &Path, uint32_t Attr, TSearchRec &F)
{
    return FDIRManager->FindFirst(Path, Attr, F);
}

int32_t ArchiveFiles::FindNext(TSearchRec &F) { return FDIRManager->FindNext(F); }

void ArchiveFiles::FindClose(TSearchRec &F) { FDIRManager->FindClose(F); }

std::u16string ArchiveFiles::GetCurrentDir() const { return FDIRManager->GetCurrentDir(); }

bool ArchiveFiles::SetCurrentDir(const std::u16string &Dir) { return FDIRManager->SetCurrentDir(Dir); }

// FLastError is taken over only on failure and keeps its earlier value on success, so it means
// something only after false.
bool ArchiveFiles::CreateDir(const std::u16string &Dir)
{
    const bool ok = FDIRManager->CreateDir(Dir);
    if (!ok) {
        FLastError = FDIRManager->LastError();
        if (FLastError == kArcDiskFull) {
            DoOnDiskFull();
        }
    }
    return ok;
}

// Failure is reported as in CreateDir: the code is copied first, and the disk full event is raised
// for kArcDiskFull alone.
bool ArchiveFiles::ForceDirectories(const std::u16string &Dir)
{
    const bool ok = FDIRManager->ForceDirectories(Dir);
    if (!ok) {
        FLastError = FDIRManager->LastError();
        if (FLastError == kArcDiskFull) {
            DoOnDiskFull();
        }
    }
    return ok;
}

bool ArchiveFiles::RemoveDir(const std::u16string &Dir) { return FDIRManager->RemoveDir(Dir); }

bool ArchiveFiles::DirectoryExists(const std::u16string &Name) { return FDIRManager->DirectoryExists(Name); }

int64_t ArchiveFiles::DiskSize() const { return FPageFileManager->FileSize(); }

// The result is a number of pages, not of bytes.
int64_t ArchiveFiles::DiskFree() const { return FFreeSpaceManager->GetFreePageCount(); }
