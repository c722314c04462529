// Repair of damaged archives and the password changes that go through a rebuild.
#include "archive/filesystem/opened_archive.h"
#include "archive/host/host_files.h"
#include "archive/host/part_file_chain.h"
#include "archive/host/side_files.h"
#include "archive/whole_archive.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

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

void FlipByte(const std::string &path, int64_t offset, char mask = 0x5A)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    char c = 0;
    file.read(&c, 1);
    c = static_cast<char>(c ^ mask);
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

    // Without DeleteCorruptedFiles the file stays, named, with its damaged page as unreadable as before.
    ASSERT_TRUE(HostCopyFile(dir.Path("a.arc"), dir.Path("b.arc"), false));
    {
        auto keep = OpenArchive(dir, "b.arc", u"arc-pw");
        std::u16string log;
        ASSERT_TRUE(keep->Repair(log, false)) << Utf16ToUtf8(log);
        EXPECT_EQ(log, u"File \"\\broken.bin\" kept, but not whole: 1 of its pages could not be read. " + kCRLF);
        EXPECT_TRUE(keep->FileExists(u"\\broken.bin"));
        EXPECT_FALSE(ReadsBack(*keep, u"\\broken.bin", Pattern(6000, 3)));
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

namespace {

constexpr int64_t kPartSize = 16384;
constexpr size_t kTailSize = 30000;

// In parts of kPartSize, growing a page at a time: the last page of the chain is the last one taken.
std::unique_ptr<TArchiveFileSystem> NewArchiveInParts(const TempFolder &dir, const std::string &name,
                                                      const std::u16string &password)
{
    return std::make_unique<TArchiveFileSystem>(dir.Path(name), kArcModeCreate, false, password, std::u16string{},
                                                std::u16string{}, arcNone, 4096, 1, kPartSize);
}

// What FillArchive stores, and \tail.bin behind it.
struct KeptFile {
    std::u16string path;
    std::vector<char> bytes;
    std::u16string password; // its own
};
const std::vector<KeptFile> &StoredFiles()
{
    static const std::vector<KeptFile> files = {
        {u"\\keep\\one.bin", Pattern(10000, 1), {}},
        {u"\\keep\\two.txt", Pattern(100, 2), {}},
        {u"\\broken.bin", Pattern(6000, 3), {}},
        {u"\\own.bin", Pattern(5000, 4), u"file-pw"},
        {u"\\none.txt", {}, {}},
        {u"\\tail.bin", Pattern(kTailSize, 9), {}},
    };
    return files;
}

void FillWithTail(TArchiveFileSystem &arc)
{
    FillArchive(arc);
    PutFile(arc, u"\\tail.bin", Pattern(kTailSize, 9));
}

bool ReadsWhole(TArchiveFileSystem &arc, const KeptFile &file)
{
    try {
        return (file.password.empty() ? GetFile(arc, file.path) : OwnFile(arc, file.path, file.password)) == file.bytes;
    } catch (const std::exception &) {
        return false;
    }
}

// A damaged file says so when it is read: it never hands over other bytes as its own.
bool RefusesToRead(TArchiveFileSystem &arc, const std::u16string &path)
{
    try {
        GetFile(arc, path);
    } catch (const std::exception &) {
        return true;
    }
    return false;
}

// Every file in the folder (an archive's parts and whatever lies beside them) with its bytes.
std::map<std::string, std::vector<char>> FolderFiles(const TempFolder &dir)
{
    std::map<std::string, std::vector<char>> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.Native(""))) {
        files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    }
    return files;
}

// The page of a stored file that holds the byte at Position.
int32_t DataPageAt(TArchiveFileSystem &arc, const std::u16string &path, int64_t Position)
{
    TDirectoryElement e;
    arc.DMHandle()->ReadItem(arc.DMHandle()->FindByName(path), e);
    TIntegerArray pages(0, 10, 100);
    arc.UFMHandle()->GetPages(e, Position, 1, false, pages);
    return pages.ItemCount > 0 ? pages[0] : -1;
}

// One kind of damage to a.arc (password arc-pw, FillWithTail's content): the files it leaves unreadable.
struct Damage {
    const char *name;
    std::function<std::set<std::u16string>(const TempFolder &)> make;
    bool cutsChainShort = false; // the chain then ends before pages in use
};

std::set<std::u16string> FlippedBit(const TempFolder &dir)
{
    auto arc = NewArchive(dir, "a.arc", u"arc-pw");
    FillWithTail(*arc);
    const int32_t page = FirstDataPage(*arc, u"\\broken.bin");
    arc.reset();
    FlipByte(dir.Native("a.arc"), DataByteOffset(page, 100), 0x01);
    return {u"\\broken.bin"};
}

