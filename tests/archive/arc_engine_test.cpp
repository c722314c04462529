/*
 * Exercises an archive engine from the bottom up: arrays, page file, free-space maps, directory,
 * file page maps, handles, and finally damaged archives. Tests that need files build a real
 * archive in a TempFolder, and many close it, change its bytes or parts on disk, open it again and
 * compare what comes back. The closing has to come first, so that the bytes changed are the
 * finished ones. Exact page numbers, negative return codes and exception texts are part of what is
 * pinned here. The password prompt, the trace hook and the captured trace lines are shared by the
 * whole process, so tests set or clear them around their use.
 */
#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/password_prompt.h"
#include "archive/pages/engine_arrays.h"
#include "archive/pages/engine_trace.h"
#include "archive/pages/free_space_manager.h"
#include "archive/pages/page_file_manager.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Only the first ItemCount entries of Items count as content, so comparisons go through this copy
// and not through Items itself.
std::vector<int32_t> Values(const TIntegerArray &a) { return {a.Items.begin(), a.Items.begin() + a.ItemCount}; }

// ---- engine arrays ----

TEST(ArcEngineArrays, MoveToSortAndKeys)
{
    struct Case {
        const char *name;
        int32_t from;
        int32_t to;
        std::vector<int32_t> want;
    };
    // Going forward, the item ends up before the one that stood at the target: moving index 2 to 5
    // puts the value 2 at index 4, just ahead of the 5. Going backward it takes the target index
    // itself. By the forward rule a move from 3 to 4 would change nothing, yet it swaps the two,
    // which is why neighbours have a case of their own.
    const Case cases[] = {
        {"forward_lands_before_target", 2, 5, {0, 1, 3, 4, 2, 5, 6, 7, 8, 9}},
        {"backward_lands_at_target", 5, 2, {0, 1, 5, 2, 3, 4, 6, 7, 8, 9}},
        {"neighbours_swap", 3, 4, {0, 1, 2, 4, 3, 5, 6, 7, 8, 9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TIntegerArray a(0, 2, 8);
        for (int32_t i = 0; i < 10; ++i) {
            a.Append(i);
        }
        a.MoveTo(c.from, c.to);
        EXPECT_EQ(Values(a), c.want);
    }
    // The first constructor argument is a count of items that exist from the start and read as
    // zero. The other arrays here pass 0 and begin empty.
    TIntegerArray zeros(5, 10, 100);
    EXPECT_EQ(Values(zeros), std::vector<int32_t>(5, 0));
    TIntegerArray s(0, 10, 100);
    for (int32_t v : {3, 1, 2}) {
        s.Append(v);
    }
    // The argument false asks for descending order.
    s.Sort(false);
    EXPECT_EQ(Values(s), (std::vector<int32_t>{3, 2, 1}));

    // GetNextKeyValue moves on with each call even though nothing has been inserted yet. Keys may
    // be inserted out of order, here 7 before 3. A missing key gives a null pointer from Find but
    // an exception from Delete, whose text carries the key and the item count.
    TSortedPtrArray<int> map(0, 10, 100);
    EXPECT_EQ(map.GetNextKeyValue(), 0);
    EXPECT_EQ(map.GetNextKeyValue(), 1);
    int a = 1;
    int b = 2;
    map.Insert(7, &a);
    map.Insert(3, &b);
    EXPECT_EQ(map.Find(7), &a);
    EXPECT_EQ(map.Find(5), nullptr);
    EXPECT_EQ(MessageOf([&] { map.Delete(5); }), "TSortedPtrArray.Delete - element not found, key = 5, itemCount = 2!");

    TArcHeadersArray headers;
    for (int64_t pos : {0, 100, 200}) {
        headers.AppendItem(TArcHeader{}, pos);
    }
    // FindPosition gives the index of the last item that starts at or before the position. With
    // starts 0, 100 and 200, position 150 falls to index 1, and 250, past the last start, stays
    // with index 2.
    EXPECT_EQ(headers.FindPosition(150), 1);
    EXPECT_EQ(headers.FindPosition(250), 2);
}

// ---- file header and pages ----

// The logical archive begins behind the 280-byte part header of its first part file.
constexpr int64_t kLogicalStart = 280;

// Rewrites a header field and its checksum, as a damaged but self-consistent header would be.
void PatchHeader(const std::string &path, const std::function<void(TSingleFileHeader &)> &change)
{
    auto bytes = ReadWholeFile(path);
    TSingleFileHeader h;
    std::memcpy(&h, bytes.data() + kLogicalStart, sizeof h);
    change(h);
    // The checksum is taken after the change and stored with it. Otherwise opening would stop at
    // the corrupted-header check, as the header cases of the damage test do, and the later checks
    // on page and element counts would not be reached.
    h.CRC = SingleFileHeaderCRC(h);
    std::memcpy(bytes.data() + kLogicalStart, &h, sizeof h);
    WriteWholeFile(path, bytes);
}

TEST(ArcPageFile, CreateCheckAndHeader)
{
    TempFolder dir;
    // 543 here and 544 further down meet the smallest page size from both sides: one byte less is
    // refused, the limit itself is accepted.
    EXPECT_EQ(MessageOf([&] { TPageFileManager(dir.Path("x"), kArcModeCreate, {}, {}, {}, false, 543, 8, -1); }),
              "TPageFileManager.Create - page size should be >= 544bytes .");
    EXPECT_EQ(MessageOf([&] { TPageFileManager(dir.Path("x"), kArcModeCreate, {}, {}, {}, false, 4096, 0, -1); }),
              "TPageFileManager.Create - extent page count should be >= 1 Page.");
    EXPECT_EQ(MessageOf([&] { TPageFileManager(dir.Path("none"), 0, {}, {}, {}, false, 4096, 8, -1); }),
              "File '" + dir.Native("none") + "' not found");
    {
        TPageFileManager pfm(dir.Path("new.arc"), kArcModeCreate, {}, {}, {}, false, 544, 8, -1);
        // A fresh archive holds 256 logical bytes although its header page is counted as a whole
        // page of 544, so the file size and TOTALPageCount times the page size need not agree. The
        // 280-byte part header is not part of this size.
        EXPECT_EQ(pfm.ArcFile()->GetSize(), 256);
        // The unary plus passes a copy of the field's value, because EXPECT_EQ takes its arguments
        // by reference and a reference cannot bind to a packed field.
        EXPECT_EQ(+pfm.Header().HDRPageCount, 1);
        EXPECT_EQ(+pfm.Header().TOTALPageCount, 1);
        EXPECT_EQ(pfm.Header().PFSPageCount + pfm.Header().GAMPageCount + pfm.Header().DIRPageCount, 0);
        uint32_t version = 0;
        // The four bytes are compared as a bit pattern, so no conversion or rounding can hide a
        // change in what is stored.
        std::memcpy(&version, &pfm.Header().Version, 4);
        EXPECT_EQ(version, 0x40266666u);
    }
    // Opening with other shape arguments keeps the file's.
    TPageFileManager reopened(dir.Path("new.arc"), 2, {}, {}, {}, false, 4096, 3, -1);
    EXPECT_EQ(+reopened.Header().PageSize, 544);
    EXPECT_EQ(+reopened.Header().ExtentPageCount, 8);
}

// split.arc in parts of 64 KiB holding Files, stored in their order.
void MakeSplitArchive(const TempFolder &dir, const std::vector<std::pair<std::u16string, std::vector<char>>> &Files)
{
    // The archive is a local object, so it is closed when this function returns, before callers
    // rename or edit the part files.
    TArchiveFileSystem arc(dir.Path("split.arc"), kArcModeCreate, false, {}, {}, {}, arcNone, 4096, 8, 65536);
    for (const auto &[name, bytes] : Files) {
        PutFile(arc, name, bytes);
    }
}

// A writer takes an archive's part chain whole or not at all: with a part missing from the chain the
// opening for writing fails and changes no part, while a reader still gets what the parts it reaches
// hold. With the chain whole both open.
TEST(ArcPageFile, AWriterTakesThePartChainWholeOrNotAtAll)
{
    TempFolder dir;
    const auto big = Pattern(200000, 7);
    MakeSplitArchive(dir, {{u"\\small.txt", Pattern(100, 1)}, {u"\\big.bin", big}});
    // 200000 bytes do not fit in three parts of 65536, so a fourth must exist. The test needs it:
    // taking away split.arc2 has to leave a later part behind that is on disk but no longer
    // reachable.
    ASSERT_TRUE(fs::exists(dir.Native("split.arc3")));
    for (const uint16_t mode : {uint16_t{0}, uint16_t{2}}) {
        SCOPED_TRACE(mode == 0 ? "whole chain, reader" : "whole chain, writer");
        auto arc = OpenArchive(dir, "split.arc", {}, mode);
        EXPECT_EQ(GetFile(*arc, u"\\big.bin"), big);
    }
    // small.txt was stored first and lies before the gap, so a reader can still be asked for it.
    // split.arc3 stays in place and is compared too, since a refused writer must not touch even a
    // part it cannot reach.
    fs::rename(dir.Native("split.arc2"), dir.Native("away"));
    std::vector<std::vector<char>> before;
    for (const char *part : {"split.arc", "split.arc1", "split.arc3"}) {
        before.push_back(ReadWholeFile(dir.Native(part)));
    }
    // The part that breaks the chain is named, not only the archive's first file.
    EXPECT_EQ(MessageOf([&] { OpenArchive(dir, "split.arc", {}, 2); }),
              "File split.arc cannot be opened for writing: its part split.arc2: No such file or directory");
    size_t i = 0;
    for (const char *part : {"split.arc", "split.arc1", "split.arc3"}) {
        EXPECT_EQ(ReadWholeFile(dir.Native(part)), before[i++]) << part << " changed";
    }
    auto reader = OpenArchive(dir, "split.arc", {}, 0);
    EXPECT_EQ(GetFile(*reader, u"\\small.txt"), Pattern(100, 1));
    // And it says that its chain ends before pages in use, and why.
    EXPECT_EQ(reader->CutShort().find("its part chain ends at split.arc1, whose next part split.arc2 cannot be opened: "
                                      "No such file or directory, before pages the archive holds in use"),
              0u)
        << reader->CutShort();
}

// The link to the next part in a part's header zeroed, as a bad sector would leave it.
void ForgetNextPart(const std::string &part)
{
    auto bytes = ReadWholeFile(part);
    // The link occupies 261 bytes from offset 16 of the 280-byte part header, which keeps the
    // change clear of the archive data behind it.
    std::fill(bytes.begin() + 16, bytes.begin() + 16 + 261, '\0');
    WriteWholeFile(part, bytes);
}

// A writer takes a part chain only when it reaches every page the archive's maps hold in use. A chain
// that opens whole but ends early (a part's link to the next lost) is refused to a writer, on disk and in
// memory, naming the part where it ends, with every part as it was; a reader opens it and says where it
// ends. A chain that ends before the maps' own pages is refused to a reader too. What the guard lets
// through: a chain that a deletion shortened (its header still counts the pages given back).
TEST(ArcPageFile, AWriterTakesAChainOnlyWhenItReachesEveryPageInUse)
{
    TempFolder dir;
    MakeSplitArchive(
        dir,
        {{u"\\small.txt", Pattern(100, 1)}, {u"\\big.bin", Pattern(200000, 7)}, {u"\\last.bin", Pattern(90000, 2)}});
    int parts = 0;
    // The first part has no number in its name, so the loop tries split.arc, split.arc1 and so on,
    // and stops at the first name that is not there.
    while (fs::exists(dir.Native("split.arc" + std::string(parts == 0 ? "" : std::to_string(parts))))) {
        ++parts;
    }
    ASSERT_GE(parts, 6);
    {
        SCOPED_TRACE("a chain that a deletion shortened");
        auto arc = OpenArchive(dir, "split.arc", {}, 2);
        ASSERT_TRUE(arc->DeleteFile(u"\\last.bin"));
        EXPECT_LT(arc->PFMHandle()->ArcFile()->PartCount(), static_cast<size_t>(parts));
        // Deleting the last file drops parts from the end while TOTALPageCount stays as it was, so
        // the header promises more bytes than the chain holds. Comparing that count with the file
        // size would therefore refuse a healthy archive. What matters is whether a page in use
        // lies past the end, and here none does.
        EXPECT_GT(int64_t{arc->PFMHandle()->Header().TOTALPageCount} * 4096, arc->PFMHandle()->ArcFile()->GetSize());
    }
    {
        auto arc = OpenArchive(dir, "split.arc", {}, 2);
        EXPECT_TRUE(arc->CutShort().empty());
        // Storing the file again refills the dropped tail, so the chain once more runs well past
        // split.arc2 when the link is taken away.
        PutFile(*arc, u"\\last.bin", Pattern(90000, 3));
    }
    ForgetNextPart(dir.Native("split.arc2"));
    // Every file in the folder is recorded by name, so a change to a part behind the broken link
    // would show up as well.
    std::map<std::string, std::vector<char>> before;
    for (const auto &entry : fs::directory_iterator(dir.Native(""))) {
        before[entry.path().filename().string()] = ReadWholeFile(entry.path());
    }
    // Page 46 follows from the part size. Each part of 65536 bytes gives 280 to its header and
    // keeps 65256, so three parts hold 195768 logical bytes. That makes 47 whole pages of 4096,
    // numbered 0 to 46. The text stops before the number of the page in use, which is left open.
    const std::string where = "its part chain ends at split.arc2, which names no next part, before pages the archive "
                              "holds in use (its pages end at page 46; page ";
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "in memory" : "on disk");
        const std::string said = MessageOf<EArchiveCutShort>([&] { OpenArchive(dir, "split.arc", {}, 2, inMemory); });
        EXPECT_EQ(said.find("TArchiveFileSystem.Create - the archive is cut short: " + where), 0u) << said;
    }
    for (const auto &[name, bytes] : before) {
        EXPECT_EQ(ReadWholeFile(dir.Native(name)), bytes) << name << " changed";
    }
    auto reader = OpenArchive(dir, "split.arc", {}, 0);
    EXPECT_EQ(reader->CutShort().find(where), 0u) << reader->CutShort();
    EXPECT_EQ(GetFile(*reader, u"\\small.txt"), Pattern(100, 1));
    reader.reset();

    // 1000-byte pages: the second PFS page is page 7745, past a chain of parts of a megabyte cut after
    // its sixth part.
    {
        TArchiveFileSystem arc(dir.Path("maps.arc"), kArcModeCreate, false, {}, {}, {}, arcNone, 1000, 8, 1000000);
        // The file needs 8781 data pages, since each page of 1000 bytes carries 968, and that
        // pushes the archive past page 7745. The first six parts hold only 6 * 999720 bytes, or
        // 5998 whole pages, so cutting the chain after maps.arc5 loses a map page along with file
        // data.
        PutFile(arc, u"\\huge.bin", Pattern(8500000, 4));
        ASSERT_EQ(+arc.PFMHandle()->Header().PFSPageCount, 2);
    }
    ForgetNextPart(dir.Native("maps.arc5"));
    for (const uint16_t mode : {uint16_t{0}, uint16_t{2}}) {
        SCOPED_TRACE(mode == 0 ? "reader" : "writer");
        const std::string said = MessageOf<EArchiveCutShort>([&] { OpenArchive(dir, "maps.arc", {}, mode); });
        EXPECT_EQ(said.find("TArchiveFileSystem.Create - the archive is cut short: its part chain ends at maps.arc5, "
                            "which names no next part, before pages the archive holds in use (its pages end at page "),
                  0u)
            << said;
        EXPECT_NE(said.find("; page 7745 is in use)"), std::string::npos) << said;
    }
}

