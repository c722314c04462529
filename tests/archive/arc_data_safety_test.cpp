// Operations that must never lose data: each either leaves every stored file (and every file beside the
// archive) byte for byte as it was, or is refused with a clear error.
#include "archive/host/host_files.h"
#include "archive/whole_archive.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace {

// The expected state of one stored file, kept outside the archive so that what is read back can be
// compared with it.
struct Stored {
    std::vector<char> bytes;
    std::u16string password; // the file's own password, empty without one
};

// An encrypted archive a.arc with small pages, folders, and files that grew past their written bytes
// (their tail pages are stored plain although the archive is enciphered). `files` is what the archive
// must hold after each operation; `precious` are disk files that must keep their bytes.
struct Fixture {
    // Declared before the archive and so destroyed after it: the archive object is gone before its
    // folder object is.
    TempFolder dir;
    std::unique_ptr<TArchiveFileSystem> arc;
    std::map<std::u16string, Stored> files;
    // The root is not listed here, because the walk in ExpectHolds reports only what it finds
    // inside a folder.
    std::set<std::u16string> folders{u"\\d", u"\\d\\sub"};
    std::map<std::string, std::vector<char>> precious;

    std::u16string Path(const char *name) const { return dir.Path(name); }

    // Writes the file and records it as expected in one step, so archive and record stay in
    // agreement. An operation that calls PutFile directly leaves the record as it was.
    void Put(const std::u16string &name, std::vector<char> bytes, const std::u16string &password = {})
    {
        PutFile(*arc, name, bytes, password);
        // The move has to come after PutFile, which still needs the bytes.
        files[name] = {std::move(bytes), password};
    }

    // Enlarges a file that Put has already stored; its recorded password opens it. The added part
    // must read as zeros: sparse.bin has 100 pattern bytes followed by 8900 zeros. The record is
    // changed only once the archive has accepted the new size.
    void Grow(const std::u16string &name, size_t size)
    {
        const int32_t h = arc->FileOpen(name, 2, files[name].password);
        ASSERT_GE(h, 0);
        ASSERT_EQ(arc->FileSetSize(h, static_cast<int64_t>(size)), static_cast<int64_t>(size));
        arc->FileClose(h);
        files[name].bytes.resize(size, 0);
    }

    Fixture()
    {
        arc = NewArchive(dir, "a.arc", u"pw", 1000);
        // A check that does not return, since the fatal ASSERT macros cannot be used in a
        // constructor.
        EXPECT_TRUE(arc->ForceDirectories(u"\\d\\sub"));
        Put(u"\\keep.txt", Pattern(3000, 1));
        Put(u"\\d\\sub\\inner.txt", Pattern(2000, 2));
        Put(u"\\sparse.bin", Pattern(100, 3));
        Grow(u"\\sparse.bin", 9000);
        // Its password differs from the archive's, so operations that rewrite files meet one they
        // cannot read with the archive password alone.
        Put(u"\\own.bin", Pattern(500, 4), u"own");
        Grow(u"\\own.bin", 8000);
        // Occupies the name that a backup copy of keep.txt would naturally get. An operation that
        // put its temporary copy there would destroy this file, and ExpectHolds would notice.
        Put(u"\\keep.txt.bak", Pattern(700, 5));
    }

    // A copy of a.arc behind a stub (the stub a file of its own, kept as precious).
    void MakeExecutable()
    {
        std::vector<char> stub = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
        const auto body = Pattern(5000, 9);
        stub.insert(stub.end(), body.begin(), body.end());
        WriteWholeFile(dir.Native("stub"), stub);
        precious[dir.Native("stub")] = stub;
        // The archive is closed first so that MakeSFX works from a finished file on disk, and it
        // is opened again afterwards because the operations expect a live object.
        arc.reset();
        MakeSFX(Path("a.arc"), Path("stub"), Path("program"));
        arc = OpenArchive(dir, "a.arc", u"pw");
    }
};