// A page whose header says it is a file map where the data belongs: its checksum, which covers the data
// alone, still fits.
std::set<std::u16string> MisplacedPage(const TempFolder &dir)
{
    auto arc = NewArchive(dir, "a.arc", u"arc-pw");
    FillWithTail(*arc);
    const int32_t page = FirstDataPage(*arc, u"\\broken.bin");
    arc.reset();
    FlipByte(dir.Native("a.arc"), DataByteOffset(page, 0) - kPageHeaderSize + offsetof(TPageHeader, PageType),
             ptFileData ^ ptFileMap);
    return {u"\\broken.bin"};
}

// The last part of a chain loses its end, inside the last page of file data it holds.
std::set<std::u16string> LastPartCutShort(const TempFolder &dir)
{
    auto arc = NewArchiveInParts(dir, "a.arc", u"arc-pw");
    FillWithTail(*arc);
    const int64_t partData = kPartSize - kPartHeaderSize;
    const std::vector<std::u16string> parts = ChainPartNames(dir.Path("a.arc"));
    const int64_t lastPartStart = static_cast<int64_t>(parts.size() - 1) * partData;
    int32_t cutPage = -1;
    std::u16string owner;
    for (const auto &file : StoredFiles()) {
        for (size_t at = 0; at < file.bytes.size(); at += 4096 - kPageHeaderSize) {
            const int32_t page = DataPageAt(*arc, file.path, static_cast<int64_t>(at));
            if (int64_t{page} * 4096 + kPageHeaderSize >= lastPartStart && page > cutPage) {
                cutPage = page;
                owner = file.path;
            }
        }
    }
    arc.reset();
    if (cutPage < 0) {
        ADD_FAILURE() << "no file has data in the last part";
        return {};
    }
    const int64_t cut = int64_t{cutPage} * 4096 + kPageHeaderSize + 100;
    std::filesystem::resize_file(Utf16ToUtf8(parts.back()), kPartHeaderSize + cut - lastPartStart);
    return {owner};
}

} // namespace

// A rebuild never makes a page it could not read into good-looking data. A password change that meets
// one fails and leaves every file of the archive as it was, saying why; a repair that keeps files keeps
// such a file with that page still unreadable and names it; one that leaves them out names it too.
TEST(ArcRepair, DamageIsNeverCopiedAsGoodData)
{
    const Damage kDamages[] = {
        {"flipped_bit", FlippedBit},
        {"misplaced_page", MisplacedPage},
        {"last_part_cut_short", LastPartCutShort, true},
    };
    enum class Op { PasswordChange, RepairKeepingFiles, RepairLeavingOut };
    const std::pair<const char *, Op> kOps[] = {
        {"password_change", Op::PasswordChange},
        {"repair_keeping_files", Op::RepairKeepingFiles},
        {"repair_leaving_out", Op::RepairLeavingOut},
    };
    for (const auto &damage : kDamages) {
        for (const auto &[opName, op] : kOps) {
            SCOPED_TRACE(std::string(damage.name) + " " + opName);
            TempFolder dir;
            const std::set<std::u16string> damaged = damage.make(dir);
            ASSERT_FALSE(damaged.empty());
            {
                // The damage is where it was meant: those files fail, and only those.
                auto reader = OpenArchive(dir, "a.arc", u"arc-pw", 0);
                for (const auto &file : StoredFiles()) {
                    EXPECT_EQ(ReadsWhole(*reader, file), damaged.count(file.path) == 0) << Utf16ToUtf8(file.path);
                }
            }
            const auto before = FolderFiles(dir);
            if (damage.cutsChainShort) {
                // Its chain no longer reaches every page in use: no writer takes it, so neither a repair nor
                // a password change can start, and nothing of it changes.
                EXPECT_THROW(OpenArchive(dir, "a.arc", u"arc-pw"), EArchiveCutShort);
                EXPECT_TRUE(FolderFiles(dir) == before);
                continue;
            }
            auto arc = OpenArchive(dir, "a.arc", u"arc-pw");
            std::u16string log;
            bool done = false;
            switch (op) {
            case Op::PasswordChange:
                done = arc->ChangeEncryption(u"new-pw", u"Pet?", u"Rex");
                log = arc->PasswordChangeLog();
                break;
            case Op::RepairKeepingFiles:
                done = arc->Repair(log, false);
                break;
            case Op::RepairLeavingOut:
                done = arc->Repair(log, true);
                break;
            }
            EXPECT_EQ(done, op != Op::PasswordChange) << Utf16ToUtf8(log);
            for (const auto &path : damaged) {
                const std::u16string named = op == Op::PasswordChange ? u"ChangeEncryption - " + path
                    : op == Op::RepairKeepingFiles
                    ? u"File \"" + path + u"\" kept, but not whole: 1 of its pages could not be read. " + kCRLF
                    : u"File \"" + path + u"\" deleted. " + kCRLF;
                EXPECT_NE(log.find(named), std::u16string::npos) << Utf16ToUtf8(log);
            }
            if (op == Op::PasswordChange) {
                EXPECT_EQ(log.rfind(u"Critical error occured. Original file restored." + kCRLF, 0), 0u);
                const auto after = FolderFiles(dir);
                EXPECT_TRUE(after == before) << "the archive is left as it was, every part of it";
                EXPECT_EQ(arc->Password(), u"arc-pw");
            }
            arc.reset();
            EXPECT_ANY_THROW(OpenArchive(dir, "a.arc", op == Op::PasswordChange ? u"new-pw" : u"wrong", 0));
            try {
                arc = OpenArchive(dir, "a.arc", u"arc-pw", 0);
            } catch (const std::exception &e) {
                ADD_FAILURE() << "the archive no longer opens with its password: " << e.what();
                continue;
            }
            for (const auto &file : StoredFiles()) {
                SCOPED_TRACE(Utf16ToUtf8(file.path));
                if (damaged.count(file.path) == 0) {
                    EXPECT_TRUE(ReadsWhole(*arc, file));
                } else if (op == Op::RepairLeavingOut) {
                    EXPECT_FALSE(arc->FileExists(file.path));
                } else {
                    EXPECT_TRUE(arc->FileExists(file.path));
                    EXPECT_TRUE(RefusesToRead(*arc, file.path));
                }
            }
        }
    }
}

