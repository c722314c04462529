// Passwords that pass the key checksum by chance, names the tree cannot hold, names cut to the field,
// archives found behind a stub, and the small promises around them. Each row keeps a pre-existing file's
// bytes, or is refused with a message that says what is wrong.
#include "archive/pages/password_header.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::u16string kRight = u"right-password";

// Opens for reading with the right password and returns the header by value, so the copy is
// complete before the temporary archive closes at the end of the statement.
TPasswordHeader ArchivePasswordHeader(const TempFolder &dir, const std::string &name)
{
    return OpenArchive(dir, name, kRight, 0)->PFMHandle()->Header().PasswordHeader;
}

} // namespace

TEST(ArcWrongPassword, PassingTheKeyChecksumDoesNotOpenTheArchive)
{
    struct Case {
        const char *name;
        std::function<void(const TempFolder &dir, const std::u16string &wrong)> act;
    };
    // A row succeeds by raising, so whatever an opening returns is dropped. In the writing row the
    // error may come from the opening or from the PutFile after it; either one counts, as long as
    // no intruder.txt is stored.
    const Case kCases[] = {
        {"open_read_only",
         [](const TempFolder &dir, const std::u16string &wrong) { OpenArchive(dir, "a.arc", wrong, 0); }},
        {"open_in_memory",
         [](const TempFolder &dir, const std::u16string &wrong) { OpenArchive(dir, "a.arc", wrong, 0, true); }},
        {"open_for_writing_then_write",
         [](const TempFolder &dir, const std::u16string &wrong) {
             auto arc = OpenArchive(dir, "a.arc", wrong, 2);
             PutFile(*arc, u"\\intruder.txt", Pattern(100, 9));
         }},
        {"password_proof",
         [](const TempFolder &dir, const std::u16string &wrong) { IsPasswordValid(dir.Path("a.arc"), wrong); }},
    };
    // All rows share this one archive. The inner braces close it after filling, before the rows
    // open the same file by name.
    TempFolder dir;
    {
        auto arc = NewArchive(dir, "a.arc", kRight);
        ASSERT_TRUE(arc->ForceDirectories(u"\\docs"));
        PutFile(*arc, u"\\root.txt", Pattern(5000, 1));
        PutFile(*arc, u"\\docs\\inner.txt", Pattern(9000, 2));
    }
    // The wrong password is worked out from this archive's own header, so it belongs to this
    // archive and would have to be computed again for another.
    const std::u16string wrong = PassingWrongPassword(ArchivePasswordHeader(dir, "a.arc"));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(MessageOf([&] { c.act(dir, wrong); }).find("invalid password specified"), std::string::npos);
        // Checked after each row and not once at the end, so damage done by one way of opening is
        // reported under that row's trace.
        auto arc = OpenArchive(dir, "a.arc", kRight, 0);
        EXPECT_EQ(GetFile(*arc, u"\\root.txt"), Pattern(5000, 1));
        EXPECT_EQ(GetFile(*arc, u"\\docs\\inner.txt"), Pattern(9000, 2));
        EXPECT_FALSE(arc->FileExists(u"\\intruder.txt"));
    }
}

namespace {

// Every name in the archive with its size (folders -1), walked by element numbers so that the walk ends
// whatever names the archive holds.
std::vector<std::string> Snapshot(TArchiveFileSystem &arc)
{
    // A live file of 3000 bytes gives "<parent id>/root.txt:3000", a folder gives "<parent
    // id>/docs:-1". The entries stand in table order, so comparing two snapshots also notices an
    // element that moved to another slot. Content is not covered; the tests read that separately.
    std::vector<std::string> names;
    const TDIRArray &table = arc.DMHandle()->Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement e = table.ReadItem(i);
        // Deleted elements keep their slot in the table but are left out, so a name that was added
        // and taken away again does not count as a difference.
        if (e.IsDeleted == 0) {
            names.push_back(std::to_string(e.ParentID) + "/" + StoredName(e) + ":" +
                            std::to_string(e.IsFolder != 0 ? -1 : e.FileSize));
        }
    }
    return names;
}

