#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/codecs/compression_levels.h"
#include "archive/directory/directory_manager.h"
#include "archive/directory/directory_table.h"
#include "archive/host/writer_lock.h"
#include "archive/pages/arc_result_codes.h"
#include "archive/pages/engine_arrays.h"
#include "archive/pages/file_page_maps.h"
#include "archive/pages/free_space_manager.h"
#include "archive/pages/page_file_manager.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One open handle of a stored file.
struct TUserFileHandle {
    int32_t FileID = -1;
    int64_t Position = 0;
    uint32_t Mode = 0;
    std::string Key; // the file's own key when it has a password; wiped on release
    // A file opened for creation is written under a pending name; it takes Target's place when the
    // handle is closed, unless a write through the handle failed (Failed). One made in place (InPlace,
    // in an archive that holds its writes) already bears Target; a failed one is removed all the same.
    std::u16string Target;
    bool Failed = false;
    bool InPlace = false;
    ~TUserFileHandle();
};

// An archive whose part chain ends before pages its maps hold in use (a part's link to the next lost, a
// part missing or cut short): a writer would take the archive for what the chain reaches and write over
// what the rest of it holds. A writer is refused with it; a reader opens and says so (CutShort). Where()
// says where the chain ends, for the tools' own messages.
class EArchiveCutShort : public Exception
{
public:
    explicit EArchiveCutShort(const std::string &Where)
        : Exception("TArchiveFileSystem.Create - the archive is cut short: " + Where), FWhere(Where)
    {}
    const std::string &Where() const { return FWhere; }

private:
    std::string FWhere;
};

// One open archive: a single host file, a chain of part files or an archive behind an executable stub,
// with the managers of its pages, free space, directory and file maps, the handles open on it (which go
// whenever the managers are made anew), and its writer or reader lock. Its opening, reopening over
// another image and closing; the names and folders (ArchiveNames) and the handle functions (ArchiveFiles)
// work on it. Not safe for concurrent use: callers serialise (the program holds its archive lock around
// every call). An archive opened for writing holds its file's writer lock (writer_lock.h) for its whole
// life, so one writer at a time works on it; a second one is refused with EArchiveInUse.
class OpenedArchive
{
public:
    OpenedArchive(const OpenedArchive &) = delete;
    OpenedArchive &operator=(const OpenedArchive &) = delete;

    TArcCompressionLevel GetCompressionLevel() const;
    void SetCompressionLevel(TArcCompressionLevel Value);
    bool GetEncrypted() const;
    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool Value);
    const std::u16string &Password() const { return FPassword; }
    const std::u16string &FileName() const { return FFileName; }
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }
    int32_t LastError() const { return FLastError; }
    // Empty when the archive's chain reaches every page its maps hold in use; otherwise where it ends
    // (see EArchiveCutShort), for a reader to say: what lies past that end does not read.
    const std::string &CutShort() const { return FCutShort; }

    // The managers, for callers that work below the handle functions (and for tests).
    TPageFileManager *PFMHandle() const { return FPageFileManager.get(); }
    TFreeSpaceManager *FSMHandle() const { return FFreeSpaceManager.get(); }
    TDIRManager *DMHandle() const { return FDIRManager.get(); }
    TUserFilePageMapManager *UFMHandle() const { return FUserFilePageMapManager.get(); }

    // Asked for the password of a file that the given one does not open, and told of a write that found
    // the disk full; the archive object turns both into its events. Here the password prompt of
    // password_prompt.h answers, and a full disk has nobody to tell.
    virtual void DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile);
    virtual void DoOnDiskFull();

