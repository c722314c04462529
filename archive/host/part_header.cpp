/*
 * Reads and writes the link that ties part files together: a fixed-size header at a given offset,
 * holding the next part's name as UTF-8, which callers see as UTF-16.
 */
#include "archive/host/part_header.h"

#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/os_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

std::u16string NextNameOf(const TArcHugeFilePartitionHeader &header)
{
    // Bounded by the field, so a name that fills it without a closing zero is not read past its
    // end.
    const size_t length = strnlen(header.NextFileName, kPartNameBytes);
    return Utf8ToUtf16(std::string_view(header.NextFileName, length));
}

void PutNextName(TArcHugeFilePartitionHeader &header, const std::u16string &name)
{
    std::memset(header.NextFileName, 0, sizeof header.NextFileName);
    const std::string bytes = Utf16ToUtf8(name);
    // At most 260 bytes are copied, so the last of the zeroed 261 still ends the name.
    std::memcpy(header.NextFileName, bytes.data(), std::min<size_t>(bytes.size(), kPartNameBytes - 1));
}

bool IsPlainPartName(const std::u16string &name)
{
    return !name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string::npos &&
        name.find(u'\\') == std::u16string::npos;
}

bool ReadHeaderAt(TArcAbstractFile &part, int64_t offset, TArcHugeFilePartitionHeader &header)
{
    std::memset(&header, 0, sizeof header);
    // A short read also gives false, such as 100 bytes where 280 are due.
    return part.Seek(offset, soBeginning) == offset && part.Read(&header, kPartHeaderSize) == kPartHeaderSize &&
        HasSignature(header.Signature, kPartSignature);
}

bool ReadHeaderOfFile(const std::u16string &path, int64_t offset, TArcHugeFilePartitionHeader &header)
{
    TArcDiskFile file(path, true, false);
    return file.Open(false) && ReadHeaderAt(file, offset, header);
}

[[noreturn]] void RaiseLastOSError()
{
    // Taken first, as building the message could change errno.
    const int code = errno;
    throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\n" + HostErrorMessage(code));
}
