/*
 * Exercises an archive stored as a chain of part files that reads and writes as one continuous
 * stream. Each part is a 280-byte header, holding a signature, the part size and the next part's
 * name, followed by data. The helpers build headers and bodies by hand, so the tests can damage a
 * chain, hide it behind a program stub or compare its parts byte for byte on disk. Most of the
 * chain tests use a part size of 400, which leaves 120 data bytes per part. A chain may live on
 * disk or in memory, and several tests run the same checks on both.
 */
#include "archive/host/byte_search.h"
#include "archive/host/format_signatures.h"
#include "archive/host/os_error.h"
#include "archive/host/part_file_chain.h"
#include "tests/archive/archive_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

namespace {

namespace fs = std::filesystem;

// Logical archive bytes: what the page layer would store, beginning with the archive file header's
// signature.
std::vector<char> ArchiveBody(size_t size, unsigned seed = 7)
{
    // The size must be at least 8, since the signature overwrites the first eight bytes of the
    // pattern without a check.
    auto bytes = Pattern(size, seed);
    std::memcpy(bytes.data(), kArchiveHeaderSignature, 8);
    return bytes;
}

// The header starts zeroed, which ends the name with a zero byte and makes an empty name mean the
// last part. The name is copied without a length check, so it must be shorter than the field.
std::vector<char> PartHeader(int64_t partitionSize, const std::string &next = "")
{
    TArcHugeFilePartitionHeader header{};
    std::memcpy(header.Signature, kPartSignature, 8);
    header.PartitionSize = partitionSize;
    std::memcpy(header.NextFileName, next.data(), next.size());
    std::vector<char> bytes(kPartHeaderSize);
    std::memcpy(bytes.data(), &header, kPartHeaderSize);
    return bytes;
}

std::vector<char> Concat(std::vector<char> a, const std::vector<char> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Moves the file's position to its end, so a test that cares about the position must seek again.
// ReadBuffer raises an error if fewer bytes arrive than GetSize promised.
std::vector<char> ReadAll(TArcHugeFile &file)
{
    std::vector<char> bytes(static_cast<size_t>(file.GetSize()));
    file.Seek(0, soBeginning);
    file.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

// Writes `body` as a chain with small parts and closes it.
void WriteChain(const std::u16string &path, const std::vector<char> &body, int64_t partitionSize)
{
    TArcHugeFile file(path, false, true, false, partitionSize);
    ASSERT_TRUE(file.Open(true, false));
    file.WriteBuffer(body.data(), static_cast<int32_t>(body.size()));
    file.Close();
}

TEST(ArcHugeFile, PlainArchiveFileHasNoStub)
{
    TempFolder dir;
    const auto body = ArchiveBody(5000);
    WriteWholeFile(dir.Native("plain.arc"), Concat(PartHeader(1 << 20), body));
    // The part size of -1 is replaced on opening by the one in the header, here 1 << 20. GetSize
    // leaves out the 280 header bytes, so it gives 5000 and not 5280.
    TArcHugeFile file(dir.Path("plain.arc"), true, false, false, -1);
    ASSERT_TRUE(file.Open(false, false));
    EXPECT_EQ(file.StubSize(), 0);
    EXPECT_EQ(file.GetSize(), 5000);
    EXPECT_EQ(file.PartitionSize(), 1 << 20);
    EXPECT_EQ(ReadAll(file), body);
}

TEST(ArcHugeFile, ArchiveBehindAnExecutableIsFoundPastDecoySignatures)
{
    TempFolder dir;
    // The executable carries the part signature among its constants, one not followed by an archive
    // header, and "QVMV" straddling the first scan block's end; none of them may be taken for the archive.
    auto stub = Pattern(200000, 3);
    const std::string decoy = "QVMVPART";
    std::memcpy(stub.data() + 1000, decoy.data(), 8);
    std::memcpy(stub.data() + 40000, PartHeader(1 << 20).data(), kPartHeaderSize);
    // The first 65,535-byte block ends after offset 65534, so "QV" lies in it and "MV" in the next
    // one.
    std::memcpy(stub.data() + 65533, "QVMV", 4);
    const auto body = ArchiveBody(3000);

    // A part size of 1 << 40 keeps the 3000 bytes in a single part, so the saved image is one
    // header and the body, ready to be put behind the stub.
    TArcHugeFile image(dir.Path("image.arc"), false, true, true, int64_t{1} << 40);
    ASSERT_TRUE(image.Open(true, false));
    image.WriteBuffer(body.data(), static_cast<int32_t>(body.size()));
    TMemoryStream saved;
    image.SaveToStream(saved);
    const auto &imageBytes = saved.Data();
    WriteWholeFile(dir.Native("program"), Concat(stub, std::vector<char>(imageBytes.begin(), imageBytes.end())));

    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "in memory" : "on disk");
        TArcHugeFile file(dir.Path("program"), true, false, inMemory, -1);
        ASSERT_TRUE(file.Open(false, true));
        EXPECT_EQ(file.StubSize(), static_cast<int64_t>(stub.size()));
        EXPECT_EQ(file.GetSize(), 3000);
        EXPECT_EQ(ReadAll(file), body);
    }
}

TEST(ArcHugeFile, ReadOnlyMemoryChainBehindAStubWritesItsStubBackWhenMadeWritable)
{
    TempFolder dir;
    const auto stub = Pattern(150000, 37);
    const auto body = ArchiveBody(3000);
    const auto program = Concat(Concat(stub, PartHeader(1 << 20)), body);
    WriteWholeFile(dir.Native("program"), program);

    TArcHugeFile file(dir.Path("program"), true, false, true, -1);
    ASSERT_TRUE(file.Open(false, false));
    EXPECT_EQ(file.StubSize(), static_cast<int64_t>(stub.size()));
    EXPECT_EQ(ReadAll(file), body);
    // View counts from the start of the archive data, not of the file: offset 0 lies behind both
    // the stub and the part header.
    const uint8_t *view = file.View(0, 8);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(HasSignature(view, kArchiveHeaderSignature));

    // A change in memory stays there until the chain is written back, stub and all.
    const std::string change = "changed";
    file.Seek(100, soBeginning);
    file.WriteBuffer(change.data(), static_cast<int32_t>(change.size()));
    EXPECT_EQ(ReadWholeFile(dir.Native("program")), program);
    // The order matters: while the chain becomes writable, its stub is taken from the file on
    // disk, and only then is the chain moved out of memory. The file must therefore still hold its
    // old stub at this point.
    file.SetReadOnly(false);
    file.SetInMemory(false);
    auto expected = program;
    // The change sits at archive offset 100, which is file offset 150000 + 280 + 100 = 150380.
    std::copy(change.begin(), change.end(),
              expected.begin() + static_cast<std::ptrdiff_t>(stub.size()) + kPartHeaderSize + 100);
    EXPECT_EQ(ReadWholeFile(dir.Native("program")), expected);

    // A file cut short meanwhile has no stub left to give.
    TArcHugeFile again(dir.Path("program"), true, false, true, -1);
    ASSERT_TRUE(again.Open(false, false));
    // The file now has 1000 bytes where the stub alone had 150,000. The call must fail before it
    // writes anything, and the chain stays read-only.
    WriteWholeFile(dir.Native("program"), Pattern(1000, 41));
    EXPECT_EQ(MessageOf([&] { again.SetReadOnly(false); }),
              "TArcHugeFile.SetReadOnly - the file on disk has changed: " + dir.Native("program"));
    EXPECT_TRUE(again.ReadOnly());
}

// Where the archive behind a stub starts, found as the scan has always found it: blocks of 65,535 bytes,
// each compared at every offset where "QVMV" fits whole; a start whose "QVMV" straddles a block's end is
// taken only when no block holds one. -1: no start.
int64_t StubSizeFoundByteByByte(const std::vector<char> &bytes)
{
    constexpr int64_t kBlock = 65535;
    const auto size = static_cast<int64_t>(bytes.size());
    const auto isStart = [&](int64_t at) {
        // A start needs 280 + 8 = 288 bytes. This test comes first so that the two comparisons
        // after it do not read beyond the end. The comparisons look at the whole file, not the
        // block, so a header may run over a block's end.
        return size - at >= kPartHeaderSize + 8 && HasSignature(bytes.data() + at, kPartSignature) &&
            HasSignature(bytes.data() + at + kPartHeaderSize, kArchiveHeaderSignature);
    };
    int64_t straddling = -1;
    for (int64_t block = 0; block < size; block += kBlock) {
        const int64_t n = std::min(kBlock, size - block);
        // In a full block the last offset tried is 65531, where the four bytes end exactly with
        // the block.
        for (int64_t i = 0; i + 4 <= n; ++i) {
            if (isStart(block + i)) {
                return block + i;
            }
        }
        // Covers the last three offsets of a block, 65532 to 65534 in the first one, where fewer
        // than four bytes remain. The check on straddling keeps the first such start and ignores
        // later ones.
        for (int64_t i = std::max<int64_t>(0, n - 3); straddling < 0 && i < n; ++i) {
            if (isStart(block + i)) {
                straddling = block + i;
            }
        }
    }
    return straddling;
}

TEST(ArcHugeFile, StubSearchFindsWhatTheByteByByteScanFinds)
{
    // An archive start is a part header followed by the archive header's signature.
    const auto start = Concat(PartHeader(1 << 20), ArchiveBody(600));
    const auto put = [](std::vector<char> &bytes, size_t at, const std::vector<char> &what) {
        // Overwrites bytes in place and does not grow the vector, so the copied piece must fit
        // behind the offset.
        std::copy(what.begin(), what.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const std::vector<char> partOnly(PartHeader(1 << 20));
    const std::vector<char> firstBytes{'Q', 'V', 'M', 'V'};
    struct Case {
        const char *name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases;
    // Appends a complete archive start to a patterned stub, so the stub's size is the offset the
    // search should report.
    const auto behind = [&](const char *name, size_t stubSize, std::vector<char> stub = {}) {
        if (stub.empty()) {
            stub = Pattern(stubSize, static_cast<unsigned>(stubSize));
        }
        cases.push_back({name, Concat(stub, start)});
    };
    behind("at_offset_0", 0);
    behind("after_one_byte", 1);
    behind("last_whole_place_in_the_first_block", 65531);
    behind("straddling_the_first_block_by_one", 65532);
    behind("straddling_the_first_block_by_two", 65533);
    behind("straddling_the_first_block_by_three", 65534);
    behind("at_the_second_block_start", 65535);
    // The third block ends before offset 196605, so a start at 196603 has two of its four bytes in
    // that block.
    behind("straddling_the_third_block", 3 * 65535 - 2);
    behind("deep_in_a_large_stub", 1000003);
    {
        // Decoys before the archive: the first bytes alone, repeated and overlapping, a part header
        // without an archive header, a part header cut short by a block's end, "QVMV" at a block's end.
        auto stub = Pattern(200000, 11);
        put(stub, 0, firstBytes);
        // Overlapping beginnings catch a search that skips too far after a partial match: the
        // first full "QVMV" begins at offset 104, right after the broken "QVM" at 101.
        put(stub, 100, {'Q', 'Q', 'V', 'M', 'Q', 'V', 'M', 'V', 'Q', 'V', 'M', 'V', 'P'});
        put(stub, 5000, partOnly);
        // The 280-byte header begins 200 bytes before the block's end, so 80 bytes of it lie in
        // the next block.
        put(stub, 65535 - 200, partOnly);
        put(stub, 65531, firstBytes);
        put(stub, 2 * 65535 - 2, {'Q', 'V'});
        cases.push_back({"false_starts_before_the_archive", Concat(stub, start)});
    }
    {
        // A start straddling a block's end comes first in the file, a whole one later: the whole one wins.
        auto bytes = Pattern(300000, 13);
        put(bytes, 65533, start);
        // The expected stub size is 200000 although a valid start lies at 65533, because the later
        // one has its "QVMV" whole within a block.
        put(bytes, 200000, start);
        cases.push_back({"straddling_start_gives_way_to_a_later_whole_one", bytes});
    }
    {
        auto bytes = Pattern(300000, 17);
        put(bytes, 65534, start);
        // Both starts have only their "Q" in the earlier block, and no whole one exists, so 65534
        // is the answer.
        put(bytes, 2 * 65535 - 1, start);
        cases.push_back({"two_straddling_starts_the_first_is_taken", bytes});
    }
    {
        // The signatures at the very end, without the room a start needs behind them.
        auto bytes = Pattern(70000, 19);
        put(bytes, bytes.size() - 4, firstBytes);
        cases.push_back({"first_bytes_at_the_end", bytes});
        auto cut = Concat(Pattern(70000, 23), start);
        // Leaves 287 bytes from the start on, one short of the 288 required; the next case has
        // exactly 288 and is found with an archive of 8 bytes.
        cut.resize(70000 + kPartHeaderSize + 7);
        cases.push_back({"start_cut_short_at_the_end", cut});
        auto least = Concat(Pattern(70000, 31), partOnly);
        least.insert(least.end(), kArchiveHeaderSignature, kArchiveHeaderSignature + 8);
        cases.push_back({"start_with_the_least_room_at_the_end", least});
    }
    cases.push_back({"absent", Pattern(140000, 29)});
    cases.push_back({"empty", {}});

    TempFolder dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected offset comes from the reference scan rather than from the case, so a new
        // case needs only its bytes.
        const int64_t expected = StubSizeFoundByteByByte(c.bytes);
        WriteWholeFile(dir.Native("program"), c.bytes);
        for (const bool inMemory : {false, true}) {
            SCOPED_TRACE(inMemory ? "in memory" : "on disk");
            TArcHugeFile file(dir.Path("program"), true, false, inMemory, -1);
            EXPECT_EQ(file.Open(false, false), expected >= 0);
            EXPECT_EQ(file.StubSize(), std::max<int64_t>(expected, 0));
            if (expected >= 0) {
                // All that follows the header counts as archive data, since the 1 << 20 part size
                // is larger than the rest of the file in each case. For the start at 200000 that
                // is 300000 - 200000 - 280 = 99720.
                EXPECT_EQ(file.GetSize(), static_cast<int64_t>(c.bytes.size()) - expected - kPartHeaderSize);
            }
        }
    }
}

TEST(ByteSearch, FindsTheFirstWholeOccurrenceAsAPlainScanDoes)
{
    const auto plain = [](const std::string &hay, size_t from, const std::string &needle) -> long {
        // Adding on the left keeps the comparison right for a text shorter than the needle, where
        // subtracting the sizes would wrap below zero.
        for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
            if (hay.compare(i, needle.size(), needle) == 0) {
                return static_cast<long>(i);
            }
        }
        return -1;
    };
    struct Case {
        const char *name;
        std::string hay;
        size_t from;
    };
    const Case kCases[] = {
        {"at_the_start", "QVMVxxxx", 0},
        {"at_the_end", "xxxxQVMV", 0},
        {"cut_short_at_the_end", "xxxxxQVM", 0},
        {"absent", "xxxxxxxxxxxx", 0},
        {"false_starts", "QQVQVMQVMxQVMVQVMV", 0},
        {"overlapping", "QVMQVMVx", 0},
        {"only_from_the_start_given", "QVMVxxQVMV", 1},
        {"start_given_at_the_end", "QVMV", 4},
        {"shorter_than_the_needle", "QVM", 0},
        {"empty", "", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const auto *base = reinterpret_cast<const unsigned char *>(c.hay.data());
        // The search gets a half-open range and returns a pointer into it, or null. Offsets are
        // taken from the text's beginning, not the search's start: searching "QVMVxxQVMV" from 1
        // gives 6.
        const unsigned char *found = FindBytes(base + c.from, base + c.hay.size(), "QVMV", 4);
        EXPECT_EQ(found == nullptr ? -1L : static_cast<long>(found - base), plain(c.hay, c.from, "QVMV"));
    }
}

TEST(ArcHugeFile, FilesWithoutAnAppendedArchiveDoNotOpen)
{
    struct Case {
        const char *name;
        std::vector<char> bytes;
    };
    auto withDecoy = Pattern(70000, 5);
    std::memcpy(withDecoy.data() + 500, PartHeader(1 << 20).data(), kPartHeaderSize);
    const Case kCases[] = {
        {"signature_in_data_only", withDecoy},
        {"not_an_archive", Pattern(70000, 9)},
        {"shorter_than_a_header", Pattern(100, 2)},
        {"empty", {}},
    };
    TempFolder dir;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteWholeFile(dir.Native(c.name), c.bytes);
        TArcHugeFile file(dir.Path(c.name), true, false, false, -1);
        // Ignoring errors excuses a damaged chain, not a missing one: without a start there is
        // nothing to open, and the stub size stays 0.
        EXPECT_FALSE(file.Open(false, true));
        EXPECT_EQ(file.StubSize(), 0);
    }
}

TEST(ArcHugeFile, ChainOfSeveralPartsReadsBackByteForByte)
{
    TempFolder dir;
    const int64_t partitionSize = 400; // 120 data bytes per part
    const auto body = ArchiveBody(1000);
    WriteChain(dir.Path("A.arc"), body, partitionSize);

    // 1000 bytes in parts of 120: nine parts, A.arc then A.arc1 .. A.arc8; all but the last are full.
    for (int k = 0; k < 9; ++k) {
        const std::string name = k == 0 ? "A.arc" : "A.arc" + std::to_string(k);
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(dir.Native(name)));
        const auto part = ReadWholeFile(dir.Native(name));
        const std::string next = k == 8 ? "" : "A.arc" + std::to_string(k + 1);
        // The next name begins at byte 16, after the eight-byte signature and the eight-byte part
        // size, and is read up to its zero byte.
        EXPECT_EQ(std::string(part.data() + 16), next);
        if (k < 8) {
            EXPECT_EQ(part.size(), 400u);
        }
    }
    EXPECT_FALSE(fs::exists(dir.Native("A.arc9")));

    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "in memory" : "on disk");
        TArcHugeFile file(dir.Path("A.arc"), true, false, inMemory, -1);
        ASSERT_TRUE(file.Open(false, false));
        EXPECT_EQ(file.PartCount(), 9u);
        EXPECT_EQ(file.GetSize(), 1000);
        EXPECT_EQ(ReadAll(file), body);
        // A read that spans parts, then one that starts exactly at a part boundary without a seek between.
        std::vector<char> spanning(250);
        file.Seek(110, soBeginning);
        // Bytes 110 to 359 take the last ten of the first part and the whole of the second and
        // third, ending exactly at a part boundary.
        file.ReadBuffer(spanning.data(), 250);
        EXPECT_EQ(spanning, std::vector<char>(body.begin() + 110, body.begin() + 360));
        file.Seek(0, soBeginning);
        std::vector<char> head(120);
        std::vector<char> tail(30);
        file.ReadBuffer(head.data(), 120);
        file.ReadBuffer(tail.data(), 30);
        EXPECT_EQ(tail, std::vector<char>(body.begin() + 120, body.begin() + 150));
    }
}

