/*
 * Presents a stored file as a stream of plain bytes while keeping it as a chain of separately
 * compressed blocks, each behind its own header. Opening decides from the content whether the file
 * is such a chain; if not, reads, writes, seeks and resizing go straight to the underlying stream.
 * For a chain, FCurrentPos and FTrueSize count uncompressed bytes, and the position divided by the
 * block size picks the block. LoadBlock and PrepareBufferForWriting convert between packed and
 * plain data, guided by the table in headers, which LoadHeaders must fill before any other access.
 */
#include "archive/streams/arc_advanced_file_stream.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/streams/stream_shared.h"

#include <algorithm>
#include <cstring>

TArcAdvancedFileStream::TArcAdvancedFileStream(ArchiveFiles *ArchiveFileSystem, const std::u16string &FileName,
                                               uint16_t Mode, const std::u16string &Password,
                                               const std::u16string &Question, const std::u16string &Answer,
                                               TArcCompressionLevel compressLevel)
    : FFileName(FileName)
{
    if (ArchiveFileSystem == nullptr) {
        throw Exception("TArcAdvancedFileStream.Create - ArchiveFileSystem = nil.");
    }
    FFile = std::make_unique<TArcUserFileStream>(ArchiveFileSystem, FileName, Mode, Password, Question, Answer);
    // A level of arcNone asks for the archive's own level rather than for no compression. For an
    // existing file this is provisional: LoadHeaders replaces it with what the content says.
    FCompressionLevel = compressLevel == arcNone ? ArchiveFileSystem->GetCompressionLevel() : compressLevel;
    FWritable = HasWriteAccess(Mode);
    InternalCreate(Mode == kArcModeCreate);
}

TArcAdvancedFileStream::~TArcAdvancedFileStream() = default;

// FNoProgress mutes the reports of inner reads and writes while a larger operation, such as
// extending the file or copying it whole, drives them.
void TArcAdvancedFileStream::DoOnProgress(double PercentDone)
{
    if (OnProgress && !FNoProgress) {
        OnProgress(this, PercentDone);
    }
}

void TArcAdvancedFileStream::InternalCreate(bool creating)
{
    FBlockSize = kArcCopyPiece;
    FNoProgress = false;
    FTrueSize = FFile->GetSize();
    FFile->SetPosition(0);
    headers.SetSize(0);
    // A new file without compression gets no stream header at all and stays a plain file.
    if (creating && FCompressionLevel == arcNone) {
        return;
    }
    if (creating) {
        std::memset(&FHeader, 0, sizeof FHeader);
        std::memcpy(FHeader.signature, kArcStreamSignature, 8);
        FHeader.BlockSize = ArcInternalGetBlockSize(FCompressionLevel);
        FHeader.NumBlocks = 0;
        FHeader.version = 2.0f;
        FHeader.compressionLevel = FCompressionLevel;
        FFile->Seek(0, soBeginning);
        if (FFile->Write(&FHeader, kArcStreamHeaderSize) != kArcStreamHeaderSize) {
            throw Exception(
                "TArcAdvancedFileStream.Create - error writing to data stream. May be data stream in read only mode.");
        }
        // Cuts off whatever followed the header, so that LoadHeaders below starts from a stream
        // with no blocks.
        FFile->SetSize(kArcStreamHeaderSize);
    }
    FFile->SetPosition(0);
    FTrueSize = 0;
    LoadHeaders();
    FCurrentHeader = 0;
    FCurrentPos = 0;
    FNoProgress = false;
    FFile->SetPosition(0);
}

