// Writes held for a new archive built whole: the host file ends as if every write had gone straight to
// it, and an archive built that way reads back as one written change by change.
#include "archive/filesystem/archive_image_check.h"
#include "archive/host/host_files.h"
#include "archive/host/part_file_chain.h"
#include "archive/pages/held_pages.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace {

// The same writes, reads and size changes through held pages and straight to a second file, the held
// file written back at random moments and at the end: every read agrees, and so do the files.
TEST(HeldPages, TheFileEndsAsIfEveryWriteHadGoneStraightToIt)
{
    struct Case {
        const char *name;
        int32_t pageSize;
        int64_t bound;     // bytes held before a write back
        int64_t partition; // -1: one part
    };
    const Case kCases[] = {
        {"one_part_nothing_written_back_before_the_end", 544, 64 << 20, -1},
        {"written_back_every_few_pages", 544, 3 * 544, -1},
        {"a_chain_of_small_parts", 4096, 6 * 4096, 9000},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        TArcHugeFile direct(dir.Path("direct"), false, true, false, c.partition);
        TArcHugeFile held(dir.Path("held"), false, true, false, c.partition);
        ASSERT_TRUE(direct.Open(true, false));
        ASSERT_TRUE(held.Open(true, false));
        THeldPages pages(c.pageSize, c.bound);
        std::mt19937 random(17);
        const auto pick = [&](int64_t low, int64_t high) {
            return std::uniform_int_distribution<int64_t>(low, high)(random);
        };
        const int64_t P = c.pageSize;
        for (int step = 0; step < 1500; ++step) {
            SCOPED_TRACE(step);
            const int64_t end = direct.GetSize();
            const int64_t kind = pick(0, 19);
            if (kind < 9) {
                // Anywhere up to a little past the end: within a page, across pages, whole pages.
                const int64_t at = kind < 3 ? pick(0, end / P + 2) * P : pick(0, end + 2 * P);
                const auto count = static_cast<int32_t>(kind < 3 ? pick(1, 5) * P : pick(1, 3 * P));
                const auto bytes = Pattern(static_cast<size_t>(count), static_cast<unsigned>(step));
                ASSERT_EQ(direct.Seek(at, soBeginning), at);
                ASSERT_EQ(direct.Write(bytes.data(), count), count);
                ASSERT_TRUE(pages.Write(held, at, bytes.data(), count));
            } else if (kind < 16) {
                if (end == 0) {
                    continue;
                }
                const int64_t at = pick(0, end - 1);
                const auto count = static_cast<int32_t>(pick(1, std::min<int64_t>(end - at + P, 4 * P)));
                std::vector<char> want(static_cast<size_t>(count));
                std::vector<char> got(static_cast<size_t>(count));
                direct.Seek(at, soBeginning);
                const bool whole = direct.Read(want.data(), count) == count;
                ASSERT_EQ(pages.Read(held, at, got.data(), count), whole);
                if (whole) {
                    ASSERT_EQ(got, want);
                }
            } else if (kind < 18) {
                // The file grows the way the engine takes room for new pages; the room is taken at the
                // write back.
                const int64_t size = end + pick(1, 8) * P;
                direct.SetSize(size);
                pages.GrowTo(held, size);
            } else if (kind < 19) {
                const int64_t size = pick(0, end);
                direct.SetSize(size);
                pages.CutTo(held, size);
            } else {
                ASSERT_TRUE(pages.WriteBack(held));
                ASSERT_EQ(held.GetSize(), direct.GetSize());
            }
            ASSERT_EQ(pages.Size(held), direct.GetSize());
            ASSERT_LE(held.GetSize(), direct.GetSize());
        }
        ASSERT_TRUE(pages.WriteBack(held));
        EXPECT_TRUE(pages.Empty());
        EXPECT_EQ(held.GetSize(), direct.GetSize());
        held.Seek(0, soBeginning);
        direct.Seek(0, soBeginning);
        std::vector<char> a(static_cast<size_t>(direct.GetSize()));
        std::vector<char> b(a.size());
        direct.ReadBuffer(a.data(), static_cast<int32_t>(a.size()));
        held.ReadBuffer(b.data(), static_cast<int32_t>(b.size()));
        EXPECT_TRUE(a == b) << "the held file differs from the one written straight";
    }
}

int g_grows = 0;
int g_refuse = 0; // the errno a growth fails with; 0 lets it happen

int CountGrowths(HostChange Kind, int64_t, int64_t)
{
    if (Kind != HostChange::Grow) {
        return 0;
    }
    ++g_grows;
    return g_refuse;
}

