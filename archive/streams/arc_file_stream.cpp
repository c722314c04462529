#include "archive/streams/arc_file_stream.h"

#include "archive/streams/block_format.h"
#include "archive/host/side_files.h"
#include "archive/filesystem/stored_file_swap.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/host/host_codepage.h"

#include <algorithm>
#include <cstring>
#include <exception>

const uint8_t kArcStreamSignature[8] = {0x51, 0x56, 0x43, 0x53, 0x08, 0x00, 0x00, 0x00};

namespace {

std::string QuotedDoubled(const std::u16string &name)
{
    std::string out = "\"";
    for (char c : WideToAnsi(name)) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Moves Count bytes through a handle call that takes at most INT32_MAX at a time; stops at the first
// short or failed piece. Returns the bytes moved.
template <typename Move> int64_t InPieces(int64_t Count, Move &&move)
{
    int64_t done = 0;
    while (done < Count) {
        const auto piece = static_cast<int32_t>(std::min<int64_t>(Count - done, INT32_MAX));
        const int32_t moved = move(done, piece);
        if (moved <= 0) {
            break;
        }
        done += moved;
        if (moved < piece) {
            break;
        }
    }
    return done;
}

// Copies Count bytes in pieces of Piece through one buffer; reports after each piece.
template <typename Progress>
int64_t CopyPieces(TStream &From, TStream &To, int64_t Count, int32_t Piece, Progress &&progress)
{
    // The buffer is no larger than the copy and is filled by the reads, so it is not cleared first.
    const auto size = static_cast<size_t>(std::max<int64_t>(std::min<int64_t>(Piece, Count), 1));
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    To.ExpectWrite(Count);
    int64_t done = 0;
    while (done < Count) {
        const int64_t n = std::min<int64_t>(Piece, Count - done);
        const int64_t got = From.Read(buffer.get(), n);
        if (got <= 0) {
            break;
        }
        To.WriteBuffer(buffer.get(), got);
        done += got;
        progress(done);
        if (got < n) {
            break;
        }
    }
    return done;
}

// A stored file that ends short of its size was not read in full (a damaged page): that is no copy.
void RequireWhole(int64_t done, int64_t size, TArchiveFileSystem *arc, const char *where)
{
    if (done < size) {
        throw EReadError(std::string(where) + " - stored file could not be read in full, error " +
                         std::to_string(arc->LastError()) + ".");
    }
}

bool HasWriteAccess(uint16_t Mode) { return (Mode & 3) != 0 || Mode == kArcModeCreate; }

} // namespace

// ---- TArcUserFileStream ----

TArcUserFileStream::TArcUserFileStream(TArchiveFileSystem *ArchiveFileSystem, const std::u16string &FileName,
                                       uint16_t Mode, const std::u16string &Password, const std::u16string &Question,
                                       const std::u16string &Answer)
    : FArcHandle(ArchiveFileSystem), FFileName(FileName), FExceptionsAtStart(std::uncaught_exceptions())
{
    if (FArcHandle == nullptr) {
        throw Exception("TArcUserFileStream.Create - Archive file system = nil!");
    }
    FHandle = FArcHandle->FileOpen(FileName, Mode, Password, Question, Answer);
    if (FHandle < 0) {
        throw Exception("TArcUserFileStream.Create - unable to open file " + QuotedDoubled(FileName));
    }
}

TArcUserFileStream::~TArcUserFileStream()
{
    if (FHandle < 0) {
        return;
    }
    // Destroyed on the way out of an exception, the stream has not been filled as its writer meant: a
    // file it was creating must not take its name.
    try {
        if (std::uncaught_exceptions() > FExceptionsAtStart) {
            FArcHandle->FileDiscard(FHandle);
        } else {
            FArcHandle->FileClose(FHandle);
        }
    } catch (const std::exception &) {
        // A disk that fails under the closing leaves the new file under its pending name, which the
        // next opening for writing removes; the name keeps what it had.
    }
}

int64_t TArcUserFileStream::Read(void *Buffer, int64_t Count)
{
    auto *out = static_cast<uint8_t *>(Buffer);
    return InPieces(Count,
                    [&](int64_t done, int32_t piece) { return FArcHandle->FileRead(FHandle, out + done, piece); });
}

int64_t TArcUserFileStream::Write(const void *Buffer, int64_t Count)
{
    const auto *in = static_cast<const uint8_t *>(Buffer);
    return InPieces(Count,
                    [&](int64_t done, int32_t piece) { return FArcHandle->FileWrite(FHandle, in + done, piece); });
}

int64_t TArcUserFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    return FArcHandle->FileSeek(FHandle, Offset, Origin);
}

