// Folders, search, copies and the bulk operations between the disk and the archive.
#include "archive/host/disk_entries.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

// The names a search finds, sorted.
std::set<std::u16string> Found(TArchiveFileSystem &arc, const std::u16string &path, uint32_t attr)
{
    // Names go into a set, so neither the order of the search nor a name listed twice shows in a
    // result.
    std::set<std::u16string> names;
    TSearchRec rec;
    // A result of 0 means rec holds an entry. A missing folder ends the loop at once, so it gives
    // the same empty set as a pattern without matches.
    for (int32_t r = arc.FindFirst(path, attr, rec); r == 0; r = arc.FindNext(rec)) {
        names.insert(rec.Name);
    }
    arc.FindClose(rec);
    return names;
}

// \docs\a.txt, \docs\b.log, \docs\.hidden.txt (hidden), \docs\sub\c.txt, \top.txt
void FillTree(TArchiveFileSystem &arc)
{
    // An ASSERT in a helper leaves only the helper: the failure is recorded, yet the calling test
    // runs on. The call must also succeed on folders that exist, as one test fills the same tree
    // twice.
    ASSERT_TRUE(arc.ForceDirectories(u"\\docs\\sub"));
    // Each file has its own size and seed, so a later comparison with Pattern shows which file the
    // bytes came from.
    PutFile(arc, u"\\docs\\a.txt", Pattern(100, 1));
    PutFile(arc, u"\\docs\\b.log", Pattern(5000, 2));
    PutFile(arc, u"\\docs\\.hidden.txt", Pattern(10, 3));
    // faArchive stays set beside faHidden, so a search or deletion that asks for faArchive and
    // passes this file over does so because of the hidden bit.
    arc.FileSetAttr(u"\\docs\\.hidden.txt", faHidden | faArchive);
    PutFile(arc, u"\\docs\\sub\\c.txt", Pattern(9000, 4));
    PutFile(arc, u"\\top.txt", Pattern(7, 5));
}

// Makes four files and two folders below src. The count of 6 that the bulk tests expect is these
// entries; src itself is not counted.
void WriteDiskTree(const TempFolder &dir)
{
    fs::create_directories(dir.Native("src/inner/deeper"));
    WriteWholeFile(dir.Native("src/one.txt"), Pattern(300, 11));
    WriteWholeFile(dir.Native("src/two.bin"), Pattern(70000, 12));
    WriteWholeFile(dir.Native("src/inner/three.txt"), Pattern(5, 13));
    // An empty file has no bytes to carry over, so only its presence shows that a bulk operation
    // handled it.
    WriteWholeFile(dir.Native("src/inner/deeper/four.txt"), {});
}

} // namespace

// Walks folders through their life in one archive. The steps build on each other: the current
// folder set midway decides where relative names land, and the removals expect just the content
// made before.
TEST(ArcFolders, CreateEnterAndRemove)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    EXPECT_TRUE(arc->CreateDir(u"\\one"));
    EXPECT_FALSE(arc->CreateDir(u"\\missing\\two")) << "CreateDir makes one level only";
    EXPECT_TRUE(arc->ForceDirectories(u"\\missing\\two\\three"));
    EXPECT_TRUE(arc->DirectoryExists(u"\\missing\\two\\three"));
    EXPECT_TRUE(arc->IsFolderEmpty(u"\\one"));
    EXPECT_TRUE(arc->IsFolderEmpty(u"\\nowhere")) << "a folder that cannot be entered counts as empty";
    // \missing holds no file, only the folder two, and that is enough to make it not empty.
    EXPECT_FALSE(arc->IsFolderEmpty(u"\\missing"));

    ASSERT_TRUE(arc->SetCurrentDir(u"\\missing\\two"));
    PutFile(*arc, u"here.txt", Pattern(10));
    EXPECT_TRUE(arc->FileExists(u"\\missing\\two\\here.txt")) << "relative names start at the current folder";
    EXPECT_EQ(arc->CurrentDir(), arc->GetCurrentDir());
    EXPECT_TRUE(arc->IsFolderEmpty(u"three"));
    EXPECT_EQ(arc->GetCurrentDir(), u"\\missing\\two") << "IsFolderEmpty restores the current folder";
    // Back to the root first, so that the removals below do not take away the current folder.
    ASSERT_TRUE(arc->SetCurrentDir(u"\\"));

    EXPECT_FALSE(arc->RemoveDir(u"\\missing\\two")) << "a folder with content stays";
    // The result counts files, not folders: here.txt makes 1, while two and three go uncounted.
    EXPECT_EQ(arc->DeleteFolder(u"\\missing"), 1);
    EXPECT_FALSE(arc->DirectoryExists(u"\\missing"));
    // 0 is no sign of failure: an empty folder is removed and gives 0, and a folder that never
    // existed gives 0 too. Only DirectoryExists tells what happened.
    EXPECT_EQ(arc->DeleteFolder(u"\\one"), 0);
    EXPECT_FALSE(arc->DirectoryExists(u"\\one"));
    EXPECT_EQ(arc->DeleteFolder(u"\\never"), 0);

    // The first archive object must be gone before the file is opened again; the listing then
    // comes from the disk and not from what that object held.
    arc.reset();
    arc = OpenArchive(dir, "a.arc");
    EXPECT_EQ(Found(*arc, u"\\*.*", faAnyFile), std::set<std::u16string>{}) << "removals reach the disk";
}

