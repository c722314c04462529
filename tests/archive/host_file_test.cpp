/*
 * Checks disk and memory files through the same open, seek, read, write and size calls. Failures
 * come in two forms: a refused disk open or write shows in the return value, while a short
 * buffered read, or opening a memory file without creating it, raises. Each disk test works in its
 * own temporary folder, and where the result is read back from outside the class, the file is
 * closed first.
 */
#include "archive/host/host_file.h"
#include "archive/host/os_error.h"
#include "tests/archive/archive_test_util.h"

#include <gtest/gtest.h>

namespace {

TEST(HostDiskFile, CreateEmptiesAnExistingFileAndOpenOfAMissingOneFails)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("a.bin"), Pattern(100));
    TArcDiskFile file(dir.Path("a.bin"), false, false);
    ASSERT_TRUE(file.Open(true));
    EXPECT_EQ(file.GetSize(), 0);
    file.Close();
    EXPECT_EQ(file.Handle(), -1);

    TArcDiskFile missing(dir.Path("missing.bin"), true, false);
    EXPECT_FALSE(missing.Open(false));
    // After a failed open the handle is only required to be negative, whereas Close must leave
    // exactly -1.
    EXPECT_LT(missing.Handle(), 0);
}

TEST(HostDiskFile, ShareModesDecideWhetherASecondOpenSucceeds)
{
    struct Case {
        const char *name;
        bool firstExclusive;
        bool secondExclusive;
        bool secondOpens;
    };
    // The second open succeeds only when neither side is exclusive, so one exclusive holder or one
    // exclusive newcomer is enough for a refusal.
    const Case kCases[] = {
        {"shared_then_shared", false, false, true},
        {"exclusive_then_shared", true, false, false},
        {"shared_then_exclusive", false, true, false},
        {"exclusive_then_exclusive", true, true, false},
    };
    TempFolder dir;
    WriteWholeFile(dir.Native("s.bin"), Pattern(10));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TArcDiskFile first(dir.Path("s.bin"), false, c.firstExclusive);
        ASSERT_TRUE(first.Open(false));
        TArcDiskFile second(dir.Path("s.bin"), true, c.secondExclusive);
        EXPECT_EQ(second.Open(false), c.secondOpens);
        // A refused exclusive create must not have emptied the holder's bytes.
        TArcDiskFile creator(dir.Path("s.bin"), false, true);
        // first is still open here, so an exclusive create is refused in all four rows, including
        // the one where sharing worked.
        EXPECT_FALSE(creator.Open(true));
        EXPECT_EQ(first.GetSize(), 10);
    }
}

TEST(HostDiskFile, ZeroByteWriteCutsAtThePositionAndSetSizeLeavesThePositionAtTheEnd)
{
    TempFolder dir;
    TArcDiskFile file(dir.Path("t.bin"), false, false);
    ASSERT_TRUE(file.Open(true));
    const auto bytes = Pattern(1000);
    file.WriteBuffer(bytes.data(), 1000);
    file.Seek(600, soBeginning);
    // A write of 0 bytes is not a no-op: it cuts the file at the position, here from 1000 bytes to
    // 600. The null buffer is accepted with that count.
    EXPECT_EQ(file.Write(nullptr, 0), 0);
    EXPECT_EQ(file.GetSize(), 600);

    // The position was 600, beyond the new end, and moves to 250.
    file.SetSize(250);
    EXPECT_EQ(file.GetPosition(), 250);
    EXPECT_EQ(file.GetSize(), 250);
    file.Close();
    const auto left = ReadWholeFile(dir.Native("t.bin"));
    EXPECT_EQ(left, std::vector<char>(bytes.begin(), bytes.begin() + 250));
}

