// Whole-archive functions: streams and files, self-extracting executables, archive files by name,
// programs and libraries taken out of an archive, per-file password changes.
#include "archive/host/host_files.h"
#include "archive/whole_archive.h"
#include "tests/archive/arc_engine_test_util.h"
#include "tests/support/patience.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Writes the small content that ExpectSmall looks for; sizes and pattern seeds in the two must
// stay equal. The folders come first, as the files are put inside them.
void FillSmall(TArchiveFileSystem &arc)
{
    ASSERT_TRUE(arc.ForceDirectories(u"\\web\\img"));
    PutFile(arc, u"\\web\\index.html", Pattern(3000, 1));
    PutFile(arc, u"\\web\\img\\logo.png", Pattern(20000, 2));
}

void ExpectSmall(TArchiveFileSystem &arc)
{
    EXPECT_EQ(GetFile(arc, u"\\web\\index.html"), Pattern(3000, 1));
    EXPECT_EQ(GetFile(arc, u"\\web\\img\\logo.png"), Pattern(20000, 2));
}

// Polls every 20 ms until the file exists and is not empty, or until the time limit passes. The
// size check matters because a shell creates the target of a redirection before the command writes
// to it; existence alone could let the caller read an empty file.
bool WaitForFile(const std::string &path)
{
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path) && fs::file_size(path) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST(ArcWhole, SaveAndLoadThroughStreamsAndFiles)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc", u"pw");
    FillSmall(*arc);
    arc->SaveToFile(dir.Path("copy.arc"));
    TMemoryStream image;
    arc->SaveToStream(image);
    EXPECT_EQ(image.GetPosition(), 0) << "the stream's position comes back";
    // The image is the archive's disk size plus one part header. The truncation test below relies
    // on the same layout when it subtracts the header.
    EXPECT_EQ(image.GetSize(), arc->DiskSize() + kPartHeaderSize);
    const std::vector<char> saved = ReadWholeFile(dir.Native("copy.arc"));
    EXPECT_EQ(std::vector<char>(image.Data().begin(), image.Data().end()), saved) << "the file holds the same image";
    arc.reset();

    auto copy = OpenArchive(dir, "copy.arc", u"pw");
    ExpectSmall(*copy);

    // Loading replaces an archive's content with the stream's.
    auto other = NewArchive(dir, "other.arc", u"pw");
    PutFile(*other, u"\\gone.txt", Pattern(10));
    // Uses the image saved above, which is why its position had to be back at 0.
    other->LoadFromStream(image);
    EXPECT_FALSE(other->FileExists(u"\\gone.txt"));
    ExpectSmall(*other);
    other.reset();
    // Reopening shows that the loaded content is in the file on disk and not only in the object
    // that loaded it.
    other = OpenArchive(dir, "other.arc", u"pw");
    ExpectSmall(*other);
    other.reset();

    auto fromFile = NewArchive(dir, "third.arc", u"pw");
    fromFile->LoadFromFile(dir.Path("copy.arc"));
    ExpectSmall(*fromFile);

    // Mode 0 opens the archive for reading only, so loading must be refused with this exact
    // message.
    auto readOnly = OpenArchive(dir, "copy.arc", u"pw", 0);
    EXPECT_EQ(MessageOf([&] { readOnly->LoadFromStream(image); }),
              "TArchiveFileSystem.LoadFromStream - file is in read only mode!");
}

