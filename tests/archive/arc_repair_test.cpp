// Repair of damaged archives and the password changes that go through a rebuild.
#include "archive/host/host_files.h"
#include "archive/whole_archive.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

const std::u16string kCRLF = u"\r\n";

// The page that holds the first bytes of a stored file.
int32_t FirstDataPage(TArchiveFileSystem &arc, const std::u16string &path)
{
    TDirectoryElement e;
    arc.DMHandle()->ReadItem(arc.DMHandle()->FindByName(path), e);
    TIntegerArray pages(0, 10, 100);
    arc.UFMHandle()->GetPages(e, 0, 1, false, pages);
    return pages.ItemCount > 0 ? pages[0] : -1;
}

void FlipByte(const std::string &path, int64_t offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    char c = 0;
    file.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    file.seekp(offset);
    file.write(&c, 1);
}

// \keep\one.bin (3 pages), \keep\two.txt, \broken.bin (2 pages), \own.bin (own password), empty \none.txt
void FillArchive(TArchiveFileSystem &arc)
{
    ASSERT_TRUE(arc.ForceDirectories(u"\\keep\\empty"));
    PutFile(arc, u"\\keep\\one.bin", Pattern(10000, 1));
    PutFile(arc, u"\\keep\\two.txt", Pattern(100, 2));
    PutFile(arc, u"\\broken.bin", Pattern(6000, 3));
    PutFile(arc, u"\\own.bin", Pattern(5000, 4), u"file-pw");
    PutFile(arc, u"\\none.txt", {});
    ASSERT_TRUE(arc.DeleteFile(u"\\keep\\two.txt"));
    PutFile(arc, u"\\keep\\two.txt", Pattern(100, 2));
}

std::vector<char> OwnFile(TArchiveFileSystem &arc, const std::u16string &path, const std::u16string &password)
{
    TArcFileStream stream(&arc, path, 0, password, {}, {}, arcNone);
    TMemoryStream out;
    stream.SaveToStream(out);
    return {out.Data().begin(), out.Data().end()};
}

// Whether the file reads back whole and unchanged (a damaged page may raise or come back short).
bool ReadsBack(TArchiveFileSystem &arc, const std::u16string &path, const std::vector<char> &want)
{
    try {
        return GetFile(arc, path) == want;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

TEST(ArcRepair, RebuildKeepsEveryReadableFile)
{
    for (const std::u16string &password : {std::u16string{}, std::u16string{u"arc-pw"}}) {
        SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
        TempFolder dir;
        auto arc = NewArchive(dir, "a.arc", password);
        FillArchive(*arc);
        ASSERT_TRUE(arc->SetCurrentDir(u"\\keep"));
        std::u16string log = u"old text";
        ASSERT_TRUE(arc->Repair(log, true)) << Utf16ToUtf8(log);
        EXPECT_EQ(log, u"");
        EXPECT_EQ(arc->GetCurrentDir(), u"\\keep");
        EXPECT_FALSE(HostFileExists(dir.Path("a.arc_new")));
        EXPECT_FALSE(HostFileExists(dir.Path("a.arc0"))) << "the backup goes once the rebuilt file stands";

        arc.reset();
        arc = OpenArchive(dir, "a.arc", password);
        EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1));
        EXPECT_EQ(GetFile(*arc, u"\\keep\\two.txt"), Pattern(100, 2));
        EXPECT_EQ(GetFile(*arc, u"\\broken.bin"), Pattern(6000, 3));
        EXPECT_EQ(GetFile(*arc, u"\\none.txt"), std::vector<char>{});
        EXPECT_TRUE(arc->DirectoryExists(u"\\keep\\empty"));
        EXPECT_EQ(OwnFile(*arc, u"\\own.bin", u"file-pw"), Pattern(5000, 4)) << "a file keeps its own password";
        EXPECT_EQ(arc->GetEncrypted(), !password.empty());
    }
}

// The byte offset in the host file of a byte in a page's data (a single part carries a part header first).
int64_t DataByteOffset(int32_t page, int32_t at)
{
    return kPartHeaderSize + int64_t{page} * 4096 + kPageHeaderSize + at;
}

