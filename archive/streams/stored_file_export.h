#pragma once

#include "archive/cipher/arc_stream.h"

#include <cstdint>
#include <memory>
#include <vector>

class TCipher_Rijndael;

// The second half of an export that the archive object's CopyStoredFile and ViewStoredFile begin under the
// lock (archive/archive_file_system.h): the stored pages checked and deciphered without it.

// A plain stored file's pages, copied out of the archive as they are stored (checksums and ciphertext),
// with the keyed cipher that opens them. Made under the lock that guards the archive; checking and
// deciphering it needs no lock, since it shares nothing with the archive but a cipher that never
// changes. Any thread, one at a time per copy.
// A copy made again reuses its page memory when that is large enough: the copy runs under the lock,
// where faulting in fresh memory for every file would make every other export wait for it.
struct StoredFileCopy {
    std::unique_ptr<uint8_t[]> Pages; // PageCount page images of PageSize bytes, in file order
    size_t Capacity = 0;              // bytes Pages can hold
    int32_t PageCount = 0;
    int32_t PageSize = 0;
    int64_t FileSize = 0;
    std::shared_ptr<const TCipher_Rijndael> Cipher; // null when the archive has no key
};

// A plain stored file's pages where they lie in an archive held in memory for reading only
// (TArchiveFileSystem::ViewStoredFile), with the keyed cipher that opens them. Valid while that archive
// is open; reading it needs no lock. Any thread, several at once.
struct StoredFileView {
    std::vector<const uint8_t *> Pages; // page images of PageSize bytes, in file order
    int32_t PageSize = 0;
    int64_t FileSize = 0;
    std::shared_ptr<const TCipher_Rijndael> Cipher; // null when the archive has no key
};

// Checks and deciphers the copy into Stream at its position and rewinds Stream, as ExportToStream
// would. False, with Stream holding whatever was written, when a page fails its checksum or cannot be
// deciphered, or when the content is stored in blocks: the caller then exports the file the usual way
// into a fresh stream, which raises what that road raises.
bool DecodeStoredFile(const StoredFileCopy &Copy, TStream &Stream);
bool DecodeStoredFile(const StoredFileView &View, TStream &Stream);