// Rebuilds the block table, sizes and level from the file, and puts the file position back where
// it was.
void TArcAdvancedFileStream::LoadHeaders()
{
    const int64_t position = FFile->GetPosition();
    FPackedSize = 0;
    FFile->Seek(0, soBeginning);
    const int64_t size = FFile->GetSize();
    headers.SetSize(0);
    // The content alone says whether a file is stored in blocks, so only a whole block stream as its
    // writer makes it is taken for one: a plain file that merely begins like one reads back as stored,
    // and opening it for writing changes none of its bytes.
    const bool blocked = size >= kArcStreamHeaderSize &&
        FFile->Read(&FHeader, kArcStreamHeaderSize) == kArcStreamHeaderSize && IsWrittenBlockHeader(FHeader) &&
        BlockChainHolds(
                             FHeader, size,
                             [this](int64_t offset, TArcHeader &block) {
                                 return FFile->Seek(offset, soBeginning) == offset &&
                                     FFile->Read(&block, sizeof block) == int64_t{sizeof block};
                             },
                             &headers);
    if (!blocked) {
        // The chain test fills the table as it goes, so a chain that fails part way may have left
        // entries behind.
        headers.SetSize(0);
        FTrueSize = size;
        FCompressionLevel = arcNone;
    } else {
        FCompressionLevel = static_cast<TArcCompressionLevel>(FHeader.compressionLevel);
        FTrueSize = 0;
        for (int32_t i = 0; i < headers.ItemCount; ++i) {
            FTrueSize += headers.Items[static_cast<size_t>(i)].trueSize;
            FPackedSize += headers.Items[static_cast<size_t>(i)].packedSize;
        }
        FBlockSize = FHeader.BlockSize;
    }
    FFile->SetPosition(position);
    CalculateRate();
}

void TArcAdvancedFileStream::SaveHeader()
{
    FFile->Seek(0, soBeginning);
    FFile->Write(&FHeader, kArcStreamHeaderSize);
}

// The rate is the share saved, in percent: 2500 bytes packed into 1000 give (1 - 0.4) * 100 = 60.
// It goes below zero when the packed blocks are larger than the data. An empty file gives 0, which
// also avoids dividing by zero.
void TArcAdvancedFileStream::CalculateRate()
{
    FPackedSize = 0;
    for (int32_t i = 0; i < headers.ItemCount; ++i) {
        FPackedSize += headers.Items[static_cast<size_t>(i)].packedSize;
    }
    if (FCompressionLevel == arcNone) {
        FPackedSize = FTrueSize;
        FCompressionRate = 0;
        FHeader.BlockSize = kArcCopyPiece;
    } else if (FTrueSize > 0) {
        FCompressionRate = (1 - static_cast<double>(FPackedSize) / static_cast<double>(FTrueSize)) * 100;
    } else {
        FPackedSize = 0;
        FCompressionRate = 0;
    }
}

// Returns the plain bytes of block i, exactly trueSize of them, or raises. The index must lie
// within the table; the callers see to that. Nothing is cached, so several small reads from one
// block decompress it each time.
std::vector<uint8_t> TArcAdvancedFileStream::LoadBlock(int32_t i)
{
    const TArcHeader &header = headers.Items[static_cast<size_t>(i)];
    const int64_t at = headers.Positions[static_cast<size_t>(i)] + int64_t{sizeof header};
    // Bytes that are not there are never read into, nor allocated for.
    if (int64_t{header.packedSize} > FFile->GetSize() - at || header.packedSize > INT32_MAX) {
        throw Exception("TArcAdvancedFileStream.LoadBlock - decompression error.");
    }
    std::vector<uint8_t> packed(header.packedSize);
    FFile->Seek(at, soBeginning);
    if (FFile->Read(packed.data(), header.packedSize) != int64_t{header.packedSize}) {
        throw Exception("TArcAdvancedFileStream.LoadBlock - decompression error.");
    }
    std::unique_ptr<uint8_t[]> out;
    auto outBytes = static_cast<int32_t>(std::min<uint32_t>(header.trueSize, INT32_MAX));
    if (!ArcInternalDecompressBuffer(packed.data(), static_cast<int32_t>(header.packedSize), out, outBytes,
                                     FCompressionLevel)) {
        throw Exception("TArcAdvancedFileStream.LoadBlock - decompression error.");
    }
    if (static_cast<uint32_t>(outBytes) != header.trueSize) {
        throw Exception("TArcAdvancedFileStream.LoadBlock - decompression error, invalid size.");
    }
    // The checksum is of the plain data and only 16 bits wide, so just the low half of the field
    // is compared.
    if (CRC16(0, out.get(), outBytes) != (header.Crc32 & 0xFFFF)) {
        throw Exception("TArcAdvancedFileStream.LoadBlock - decompression crc error.");
    }
    return std::vector<uint8_t>(out.get(), out.get() + outBytes);
}

