// libFuzzer target: opens arbitrary bytes as an archive (read-only, in memory, as the program opens its
// own) and reads everything it can find in it. Damage must end in an exception, never in a crash.

#include "archive/archive_file_system.h"
#include "archive/cipher/arc_stream.h"
#include "tests/support/fuzz_scratch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

void Walk(TArchiveFileSystem &arc, const std::u16string &folder, int depth)
{
    if (depth > 8) {
        return;
    }
    std::vector<std::u16string> files;
    std::vector<std::u16string> folders;
    TSearchRec rec;
    for (int32_t r = arc.FindFirst(folder + u"\\*.*", faAnyFile, rec); r == 0 && files.size() < 64;
         r = arc.FindNext(rec)) {
        const std::u16string path = (folder == u"\\" ? u"" : folder) + u"\\" + rec.Name;
        ((rec.Attr & faDirectory) != 0 ? folders : files).push_back(path);
    }
    arc.FindClose(rec);
    for (const auto &path : files) {
        try {
            if (arc.FileExists(path)) {
                TMemoryStream out;
                arc.ExportToStream(path, out);
            }
        } catch (const std::exception &) {
            // a damaged file; the others are still read
        }
    }
    for (const auto &path : folders) {
        Walk(arc, path, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzzsupport::ScratchDir scratch("arc-open-fuzz");
    const std::string path = scratch.Write("input.arc", data, size);
    try {
        TArchiveFileSystem arc(std::u16string(path.begin(), path.end()), 0, true, u"fuzz", {}, {}, arcNone, 4096, 8,
                               -1);
        arc.FileExists(u"\\index.html");
        Walk(arc, u"\\", 0);
    } catch (const std::exception &) {
        // refused as damaged: what we want
    }
    return 0;
}
