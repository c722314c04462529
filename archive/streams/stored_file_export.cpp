#include "archive/streams/stored_file_export.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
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

namespace {

// Checks and deciphers PageCount pages, the i-th at PageAt(i), into Stream at its position.
template <class PageAt>
bool DecodeStoredPages(PageAt pageAt, int32_t PageCount, int32_t PageSize, int64_t FileSize,
                       const TCipher_Rijndael *Cipher, TStream &Stream)
{
    const int32_t D = PageSize - kPageHeaderSize;
    Stream.ExpectWrite(FileSize);
    // Pieces of a few pages: small enough to stay in the cache on their way into the stream.
    constexpr int32_t kPiecePages = 16;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(FileSize, int64_t{kPiecePages} * D)));
    int64_t done = 0;
    bool ok = true;
    for (int32_t first = 0; first < PageCount && done < FileSize && ok; first += kPiecePages) {
        int64_t filled = 0;
        for (int32_t i = first; i < std::min(first + kPiecePages, PageCount) && done + filled < FileSize; ++i) {
            const auto need = static_cast<int32_t>(std::min<int64_t>(D, FileSize - done - filled));
            const uint8_t *stored = pageAt(i);
            // The last page may be wanted only in part: its whole data goes into a page of its own.
            if (need < D) {
                std::vector<uint8_t> last(static_cast<size_t>(D));
                ok = DecodeStoredPage(stored, D, Cipher, last.data(), need) == 0;
                std::memcpy(piece.data() + filled, last.data(), static_cast<size_t>(need));
                WipeBytes(last.data(), last.size());
            } else {
                ok = DecodeStoredPage(stored, D, Cipher, piece.data() + filled, D) == 0;
            }
            if (!ok) {
                break;
            }
            filled += need;
        }
        if (ok && first == 0 && LooksBlocked(piece.data(), std::min<int64_t>(filled, FileSize))) {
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

} // namespace

bool DecodeStoredFile(const StoredFileCopy &Copy, TStream &Stream)
{
    const auto P = static_cast<size_t>(Copy.PageSize);
    return DecodeStoredPages([&](int32_t i) { return Copy.Pages.get() + static_cast<size_t>(i) * P; }, Copy.PageCount,
                             Copy.PageSize, Copy.FileSize, Copy.Cipher.get(), Stream);
}

bool DecodeStoredFile(const StoredFileView &View, TStream &Stream)
{
    return DecodeStoredPages([&](int32_t i) { return View.Pages[static_cast<size_t>(i)]; },
                             static_cast<int32_t>(View.Pages.size()), View.PageSize, View.FileSize, View.Cipher.get(),
                             Stream);
}