TEST(ArcPageFile, ReadAndWritePages)
{
    TempFolder dir;
    TPageFileManager pfm(dir.Path("p.arc"), kArcModeCreate, u"pw", {}, {}, false, 1000, 8, -1);
    // Page 0 is the header page, so the two pages appended are numbers 1 and 2, the ones written
    // below. Page 40 is used later as one that does not exist.
    ASSERT_TRUE(pfm.AppendPages(2));
    const int32_t D = pfm.PageDataSize();
    TFFPage page;
    pfm.AllocPageBuffer(page);
    page.PageHeader.PageType = ptFileData;
    page.PageHeader.EncType = 1;
    const auto plain = Pattern(static_cast<size_t>(D), 3);
    std::memcpy(page.pData, plain.data(), plain.size());
    // Writing encrypts in place: afterwards the buffer holds the stored form and not the plain
    // text. A caller that wants to write the same data again must fill the buffer anew, as is done
    // before page 2 is written.
    ASSERT_TRUE(pfm.WritePage(page, 1, -1, {}));
    EXPECT_NE(std::memcmp(page.pData, plain.data(), plain.size()), 0) << "the buffer holds the stored bytes";
    const std::vector<char> stored(page.pData, page.pData + D);

    TFFPage back;
    pfm.AllocPageBuffer(back);
    ASSERT_TRUE(pfm.ReadPage(back, 1, -1, {}, false));
    EXPECT_EQ(std::memcmp(back.pData, plain.data(), plain.size()), 0);
    // With the last argument true the page comes back as it is stored, without decryption, so it
    // must equal the buffer left behind by WritePage.
    ASSERT_TRUE(pfm.ReadPage(back, 1, -1, {}, true));
    EXPECT_EQ(std::memcmp(back.pData, stored.data(), stored.size()), 0);

    // A file key given for both directions reads back what it wrote.
    std::memcpy(page.pData, plain.data(), plain.size());
    ASSERT_TRUE(pfm.WritePage(page, 2, -1, std::string(32, '\x5A')));
    ASSERT_TRUE(pfm.ReadPage(back, 2, -1, std::string(32, '\x5A'), false));
    EXPECT_EQ(std::memcmp(back.pData, plain.data(), plain.size()), 0);

    // The third argument is the number of data bytes: -1 stands for the whole page, and 0 reads
    // the header alone. One byte more than the page can carry gives -9, while a page number
    // outside the file gives -7.
    EXPECT_TRUE(pfm.ReadPage(back, 1, 0, {}, false));
    EXPECT_FALSE(pfm.ReadPage(back, 1, D + 1, {}, false));
    EXPECT_EQ(pfm.LastError(), -9);
    EXPECT_FALSE(pfm.ReadPage(back, 40, -1, {}, false));
    EXPECT_EQ(pfm.LastError(), -7);

    // A header-only write keeps the stored data and its checksum as the buffer holds it.
    TFFPage header;
    // This is how a page is relinked cheaply: read the header alone, change NextPageNo and write
    // the header alone. The full read afterwards shows that the page still passes its check and
    // decrypts to the same data.
    ASSERT_TRUE(pfm.ReadPage(header, 1, 0, {}, false));
    header.PageHeader.NextPageNo = 77;
    ASSERT_TRUE(pfm.WritePage(header, 1, 0, {}));
    ASSERT_TRUE(pfm.ReadPage(back, 1, -1, {}, false));
    EXPECT_EQ(+back.PageHeader.NextPageNo, 77);
    EXPECT_EQ(std::memcmp(back.pData, plain.data(), plain.size()), 0);
}

