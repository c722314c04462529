// Reading stored files: pages taken in runs and deciphered straight into the caller's buffer must give
// what the page-by-page road gives, bytes and error codes alike; the copy-then-decipher road of the
// local server must export what ExportToStream exports; arccat must stream.

#include "archive/pages/page_file_manager.h"
#include "archive/streams/stored_file_export.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

constexpr int32_t kData = 4096 - 32;

// Sanitizers reserve shadow memory far beyond any data limit: there the limit is left off.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitData = false;
#else
constexpr bool kLimitData = true;
#endif

struct ReadResult {
    std::vector<char> bytes;
    int32_t lastError = 0;
};

ReadResult ReadPiece(TArchiveFileSystem &arc, const std::u16string &path, int64_t offset, int32_t count,
                     const std::u16string &password = {})
{
    ReadResult result;
    const int32_t h = arc.FileOpen(path, 0, password);
    EXPECT_GE(h, 0);
    arc.FileSeek(h, offset, 0);
    result.bytes.resize(static_cast<size_t>(count));
    const int32_t got = arc.FileRead(h, result.bytes.data(), count);
    result.bytes.resize(static_cast<size_t>(std::max(got, 0)));
    result.lastError = arc.LastError();
    arc.FileClose(h);
    return result;
}

// "\\f.bin" with content in "d.arc" (password "pw"), one stored byte of a data page near its end spoilt:
// the file's pages are the last ones of the archive.
void StoreWithASpoiledPage(const TempFolder &dir, const std::vector<char> &content)
{
    {
        auto arc = NewArchive(dir, "d.arc", u"pw");
        PutFile(*arc, u"\\f.bin", content);
    }
    std::vector<char> bytes = ReadWholeFile(dir.Native("d.arc"));
    bytes[(bytes.size() / 4096 - 3) * 4096 + 32 + 100] ^= 0x5A;
    WriteWholeFile(dir.Native("d.arc"), bytes);
}

// Two files written a page at a time in turn, so that neither has two pages behind each other, beside
// one written at once.
struct ReadFixture {
    TempFolder dir;
    std::vector<char> together = Pattern(kData * 150 + 77, 3);
    std::vector<char> apart = Pattern(kData * 5 + 1, 4);
    std::vector<char> other = Pattern(kData * 5 + 1, 5);
    std::vector<char> own = Pattern(kData * 3 + 9, 6);

    ReadFixture()
    {
        auto arc = NewArchive(dir, "r.arc", u"archive pw");
        PutFile(*arc, u"\\together.bin", together);
        PutFile(*arc, u"\\own.bin", own, u"own pw");
        const int32_t a = arc->FileOpen(u"\\apart.bin", kArcModeCreate);
        const int32_t b = arc->FileOpen(u"\\other.bin", kArcModeCreate);
        for (size_t at = 0; at < apart.size(); at += kData) {
            const auto n = static_cast<int32_t>(std::min<size_t>(kData, apart.size() - at));
            arc->FileWrite(a, apart.data() + at, n);
            arc->FileWrite(b, other.data() + at, n);
        }
        arc->FileClose(a);
        arc->FileClose(b);
    }
};

TEST(ArcReadPath, PiecesReadBackAsStoredFromDiskAndMemory)
{
    ReadFixture f;
    struct Case {
        const char *name;
        const char16_t *path;
        const std::vector<char> *content;
        int64_t offset;
        int32_t count;
        const char16_t *password;
    };
    const Case cases[] = {
        {"whole_file_in_runs", u"\\together.bin", &f.together, 0, static_cast<int32_t>(f.together.size()), u""},
        {"across_a_run_boundary", u"\\together.bin", &f.together, int64_t{kData} * 63 + 10, kData * 3, u""},
        {"inside_one_page", u"\\together.bin", &f.together, 5000, 100, u""},
        {"one_byte_at_a_page_start", u"\\together.bin", &f.together, int64_t{kData} * 7, 1, u""},
        {"last_partial_page", u"\\together.bin", &f.together, int64_t{kData} * 150, 77, u""},
        {"past_the_end_is_cut", u"\\together.bin", &f.together, int64_t{kData} * 149, kData * 4, u""},
        {"pages_apart", u"\\apart.bin", &f.apart, 0, static_cast<int32_t>(f.apart.size()), u""},
        {"pages_apart_from_mid_page", u"\\other.bin", &f.other, 2000, kData * 3, u""},
        {"own_password", u"\\own.bin", &f.own, 100, static_cast<int32_t>(f.own.size()), u"own pw"},
    };
    for (const bool inMemory : {false, true}) {
        auto arc = OpenArchive(f.dir, "r.arc", u"archive pw", 0, inMemory);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inMemory ? " in memory" : " on disk"));
            const ReadResult got = ReadPiece(*arc, c.path, c.offset, c.count, c.password);
            const auto from = static_cast<size_t>(c.offset);
            const size_t to = std::min(c.content->size(), from + static_cast<size_t>(c.count));
            EXPECT_TRUE(got.bytes ==
                        std::vector<char>(c.content->begin() + static_cast<long>(from),
                                          c.content->begin() + static_cast<long>(to)));
            EXPECT_EQ(got.lastError, 0);
        }
    }
}