// An element written the way an old or damaged archive may hold it, past the engine's name checks.
void AddRawFolder(TArchiveFileSystem &arc, const std::string &name, int32_t parent)
{
    // The copy is capped at the field's size and writes no terminator; the bytes after a shorter
    // name stay as InitDirectoryElement set them. An empty name copies nothing, which is how the
    // row with the empty folder name is made.
    TDirectoryElement e;
    InitDirectoryElement(e);
    std::memcpy(e.FileName, name.data(), std::min<size_t>(name.size(), kMaxStoredNameBytes));
    e.ParentID = parent;
    e.FirstMapPageNo = -1;
    e.Attributes = faDirectory;
    e.IsFolder = 1;
    // A fatal assertion leaves this helper but not the test that called it, and it compiles here
    // because the function returns void.
    ASSERT_TRUE(arc.DMHandle()->AddItem(e));
}

// The archive the name rows start from: \root.txt and \docs\c.txt.
std::unique_ptr<TArchiveFileSystem> DocsArchive(const TempFolder &dir)
{
    // The helper returns a value, so its own checks have to be EXPECT_ and not ASSERT_. The caller
    // owns the archive; dropping the pointer closes the file, which the tests need before a tool
    // or a second opening uses it.
    auto arc = NewArchive(dir, "a.arc");
    EXPECT_TRUE(arc->ForceDirectories(u"\\docs"));
    PutFile(*arc, u"\\root.txt", Pattern(3000, 1));
    PutFile(*arc, u"\\docs\\c.txt", Pattern(200, 6));
    return arc;
}

// The parentheses of this call hold the commas of the argument list together inside the gtest
// macros; a bare braced list would be split there into several macro arguments.
std::vector<std::string> ToolArgs(std::initializer_list<std::string> args) { return {args}; }

// Runs a tool to its end, its output in a file; its exit code. A tool that writes without end is stopped
// once its output passes 4 MB, and one that hangs past the test's patience; both count as failed (-2).
int RunToolToEnd(const std::vector<std::string> &argv, const std::string &output)
{
    testsupport::Subprocess tool;
    std::string error;
    if (!tool.Start(argv, output, &error)) {
        ADD_FAILURE() << error;
        return -1;
    }
    // The form of file_size that takes an error code does not throw while the output file does not
    // exist yet; such an error counts as "not too large". The limit is 4 * 1024 * 1024 = 4194304
    // bytes.
    const auto runaway = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(output, ec);
        return !ec && size > 4 * 1024 * 1024;
    };
    int code = -1;
    bool exited = false;
    // The exit is asked for before the size, so a tool that has already ended keeps its real exit
    // code even if its output is large. Each round waits up to 1 ms for the exit. When the wait
    // ends by runaway output or by its own time limit, exited is still false and the tool is
    // stopped below.
    testsupport::WaitUntil([&] { return (exited = tool.WaitExit(std::chrono::milliseconds(1), &code)) || runaway(); });
    if (!exited) {
        tool.Stop();
        return -2;
    }
    return code;
}

} // namespace

TEST(ArcNames, ParentSelfAndEmptyComponentsAreRefusedAsNewNames)
{
    struct Case {
        const char *name;
        std::function<bool(TArchiveFileSystem &arc)> act; // true when the engine accepted the name
    };
    // The file calls report success by a handle of zero or more, the others by true. The rows that
    // go through \docs\.. aim at the existing \root.txt: were the name resolved as a lookup
    // resolves it, the call would replace that file.
    const Case kCases[] = {
        {"file_named_parent", [](auto &arc) { return arc.FileOpen(u"\\..", kArcModeCreate) >= 0; }},
        {"file_below_parent", [](auto &arc) { return arc.FileOpen(u"\\..\\x.txt", kArcModeCreate) >= 0; }},
        {"file_below_self", [](auto &arc) { return arc.FileCreate(u"\\.\\x.txt") >= 0; }},
        {"file_with_empty_component", [](auto &arc) { return arc.FileCreate(u"\\docs\\\\x.txt") >= 0; }},
        {"file_over_existing_through_parent",
         [](auto &arc) { return arc.FileOpen(u"\\docs\\..\\root.txt", kArcModeCreate) >= 0; }},
        {"folder_named_parent", [](auto &arc) { return arc.CreateDir(u"\\.."); }},
        {"folder_named_self", [](auto &arc) { return arc.CreateDir(u"\\docs\\."); }},
        {"forced_folders_through_parent", [](auto &arc) { return arc.ForceDirectories(u"\\new\\..\\other"); }},
        {"forced_folder_named_parent", [](auto &arc) { return arc.ForceDirectories(u"\\docs\\.."); }},
        {"copy_over_existing_through_parent",
         [](auto &arc) { return arc.CopyFile(u"\\docs\\c.txt", u"\\docs\\..\\root.txt", {}); }},
        {"move_over_existing_through_parent",
         [](auto &arc) { return arc.MoveFile(u"\\docs\\c.txt", u"\\docs\\..\\root.txt", {}); }},
        {"rename_to_parent", [](auto &arc) { return arc.RenameFile(u"\\root.txt", u"\\docs\\.."); }},
        {"rename_to_empty_component", [](auto &arc) { return arc.RenameFile(u"\\root.txt", u"\\docs\\\\y.txt"); }},
    };
    // Each row gets a new archive, so a name accepted by mistake in one row cannot upset the next.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        auto arc = DocsArchive(dir);
        const std::vector<std::string> before = Snapshot(*arc);
        EXPECT_FALSE(c.act(*arc));
        EXPECT_EQ(Snapshot(*arc), before);
        // The first comparison sees the table in memory; closing and opening again shows what
        // reached the disk. The content of \root.txt is read as well, because a snapshot holds
        // names and sizes but would miss changed bytes.
        arc.reset();
        auto reopened = OpenArchive(dir, "a.arc");
        EXPECT_EQ(Snapshot(*reopened), before);
        EXPECT_EQ(GetFile(*reopened, u"\\root.txt"), Pattern(3000, 1));
    }
}