// Reads one file in full with its own password. Errors are raised to the caller, which turns them
// into a test failure for that file.
std::vector<char> ReadStored(TArchiveFileSystem &arc, const std::u16string &name, const std::u16string &password)
{
    TArcFileStream stream(&arc, name, 0, password, {}, {}, arcNone);
    TMemoryStream out;
    stream.SaveToStream(out);
    return {out.Data().begin(), out.Data().end()};
}

// Every expected file reads back unchanged, and the archive holds nothing else (no stray copies).
void ExpectHolds(TArchiveFileSystem &arc, const std::map<std::u16string, Stored> &files,
                 const std::set<std::u16string> &folders)
{
    for (const auto &[name, stored] : files) {
        SCOPED_TRACE(Utf16ToUtf8(name));
        std::vector<char> got;
        // One unreadable file is recorded as a failure and the loop goes on, so a single run shows
        // the state of all the files.
        try {
            got = ReadStored(arc, name, stored.password);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "does not read back: " << e.what();
            continue;
        }
        // A plain comparison with a message about sizes, as EXPECT_EQ would print thousands of
        // bytes on a mismatch.
        EXPECT_TRUE(got == stored.bytes) << "size " << got.size() << ", expected " << stored.bytes.size();
    }
    std::set<std::u16string> listed;
    std::set<std::u16string> listedFolders;
    std::vector<std::u16string> walk{u"\\"};
    // The fixture has five files and two folders, far below 100. The limit ends the walk if a
    // broken directory leads back into itself.
    while (!walk.empty() && listed.size() + listedFolders.size() < 100) {
        const std::u16string folder = walk.back();
        walk.pop_back();
        // The root already ends with a backslash; other folders need one added, so "\d" gives the
        // prefix "\d\".
        const std::u16string prefix = folder == u"\\" ? folder : folder + u"\\";
        TSearchRec rec;
        // A result of 0 means an entry was found, and any other value ends the listing of this
        // folder.
        for (int32_t r = arc.FindFirst(prefix + u"*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
            if ((rec.Attr & faDirectory) != 0) {
                listedFolders.insert(prefix + rec.Name);
                walk.push_back(prefix + rec.Name);
            } else {
                listed.insert(prefix + rec.Name);
            }
        }
        arc.FindClose(rec);
    }
    std::set<std::u16string> want;
    for (const auto &[name, stored] : files) {
        want.insert(name);
    }
    // The sets are compared exactly, including the case of names. A leftover temporary file, a
    // missing file or a rename that kept the old spelling fails here.
    EXPECT_EQ(listed, want);
    EXPECT_EQ(listedFolders, folders);
}

void ExpectHolds(TArchiveFileSystem &arc, const Fixture &f) { ExpectHolds(arc, f.files, f.folders); }

// The table's operations. Each returns whether the operation reported success; a raised exception
// counts as a refusal, and its message must say what went wrong.
using Operation = std::function<bool(Fixture &)>;

// Archive names ignore case, so source and target are the same file. The copy must report success,
// and the expected files stay as they are: no emptied file and no second entry.
bool CopyOntoItself(Fixture &f) { return f.arc->CopyFile(u"\\keep.txt", u"\\KEEP.TXT", {}); }

bool MoveOntoItself(Fixture &f)
{
    // The record is changed before the move, so even a move that fails is measured against the new
    // spelling.
    f.files[u"\\Keep.Txt"] = f.files[u"\\keep.txt"]; // only the case of its name changes
    f.files.erase(u"\\keep.txt");
    return f.arc->MoveFile(u"\\keep.txt", u"\\Keep.Txt", {});
}

// The target exists and must keep its content: the missing source has to be noticed before
// keep.txt is replaced.
bool CopyMissingSource(Fixture &f) { return f.arc->CopyFile(u"\\missing.txt", u"\\keep.txt", {}); }

bool MoveMissingSource(Fixture &f) { return f.arc->MoveFile(u"\\missing.txt", u"\\keep.txt", {}); }

bool CopyOverExistingFile(Fixture &f)
{
    const bool done = f.arc->CopyFile(u"\\d\\sub\\inner.txt", u"\\keep.txt", {});
    // The expected content becomes the source's, and with it the empty password, since neither
    // file has its own.
    f.files[u"\\keep.txt"] = f.files[u"\\d\\sub\\inner.txt"];
    return done;
}

bool StreamChangeEncryptionWithBakPresent(Fixture &f)
{
    // The stream is destroyed when the function returns, so its changes are complete before the
    // caller closes the archive.
    TArcFileStream stream(f.arc.get(), u"\\keep.txt", 2, {}, {}, {}, arcNone);
    stream.ChangeEncryption(u"new pw", u"q", u"a");
    // From here on keep.txt reads back only with its new password, so ExpectHolds checks the
    // encryption change as well as the bytes.
    f.files[u"\\keep.txt"].password = u"new pw";
    return true;
}

bool FilesEncryptionWithBakPresent(Fixture &f)
{
    const bool done = f.arc->ChangeFilesEncryption(u"\\keep.txt", {}, u"new pw", {}, {});
    f.files[u"\\keep.txt"].password = u"new pw";
    return done;
}

bool SetCompressionLevelWithBakPresent(Fixture &f)
{
    TArcFileStream stream(f.arc.get(), u"\\keep.txt", 2, {}, {}, {}, arcNone);
    // The table expects a refusal, and the function returns true whenever this call returns, so
    // the refusal has to be a raised exception. The file must then still be there with its old
    // content.
    stream.SetCompressionLevel(zlibNormal);
    return true;
}

bool SetCompressionLevelOfOwnPasswordFile(Fixture &f)
{
    TArcFileStream stream(f.arc.get(), u"\\own.bin", 2, u"own", {}, {}, arcNone);
    stream.SetCompressionLevel(bzipMax);
    return true;
}

// Carrying this out would cut the folder off from the root, together with inner.txt.
bool RenameFolderIntoOwnChild(Fixture &f) { return f.arc->RenameFile(u"\\d", u"\\d\\sub\\d"); }

bool RenameFolderIntoItself(Fixture &f) { return f.arc->RenameFile(u"\\d", u"\\d\\again"); }

// The folder "new" does not exist. A refusal must not leave it behind, which the exact comparison
// of folders would show.
bool RenameFolderIntoMissingChild(Fixture &f) { return f.arc->RenameFile(u"\\d", u"\\d\\sub\\new\\d"); }

bool RenameIntoFileAsFolder(Fixture &f) { return f.arc->RenameFile(u"\\d\\sub\\inner.txt", u"\\keep.txt\\inner.txt"); }

bool CreateDirOverFile(Fixture &f) { return f.arc->CreateDir(u"\\KEEP.txt"); }

bool ForceDirectoriesThroughFile(Fixture &f) { return f.arc->ForceDirectories(u"\\keep.txt\\x"); }

// FileCreate returns a handle, and a negative one means failure.
bool CreateFileInsideFile(Fixture &f) { return f.arc->FileCreate(u"\\keep.txt\\x") >= 0; }

// On disk keep.txt is a folder, in the archive it is a file. Even with overwriting set to omAlways
// the import may not replace the file, so success is judged by whether the folder or its content
// has appeared.
bool ImportFolderOverFile(Fixture &f)
{
    std::filesystem::create_directories(f.dir.Native("disk/keep.txt"));
    WriteWholeFile(f.dir.Native("disk/keep.txt/x.txt"), Pattern(10, 6));
    f.arc->ImportFiles(f.Path("disk/*.*"), u"\\", faAnyFile, true, omAlways, false);
    return f.arc->DirectoryExists(u"\\keep.txt") || f.arc->FileExists(u"\\keep.txt\\x.txt");
}

bool LoadDamagedStream(Fixture &f)
{
    TMemoryStream image;
    f.arc->SaveToStream(image);
    image.SetSize(kPartHeaderSize + 1500); // the header survives, the directory does not
    // The message is kept so that the archive can be examined first; raising it again afterwards
    // lets the table count the load as refused.
    std::string error;
    try {
        f.arc->LoadFromStream(image);
    } catch (const Exception &e) {
        error = e.what();
    }
    // The object is left whole: its files are still there to read.
    EXPECT_TRUE(f.arc->FileExists(u"\\keep.txt"));
    ExpectHolds(*f.arc, f);
    if (!error.empty()) {
        throw Exception(error);
    }
    return true;
}

// The image itself is complete, but it belongs to an archive with another password. Loading it
// must fail without replacing the files that f.arc holds.
bool LoadStreamWithOtherPassword(Fixture &f)
{
    TempFolder other;
    auto foreign = NewArchive(other, "b.arc", u"other pw");
    PutFile(*foreign, u"\\x.txt", Pattern(100, 7));
    TMemoryStream image;
    foreign->SaveToStream(image);
    f.arc->LoadFromStream(image);
    return true;
}

bool SetInMemoryOffReadOnly(Fixture &f)
{
    f.arc.reset();
    // Taken after the archive is closed, so these are its final bytes on disk. Leaving memory mode
    // on an archive opened for reading must not alter one of them.
    f.precious[f.dir.Native("a.arc")] = ReadWholeFile(f.dir.Native("a.arc"));
    f.arc = OpenArchive(f.dir, "a.arc", u"pw", 0, true);
    f.arc->SetInMemory(false);
    ExpectHolds(*f.arc, f);
    return !f.arc->InMemory();
}

bool RepairSparseEncrypted(Fixture &f)
{
    std::u16string log;
    const bool done = f.arc->Repair(log, false);
    // Grown files are not damage, so the log has to stay empty.
    EXPECT_EQ(log, u"");
    return done;
}

bool RepairSparseEncryptedLeavingOutDamage(Fixture &f)
{
    std::u16string log;
    const bool done = f.arc->Repair(log, true);
    EXPECT_EQ(log, u"") << "nothing is damaged";
    return done;
}

bool RepairSparseOwnPasswordFileInPlainArchive(Fixture &f)
{
    // A separate archive without a password, where only the file is enciphered. It has its own
    // expected files, and a.arc is still checked by the table afterwards.
    auto plain = NewArchive(f.dir, "plain.arc");
    std::map<std::u16string, Stored> files{{u"\\own.bin", {Pattern(700, 11), u"own"}}};
    PutFile(*plain, u"\\own.bin", files[u"\\own.bin"].bytes, u"own");
    const int32_t h = plain->FileOpen(u"\\own.bin", 2, u"own");
    EXPECT_EQ(plain->FileSetSize(h, 9000), 9000);
    plain->FileClose(h);
    files[u"\\own.bin"].bytes.resize(9000, 0);
    std::u16string log;
    const bool done = plain->Repair(log, false);
    ExpectHolds(*plain, files, {});
    return done;
}

bool ChangeArchivePasswordOfSparseFiles(Fixture &f)
{
    const bool done = f.arc->ChangeEncryption(u"new archive pw", {}, {});
    // Closed and opened with the new password, so the check covers what reached the disk and not
    // what the old object remembers.
    f.arc.reset();
    f.arc = OpenArchive(f.dir, "a.arc", u"new archive pw");
    ExpectHolds(*f.arc, f);
    // The table reopens with the old password: put it back the same way.
    return done && f.arc->ChangeEncryption(u"pw", {}, {});
}

bool RepairInMemory(Fixture &f)
{
    f.arc.reset();
    f.precious[f.dir.Native("a.arc")] = ReadWholeFile(f.dir.Native("a.arc"));
    f.arc = OpenArchive(f.dir, "a.arc", u"pw", 2, true);
    // What the object holds in memory: the disk file's files and one more.
    auto inMemory = f.files;
    PutFile(*f.arc, u"\\only in memory.txt", Pattern(1234, 8));
    inMemory[u"\\only in memory.txt"] = {Pattern(1234, 8), {}};
    std::u16string log;
    const bool done = f.arc->Repair(log, false);
    ExpectHolds(*f.arc, inMemory, f.folders);
    return done;
}

bool RepairMemoryOnly(Fixture &f)
{
    // Created in memory, with a path that must never appear on disk. The fixture's own archive is
    // not used beyond its folder.
    TArchiveFileSystem memory(f.Path("memory.arc"), kArcModeCreate, true, u"m", u"", u"", arcNone, 1000, 8, -1);
    std::map<std::u16string, Stored> files{{u"\\m.txt", {Pattern(2500, 9), {}}}};
    PutFile(memory, u"\\m.txt", files[u"\\m.txt"].bytes);
    const int32_t h = memory.FileOpen(u"\\m.txt", 2);
    EXPECT_EQ(memory.FileSetSize(h, 6000), 6000);
    memory.FileClose(h);
    files[u"\\m.txt"].bytes.resize(6000, 0);
    std::u16string log;
    bool done = false;
    // An exception is noted as a failure instead of leaving the function, so the checks of the
    // object below run in either case.
    try {
        done = memory.Repair(log, false);
    } catch (const Exception &e) {
        ADD_FAILURE() << "raised: " << e.what();
    }
    // Whatever the result, the object still works.
    ExpectHolds(memory, files, {});
    // Adding a file after the repair shows that the object can still be written to, not only read.
    PutFile(memory, u"\\after.txt", Pattern(10, 10));
    files[u"\\after.txt"] = {Pattern(10, 10), {}};
    ExpectHolds(memory, files, {});
    EXPECT_FALSE(HostFileExists(f.Path("memory.arc"))) << "a memory-only archive never reaches the disk";
    return done;
}

bool RepairExecutable(Fixture &f)
{
    f.MakeExecutable();
    auto program =
        std::make_unique<TArchiveFileSystem>(f.Path("program"), 2, false, u"pw", u"", u"", arcNone, 4096, 8, -1);
    std::u16string log;
    const bool done = program->Repair(log, false);
    // Checked twice: here through the object that did the repair, and below through a new one that
    // reads the finished file.
    ExpectHolds(*program, f);
    program.reset();
    const auto made = ReadWholeFile(f.dir.Native("program"));
    // The size is compared first, because std::equal reads as many bytes from the second range as
    // the stub has. The stub is 5010 bytes long, ten for its first line and 5000 of pattern.
    const auto &stub = f.precious[f.dir.Native("stub")];
    EXPECT_TRUE(made.size() > stub.size() && std::equal(stub.begin(), stub.end(), made.begin()))
        << "the program in front of the archive stays";
    program = std::make_unique<TArchiveFileSystem>(f.Path("program"), 0, false, u"pw", u"", u"", arcNone, 4096, 8, -1);
    ExpectHolds(*program, f);
    return done;
}

bool MakeSfxOverStub(Fixture &f)
{
    f.MakeExecutable();
    f.arc.reset();
    // The output path is the stub itself. Writing it would destroy an input, and the stub recorded
    // as precious would show the change.
    MakeSFX(f.Path("a.arc"), f.Path("stub"), f.Path("stub"));
    return true;
}

bool MakeSfxOverArchive(Fixture &f)
{
    f.MakeExecutable();
    f.arc.reset();
    // Here the output would replace the source archive, which the table opens again at the end to
    // compare its files.
    MakeSFX(f.Path("a.arc"), f.Path("stub"), f.Path("a.arc"));
    return true;
}

// A wrong password that passes the key checksum by chance must not open the archive for writing.
bool WriteWithPassingWrongPassword(Fixture &f)
{
    // A copy of the header, since the archive object it comes from is destroyed on the next line.
    const TPasswordHeader header = f.arc->PFMHandle()->Header().PasswordHeader;
    f.arc.reset();
    f.arc = OpenArchive(f.dir, "a.arc", PassingWrongPassword(header), 2);
    // The function gets past this point only if neither the opening nor the write raised an
    // exception. A file that got in would also show up as an unexpected name.
    PutFile(*f.arc, u"\\intruder.txt", Pattern(100, 7));
    return true;
}

bool AddUnderParentName(Fixture &f) { return f.arc->FileCreate(u"\\..\\x.txt", {}) >= 0; }

bool CreateDirWithEmptyComponent(Fixture &f) { return f.arc->ForceDirectories(u"\\d\\\\x"); }

} // namespace