// ---- free-space maps ----

struct Pages {
    // The order of the members matters. They are destroyed in reverse, so fsm goes before the page
    // file it points to, and the page file goes before its folder.
    TempFolder dir;
    std::unique_ptr<TPageFileManager> pfm;
    std::unique_ptr<TFreeSpaceManager> fsm;
    explicit Pages(int32_t pageSize = 4096)
    {
        pfm = std::make_unique<TPageFileManager>(dir.Path("f.arc"), kArcModeCreate, std::u16string{}, std::u16string{},
                                                 std::u16string{}, false, pageSize, 8, -1);
        fsm = std::make_unique<TFreeSpaceManager>(pfm.get());
    }
    std::vector<int32_t> Get(int32_t count, int32_t start, bool uniform)
    {
        TIntegerArray pages(0, 10, 100000);
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_TRUE(fsm->GetPages(count, start, uniform, pages));
        return Values(pages);
    }
    int64_t HostPages() const { return pfm->ArcFile()->GetSize() / pfm->Header().PageSize; }
};

TEST(ArcFreeSpace, AllocationSequences)
{
    {
        SCOPED_TRACE("first page of a new archive");
        Pages p;
        // Page 0 is the header and extent 0 covers pages 1 to 8. The free-space maps take pages 1
        // to 3, which leaves 4 as the first page to hand out. The total becomes 1 + 8 = 9, because
        // the archive grows by whole extents.
        EXPECT_EQ(p.Get(1, 1, false), std::vector<int32_t>{4});
        EXPECT_EQ(+p.pfm->Header().TOTALPageCount, 9);
        EXPECT_EQ(p.fsm->PFSPages()[0], 1);
        EXPECT_EQ(p.fsm->GAMPages()[0], 2);
        EXPECT_TRUE(p.fsm->IsExtentMixed(0));
    }
    {
        SCOPED_TRACE("uniform page of a new archive");
        Pages p;
        // Extent 0 holds the map pages and is mixed, so this request on an empty archive goes to
        // the first page of extent 1, which is 1 + 8 = 9. The total is then 1 + 2 * 8 = 17.
        EXPECT_EQ(p.Get(1, 1, true), std::vector<int32_t>{9});
        EXPECT_EQ(+p.pfm->Header().TOTALPageCount, 17);
    }
    {
        SCOPED_TRACE("freeing the tail shortens the host file");
        Pages p;
        EXPECT_EQ(p.Get(1, 1, false), std::vector<int32_t>{4});
        EXPECT_EQ(p.Get(1, 4, false), std::vector<int32_t>{5});
        TIntegerArray five(0, 10, 100);
        five.Append(5);
        p.fsm->FreePages(five);
        // Only pages 0 to 4 remain in the file after page 5 is freed. TOTALPageCount still says 9,
        // since it counts whole extents and extent 0 is still in use.
        EXPECT_EQ(p.HostPages(), 5);
        EXPECT_EQ(+p.pfm->Header().TOTALPageCount, 9);
        EXPECT_EQ(p.Get(1, 1, false), std::vector<int32_t>{5}) << "the freed page comes back first";
    }
    {
        SCOPED_TRACE("an extent freed whole counts as free again");
        Pages p;
        const auto run = p.Get(8, 1, true);
        EXPECT_EQ(run, (std::vector<int32_t>{9, 10, 11, 12, 13, 14, 15, 16}));
        const int64_t before = p.fsm->GetFreePageCount();
        TIntegerArray all(0, 10, 100);
        for (int32_t v : run) {
            all.Append(v);
        }
        p.fsm->FreePages(all);
        // Despite its name GetFreePageCount answers in bytes of page data, so eight freed pages
        // add 8 * PageDataSize and not 8.
        EXPECT_EQ(p.fsm->GetFreePageCount(), before + 8 * p.pfm->PageDataSize());
        EXPECT_TRUE(p.fsm->IsExtentFree(1));
    }
}

