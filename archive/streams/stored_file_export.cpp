#include "archive/streams/stored_file_export.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/filesystem/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/pages/engine_trace.h"
#include "archive/pages/page_file_manager.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/streams/block_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Content that may be in the block format: the usual road decides (it sees the whole chain of blocks).
bool LooksBlocked(const uint8_t *content, int64_t size)
{
    if (size < kArcStreamHeaderSize) {
        return false;
    }
    TArcFileStreamHeader header;
    std::memcpy(&header, content, sizeof header);
    return IsWrittenBlockHeader(header);
}

} // namespace

void TArchiveFileSystem::ExportToStream(const std::u16string &SourcePath, TStream &Stream)
{
    const std::string path = WideToAnsi(SourcePath);
    ArcTrace("ExportToStream START SourcePath=[" + path + "]");
    std::unique_ptr<TArcFileStream> file;
    try {
        file = std::make_unique<TArcFileStream>(this, SourcePath, 0, FPassword, std::u16string{}, std::u16string{},
                                                arcNone);
        ArcTrace("ExportToStream AFTER Create SourcePath=[" + path + "]");
        file->SaveToStream(Stream);
        if (ArcTracing()) {
            ArcTrace("ExportToStream AFTER SaveToStream SourcePath=[" + path +
                     "] StreamSize=" + std::to_string(Stream.GetSize()));
        }
        Stream.SetPosition(0);
        ArcTrace("ExportToStream OK SourcePath=[" + path + "]");
    } catch (const std::exception &e) {
        ArcTrace("ExportToStream EXCEPTION SourcePath=[" + path + "] Message=[" + e.what() + "]");
        throw;
    }
}

bool TArchiveFileSystem::CopyStoredFile(const std::u16string &FileName, StoredFileCopy &Copy)
{
    // With tracing on, the usual road writes its lines; a file that cannot be opened raises there.
    if (ArcTracing()) {
        return false;
    }
    const int32_t handle = FileOpen(FileName, 0, FPassword, {}, {});
    if (handle < 0) {
        return false;
    }
    bool copied = false;
    try {
        const TUserFileHandle *h = HandleOf(handle);
        TDirectoryElement e;
        FDM->ReadItem(h->FileID, e);
        const int32_t P = FPFM->Header().PageSize;
        TIntegerArray pages(0, 10, 1000);
        if (e.FileSize == 0 || FUFM->GetPages(e, 0, e.FileSize, false, pages)) {
            Copy.PageCount = pages.ItemCount;
            Copy.PageSize = P;
            Copy.FileSize = e.FileSize;
            Copy.Cipher = FPFM->CipherFor(FileKey(e, *h));
            const size_t need = static_cast<size_t>(pages.ItemCount) * static_cast<size_t>(P);
            if (!Copy.Pages || Copy.Capacity < need) {
                Copy.Pages = std::make_unique_for_overwrite<uint8_t[]>(need);
                Copy.Capacity = need;
            }
            copied = static_cast<int64_t>(pages.ItemCount) * FPFM->PageDataSize() >= e.FileSize;
            for (int32_t i = 0; i < pages.ItemCount && copied; ++i) {
                uint8_t *to = Copy.Pages.get() + static_cast<size_t>(i) * static_cast<size_t>(P);
                const uint8_t *stored = FPFM->ViewRawPages(pages[i], 1);
                if (stored != nullptr) {
                    std::memcpy(to, stored, static_cast<size_t>(P));
                } else {
                    copied = FPFM->ReadRawPages(pages[i], 1, to);
                }
            }
        }
    } catch (const std::exception &) {
        copied = false;
    }
    FileClose(handle);
    if (!copied) {
        Copy = StoredFileCopy{};
    }
    return copied;
}

bool DecodeStoredFile(const StoredFileCopy &Copy, TStream &Stream)
{
    const int32_t D = Copy.PageSize - kPageHeaderSize;
    Stream.ExpectWrite(Copy.FileSize);
    // Pieces of a few pages: small enough to stay in the cache on their way into the stream.
    constexpr int32_t kPiecePages = 16;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(Copy.FileSize, int64_t{kPiecePages} * D)));
    int64_t done = 0;
    bool ok = true;
    for (int32_t first = 0; first < Copy.PageCount && done < Copy.FileSize && ok; first += kPiecePages) {
        int64_t filled = 0;
        for (int32_t i = first; i < std::min(first + kPiecePages, Copy.PageCount) && done + filled < Copy.FileSize;
             ++i) {
            const auto need = static_cast<int32_t>(std::min<int64_t>(D, Copy.FileSize - done - filled));
            const uint8_t *stored = Copy.Pages.get() + static_cast<size_t>(i) * static_cast<size_t>(Copy.PageSize);
            // The last page may be wanted only in part: its whole data goes into a page of its own.
            if (need < D) {
                std::vector<uint8_t> last(static_cast<size_t>(D));
                ok = DecodeStoredPage(stored, D, Copy.Cipher.get(), last.data(), need) == 0;
                std::memcpy(piece.data() + filled, last.data(), static_cast<size_t>(need));
                WipeBytes(last.data(), last.size());
            } else {
                ok = DecodeStoredPage(stored, D, Copy.Cipher.get(), piece.data() + filled, D) == 0;
            }
            if (!ok) {
                break;
            }
            filled += need;
        }
        if (ok && first == 0 && LooksBlocked(piece.data(), std::min<int64_t>(filled, Copy.FileSize))) {
            ok = false;
        }
        if (ok) {
            Stream.WriteBuffer(piece.data(), filled);
            done += filled;
        }
    }
    WipeBytes(piece.data(), piece.size());
    if (!ok) {
        return false;
    }
    Stream.SetPosition(0);
    return true;
}