void TArcUserFileStream::SetSize(int64_t NewSize) { FArcHandle->FileSetSize(FHandle, NewSize); }

void TArcUserFileStream::DoOnProgress(double PercentDone)
{
    if (OnProgress) {
        OnProgress(this, PercentDone);
    }
}

void TArcUserFileStream::SaveToStream(TStream &Stream)
{
    const int64_t own = GetPosition();
    const int64_t theirs = Stream.GetPosition();
    SetPosition(0);
    DoOnProgress(0);
    const int64_t size = GetSize();
    const int64_t done = CopyPieces(*this, Stream, size, kArcCopyPiece, [&](int64_t copied) {
        DoOnProgress(static_cast<double>(copied) / static_cast<double>(size) * 100);
    });
    RequireWhole(done, size, FArcHandle, "TArcUserFileStream.SaveToStream");
    SetPosition(own);
    Stream.SetPosition(theirs);
    DoOnProgress(100);
}

void TArcUserFileStream::LoadFromStream(TStream &Stream)
{
    const int64_t own = GetPosition();
    const int64_t theirs = Stream.GetPosition();
    Stream.SetPosition(0);
    SetSize(0);
    SetPosition(0);
    DoOnProgress(0);
    const int64_t size = Stream.GetSize();
    CopyPieces(Stream, *this, size, kArcCopyPiece,
               [&](int64_t done) { DoOnProgress(static_cast<double>(done) / static_cast<double>(size) * 100); });
    SetPosition(own);
    Stream.SetPosition(theirs);
    DoOnProgress(100);
}

void TArcUserFileStream::SaveToFile(const std::string &FileName)
{
    TSideFileStream file(AnsiToWide(FileName));
    SaveToStream(file);
    file.Commit();
}

void TArcUserFileStream::LoadFromFile(const std::string &FileName)
{
    TFileStream file(FileName, fmOpenRead);
    LoadFromStream(file);
}

// ---- TArcAdvancedFileStream ----

TArcAdvancedFileStream::TArcAdvancedFileStream(TArchiveFileSystem *ArchiveFileSystem, const std::u16string &FileName,
                                               uint16_t Mode, const std::u16string &Password,
                                               const std::u16string &Question, const std::u16string &Answer,
                                               TArcCompressionLevel compressLevel)
    : FFileName(FileName)
{
    if (ArchiveFileSystem == nullptr) {
        throw Exception("TArcAdvancedFileStream.Create - ArchiveFileSystem = nil.");
    }
    FFile = std::make_unique<TArcUserFileStream>(ArchiveFileSystem, FileName, Mode, Password, Question, Answer);
    FCompressionLevel = compressLevel == arcNone ? ArchiveFileSystem->GetCompressionLevel() : compressLevel;
    FWritable = HasWriteAccess(Mode);
    InternalCreate(Mode == kArcModeCreate);
}

TArcAdvancedFileStream::~TArcAdvancedFileStream() = default;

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
    if (CRC16(0, out.get(), outBytes) != (header.Crc32 & 0xFFFF)) {
        throw Exception("TArcAdvancedFileStream.LoadBlock - decompression crc error.");
    }
    return std::vector<uint8_t>(out.get(), out.get() + outBytes);
}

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