protected:
    // Nothing is open until Open; the archive object (ArchiveFiles) opens in its constructor and calls Close
    // in its destructor, once its unfinished files are dropped. One whose constructor fails is not closed:
    // what it made is left to its members' own ends.
    OpenedArchive() = default;
    virtual ~OpenedArchive() = default;

    // Opens (or creates, for kArcModeCreate) the archive at FileName; in memory, a creation over an existing
    // file opens it for writing instead. Raises when the password does not open it or it cannot be opened.
    // The pending files of replacements an earlier run did not finish are for the caller to clear.
    void Open(const std::u16string &FileName, uint16_t Mode, bool InMemoryMode, const std::u16string &Password,
              const std::u16string &Question, const std::u16string &Answer, TArcCompressionLevel Level,
              int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize);
    // Closes every handle; an archive created over an existing one takes its name when it is whole; the
    // pages held are written and the file flushed.
    void Close();

    // For the operations on the archive as a whole, which rebuild it elsewhere and put the result in its
    // place, and read stored pages as they are.
    void SetLastError(int32_t Code) { FLastError = Code; }
    TUserFileHandle *HandleOf(int32_t Handle) const { return FFileHandles->Find(Handle); }
    void InternalReopen(TStream &Stream);
    // Closes every handle and frees the managers, before they are made anew.
    void ReleaseManagers();
    // The right to write this archive's file, for the archive that takes the file's place.
    ArchiveWriterLock HandOverWriterLock() { return std::move(FWriterLock); }
    // The content held in memory becomes Image, an archive whose pages are under Key, with NewPassword when
    // ChangePassword; Image and Key are wiped.
    void TakeImage(TMemoryStream &Image, std::string &Key, bool ChangePassword, const std::u16string &NewPassword);
    // A rebuilt file has taken this archive's name, its managers released: it is opened anew under Lock,
    // with NewPassword when ChangePassword.
    void TakeRebuiltFile(ArchiveWriterLock Lock, bool ChangePassword, const std::u16string &NewPassword);

    // The table of open handles, for the handle functions: a record put in gets the next handle number, and
    // one taken out is the caller's.
    int32_t AddHandle(std::unique_ptr<TUserFileHandle> Record);
    std::unique_ptr<TUserFileHandle> TakeHandle(int32_t Handle);
    // The numbers of the open handles (none while the managers are released).
    std::vector<int32_t> OpenHandles() const;
    // A file opened for creation could not take its name: an archive created over an existing one is then
    // not whole, and the old one stays.
    void NoteFileNotMade() { FCreateFailed = true; }

private:
    void InternalCreate();
    // Whether the archive's chain holds page PageNo, which is in use: when it does not, a writer is refused
    // with EArchiveCutShort, and so is a reader before the maps are read (MapsRead false: they are what
    // lies beyond); a reader that has them keeps the words in FCutShort.
    void CheckChainReaches(int64_t PageNo, bool MapsRead);
    void CloseAllFiles();
    // The right to write the file at FFileName (an archive opened for reading holds none); declared
    // first, so it is released after everything else at destruction.
    ArchiveWriterLock FWriterLock;
    // A reader's share of it, held while the pages on the disk are followed (an archive read into memory
    // lets it go once the copy is taken).
    ArchiveReaderLock FReaderLock;
    std::unique_ptr<TPageFileManager> FPageFileManager;
    std::unique_ptr<TDIRManager> FDIRManager;
    std::unique_ptr<TFreeSpaceManager> FFreeSpaceManager;
    std::unique_ptr<TUserFilePageMapManager> FUserFilePageMapManager;
    std::unique_ptr<TSortedPtrArray<TUserFileHandle>> FFileHandles;
    bool FReadOnly = false;
    bool FExclusive = false;
    std::u16string FPassword;
    std::u16string FFileName;
    bool FInMemory = false;
    uint16_t FOpenMode = 0;
    int32_t FLastError = kArcOk;
    std::string FCutShort;
    // An archive created over an existing one is made under a side name and takes the name when the
    // object ends normally (not on the way out of an exception that began after it was made): the old
    // archive stays until the new one is whole.
    bool FCreateOver = false;
    bool FCreateFailed = false;  // a file opened for creation could not take its name
    int FExceptionsAtCreate = 0; // std::uncaught_exceptions() when the archive was made
};

// Opens the archive once on disk to prove a password: true for an archive without password or when the
// password opens its password header. A wrong password of an encrypted archive raises the page layer's
// message.
bool IsPasswordValid(const std::u16string &FileName, const std::u16string &Password);