TEST(ArcFreeSpace, SecondPfsAndGamRanges)
{
    // 1000-byte pages: a PFS page covers 968 extents, a GAM/SGAM pair 7744.
    Pages p(1000);
    // The request is for 7746 full extents. Extents that begin with a map page cannot serve it
    // whole, so the archive grows past extent 7744 and needs a ninth PFS page and a second GAM
    // page. Extent n begins at page 1 + n * 8, which gives the page numbers expected below.
    const auto pages = p.Get(7746 * 8, 1, true);
    ASSERT_EQ(+p.pfm->Header().PFSPageCount, 9);
    ASSERT_EQ(+p.pfm->Header().GAMPageCount, 2);
    EXPECT_EQ(p.fsm->PFSPages()[1], 1 + 968 * 8);
    EXPECT_EQ(p.fsm->PFSPages()[8], 1 + 7744 * 8);
    EXPECT_EQ(p.fsm->GAMPages()[1], 2 + 7744 * 8);
    // At page 1 + 7744 * 8 both ranges start anew, so three map pages stand side by side there. A
    // map page handed out as data would be overwritten by its new owner, so none may count as free
    // or appear in the result.
    for (int32_t mapPage : {1 + 968 * 8, 1 + 7744 * 8, 2 + 7744 * 8, 3 + 7744 * 8}) {
        EXPECT_FALSE(p.fsm->IsPageFree(mapPage)) << mapPage;
        EXPECT_EQ(std::count(pages.begin(), pages.end(), mapPage), 0) << mapPage;
    }
    // The maps survive a reopen and agree with what was handed out.
    p.fsm.reset();
    // The free-space manager was released first because it works through a plain pointer to this
    // page file. Both must be gone before the file is opened again.
    p.pfm.reset();
    TPageFileManager pfm(p.dir.Path("f.arc"), 2, {}, {}, {}, false, 4096, 8, -1);
    TFreeSpaceManager fsm(&pfm);
    EXPECT_FALSE(fsm.IsPageFree(pages.back()));
    // Extent 968 begins with the second PFS page. It is marked as mixed because it shares its
    // pages with a map.
    EXPECT_TRUE(fsm.IsExtentMixed(968));
}