TEST(ArcHugeFile, PartNamingSkipsANameThatIsTaken)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("B.arc1"), {'k', 'e', 'e', 'p'});
    // 300 bytes need three parts of 120, 120 and 60. The taken name is passed over, so the numbers
    // in the chain have a gap, and a reader must follow the stored names instead of counting.
    const auto body = ArchiveBody(300);
    WriteChain(dir.Path("B.arc"), body, 400);
    EXPECT_EQ(ReadWholeFile(dir.Native("B.arc1")), (std::vector<char>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(std::string(ReadWholeFile(dir.Native("B.arc")).data() + 16), "B.arc2");
    EXPECT_EQ(std::string(ReadWholeFile(dir.Native("B.arc2")).data() + 16), "B.arc3");

    TArcHugeFile file(dir.Path("B.arc"), true, false, false, -1);
    ASSERT_TRUE(file.Open(false, false));
    EXPECT_EQ(ReadAll(file), body);
}

TEST(ArcHugeFile, BrokenChainsOpenOnlyWhenErrorsAreIgnored)
{
    TempFolder dir;
    const auto body = ArchiveBody(600);
    WriteChain(dir.Path("C.arc"), body, 400);
    // Five parts were written. C.arc3 and C.arc4 still exist, but only the removed part named the
    // way to them, so a lenient open ends after C.arc1.
    fs::remove(dir.Native("C.arc2"));
    {
        TArcHugeFile file(dir.Path("C.arc"), true, false, false, -1);
        EXPECT_FALSE(file.Open(false, false));
    }
    {
        TArcHugeFile file(dir.Path("C.arc"), true, false, false, -1);
        ASSERT_TRUE(file.Open(false, true));
        EXPECT_EQ(file.GetSize(), 240); // the two parts that remain
        EXPECT_EQ(ReadAll(file), std::vector<char>(body.begin(), body.begin() + 240));
    }
    fs::resize_file(dir.Native("C.arc1"), 300); // a middle part that is not full
    TArcHugeFile file(dir.Path("C.arc"), true, false, false, -1);
    EXPECT_FALSE(file.Open(false, false));
}

TEST(ArcHugeFile, NextNamesLeadingOutOfTheFolderOrInACircleAreNotFollowed)
{
    TempFolder dir;
    fs::create_directory(dir.Native("sub"));
    // The victim carries a valid part header, so it would pass for a next part; only the refusal
    // of the name can keep it from being read or deleted.
    WriteWholeFile(dir.Native("victim"), Concat(PartHeader(400), Pattern(120)));
    const auto firstPart = [&](const std::string &next) {
        // 280 + 8 + 112 makes 400 bytes, a full part, so a next part is plausible and the name
        // alone is what gets the chain refused.
        return Concat(Concat(PartHeader(400, next), ArchiveBody(8)), Pattern(112)); // a full first part
    };
    struct Case {
        const char *name;
        std::string next;
    };
    const Case kCases[] = {{"parent_folder", "../victim"}, {"absolute", "/etc/hostname"}, {"itself", "D.arc"}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteWholeFile(dir.Native("sub/D.arc"), firstPart(c.next));
        {
            TArcHugeFile file(dir.Path("sub/D.arc"), true, false, false, -1);
            EXPECT_FALSE(file.Open(false, false));
        }
        TArcHugeFile deleter(dir.Path("sub/D.arc"), false, true, false, -1);
        // Deletion follows the stored names too, so it has to refuse the same ones; otherwise a
        // crafted header could remove files elsewhere.
        EXPECT_FALSE(deleter.DeleteFile());
        EXPECT_TRUE(fs::exists(dir.Native("victim")));
    }
    // A next part that carries no part signature is not deleted either.
    WriteWholeFile(dir.Native("E.arc"), firstPart("E.arc1"));
    WriteWholeFile(dir.Native("E.arc1"), Pattern(50));
    TArcHugeFile deleter(dir.Path("E.arc"), false, true, false, -1);
    EXPECT_FALSE(deleter.DeleteFile());
    EXPECT_TRUE(fs::exists(dir.Native("E.arc1")));
}

TEST(ArcHugeFile, PartitionSizeLimits)
{
    TempFolder dir;
    // The least part size is the 280-byte header and 100 data bytes. The constructor itself raises
    // the error, before anything is opened.
    EXPECT_EQ(MessageOf([&] { TArcHugeFile f(dir.Path("x.arc"), false, false, false, 379); }),
              "File part size is too small. Minimal part size is 380");
    TArcHugeFile accepted(dir.Path("x.arc"), false, false, false, 380);
    EXPECT_EQ(accepted.PartitionSize(), 380);
    // -1 asks the volume; the test folder's file system holds files of any 64-bit size.
    TArcHugeFile volume(dir.Path("x.arc"), false, false, false, -1);
    EXPECT_EQ(volume.PartitionSize(), 9223372036854775806LL);
    EXPECT_EQ(GetMaxFileSize(dir.Path("x.arc")), 9223372036854775806LL);
    // A header whose part size leaves no room for data is no part header (it would divide by zero), nor
    // is one whose size is negative, down to the lowest value (where taking the header off overflows).
    for (const int64_t size : {int64_t{280}, int64_t{379}, int64_t{-1}, std::numeric_limits<int64_t>::min() + 279,
                               std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(size);
        WriteWholeFile(dir.Native("tiny.arc"), Concat(PartHeader(size), ArchiveBody(10)));
        TArcHugeFile tiny(dir.Path("tiny.arc"), true, false, false, -1);
        EXPECT_FALSE(tiny.Open(false, true));
    }
}

TEST(ArcHugeFile, SetSizeGrowsAndShrinksTheChain)
{
    TempFolder dir;
    TArcHugeFile file(dir.Path("F.arc"), false, true, false, 400);
    ASSERT_TRUE(file.Open(true, false));
    // 500 bytes are four full parts and 20 more. Growing also leaves the position at the new end.
    file.SetSize(500); // 120 per part: five parts
    EXPECT_EQ(file.PartCount(), 5u);
    EXPECT_EQ(file.GetPosition(), 500);
    file.SetSize(240); // ends exactly at a boundary: a third part that holds only its header
    EXPECT_EQ(file.PartCount(), 3u);
    EXPECT_FALSE(fs::exists(dir.Native("F.arc3")));
    EXPECT_EQ(fs::file_size(dir.Native("F.arc2")), 280u);
    // A shortened chain must have the name in its new last header cleared, or it would still point
    // to a part that was removed.
    EXPECT_EQ(std::string(ReadWholeFile(dir.Native("F.arc2")).data() + 16), "");
    file.SetSize(100);
    EXPECT_EQ(file.PartCount(), 1u);
    EXPECT_EQ(std::string(ReadWholeFile(dir.Native("F.arc")).data() + 16), "");
    EXPECT_EQ(fs::file_size(dir.Native("F.arc")), 380u);
}

TEST(ArcHugeFile, WritingAtTheEndOfAFullPartAppendsAPart)
{
    TempFolder dir;
    TArcHugeFile file(dir.Path("G.arc"), false, true, false, 400);
    ASSERT_TRUE(file.Open(true, false));
    const auto body = ArchiveBody(120);
    file.WriteBuffer(body.data(), 120);
    // Filling a part exactly does not start the next one; that happens with the next byte written.
    // This differs from the shrink to 240 bytes above, which keeps an empty last part.
    EXPECT_EQ(file.PartCount(), 1u);
    EXPECT_EQ(file.Seek(0, soEnd), 120);
    char byte = 0;
    // Reading exactly at the end returns 0 and raises nothing, whereas reading from beyond the end
    // is an error.
    EXPECT_EQ(file.Read(&byte, 1), 0);
    EXPECT_EQ(file.Write("z", 1), 1);
    EXPECT_EQ(file.PartCount(), 2u);
    EXPECT_EQ(file.GetSize(), 121);
    // Writing beyond the end first grows the chain over the gap.
    file.Seek(400, soBeginning);
    EXPECT_EQ(file.Write("y", 1), 1);
    EXPECT_EQ(file.GetSize(), 401);
    // 401 bytes are three full parts and 41 more, so the gap from 121 to 400 brought in two
    // further parts.
    EXPECT_EQ(file.PartCount(), 4u);
}

TEST(ArcHugeFile, ErrorsRaiseTheirMessages)
{
    TempFolder dir;
    TArcHugeFile file(dir.Path("H.arc"), false, true, false, 400);
    ASSERT_TRUE(file.Open(true, false));
    EXPECT_EQ(MessageOf([&] { file.Open(false, false); }), "TArcHugeFile.InternalOpen - File is already open.");
    EXPECT_EQ(MessageOf([&] { file.Seek(-1, soBeginning); }), "TArcHugeFile.Seek - Offset < 0 from file beginning.");
    // Seeking beyond the end of the empty chain is allowed; it is the read from there that raises
    // the error.
    file.Seek(10, soBeginning);
    char buffer[4];
    EXPECT_EQ(MessageOf([&] { file.Read(buffer, 4); }), "TArcHugeFile.Read - Stream read error.");
    file.Seek(0, soBeginning);
    EXPECT_EQ(MessageOf([&] { file.ReadBuffer(buffer, 4); }), "TArcHugeFile.ReadBuffer - Stream read error");
    TMemoryStream notAnArchive;
    // 400 bytes are enough for a part header, so the stream is turned down for its content and not
    // for its length.
    notAnArchive.WriteBuffer(Pattern(400).data(), 400);
    EXPECT_EQ(MessageOf([&] { file.LoadFromStream(notAnArchive); }),
              "TArcHugeFile.LoadFromStream - header corrupted or this is not an archive file.");

    TArcHugeFile memory(dir.Path("M.arc"), false, false, true, 400);
    // A memory chain has no parts until it is opened, so renaming fails here. Once it is open,
    // copying it to a file is what is refused.
    EXPECT_EQ(MessageOf([&] { memory.RenameFile(u"N.arc"); }), "TArcHugeFile.RenameFile - No memory files exist.");
    ASSERT_TRUE(memory.Open(true, false));
    const auto body = ArchiveBody(300);
    memory.WriteBuffer(body.data(), 300);
    EXPECT_EQ(MessageOf([&] { memory.CopyFile(dir.Path("copy.arc")); }),
              "TArcHugeFile.CopyFile - Cannot copy memory archive file.");
}

TEST(ArcHugeFile, MemoryChainKeepsItsBytesOverCloseAndMovesToDisk)
{
    TempFolder dir;
    const auto body = ArchiveBody(700);
    TArcHugeFile file(dir.Path("I.arc"), false, true, true, 400);
    ASSERT_TRUE(file.Open(true, false));
    file.WriteBuffer(body.data(), 700);
    EXPECT_FALSE(fs::exists(dir.Native("I.arc")));
    // The first Close must not drop the bytes, as no file on disk could supply them again when the
    // chain is reopened.
    file.Close();
    ASSERT_TRUE(file.Open(false, false));
    EXPECT_EQ(ReadAll(file), body);

    file.SetInMemory(false); // writes every part to disk
    file.Close();
    TArcHugeFile reread(dir.Path("I.arc"), true, false, false, -1);
    ASSERT_TRUE(reread.Open(false, false));
    // 700 bytes are five full parts and 100 more. The parts keep their 400-byte limit on their way
    // to disk.
    EXPECT_EQ(reread.PartCount(), 6u);
    EXPECT_EQ(ReadAll(reread), body);
}

TEST(ArcHugeFile, StreamImageRoundTripsAndCopyFromReplacesContent)
{
    TempFolder dir;
    const auto body = ArchiveBody(900);
    WriteChain(dir.Path("J.arc"), body, 400);
    TArcHugeFile source(dir.Path("J.arc"), true, false, false, -1);
    ASSERT_TRUE(source.Open(false, false));
    TMemoryStream image;
    image.WriteBuffer("pre", 3);
    source.SaveToStream(image);
    EXPECT_EQ(image.GetPosition(), 3);
    // The eight parts of the source become one image with a single header, written at the stream's
    // position, which is then put back to 3.
    EXPECT_EQ(image.GetSize(), 3 + 280 + 900);

    TMemoryStream fromStart;
    // The write leaves this stream at its end, so LoadFromStream has to go to the beginning by
    // itself to find the header.
    fromStart.WriteBuffer(image.Data().data() + 3, 280 + 900);
    TArcHugeFile loaded(dir.Path("K.arc"), false, true, true, 1 << 20);
    ASSERT_TRUE(loaded.Open(true, false));
    loaded.LoadFromStream(fromStart);
    EXPECT_EQ(ReadAll(loaded), body);

    TArcHugeFile copy(dir.Path("L.arc"), false, true, false, 500);
    ASSERT_TRUE(copy.Open(true, false));
    copy.WriteBuffer("old content", 11);
    source.Seek(100, soBeginning);
    // Takes 50 bytes from the source's current position, drops the eleven old ones and puts the
    // source's position back to 100.
    EXPECT_EQ(copy.CopyFrom(source, 50), 50);
    EXPECT_EQ(source.GetPosition(), 100);
    EXPECT_EQ(ReadAll(copy), std::vector<char>(body.begin() + 100, body.begin() + 150));
}

TEST(ArcHugeFile, CopyAndRenameCarryTheWholeChain)
{
    TempFolder dir;
    const auto body = ArchiveBody(500);
    WriteChain(dir.Path("P.arc"), body, 400);
    {
        TArcHugeFile file(dir.Path("P.arc"), false, true, false, -1);
        ASSERT_TRUE(file.CopyFile(dir.Path("Q.arc")));
    }
    // The copy's headers must carry the new names; with plain copies of the old ones, Q.arc would
    // lead on to P.arc1.
    EXPECT_EQ(std::string(ReadWholeFile(dir.Native("Q.arc")).data() + 16), "Q.arc1");
    {
        TArcHugeFile copy(dir.Path("Q.arc"), true, false, false, -1);
        ASSERT_TRUE(copy.Open(false, false));
        EXPECT_EQ(ReadAll(copy), body);
    }
    {
        TArcHugeFile file(dir.Path("P.arc"), false, true, false, -1);
        // The new name is given without a folder, and the chain stays in the folder it was in.
        ASSERT_TRUE(file.RenameFile(u"R.arc"));
        EXPECT_EQ(file.FileName(), dir.Path("R.arc"));
    }
    EXPECT_FALSE(fs::exists(dir.Native("P.arc")));
    EXPECT_FALSE(fs::exists(dir.Native("P.arc1")));
    {
        TArcHugeFile renamed(dir.Path("R.arc"), true, false, false, -1);
        ASSERT_TRUE(renamed.Open(false, false));
        EXPECT_EQ(renamed.PartCount(), 5u);
        // Parts are numbered from 0, so index 4 is the last of the five.
        EXPECT_EQ(renamed.PartFileName(4), dir.Path("R.arc4"));
        EXPECT_EQ(ReadAll(renamed), body);
    }
    // A move never replaces an existing file.
    WriteWholeFile(dir.Native("taken.arc"), {'t'});
    TArcHugeFile file(dir.Path("R.arc"), false, true, false, -1);
    // A taken name gives false rather than an error, and both the chain and the other file stay as
    // they were.
    EXPECT_FALSE(file.RenameFile(u"taken.arc"));
    EXPECT_EQ(ReadWholeFile(dir.Native("taken.arc")), std::vector<char>{'t'});
    EXPECT_TRUE(fs::exists(dir.Native("R.arc")));
    // Deleting removes every part.
    ASSERT_TRUE(file.DeleteFile());
    for (const char *name : {"R.arc", "R.arc1", "R.arc4"}) {
        EXPECT_FALSE(fs::exists(dir.Native(name))) << name;
    }
}

} // namespace