// A path names one folder by its name: "*" and "?" are characters of a name there, patterns are for the
// search alone; a name past the stored length is cut as it was when the folder was made, so the folder
// is found again by the name it was made with.
TEST(ArcFolders, AFolderIsLookedUpByItsNameNeverAsAPattern)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    // 300 characters is past the stored length, which the cases below put at 259.
    const std::u16string longName(300, u'L');
    ASSERT_TRUE(arc->ForceDirectories(u"\\a!"));
    ASSERT_TRUE(arc->ForceDirectories(u"\\ab\\in"));
    // A file whose name "a*" would match, to show that a lookup of a folder takes neither a
    // pattern nor a file.
    PutFile(*arc, u"\\af.txt", Pattern(10, 1));
    ASSERT_TRUE(arc->ForceDirectories(u"\\" + longName));
    struct Case {
        const char *name;
        std::u16string path;
        bool exists;
    };
    // The long names turn on the cut at 259: 259 letters and "MORE" make 263, cut back to the
    // stored 259 and found. 258 letters are not cut, so they stay a different name and are not
    // found.
    const Case cases[] = {
        {"the name itself", u"\\a!", true},
        {"letter case aside", u"\\AB\\IN", true},
        {"a star is no pattern", u"\\a*", false},
        {"a question mark is no pattern", u"\\a?", false},
        {"a pattern on the way is no pattern", u"\\a?\\in", false},
        {"a file is no folder", u"\\af.txt", false},
        {"a long name is found again", u"\\" + longName, true},
        {"a long name is cut as it was stored", u"\\" + longName.substr(0, 259) + u"MORE", true},
        {"a shorter name is another", u"\\" + longName.substr(0, 258), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arc->DirectoryExists(c.path), c.exists);
    }
    // Folders of those names are made beside the ones a pattern would have matched, and hold files.
    ASSERT_TRUE(arc->ForceDirectories(u"\\a*"));
    // Read as a pattern, "a?" would match \a! or \ab and "in" would end up there. It has to make a
    // folder of its own.
    ASSERT_TRUE(arc->ForceDirectories(u"\\a?\\in"));
    PutFile(*arc, u"\\a*\\star.txt", Pattern(20, 2));
    PutFile(*arc, u"\\" + longName + u"\\two.txt", Pattern(30, 3));
    // faDirectory adds folders to the result but does not leave out ordinary files, so af.txt is
    // listed too.
    EXPECT_EQ(Found(*arc, u"\\*.*", faDirectory),
              (std::set<std::u16string>{u"a!", u"a*", u"a?", u"ab", u"af.txt", longName.substr(0, 259)}));
    // Only the last part of a search path is a pattern. The folder part "a*" is taken literally,
    // so what lies in \ab does not appear.
    EXPECT_EQ(Found(*arc, u"\\a*\\*.*", faAnyFile), std::set<std::u16string>{u"star.txt"});
    EXPECT_EQ(Found(*arc, u"\\ab\\*.*", faAnyFile), std::set<std::u16string>{u"in"});
    // The search path carries all 300 characters and must reach the folder stored under 259 of
    // them.
    EXPECT_EQ(Found(*arc, u"\\" + longName + u"\\*.*", faAnyFile), std::set<std::u16string>{u"two.txt"});
}