// Packs n plain bytes and fills in the sizes and checksum of header. It leaves nextHeaderNo to the
// caller, because only the caller knows where the block will lie.
std::unique_ptr<uint8_t[]> TArcAdvancedFileStream::PrepareBufferForWriting(const uint8_t *buffer, int32_t n,
                                                                           TArcHeader &header)
{
    header.trueSize = static_cast<uint32_t>(n);
    header.Crc32 = CRC16(0, buffer, n);
    std::unique_ptr<uint8_t[]> out;
    int32_t outBytes = 0;
    if (!ArcInternalCompressBuffer(buffer, n, out, outBytes, FCompressionLevel)) {
        throw Exception("TArcAdvancedFileStream.PrepareBufferForWriting - compression error in PrepareBuffer.");
    }
    header.packedSize = static_cast<uint32_t>(outBytes);
    return out;
}

// The length of the final block: with blocks of 1000, a size of 2500 gives 500, while 2000 gives a
// full 1000 rather than 0.
uint32_t TArcAdvancedFileStream::LastTrueSize() const
{
    const int64_t r = FTrueSize % BlockSize();
    return static_cast<uint32_t>(r == 0 ? BlockSize() : r);
}

int64_t TArcAdvancedFileStream::Read(void *Buffer, int64_t Count)
{
    if (!Blocked()) {
        return FFile->Read(Buffer, Count);
    }
    DoOnProgress(0);
    int64_t result = 0;
    FProgress = 0;
    if (FCurrentPos > FTrueSize) {
        return 0;
    }
    const int32_t bs = BlockSize();
    if (FCurrentPos < FTrueSize) {
        FCurrentHeader = static_cast<int32_t>(FCurrentPos / bs);
    }
    FProgressMax = std::max(headers.ItemCount - FCurrentHeader, 1);
    auto *out = static_cast<uint8_t *>(Buffer);
    while (FCurrentPos < FTrueSize && result < Count) {
        DoOnProgress(static_cast<double>(FProgress));
        const auto block = static_cast<int32_t>(FCurrentPos / bs);
        if (block >= headers.ItemCount) {
            break;
        }
        const std::vector<uint8_t> data = LoadBlock(block);
        const int64_t offset = FCurrentPos % bs;
        // With blocks of 1000 and a size of 2500, reading 300 bytes at 1900 takes 100 bytes from
        // offset 900 of block 1, then 200 from the start of block 2. The next line also keeps the
        // copy within what the block really holds.
        int64_t take = std::min<int64_t>({bs - offset, Count - result, FTrueSize - FCurrentPos});
        take = std::min<int64_t>(take, static_cast<int64_t>(data.size()) - offset);
        if (take <= 0) {
            break;
        }
        std::memcpy(out + result, data.data() + offset, static_cast<size_t>(take));
        result += take;
        if (result < Count) {
            ++FCurrentHeader;
        }
        FCurrentPos += take;
        FProgress += 100 / FProgressMax;
    }
    DoOnProgress(100);
    return result;
}