TEST(ArcNames, PlainNamesWithDotsAndATrailingSeparatorStillWork)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    // The refusal concerns components that are exactly "." or "..". Names that merely contain or
    // begin with dots, such as "a.b", "...x" and ".hidden", are ordinary, and one separator at the
    // end adds no empty component.
    EXPECT_TRUE(arc->ForceDirectories(u"\\a.b\\...x\\"));
    // Without a leading separator the path still starts at the root, which the DirectoryExists
    // check on \plain confirms.
    EXPECT_TRUE(arc->CreateDir(u"plain\\"));
    PutFile(*arc, u"\\a.b\\...x\\.hidden", Pattern(10, 3));
    EXPECT_TRUE(arc->DirectoryExists(u"\\plain"));
    EXPECT_EQ(GetFile(*arc, u"\\a.b\\...x\\.hidden"), Pattern(10, 3));
    // Lookups keep reading ".." as the parent folder.
    EXPECT_EQ(GetFile(*arc, u"\\a.b\\...x\\..\\...x\\.hidden"), Pattern(10, 3));
}

TEST(ArcNames, WalksEndWhateverNamesTheArchiveHolds)
{
    struct Case {
        const char *name;
        std::string folder; // a folder at the root, stored as it stands
    };
    const Case kCases[] = {
        {"folder_named_parent", ".."},
        {"folder_named_self", "."},
        {"folder_with_empty_name", ""},
        {"folder_whose_name_climbs", "docs\\.."},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // The pointer returned by DocsArchive lives until the end of this statement, so the
        // archive with the odd folder is closed and on disk before the tool reads it.
        AddRawFolder(*DocsArchive(dir), c.folder, kDirRoot);
        // Exit code 0 also proves that the listing ended by itself: a listing that goes round in
        // circles would be stopped and give -2. The search below then makes sure that the ordinary
        // file is still listed despite the odd folder.
        EXPECT_EQ(RunToolToEnd(ToolArgs({ARCPACK_PATH, "list", dir.Native("a.arc")}), dir.Native("list")), 0);
        const std::vector<char> listed = ReadWholeFile(dir.Native("list"));
        EXPECT_NE(std::string(listed.begin(), listed.end()).find("\\docs\\c.txt"), std::string::npos);

        auto arc = OpenArchive(dir, "a.arc");
        TempFolder out;
        // Whether the export raises is left open on purpose, since it depends on the row's name.
        // The check is that control comes back here and that the archive can still be worked on
        // afterwards.
        try {
            arc->ExportFolder(u"\\", Utf8ToUtf16(out.Native("")), true, omAlways);
        } catch (const Exception &) {
            // a name that would lead outside the target is refused; the walk itself must end
        }
        // Exactly the two files, \root.txt and \docs\c.txt, are counted. A walk that followed the
        // odd folder back to its parent could meet them twice, and one that stopped at it could
        // miss some.
        EXPECT_EQ(arc->DeleteFiles(u"\\*.*", faAnyFile, true), 2);
        EXPECT_FALSE(arc->FileExists(u"\\docs\\c.txt"));
        EXPECT_FALSE(arc->FileExists(u"\\root.txt"));
    }
}

