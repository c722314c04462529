// One writer at a time holds an archive: while an archive object has it open for writing, every other
// writer (another object, in this process or another, opening it on disk or in memory, replacing it as a
// whole) is refused with EArchiveInUse and changes nothing, and readers read it. The hold goes with the
// archive through the operations that put a new file in its place, and ends with the object.
#include "archive/host/writer_lock.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Every way of writing an archive that must wait for its holder.
struct Writer {
    const char *name;
    std::function<void(const TempFolder &, const std::u16string &)> write; // with the archive's password
};

const Writer kWriters[] = {
    {"a_writer_on_disk",
     [](const TempFolder &dir, const std::u16string &pw) {
         PutFile(*OpenArchive(dir, "a.arc", pw), u"\\w.bin", {'w'});
     }},
    {"a_writer_in_memory",
     [](const TempFolder &dir, const std::u16string &pw) {
         auto arc = OpenArchive(dir, "a.arc", pw, 2, true);
         PutFile(*arc, u"\\w.bin", {'w'});
         arc->SetInMemory(false);
     }},
    {"an_exclusive_writer",
     [](const TempFolder &dir, const std::u16string &pw) {
         PutFile(*OpenArchive(dir, "a.arc", pw, 18), u"\\w.bin", {'w'});
     }},
    {"a_creation_over_it",
     [](const TempFolder &dir, const std::u16string &) { PutFile(*NewArchive(dir, "a.arc"), u"\\w.bin", {'w'}); }},
    {"another_archive_saved_over_it",
     [](const TempFolder &dir, const std::u16string &) {
         auto other = NewArchive(dir, "other.arc");
         PutFile(*other, u"\\w.bin", {'w'});
         other->SaveToFile(dir.Path("a.arc"));
     }},
    {"a_program_made_over_it",
     [](const TempFolder &dir, const std::u16string &) {
         WriteWholeFile(dir.Native("stub"), Pattern(2000, 4));
         MakeSFX(dir.Path("b.arc"), dir.Path("stub"), dir.Path("a.arc"));
     }},
};

// What the holder does to the archive before the others try: nothing, or one of the operations that put
// a new file in the archive's place (after which the hold must be on that file).
struct Holding {
    const char *name;
    std::function<std::unique_ptr<TArchiveFileSystem>(const TempFolder &)> open;
    bool shared = true; // readers read beside it (an exclusive opening shares with nobody)
};

const Holding kHoldings[] = {
    {"opened", [](const TempFolder &dir) { return OpenArchive(dir, "a.arc"); }},
    {"opened_exclusively", [](const TempFolder &dir) { return OpenArchive(dir, "a.arc", {}, 18); }, false},
    {"loaded_from_a_stream",
     [](const TempFolder &dir) {
         auto arc = OpenArchive(dir, "a.arc");
         TMemoryStream image;
         OpenArchive(dir, "b.arc", {}, 0)->SaveToStream(image);
         arc->LoadFromStream(image);
         return arc;
     }},
    {"repaired",
     [](const TempFolder &dir) {
         auto arc = OpenArchive(dir, "a.arc");
         std::u16string log;
         EXPECT_TRUE(arc->Repair(log, false)) << WideToAnsi(log);
         return arc;
     }},
    {"given_a_new_password",
     [](const TempFolder &dir) {
         auto arc = OpenArchive(dir, "a.arc");
         EXPECT_TRUE(arc->ChangeEncryption(u"new", {}, {}));
         return arc;
     }},
    {"moved_out_of_memory",
     [](const TempFolder &dir) {
         auto arc = OpenArchive(dir, "a.arc", {}, 2, true);
         arc->SetInMemory(false);
         return arc;
     }},
};

TEST(ArcWriterLock, OneWriterAtATime)
{
    for (const auto &holding : kHoldings) {
        for (const auto &writer : kWriters) {
            SCOPED_TRACE(std::string(holding.name) + ", then " + writer.name);
            TempFolder dir;
            PutFile(*NewArchive(dir, "a.arc"), u"\\keep.bin", Pattern(10000, 1));
            PutFile(*NewArchive(dir, "b.arc"), u"\\keep.bin", Pattern(10000, 1));
            auto holder = holding.open(dir);
            const std::u16string password = holder->GetEncrypted() ? u"new" : u"";
            PutFile(*holder, u"\\mine.bin", Pattern(5000, 2));
            const std::vector<char> before = ReadWholeFile(dir.Native("a.arc"));

            EXPECT_NE(MessageOf<EArchiveInUse>([&] { writer.write(dir, password); }).find("archive in use"),
                      std::string::npos);
            EXPECT_EQ(ReadWholeFile(dir.Native("a.arc")), before) << "the archive changed under its writer";
            // Readers keep reading beside a writer that shares.
            if (holding.shared) {
                EXPECT_EQ(GetFile(*OpenArchive(dir, "a.arc", password, 0), u"\\mine.bin"), Pattern(5000, 2));
            } else {
                EXPECT_NE(MessageOf([&] { OpenArchive(dir, "a.arc", password, 0); }), "(not raised as expected)");
            }

            // The holder goes on writing what the archive's name opens, and lets go when it ends.
            PutFile(*holder, u"\\later.bin", Pattern(3000, 3));
            holder.reset();
            auto next = OpenArchive(dir, "a.arc", password);
            EXPECT_EQ(GetFile(*next, u"\\later.bin"), Pattern(3000, 3));
            EXPECT_EQ(GetFile(*next, u"\\keep.bin"), Pattern(10000, 1));
        }
    }
}

// The hold is the archive's, whatever the name it is opened by: another name of the same file (a hard
// link) is refused too, and an archive that cannot be opened for writing names the system's reason.
TEST(ArcWriterLock, TheHoldFollowsTheFileNotTheName)
{
    TempFolder dir;
    PutFile(*NewArchive(dir, "a.arc"), u"\\keep.bin", Pattern(100, 1));
    ASSERT_EQ(::link(dir.Native("a.arc").c_str(), dir.Native("link.arc").c_str()), 0);
    {
        auto holder = OpenArchive(dir, "a.arc");
        EXPECT_NE(MessageOf<EArchiveInUse>([&] { OpenArchive(dir, "link.arc"); }).find("archive in use"),
                  std::string::npos);
        EXPECT_TRUE(HostHoldsWriterLock(dir.Path("link.arc")));
    }
    EXPECT_FALSE(HostHoldsWriterLock(dir.Path("a.arc")));
    PutFile(*OpenArchive(dir, "link.arc"), u"\\via-link.bin", Pattern(10, 2));
    EXPECT_EQ(GetFile(*OpenArchive(dir, "a.arc", {}, 0), u"\\via-link.bin"), Pattern(10, 2));

    ArchiveWriterLock lock;
    EXPECT_EQ(lock.Take(dir.Path("absent.arc"), false), ArchiveWriterLock::Outcome::Failed);
    EXPECT_EQ(lock.Error(), ENOENT);
    EXPECT_EQ(lock.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::Held);
    ArchiveWriterLock second;
    EXPECT_EQ(second.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::InUse);
    ArchiveWriterLock moved = std::move(lock);
    EXPECT_EQ(second.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::InUse) << "a move let go";
    moved.Release();
    EXPECT_EQ(second.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::Held);
}

} // namespace