// Runs one search per row over the tree of FillTree, varying either the pattern or the attributes.
TEST(ArcFolders, SearchByPatternAndAttributes)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    FillTree(*arc);
    struct Case {
        const char *name;
        std::u16string path;
        uint32_t attr;
        std::set<std::u16string> want;
    };
    // The attributes widen a search rather than narrow it. Ordinary files come with any of the
    // values used here, faHidden adds hidden files and faDirectory adds folders: faHidden alone
    // gives a.txt and b.log as well as .hidden.txt, but not sub. The pattern "*.*" also matches
    // sub, which has no dot.
    const Case cases[] = {
        {"everything", u"\\docs\\*.*", faAnyFile, {u"a.txt", u"b.log", u".hidden.txt", u"sub"}},
        {"no folders, no hidden", u"\\docs\\*.*", faArchive | faReadOnly, {u"a.txt", u"b.log"}},
        {"hidden but no folders", u"\\docs\\*.*", faHidden, {u"a.txt", u"b.log", u".hidden.txt"}},
        {"pattern", u"\\docs\\*.txt", faAnyFile, {u"a.txt", u".hidden.txt"}},
        {"single character", u"\\docs\\?.log", faAnyFile, {u"b.log"}},
        {"case ignored", u"\\DOCS\\A.TXT", faAnyFile, {u"a.txt"}},
        {"no match", u"\\docs\\*.pdf", faAnyFile, {}},
        {"missing folder", u"\\nowhere\\*.*", faAnyFile, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Found(*arc, c.path, c.attr), c.want);
    }
}

// Follows files through copies, moves and deletions, with and without a password of their own.
// Later steps use the results of earlier ones, so their order matters.
TEST(ArcFolders, CopyMoveAndDeleteFiles)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    FillTree(*arc);
    // Large enough that copying it reports progress between the start and the end.
    PutFile(*arc, u"\\secret.bin", Pattern(250000, 9), u"own-pass");

    EXPECT_TRUE(arc->CopyFile(u"\\docs\\b.log", u"\\docs\\sub\\b-copy.log", {}));
    EXPECT_EQ(GetFile(*arc, u"\\docs\\sub\\b-copy.log"), Pattern(5000, 2));
    EXPECT_TRUE(arc->CopyFile(u"\\top.txt", u"\\docs\\a.txt", {})) << "copying onto a name replaces that file";
    EXPECT_EQ(GetFile(*arc, u"\\docs\\a.txt"), Pattern(7, 5));

    // The copy takes the source's password header: both open with the same password.
    std::vector<double> progress;
    arc->OnFileProgress = [&](TArchiveFileSystem *, double percent, const std::u16string &) {
        progress.push_back(percent);
    };
    EXPECT_TRUE(arc->CopyFile(u"\\secret.bin", u"\\secret-copy.bin", u"own-pass"));
    // The handler goes before the next copies, so the list holds the progress of this one copy
    // alone.
    arc->OnFileProgress = nullptr;
    EXPECT_TRUE(arc->IsFileEncrypted(u"\\secret-copy.bin"));
    EXPECT_TRUE(arc->IsPasswordValid(u"\\secret-copy.bin", u"own-pass"));
    EXPECT_FALSE(arc->IsPasswordValid(u"\\secret-copy.bin", u"other"));
    // At least three calls mean 0, 100 and something between. As an ASSERT it also keeps front()
    // and back() off an empty list.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    {
        // A valid password alone does not prove the content, so the copy is decrypted and compared
        // whole. The inner block closes the stream before the next operations on the archive.
        TArcFileStream stream(arc.get(), u"\\secret-copy.bin", 0, u"own-pass", {}, {}, arcNone);
        TMemoryStream out;
        stream.SaveToStream(out);
        EXPECT_EQ(std::vector<char>(out.Data().begin(), out.Data().end()), Pattern(250000, 9));
    }

    // A password given for a file that has none: the copy stays as open as its source.
    EXPECT_TRUE(arc->CopyFile(u"\\top.txt", u"\\top-copy.txt", u"needless"));
    EXPECT_FALSE(arc->IsFileEncrypted(u"\\top-copy.txt"));
    EXPECT_EQ(GetFile(*arc, u"\\top-copy.txt"), Pattern(7, 5));

    EXPECT_TRUE(arc->MoveFile(u"\\docs\\sub\\c.txt", u"\\moved.txt", {}));
    EXPECT_FALSE(arc->FileExists(u"\\docs\\sub\\c.txt"));
    EXPECT_EQ(GetFile(*arc, u"\\moved.txt"), Pattern(9000, 4));
    // A missing source gives false; nothing is raised.
    EXPECT_FALSE(arc->CopyFile(u"\\nothing.txt", u"\\x.txt", {}));

    const int32_t open = arc->FileOpen(u"\\moved.txt", 0);
    ASSERT_GE(open, 0);
    EXPECT_FALSE(arc->DeleteFile(u"\\moved.txt")) << "an open file stays";
    EXPECT_FALSE(arc->MoveFile(u"\\moved.txt", u"\\moved-again.txt", {})) << "its copy is made, its deletion refused";
    arc->FileClose(open);
    // The same deletion that was refused above succeeds once the handle is closed, so the open
    // handle was what held it back.
    EXPECT_TRUE(arc->DeleteFile(u"\\moved.txt"));
    EXPECT_FALSE(arc->FileExists(u"\\moved.txt"));
}

