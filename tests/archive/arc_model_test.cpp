// A random run of operations on an archive, checked against a model in memory after every step and
// after reopening: file writes and sizes, renames, copies and moves, folders moved around, and the
// whole-archive operations (repair, a new archive password, a stream saved and loaded back, switches
// between memory and disk).
#include "archive/host/host_codepage.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

// One password shared by every file that has its own, so a single handler can answer for all of
// them.
const std::u16string kOwn = u"own";

// What the archive should hold, under full paths such as \d1\f3. Both containers are sorted, which
// the random picks rely on: the same number always selects the same entry of the same content.
struct Model {
    std::map<std::u16string, std::vector<char>> files;
    std::set<std::u16string> folders; // without the root
};

// True only strictly below the folder: \d1\d2 is inside \d1, while \d1 itself and \d10 are not.
// The size test comes first so that the index after it stays within the path.
bool IsInside(const std::u16string &path, const std::u16string &folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == u'\\';
}

// Files with their own password answer to kOwn.
void AnswerOwnPassword(TArchiveFileSystem &arc)
{
    // The handler belongs to one archive object, so each newly opened one needs this call before
    // encrypted files are read.
    arc.OnPassword = [](TArchiveFileSystem *, const std::u16string &, std::u16string &pw, bool &skip) {
        pw = kOwn;
        skip = false;
    };
}

// Every file reads back as the model has it, and the folders list exactly the model's names.
void ExpectMatches(TArchiveFileSystem &arc, const Model &model)
{
    for (const auto &[name, bytes] : model.files) {
        SCOPED_TRACE(Utf16ToUtf8(name));
        // Comparing inside ASSERT_TRUE keeps a mismatch from printing both contents, which can run
        // to many thousands of bytes.
        ASSERT_TRUE(GetFile(arc, name) == bytes);
    }
    std::set<std::u16string> files;
    std::set<std::u16string> folders;
    // Folders still to list. The root is the empty string, so adding "\*.*" gives a valid path for
    // it as for any other folder.
    std::vector<std::u16string> walk{u""};
    while (!walk.empty()) {
        const std::u16string folder = walk.back();
        walk.pop_back();
        TSearchRec rec;
        for (int32_t r = arc.FindFirst(folder + u"\\*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
            const std::u16string path = folder + u"\\" + rec.Name;
            if ((rec.Attr & faDirectory) != 0) {
                ASSERT_TRUE(folders.insert(path).second) << "listed twice: " << Utf16ToUtf8(path);
                walk.push_back(path);
            } else {
                files.insert(path);
            }
        }
        arc.FindClose(rec);
    }
    std::set<std::u16string> want;
    for (const auto &entry : model.files) {
        want.insert(entry.first);
    }
    // Comparing whole sets catches both a name that is missing and one that should be gone.
    ASSERT_EQ(files, want);
    ASSERT_EQ(folders, model.folders);
}

} // namespace