TEST(ArcNames, ToolAddOfARefusedNameOrAMissingSourceLeavesNothingBehind)
{
    struct Case {
        const char *name;
        std::string source; // relative to the test folder
        std::string target;
    };
    // In "missing_source" neither the file nor the folder "new" may appear, so a folder made
    // before the source turned out to be absent would fail the row. In the last row the target
    // exists and has to survive.
    const Case kCases[] = {
        {"parent_component", "x.txt", "../x.txt"},     {"parent_inside", "x.txt", "docs/../x.txt"},
        {"self_component", "x.txt", "new/./x.txt"},    {"empty_component", "x.txt", "new//x.txt"},
        {"missing_source", "absent.txt", "new/x.txt"}, {"missing_source_over_existing", "absent.txt", "root.txt"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        WriteWholeFile(dir.Native("x.txt"), Pattern(100, 5));
        // The snapshot is taken from the archive while it is open; the temporary closes at the end
        // of the statement, before the tool opens the same file.
        const std::vector<std::string> before = Snapshot(*DocsArchive(dir));
        EXPECT_NE(RunToolToEnd(ToolArgs({ARCPACK_PATH, "add", dir.Native("a.arc"), dir.Native(c.source), c.target}),
                               dir.Native("out")),
                  0);
        // Opened for reading, because an opening for writing deletes leftover files of the pending
        // form and could hide what the tool left behind.
        auto arc = OpenArchive(dir, "a.arc", {}, 0);
        EXPECT_EQ(Snapshot(*arc), before);
        EXPECT_EQ(GetFile(*arc, u"\\root.txt"), Pattern(3000, 1));
    }
}

TEST(ArcNames, LongNamesAreCutBeforeACharacterAndStayUsable)
{
    struct Case {
        const char *name;
        std::string fileName; // UTF-8, longer than the field or just fitting it
        size_t storedBytes;
    };
    // The field holds 259 bytes of UTF-8. 258 letters and a two-byte character make 260, and a cut
    // at 259 would split the character, so 258 bytes are stored. 255 letters and a four-byte
    // character make exactly 259, so the character stays and the "x" after it is dropped.
    const Case kCases[] = {
        {"ascii_fits_exactly", std::string(259, 'a'), 259},
        {"ascii_too_long", std::string(300, 'b'), 259},
        {"two_byte_character_across_the_end", std::string(258, 'c') + "\xC3\xA9", 258},
        {"three_byte_character_across_the_end", std::string(257, 'd') + "\xE2\x82\xAC" + "tail", 257},
        {"four_byte_character_across_the_end", std::string(256, 'e') + "\xF0\x9F\x98\x80", 256},
        {"four_byte_character_just_fitting", std::string(255, 'f') + "\xF0\x9F\x98\x80" + "x", 259},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        auto arc = NewArchive(dir, "a.arc");
        const std::u16string full = u"\\" + Utf8ToUtf16(c.fileName);
        PutFile(*arc, full, Pattern(400, 4));
        TSearchRec rec;
        ASSERT_EQ(arc->FindFirst(u"\\*.*", faAnyFile, rec), 0);
        // The name is copied out of the search record before FindClose is called on it. The
        // archive holds one file, so the first match is the one just stored.
        const std::u16string listed = rec.Name;
        arc->FindClose(rec);
        EXPECT_EQ(Utf16ToUtf8(listed), c.fileName.substr(0, c.storedBytes));
        EXPECT_EQ(GetFile(*arc, u"\\" + listed), Pattern(400, 4)) << "the listed name finds the file";
        // Lookup has to shorten a name by the same rule as storing does; otherwise a caller who
        // keeps using the full name would lose the file.
        EXPECT_EQ(GetFile(*arc, full), Pattern(400, 4)) << "the full name finds it too";
    }
}

TEST(ArcNames, NamesCutInsideACharacterByOlderWritersAreStillFound)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    const std::string name = std::string(258, 'c') + "\xC3\xA9";
    // The first 259 bytes are the 258 letters and the lone lead byte C3 of the two-byte character.
    // Storing through PutFile would cut at 258 instead, so the element is written raw. The lookup
    // gets the complete name and has to match this longer, split form too.
    AddRawFolder(*arc, name.substr(0, 259), kDirRoot);
    EXPECT_GE(arc->DMHandle()->FindByName(u"\\" + Utf8ToUtf16(name)), 0);
}