// The same checks follow a success and a refusal: the reported result, the precious disk files,
// then a.arc opened anew and compared with the record. An operation added to the table has to
// update f.files, f.folders and f.precious to match its intended effect.
TEST(ArcDataSafety, NoOperationLosesData)
{
    struct Case {
        const char *name;
        Operation operation;
        bool done; // reported success; otherwise refused (false or raised)
    };
    const Case cases[] = {
        {"copy_onto_itself_other_case", CopyOntoItself, true},
        {"move_onto_itself_other_case", MoveOntoItself, true},
        {"copy_missing_source_onto_file", CopyMissingSource, false},
        {"move_missing_source_onto_file", MoveMissingSource, false},
        {"copy_over_existing_file", CopyOverExistingFile, true},
        {"stream_change_encryption_with_bak_present", StreamChangeEncryptionWithBakPresent, true},
        {"files_encryption_with_bak_present", FilesEncryptionWithBakPresent, true},
        {"set_compression_level_with_bak_present", SetCompressionLevelWithBakPresent, false},
        {"set_compression_level_unavailable_own_password", SetCompressionLevelOfOwnPasswordFile, false},
        {"rename_folder_into_own_child", RenameFolderIntoOwnChild, false},
        {"rename_folder_into_itself", RenameFolderIntoItself, false},
        {"rename_folder_into_missing_child", RenameFolderIntoMissingChild, false},
        {"rename_into_file_as_folder", RenameIntoFileAsFolder, false},
        {"create_dir_over_file", CreateDirOverFile, false},
        {"force_directories_through_file", ForceDirectoriesThroughFile, false},
        {"create_file_inside_file", CreateFileInsideFile, false},
        {"import_folder_over_file", ImportFolderOverFile, false},
        {"load_damaged_stream", LoadDamagedStream, false},
        {"load_stream_with_other_password", LoadStreamWithOtherPassword, false},
        {"set_in_memory_off_read_only", SetInMemoryOffReadOnly, true},
        {"repair_sparse_encrypted", RepairSparseEncrypted, true},
        {"repair_sparse_encrypted_leaving_out_damage", RepairSparseEncryptedLeavingOutDamage, true},
        {"repair_sparse_own_password_file_in_plain_archive", RepairSparseOwnPasswordFileInPlainArchive, true},
        {"change_archive_password_of_sparse_files", ChangeArchivePasswordOfSparseFiles, true},
        {"repair_in_memory", RepairInMemory, true},
        {"repair_memory_only", RepairMemoryOnly, true},
        {"repair_executable", RepairExecutable, true},
        {"make_sfx_over_stub", MakeSfxOverStub, false},
        {"make_sfx_over_archive", MakeSfxOverArchive, false},
        {"write_with_passing_wrong_password", WriteWithPassingWrongPassword, false},
        {"add_under_parent_name", AddUnderParentName, false},
        {"create_dir_with_empty_component", CreateDirWithEmptyComponent, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new archive for each row, so one operation's damage cannot affect the next.
        Fixture f;
        bool done = false;
        std::string error;
        try {
            done = c.operation(f);
        } catch (const Exception &e) {
            error = e.what();
            EXPECT_FALSE(error.empty()) << "a refusal says why";
        }
        // After an exception done is still false, so a raised error and a returned false count
        // alike.
        EXPECT_EQ(done, c.done) << error;
        // The archive is closed before the files are read, so the checks see the state on disk.
        f.arc.reset();
        for (const auto &[path, bytes] : f.precious) {
            EXPECT_TRUE(ReadWholeFile(path) == bytes) << path << " changed";
        }
        try {
            // The password is the fixture's in each row, so an operation that changes it has to
            // set it back before it returns.
            auto reopened = OpenArchive(f.dir, "a.arc", u"pw");
            ExpectHolds(*reopened, f);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "the archive no longer opens: " << e.what();
        }
    }
}