// A run that dies after the maps count new extents as taken but before the header counts the extents
// leaves bits set past the page count; those extents are free all the same when the archive next grows.
TEST(ArcFreeSpace, ExtentsPastThePageCountAreFreeWhateverTheirBits)
{
    Pages p;
    p.Get(1, 1, false);
    // The run uses up pages 5 to 8, which are left in extent 0, and then goes on into extent 1
    // with 9 to 12. Those last four are the bits that are about to lie past the page count.
    EXPECT_EQ(p.Get(8, 1, true), (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11, 12}));
    // Setting the count back to 9 leaves the archive with extent 0 alone, while the maps still
    // mark pages 9 to 12 as taken. The new manager below starts from this header.
    p.pfm->Header().TOTALPageCount = 9;
    p.pfm->SaveSFHeader();
    p.fsm = std::make_unique<TFreeSpaceManager>(p.pfm.get());
    ASSERT_EQ(p.fsm->ExtentCount(), 1);
    // All of 9 to 16 are handed out, including the four whose bits said taken. Honouring those
    // bits would have lost the pages for good.
    EXPECT_EQ(p.Get(8, 9, true), (std::vector<int32_t>{9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(+p.pfm->Header().TOTALPageCount, 17);
}

TEST(ArcFreeSpace, CoverageClaimedBeyondMapsIsRefused)
{
    TempFolder dir;
    {
        // The returned archive is dropped at once, which closes the file before its header is
        // patched.
        NewArchive(dir, "c.arc");
    }
    // This claims 5000 extents, more than a single map page of 4096 bytes can describe at one byte
    // for each extent. Opening has to compare the claim with the map pages the header counts
    // before it looks up any extent.
    PatchHeader(dir.Native("c.arc"), [](TSingleFileHeader &h) { h.TOTALPageCount = 1 + 8 * 5000; });
    EXPECT_EQ(MessageOf([&] { OpenArchive(dir, "c.arc"); }),
              "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
}

// ---- directory ----

TEST(ArcDirectory, Lookups)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "d.arc");
    ASSERT_TRUE(arc->CreateDir(u"\\d"));
    PutFile(*arc, u"\\d\\a.txt", Pattern(10));
    PutFile(*arc, u"\\Top.txt", Pattern(10));
    // Stored names are cut at 259 characters, and a name looked up is cut the same way. So 259 x's
    // followed by yyy find this file, while 258 x's are a different name and find nothing.
    const std::u16string longName(300, u'x');
    PutFile(*arc, u"\\" + longName, Pattern(3));
    TDIRManager &dm = *arc->DMHandle();
    const int32_t d = dm.FindByName(u"\\d");
    const int32_t a = dm.FindByName(u"\\d\\a.txt");
    const int32_t top = dm.FindByName(u"\\Top.txt");
    ASSERT_GE(d, 0);
    ASSERT_GE(a, 0);
    // FindByName returns the element's index, or a negative code: -1 for the root, -2 when there
    // is no such name or the path is malformed, and -3 when the name exists but in another folder.
    // Top.txt lies in the root, so asking for it under \d gives -3.
    struct Case {
        const char *name;
        std::u16string path;
        int32_t want;
    };
    const Case cases[] = {
        {"backslash_root", u"\\", -1},
        {"slash_root", u"/", -1},
        {"empty", u"", -2},
        {"inner_empty_component", u"\\d\\\\a.txt", -2},
        {"trailing_separator", u"\\d\\", d},
        {"slashes", u"/d/a.txt", a},
        {"other_case", u"\\TOP.TXT", top},
        {"dotdot_at_root", u"\\..", -1},
        {"bare_dotdot", u"..", -1},
        {"dotdot_to_parent", u"\\d\\..", -1},
        {"dotdot_from_file", u"\\d\\a.txt\\..", d},
        {"missing", u"\\missing", -2},
        {"name_in_other_folder", u"\\d\\Top.txt", -3},
        {"long_name_cut", u"\\" + longName.substr(0, 259) + u"yyy", dm.FindByName(u"\\" + longName)},
        {"shorter_than_stored", u"\\" + longName.substr(0, 258), -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dm.FindByName(c.path), c.want);
    }
    // The long_name_cut case compares two lookups with each other and would also pass if both
    // failed. This line makes sure the name is really found.
    EXPECT_GE(dm.FindByName(u"\\" + longName), 0);
    EXPECT_EQ(dm.GetFullFilePath(-1), u"\\");
    EXPECT_EQ(dm.GetFullFilePath(a), u"\\d\\a.txt");
    EXPECT_EQ(arc->FileOpen(u"\\d", 0), -1) << "folders do not open";
    // Lookup ignores case, so the new name already finds an element, namely the file itself.
    // Renaming must tell that apart from a clash with another element, which the next line shows
    // being refused.
    EXPECT_TRUE(arc->RenameFile(u"\\Top.txt", u"\\TOP.txt")) << "a change of case only";
    EXPECT_FALSE(arc->RenameFile(u"\\TOP.txt", u"\\d")) << "onto an existing name";
    EXPECT_TRUE(arc->RenameFile(u"\\TOP.txt", u"\\new\\deeper\\t.txt")) << "into folders made on the way";
    EXPECT_EQ(GetFile(*arc, u"\\new\\deeper\\t.txt"), Pattern(10));
}

TEST(ArcDirectory, SlotsPagesAndSearch)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "s.arc");
    TDIRManager &dm = *arc->DMHandle();
    // A directory page of 4096 bytes holds seven elements, so f0 to f6 fill the first one exactly
    // and f7 is what brings in a second. The files are empty because only their directory entries
    // matter here.
    for (int i = 0; i < 7; ++i) {
        PutFile(*arc, u"\\f" + WideDecimal(i), {});
    }
    EXPECT_EQ(+arc->PFMHandle()->Header().DIRPageCount, 1);
    PutFile(*arc, u"\\f7", {});
    ASSERT_EQ(+arc->PFMHandle()->Header().DIRPageCount, 2);
    TFFPage first;
    ASSERT_TRUE(arc->PFMHandle()->ReadPage(first, dm.Pages()[0], 0, {}, false));
    EXPECT_EQ(+first.PageHeader.NextPageNo, dm.Pages()[1]);

    const int32_t slot = dm.FindByName(u"\\f3");
    ASSERT_TRUE(arc->DeleteFile(u"\\f3"));
    EXPECT_EQ(arc->FileCreate(u"\\again"), slot) << "a new element takes the deleted slot";

    // Nine directory pages hold 63 elements; the tenth follows the ninth and the chain stays linked.
    for (int i = 8; i < 64; ++i) {
        // Replacing f3 with again left eight elements, and these 56 bring the number to 64, one
        // more than nine pages hold.
        PutFile(*arc, u"\\f" + WideDecimal(i), {});
    }
    ASSERT_EQ(+arc->PFMHandle()->Header().DIRPageCount, 10);
    ASSERT_TRUE(arc->PFMHandle()->ReadPage(first, dm.Pages()[8], 0, {}, false));
    EXPECT_EQ(+first.PageHeader.NextPageNo, dm.Pages()[9]);
    EXPECT_EQ(dm.Pages()[9], dm.Pages()[8] + 1) << "near the last directory page";

    ASSERT_TRUE(arc->CreateDir(u"\\sub"));
    int files = 0;
    int folders = 0;
    TSearchRec rec;
    for (int32_t r = arc->FindFirst(u"\\*.*", 0, rec); r == 0; r = arc->FindNext(rec)) {
        ++files;
    }
    // The two codes tell a search that has run out (-5) from one that has been closed (-4).
    EXPECT_EQ(arc->FindNext(rec), -5);
    arc->FindClose(rec);
    EXPECT_EQ(arc->FindNext(rec), -4);
    for (int32_t r = arc->FindFirst(u"\\*", faDirectory, rec); r == 0; r = arc->FindNext(rec)) {
        // Asking for faDirectory adds folders to the result and does not leave files out, so the
        // attribute of each hit has to be checked. With 0, as in the loop before, the folder sub
        // is not among the 64 hits.
        folders += (rec.Attr & faDirectory) != 0 ? 1 : 0;
    }
    arc->FindClose(rec);
    EXPECT_EQ(files, 64);
    EXPECT_EQ(folders, 1);
    // The question mark stands for exactly one character, so f10 fits and f1 does not. The length
    // of the first hit, 3, shows this.
    EXPECT_EQ(arc->FindFirst(u"\\f1?", 0, rec), 0);
    EXPECT_EQ(rec.Name.size(), 3u);
    arc->FindClose(rec);

    // A folder with a hidden child is not empty.
    PutFile(*arc, u"\\sub\\hidden", {});
    ASSERT_EQ(arc->FileSetAttr(u"\\sub\\hidden", faHidden), 0);
    EXPECT_FALSE(arc->RemoveDir(u"\\sub"));
    ASSERT_TRUE(arc->DeleteFile(u"\\sub\\hidden"));
    EXPECT_TRUE(arc->RemoveDir(u"\\sub"));
    EXPECT_FALSE(arc->FileExists(u"\\sub"));
}