int64_t TArcAdvancedFileStream::Write(const void *Buffer, int64_t Count)
{
    if (!Blocked()) {
        return FFile->Write(Buffer, Count);
    }
    DoOnProgress(0);
    if (Count <= 0) {
        return 0;
    }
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
    FTrueSize = std::max(FTrueSize, FCurrentPos + Count);
    FCurrentPos += Count;
    const auto *in = static_cast<const uint8_t *>(Buffer);
    std::vector<std::pair<int32_t, std::unique_ptr<uint8_t[]>>> encoded;
    int32_t i = first;
    for (; i <= headers.ItemCount - 1 && (relayout || i <= last); ++i) {
        DoOnProgress(static_cast<double>(FProgress));
        const bool existed = relayout ? i <= oldLast : i <= last;
        std::vector<uint8_t> data = existed ? LoadBlock(i) : std::vector<uint8_t>();
        data.resize(static_cast<size_t>(bs), 0);
        if (i <= last) {
            const int64_t blockStart = int64_t{i} * bs;
            const int64_t from = std::max(startPos, blockStart);
            const int64_t to = std::min(startPos + Count, blockStart + bs);
            std::memcpy(data.data() + (from - blockStart), in + (from - startPos), static_cast<size_t>(to - from));
        }
        TArcHeader &header = headers.Items[static_cast<size_t>(i)];
        const bool isLast = i == headers.ItemCount - 1;
        const uint32_t trueSize = isLast ? LastTrueSize() : static_cast<uint32_t>(bs);
        const uint32_t oldPacked = header.packedSize;
        auto out = PrepareBufferForWriting(data.data(), static_cast<int32_t>(trueSize), header);
        if (isLast || header.packedSize > oldPacked) {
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
    const auto c = static_cast<int32_t>(NewSize / bs);
    const auto r = static_cast<int32_t>(NewSize % bs);
    std::unique_ptr<uint8_t[]> tail;
    TArcHeader tailHeader{};
    if (r > 0) {
        const std::vector<uint8_t> data = LoadBlock(c);
        tail = PrepareBufferForWriting(data.data(), r, tailHeader);
    }
    const int64_t cut = c < headers.ItemCount ? headers.Positions[static_cast<size_t>(c)] : FFile->GetSize();
    headers.SetSize(c + (r > 0 ? 1 : 0));
    FHeader.NumBlocks = headers.ItemCount;
    SaveHeader();
    FFile->SetSize(cut);
    if (r > 0) {
        tailHeader.nextHeaderNo = static_cast<uint32_t>(cut + int64_t{sizeof tailHeader} + tailHeader.packedSize);
        headers.Items[static_cast<size_t>(c)] = tailHeader;
        headers.Positions[static_cast<size_t>(c)] = cut;
        FFile->Seek(cut, soBeginning);
        FFile->WriteBuffer(&tailHeader, sizeof tailHeader);
        FFile->WriteBuffer(tail.get(), tailHeader.packedSize);
    }
    FTrueSize = NewSize;
    if (FCurrentPos > FTrueSize) {
        Seek(0, soEnd);
    }
    CalculateRate();
}

void TArcAdvancedFileStream::SaveToStream(TStream &Stream)
{
    const int64_t own = GetPosition();
    const int64_t theirs = Stream.GetPosition();
    SetPosition(0);
    DoOnProgress(0);
    const int64_t size = Blocked() ? FTrueSize : FFile->GetSize();
    const int64_t done = CopyPieces(*this, Stream, size, FBlockSize, [&](int64_t copied) {
        FNoProgress = false;
        DoOnProgress(static_cast<double>(copied) / static_cast<double>(size) * 100);
        FNoProgress = true;
    });
    FNoProgress = false;
    RequireWhole(done, size, FFile->ArcHandle(), "TArcAdvancedFileStream.SaveToStream");
    SetPosition(own);
    Stream.SetPosition(theirs);
    DoOnProgress(100);
}

void TArcAdvancedFileStream::LoadFromStream(TStream &Stream)
{
    const int64_t own = GetPosition();
    const int64_t theirs = Stream.GetPosition();
    Stream.SetPosition(0);
    SetSize(0);
    SetPosition(0);
    DoOnProgress(0);
    const int64_t size = Stream.GetSize();
    CopyPieces(Stream, *this, size, FBlockSize, [&](int64_t done) {
        FNoProgress = false;
        DoOnProgress(static_cast<double>(done) / static_cast<double>(size) * 100);
        FNoProgress = true;
    });
    FNoProgress = false;
    SetPosition(own);
    Stream.SetPosition(theirs);
    DoOnProgress(100);
}

void TArcAdvancedFileStream::SaveToFile(const std::string &FileName)
{
    TSideFileStream file(AnsiToWide(FileName));
    SaveToStream(file);
    file.Commit();
}

void TArcAdvancedFileStream::LoadFromFile(const std::string &FileName)
{
    TFileStream file(FileName, fmOpenRead);
    LoadFromStream(file);
}

// ---- TArcFileStream ----

TArcFileStream::TArcFileStream(TArchiveFileSystem *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                               const std::u16string &Password, const std::u16string &Question,
                               const std::u16string &Answer, TArcCompressionLevel compressLevel)
    : FMode(Mode), FFileName(FileName), FPassword(Password), bReadOnly(!HasWriteAccess(Mode))
{
    if (Mode == kArcModeCreate) {
        cStream = std::make_unique<TArcAdvancedFileStream>(ArchiveFileSystem, FileName, Mode, Password, Question,
                                                           Answer, compressLevel);
    } else {
        cStream = std::make_unique<TArcAdvancedFileStream>(ArchiveFileSystem, FileName, Mode, Password,
                                                           std::u16string{}, std::u16string{}, arcNone);
    }
    cStream->OnProgress = OnProgress;
}

TArcFileStream::~TArcFileStream() { WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t)); }

