// Stored file names of the pending form ("<name>~<8 lowercase hex digits>.pending") are the engine's own:
// the file of a change in progress, which the next opening for writing deletes as the leftover of one
// that died. A caller's file is refused such a name whichever way it would get it; a name that merely
// resembles the form, and a folder of that form, are stored and kept like any other.
#include "archive/directory/directory_paths.h"
#include "archive/filesystem/pending_names.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every name the engine lists below `folder`, pending ones included, as "path:size" (folders "path\").
void ListInto(TArchiveFileSystem &arc, const std::u16string &folder, std::vector<std::string> &names)
{
    TSearchRec rec;
    std::vector<std::u16string> folders;
    for (int32_t r = arc.FindFirst(folder + u"\\*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
        const std::u16string path = folder + u"\\" + rec.Name;
        if ((rec.Attr & faDirectory) != 0) {
            names.push_back(Utf16ToUtf8(path) + "\\");
            folders.push_back(path);
        } else {
            names.push_back(Utf16ToUtf8(path) + ":" + std::to_string(rec.Size));
        }
    }
    arc.FindClose(rec);
    for (const auto &sub : folders) {
        ListInto(arc, sub, names);
    }
}

std::vector<std::string> Listed(TArchiveFileSystem &arc)
{
    std::vector<std::string> names;
    ListInto(arc, u"", names);
    return names;
}

// The content of a stored file; "(missing)" when there is none of that name.
std::vector<char> ContentOf(TArchiveFileSystem &arc, const std::u16string &path)
{
    if (!arc.FileExists(path)) {
        const std::string missing = "(missing)";
        return {missing.begin(), missing.end()};
    }
    return GetFile(arc, path);
}

// \root.txt and \docs\c.txt, in an archive opened again for writing as the user's next change opens it.
std::unique_ptr<TArchiveFileSystem> UsersArchive(const TempFolder &dir)
{
    {
        auto arc = NewArchive(dir, "a.arc");
        EXPECT_TRUE(arc->ForceDirectories(u"\\docs"));
        PutFile(*arc, u"\\root.txt", Pattern(3000, 1));
        PutFile(*arc, u"\\docs\\c.txt", Pattern(200, 6));
    }
    return OpenArchive(dir, "a.arc");
}

} // namespace