namespace {

// The single-part image of a small archive holding \site\index.html.
std::vector<char> ArchiveImage(const TempFolder &dir, const std::string &name, int seed)
{
    // The archive file stays in the folder under the given name besides the returned bytes; the
    // append test uses that file and ignores the bytes. The seed sets the content of index.html,
    // which is how a test tells one image from another.
    auto arc = NewArchive(dir, name, u"pw");
    EXPECT_TRUE(arc->ForceDirectories(u"\\site"));
    PutFile(*arc, u"\\site\\index.html", Pattern(5000, static_cast<unsigned>(seed)));
    TMemoryStream image;
    arc->SaveToStream(image);
    return {image.Data().begin(), image.Data().end()};
}

} // namespace

TEST(ArcStub, TheArchiveIsFoundBehindAStubOfAnySize)
{
    struct Case {
        const char *name;
        size_t stubSize;
        bool earlierArchiveInStub; // the stub ends with another archive of its own
    };
    // The sizes place the start of the archive around the edge of a 65535-byte block. With a stub
    // of 65533 bytes the archive's first two bytes end the first block and the rest begins the
    // next, so a scan that looked at each block alone would miss a mark lying across the edge. 2 *
    // 65535 - 2 = 131068 does the same one block later.
    const Case kCases[] = {
        {"no_stub", 0, false},
        {"small_stub", 1000, false},
        {"three_bytes_short_of_a_block", 65532, false},
        {"two_bytes_short_of_a_block", 65533, false},
        {"one_byte_short_of_a_block", 65534, false},
        {"a_whole_block", 65535, false},
        {"second_block_edge", 2 * 65535 - 2, false},
        // What the block scan finds today stays what is found: here the later archive, which a block holds,
        // and not the earlier one across the block edge.
        {"earlier_archive_across_the_edge", 65533, true},
    };
    TempFolder dir;
    const std::vector<char> first = ArchiveImage(dir, "first.arc", 7);
    const std::vector<char> second = ArchiveImage(dir, "second.arc", 8);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Built in file order: filler, then the earlier archive if the row asks for it, then the
        // archive that has to be found. Both archives hold the same path, so the content made with
        // seed 8, not 7, shows that the later one was opened.
        std::vector<char> file = Pattern(c.stubSize, 3);
        if (c.earlierArchiveInStub) {
            file.insert(file.end(), first.begin(), first.end());
        }
        file.insert(file.end(), second.begin(), second.end());
        WriteWholeFile(dir.Native("sfx"), file);
        auto arc = OpenArchive(dir, "sfx", u"pw", 0, true);
        EXPECT_EQ(GetFile(*arc, u"\\site\\index.html"), Pattern(5000, 8));
    }
}

TEST(ArcStub, AppendVerifiesThatTheProgramFindsItsArchive)
{
    TempFolder dir;
    // 70000 bytes is more than one 65535-byte scan block and also more than the 65536-byte part
    // size of small.arc, so this one program serves both the working row and the last one.
    WriteWholeFile(dir.Native("program"), Pattern(70000, 11));
    ArchiveImage(dir, "site.arc", 12);
    {
        // A part size that holds the archive alone, not the program in front of it.
        auto small = std::make_unique<TArchiveFileSystem>(dir.Path("small.arc"), kArcModeCreate, false, u"pw",
                                                          std::u16string{}, std::u16string{}, arcNone, 4096, 8, 65536);
        PutFile(*small, u"\\x.txt", Pattern(100, 13));
    }
    struct Case {
        const char *name;
        std::string archive;
        std::string program;
        bool works;
    };
    const Case kCases[] = {
        {"plain_program", "site.arc", "program", true},
        {"program_that_already_carries_one", "site.arc", "with-archive", false},
        {"part_size_too_small_for_the_program", "small.arc", "program", false},
    };
    // Makes the program that already carries an archive, the input of the second row, so it has to
    // run and succeed before the loop.
    ASSERT_EQ(RunToolToEnd(ToolArgs({ARCPACK_PATH, "append", dir.Native("site.arc"), dir.Native("program"),
                                     dir.Native("with-archive")}),
                           dir.Native("out")),
              0);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // The rows write to the same path. Without this the result of the successful first row
        // would still be there when a refused row checks that nothing was made. Removing a file
        // that does not exist is no error.
        std::filesystem::remove(dir.Native("result"));
        const int code = RunToolToEnd(
            ToolArgs({ARCPACK_PATH, "append", dir.Native(c.archive), dir.Native(c.program), dir.Native("result")}),
            dir.Native("out"));
        if (!c.works) {
            EXPECT_NE(code, 0);
            EXPECT_FALSE(std::filesystem::exists(dir.Native("result"))) << "no program that cannot read its pages";
            continue;
        }
        ASSERT_EQ(code, 0);
        auto arc = OpenArchive(dir, "result", u"pw", 0, true);
        // The stub is as long as the program, so the archive was found directly behind it and not
        // at some chance match inside the program's bytes.
        EXPECT_EQ(arc->PFMHandle()->ArcFile()->StubSize(), 70000);
        EXPECT_EQ(GetFile(*arc, u"\\site\\index.html"), Pattern(5000, 12));
    }
}

