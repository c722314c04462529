// The archive object's opening and closing around its handle functions, and the dates of files open
// through a handle.
#include "archive/filesystem/archive_files.h"

#include "archive/host/host_time.h"

#include <exception>

ArchiveFiles::ArchiveFiles(const std::u16string &FileName, uint16_t Mode, bool InMemoryMode,
                           const std::u16string &Password, const std::u16string &Question, const std::u16string &Answer,
                           TArcCompressionLevel DefaultCompressionLevel, int32_t PageSize, int32_t ExtentPageCount,
                           int64_t PartFileSize)
{
    Open(FileName, Mode, InMemoryMode, Password, Question, Answer, DefaultCompressionLevel, PageSize, ExtentPageCount,
         PartFileSize);
    // Runs after Open because it walks the loaded directory, and is skipped for a read-only
    // archive because it deletes files and gives back pages, which are writes.
    if (!ReadOnly()) {
        ClearPendingFiles();
    }
}

ArchiveFiles::ArchiveFiles(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                           const std::u16string &Question, const std::u16string &Answer,
                           TArcCompressionLevel DefaultCompressionLevel)
    : ArchiveFiles(FileName, Mode, false, Password, Question, Answer, DefaultCompressionLevel, 4096, 8, -1)
{}

ArchiveFiles::~ArchiveFiles()
{
    // Comes before Close because dropping files still needs the open archive. An exception leaving
    // a destructor would end the process, so a failure is swallowed here and Close still runs.
    try {
        DropPendingCreates();
    } catch (const std::exception &) {
        // what is left is removed when the archive is next opened for writing
    }
    Close();
}

int32_t ArchiveFiles::FileGetDate(int32_t Handle)
{
    const TUserFileHandle *h = HandleOf(Handle);
    return h == nullptr ? -1 : ItemAge(h->FileID);
}

int32_t ArchiveFiles::FileSetDate(int32_t Handle, int32_t Age)
{
    const TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return -1;
    }
    // Unsigned, so that the shift brings in zeros even when the date sets the top bit. The date is
    // the high half and the time the low: 0x5A2163C0 gives 0x5A21 and 0x63C0, 1 January 2025 at
    // 12:30.
    const auto age = static_cast<uint32_t>(Age);
    uint64_t local = 0;
    uint64_t utc = 0;
    if (!HostDosDateTimeToFileTime(static_cast<uint16_t>(age >> 16), static_cast<uint16_t>(age & 0xFFFF), local) ||
        !HostLocalFileTimeToFileTime(local, utc)) {
        return -1;
    }
    // Read only once both conversions have succeeded, so a refused date leaves the element
    // untouched. It is written back whole with one field changed.
    TDirectoryElement e;
    DMHandle()->ReadItem(h->FileID, e);
    e.LastModifiedTime = utc;
    DMHandle()->WriteItem(h->FileID, e);
    return 0;
}
