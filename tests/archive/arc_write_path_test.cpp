// Writing stored files: whole pages go out sealed together in runs, the rest one by one. Every stored
// page must hold exactly what sealing that page alone gives: its header, its plain bytes (zeros past the
// end of the file) enciphered from the start of the page, and the checksum of the stored bytes. The file
// grows only by the pages handed out.

#include "archive/cipher/arc_rijndael.h"
#include "archive/directory/directory_manager.h"
#include "archive/pages/file_page_maps.h"
#include "archive/pages/page_file_manager.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

struct Piece {
    const char *name;
    int32_t pageSize;
    std::u16string password;   // the archive's (empty: pages are stored plain)
    std::vector<int32_t> cuts; // the file is written in pieces of these sizes, in turn, until it is whole
    size_t size;
    bool besideAnother; // a second file grows a page at a time between the pieces, so pages lie apart
};

// The data pages of a stored file as the archive holds them, header first.
std::vector<std::vector<uint8_t>> StoredPages(TArchiveFileSystem &arc, const std::u16string &path)
{
    TDirectoryElement e;
    arc.DMHandle()->ReadItem(arc.DMHandle()->FindByName(path), e);
    TIntegerArray *mapPages = nullptr;
    TIntegerArray *dataPages = nullptr;
    arc.UFMHandle()->GetMaps(e, mapPages, dataPages);
    TPageFileManager &pfm = *arc.PFMHandle();
    std::vector<std::vector<uint8_t>> pages;
    for (int32_t i = 0; i < dataPages->ItemCount; ++i) {
        std::vector<uint8_t> raw(static_cast<size_t>(pfm.Header().PageSize));
        EXPECT_TRUE(pfm.ReadRawPages((*dataPages)[i], 1, raw.data()));
        pages.push_back(std::move(raw));
    }
    return pages;
}