TEST(ArcSmall, ChangeEncryptionWithoutAPasswordOnAPlainArchiveReturnsFalse)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    PutFile(*arc, u"\\a.txt", Pattern(100, 1));
    // Starts as true so that the false expected below has to come from the call. The compared text
    // is what MessageOf returns when nothing was raised: the request is declined by its return
    // value, not by an exception.
    bool result = true;
    EXPECT_EQ(MessageOf([&] { result = arc->ChangeEncryption(u"", u"question", u"answer"); }),
              "(not raised as expected)");
    EXPECT_FALSE(result);
    arc.reset();
    auto reopened = OpenArchive(dir, "a.arc");
    EXPECT_FALSE(reopened->GetEncrypted());
    EXPECT_EQ(GetFile(*reopened, u"\\a.txt"), Pattern(100, 1));
}

TEST(ArcSmall, AnExtentThatDoesNotDivideTheMapIsNamedAsSuch)
{
    TempFolder dir;
    NewArchive(dir, "a.arc");
    std::vector<char> bytes = ReadWholeFile(dir.Native("a.arc"));
    TSingleFileHeader header;
    // The header lies right behind the part header. Copying it out and back avoids reading a
    // struct through a char buffer that may not be aligned for it.
    std::memcpy(&header, bytes.data() + kPartHeaderSize, sizeof header);
    // 8 * 4064 = 32512, and 32512 = 7 * 4644 + 4, so four pages would be left over.
    header.ExtentPageCount = 7; // 8 * 4064 bits are no whole number of 7-page extents
    // The checksum has to be made again after the field is changed; with the old one the header
    // would count as damaged, and the message about the extent would not be what is tested.
    header.CRC = SingleFileHeaderCRC(header);
    std::memcpy(bytes.data() + kPartHeaderSize, &header, sizeof header);
    WriteWholeFile(dir.Native("a.arc"), bytes);
    const std::string message = MessageOf([&] { OpenArchive(dir, "a.arc"); });
    EXPECT_NE(message.find("extent of 7 pages does not divide"), std::string::npos) << message;
    EXPECT_EQ(message.find("corrupted"), std::string::npos) << message;
}

TEST(ArcSmall, ProgramsRunFromAPrivateFolder)
{
    TempFolder dir;
    TempFolder work;
    auto arc = NewArchive(dir, "a.arc");
    // The program reports the permission bits of the folder it was exported into.
    const std::string script = "#!/bin/sh\nstat -c %a \"$(dirname \"$0\")\" > folder-mode.txt\n";
    // The script writes to a relative path, so its report lands in the working folder given to
    // RunApplication, while dirname "$0" names the separate folder the program was exported into.
    PutFile(*arc, u"\\report.sh", std::vector<char>(script.begin(), script.end()));
    ASSERT_TRUE(arc->RunApplication(u"\\report.sh", u"", Utf8ToUtf16(work.Native("")), 1));
    // The shell creates the output file empty before stat writes to it, so existence alone is not
    // enough and the size has to be above zero. For a missing file file_size returns the largest
    // value, which is also above zero; the check of ec rules that out.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        std::error_code ec;
        return std::filesystem::file_size(work.Native("folder-mode.txt"), ec) > 0 && !ec;
    }));
    const std::vector<char> mode = ReadWholeFile(work.Native("folder-mode.txt"));
    // 700 gives the owner full access and group and others none.
    EXPECT_EQ(std::string(mode.begin(), mode.end()), "700\n");
}