TEST(ArcDirectory, DamagedTablesAreBounded)
{
    TempFolder dir;
    {
        auto arc = NewArchive(dir, "loop.arc");
        ASSERT_TRUE(arc->ForceDirectories(u"\\a\\b"));
        TDIRManager &dm = *arc->DMHandle();
        const int32_t a = dm.FindByName(u"\\a");
        const int32_t b = dm.FindByName(u"\\a\\b");
        TDirectoryElement e;
        dm.ReadItem(a, e);
        e.ParentID = b; // a and b are now each other's parent
        dm.WriteItem(a, e);
    }
    auto arc = OpenArchive(dir, "loop.arc");
    const int32_t b = arc->DMHandle()->Table().ItemCount - 1;
    // Walking up the parents would go round for ever here. The path stops before it repeats an
    // element, and loading the table does not refuse the loop either.
    EXPECT_EQ(arc->DMHandle()->GetFullFilePath(b), u"\\a\\b");
    EXPECT_FALSE(arc->FileExists(u"\\a\\b")) << "the root no longer leads to them";
    arc.reset();

    {
        NewArchive(dir, "count.arc");
    }
    // A new archive has no directory page yet, so even a single element is one too many.
    PatchHeader(dir.Native("count.arc"), [](TSingleFileHeader &h) { h.DIRElementsCount = 1; });
    EXPECT_EQ(MessageOf([&] { OpenArchive(dir, "count.arc"); }),
              "TDIRManager.Load - directory element count 1 exceeds the capacity of its 0 pages.");
}

// ---- file page maps ----

TEST(ArcFileMaps, CoverageChainsAndShrinking)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "m.arc");
    TUserFilePageMapManager &ufm = *arc->UFMHandle();
    const int32_t D = arc->PFMHandle()->PageDataSize();
    EXPECT_EQ(ufm.GetCoverPageCount(0), 0);
    EXPECT_EQ(ufm.GetCoverPageCount(D), 1);
    EXPECT_EQ(ufm.GetCoverPageCount(D + 1), 2);

    const int32_t created = arc->FileOpen(u"\\big", kArcModeCreate);
    // Map entries are four bytes long, so a map page with 4064 data bytes lists 1016 pages. The
    // size of 1017 pages is the smallest that needs a second map page, and with it the link
    // between the two.
    ASSERT_EQ(arc->FileSetSize(created, int64_t{1017} * D), int64_t{1017} * D);
    arc->FileClose(created); // the new file takes its name
    const int32_t h = arc->FileOpen(u"\\big", 2);
    TDirectoryElement e;
    arc->DMHandle()->ReadItem(arc->DMHandle()->FindByName(u"\\big"), e);
    TIntegerArray *mapPages = nullptr;
    TIntegerArray *dataPages = nullptr;
    ufm.GetMaps(e, mapPages, dataPages);
    ASSERT_EQ(mapPages->ItemCount, 2);
    EXPECT_EQ(dataPages->ItemCount, 1017);
    TFFPage firstMap;
    ASSERT_TRUE(arc->PFMHandle()->ReadPage(firstMap, (*mapPages)[0], 0, {}, false));
    EXPECT_EQ(+firstMap.PageHeader.NextPageNo, (*mapPages)[1]);

    TIntegerArray pages(0, 10, 100);
    // A request is turned into the pages it touches: the first D bytes lie in one page, while two
    // bytes from D - 1 lie across two. Each call replaces what the array held before.
    ASSERT_TRUE(ufm.GetPages(e, 0, D, false, pages));
    EXPECT_EQ(pages.ItemCount, 1);
    ASSERT_TRUE(ufm.GetPages(e, D - 1, 2, false, pages));
    EXPECT_EQ(pages.ItemCount, 2);
    ASSERT_TRUE(ufm.GetPages(e, int64_t{1016} * D, 5 * D, false, pages));
    EXPECT_EQ(pages.ItemCount, 1) << "only the pages that exist";

    const int64_t freeBefore = arc->DiskFree();
    ASSERT_EQ(arc->FileSetSize(h, 0), 0);
    // The element in e is a copy read earlier, so it is read again to see what shrinking did. A
    // file without data has no map page, which is written as -1.
    arc->DMHandle()->ReadItem(arc->DMHandle()->FindByName(u"\\big"), e);
    EXPECT_EQ(+e.FirstMapPageNo, -1);
    EXPECT_GT(arc->DiskFree(), freeBefore);
    arc->FileClose(h);

    // A map entry of 0 is damage.
    PutFile(*arc, u"\\small", Pattern(100));
    arc->DMHandle()->ReadItem(arc->DMHandle()->FindByName(u"\\small"), e);
    TFFPage map;
    arc->PFMHandle()->AllocPageBuffer(map);
    ASSERT_TRUE(arc->PFMHandle()->ReadPage(map, e.FirstMapPageNo, -1, {}, false));
    // The first four data bytes are the first entry. The page goes back through WritePage and so
    // passes its own check, which leaves the value of the entry as the thing that must be refused.
    std::memset(map.pData, 0, 4);
    ASSERT_TRUE(arc->PFMHandle()->WritePage(map, e.FirstMapPageNo, -1, {}));
    arc.reset();
    // Opening the archive afresh makes sure that the map is read from the file and not answered
    // from anything loaded before. The message is compared only at its start, because page numbers
    // follow.
    arc = OpenArchive(dir, "m.arc");
    EXPECT_EQ(MessageOf([&] {
                  GetFile(*arc, u"\\small");
              }).rfind("TUserFilePageMapManager.GetMaps - Invalid file page No in map. FirstMapPageNo=", 0),
              0u);
}

// ---- handle functions ----

TEST(ArcHandles, ReadWriteSeekAndHandles)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "h.arc", u"archive-pw", 1000);
    const int32_t D = arc->PFMHandle()->PageDataSize();
    auto bytes = Pattern(static_cast<size_t>(3 * D), 5);
    PutFile(*arc, u"\\f", bytes);
    const int32_t h0 = arc->FileOpen(u"\\f", 0);
    const int32_t h1 = arc->FileOpen(u"\\f", 2);
    EXPECT_EQ(h0, 1) << "PutFile had handle 0";
    EXPECT_EQ(h1, 2);
    arc->FileClose(h0);
    const int32_t h2 = arc->FileOpen(u"\\f", 2);
    EXPECT_EQ(h2, 3) << "numbers are not reused";

    char buf[10];
    // Ten bytes from D - 4 take four from the first page and six from the second, so the read has
    // to cross a page boundary. The last argument of FileSeek picks the origin: 0 for the start, 1
    // for the current position and 2 for the end.
    ASSERT_EQ(arc->FileSeek(h2, D - 4, 0), D - 4);
    ASSERT_EQ(arc->FileRead(h2, buf, 10), 10);
    EXPECT_EQ(std::memcmp(buf, bytes.data() + D - 4, 10), 0);
    EXPECT_EQ(arc->FileSeek(h2, 0, 2), 3 * D);
    EXPECT_EQ(arc->FileRead(h2, buf, 10), 0);
    EXPECT_EQ(arc->FileSeek(h2, 0, 1), 3 * D) << "reading at the end leaves the position";
    EXPECT_EQ(arc->FileSeek(h2, -1, 0), -1) << "negative positions are refused";
    EXPECT_EQ(arc->FileSeek(h2, 0, 1), 3 * D);

    // One byte in the middle of a page keeps its neighbours.
    const char x = 'X';
    arc->FileSeek(h2, D + 7, 0);
    ASSERT_EQ(arc->FileWrite(h2, &x, 1), 1);
    bytes[static_cast<size_t>(D + 7)] = 'X';
    // Changing the size also moves the position to the new end: it stood at D + 8 after the write
    // and is D + 20 afterwards. A handle number that was never given out yields -6.
    EXPECT_EQ(arc->FileSetSize(h2, D + 20), D + 20);
    EXPECT_EQ(arc->FileSeek(h2, 0, 1), D + 20);
    EXPECT_EQ(arc->FileSetSize(99, 5), -6);
    // Growing again shows zeros, not the bytes the file once had there.
    ASSERT_EQ(arc->FileSetSize(h2, D + 40), D + 40);
    // The expected content is cut first and then extended with zeros. A single resize to D + 40
    // would keep the twenty old bytes that must not show again.
    bytes.resize(static_cast<size_t>(D + 20));
    bytes.resize(static_cast<size_t>(D + 40), 0);
    arc->FileClose(h1);
    arc->FileClose(h2);
    EXPECT_EQ(GetFile(*arc, u"\\f"), bytes);
    EXPECT_FALSE(arc->DeleteFile(u"\\missing"));
}