TEST(ArcWritePath, StoredPagesAreThoseOfSealingEachPageAlone)
{
    const Piece cases[] = {
        {"whole_pages_at_once", 4096, u"pw", {4064 * 40}, 4064 * 40, false},
        {"more_than_a_run", 4096, u"pw", {4064 * 300 + 5}, 4064 * 300 + 5, false},
        {"pieces_across_pages", 4096, u"pw", {1048576}, 3 * 1048576 + 17, false},
        {"starts_and_ends_mid_page", 4096, u"pw", {100, 4064 * 3, 7, 4064 * 5 + 3000}, 4064 * 30 + 11, false},
        {"pages_lying_apart", 4096, u"pw", {4064 * 2 + 9}, 4064 * 20, true},
        {"odd_page_size_tail", 1000, u"pw", {968 * 17 + 5, 968}, 968 * 60 + 1, false},
        {"large_pages_one_per_run", 1 << 20, u"pw", {(1 << 20) - 32, 5}, 3 * ((1 << 20) - 32) + 1, false},
        {"plain_pages", 4096, u"", {4064 * 7 + 1}, 4064 * 50, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::vector<char> content = Pattern(c.size, 7);
        auto arc = NewArchive(dir, "w.arc", c.password, c.pageSize, 1);
        const int32_t h = arc->FileOpen(u"\\f.bin", kArcModeCreate);
        ASSERT_GE(h, 0);
        const int32_t other = c.besideAnother ? arc->FileOpen(u"\\other.bin", kArcModeCreate) : -1;
        const std::vector<char> filler = Pattern(static_cast<size_t>(c.pageSize - 32), 8);
        size_t at = 0;
        for (size_t k = 0; at < content.size(); ++k) {
            const size_t n = std::min(content.size() - at, static_cast<size_t>(c.cuts[k % c.cuts.size()]));
            ASSERT_EQ(arc->FileWrite(h, content.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
            at += n;
            if (other >= 0) {
                ASSERT_EQ(arc->FileWrite(other, filler.data(), static_cast<int32_t>(filler.size())),
                          static_cast<int32_t>(filler.size()));
            }
        }
        if (other >= 0) {
            arc->FileClose(other);
        }
        arc->FileClose(h);

        TPageFileManager &pfm = *arc->PFMHandle();
        const int32_t D = pfm.PageDataSize();
        const auto cipher = pfm.Ciphers().CipherFor({});
        ASSERT_EQ(cipher != nullptr, !c.password.empty());
        const auto pages = StoredPages(*arc, u"\\f.bin");
        ASSERT_EQ(pages.size(), (content.size() + static_cast<size_t>(D) - 1) / static_cast<size_t>(D));
        for (size_t p = 0; p < pages.size(); ++p) {
            std::vector<uint8_t> expected(static_cast<size_t>(D), 0);
            const size_t from = p * static_cast<size_t>(D);
            const size_t n = std::min(static_cast<size_t>(D), content.size() - from);
            std::memcpy(expected.data(), content.data() + from, n);
            if (cipher) {
                cipher->EncodeRestarted(expected.data(), expected.data(), D);
            }
            TPageHeader header{};
            header.NextPageNo = -1;
            header.PageType = ptFileData;
            header.EncType = cipher ? 1 : 0;
            header.CRC = CountCRC(expected.data(), D, 0);
            ASSERT_EQ(0, std::memcmp(pages[p].data(), &header, kPageHeaderSize)) << "header of page " << p;
            ASSERT_EQ(0, std::memcmp(pages[p].data() + kPageHeaderSize, expected.data(), static_cast<size_t>(D)))
                << "data of page " << p;
        }
        EXPECT_EQ(GetFile(*arc, u"\\f.bin"), content);
    }
}

// A file deleted from the end of the archive gives its room back to the disk, and the next files take
// only what they need: the freed tail is not claimed again by the page count that still counts it.
TEST(ArcWritePath, ADeletedTailStaysWithTheDisk)
{
    struct Case {
        const char *name;
        std::u16string password;
        int32_t pageSize;
        size_t big; // within the first map range (32,512 pages of 4096 bytes, 7,744 of 1000)
    };
    const Case kCases[] = {
        {"plain", u"", 4096, 8u << 20}, {"encrypted", u"pw", 4096, 8u << 20}, {"small_pages", u"pw", 1000, 3u << 20}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        {
            auto arc = NewArchive(dir, "a.arc", c.password, c.pageSize);
            PutFile(*arc, u"\\small.bin", Pattern(3000, 1));
            PutFile(*arc, u"\\big.bin", Pattern(c.big, 2));
        }
        const auto sizeOf = [&] {
            struct stat st {};
            ::stat(dir.Native("a.arc").c_str(), &st);
            return static_cast<int64_t>(st.st_size);
        };
        ASSERT_GT(sizeOf(), static_cast<int64_t>(c.big));
        {
            auto arc = OpenArchive(dir, "a.arc", c.password);
            ASSERT_TRUE(arc->DeleteFile(u"\\big.bin"));
        }
        const int64_t cut = sizeOf();
        EXPECT_LT(cut, 256 * c.pageSize);
        {
            auto arc = OpenArchive(dir, "a.arc", c.password);
            PutFile(*arc, u"\\tiny.txt", {'a', 'b', 'c'});
            PutFile(*arc, u"\\more.bin", Pattern(20000, 3));
        }
        EXPECT_LE(sizeOf(), cut + 64 * c.pageSize) << "the tail given back was taken again";
        auto arc = OpenArchive(dir, "a.arc", c.password, 0);
        EXPECT_EQ(GetFile(*arc, u"\\tiny.txt"), (std::vector<char>{'a', 'b', 'c'}));
        EXPECT_EQ(GetFile(*arc, u"\\more.bin"), Pattern(20000, 3));
        EXPECT_EQ(GetFile(*arc, u"\\small.bin"), Pattern(3000, 1));
    }
}

} // namespace