// A rebuilt archive keeps the part size the user gave it: a repair and a password change leave a chain of
// parts of that size, and nothing of the old chain beside it.
TEST(ArcRepair, ARebuildKeepsThePartSize)
{
    struct Case {
        const char *name;
        std::u16string from;
        std::u16string to; // the password afterwards
        bool repair;
    };
    const Case kCases[] = {
        {"repair", u"arc-pw", u"arc-pw", true},
        {"new_password", u"arc-pw", u"new-pw", false},
        {"plain_to_encrypted", u"", u"new-pw", false},
        {"encrypted_to_plain", u"arc-pw", u"", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        auto arc = NewArchiveInParts(dir, "a.arc", c.from);
        FillWithTail(*arc);
        ASSERT_GT(ChainPartNames(dir.Path("a.arc")).size(), 2u);
        std::u16string log;
        ASSERT_TRUE(c.repair ? arc->Repair(log, true) : arc->ChangeEncryption(c.to, {}, {})) << Utf16ToUtf8(log);
        arc.reset();

        const std::vector<std::u16string> parts = ChainPartNames(dir.Path("a.arc"));
        EXPECT_GT(parts.size(), 2u);
        std::set<std::string> partNames;
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto size = static_cast<int64_t>(std::filesystem::file_size(Utf16ToUtf8(parts[i])));
            EXPECT_TRUE(i + 1 == parts.size() ? size <= kPartSize : size == kPartSize) << i << ": " << size;
            partNames.insert(std::filesystem::path(Utf16ToUtf8(parts[i])).filename().string());
        }
        std::set<std::string> inFolder;
        for (const auto &[name, bytes] : FolderFiles(dir)) {
            inFolder.insert(name);
        }
        EXPECT_EQ(inFolder, partNames) << "the old chain's parts go with it";
        TArcHugeFile chain(dir.Path("a.arc"), true, false, false, -1);
        ASSERT_TRUE(chain.Open(false, false));
        EXPECT_EQ(chain.PartitionSize(), kPartSize);
        chain.Close();

        arc = OpenArchive(dir, "a.arc", c.to);
        for (const auto &file : StoredFiles()) {
            EXPECT_TRUE(ReadsWhole(*arc, file)) << Utf16ToUtf8(file.path);
        }
        PutFile(*arc, u"\\after.bin", Pattern(40000, 10));
        arc.reset();
        arc = OpenArchive(dir, "a.arc", c.to, 0);
        EXPECT_EQ(GetFile(*arc, u"\\after.bin"), Pattern(40000, 10)) << "the chain grows on in parts of its size";
    }
}
