/*
 * Helpers for tests that drive a TArchiveFileSystem: archives are created or reopened by name in a
 * test's folder, filled through handle calls and read back whole through a memory stream. Trace
 * lines go into one list shared by the whole process, which a capture object empties and then
 * hooks up for its lifetime, so two captures must not overlap.
 */
#pragma once

#include "archive/cipher/arc_trace.h"
#include "archive/pages/password_header.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/whole_archive.h"
#include "tests/archive/archive_test_util.h"

#include <memory>
#include <string>
#include <vector>

// Archives made for one test in its temporary folder.
inline std::unique_ptr<TArchiveFileSystem> NewArchive(const TempFolder &dir, const std::string &name,
                                                      const std::u16string &password = {}, int32_t pageSize = 4096,
                                                      int32_t extent = 8)
{
    return std::make_unique<TArchiveFileSystem>(dir.Path(name), kArcModeCreate, false, password, std::u16string{},
                                                std::u16string{}, arcNone, pageSize, extent, -1);
}

// Mode 2 opens for writing; pass 0 to only read.
inline std::unique_ptr<TArchiveFileSystem> OpenArchive(const TempFolder &dir, const std::string &name,
                                                       const std::u16string &password = {}, uint16_t mode = 2,
                                                       bool inMemory = false)
{
    return std::make_unique<TArchiveFileSystem>(dir.Path(name), mode, inMemory, password, std::u16string{},
                                                std::u16string{}, arcNone, 4096, 8, -1);
}

// Stores bytes as a new file through the handle functions.
inline void PutFile(TArchiveFileSystem &arc, const std::u16string &path, const std::vector<char> &bytes,
                    const std::u16string &password = {})
{
    // A failed ASSERT returns from this function alone, so the calling test runs on.
    const int32_t h = arc.FileOpen(path, kArcModeCreate, password);
    ASSERT_GE(h, 0);
    // Empty input skips the write, since data() may then be null.
    if (!bytes.empty()) {
        ASSERT_EQ(arc.FileWrite(h, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
    }
    arc.FileClose(h);
}

inline std::vector<char> GetFile(TArchiveFileSystem &arc, const std::u16string &path)
{
    TMemoryStream stream;
    arc.ExportToStream(path, stream);
    return {stream.Data().begin(), stream.Data().end()};
}

// Collects the engine's trace lines while it lives.
class TraceCapture
{
public:
    TraceCapture()
    {
        // The list outlives each capture, so lines of an earlier one must go before the hook adds
        // new ones.
        Lines().clear();
        SetArcTraceHook(&TraceCapture::Hook);
    }
    ~TraceCapture() { SetArcTraceHook(nullptr); }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    static std::vector<std::string> &Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    std::string All() const
    {
        std::string all;
        for (const auto &line : Lines()) {
            all += line + "\n";
        }
        return all;
    }

private:
    // Copies the characters, as the view need not outlive the call.
    static void Hook(std::string_view line) { Lines().emplace_back(line); }
};

// About one wrong password in 65,536 passes a form's 16-bit key checksum; this finds one for the header.
inline std::u16string PassingWrongPassword(const TPasswordHeader &header)
{
    // Tries w0, w1 and so on; ten million tries at 1 in 65,536 give about 152 hits on average. The
    // header's real password must not have this form, or it could be returned.
    for (int i = 0; i < 10'000'000; ++i) {
        const std::u16string candidate = u"w" + Utf8ToUtf16(std::to_string(i));
        std::string key;
        if (CheckPasswordCompatible(header, candidate, key)) {
            return candidate;
        }
    }
    // ASSERT cannot be used in a function that returns a value.
    ADD_FAILURE() << "no wrong password passes the checksum";
    return {};
}