// Deletes by mask first and by whole folder afterwards, on a tree that is filled twice.
TEST(ArcFolders, DeleteFilesByMaskAndFolder)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    FillTree(*arc);
    // Of the names in \docs, "*.txt" matches a.txt and .hidden.txt. The second is hidden and
    // sub\c.txt is out of reach without recursion, which leaves 1.
    EXPECT_EQ(arc->DeleteFiles(u"\\docs\\*.txt", faArchive, false), 1) << "hidden files need the hidden bit";
    EXPECT_FALSE(arc->FileExists(u"\\docs\\a.txt"));
    EXPECT_TRUE(arc->FileExists(u"\\docs\\.hidden.txt"));

    // Without recursion a subfolder that still holds files cannot go.
    const std::string message = MessageOf([&] { arc->DeleteFiles(u"\\docs\\*.*", faAnyFile, false); });
    EXPECT_EQ(message, "TArchiveFileSystem.DeleteFiles - could not delete directory '\\docs\\sub'");

    // The failed run may have deleted some files before it stopped. Filling the tree again puts
    // all of them back, so the next count does not depend on how far it got.
    FillTree(*arc);
    // The four are a.txt, b.log, .hidden.txt and sub\c.txt. Hidden files are included, unlike in
    // the deletion by mask above, and the folder sub is not counted.
    EXPECT_EQ(arc->DeleteFolder(u"\\docs"), 4) << "every file below, subfolders included";
    EXPECT_FALSE(arc->DirectoryExists(u"\\docs"));
    EXPECT_TRUE(arc->FileExists(u"\\top.txt"));
    EXPECT_EQ(arc->GetCurrentDir(), u"\\");
}