TEST(ArcHandles, OwnPasswordInsideEncryptedArchiveAndPrompt)
{
    TempFolder dir;
    const auto secret = Pattern(9000, 11);
    {
        auto arc = NewArchive(dir, "own.arc", u"outer");
        PutFile(*arc, u"\\secret.bin", secret, u"inner");
    }
    // The archive password opens the directory and lets IsFileEncrypted answer, but not the file's
    // content, which needs its own password as well.
    auto arc = OpenArchive(dir, "own.arc", u"outer", 0, true);
    EXPECT_TRUE(arc->IsFileEncrypted(u"\\secret.bin"));
    {
        TArcFileStream stream(arc.get(), u"\\secret.bin", 0, u"inner", {}, {}, arcNone);
        TMemoryStream out;
        stream.SaveToStream(out);
        EXPECT_EQ(std::vector<char>(out.Data().begin(), out.Data().end()), secret);
    }
    // No handler and no prompt: the file does not open.
    EXPECT_EQ(arc->FileOpen(u"\\secret.bin", 0, u"wrong"), -1);
    EXPECT_EQ(MessageOf([&] { GetFile(*arc, u"\\secret.bin"); }),
              "TArcUserFileStream.Create - unable to open file \"\\secret.bin\"");

    int asked = 0;
    // The handler captures a local counter by reference, so it has to be removed again before this
    // test ends. The counter shows that one opening asks once.
    SetArcPasswordPrompt([&](const std::u16string &caption, const std::u16string &prompt, std::u16string &value) {
        ++asked;
        EXPECT_EQ(caption, u"Password for \"\\secret.bin\"");
        EXPECT_EQ(prompt, u"Enter password: ");
        value = u"inner";
        return true;
    });
    EXPECT_EQ(GetFile(*arc, u"\\secret.bin"), secret);
    EXPECT_EQ(asked, 1);
    // Off the thread that installed it, the prompt is never shown.
    std::thread([&] { EXPECT_EQ(arc->FileOpen(u"\\secret.bin", 0, u"wrong"), -1); }).join();
    EXPECT_EQ(asked, 1);
    SetArcPasswordPrompt({});
    EXPECT_EQ(MessageOf([&] { OpenArchive(dir, "own.arc", u"bad"); }),
              "TPageFileManager.Create - invalid password specified, file name = \"" + dir.Native("own.arc") + "\"");
}

TEST(ArcHandles, FileExistsAndExportTraces)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "t.arc", u"trace-pw");
    PutFile(*arc, u"\\x.txt", Pattern(5000));
    PutFile(*arc, u"\\empty", {});
    ASSERT_TRUE(arc->CreateDir(u"\\folder"));
    std::string key;
    // The key is derived here so that the test knows which bytes to look for in the trace at the
    // end.
    ASSERT_TRUE(CheckPasswordCompatible(arc->PFMHandle()->Header().PasswordHeader, u"trace-pw", key));

    TraceCapture trace;
    EXPECT_TRUE(arc->FileExists(u"\\folder"));
    EXPECT_FALSE(arc->FileExists(u"\\"));
    EXPECT_FALSE(arc->FileExists(u""));
    TraceCapture::Lines().clear();
    EXPECT_FALSE(arc->FileExists(u"\\nope"));
    const auto &lines = TraceCapture::Lines();
    // This has to stop the test, because the lines below index from the end and would read outside
    // an empty list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "TArchiveFileSystem.FileExists START FileName=[\\nope]");
    EXPECT_EQ(lines[lines.size() - 2], "TArchiveFileSystem.FileExists FindResult=-2");
    EXPECT_EQ(lines.back(), "TArchiveFileSystem.FileExists Result=False");

    TraceCapture::Lines().clear();
    TMemoryStream stream;
    EXPECT_EQ(MessageOf([&] { arc->ExportToStream(u"\\nope", stream); }),
              "TArcUserFileStream.Create - unable to open file \"\\nope\"");
    // The file is opened before anything is written to the target, so a failed export leaves the
    // stream as it was.
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_EQ(TraceCapture::Lines().front(), "ExportToStream START SourcePath=[\\nope]");
    EXPECT_EQ(TraceCapture::Lines().back(),
              "ExportToStream EXCEPTION SourcePath=[\\nope] Message=[TArcUserFileStream.Create - unable to open file "
              "\"\\nope\"]");
    EXPECT_EQ(arc->DMHandle()->GetOpenFiles(arc->DMHandle()->FindByName(u"\\x.txt")), 0);

    // Into a stream that holds data and stands at its end: appended there, then rewound.
    stream.WriteBuffer("abc", 3);
    arc->ExportToStream(u"\\x.txt", stream);
    EXPECT_EQ(stream.GetPosition(), 0);
    ASSERT_EQ(stream.GetSize(), 5003);
    EXPECT_EQ(std::memcmp(stream.Memory() + 3, Pattern(5000).data(), 5000), 0);
    EXPECT_NE(trace.All().find("ExportToStream AFTER SaveToStream SourcePath=[\\x.txt] StreamSize=5003\n"),
              std::string::npos);
    // The stream now stands at its start with 5003 bytes in it. Exporting an empty file must
    // neither add to that nor cut it.
    arc->ExportToStream(u"\\empty", stream);
    EXPECT_EQ(stream.GetSize(), 5003);
    EXPECT_EQ(arc->DMHandle()->GetOpenFiles(arc->DMHandle()->FindByName(u"\\x.txt")), 0);

    // Neither the password nor the archive key shows in any line.
    const std::string all = trace.All();
    EXPECT_EQ(all.find("trace-pw"), std::string::npos);
    // Any line that printed the key whole would contain its first eight bytes, so these are enough
    // to search for, once as hex and once raw.
    EXPECT_EQ(all.find(ArcHexBytes(key.data(), 8)), std::string::npos);
    EXPECT_EQ(all.find(key.substr(0, 8)), std::string::npos);
    WipeString(key);
}