int64_t TArcFileStream::Read(void *Buffer, int64_t Count)
{
    cStream->OnProgress = OnProgress;
    return cStream->Read(Buffer, Count);
}

int64_t TArcFileStream::Write(const void *Buffer, int64_t Count)
{
    if (bReadOnly) {
        throw Exception("TArcFileStream.Write - file is in read only mode.");
    }
    cStream->OnProgress = OnProgress;
    return cStream->Write(Buffer, Count);
}

int64_t TArcFileStream::Seek(int64_t Offset, TSeekOrigin Origin) { return cStream->Seek(Offset, Origin); }

void TArcFileStream::SetSize(int64_t NewSize)
{
    if (bReadOnly) {
        throw Exception("TArcFileStream.SetSize - file is in read only mode.");
    }
    cStream->SetSize(NewSize);
}

void TArcFileStream::SaveToStream(TStream &Stream)
{
    cStream->OnProgress = OnProgress;
    cStream->SaveToStream(Stream);
}

void TArcFileStream::LoadFromStream(TStream &Stream)
{
    if (bReadOnly) {
        throw Exception("TArcFileStream.LoadFromStream - file is in read only mode.");
    }
    cStream->OnProgress = OnProgress;
    cStream->LoadFromStream(Stream);
}

void TArcFileStream::SaveToFile(const std::string &FileName)
{
    cStream->OnProgress = OnProgress;
    cStream->SaveToFile(FileName);
}

void TArcFileStream::LoadFromFile(const std::string &FileName)
{
    cStream->OnProgress = OnProgress;
    cStream->LoadFromFile(FileName);
}

void TArcFileStream::ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                                      const std::u16string &newAnswer)
{
    if (FMode == 0) {
        return;
    }
    const TArcCompressionLevel level = cStream->CompressionLevel();
    ReplaceStored("ChangeEncryption", newPassword, [&](TArchiveFileSystem *arc, const std::u16string &fresh) {
        TArcAdvancedFileStream created(arc, fresh, kArcModeCreate, newPassword, newQuestion, newAnswer, level);
    });
}

