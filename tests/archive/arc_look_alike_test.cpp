// Plain files whose content looks like the block format: the format is known only from the content, so
// only a whole block stream as its writer makes it is read as blocks; a file that merely begins like one
// reads back, is opened for writing and is re-encrypted with every byte as it was stored.
#include "archive/codecs/compression_levels.h"
#include "tests/archive/arc_engine_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TArcFileStreamHeader WrittenHeader(int32_t blocks)
{
    TArcFileStreamHeader h{};
    std::memcpy(h.signature, kArcStreamSignature, 8);
    h.BlockSize = ArcInternalGetBlockSize(zlibNormal);
    h.compressionLevel = zlibNormal;
    h.version = 2.0f;
    h.NumBlocks = blocks;
    return h;
}

std::vector<char> Begin(const TArcFileStreamHeader &h, size_t size, unsigned seed)
{
    std::vector<char> bytes = Pattern(size, seed);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

// A block stream as its writer leaves it: the header, then blocks lying end to end.
std::vector<char> WholeStream()
{
    std::vector<char> bytes = Begin(WrittenHeader(1), kArcStreamHeaderSize, 1);
    const std::vector<char> packed = Pattern(100, 2);
    TArcHeader block{static_cast<uint32_t>(packed.size()), 100, 0,
                     static_cast<uint32_t>(kArcStreamHeaderSize + sizeof(TArcHeader) + packed.size())};
    const auto *raw = reinterpret_cast<const char *>(&block);
    bytes.insert(bytes.end(), raw, raw + sizeof block);
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    return bytes;
}

std::vector<char> SignatureOnly()
{
    std::vector<char> bytes = Pattern(5000, 3);
    std::memcpy(bytes.data(), kArcStreamSignature, 8);
    return bytes;
}

std::vector<char> ShortOfAHeader()
{
    std::vector<char> bytes = SignatureOnly();
    bytes.resize(200);
    return bytes;
}

std::vector<char> HeaderOfOtherBlockSize()
{
    TArcFileStreamHeader h = WrittenHeader(2);
    h.BlockSize = 1024;
    return Begin(h, 5000, 4);
}

std::vector<char> HeaderWithBrokenChain() { return Begin(WrittenHeader(3), 5000, 5); }

std::vector<char> HeaderOfEveryBlock() { return Begin(WrittenHeader(INT32_MAX), 5000, 6); }

std::vector<char> EmptyStreamWithMore() { return Begin(WrittenHeader(0), 600, 7); }

std::vector<char> StreamWithChainBackwards()
{
    std::vector<char> bytes = WholeStream();
    TArcFileStreamHeader h = WrittenHeader(2);
    std::memcpy(bytes.data(), &h, sizeof h); // a second block named where the first one began
    bytes.resize(bytes.size() + 400, 'b');
    return bytes;
}

std::vector<char> ReadWhole(TArchiveFileSystem &arc, const std::u16string &name, const std::u16string &password)
{
    TArcFileStream stream(&arc, name, 0, password, {}, {}, arcNone);
    TMemoryStream out;
    stream.SaveToStream(out);
    return {out.Data().begin(), out.Data().end()};
}

} // namespace

TEST(ArcLookAlike, PlainFilesThatBeginLikeBlocksReadBackAsStored)
{
    struct Case {
        const char *name;
        std::vector<char> content;
    };
    const Case cases[] = {
        {"signature_only", SignatureOnly()},
        {"header_of_another_block_size", HeaderOfOtherBlockSize()},
        {"header_as_written_chain_broken", HeaderWithBrokenChain()},
        {"header_naming_every_block", HeaderOfEveryBlock()},
        {"empty_stream_followed_by_more", EmptyStreamWithMore()},
        {"chain_pointing_backwards", StreamWithChainBackwards()},
        {"short_of_a_header", ShortOfAHeader()},
    };
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc", u"pw", 1000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = Utf8ToUtf16(std::string("\\") + c.name);
        PutFile(*arc, name, c.content);
        EXPECT_EQ(GetFile(*arc, name), c.content);
        {
            // Opened for writing (as the stream functions do), it keeps every byte and its size.
            TArcFileStream stream(arc.get(), name, 2, {}, {}, {}, arcNone);
            EXPECT_EQ(stream.GetSize(), static_cast<int64_t>(c.content.size()));
        }
        EXPECT_EQ(arc->FileSizeOf(name), static_cast<int64_t>(c.content.size()));
        ASSERT_TRUE(arc->ChangeFilesEncryption(name, {}, u"own", {}, {}));
        EXPECT_EQ(ReadWhole(*arc, name, u"own"), c.content);
        EXPECT_EQ(arc->FileSizeOf(name), static_cast<int64_t>(c.content.size()));
    }
    arc.reset();
    auto reopened = OpenArchive(dir, "a.arc", u"pw", 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadWhole(*reopened, Utf8ToUtf16(std::string("\\") + c.name), u"own"), c.content);
    }
}

// A whole block stream stays what it always was: blocks, which no codec of this engine reads. Stored as
// content, it cannot be told from a real one (the format records the form nowhere else).
TEST(ArcLookAlike, AWholeBlockStreamIsStillReadAsBlocks)
{
    TempFolder dir;
    auto arc = NewArchive(dir, "a.arc");
    PutFile(*arc, u"\\stream.bin", WholeStream());
    EXPECT_EQ(MessageOf([&] { GetFile(*arc, u"\\stream.bin"); }),
              "TArcAdvancedFileStream.LoadBlock - decompression error.");
    TArcAdvancedFileStream stream(arc.get(), u"\\stream.bin", 0, {}, {}, {}, arcNone);
    EXPECT_TRUE(stream.Blocked());
    EXPECT_EQ(stream.GetSize(), 100);
}
