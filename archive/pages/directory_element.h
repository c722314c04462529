#pragma once

#include "archive/pages/password_header.h"

#include <cstdint>
#include <string>
#include <string_view>

// One element of the archive's directory table as it is stored, 512 bytes on a directory page: the page
// layer reads it to prove an archive key, the file page maps find a file's pages through it, and the
// directory (archive/directory) keeps the table of them.

constexpr int32_t kDirElementSize = 512;
constexpr int32_t kMaxStoredNameBytes = 259;
constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;
constexpr uint32_t faSysFile = 0x04;
constexpr uint32_t faVolumeID = 0x08;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;
constexpr uint32_t faAnyFile = 0x1FF;
// Every attribute but the folder's (495): a search with it finds stored files and no folders.
constexpr uint32_t faAnyFileButFolders = faAnyFile & ~faDirectory;

// The parent of an element in the root folder.
constexpr int32_t kDirRoot = -1;

#pragma pack(push, 1)
struct TDirectoryElement {
    int32_t FirstMapPageNo;
    int64_t FileSize;
    uint64_t CreationTime; // UTC file times
    uint64_t LastModifiedTime;
    uint64_t LastAccessTime;
    uint32_t Attributes;
    int32_t ParentID;
    uint32_t FileCRC;
    TPasswordHeader PasswordHeader;
    uint8_t IsFolder;
    uint8_t IsDeleted;
    uint8_t EncMethod;
    uint8_t Reserved1;
    char FileName[260]; // 8-bit, zero-ended
    uint8_t Reserved2[28];
};
#pragma pack(pop)
static_assert(sizeof(TDirectoryElement) == kDirElementSize);

void InitDirectoryElement(TDirectoryElement &element);
// The bytes of a name that fit the field, cut before a character rather than inside one: a name whose
// last character is cut in half lists as text that no longer finds it.
size_t StoredNameLength(std::string_view bytes);
void SetFileName(std::u16string_view FileName, TDirectoryElement &element);
// The current local time at two-second resolution, as a UTC file time (the form the elements store).
uint64_t CurrentArchiveTime();
std::string StoredName(const TDirectoryElement &element);
// Whether an element read back from a directory page can be one that was written: its flag bytes are 0
// or 1, its size is not negative and its parent is the root or one of the ElementCount elements. Bytes
// deciphered under a wrong key pass this less than once in 2^40, even for a single element.
bool IsPlausibleElement(const TDirectoryElement &element, int32_t ElementCount);