void TArcFileStream::SetCompressionLevel(TArcCompressionLevel Value)
{
    if (cStream->CompressionLevel() == Value || FMode == 0) {
        return;
    }
    // Refused while the file is untouched: its content could not be stored at that level anyway.
    if (!ArcCompressionLevelAvailable(Value)) {
        throw Exception("TArcFileStream.SetCompressionLevel - compression level " + std::to_string(Value) +
                        " is not available. File name = " + QuotedDoubled(FFileName));
    }
    TArchiveFileSystem *arc = cStream->ArcHandle();
    TPasswordHeader header{};
    if (!arc->GetPasswordHeader(FFileName, header)) {
        throw Exception(
            "TArcFileStream.SetCompressionLevel - can not retreive password header. Probably file does not exists.File "
            "name = \"" +
            WideToAnsi(FFileName) + "\"");
    }
    try {
        ReplaceStored("SetCompressionLevel", FPassword, [&](TArchiveFileSystem *a, const std::u16string &fresh) {
            {
                TArcAdvancedFileStream created(a, fresh, kArcModeCreate, FPassword, {}, {}, Value);
            }
            a->SetPasswordHeader(fresh, header);
        });
    } catch (...) {
        WipeBytes(&header, sizeof header);
        throw;
    }
    WipeBytes(&header, sizeof header);
}

namespace {

// Whether two stored files read back the same bytes (plain or in blocks alike).
bool SameContent(TArchiveFileSystem *arc, const std::u16string &a, const std::u16string &passwordA,
                 const std::u16string &b, const std::u16string &passwordB)
{
    TArcAdvancedFileStream x(arc, a, 0, passwordA, {}, {}, arcNone);
    TArcAdvancedFileStream y(arc, b, 0, passwordB, {}, {}, arcNone);
    if (x.GetSize() != y.GetSize()) {
        return false;
    }
    std::vector<uint8_t> p(kArcCopyPiece);
    std::vector<uint8_t> q(kArcCopyPiece);
    bool same = true;
    for (int64_t left = x.GetSize(); left > 0 && same;) {
        const int64_t n = std::min<int64_t>(kArcCopyPiece, left);
        same = x.Read(p.data(), n) == n && y.Read(q.data(), n) == n && std::memcmp(p.data(), q.data(), n) == 0;
        left -= n;
    }
    WipeBytes(p.data(), p.size());
    WipeBytes(q.data(), q.size());
    return same;
}

} // namespace

void TArcFileStream::ReplaceStored(const char *Method, const std::u16string &NewPassword,
                                   const std::function<void(TArchiveFileSystem *, const std::u16string &)> &Create)
{
    TArchiveFileSystem *arc = cStream->ArcHandle();
    cStream.reset();
    const uint32_t attributes = arc->FileGetAttr(FFileName);
    const std::u16string fresh = PendingStoredName(*arc, FFileName);
    std::string failure = "no free name beside the file";
    bool done = false;
    if (!fresh.empty()) {
        try {
            Create(arc, fresh);
            arc->FileSetAttr(fresh, attributes);
            {
                TArcAdvancedFileStream from(arc, FFileName, 0, FPassword, {}, {}, arcNone);
                TArcAdvancedFileStream to(arc, fresh, 1, NewPassword, {}, {}, arcNone);
                to.OnProgress = OnProgress;
                to.LoadFromStream(from);
            }
            failure = "the new copy differs from the file";
            if (SameContent(arc, FFileName, FPassword, fresh, NewPassword)) {
                failure = "the new copy could not take the file's place";
                done = SwapStoredFile(*arc, fresh, FFileName) >= 0;
            }
        } catch (const std::exception &e) {
            failure = e.what();
        }
        if (!done) {
            arc->DeleteFile(fresh);
        }
    }
    if (done) {
        FPassword = NewPassword;
    }
    cStream = std::make_unique<TArcAdvancedFileStream>(arc, FFileName, FMode, FPassword, std::u16string{},
                                                       std::u16string{}, arcNone);
    if (!done) {
        throw Exception(std::string("TArcFileStream.") + Method + " - the file was left as it was: " + failure +
                        ". File name = " + QuotedDoubled(FFileName));
    }
}
