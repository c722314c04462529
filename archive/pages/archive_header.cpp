/*
 * Builds, reads, checks and stamps the 256-byte header at the start of an archive. Read accepts a
 * header on its signature and checksum alone; Load adds the checks of counts and extent shape and
 * raises when one fails. MakeNew leaves the checksum at zero, so Stamp has to run after the last
 * change to the fields and before the header is written.
 */
#include "archive/pages/archive_header.h"

#include "archive/cipher/arc_exception.h"
#include "archive/host/format_signatures.h"
#include "archive/host/part_file_chain.h"
#include "archive/pages/engine_trace.h"

#include <cstring>

namespace {

constexpr uint32_t kVersionBits = 0x40266666; // 2.6f

[[noreturn]] void RaiseCorruptedHeader()
{
    throw Exception("TArchiveFileSystem.LoadHeader - Invalid archive file, header is corrupted.");
}

bool HasSaneCounts(const TSingleFileHeader &h)
{
    // An ExtentPageCount of at least 1 also guards the division in ExtentsFitMapPage.
    // TOTALPageCount includes the header page, so it cannot be 0.
    return h.PageSize >= kMinPageSize && h.PageSize <= kMaxPageSize && h.ExtentPageCount >= 1 && h.HDRPageCount == 1 &&
        h.TOTALPageCount >= 1 && h.GAMPageCount >= 0 && h.PFSPageCount >= 0 && h.DIRPageCount >= 0 &&
        h.DIRElementsCount >= 0;
}

int64_t MapBitsPerPage(const TSingleFileHeader &h) { return int64_t{8} * (h.PageSize - kPageHeaderSize); }

// The free-space maps address their bits over whole extents only.
bool ExtentsFitMapPage(const TSingleFileHeader &h)
{
    // With 4000 bits, extents of 8 pages fit 500 times, while extents of 7 leave 3 bits over and
    // are refused. The second test matters when bits is 0, because 0 divides evenly by any count.
    const int64_t bits = MapBitsPerPage(h);
    return bits % h.ExtentPageCount == 0 && h.ExtentPageCount <= bits;
}

} // namespace

uint32_t SingleFileHeaderCRC(const TSingleFileHeader &Header)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&Header);
    uint32_t crc = 0;
    // Starting at 12 skips the signature and the CRC field itself, so storing the result does not
    // change the sum: (256 - 12) / 4 gives 61 words.
    for (size_t offset = 12; offset < sizeof Header; offset += 4) {
        uint32_t word = 0;
        std::memcpy(&word, bytes + offset, 4);
        crc ^= word;
    }
    return crc;
}

// The order matters: the counts must pass first, or a zero ExtentPageCount would reach the
// remainder operation.
bool IsSaneHeader(const TSingleFileHeader &h) { return HasSaneCounts(h) && ExtentsFitMapPage(h); }

void TArchiveHeader::MakeNew(int32_t PageSize, int32_t ExtentPageCount, const std::u16string &Password,
                             const std::u16string &Question, const std::u16string &Answer)
{
    // Reserved bytes are part of the checksum too, so they are given a definite value here.
    std::memset(&FFields, 0, sizeof FFields);
    std::memcpy(FFields.Signature, kArchiveHeaderSignature, sizeof FFields.Signature);
    std::memcpy(&FFields.Version, &kVersionBits, 4);
    FFields.PageSize = PageSize;
    FFields.ExtentPageCount = ExtentPageCount;
    FFields.HDRPageCount = 1;
    FFields.TOTALPageCount = 1;
    FFields.EncMethod = 0;
    // Without a password, Question and Answer are ignored and the password header stays zero.
    if (!Password.empty()) {
        FFields.EncMethod = 1;
        CreatePasswordHeader(FFields.PasswordHeader, Password, Question, Answer);
    }
}

bool TArchiveHeader::Read(TArcHugeFile &File, int64_t FileOffset)
{
    File.Seek(FileOffset, soBeginning);
    // The fields are overwritten before any check, so after a false result they hold the rejected
    // bytes.
    File.ReadBuffer(&FFields, sizeof FFields);
    if (ArcTracing()) {
        ArcTrace("LoadHeader SIGNATURE: stored=" + ArcHexBytes(FFields.Signature, 8) + " [" +
                 std::string(FFields.Signature, strnlen(FFields.Signature, 8)) + "] expected=" +
                 ArcHexBytes(kArchiveHeaderSignature, 8) + " [" + std::string(kArchiveHeaderSignature, 8) + "]");
    }
    if (!HasSignature(FFields.Signature, kArchiveHeaderSignature)) {
        return false;
    }
    const uint32_t crc = SingleFileHeaderCRC(FFields);
    if (ArcTracing()) {
        ArcTrace("LoadHeader CRC: stored=" + std::to_string(FFields.CRC) + " computed=" + std::to_string(crc));
        ArcTrace("LoadHeader SIZES: header=256 record=" + std::to_string(sizeof FFields) + " password=" +
                 std::to_string(sizeof(TPasswordHeader)) + " EncMethod=" + std::to_string(FFields.EncMethod) +
                 " CompressionLevel=" + std::to_string(FFields.CompressionLevel));
        ArcTrace("LoadHeader STRUCT: char=2 passwordHeader=172 directoryElement=512");
    }
    return FFields.CRC == crc;
}

void TArchiveHeader::Load(TArcHugeFile &File)
{
    if (!Read(File, 0) || !HasSaneCounts(FFields)) {
        RaiseCorruptedHeader();
    }
    // A sound header, but of a shape this engine cannot map: say so rather than call it damaged.
    if (!ExtentsFitMapPage(FFields)) {
        // The exception leaves the loaded fields in place, as the one for a corrupted header does.
        throw Exception("TArchiveFileSystem.LoadHeader - Unsupported archive file: the extent of " +
                        std::to_string(FFields.ExtentPageCount) + " pages does not divide the " +
                        std::to_string(MapBitsPerPage(FFields)) + " bits of a map page.");
    }
}

void TArchiveHeader::Stamp()
{
    FFields.CRC = SingleFileHeaderCRC(FFields);
    if (ArcTracing()) {
        ArcTrace("SaveHeader CRC=" + std::to_string(FFields.CRC) + " header=256 password=172 directoryElement=512");
    }
}
