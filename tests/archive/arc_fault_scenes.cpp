/*
 * Builds the list of scenes for the fault tests, each pairing a preparation that makes known
 * archives in a directory with one operation that changes them. The preparations rest on Fill and
 * MakeOther, whose contents share no name, so the old and the new content of a replaced archive
 * can be told apart. The archive objects are temporaries or locals, so they are destroyed before a
 * preparation or operation returns. Steps that report failure by their result go through Require
 * and become exceptions.
 */
#include "tests/archive/arc_fault_scenes.h"

#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/whole_archive.h"
#include "tests/archive/archive_test_util.h"

#include <memory>
#include <stdexcept>

namespace arcfault {

namespace {

std::u16string In(const std::string &dir, const char *name) { return Utf8ToUtf16(dir + "/" + name); }

// A partSize of -1 keeps the archive in one file; the preparations in part files pass 16384. The
// default password is the same as in Open, so a scene that leaves both out can reopen what it
// made.
std::unique_ptr<TArchiveFileSystem> Create(const std::string &dir, const char *name, int64_t partSize = -1,
                                           const std::u16string &password = u"pw")
{
    return std::make_unique<TArchiveFileSystem>(In(dir, name), kArcModeCreate, false, password, u"", u"", arcNone, 1000,
                                                8, partSize);
}

std::unique_ptr<TArchiveFileSystem> Open(const std::string &dir, const char *name, uint16_t mode = 2,
                                         bool inMemory = false, const std::u16string &password = u"pw")
{
    return std::make_unique<TArchiveFileSystem>(In(dir, name), mode, inMemory, password, u"", u"", arcNone, 4096, 8,
                                                -1);
}

// Turns a false result into an exception, so a scene cannot run on after a failed step and pass
// for a finished one.
void Require(bool done, const char *what)
{
    if (!done) {
        throw std::runtime_error(std::string(what) + " reported failure");
    }
}

void Store(TArchiveFileSystem &arc, const std::u16string &name, const std::vector<char> &bytes,
           const std::u16string &password = {})
{
    StoreBytes(arc, name, bytes, password);
}

// What every scene's archive holds: encrypted, small pages, folders, a file with its own password, one
// of many pages and an empty one.
void Fill(TArchiveFileSystem &arc)
{
    // The folders come first, because inner.txt and empty.txt are stored inside them.
    Require(arc.ForceDirectories(u"\\d\\sub"), "ForceDirectories");
    Store(arc, u"\\keep.txt", Pattern(3000, 1));
    Store(arc, u"\\d\\sub\\inner.txt", Pattern(2000, 2));
    Store(arc, u"\\big.bin", Pattern(20000, 3));
    Store(arc, u"\\own.bin", Pattern(1500, 4), u"own");
    Store(arc, u"\\d\\empty.txt", {});
}

// The temporary from Create lives until the end of the full expression, so Fill works on a live
// archive that is destroyed before this function returns.
void MakeBase(const std::string &dir) { Fill(*Create(dir, "a.arc")); }

// The same in a chain of part files of 16 KB: a.arc, a.arc1, a.arc2, ...
void MakeBaseInParts(const std::string &dir) { Fill(*Create(dir, "a.arc", 16384)); }

// The same without a password, and without one in part files.
void MakeBasePlain(const std::string &dir) { Fill(*Create(dir, "a.arc", -1, {})); }
// The empty password has to be given explicitly, since leaving it out would select "pw".
void MakeBasePlainInParts(const std::string &dir) { Fill(*Create(dir, "a.arc", 16384, {})); }

// A file of many parts' size stored over big.bin: the new pages reach parts that the chain does not hold
// yet, each made and named by the part before it while the file is written.
void StoreBigOver(const std::string &dir, const std::u16string &password)
{
    // 250000 bytes are more than fifteen parts of 16384 (245760), while the base archive's files
    // come to less than 30000 bytes together.
    Store(*Open(dir, "a.arc", 2, false, password), u"\\big.bin", Pattern(250000, 18));
}

// The scenes of a store under faults, as arcpack add makes it: over a file and under a new name, plain
// and encrypted, in one file and in part files.
void AddStoreScenes(std::vector<Scene> &scenes)
{
    Scene plain{"add_over_plain", MakeBasePlain, [](const std::string &dir) {
                    Store(*Open(dir, "a.arc", 2, false, {}), u"\\big.bin", Pattern(9000, 12));
                }};
    // The archive was created without a password, so the empty one is the only one offered. The
    // scene is a named variable so that this can be set before the copy goes into the list.
    plain.archivePasswords = {u""};
    scenes.push_back(plain);
    scenes.push_back(
        {"add_big_over_in_parts", MakeBaseInParts, [](const std::string &dir) { StoreBigOver(dir, u"pw"); }});
    Scene plainParts{"add_big_over_in_plain_parts", MakeBasePlainInParts,
                     [](const std::string &dir) { StoreBigOver(dir, {}); }};
    plainParts.archivePasswords = {u""};
    scenes.push_back(plainParts);
    scenes.push_back({"add_new_in_parts", MakeBaseInParts,
                      [](const std::string &dir) { Store(*Open(dir, "a.arc"), u"\\d\\new.bin", Pattern(60000, 19)); }});
}

// A second archive of other content, the "before" of outputs and the image a load brings in.
void MakeOther(const std::string &dir, const char *name)
{
    // Being a local, the archive is destroyed on return, before an operation reads the file as an
    // image.
    auto arc = Create(dir, name);
    Require(arc->ForceDirectories(u"\\x"), "ForceDirectories");
    Store(*arc, u"\\x\\other.txt", Pattern(5000, 5));
    Store(*arc, u"\\root.bin", Pattern(2500, 6));
}

void MakeStub(const std::string &dir)
{
    // Ten bytes of script header followed by 10000 of pattern, so the archive in "program" comes
    // after 10010 bytes that are not its own.
    std::vector<char> stub = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
    const auto body = Pattern(10000, 7);
    stub.insert(stub.end(), body.begin(), body.end());
    WriteWholeFile(dir + "/stub", stub);
}

// The same behind a program's bytes, where the archive is found by the program's name.
void MakeBaseBehindProgram(const std::string &dir)
{
    // Order matters: MakeSFX takes a.arc and stub as its inputs, so both must exist first. The
    // plain a.arc stays beside "program".
    MakeBase(dir);
    MakeStub(dir);
    MakeSFX(In(dir, "a.arc"), In(dir, "stub"), In(dir, "program"));
}

void RepairIn(const std::string &dir, const char *target)
{
    // The log is dropped; only the result of Repair decides whether the scene succeeded.
    std::u16string log;
    Require(Open(dir, target)->Repair(log, false), "Repair");
}

void LoadOtherInto(const std::string &dir, const char *target)
{
    // b.arc exists only if the preparation was wrapped in WithOther. The image is declared before
    // the target is opened, so it outlives the target.
    TFileStream image(dir + "/b.arc", fmOpenRead);
    Open(dir, target)->LoadFromStream(image);
}

void AddThenLeaveMemory(const std::string &dir, size_t size, unsigned seed)
{
    auto arc = Open(dir, "a.arc", 2, true);
    // The store happens while the archive is open in memory, so the switch that follows starts
    // with a file the base archive did not have.
    Store(*arc, u"\\mem.bin", Pattern(size, seed));
    arc->SetInMemory(false);
}

// A preparation that also makes the second archive, b.arc.
std::function<void(const std::string &)> WithOther(void (*base)(const std::string &))
{
    // The function pointer is captured by value, so the returned callable stays valid after
    // WithOther has returned.
    return [base](const std::string &dir) {
        base(dir);
        MakeOther(dir, "b.arc");
    };
}

// The entries give a name, a preparation and an operation. A fourth value names the archive file
// the operation works on when that is not a.arc, as with "program" and "copy.arc".
std::vector<Scene> MakeScenes()
{
    std::vector<Scene> scenes;
    scenes.push_back({"add_new", MakeBase,
                      [](const std::string &dir) { Store(*Open(dir, "a.arc"), u"\\d\\new.bin", Pattern(7000, 11)); }});
    // The new content is smaller than the old, 9000 bytes over 20000; add_over_in_parts covers
    // growth, with 30000 over 20000.
    scenes.push_back({"add_over", MakeBase,
                      [](const std::string &dir) { Store(*Open(dir, "a.arc"), u"\\big.bin", Pattern(9000, 12)); }});
    scenes.push_back({"copy_over", MakeBase, [](const std::string &dir) {
                          Require(Open(dir, "a.arc")->CopyFile(u"\\keep.txt", u"\\big.bin", {}), "CopyFile");
                      }});
    scenes.push_back({"delete", MakeBase, [](const std::string &dir) {
                          Require(Open(dir, "a.arc")->DeleteFile(u"\\big.bin"), "DeleteFile");
                      }});
    scenes.push_back({"rename", MakeBase, [](const std::string &dir) {
                          Require(Open(dir, "a.arc")->RenameFile(u"\\keep.txt", u"\\d\\sub\\moved.txt"), "RenameFile");
                      }});
    scenes.push_back({"repair", MakeBase, [](const std::string &dir) { RepairIn(dir, "a.arc"); }});
    Scene password{"password_change", MakeBase, [](const std::string &dir) {
                       Require(Open(dir, "a.arc")->ChangeEncryption(u"pw2", {}, {}), "ChangeEncryption");
                   }};
    // Both are offered because the change may or may not have taken effect: "pw" is index 0 and
    // "pw2" index 1, so the index that opens the archive tells which side of the change it is on.
    password.archivePasswords = {u"pw", u"pw2"};
    scenes.push_back(password);
    scenes.push_back({"file_encryption_change", MakeBase, [](const std::string &dir) {
                          // FilePasswords holds "own" at index 1 and "own2" at index 2, so own.bin
                          // reads back with 1 before the change and 2 after it.
                          Require(Open(dir, "a.arc")->ChangeFilesEncryption(u"\\own.bin", u"own", u"own2", {}, {}),
                                  "ChangeFilesEncryption");
                      }});
    scenes.push_back(
        {"set_in_memory_off", MakeBase, [](const std::string &dir) { AddThenLeaveMemory(dir, 4000, 13); }});
    scenes.push_back(
        {"load_from_stream", WithOther(MakeBase), [](const std::string &dir) { LoadOtherInto(dir, "a.arc"); }});
    scenes.push_back({"create_over", MakeBase, [](const std::string &dir) {
                          // Creates over the a.arc left by MakeBase, then fills it through the
                          // same object, so the operation covers several steps and not a single
                          // call.
                          auto arc = Create(dir, "a.arc");
                          Store(*arc, u"\\c1.txt", Pattern(6000, 14));
                          Require(arc->ForceDirectories(u"\\cd"), "ForceDirectories");
                          Store(*arc, u"\\cd\\c2.txt", Pattern(3000, 15));
                      }});
    scenes.push_back({"append_over",
                      [](const std::string &dir) {
                          // "program" is first built from b.arc and the operation rebuilds it from
                          // a.arc, so the two states hold different files.
                          WithOther(MakeBase)(dir);
                          MakeStub(dir);
                          MakeSFX(In(dir, "b.arc"), In(dir, "stub"), In(dir, "program"));
                      },
                      [](const std::string &dir) { MakeSFX(In(dir, "a.arc"), In(dir, "stub"), In(dir, "program")); },
                      "program"});
    scenes.push_back({"save_to_file_over",
                      [](const std::string &dir) {
                          // copy.arc starts with the other content, so SaveToFile has an existing
                          // archive to replace and not a free name.
                          MakeBase(dir);
                          MakeOther(dir, "copy.arc");
                      },
                      [](const std::string &dir) { Open(dir, "a.arc", 0)->SaveToFile(In(dir, "copy.arc")); },
                      "copy.arc"});
    // Archives in part files and behind a program: the chain and the program's bytes survive too.
    scenes.push_back({"add_over_in_parts", MakeBaseInParts,
                      [](const std::string &dir) { Store(*Open(dir, "a.arc"), u"\\big.bin", Pattern(30000, 16)); }});
    scenes.push_back({"repair_in_parts", MakeBaseInParts, [](const std::string &dir) { RepairIn(dir, "a.arc"); }});
    Scene passwordInParts{"password_change_in_parts", MakeBaseInParts, [](const std::string &dir) {
                              Require(Open(dir, "a.arc")->ChangeEncryption(u"pw2", {}, {}), "ChangeEncryption");
                          }};
    passwordInParts.archivePasswords = {u"pw", u"pw2"};
    scenes.push_back(passwordInParts);
    // 20000 bytes, more than one part of 16384 can hold, where the scene in a single file adds
    // only 4000.
    scenes.push_back({"set_in_memory_off_in_parts", MakeBaseInParts,
                      [](const std::string &dir) { AddThenLeaveMemory(dir, 20000, 17); }});
    scenes.push_back({"load_from_stream_in_parts", WithOther(MakeBaseInParts),
                      [](const std::string &dir) { LoadOtherInto(dir, "a.arc"); }});
    AddStoreScenes(scenes);
    // Opens the archive through the program's name, so the repair has to deal with an archive that
    // does not start at the first byte of its file.
    scenes.push_back({"repair_behind_program", MakeBaseBehindProgram,
                      [](const std::string &dir) { RepairIn(dir, "program"); }, "program"});
    scenes.push_back({"load_from_stream_behind_program", WithOther(MakeBaseBehindProgram),
                      [](const std::string &dir) { LoadOtherInto(dir, "program"); }, "program"});
    return scenes;
}

} // namespace

void StoreBytes(TArchiveFileSystem &Arc, const std::u16string &Name, const std::vector<char> &Bytes,
                const std::u16string &Password)
{
    TMemoryStream source;
    source.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    // Writing leaves the position at the end, so it is set back to the first byte before the
    // content is copied.
    source.SetPosition(0);
    TArcFileStream stream(&Arc, Name, kArcModeCreate, Password, {}, {}, arcNone);
    stream.LoadFromStream(source);
    // Closed outright and not left to the destructor, because an exception can leave this call but
    // by default ends the program when it leaves a destructor.
    stream.Close();
}

const std::vector<Scene> &Scenes()
{
    // Built on the first call and kept until the program ends, so the reference stays valid and
    // later calls return the same list.
    static const std::vector<Scene> scenes = MakeScenes();
    return scenes;
}

const std::vector<std::u16string> &FilePasswords()
{
    // The order fixes the numbers in StoredFile::password: 0 for no password, 1 for "own", 2 for
    // "own2". Reordering changes what Describe prints and any comparison with recorded numbers.
    static const std::vector<std::u16string> passwords{u"", u"own", u"own2"};
    return passwords;
}

} // namespace arcfault