// Room asked for while writes are held is taken in one step when they go out: a disk that refuses it
// fails that write back with its reason, leaves the file as it was and the pages held, and a later write
// back that gets the room ends with the file the writes made.
TEST(HeldPages, TheRoomIsTakenInOneStepAtTheWriteBack)
{
    constexpr int32_t P = 4096;
    TempFolder dir;
    TArcHugeFile held(dir.Path("held"), false, true, false, -1);
    ASSERT_TRUE(held.Open(true, false));
    THeldPages pages(P, 64 << 20);
    g_grows = 0;
    g_refuse = 0;
    SetHostChangeHook(CountGrowths);
    const auto bytes = Pattern(100, 7);
    for (int32_t page = 1; page <= 8; ++page) {
        pages.GrowTo(held, int64_t{page + 1} * P);
        ASSERT_TRUE(pages.Write(held, int64_t{page} * P + 10, bytes.data(), 100));
    }
    pages.GrowTo(held, 12 * P);
    EXPECT_EQ(g_grows, 0);
    EXPECT_EQ(held.GetSize(), 0);
    EXPECT_EQ(pages.Size(held), 12 * P);

    g_refuse = ENOSPC;
    errno = 0;
    EXPECT_FALSE(pages.WriteBack(held));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(pages.Empty());
    EXPECT_EQ(held.GetSize(), 0);

    g_refuse = 0;
    g_grows = 0;
    ASSERT_TRUE(pages.WriteBack(held));
    SetHostChangeHook(nullptr);
    EXPECT_EQ(g_grows, 1);
    ASSERT_EQ(held.GetSize(), 12 * P);
    std::vector<char> want(12 * P, 0);
    for (int32_t page = 1; page <= 8; ++page) {
        std::copy(bytes.begin(), bytes.end(), want.begin() + page * P + 10);
    }
    std::vector<char> got(want.size());
    held.Seek(0, soBeginning);
    held.ReadBuffer(got.data(), static_cast<int32_t>(got.size()));
    EXPECT_TRUE(got == want);
}

// The names and sizes an archive lists, folder by folder, in its own order.
std::vector<std::string> Listing(TArchiveFileSystem &arc, const std::u16string &folder = u"\\")
{
    std::vector<std::string> lines;
    TSearchRec rec;
    for (int32_t r = arc.FindFirst(folder + u"*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
        const std::u16string path = folder + rec.Name;
        lines.push_back(Utf16ToUtf8(path) + " " + std::to_string(rec.Size));
        if ((rec.Attr & faDirectory) != 0) {
            const auto below = Listing(arc, path + u"\\");
            lines.insert(lines.end(), below.begin(), below.end());
        }
    }
    arc.FindClose(rec);
    return lines;
}

// Many small files over several directory pages and extents, a large file, a file replaced, one renamed
// and a deleted tail given back: built with held writes (bounds small and large) and change by change,
// the two archives are the same size, list alike and read back alike, and the held one passes the whole
// check an archive must pass to take another's place.
TEST(HeldPages, AnArchiveBuiltWithHeldWritesReadsBackAsOneWrittenChangeByChange)
{
    struct Case {
        const char *name;
        std::u16string password;
        int32_t pageSize;
        int64_t bound;
    };
    const Case kCases[] = {
        {"plain_held_to_the_end", u"", 4096, 64 << 20},
        {"encrypted_written_back_often", u"pw", 4096, 5 * 4096},
        {"encrypted_small_pages", u"pw", 1000, 64 << 20},
    };
    const auto build = [](TArchiveFileSystem &arc) {
        for (int i = 0; i < 160; ++i) {
            const std::u16string folder = u"\\d" + Utf8ToUtf16(std::to_string(i % 4));
            ASSERT_TRUE(arc.ForceDirectories(folder));
            PutFile(arc, folder + u"\\f" + Utf8ToUtf16(std::to_string(i)) + u".txt",
                    Pattern(static_cast<size_t>(1 + i * 37 % 1500), static_cast<unsigned>(i)));
        }
        PutFile(arc, u"\\big.bin", Pattern(300000, 1));
        PutFile(arc, u"\\d1\\f5.txt", Pattern(4321, 2));
        ASSERT_TRUE(arc.RenameFile(u"\\d2\\f6.txt", u"\\d2\\renamed.txt"));
        PutFile(arc, u"\\tail.bin", Pattern(200000, 3));
        ASSERT_TRUE(arc.DeleteFile(u"\\tail.bin"));
        PutFile(arc, u"\\last.txt", Pattern(10, 4));
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        {
            auto arc = NewArchive(dir, "direct.arc", c.password, c.pageSize);
            build(*arc);
        }
        {
            auto arc = NewArchive(dir, "held.arc", c.password, c.pageSize);
            arc->HoldWrites(true, c.bound);
            build(*arc);
            arc->FlushFileBuffers(0);
        }
        EXPECT_EQ(ReadWholeFile(dir.Native("held.arc")).size(), ReadWholeFile(dir.Native("direct.arc")).size());
        auto direct = OpenArchive(dir, "direct.arc", c.password, 0);
        auto held = OpenArchive(dir, "held.arc", c.password, 0);
        const auto listed = Listing(*held);
        ASSERT_EQ(listed, Listing(*direct));
        ASSERT_GT(listed.size(), 160u);
        for (const auto &line : listed) {
            const std::u16string path = Utf8ToUtf16(line.substr(0, line.rfind(' ')));
            if (!held->DirectoryExists(path)) {
                ASSERT_EQ(GetFile(*held, path), GetFile(*direct, path)) << line;
            }
        }
        EXPECT_EQ(GetFile(*held, u"\\d1\\f5.txt"), Pattern(4321, 2));
        EXPECT_NO_THROW(CheckArchiveImage(*held->PFMHandle()));
    }
}

} // namespace