TEST(ArcWrongPassword, ALegacyKeyIsFoundWhenTheCurrentFormPassesByChance)
{
    // A header of the legacy form (the key enciphered under the 8-bit password) for which the right
    // password also passes the current form's checksum, with a key that deciphers nothing.
    const std::u16string password = u"legacy";
    // The header and the key have to stay a pair: the loop ends as soon as a key is kept, so the
    // header is still the one made for that key. The bound on the tries turns bad luck into a
    // failed assertion instead of an endless test.
    TPasswordHeader header{};
    std::string legacyKey;
    for (int i = 0; i < 10'000'000 && legacyKey.empty(); ++i) {
        // The key has 33 bytes, of which 32 are random and the last stays zero. A found key of 32
        // bytes therefore cannot be the one put in: it is the chance result of the current form
        // that this test needs.
        std::string key(33, '\0');
        GenerateRandomBuffer(key.data(), 32);
        CreatePasswordHeaderForKey(header, password, {}, {}, key);
        std::string found;
        if (CheckPasswordCompatible(header, password, found) && found.size() == 32) {
            legacyKey = key;
        }
    }
    ASSERT_FALSE(legacyKey.empty());

    TempFolder dir;
    {
        auto arc = NewArchive(dir, "a.arc", password);
        // Header and cipher key are replaced together, and before any file is stored, so the pages
        // written below are enciphered under the key that the saved header holds.
        arc->PFMHandle()->Header().PasswordHeader = header;
        arc->PFMHandle()->Ciphers().SetArchiveKey(legacyKey);
        arc->PFMHandle()->SaveSFHeader();
        ASSERT_TRUE(arc->ForceDirectories(u"\\docs"));
        PutFile(*arc, u"\\docs\\a.txt", Pattern(6000, 21));
    }
    auto arc = OpenArchive(dir, "a.arc", password, 0);
    // The opening must not settle for the 32-byte key that passes first; it has to go on to the
    // legacy key, the one that deciphers the pages.
    EXPECT_EQ(arc->PFMHandle()->Ciphers().ArchiveKey(), legacyKey);
    EXPECT_EQ(GetFile(*arc, u"\\docs\\a.txt"), Pattern(6000, 21));
}

namespace {

// An encrypted archive as an older engine left it when nothing was ever stored: its header alone, with
// no directory page that could confirm a key.
void MakeHeaderOnlyArchive(const TempFolder &dir, const char *name)
{
    // The page manager is used by itself, with no directory manager above it, so creating and
    // closing it leaves the header without a directory page.
    TPageFileManager pages(dir.Path(name), kArcModeCreate, kRight, {}, {}, false, 4096, 8, -1);
}

// The count decides how many directory pages there are: the rows below rely on 3 files fitting in
// one page and 10 needing a second. File i holds Pattern(3000, i), so \f1.txt can be checked by
// its number.
void MakeFiles(const TempFolder &dir, int count)
{
    auto arc = NewArchive(dir, "a.arc", kRight);
    for (int i = 0; i < count; ++i) {
        PutFile(*arc, Utf8ToUtf16("\\f" + std::to_string(i) + ".txt"), Pattern(3000, static_cast<unsigned>(i)));
    }
}

// The first directory page stored plain (as damage or an odd writer may leave it), or with a byte of its
// data changed so that it no longer reads back.
void SpoilFirstDirectoryPage(const TempFolder &dir, bool plain)
{
    auto arc = OpenArchive(dir, "a.arc", kRight, 2);
    TPageFileManager &pfm = *arc->PFMHandle();
    const int32_t first = pfm.Header().DIRFirstPageNo;
    // Rounded down to whole elements: were an element 300 bytes and the page data 1000, the size
    // would be 900. Reading and writing back use the same size.
    const int32_t size = pfm.PageDataSize() / kDirElementSize * kDirElementSize;
    TFFPage page;
    pfm.AllocPageBuffer(page);
    ASSERT_TRUE(pfm.ReadPage(page, first, size, {}, false));
    if (plain) {
        page.PageHeader.EncType = 0;
        ASSERT_TRUE(pfm.WritePage(page, first, size, {}));
        return;
    }
    // The archive is closed before its file is edited, so the open engine and the raw rewrite do
    // not work on the file at the same time.
    arc.reset();
    auto bytes = ReadWholeFile(dir.Native("a.arc"));
    // Byte 100 of the page, counted from the part header with pages of 4096 bytes: page 2 would
    // give kPartHeaderSize + 8192 + 100. The offset is computed in 64 bits, and XOR with a value
    // other than zero changes the byte whatever it was.
    bytes[static_cast<size_t>(kPartHeaderSize + int64_t{first} * 4096 + 100)] ^= 0x5A;
    WriteWholeFile(dir.Native("a.arc"), bytes);
}

std::string OpenError(const TempFolder &dir, const std::u16string &password, uint16_t mode)
{
    return MessageOf([&] { OpenArchive(dir, "a.arc", password, mode); });
}

// What MessageOf gives when nothing was raised, so a row can state "it opens" in the same form as
// an expected error. The texts are matched as parts of the message.
constexpr const char *kOpened = "(not raised as expected)";
constexpr const char *kInvalid = "invalid password specified";
constexpr const char *kUnconfirmed = "the archive password cannot be confirmed";

} // namespace