// A path's last component, whichever separator the caller wrote; a trailing separator names the component
// before it, so a path of a pending name is judged by that component.
TEST(ArcPendingNames, APathIsJudgedByItsLastComponent)
{
    const struct {
        std::u16string_view path, leaf;
        bool pending;
    } rows[] = {
        {u"\\docs\\c.txt", u"c.txt", false},
        {u"docs/sub/c~0badcafe.pending", u"c~0badcafe.pending", true},
        {u"\\docs/c~0badcafe.pending\\", u"c~0badcafe.pending", true},
        {u"\\c~0badcafe.pending\\x", u"x", false},
        {u"~0badcafe.pending", u"~0badcafe.pending", true},
        {u"\\", u"", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(Utf16ToUtf8(row.path));
        EXPECT_EQ(LastPathComponent(row.path), row.leaf);
        EXPECT_EQ(IsPendingStoredPath(row.path), row.pending);
    }
}

// A name that ends in a separator names a folder: no file is made for it, new or over a file of the name
// without the separator, and the archive keeps what it held.
TEST(ArcPendingNames, NoFileIsMadeForANameThatEndsInASeparator)
{
    TempFolder dir;
    const std::vector<std::string> held = {"\\root.txt:3000", "\\docs\\", "\\docs\\c.txt:200"};
    {
        auto arc = UsersArchive(dir);
        for (const std::u16string name : {u"\\docs\\new.txt\\", u"\\docs\\c.txt\\", u"new.txt/"}) {
            SCOPED_TRACE(Utf16ToUtf8(name));
            EXPECT_LT(arc->FileOpen(name, kArcModeCreate, {}), 0);
        }
        EXPECT_EQ(Listed(*arc), held);
    }
    auto arc = OpenArchive(dir, "a.arc", {}, 0);
    EXPECT_EQ(Listed(*arc), held);
}

TEST(ArcPendingNames, AFileIsRefusedAPendingNameWhicheverWayItWouldGetIt)
{
    struct Case {
        const char *name;
        std::function<bool(TArchiveFileSystem &arc)> act; // true when the engine accepted the name
    };
    TempFolder disk; // a folder on disk that holds a file of such a name
    WriteWholeFile(disk.Native("notes~0badcafe.pending"), Pattern(50, 9));
    const Case kCases[] = {
        {"open_for_creation", [](auto &arc) { return arc.FileOpen(u"\\notes~0badcafe.pending", kArcModeCreate) >= 0; }},
        {"open_for_creation_in_a_folder",
         [](auto &arc) { return arc.FileOpen(u"docs\\c.txt~12345678.pending", kArcModeCreate) >= 0; }},
        {"open_for_creation_of_a_bare_mark",
         [](auto &arc) { return arc.FileOpen(u"\\~00000000.pending", kArcModeCreate) >= 0; }},
        {"open_for_creation_of_a_long_name_the_field_cuts_to_the_form",
         [](auto &arc) {
             const std::u16string name = u"\\" + std::u16string(242, u'n') + u"~0badcafe.pending, cut off";
             return arc.FileOpen(name, kArcModeCreate) >= 0;
         }},
        {"file_create", [](auto &arc) { return arc.FileCreate(u"\\docs\\notes~0badcafe.pending") >= 0; }},
        {"stream_for_creation",
         [](auto &arc) {
             try {
                 TArcFileStream stream(&arc, u"\\notes~0badcafe.pending", kArcModeCreate, {}, {}, {}, arcNone);
                 stream.Write("x", 1);
                 stream.Close();
                 return true;
             } catch (const Exception &) {
                 return false;
             }
         }},
        {"rename", [](auto &arc) { return arc.RenameFile(u"\\root.txt", u"\\root.txt~0badcafe.pending"); }},
        {"rename_into_a_folder",
         [](auto &arc) { return arc.RenameFile(u"\\root.txt", u"\\docs\\notes~0badcafe.pending"); }},
        {"move", [](auto &arc) { return arc.MoveFile(u"\\docs\\c.txt", u"\\notes~0badcafe.pending", {}); }},
        {"move_onto_itself_by_case",
         [](auto &arc) {
             PutFile(arc, u"\\notes~0BADCAFE.pending", Pattern(10, 4));
             return arc.MoveFile(u"\\notes~0BADCAFE.pending", u"\\notes~0badcafe.pending", {});
         }},
        {"copy", [](auto &arc) { return arc.CopyFile(u"\\root.txt", u"\\docs\\notes~0badcafe.pending", {}); }},
        {"import",
         [&disk](auto &arc) {
             arc.ImportFiles(disk.Path("*.*"), u"\\docs", faAnyFile, false, omAlways, false);
             return arc.FileExists(u"\\docs\\notes~0badcafe.pending");
         }},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        auto arc = UsersArchive(dir);
        EXPECT_FALSE(c.act(*arc));
        const std::vector<std::string> after = Listed(*arc);
        arc.reset();
        // What the call left is what the next writer finds: the call lost nothing and stored nothing that
        // the next opening for writing takes away.
        auto next = OpenArchive(dir, "a.arc");
        EXPECT_EQ(Listed(*next), after);
        EXPECT_EQ(ContentOf(*next, u"\\root.txt"), Pattern(3000, 1));
        EXPECT_EQ(ContentOf(*next, u"\\docs\\c.txt"), Pattern(200, 6));
    }
}

TEST(ArcPendingNames, NamesThatOnlyResembleThePendingFormAndFoldersOfItAreKept)
{
    TempFolder dir;
    const std::vector<std::u16string> kMade = {
        u"\\a~0badcafe.pendingx",   // more after the form
        u"\\b~0BADCAFE.pending",    // capitals (names are found in any case: each look-alike has its own)
        u"\\c~0badcaf.pending",     // seven digits
        u"\\d~00badcafe.pending",   // nine digits
        u"\\e0badcafe.pending",     // no tilde
        u"\\g~0badcage.pending",    // a letter that is no hex digit
        u"\\h~0badcafe.PENDING",    // another case of the ending
        u"\\f~0badcafe.pending\\in" // in a folder of the form
    };
    {
        auto arc = UsersArchive(dir);
        EXPECT_TRUE(arc->CreateDir(u"\\f~0badcafe.pending"));
        for (size_t i = 0; i < kMade.size(); ++i) {
            PutFile(*arc, kMade[i], Pattern(100 + i, static_cast<unsigned>(i)));
        }
        // Renamed, moved and copied to such names as well, and a folder renamed to the form itself.
        EXPECT_TRUE(arc->RenameFile(u"\\root.txt", u"\\r~0badcafe.pending.txt"));
        EXPECT_TRUE(arc->MoveFile(u"\\docs\\c.txt", u"\\docs\\c~0BADCAFE.pending", {}));
        EXPECT_TRUE(arc->CopyFile(u"\\r~0badcafe.pending.txt", u"\\docs\\r~0badcafe.pendin", {}));
        EXPECT_TRUE(arc->RenameFile(u"\\docs", u"\\d~0badcafe.pending"));
    }
    std::vector<std::string> listed;
    {
        auto arc = OpenArchive(dir, "a.arc", {}, 0);
        listed = Listed(*arc);
        for (const char *name :
             {"\\a~0badcafe.pendingx:100", "\\b~0BADCAFE.pending:101", "\\c~0badcaf.pending:102",
              "\\d~00badcafe.pending:103", "\\e0badcafe.pending:104", "\\g~0badcage.pending:105",
              "\\h~0badcafe.PENDING:106", "\\f~0badcafe.pending\\in:107", "\\r~0badcafe.pending.txt:3000",
              "\\d~0badcafe.pending\\c~0BADCAFE.pending:200", "\\d~0badcafe.pending\\r~0badcafe.pendin:3000"}) {
            EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
        }
    }
    // The next writer's opening keeps every one of them.
    OpenArchive(dir, "a.arc").reset();
    auto arc = OpenArchive(dir, "a.arc", {}, 0);
    EXPECT_EQ(Listed(*arc), listed);
    for (size_t i = 0; i < kMade.size(); ++i) {
        EXPECT_EQ(ContentOf(*arc, kMade[i]), Pattern(100 + i, static_cast<unsigned>(i)));
    }
    EXPECT_EQ(ContentOf(*arc, u"\\r~0badcafe.pending.txt"), Pattern(3000, 1));
    EXPECT_EQ(ContentOf(*arc, u"\\d~0badcafe.pending\\c~0BADCAFE.pending"), Pattern(200, 6));
}