// Each step draws an operation, applies it to the archive and to the model, and compares the two.
// At the end the archive is closed, opened from disk and compared once more.
TEST(ArcModel, RandomOperationsMatchTheModel)
{
    struct Case {
        const char *name;
        int pageSize;
        const char16_t *password;
        unsigned seed;
    };
    // Fixed seeds make a failing step come back on the next run with the same build.
    const Case cases[] = {
        {"4096_plain", 4096, u"", 1}, {"1000_password", 1000, u"model pw", 2}, {"4096_password", 4096, u"x", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        Model model;
        model.folders = {u"\\d1", u"\\d1\\d2"};
        // Follows the archive password as the run changes it; the reopening at the end needs the
        // last one.
        std::u16string password = c.password;
        std::mt19937 rng(c.seed);
        // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap round to the largest size.
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
        auto anyName = [&] {
            auto it = model.files.begin();
            std::advance(it, static_cast<long>(pick(model.files.size())));
            return it->first;
        };
        // One number more than there are folders: the extra one stands for the root, which the
        // model does not list.
        auto anyFolder = [&] { // "" is the root
            const size_t n = pick(model.folders.size() + 1);
            if (n == model.folders.size()) {
                return std::u16string();
            }
            auto it = model.folders.begin();
            std::advance(it, static_cast<long>(n));
            return *it;
        };
        // The model does not record which files are encrypted, and copies and renames carry that
        // along, so the archive itself is asked.
        auto ownPassword = [&](TArchiveFileSystem &arc, const std::u16string &name) {
            return arc.IsFileEncrypted(name) ? kOwn : std::u16string();
        };
        {
            auto arc = NewArchive(dir, "r.arc", c.password, c.pageSize);
            AnswerOwnPassword(*arc);
            ASSERT_TRUE(arc->ForceDirectories(u"\\d1\\d2"));
            // Never reset within a case, so every name built from it is new and cannot collide
            // with an earlier file or folder.
            int counter = 0;
            for (int step = 0; step < 400; ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                // With no files pick(12) is not called. Below three files the step always adds
                // one, so the other operations always find a file to work on.
                const size_t op = model.files.empty() ? 0 : pick(12);
                if (op == 0 || model.files.size() < 3) {
                    const std::u16string name = anyFolder() + u"\\f" + WideDecimal(counter++) + (pick(2) ? u"" : u"名");
                    const auto bytes = Pattern(pick(3) == 0 ? 0 : pick(30000), static_cast<unsigned>(step));
                    PutFile(*arc, name, bytes, pick(4) == 0 ? kOwn : u"");
                    model.files[name] = bytes;
                } else if (op == 1 || op == 2) {
                    const std::u16string name = anyName();
                    auto &bytes = model.files[name];
                    // May lie up to 4999 bytes past the end, which leaves a gap before the chunk.
                    const int64_t at = static_cast<int64_t>(pick(bytes.size() + 5000));
                    const auto chunk = Pattern(pick(12000) + 1, static_cast<unsigned>(step + 100));
                    const int32_t h = arc->FileOpen(name, 2, ownPassword(*arc, name));
                    ASSERT_GE(h, 0);
                    ASSERT_EQ(arc->FileSeek(h, at, 0), at);
                    ASSERT_EQ(arc->FileWrite(h, chunk.data(), static_cast<int32_t>(chunk.size())),
                              static_cast<int32_t>(chunk.size()));
                    arc->FileClose(h);
                    // A gap must read as zeros. With 100 bytes, a write of 50 at 3000 makes the
                    // size 3050 and bytes 100 to 2999 zero. The resize has to come before the
                    // copy, which needs the room.
                    if (static_cast<size_t>(at) + chunk.size() > bytes.size()) {
                        bytes.resize(static_cast<size_t>(at) + chunk.size(), 0);
                    }
                    std::copy(chunk.begin(), chunk.end(), bytes.begin() + at);
                } else if (op == 3) {
                    const std::u16string name = anyName();
                    auto &bytes = model.files[name];
                    // Either cuts the file or lets it grow by up to 19999 bytes; what is added
                    // must read as zeros.
                    const size_t size = pick(bytes.size() + 20000);
                    const int32_t h = arc->FileOpen(name, 2, ownPassword(*arc, name));
                    ASSERT_EQ(arc->FileSetSize(h, static_cast<int64_t>(size)), static_cast<int64_t>(size));
                    arc->FileClose(h);
                    bytes.resize(size, 0);
                } else if (op == 4) {
                    const std::u16string from = anyName();
                    const std::u16string to = anyFolder() + u"\\r" + WideDecimal(counter++);
                    ASSERT_TRUE(arc->RenameFile(from, to));
                    model.files[to] = model.files[from];
                    model.files.erase(from);
                } else if (op == 5) {
                    const std::u16string name = anyName();
                    ASSERT_TRUE(arc->DeleteFile(name));
                    model.files.erase(name);
                } else if (op == 6 || op == 7) {
                    // Copy or move, onto a new name or over another file.
                    const std::u16string from = anyName();
                    // The draw from existing names can return the source itself.
                    const std::u16string to = pick(2) == 0 ? anyName() : anyFolder() + u"\\c" + WideDecimal(counter++);
                    const bool move = op == 7;
                    ASSERT_TRUE(move ? arc->MoveFile(from, to, ownPassword(*arc, from))
                                     : arc->CopyFile(from, to, ownPassword(*arc, from)));
                    model.files[to] = model.files[from];
                    // Moving a file onto itself must succeed and keep it; erasing it here would
                    // drop a file the archive still has.
                    if (move && to != from) {
                        model.files.erase(from);
                    }
                } else if (op == 8) {
                    // A folder goes elsewhere; into itself it is refused.
                    const std::u16string folder = anyFolder();
                    // The root cannot be renamed, so drawing it makes a new folder instead.
                    if (folder.empty()) {
                        const std::u16string made = anyFolder() + u"\\g" + WideDecimal(counter++);
                        ASSERT_TRUE(arc->ForceDirectories(made));
                        model.folders.insert(made);
                        // Passes over the comparison at the end of the loop; the new folder is
                        // checked with the next one.
                        continue;
                    }
                    std::u16string parent = anyFolder();
                    const std::u16string to = parent + u"\\g" + WideDecimal(counter++);
                    // For example \d1 to \d1\d2\g5. The refusal must leave everything in place, so
                    // the model stays as it is.
                    if (parent == folder || IsInside(parent, folder)) {
                        ASSERT_FALSE(arc->RenameFile(folder, to));
                    } else {
                        ASSERT_TRUE(arc->RenameFile(folder, to));
                        Model moved;
                        // Swaps the front of a path: with \d1 renamed to \g7, \d1\d2\f3 becomes
                        // \g7\d2\f3 and \d1 becomes \g7. Other paths pass unchanged.
                        auto rebase = [&](const std::u16string &path) {
                            return path == folder || IsInside(path, folder) ? to + path.substr(folder.size()) : path;
                        };
                        for (const auto &[name, bytes] : model.files) {
                            moved.files[rebase(name)] = bytes;
                        }
                        for (const auto &name : model.folders) {
                            moved.folders.insert(rebase(name));
                        }
                        model = std::move(moved);
                    }
                } else if (op == 9) {
                    std::u16string log;
                    // The archive is sound at this point, so with either flag the repair must
                    // succeed, log nothing and, by the comparison below, change no content.
                    ASSERT_TRUE(arc->Repair(log, pick(2) == 0)) << Utf16ToUtf8(log);
                    EXPECT_EQ(log, u"");
                } else if (op == 10) {
                    // Switches between two passwords. In the case that starts with an empty one,
                    // this moves the archive between having a password and having none.
                    const std::u16string next = password == c.password ? u"next pw" : c.password;
                    ASSERT_TRUE(arc->ChangeEncryption(next, u"question", u"answer"));
                    password = next;
                } else if (pick(2) == 0) {
                    // A saved image loaded back undoes what came after it.
                    TMemoryStream image;
                    arc->SaveToStream(image);
                    PutFile(*arc, u"\\undone", Pattern(100, static_cast<unsigned>(step)));
                    arc->LoadFromStream(image);
                    // Set again after the load, so the comparison below can read encrypted files
                    // whatever the load did to the handler.
                    AnswerOwnPassword(*arc);
                    ASSERT_FALSE(arc->FileExists(u"\\undone"));
                } else {
                    arc->SetInMemory(!arc->InMemory());
                }
                // A failed ASSERT inside the helper ends only the helper. This wrapper ends the
                // test too, at the first step that went wrong.
                ASSERT_NO_FATAL_FAILURE(ExpectMatches(*arc, model));
            }
            // A run may end in memory. Going back to disk before the object is destroyed puts the
            // final state where the reopening reads it.
            if (arc->InMemory()) {
                arc->SetInMemory(false);
            }
        }
        auto arc = OpenArchive(dir, "r.arc", password, 0, true);
        AnswerOwnPassword(*arc);
        ExpectMatches(*arc, model);
    }
}