// Imports the same disk tree several times, changing the recursion and the overwrite mode. Each
// run starts from what the earlier ones left in the archive.
TEST(ArcBulk, ImportRecursiveAndFlat)
{
    TempFolder dir;
    WriteDiskTree(dir);
    ::chmod(dir.Native("src/one.txt").c_str(), 0444);
    auto arc = NewArchive(dir, "a.arc");
    std::vector<double> progress;
    arc->OnProgress = [&](TArchiveFileSystem *, double percent, bool &) { progress.push_back(percent); };

    // Entries: inner/, inner/deeper/, four.txt, three.txt, one.txt, two.bin.
    EXPECT_EQ(arc->ImportFiles(dir.Path("src/*.*"), u"\\in\\deep", faAnyFile, true, omAlways, false), 6);
    EXPECT_EQ(arc->GetCurrentDir(), u"\\") << "the current folder comes back";
    EXPECT_EQ(GetFile(*arc, u"\\in\\deep\\two.bin"), Pattern(70000, 12));
    EXPECT_EQ(GetFile(*arc, u"\\in\\deep\\inner\\three.txt"), Pattern(5, 13));
    EXPECT_TRUE(arc->FileExists(u"\\in\\deep\\inner\\deeper\\four.txt"));
    // The mode 0444 set on the disk file arrives as faReadOnly. The mask leaves the other
    // attribute bits out of the comparison.
    EXPECT_EQ(arc->FileGetAttr(u"\\in\\deep\\one.txt") & faReadOnly, faReadOnly);
    EXPECT_EQ(arc->FileAge(u"\\in\\deep\\two.bin"), DiskEntryOf(dir.Path("src/two.bin")).DosAge);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);

    // Without recursion three.txt and four.txt in the subfolders are not reached, so one.txt is
    // the only entry. The target folder \flat is made by the import.
    EXPECT_EQ(arc->ImportFiles(dir.Path("src/*.txt"), u"\\flat", faAnyFile, false, omAlways, false), 1);
    EXPECT_EQ(Found(*arc, u"\\flat\\*.*", faAnyFile), std::set<std::u16string>{u"one.txt"});

    // Over existing names, omNever stores nothing and still reports the entries worked through.
    WriteWholeFile(dir.Native("src/two.bin"), Pattern(10, 99));
    EXPECT_EQ(arc->ImportFiles(dir.Path("src/*.*"), u"\\in\\deep", faAnyFile, true, omNever, false), 6);
    // The disk file has only 10 bytes by now, so the old 70000 show that nothing was stored over
    // them.
    EXPECT_EQ(GetFile(*arc, u"\\in\\deep\\two.bin"), Pattern(70000, 12));
    // omPrompt asks for each existing file and replaces only what the handler allows.
    std::vector<std::u16string> asked;
    arc->OnOverwritePrompt = [&](TArchiveFileSystem *, const std::u16string &existing, const std::u16string &,
                                 bool &overwrite) {
        asked.push_back(existing);
        overwrite = existing == u"two.bin";
    };
    arc->ImportFiles(dir.Path("src/*.*"), u"\\in\\deep", faAnyFile, false, omPrompt, false);
    // Without recursion only the two files directly in src can collide, and each is asked about
    // once. The vector also fixes their order, and the names come without a folder.
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"one.txt", u"two.bin"}));
    EXPECT_EQ(GetFile(*arc, u"\\in\\deep\\two.bin"), Pattern(10, 99));

    // A current folder other than the root shows that an import with nothing to read, given an
    // empty target, leaves it where it was.
    ASSERT_TRUE(arc->SetCurrentDir(u"\\flat"));
    EXPECT_EQ(arc->ImportFiles(dir.Path("nowhere/*.*"), {}, faAnyFile, true, omAlways, false), 0);
    EXPECT_EQ(arc->GetCurrentDir(), u"\\flat");
}

// Covers the two handlers that steer an import: one gives or withholds a password for each file,
// the other cancels the run.
TEST(ArcBulk, ImportFolderWithPasswordsAndCancel)
{
    TempFolder dir;
    WriteDiskTree(dir);
    auto arc = NewArchive(dir, "a.arc");
    // The handler fills in a password for every file and skips all but two.bin. That one.txt ends
    // up unencrypted shows that skip outweighs a password given with it.
    arc->OnPassword = [](TArchiveFileSystem *, const std::u16string &name, std::u16string &password, bool &skip) {
        skip = name.find(u"two.bin") == std::u16string::npos; // only two.bin gets a password
        password = u"pw-two";
    };
    // ImportFolder takes the folder itself along: the entries land below \x\src, not directly in
    // \x. The last argument turns the password questions on here; the other imports pass false.
    EXPECT_EQ(arc->ImportFolder(dir.Path("src"), u"\\x", true, omAlways, true), 6);
    EXPECT_TRUE(arc->DirectoryExists(u"\\x\\src\\inner\\deeper"));
    EXPECT_TRUE(arc->IsFileEncrypted(u"\\x\\src\\two.bin"));
    EXPECT_TRUE(arc->IsPasswordValid(u"\\x\\src\\two.bin", u"pw-two"));
    EXPECT_FALSE(arc->IsFileEncrypted(u"\\x\\src\\one.txt"));
    EXPECT_EQ(arc->ImportFolder(dir.Path("absent"), {}, true, omAlways, false), 0);

    // A progress handler stops the run between entries.
    arc->OnProgress = [](TArchiveFileSystem *, double percent, bool &cancel) { cancel = percent > 0 && percent < 100; };
    // The report of 0 percent does not cancel. The first one above 0 does, after one of the six
    // entries, hence the result 1.
    EXPECT_EQ(arc->ImportFiles(dir.Path("src/*.*"), u"\\y", faAnyFile, true, omAlways, false), 1);
    // Nothing from inside inner was stored before the run stopped.
    EXPECT_TRUE(arc->IsFolderEmpty(u"\\y\\inner"));
}