TEST(ArcHandles, NoTraceWithoutHook)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "q.arc");
    PutFile(*arc, u"\\a", Pattern(10));
    // The captured lines are shared between tests, so anything an earlier one left must go before
    // emptiness means something.
    TraceCapture::Lines().clear();
    SetArcTraceHook(nullptr);
    EXPECT_TRUE(arc->FileExists(u"\\a"));
    GetFile(*arc, u"\\a");
    EXPECT_TRUE(TraceCapture::Lines().empty());
}

// ---- damage ----

TEST(ArcCorruption, DetectedNeverFollowed)
{
    TempFolder dir;
    const auto content = Pattern(20000, 9);
    {
        auto arc = NewArchive(dir, "good.arc", u"pw");
        PutFile(*arc, u"\\data.bin", content);
    }
    const auto good = ReadWholeFile(dir.Native("good.arc"));
    TDirectoryElement e{};
    int32_t dirPage = 0;
    int32_t dataPage = 0;
    int32_t mapPage = 0;
    int32_t pfsPage = 0;
    {
        // The page numbers are taken from the intact archive, so the cases do not depend on where
        // the engine happens to place its pages.
        auto arc = OpenArchive(dir, "good.arc", u"pw", 0);
        dirPage = arc->DMHandle()->Pages()[0];
        pfsPage = arc->FSMHandle()->PFSPages()[0];
        arc->DMHandle()->ReadItem(0, e);
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        arc->UFMHandle()->GetMaps(e, mapPages, dataPages);
        // The second data page is chosen so that the page before it is sound. The export then
        // fails partway through the file and has to report that instead of passing off what it has
        // as the whole.
        dataPage = (*dataPages)[1];
        mapPage = (*mapPages)[0];
    }
    // This points 100 bytes into the page's data, behind its 32-byte header, so the change hits
    // content and not a link or type field.
    auto pageByte = [](int32_t page) { return kLogicalStart + int64_t{page} * 4096 + 32 + 100; };
    auto pageStart = [](int32_t page) { return static_cast<size_t>(kLogicalStart + int64_t{page} * 4096); };
    // Whole pages zeroed or put in another page's place: their checksums still hold.
    auto zero = [&](int32_t page) {
        // The inner function copies what it captures because it runs long after zero has returned,
        // when the parameter page no longer exists.
        return [=](std::vector<char> &b) { std::fill_n(b.begin() + pageStart(page), 4096, 0); };
    };
    auto copy = [&](int32_t from, int32_t to) {
        return [=](std::vector<char> &b) { std::copy_n(b.begin() + pageStart(from), 4096, b.begin() + pageStart(to)); };
    };
    // A case with text in opening must already fail when the archive opens. One without must open
    // and then fail at the export. Page maps are read only when a file is opened, which is why
    // damage to them shows at the second stage.
    struct Case {
        const char *name;
        std::function<void(std::vector<char> &)> damage;
        std::string opening; // message when opening fails, else empty
        std::string reading; // message when the export fails
    };
    const std::string header = "TArchiveFileSystem.LoadHeader - Invalid archive file, header is corrupted.";
    // The error number tells two kinds of damage apart: -11 for a page that is there but altered,
    // zeroed or belonging elsewhere, and -9 for one that the shortened file no longer holds.
    const Case cases[] = {
        {"header_page_size", [](auto &b) { b[kLogicalStart + 17] ^= 1; }, header, ""},
        {"header_version", [](auto &b) { b[kLogicalStart + 12] ^= 0x40; }, header, ""},
        {"header_reserved", [](auto &b) { b[kLogicalStart + 250] ^= 1; }, header, ""},
        {"header_signature", [](auto &b) { b[kLogicalStart + 3] ^= 1; }, header, ""},
        {"directory_page", [&](auto &b) { b[static_cast<size_t>(pageByte(dirPage))] ^= 1; },
         "TDIRManager.Load - can not load page, pageNo = " + std::to_string(dirPage), ""},
        {"data_page", [&](auto &b) { b[static_cast<size_t>(pageByte(dataPage))] ^= 1; }, "",
         "TArcAdvancedFileStream.SaveToStream - stored file could not be read in full, error -11."},
        {"truncated_in_data", [&](auto &b) { b.resize(static_cast<size_t>(pageByte(dataPage))); }, "",
         "TArcAdvancedFileStream.SaveToStream - stored file could not be read in full, error -9."},
        {"truncated_in_header", [](auto &b) { b.resize(kLogicalStart + 100); },
         "TArcHugeFile.ReadBuffer - Stream read error", ""},
        {"data_page_zeroed", zero(dataPage), "",
         "TArcAdvancedFileStream.SaveToStream - stored file could not be read in full, error -11."},
        {"data_page_taken_by_its_map_page", copy(mapPage, dataPage), "",
         "TArcAdvancedFileStream.SaveToStream - stored file could not be read in full, error -11."},
        {"data_page_taken_by_a_directory_page", copy(dirPage, dataPage), "",
         "TArcAdvancedFileStream.SaveToStream - stored file could not be read in full, error -11."},
        {"map_page_zeroed", zero(mapPage), "",
         "TUserFilePageMapManager.GetMaps - Error on reading map page. MapPageNo=" + std::to_string(mapPage) + " i=0"},
        {"map_page_taken_by_a_data_page", copy(dataPage, mapPage), "",
         "TUserFilePageMapManager.GetMaps - Error on reading map page. MapPageNo=" + std::to_string(mapPage) + " i=0"},
        {"directory_page_zeroed", zero(dirPage),
         "TDIRManager.Load - can not load page, pageNo = " + std::to_string(dirPage), ""},
        {"directory_page_taken_by_a_data_page", copy(dataPage, dirPage),
         "TDIRManager.Load - can not load page, pageNo = " + std::to_string(dirPage), ""},
        {"free_space_page_zeroed", zero(pfsPage),
         "TFreeSpaceManager.LoadPFS - can not load page, pageNo = " + std::to_string(pfsPage), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy of the intact bytes, so damage does not add up from one
        // to the next.
        auto bytes = good;
        c.damage(bytes);
        WriteWholeFile(dir.Native("bad.arc"), bytes);
        fs::rename(dir.Native("bad.arc"), dir.Native("good.arc.tmp"));
        fs::rename(dir.Native("good.arc.tmp"), dir.Native("bad.arc"));
        std::string opened;
        std::unique_ptr<TArchiveFileSystem> arc;
        try {
            arc = OpenArchive(dir, "bad.arc", u"pw", 0, true);
        } catch (const Exception &ex) {
            opened = ex.what();
        }
        if (!c.opening.empty()) {
            std::string want = c.opening;
            const auto at = want.find("good.arc");
            if (at != std::string::npos) {
                want.replace(at, 8, "bad.arc");
            }
            EXPECT_EQ(opened, want);
            continue;
        }
        // The text caught while opening is printed here, since without an archive there is nothing
        // to export and the reason would otherwise be lost.
        ASSERT_TRUE(arc) << opened;
        EXPECT_EQ(MessageOf([&] { GetFile(*arc, u"\\data.bin"); }), c.reading);
    }
}

} // namespace