// A wrong password that passes the key checksum must never write: where a directory page refutes its
// key it opens nothing, and where nothing can confirm a key (no enciphered directory page reads back)
// no key writes, the right one included.
TEST(ArcWrongPassword, AKeyThatNothingConfirmsNeverWrites)
{
    struct Case {
        const char *name;
        std::function<void(const TempFolder &)> make;
        const char *wrongForWriting; // what opening for writing with the wrong password raises
        const char *wrongForReading;
        const char *rightForWriting;
    };
    // With no page to judge by, a wrong key is let in for reading, where it cannot change the
    // file, and refused for writing. One readable enciphered page is enough to refute it. In the
    // last row the second page confirms the right key, so that opening gets past the password and
    // fails later, on loading the damaged page.
    const Case kCases[] = {
        {"new_empty_archive", [](const TempFolder &dir) { NewArchive(dir, "a.arc", kRight); }, kInvalid, kInvalid,
         kOpened},
        {"header_only_archive", [](const TempFolder &dir) { MakeHeaderOnlyArchive(dir, "a.arc"); }, kUnconfirmed,
         kOpened, kUnconfirmed},
        {"only_directory_page_stored_plain",
         [](const TempFolder &dir) {
             MakeFiles(dir, 3);
             SpoilFirstDirectoryPage(dir, true);
         },
         kUnconfirmed, kOpened, kUnconfirmed},
        {"first_page_plain_second_enciphered",
         [](const TempFolder &dir) {
             MakeFiles(dir, 10);
             SpoilFirstDirectoryPage(dir, true);
         },
         kInvalid, kInvalid, kOpened},
        {"first_page_damaged_second_readable",
         [](const TempFolder &dir) {
             MakeFiles(dir, 10);
             SpoilFirstDirectoryPage(dir, false);
         },
         kInvalid, kInvalid, "TDIRManager.Load - can not load page"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        c.make(dir);
        const auto before = ReadWholeFile(dir.Native("a.arc"));
        // The header is read through a page manager alone, which does not need the directory; in
        // the last row the directory cannot be loaded.
        const std::u16string wrong = PassingWrongPassword(
            TPageFileManager(dir.Path("a.arc"), 0, kRight, {}, {}, false, 4096, 8, -1).Header().PasswordHeader);
        EXPECT_NE(OpenError(dir, wrong, 2).find(c.wrongForWriting), std::string::npos) << OpenError(dir, wrong, 2);
        EXPECT_NE(OpenError(dir, wrong, 0).find(c.wrongForReading), std::string::npos) << OpenError(dir, wrong, 0);
        // Compared before the right password opens for writing, since that opening may change the
        // file. Comparing inside EXPECT_TRUE keeps a failure from printing both files byte by
        // byte.
        EXPECT_TRUE(ReadWholeFile(dir.Native("a.arc")) == before) << "nothing was written";
        EXPECT_NE(OpenError(dir, kRight, 2).find(c.rightForWriting), std::string::npos) << OpenError(dir, kRight, 2);
    }
}

TEST(ArcWrongPassword, AStreamWhoseKeyNothingConfirmsIsNotLoaded)
{
    TempFolder dir;
    MakeHeaderOnlyArchive(dir, "empty.arc");
    MakeFiles(dir, 2);
    auto arc = OpenArchive(dir, "a.arc", kRight, 2);
    TFileStream image(dir.Native("empty.arc"), fmOpenRead);
    // Both archives use the same right password, so the refusal comes from the stream having no
    // page to confirm a key. The open archive must still read its own files after the refused
    // load.
    EXPECT_NE(MessageOf([&] { arc->LoadFromStream(image); }).find(kUnconfirmed), std::string::npos);
    EXPECT_EQ(GetFile(*arc, u"\\f1.txt"), Pattern(3000, 1));
}