TEST(HostDiskFile, GetSizeKeepsAPositionBeyondTwoGiB)
{
    TempFolder dir;
    TArcDiskFile file(dir.Path("big.bin"), false, false);
    ASSERT_TRUE(file.Open(true));
    const int64_t threeGiB = int64_t{3} << 30;
    file.SetSize(threeGiB); // sparse
    // This is 2.5 GiB plus 7, too large for a signed 32-bit value yet inside the 3 GiB file.
    // Asking for the size must neither shorten the position nor leave it at the end.
    const int64_t position = (int64_t{5} << 29) + 7;
    EXPECT_EQ(file.Seek(position, soBeginning), position);
    EXPECT_EQ(file.GetSize(), threeGiB);
    EXPECT_EQ(file.GetPosition(), position);
}

TEST(HostDiskFile, CopyFromTakesTheWholeSourceOrCountBytesFromItsPosition)
{
    TempFolder dir;
    const auto bytes = Pattern(150000); // more than one copy step
    WriteWholeFile(dir.Native("src.bin"), bytes);
    TArcDiskFile source(dir.Path("src.bin"), true, false);
    ASSERT_TRUE(source.Open(false));
    TArcMemoryFile target(u"mem", false, false);
    ASSERT_TRUE(target.Open(true));

    // A count of 0 means the whole source from its start: 150000 bytes are copied, not the 149500
    // after this position.
    source.Seek(500, soBeginning);
    EXPECT_EQ(target.CopyFrom(source, 0), 150000);
    EXPECT_EQ(target.GetSize(), 150000);

    ASSERT_TRUE(target.Open(true));
    source.Seek(100, soBeginning);
    EXPECT_EQ(target.CopyFrom(source, 70000), 70000);
    std::vector<char> copied(70000);
    target.Seek(0, soBeginning);
    target.ReadBuffer(copied.data(), 70000);
    EXPECT_EQ(copied, std::vector<char>(bytes.begin() + 100, bytes.begin() + 70100));

    // Only 10 bytes remain and 20 are asked for. The copy must raise rather than return a smaller
    // count, with the message of the buffered read.
    source.Seek(149990, soBeginning);
    try {
        target.CopyFrom(source, 20);
        FAIL() << "a short source must raise";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "TArcAbstractFile.ReadBuffer - Stream read error");
    }
}

TEST(HostDiskFile, TurningReadOnlyOffReopensForWritingAtTheSamePosition)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("r.bin"), Pattern(64));
    TArcDiskFile file(dir.Path("r.bin"), true, false);
    ASSERT_TRUE(file.Open(false));
    file.Seek(10, soBeginning);
    // Writing to a read-only file returns -1 without raising and leaves the position at 10, where
    // the later write lands.
    EXPECT_EQ(file.Write("x", 1), -1);
    file.SetReadOnly(false);
    EXPECT_EQ(file.GetPosition(), 10);
    EXPECT_EQ(file.Write("x", 1), 1);
    file.Close();
    EXPECT_EQ(ReadWholeFile(dir.Native("r.bin"))[10], 'x');
}

TEST(HostMemoryFile, OnlyCreatesAndLosesItsBytesOnClose)
{
    // The folder in this name need not exist, since the bytes live in memory.
    TArcMemoryFile file(u"/nowhere/m.arc", false, false);
    try {
        file.Open(false);
        FAIL() << "opening a memory file must raise";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "TArcMemoryFile.Open - File cannot be open, only creation is available.");
    }
    ASSERT_TRUE(file.Open(true));
    file.WriteBuffer("hello", 5);
    EXPECT_EQ(file.GetSize(), 5);
    file.Close();
    // Creating again after Close starts empty, so the five bytes are gone and even a read of one
    // byte falls short.
    ASSERT_TRUE(file.Open(true));
    EXPECT_EQ(file.GetSize(), 0);
    char c = 0;
    try {
        file.ReadBuffer(&c, 1);
        FAIL() << "a short read must raise";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "TArcAbstractFile.ReadBuffer - Stream read error");
    }
}

} // namespace