// Works on whole blocks: each one touched is unpacked, patched in memory and packed again. Nothing
// of these blocks goes to the file until all of them are packed.
int64_t TArcAdvancedFileStream::Write(const void *Buffer, int64_t Count)
{
    if (!Blocked()) {
        return FFile->Write(Buffer, Count);
    }
    DoOnProgress(0);
    if (Count <= 0) {
        return 0;
    }
    // A position past the end is legal after Seek. The gap is filled with zeros first, so that
    // every block before the written data exists; SetSize writes from the old end, so this branch
    // is not entered again from there.
    if (FCurrentPos > FTrueSize) {
        const int64_t target = FCurrentPos;
        Seek(0, soBeginning);
        SetSize(target);
        if (Seek(target, soBeginning) != target) {
            return 0;
        }
    }
    const int32_t bs = BlockSize();
    const auto first = static_cast<int32_t>(FCurrentPos / bs);
    // The last byte written decides, hence the minus one: 1000 bytes at 2500 with blocks of 1000
    // touch blocks 2 and 3, and 500 bytes at 2500 touch block 2 alone.
    const auto last = static_cast<int32_t>((FCurrentPos + Count - 1) / bs);
    const int32_t oldLast = headers.ItemCount - 1;
    bool relayout = false;
    if (last > oldLast) {
        headers.SetSize(last + 1);
        relayout = true;
    }
    if (FTrueSize == 0) {
        headers.Positions[0] = int64_t{kArcStreamHeaderSize} + FHeader.CustomHeaderSize;
    }
    FProgress = 0;
    FProgressMax = std::max(headers.ItemCount - FCurrentHeader, 1);
    const int64_t startPos = FCurrentPos;
    // The new size has to be in place before the loop, where LastTrueSize derives the final
    // block's length from it. startPos keeps the old position for the copying.
    FTrueSize = std::max(FTrueSize, FCurrentPos + Count);
    FCurrentPos += Count;
    const auto *in = static_cast<const uint8_t *>(Buffer);
    // Packed blocks wait here because LoadBlock still reads later blocks from their old places;
    // writing at once could overwrite one that has not been loaded yet.
    std::vector<std::pair<int32_t, std::unique_ptr<uint8_t[]>>> encoded;
    int32_t i = first;
    // Normally ends with the last block written to. Once relayout is set, which can happen in the
    // middle of the loop, it runs on to the end of the file.
    for (; i <= headers.ItemCount - 1 && (relayout || i <= last); ++i) {
        DoOnProgress(static_cast<double>(FProgress));
        const bool existed = relayout ? i <= oldLast : i <= last;
        std::vector<uint8_t> data = existed ? LoadBlock(i) : std::vector<uint8_t>();
        // Brings a new block, or a short one that used to be the last, up to full size with zeros.
        // Only the first trueSize bytes are packed afterwards.
        data.resize(static_cast<size_t>(bs), 0);
        if (i <= last) {
            const int64_t blockStart = int64_t{i} * bs;
            const int64_t from = std::max(startPos, blockStart);
            // For 1000 bytes at 2500 and blocks of 1000, block 2 gets input bytes 0 to 499 at its
            // offset 500, and block 3 gets the remaining 500 at its start.
            const int64_t to = std::min(startPos + Count, blockStart + bs);
            std::memcpy(data.data() + (from - blockStart), in + (from - startPos), static_cast<size_t>(to - from));
        }
        TArcHeader &header = headers.Items[static_cast<size_t>(i)];
        const bool isLast = i == headers.ItemCount - 1;
        const uint32_t trueSize = isLast ? LastTrueSize() : static_cast<uint32_t>(bs);
        const uint32_t oldPacked = header.packedSize;
        auto out = PrepareBufferForWriting(data.data(), static_cast<int32_t>(trueSize), header);
        if (isLast || header.packedSize > oldPacked) {
            // A block that packs larger than before no longer fits its old place. One that packs
            // smaller stays where it is, so the blocks after it need no rewriting.
            relayout = relayout || header.packedSize > oldPacked;
        }
        if (isLast || relayout) {
            header.nextHeaderNo = static_cast<uint32_t>(headers.Positions[static_cast<size_t>(i)] +
                                                        int64_t{sizeof header} + header.packedSize);
        }
        encoded.emplace_back(i, std::move(out));
        FProgress += 100 / FProgressMax;
    }
    if (relayout) {
        for (int32_t k = std::max(first, 1); k < headers.ItemCount; ++k) {
            headers.Positions[static_cast<size_t>(k)] = headers.Items[static_cast<size_t>(k - 1)].nextHeaderNo;
        }
    }
    for (auto &[k, bytes] : encoded) {
        DoOnProgress(static_cast<double>(FProgress));
        const TArcHeader &header = headers.Items[static_cast<size_t>(k)];
        FFile->Seek(headers.Positions[static_cast<size_t>(k)], soBeginning);
        FFile->WriteBuffer(&header, sizeof header);
        FFile->WriteBuffer(bytes.get(), header.packedSize);
    }
    FHeader.NumBlocks = headers.ItemCount;
    SaveHeader();
    CalculateRate();
    DoOnProgress(100);
    return Count;
}

int64_t TArcAdvancedFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    if (!Blocked()) {
        return FFile->Seek(Offset, Origin);
    }
    int64_t position = FCurrentPos;
    switch (Origin) {
    case soBeginning:
        position = Offset;
        break;
    case soCurrent:
        position += Offset;
        break;
    case soEnd:
        position = FTrueSize + Offset;
        break;
    }
    // Positions before the start become 0, but one past the end is kept: Read gives nothing there,
    // and Write fills the gap.
    if (position <= 0) {
        position = 0;
        FCurrentHeader = 0;
    } else {
        FCurrentHeader = headers.ItemCount == 0 ? 0 : headers.FindPosition(position);
    }
    FCurrentPos = position;
    return position;
}