TEST(ArcWhole, SelfExtractingExecutableOpensByItsOwnName)
{
    TempFolder dir;
    {
        auto arc = NewArchive(dir, "a.arc", u"pw");
        FillSmall(*arc);
    }
    // The stub is a real program: the output still runs, and it is an archive.
    ASSERT_TRUE(HostCopyFile(u"/bin/true", dir.Path("stub"), false));
    // The block above has closed a.arc by now, so MakeSFX reads a finished file.
    MakeSFX(dir.Path("a.arc"), dir.Path("stub"), dir.Path("sfx"));
    EXPECT_EQ(std::system(dir.Native("sfx").c_str()), 0);
    EXPECT_TRUE(IsArcFile(dir.Path("sfx")));
    {
        auto sfx = OpenArchive(dir, "sfx", u"pw", 0, true);
        ExpectSmall(*sfx);
    }
    // The stub has to stay a byte-for-byte prefix of the result, with the archive after it, which
    // the size check before the comparison confirms.
    std::vector<char> stub = ReadWholeFile(dir.Native("stub"));
    std::vector<char> made = ReadWholeFile(dir.Native("sfx"));
    ASSERT_GT(made.size(), stub.size());
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), made.begin())) << "the stub's bytes come first, unchanged";

    // From an archive object and a stub stream.
    TFileStream stubStream(dir.Native("stub"), fmOpenRead);
    // The archive is passed as a temporary, so no variable of this test keeps it once the call is
    // over.
    MakeSFX2(OpenArchive(dir, "a.arc", u"pw", 0), stubStream, dir.Path("sfx2"));
    {
        auto sfx2 = OpenArchive(dir, "sfx2", u"pw", 0);
        ExpectSmall(*sfx2);
    }

    struct Case {
        const char *name;
        std::u16string archive;
        std::u16string stub;
        std::string want;
    };
    // In the last row the stub is given as the archive too. It exists and can be read, yet the
    // message is the same as for a missing file, because it holds no archive.
    const Case cases[] = {
        {"blank stub", dir.Path("a.arc"), u"", "MakeSFX - SFXStub file name is blank"},
        {"missing stub", dir.Path("a.arc"), dir.Path("nostub"), "MakeSFX - Cannot open file " + dir.Native("nostub")},
        {"missing archive", dir.Path("none.arc"), dir.Path("stub"),
         "MakeSFX - Cannot open file " + dir.Native("none.arc")},
        {"not an archive", dir.Path("stub"), dir.Path("stub"), "MakeSFX - Cannot open file " + dir.Native("stub")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All four cases aim at the same output name, so the single check after the loop covers
        // each of them.
        EXPECT_EQ(MessageOf([&] { MakeSFX(c.archive, c.stub, dir.Path("out")); }), c.want);
    }
    EXPECT_FALSE(HostFileExists(dir.Path("out"))) << "a refused call touches no file";
}

TEST(ArcWhole, ArchiveFilesByName)
{
    TempFolder dir;
    {
        auto arc = NewArchive(dir, "a.arc");
        FillSmall(*arc);
    }
    WriteWholeFile(dir.Native("plain.txt"), Pattern(1000));
    EXPECT_FALSE(IsArcFile(dir.Path("plain.txt")));
    EXPECT_FALSE(IsArcFile(dir.Path("missing")));
    EXPECT_TRUE(IsArcFile(dir.Path("a.arc")));
    // Of an archive in part files, its first file is one; a part from the middle of its chain, or its last
    // part, opens as a chain of its own but is not.
    {
        TArchiveFileSystem split(dir.Path("split.arc"), kArcModeCreate, false, {}, {}, {}, arcNone, 4096, 8, 16384);
        PutFile(split, u"\\big.bin", Pattern(60000, 3));
    }
    // Makes sure the file really was split as far as a fourth part; otherwise the refusals below
    // could pass just because the parts do not exist.
    ASSERT_TRUE(HostFileExists(dir.Path("split.arc3")));
    EXPECT_TRUE(IsArcFile(dir.Path("split.arc")));
    for (const char *part : {"split.arc1", "split.arc2", "split.arc3"}) {
        EXPECT_FALSE(IsArcFile(dir.Path(part))) << part;
    }

    // Copy, rename and delete form a chain, each working on the name the step before it left.
    // a.arc itself is untouched and serves the queries further down.
    EXPECT_TRUE(CopyArc(dir.Path("a.arc"), dir.Path("b.arc")));
    EXPECT_TRUE(RenameArc(dir.Path("b.arc"), dir.Path("c.arc")));
    EXPECT_FALSE(HostFileExists(dir.Path("b.arc")));
    {
        auto c = OpenArchive(dir, "c.arc");
        ExpectSmall(*c);
    }
    EXPECT_TRUE(DeleteArc(dir.Path("c.arc")));
    EXPECT_FALSE(HostFileExists(dir.Path("c.arc")));
    EXPECT_FALSE(IsSingleFileEncrypted(dir.Path("a.arc")));
    EXPECT_EQ(GetControlQuestion(dir.Path("a.arc")), u"");
    // The password argument is passed in with a value to show that, for an archive without
    // encryption, the call succeeds and leaves it as it was.
    std::u16string password = u"kept";
    EXPECT_TRUE(RestorePasswordByControlAnswer(dir.Path("a.arc"), u"any", password));
    EXPECT_EQ(password, u"kept");
    EXPECT_FALSE(GetTemporaryDirectory().empty());
    // Callers add a file name directly to this path, as the next tests do, so the trailing slash
    // is part of the contract.
    EXPECT_EQ(GetTemporaryDirectory().back(), u'/');
}