// Imports a tree, exports it and compares the disk with the source, then exports again over files
// that exist.
TEST(ArcBulk, ExportRoundTripAndOverwrite)
{
    TempFolder dir;
    WriteDiskTree(dir);
    auto arc = NewArchive(dir, "a.arc");
    // An empty target puts the folder in the current one, here the root, so the tree lies at \src.
    // All the steps below rely on that path.
    ASSERT_EQ(arc->ImportFolder(dir.Path("src"), {}, true, omAlways, false), 6);
    arc->FileSetAttr(u"\\src\\one.txt", faArchive | faReadOnly);

    // The current folder belongs to the whole process, so an export that changed it would disturb
    // any code using relative paths.
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(arc->ExportFolder(u"\\src", dir.Path("out"), true, omAlways), 6);
    EXPECT_EQ(fs::current_path().string(), cwd) << "the process's current folder stays";
    EXPECT_EQ(ReadWholeFile(dir.Native("out/src/two.bin")), Pattern(70000, 12));
    EXPECT_EQ(ReadWholeFile(dir.Native("out/src/inner/three.txt")), Pattern(5, 13));
    EXPECT_TRUE(fs::exists(dir.Native("out/src/inner/deeper/four.txt")));
    EXPECT_EQ(DiskEntryOf(dir.Path("out/src/two.bin")).DosAge, arc->FileAge(u"\\src\\two.bin"));
    EXPECT_EQ(DiskEntryOf(dir.Path("out/src/one.txt")).Attributes & faReadOnly, faReadOnly);

    // Over existing files: omNever keeps them, omAlways replaces even a read-only one.
    WriteWholeFile(dir.Native("out/src/two.bin"), Pattern(3, 50));
    // one.txt and two.bin make 2. Files kept by omNever still count, while inner does not without
    // recursion.
    EXPECT_EQ(arc->ExportFiles(u"\\src\\*.*", dir.Path("out/src"), faAnyFile, false, omNever), 2);
    EXPECT_EQ(ReadWholeFile(dir.Native("out/src/two.bin")), Pattern(3, 50));
    EXPECT_EQ(arc->ExportFiles(u"\\src\\*.*", dir.Path("out/src"), faAnyFile, false, omAlways), 2);
    EXPECT_EQ(ReadWholeFile(dir.Native("out/src/two.bin")), Pattern(70000, 12));
    // This file has been read-only on disk since the first export, so replacing it has to get past
    // its attribute.
    EXPECT_EQ(ReadWholeFile(dir.Native("out/src/one.txt")), Pattern(300, 11));

    // A source that does not exist gives 0 in both forms of export instead of an error.
    EXPECT_EQ(arc->ExportFiles(u"\\nowhere\\*.*", dir.Path("out2"), faAnyFile, true, omAlways), 0);
    EXPECT_EQ(arc->ExportFolder(u"\\nowhere", dir.Path("out2"), true, omAlways), 0);
}

// Plants a stored name that contains a path, then exports its folder and expects an error and no
// file written.
TEST(ArcBulk, ExportStaysInsideItsFolder)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    ASSERT_TRUE(arc->CreateDir(u"\\box"));
    PutFile(*arc, u"\\escape.txt", Pattern(10, 1));
    // A stored name that climbs out of its folder, as a crafted archive could hold: looked up as a path it
    // finds \escape.txt, and written as a path it would land beside the target folder.
    PutFile(*arc, u"\\box\\placeholder", Pattern(10, 2));
    // The index is checked before use, because a negative one names no directory element to
    // rewrite.
    const int32_t item = arc->DMHandle()->FindByName(u"\\box\\placeholder");
    ASSERT_GE(item, 0);
    // The element is read, changed in its name alone and written back, so its other fields still
    // describe the stored file.
    TDirectoryElement e;
    arc->DMHandle()->ReadItem(item, e);
    // The copy below brings 13 characters and no terminator; the zeros written here end the name.
    std::memset(e.FileName, 0, sizeof e.FileName);
    std::memcpy(e.FileName, "../escape.txt", 13);
    arc->DMHandle()->WriteItem(item, e);
    arc->DMHandle()->Load();

    const std::string message =
        MessageOf([&] { arc->ExportFiles(u"\\box\\*.*", dir.Path("target/inner"), faAnyFile, false, omAlways); });
    EXPECT_NE(message.find("lies outside the target folder"), std::string::npos) << message;
    // From target/inner the stored name leads to target/escape.txt. The second check rules out
    // that the name was stripped to its last part and written after all.
    EXPECT_FALSE(fs::exists(dir.Native("target/escape.txt")));
    EXPECT_FALSE(fs::exists(dir.Native("target/inner/escape.txt")));
}