TEST(ArcReadPath, DamagedPageEndsTheReadWhereThePageByPageRoadEndsIt)
{
    TempFolder dir;
    const std::vector<char> content = Pattern(kData * 40, 8);
    StoreWithASpoiledPage(dir, content);

    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "in memory" : "on disk");
        auto arc = OpenArchive(dir, "d.arc", u"pw", 0, inMemory);
        const ReadResult fast = ReadPiece(*arc, u"\\f.bin", 0, static_cast<int32_t>(content.size()));
        ReadResult traced;
        {
            TraceCapture trace; // with tracing on, every page goes through ReadPage on its own
            traced = ReadPiece(*arc, u"\\f.bin", 0, static_cast<int32_t>(content.size()));
        }
        EXPECT_LT(fast.bytes.size(), content.size());
        EXPECT_EQ(fast.bytes.size(), traced.bytes.size());
        EXPECT_TRUE(fast.bytes == traced.bytes);
        EXPECT_EQ(fast.lastError, -11);
        EXPECT_EQ(traced.lastError, -11);
    }
}

// What the local server does outside its lock must answer as ExportToStream answers, or step aside.
TEST(ArcStoredCopy, DecodesWhatExportToStreamExportsOrStepsAside)
{
    TempFolder dir;
    // A header as the block writer makes it, and one that only begins like it (read as plain bytes).
    std::vector<char> blocked(300, 'x');
    const TArcFileStreamHeader header = [] {
        TArcFileStreamHeader h{};
        std::memcpy(h.signature, kArcStreamSignature, 8);
        h.BlockSize = ArcInternalGetBlockSize(zlibMax);
        h.compressionLevel = zlibMax;
        h.version = 2.0f;
        return h;
    }();
    std::memcpy(blocked.data(), &header, sizeof header);
    std::vector<char> lookAlike = blocked;
    lookAlike[8] = 1; // another block size
    struct Case {
        const char *name;
        std::vector<char> content;
        bool decoded; // false: the caller has to export the usual way
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"small", Pattern(10, 1), true},
        {"one_page_exactly", Pattern(kData, 2), true},
        {"many_pages_and_a_tail", Pattern(kData * 37 + 5, 3), true},
        {"block_format_header", blocked, false},
        {"look_alike_header", lookAlike, true},
        {"signature_too_short_for_a_header", std::vector<char>(blocked.begin(), blocked.begin() + 200), true},
    };
    {
        auto arc = NewArchive(dir, "c.arc", u"pw");
        for (const auto &c : cases) {
            PutFile(*arc, Utf8ToUtf16(std::string("\\") + c.name), c.content);
        }
    }
    auto arc = OpenArchive(dir, "c.arc", u"pw", 0, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = Utf8ToUtf16(std::string("\\") + c.name);
        StoredFileCopy copy;
        ASSERT_TRUE(arc->CopyStoredFile(path, copy));
        TMemoryStream decoded;
        EXPECT_EQ(DecodeStoredFile(copy, decoded), c.decoded);
        if (c.decoded) {
            EXPECT_TRUE(std::vector<char>(decoded.Data().begin(), decoded.Data().end()) == c.content);
            EXPECT_EQ(decoded.GetPosition(), 0);
        }
    }
    StoredFileCopy none;
    EXPECT_FALSE(arc->CopyStoredFile(u"\\missing", none)) << "ExportToStream raises for it";
    {
        TraceCapture trace;
        StoredFileCopy traced;
        EXPECT_FALSE(arc->CopyStoredFile(u"\\small", traced)) << "tracing keeps the traced road";
    }
}

TEST(ArcStoredCopy, DamagedPageStepsAside)
{
    TempFolder dir;
    StoreWithASpoiledPage(dir, Pattern(kData * 40, 9));
    auto arc = OpenArchive(dir, "d.arc", u"pw", 0, true);
    StoredFileCopy copy;
    ASSERT_TRUE(arc->CopyStoredFile(u"\\f.bin", copy));
    TMemoryStream out;
    EXPECT_FALSE(DecodeStoredFile(copy, out));
    TMemoryStream again;
    EXPECT_NE(MessageOf([&] { arc->ExportToStream(u"\\f.bin", again); }), "(not raised as expected)");
}

// arccat reads the archive from disk a run of pages at a time: it exports a file larger than the memory
// it is given (its private data held to 64 MiB).
TEST(ArcTools, ArccatStreamsAFileLargerThanItsMemory)
{
    TempFolder dir;
    constexpr size_t kSize = 96u * 1024 * 1024;
    std::vector<char> content(kSize);
    for (size_t i = 0; i < kSize; i += 4096) {
        content[i] = static_cast<char>(i >> 12);
    }
    {
        auto arc = NewArchive(dir, "big.arc", u"pw");
        PutFile(*arc, u"\\big.bin", content);
    }
    std::ofstream(dir.Native("pw")) << "pw";
    const std::string out = dir.Native("out");
    std::vector<std::string> argv = {ARCCAT_PATH, dir.Native("big.arc"), "big.bin", "--password",
                                     "file:" + dir.Native("pw")};
    std::vector<char *> args;
    for (auto &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{64u << 20, 64u << 20};
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || (kLimitData && setrlimit(RLIMIT_DATA, &limit) != 0)) {
            _exit(127);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::ReapWithin(pid, &status)) << "arccat did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ReadWholeFile(out) == content);
}

} // namespace