TEST(ArcWhole, RunApplicationStartsTheExportedProgram)
{
    TempFolder dir;
    TempFolder work;
    auto arc = NewArchive(dir, "a.arc");
    // The process id keeps test processes running at the same time from meeting under one name in
    // the shared temporary folder.
    const std::string name = "quorvel-run-" + std::to_string(::getpid()) + ".sh";
    // Records two arguments and the working directory, divided by "|". result.txt is a relative
    // name, so it lands in whichever folder the program was started in.
    const std::string script = "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$(pwd)\" > result.txt\n";
    ASSERT_TRUE(arc->CreateDir(u"\\bin"));
    PutFile(*arc, u"\\bin\\" + Utf8ToUtf16(name), std::vector<char>(script.begin(), script.end()));
    const std::string exported = Utf16ToUtf8(GetTemporaryDirectory()) + name;

    // A name missing from the archive gives false, and nothing is exported for it.
    EXPECT_FALSE(arc->RunApplication(u"\\bin\\absent.sh", u"", u"", 1));
    EXPECT_FALSE(fs::exists(exported));

    // Parameters become arguments of their own: a quoted blank or a ";" starts no shell command.
    ASSERT_TRUE(
        arc->RunApplication(u"\\bin\\" + Utf8ToUtf16(name), u"\"two words\" a;b", Utf8ToUtf16(work.Native("")), 1));
    // The result is written by another process, so the test waits for it and does not read at
    // once.
    ASSERT_TRUE(WaitForFile(work.Native("result.txt")));
    const std::vector<char> result = ReadWholeFile(work.Native("result.txt"));
    // Native("") ends in a slash while pwd prints none, so the last character is cut: a folder
    // "/tmp/x/" is expected as "/tmp/x".
    EXPECT_EQ(std::string(result.begin(), result.end()),
              "two words|a;b|" + work.Native("").substr(0, work.Native("").size() - 1));
    EXPECT_FALSE(fs::exists(exported)) << "exported into a private folder, not the shared one";
}

TEST(ArcWhole, LoadLibraryFromTheArchive)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    const std::vector<char> library = ReadWholeFile("/lib/x86_64-linux-gnu/libz.so.1");
    ASSERT_FALSE(library.empty());
    const std::u16string name = u"quorvel-libz-" + WideDecimal(::getpid()) + u".so";
    PutFile(*arc, u"\\" + name, library);
    EXPECT_EQ(arc->LoadLibrary(u"\\absent.so"), nullptr);
    // The returned handle is an ordinary dlopen handle: dlsym and dlclose take it, and closing it
    // is up to the caller.
    void *handle = arc->LoadLibrary(u"\\" + name);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Version = const char *(*)();
    // Calling a function from the library proves that the bytes survived storage well enough to be
    // linked and run, which a handle alone would not.
    auto version = reinterpret_cast<Version>(::dlsym(handle, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_NE(std::string(version()), "");
    ::dlclose(handle);
    // Clears away an exported copy in the temporary folder once the library is closed. The remove
    // call simply returns false if there is no such file.
    fs::remove(Utf16ToUtf8(GetTemporaryDirectory() + name));
}

TEST(ArcWhole, ChangeFilesEncryptionByMask)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    // Three situations side by side: a.txt opens with the old password, b.txt has a different one,
    // and c.bin has none and lies outside the "*.txt" mask.
    PutFile(*arc, u"\\a.txt", Pattern(3000, 1), u"old");
    PutFile(*arc, u"\\b.txt", Pattern(4000, 2), u"other");
    PutFile(*arc, u"\\c.bin", Pattern(100, 3));
    int asked = 0;
    // Counts the questions and answers only for b.txt, skipping any other file. The name arrives
    // without the leading backslash used in the calls, hence the comparison with "b.txt".
    arc->OnPassword = [&](TArchiveFileSystem *, const std::u16string &name, std::u16string &password, bool &skip) {
        ++asked;
        password = u"other";
        skip = name != u"b.txt";
    };
    EXPECT_FALSE(arc->ChangeFilesEncryption(u"*.pdf", u"old", u"new", {}, {}));
    EXPECT_EQ(asked, 0) << "no match, no question";

    // a.txt opens with "old" and raises no question. b.txt does not, so the callback supplies
    // "other". Both end up with "new".
    EXPECT_TRUE(arc->ChangeFilesEncryption(u"*.txt", u"old", u"new", {}, {}));
    EXPECT_EQ(asked, 1) << "only the file the old password does not open";
    for (const char16_t *name : {u"\\a.txt", u"\\b.txt"}) {
        SCOPED_TRACE(Utf16ToUtf8(std::u16string(name)));
        EXPECT_TRUE(arc->IsPasswordValid(name, u"new"));
        EXPECT_FALSE(arc->IsPasswordValid(name, u"old"));
    }
    // Reads b.txt back under the new password, so the check covers the stored content and not just
    // whether the password is accepted.
    TArcFileStream stream(arc.get(), u"\\b.txt", 0, u"new", {}, {}, arcNone);
    TMemoryStream out;
    stream.SaveToStream(out);
    EXPECT_EQ(std::vector<char>(out.Data().begin(), out.Data().end()), Pattern(4000, 2));
}

