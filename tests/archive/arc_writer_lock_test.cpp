// One writer at a time holds an archive: while an archive object has it open for writing, every other
// writer (another object, in this process or another, opening it on disk or in memory, replacing it as a
// whole) is refused with EArchiveInUse and changes nothing, and readers read it. The hold goes with the
// archive through the operations that put a new file in its place, and ends with the object.
#include "archive/host/host_files.h"
#include "archive/host/writer_lock.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

// Renames the next of a row of files over an archive's name whenever the code under test looks at the
// name with stat(), as another program renaming files there at the worst moment would: this program's
// own stat() stands in front of the system's while a test arms it.
struct RenamesAtLook {
    std::string name;
    std::string from; // the files are <from>0, <from>1, ...
    int left;
    int done = 0;
};
std::atomic<RenamesAtLook *> g_renamesAtLook{nullptr};

} // namespace

extern "C" int stat(const char *__restrict path, struct stat *__restrict buffer) noexcept
{
    using Stat = int (*)(const char *, struct stat *);
    static const auto real = reinterpret_cast<Stat>(::dlsym(RTLD_NEXT, "stat"));
    RenamesAtLook *renames = g_renamesAtLook.load();
    if (renames != nullptr && renames->left > 0 && renames->name == path) {
        const std::string next = renames->from + std::to_string(renames->done++);
        --renames->left;
        std::rename(next.c_str(), path);
    }
    return real(path, buffer);
}

// Failures name the outcome.
void PrintTo(ArchiveWriterLock::Outcome outcome, std::ostream *out)
{
    *out << (outcome == ArchiveWriterLock::Outcome::Held        ? "Held"
                 : outcome == ArchiveWriterLock::Outcome::InUse ? "InUse"
                                                                : "Failed");
}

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
         EXPECT_TRUE(arc->Repair(log, false)) << Utf16ToUtf8(log);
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

// Openings of a file and its writer lock, each in a thread of its own, come and go side by side: every
// opening that shares is admitted and every writer lock is taken. An opening that took the writer lock's
// descriptor out of the lock that guards the list of held files would find it closed under it by the
// writer letting go: its share lock would fail on a closed descriptor (a refused opening here), or land
// on whatever file the next writer lock opened under the same number.
TEST(ArcWriterLock, OpeningsAndTheLockComeAndGoSideBySide)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("a.arc"), Pattern(100));
    const std::u16string path = dir.Path("a.arc");
    constexpr int kOpenings = 20000;
    std::atomic<bool> openingsDone{false};
    std::atomic<int> refused{0};
    std::thread opener([&] {
        for (int i = 0; i < kOpenings; ++i) {
            const int handle = HostOpen(path, HostAccess::ReadWrite, HostLock::Shared, HostCreate::OpenExisting);
            if (handle < 0) {
                refused.fetch_add(1);
            } else {
                HostClose(handle);
            }
        }
        openingsDone = true;
    });
    int notTaken = 0;
    while (!openingsDone) {
        ArchiveWriterLock lock;
        notTaken += lock.Take(path, false) == ArchiveWriterLock::Outcome::Held ? 0 : 1;
    }
    opener.join();
    EXPECT_EQ(refused.load(), 0) << "shared openings were refused";
    EXPECT_EQ(notTaken, 0) << "the writer lock was refused with nobody else holding it";
    const int sole = HostOpen(path, HostAccess::ReadWrite, HostLock::Sole, HostCreate::OpenExisting);
    EXPECT_GE(sole, 0) << "a share lock was left behind";
    HostClose(sole);
}

// Files renamed over an archive's name one after another by something that takes no lock, each between
// the taker's lock and its look at the name: the taker follows the name to the next file, and when the
// name never holds still it fails for that reason, but never reports another writer where there is none.
TEST(ArcWriterLock, RenamesOverTheNameAreNoOtherWriter)
{
    struct Case {
        const char *name;
        int renames;
        ArchiveWriterLock::Outcome outcome;
        int error;
    };
    const Case kCases[] = {
        {"a_few_renames", 3, ArchiveWriterLock::Outcome::Held, 0},
        {"fifteen_renames", 15, ArchiveWriterLock::Outcome::Held, 0},
        {"sixteen_renames", 16, ArchiveWriterLock::Outcome::Failed, EAGAIN},
        {"forty_renames", 40, ArchiveWriterLock::Outcome::Failed, EAGAIN},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        WriteWholeFile(dir.Native("a.arc"), {'a'});
        for (int i = 0; i < c.renames; ++i) {
            WriteWholeFile(dir.Native("r" + std::to_string(i)), {'r'});
        }
        const std::string name = dir.Native("a.arc");
        RenamesAtLook renames{name, dir.Native("r"), c.renames};
        ArchiveWriterLock lock;
        g_renamesAtLook = &renames;
        const auto outcome = lock.Take(dir.Path("a.arc"), false);
        g_renamesAtLook = nullptr;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(lock.Error(), c.error);
        if (outcome == ArchiveWriterLock::Outcome::Held) {
            // The lock is on the file the name holds now.
            ArchiveWriterLock second;
            EXPECT_EQ(second.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::InUse);
        }
        lock.Release();
        EXPECT_EQ(lock.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::Held);
    }
}

} // namespace
