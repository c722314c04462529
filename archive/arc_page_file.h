#pragma once

#include "archive/arc_huge_file.h"
#include "archive/password_header.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The archive's file header and its pages: page n starts at byte n * PageSize of the host file; page 0
// holds only the 256-byte file header, every other page a 32-byte page header and PageSize - 32 bytes
// of data, checked by a checksum over the stored bytes and optionally Rijndael-enciphered.

constexpr uint16_t kArcModeCreate = 0xFF00;
constexpr int32_t kMinPageSize = 544;
// A sanity bound on the page size read from a header: larger values are taken for damage.
constexpr int32_t kMaxPageSize = 16 * 1024 * 1024;
constexpr int32_t kPageHeaderSize = 32;

enum TArcPageType : uint8_t {
  ptDirectory = 1,
  ptGAM = 2,
  ptSGAM = 3,
  ptPFS = 4,
  ptFileMap = 5,
  ptFileData = 6,
};

#pragma pack(push, 1)
struct TSingleFileHeader {
  char Signature[8];
  uint32_t CRC;  // XOR of the 61 words from Version to the end
  float Version;
  int32_t PageSize;
  int32_t ExtentPageCount;
  int32_t HDRPageCount;
  int32_t GAMPageCount;
  int32_t PFSPageCount;
  int32_t DIRPageCount;
  int32_t DIRFirstPageNo;
  int32_t DIRElementsCount;
  int32_t TOTALPageCount;
  TPasswordHeader PasswordHeader;
  uint8_t EncMethod;
  uint8_t CompressionLevel;
  uint8_t Reserved[30];
};

struct TPageHeader {
  int32_t NextPageNo;
  uint32_t CRC;
  uint8_t PageType;
  uint8_t EncType;
  uint8_t CrcType;
  uint8_t reserved1;
  uint8_t reserved2[20];
};
#pragma pack(pop)
static_assert(sizeof(TSingleFileHeader) == 256);
static_assert(sizeof(TPageHeader) == kPageHeaderSize);

uint32_t SingleFileHeaderCRC(const TSingleFileHeader &Header);

// An in-memory page: its header and a data buffer of PageDataSize bytes.
struct TFFPage {
  TPageHeader PageHeader{};
  uint8_t *pData = nullptr;
  std::vector<uint8_t> Storage;  // owner of pData when allocated by AllocPageBuffer
};

// Owns the archive's host file and reads and writes its header and pages. One thread at a time.
class TPageFileManager {
public:
  // Mode: kArcModeCreate makes a new archive; otherwise the low two bits give the access (0 read only)
  // and 0x10 asks for exclusive use. PageSize and ExtentPageCount shape only a new archive.
  TPageFileManager(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                   const std::u16string &Question, const std::u16string &Answer, bool IsInMemory, int32_t PageSize,
                   int32_t ExtentPageCount, int64_t PartFileSize);
  virtual ~TPageFileManager();
  TPageFileManager(const TPageFileManager &) = delete;
  TPageFileManager &operator=(const TPageFileManager &) = delete;

  int64_t PageNoToOffset(int32_t PageNo) const { return int64_t{PageNo} * FHeader.PageSize; }
  int32_t GetPageDataSize() const { return FHeader.PageSize - kPageHeaderSize; }
  int32_t PageDataSize() const { return GetPageDataSize(); }

  bool InternalLoadHeader(int64_t FileOffset);
  void LoadSFHeader();
  void SaveSFHeader();

  void AllocPageBuffer(TFFPage &FFPage) const;
  static void FreePageBuffer(TFFPage &FFPage);

  // Key: the page key bytes to use instead of the archive key (a file's own key); empty = the archive
  // key. Size < 0: PageDataSize; 0: the header only. FLastError holds the code of the last call.
  bool ReadPage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key, bool bIgnoreEncrypted);
  // Enciphers buffer.pData in place: afterwards it holds the stored bytes.
  bool WritePage(TFFPage &buffer, int32_t PageNo, int32_t Size, const std::string &Key);

  bool EncodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const;
  bool DecodeBuffer(uint8_t *buffer, int32_t Size, uint8_t EncType, const std::string &Key) const;

  bool AppendPages(int32_t qty);
  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool Value);
  void LoadFromStream(TStream &Stream);
  bool RenameFile(const std::u16string &NewName);
  bool DeleteFile();
  void FlushFileBuffers();
  int64_t DiskFree() const;

  TArcHugeFile *ArcFile() const { return FArcFile.get(); }
  const std::u16string &FileName() const { return FFileName; }
  TSingleFileHeader &Header() { return FHeader; }
  const TSingleFileHeader &Header() const { return FHeader; }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  bool HasKey() const { return !FKey.empty(); }
  // The archive key, for a rebuild that keeps it and for a new password header that must keep holding it.
  const std::string &ArchiveKey() const { return FKey; }
  void SetArchiveKey(const std::string &Key);
  int32_t LastError() const { return FLastError; }

private:
  // The key a page is coded with: the caller's when given, else the archive key (the same for both
  // directions, so that a file with its own password reads back what was written).
  const std::string &PageKey(const std::string &Key) const { return Key.empty() ? FKey : Key; }
  bool ReadAt(int64_t Offset, void *Buffer, int32_t Count);
  bool WriteAt(int64_t Offset, const void *Buffer, int32_t Count);
  void TakeKey(const std::u16string &Password);
  bool DirectoryReadsUnder(const std::string &Key);

  std::unique_ptr<TArcHugeFile> FArcFile;
  std::u16string FFileName;
  bool FInMemory = false;
  TSingleFileHeader FHeader{};
  bool FReadOnly = false;
  bool FExclusive = false;
  std::string FKey;
  int32_t FLastError = 0;
  std::u16string FPassword;
};

// Whether the header's shape is one the engine can work with (checked after its checksum).
bool IsSaneHeader(const TSingleFileHeader &Header);