// A stream cut short (at every page boundary, inside the header, inside a page) is refused before
// anything is replaced, unless only free pages are missing; the archive then still holds what it held,
// also on disk. An image accepted reads back whole.
TEST(ArcWhole, LoadFromStreamChecksTheWholeImage)
{
    TempFolder dir;
    TMemoryStream full;
    int32_t pageSize = 0;
    int64_t used = 0; // bytes of data up to the last page in use
    {
        auto source = NewArchive(dir, "b.arc", u"pw", 1000);
        ASSERT_TRUE(source->ForceDirectories(u"\\x"));
        PutFile(*source, u"\\x\\other.txt", Pattern(5000, 5));
        PutFile(*source, u"\\root.bin", Pattern(2500, 6));
        source->SaveToStream(full);
        pageSize = source->PFMHandle()->Header().PageSize;
        int32_t last = 0;
        // Keeps the highest page number that is not free. If pages 1 to 5 exist and 4 and 5 are
        // free, last ends at 3.
        for (int32_t page = 1; page < source->PFMHandle()->Header().TOTALPageCount; ++page) {
            last = source->FSMHandle()->IsPageFree(page) ? last : page;
        }
        // Page numbers start at 0, hence the plus one: with 1000-byte pages and last at 3, the
        // first 4000 bytes are needed.
        used = int64_t{last + 1} * pageSize;
    }
    const int64_t data = full.GetSize() - kPartHeaderSize;
    // Cut positions count from the end of the part header. 0 leaves the header alone, and the
    // other three fall inside the first 1000-byte page.
    std::vector<int64_t> cuts{0, 100, 256, 300};
    // Adds two cuts for each page, one in its middle and one at its end: 500 and 1000, then 1500
    // and 2000, and so on up to the full length.
    for (int64_t at = pageSize; at <= data; at += pageSize) {
        cuts.push_back(at - pageSize / 2);
        cuts.push_back(at);
    }
    int accepted = 0;
    for (const int64_t cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(data) + " bytes");
        // A new folder and archive for each cut, because an accepted image replaces the content
        // that the refusals are checked against.
        TempFolder work;
        {
            auto arc = NewArchive(work, "a.arc", u"pw");
            FillSmall(*arc);
        }
        TMemoryStream image;
        image.WriteBuffer(full.Memory(), kPartHeaderSize + cut);
        // An image counts as whole if it reaches past the last page in use and ends on a page
        // boundary. With used at 12000, a cut at 12000 or 13000 passes, while 11000 lacks data and
        // 12500 ends inside a page.
        const bool whole = cut >= used && cut % pageSize == 0;
        auto arc = OpenArchive(work, "a.arc", u"pw");
        const std::string error = MessageOf([&] { arc->LoadFromStream(image); });
        // MessageOf returns this fixed text when the call raised nothing, so equality means the
        // load was accepted. Acceptance must match the prediction in both directions.
        EXPECT_EQ(error == "(not raised as expected)", whole) << error;
        // Closed and opened again so that the checks below see the file on disk, for refused
        // images as well as accepted ones.
        arc.reset();
        auto reopened = OpenArchive(work, "a.arc", u"pw", 0);
        if (whole) {
            ++accepted;
            EXPECT_EQ(GetFile(*reopened, u"\\x\\other.txt"), Pattern(5000, 5));
            EXPECT_EQ(GetFile(*reopened, u"\\root.bin"), Pattern(2500, 6));
        } else {
            ExpectSmall(*reopened);
        }
    }
    // Guards the loop itself: if no cut had counted as whole, only refusals would have been
    // tested.
    EXPECT_GE(accepted, 1) << "the whole image is taken";
}