void TArcAdvancedFileStream::SetSize(int64_t NewSize)
{
    if (!Blocked()) {
        FFile->SetSize(NewSize);
        return;
    }
    if (NewSize == FTrueSize || NewSize < 0) {
        return;
    }
    // Growing means appending zeros through Write, one piece at a time from a single buffer, and
    // it leaves the position at the new end.
    if (NewSize > FTrueSize) {
        const int64_t extend = NewSize - FTrueSize;
        Seek(0, soEnd);
        const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(extend, kArcCopyPiece)), 0);
        FNoProgress = true;
        int64_t written = 0;
        while (written < extend) {
            const int64_t n = Write(zeros.data(), std::min<int64_t>(extend - written, kArcCopyPiece));
            if (n <= 0) {
                break;
            }
            written += n;
        }
        FNoProgress = false;
        if (written < extend) {
            throw Exception("TArcAdvancedFileStream.SetSize - error extending file. NewSize = " +
                            std::to_string(NewSize) + ", extSize = " + std::to_string(extend));
        }
        return;
    }
    const int32_t bs = BlockSize();
    // Shrinking 2500 bytes to 1200 with blocks of 1000 gives c = 1 and r = 200: block 0 stays, and
    // the first 200 bytes of block 1 are packed anew. For 2000, c = 2 and r = 0, and block 2 is
    // simply cut off.
    const auto c = static_cast<int32_t>(NewSize / bs);
    const auto r = static_cast<int32_t>(NewSize % bs);
    std::unique_ptr<uint8_t[]> tail;
    TArcHeader tailHeader{};
    if (r > 0) {
        // Has to happen before the file is cut below, as the cut removes this block's stored
        // bytes.
        const std::vector<uint8_t> data = LoadBlock(c);
        tail = PrepareBufferForWriting(data.data(), r, tailHeader);
    }
    const int64_t cut = c < headers.ItemCount ? headers.Positions[static_cast<size_t>(c)] : FFile->GetSize();
    headers.SetSize(c + (r > 0 ? 1 : 0));
    FHeader.NumBlocks = headers.ItemCount;
    SaveHeader();
    FFile->SetSize(cut);
    if (r > 0) {
        // The shortened block starts where the old one did, so the block before it still points to
        // the right place.
        tailHeader.nextHeaderNo = static_cast<uint32_t>(cut + int64_t{sizeof tailHeader} + tailHeader.packedSize);
        headers.Items[static_cast<size_t>(c)] = tailHeader;
        headers.Positions[static_cast<size_t>(c)] = cut;
        FFile->Seek(cut, soBeginning);
        FFile->WriteBuffer(&tailHeader, sizeof tailHeader);
        FFile->WriteBuffer(tail.get(), tailHeader.packedSize);
    }
    FTrueSize = NewSize;
    // A position left beyond the new end moves back to it; otherwise the next Write would fill a
    // gap and undo the shrinking.
    if (FCurrentPos > FTrueSize) {
        Seek(0, soEnd);
    }
    CalculateRate();
}

// A whole copy reports once per piece, not once per block that the pieces' reads and writes go through.
WholeCopyProgress TArcAdvancedFileStream::PieceProgress()
{
    return {[this](double percent) { DoOnProgress(percent); },
            [this](double percent) {
                // Reports are let through just for this one call, then muted again for the reads
                // and writes of the next piece.
                FNoProgress = false;
                DoOnProgress(percent);
                FNoProgress = true;
            },
            [this] { FNoProgress = false; }};
}

void TArcAdvancedFileStream::SaveToStream(TStream &Stream)
{
    // Writes to a plain file bypass FTrueSize, so there the size is asked from the underlying
    // stream.
    SaveWholeContent(
        *this, Stream, [this] { return Blocked() ? FTrueSize : FFile->GetSize(); }, FBlockSize, FFile->ArcHandle(),
        "TArcAdvancedFileStream.SaveToStream", PieceProgress());
}

void TArcAdvancedFileStream::LoadFromStream(TStream &Stream)
{
    LoadWholeContent(*this, Stream, FBlockSize, PieceProgress());
}
