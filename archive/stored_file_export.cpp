// The exports of stored files into streams: the whole file through the file streams, or its stored pages
// as they are, for DecodeStoredFile to finish outside the lock.
#include "archive/archive_file_system.h"

#include "archive/host/host_codepage.h"
#include "archive/pages/engine_trace.h"
#include "archive/pages/page_file_manager.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/streams/stored_file_export.h"

#include <cstring>
#include <memory>
#include <vector>

// Sends the file's content through a file stream opened with the archive's current password. A
// failure is traced and raised again, and Stream may by then hold part of the content.
void TArchiveFileSystem::ExportToStream(const std::u16string &SourcePath, TStream &Stream)
{
    const std::string path = Utf16ToUtf8(SourcePath);
    ArcTrace("ExportToStream START SourcePath=[" + path + "]");
    std::unique_ptr<TArcFileStream> file;
    try {
        file = std::make_unique<TArcFileStream>(this, SourcePath, 0, Password(), std::u16string{}, std::u16string{},
                                                arcNone);
        ArcTrace("ExportToStream AFTER Create SourcePath=[" + path + "]");
        file->SaveToStream(Stream);
        // The test spares the size query and the string building when nobody is tracing.
        if (ArcTracing()) {
            ArcTrace("ExportToStream AFTER SaveToStream SourcePath=[" + path +
                     "] StreamSize=" + std::to_string(Stream.GetSize()));
        }
        // Writing left the position at the end; the caller gets the stream ready to be read from
        // its start.
        Stream.SetPosition(0);
        ArcTrace("ExportToStream OK SourcePath=[" + path + "]");
    } catch (const std::exception &e) {
        ArcTrace("ExportToStream EXCEPTION SourcePath=[" + path + "] Message=[" + e.what() + "]");
        throw;
    }
}

// A plain stored file's pages, in file order: what a copy and a view of it are made from.
struct StoredPageList {
    std::vector<int32_t> Pages;
    // The size of a whole page as stored, which is what gets copied. How much file data a page
    // carries is PageDataSize, used for the coverage check in ListStoredPages.
    int32_t PageSize = 0;
    int64_t FileSize = 0;
    std::shared_ptr<const TCipher_Rijndael> Cipher;
};

// Finds the pages and the cipher of a file without reading its data. False means only that this
// shortcut is not available, and List is then not to be used.
bool TArchiveFileSystem::ListStoredPages(const std::u16string &FileName, StoredPageList &List)
{
    // With tracing on, the usual road writes its lines; a file that cannot be opened raises there.
    if (ArcTracing()) {
        return false;
    }
    const int32_t handle = FileOpen(FileName, 0, Password(), {}, {});
    if (handle < 0) {
        return false;
    }
    bool listed = false;
    try {
        const TUserFileHandle *h = HandleOf(handle);
        TDirectoryElement e;
        DMHandle()->ReadItem(h->FileID, e);
        TIntegerArray pages(0, 10, 1000);
        // An empty file skips the lookup and is listed with no pages, which passes the coverage
        // check below as 0 >= 0.
        if (e.FileSize == 0 || UFMHandle()->GetPages(e, 0, e.FileSize, false, pages)) {
            // Only the first ItemCount entries are taken, as Items may be longer than the part in
            // use.
            List.Pages.assign(pages.Items.begin(), pages.Items.begin() + pages.ItemCount);
            List.PageSize = PFMHandle()->Header().PageSize;
            List.FileSize = e.FileSize;
            List.Cipher = PFMHandle()->Ciphers().CipherFor(FileKey(e, *h));
            // The pages must be able to hold the whole file: with 4000 data bytes a page, 10000
            // bytes need three pages, and a list of two is refused.
            listed = static_cast<int64_t>(pages.ItemCount) * PFMHandle()->PageDataSize() >= e.FileSize;
        }
    } catch (const std::exception &) {
        // Swallowed so that the handle is still closed below and the caller simply sees false.
        listed = false;
    }
    FileClose(handle);
    return listed;
}

// Copies the pages as stored, without deciphering them; the cipher goes along in Copy for whoever
// decodes them later.
bool TArchiveFileSystem::CopyStoredFile(const std::u16string &FileName, StoredFileCopy &Copy)
{
    StoredPageList list;
    bool copied = ListStoredPages(FileName, list);
    if (copied) {
        const auto P = static_cast<size_t>(list.PageSize);
        Copy.PageCount = static_cast<int32_t>(list.Pages.size());
        Copy.PageSize = list.PageSize;
        Copy.FileSize = list.FileSize;
        Copy.Cipher = std::move(list.Cipher);
        const size_t need = list.Pages.size() * P;
        // A Copy used for several files keeps its buffer and replaces it only when a file needs
        // more room. PageCount, not Capacity, tells how much of it is valid.
        if (!Copy.Pages || Copy.Capacity < need) {
            Copy.Pages = std::make_unique_for_overwrite<uint8_t[]>(need);
            Copy.Capacity = need;
        }
        for (size_t i = 0; i < list.Pages.size() && copied; ++i) {
            uint8_t *to = Copy.Pages.get() + i * P;
            // Pages that can be viewed in place are copied straight from there; a null view means
            // this page has to be read instead.
            const uint8_t *stored = PFMHandle()->ViewRawPages(list.Pages[i], 1);
            if (stored != nullptr) {
                std::memcpy(to, stored, P);
            } else {
                copied = PFMHandle()->ReadRawPages(list.Pages[i], 1, to);
            }
        }
    }
    if (!copied) {
        // A failure resets everything, the reusable buffer included, so no mix of old and new
        // pages is left behind.
        Copy = StoredFileCopy{};
    }
    return copied;
}

bool TArchiveFileSystem::ViewStoredFile(const std::u16string &FileName, StoredFileView &View)
{
    // Bytes held in memory move when the archive grows, and change when it is written.
    StoredPageList list;
    // The view holds pointers into the archive's own memory, so it is given only when that memory
    // is neither written nor grown, and it is valid no longer than the archive's pages are.
    if (!InMemory() || !ReadOnly() || !ListStoredPages(FileName, list)) {
        return false;
    }
    View.Pages.resize(list.Pages.size());
    for (size_t i = 0; i < list.Pages.size(); ++i) {
        View.Pages[i] = PFMHandle()->ViewRawPages(list.Pages[i], 1);
        if (View.Pages[i] == nullptr) {
            // One page without a view spoils the whole: the pointers gathered so far are dropped.
            View = StoredFileView{};
            return false;
        }
    }
    View.PageSize = list.PageSize;
    View.FileSize = list.FileSize;
    View.Cipher = std::move(list.Cipher);
    return true;
}