TEST(ArcRepair, DamagedDataPageIsLeftOutAndLogged)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc", u"arc-pw");
    FillArchive(*arc);
    const int32_t page = FirstDataPage(*arc, u"\\broken.bin");
    ASSERT_GT(page, 0);
    arc.reset();
    FlipByte(dir.Native("a.arc"), DataByteOffset(page, 100));

    // Without DeleteCorruptedFiles the damaged page is copied as it reads, and the file stays.
    ASSERT_TRUE(HostCopyFile(dir.Path("a.arc"), dir.Path("b.arc"), false));
    {
        auto keep = OpenArchive(dir, "b.arc", u"arc-pw");
        std::u16string log;
        ASSERT_TRUE(keep->Repair(log, false)) << Utf16ToUtf8(log);
        EXPECT_EQ(log, u"");
        EXPECT_TRUE(keep->FileExists(u"\\broken.bin"));
        EXPECT_EQ(GetFile(*keep, u"\\keep\\one.bin"), Pattern(10000, 1));
    }

    arc = OpenArchive(dir, "a.arc", u"arc-pw");
    EXPECT_FALSE(ReadsBack(*arc, u"\\broken.bin", Pattern(6000, 3)));
    std::u16string log;
    ASSERT_TRUE(arc->Repair(log, true));
    EXPECT_EQ(log, u"File \"\\broken.bin\" deleted. " + kCRLF);
    EXPECT_FALSE(arc->FileExists(u"\\broken.bin"));
    arc.reset();
    arc = OpenArchive(dir, "a.arc", u"arc-pw");
    EXPECT_FALSE(arc->FileExists(u"\\broken.bin"));
    EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1));
    EXPECT_EQ(GetFile(*arc, u"\\keep\\two.txt"), Pattern(100, 2));
    EXPECT_EQ(OwnFile(*arc, u"\\own.bin", u"file-pw"), Pattern(5000, 4));
}

TEST(ArcRepair, DamagedPageMap)
{
    TempFolder dir;
    int32_t mapPage = -1;
    {
        auto arc = NewArchive(dir, "a.arc");
        FillArchive(*arc);
        TDirectoryElement e;
        arc->DMHandle()->ReadItem(arc->DMHandle()->FindByName(u"\\broken.bin"), e);
        mapPage = e.FirstMapPageNo;
    }
    ASSERT_GT(mapPage, 0);
    FlipByte(dir.Native("a.arc"), DataByteOffset(mapPage, 1));
    const std::vector<char> damaged = ReadWholeFile(dir.Native("a.arc"));

    // Without DeleteCorruptedFiles a map that cannot be read ends the rebuild; nothing changes.
    auto arc = OpenArchive(dir, "a.arc");
    std::u16string log;
    EXPECT_FALSE(arc->Repair(log, false));
    EXPECT_EQ(log.rfind(u"Critical error occured. Original file restored." + kCRLF, 0), 0u) << Utf16ToUtf8(log);
    EXPECT_FALSE(HostFileExists(dir.Path("a.arc_new")));
    arc.reset();
    EXPECT_EQ(ReadWholeFile(dir.Native("a.arc")), damaged);

    arc = OpenArchive(dir, "a.arc");
    ASSERT_TRUE(arc->Repair(log, true));
    EXPECT_EQ(log, u"File \"\\broken.bin\" deleted. " + kCRLF);
    EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1));
}

TEST(ArcRepair, CancelReadOnlyAndBackupNames)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    FillArchive(*arc);
    arc.reset();
    const std::vector<char> before = ReadWholeFile(dir.Native("a.arc"));

    {
        auto readOnly = OpenArchive(dir, "a.arc", {}, 0);
        std::u16string log;
        EXPECT_FALSE(readOnly->Repair(log, true));
        EXPECT_FALSE(HostFileExists(dir.Path("a.arc_new")));
    }

    arc = OpenArchive(dir, "a.arc");
    int calls = 0;
    arc->OnProgress = [&](TArchiveFileSystem *, double, bool &cancel) { cancel = ++calls == 3; };
    std::u16string log;
    EXPECT_FALSE(arc->Repair(log, true));
    EXPECT_EQ(log, u"RepairFile cancelled. Original file restored." + kCRLF);
    EXPECT_FALSE(HostFileExists(dir.Path("a.arc_new"))) << "a cancelled rebuild leaves nothing behind";
    // Compared before anything is read through the archive: opening a file of a writable archive stamps its
    // access time, which changes the bytes whenever the two-second clock has stepped since the file was stored.
    // The engine writes straight to the host file, so what the rebuild did is on disk already.
    EXPECT_EQ(ReadWholeFile(dir.Native("a.arc")), before) << "a cancelled rebuild writes nothing to the archive";
    EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1)) << "the archive stays usable";
    arc.reset();

    // A file already named like the first backup: the repair takes the next name and leaves that file.
    WriteWholeFile(dir.Native("a.arc0"), Pattern(5, 7));
    arc = OpenArchive(dir, "a.arc");
    ASSERT_TRUE(arc->Repair(log, true));
    EXPECT_EQ(ReadWholeFile(dir.Native("a.arc0")), Pattern(5, 7));
    EXPECT_FALSE(HostFileExists(dir.Path("a.arc1")));
    EXPECT_EQ(GetFile(*arc, u"\\keep\\two.txt"), Pattern(100, 2));
}

TEST(ArcRepair, NewPasswordOpensAloneAfterwards)
{
    struct Case {
        const char *name;
        std::u16string from;
        std::u16string to;
    };
    const Case cases[] = {
        {"plain to encrypted", u"", u"new-pw"},
        {"encrypted to another password", u"old-pw", u"new-pw"},
        {"encrypted to plain", u"old-pw", u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        auto arc = NewArchive(dir, "a.arc", c.from);
        FillArchive(*arc);
        ASSERT_TRUE(arc->ChangeEncryption(c.to, u"Pet?", u"Rex"));
        EXPECT_EQ(arc->Password(), c.to);
        EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1));
        arc.reset();

        if (!c.to.empty()) {
            if (!c.from.empty()) {
                EXPECT_ANY_THROW(OpenArchive(dir, "a.arc", c.from)) << "the old password no longer opens it";
            }
            EXPECT_ANY_THROW(OpenArchive(dir, "a.arc", u"wrong"));
            EXPECT_TRUE(IsSingleFileEncrypted(dir.Path("a.arc")));
            EXPECT_EQ(GetControlQuestion(dir.Path("a.arc")), u"Pet?");
            std::u16string restored;
            EXPECT_TRUE(RestorePasswordByControlAnswer(dir.Path("a.arc"), u"Rex", restored));
            EXPECT_EQ(restored, c.to);
            EXPECT_FALSE(RestorePasswordByControlAnswer(dir.Path("a.arc"), u"Max", restored));
        }
        arc = OpenArchive(dir, "a.arc", c.to);
        EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1));
        EXPECT_EQ(GetFile(*arc, u"\\broken.bin"), Pattern(6000, 3));
        EXPECT_EQ(OwnFile(*arc, u"\\own.bin", u"file-pw"), Pattern(5000, 4));
    }
}

TEST(ArcRepair, NewQuestionKeepsTheArchiveKey)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc", u"same-pw");
    FillArchive(*arc);
    ASSERT_TRUE(arc->ChangeEncryption(u"same-pw", u"Town?", u"Kyoto"));
    EXPECT_EQ(arc->ControlQuestion(), u"Town?");
    PutFile(*arc, u"\\after.bin", Pattern(9000, 8));
    arc.reset();

    // Pages written before and after the change read back: the new header holds the same key.
    arc = OpenArchive(dir, "a.arc", u"same-pw");
    EXPECT_EQ(GetFile(*arc, u"\\keep\\one.bin"), Pattern(10000, 1));
    EXPECT_EQ(GetFile(*arc, u"\\after.bin"), Pattern(9000, 8));
    EXPECT_EQ(arc->ControlQuestion(), u"Town?");
    std::u16string restored;
    EXPECT_TRUE(RestorePasswordByControlAnswer(dir.Path("a.arc"), u"Kyoto", restored));
    EXPECT_EQ(restored, u"same-pw");
}
