// libFuzzer target: opens a small seed archive and runs a fuzzed sequence of whole-archive operations on
// it (add, write, resize, delete, copy, move, rename, folders, repair, password changes, export, stream
// and memory round trips), with names that include the ones the engine must refuse. An operation may
// fail or raise; it must never crash, hang or leave an archive that its own password no longer opens.

#include "archive/cipher/arc_stream.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/whole_archive.h"
#include "tests/support/fuzz_scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string &ScratchFolder()
{
    // Both statics are made on the first call and last until the process ends, so all inputs share
    // one folder. path is read from scratch, so scratch has to be declared first.
    static const fuzzsupport::ScratchDir scratch("arc-ops-fuzz");
    static const std::string path = scratch.path().string();
    return path;
}

// Turns each char into one UTF-16 unit without decoding, which is right for ASCII text only.
std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

std::u16string ArchivePath() { return Wide(ScratchFolder() + "/ops.arc"); }

// The names the operations pick from: plain ones, nested ones, and ones the engine must refuse.
const char16_t *const kNames[] = {
    u"\\a.txt",      u"\\b.bin",       u"\\dir",          u"\\dir\\c.txt", u"\\dir\\sub",     u"\\dir\\sub\\d.txt",
    u"\\A.TXT",      u"\\dir\\..\\e",  u"\\..",           u"\\.",          u"\\dir\\\\f",     u"\\new\\..\\g",
    u"\\dir\\sub\\", u"\\x\\y\\z.txt", u"\\dir\\sub\\..", u"relative.txt", u"\\a.txt\\inner", u"\\",
};
const char16_t *const kPasswords[] = {u"", u"pw", u"other"};
const char16_t *const kMasks[] = {u"\\*.*", u"\\dir\\*.txt", u"\\dir\\sub\\*", u"*.*"};

class Ops
{
public:
    Ops(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_at < m_size; }
    // Past the end this gives 0 and m_at stays put, so a step begun on the last byte still gets
    // its arguments: the first entry of a table, or the number 0.
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Two bytes make a value up to 65535 and the remainder brings it below limit, which must not
    // be 0. Two 0xFF bytes with a limit of 9000 give 65535 % 9000 = 2535.
    uint32_t Number(uint32_t limit) { return (uint32_t{Byte()} << 8 | Byte()) % limit; }
    // The byte picks by remainder: with 18 names, byte 18 picks the first again. Adding or
    // removing an entry changes what a stored input does.
    std::u16string Name() { return kNames[Byte() % std::size(kNames)]; }
    std::u16string Password() { return kPasswords[Byte() % std::size(kPasswords)]; }
    std::u16string Mask() { return kMasks[Byte() % std::size(kMasks)]; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The seed: a few files and folders, made once and copied into place for every input.
const std::vector<char> &SeedImage()
{
    static const std::vector<char> image = [] {
        const std::u16string path = ArchivePath();
        {
            TArchiveFileSystem arc(path, kArcModeCreate, false, u"", {}, {}, arcNone, 1024, 8, -1);
            arc.ForceDirectories(u"\\dir\\sub");
            // These files and their folders are also in kNames, so operations often hit something
            // that exists. Keep the two lists in step. One file is empty on purpose of coverage:
            // d.txt has 0 bytes.
            const std::pair<const char16_t *, int> files[] = {
                {u"\\a.txt", 100}, {u"\\b.bin", 5000}, {u"\\dir\\c.txt", 2000}, {u"\\dir\\sub\\d.txt", 0}};
            for (const auto &[name, size] : files) {
                const int32_t h = arc.FileCreate(name);
                std::vector<char> bytes(static_cast<size_t>(size), 'x');
                arc.FileWrite(h, bytes.data(), size);
                arc.FileClose(h);
            }
        }
        // The inner block has ended by now, so arc is destroyed and the bytes read are those of a
        // closed archive.
        std::FILE *f = std::fopen((ScratchFolder() + "/ops.arc").c_str(), "rb");
        std::vector<char> bytes;
        // c is an int so that a 0xFF byte in the archive is not taken for EOF.
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
            bytes.push_back(static_cast<char>(c));
        }
        std::fclose(f);
        return bytes;
    }();
    return image;
}

void WriteSeed()
{
    // Must come before the fopen below: the first call builds the seed archive at this same path,
    // and only then may the file be opened and emptied.
    const std::vector<char> &image = SeedImage();
    std::FILE *f = std::fopen((ScratchFolder() + "/ops.arc").c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
}

std::unique_ptr<TArchiveFileSystem> Open(const std::u16string &password, bool inMemory)
{
    auto arc = std::make_unique<TArchiveFileSystem>(ArchivePath(), 2, inMemory, password, std::u16string{},
                                                    std::u16string{}, arcNone, 4096, 8, -1);
    // Answers a password request with skip and supplies no other password. It is set after the
    // constructor has returned, so it plays no part in the opening itself, whose exceptions go to
    // the caller.
    arc->OnPassword = [](TArchiveFileSystem *, const std::u16string &, std::u16string &, bool &skip) { skip = true; };
    return arc;
}

void Write(TArchiveFileSystem &arc, const std::u16string &name, int64_t at, uint32_t count, uint32_t mode)
{
    const int32_t h = arc.FileOpen(name, mode);
    // A negative handle means the open was refused, which is a normal outcome for the names in
    // kNames; there is nothing to close.
    if (h < 0) {
        return;
    }
    // The fill is the low eight bits of count, so 300 bytes are each filled with 44, and files of
    // different lengths mostly differ in content too.
    std::vector<char> bytes(count, static_cast<char>(count));
    // at can reach 19999 while the largest seed file has 5000 bytes, so positions past the end are
    // tried as well.
    arc.FileSeek(h, at, 0);
    arc.FileWrite(h, bytes.data(), static_cast<int32_t>(count));
    arc.FileClose(h);
}

// Reads every file it can reach, to a bounded depth; a damaged file may raise, nothing may crash.
void ReadAll(TArchiveFileSystem &arc, const std::u16string &folder, int depth)
{
    if (depth > 8) {
        return;
    }
    std::vector<std::u16string> files;
    std::vector<std::u16string> folders;
    TSearchRec rec;
    for (int32_t r = arc.FindFirst(folder + u"\\*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
        // The root already ends in a backslash, so it is dropped here: the root and a.txt give
        // \a.txt, not a path with two backslashes.
        const std::u16string path = (folder == u"\\" ? u"" : folder) + u"\\" + rec.Name;
        if ((rec.Attr & faDirectory) == 0) {
            files.push_back(path);
        } else if (IsPlainElementName(rec.Name)) {
            folders.push_back(path);
        }
    }
    // The search is closed before a file is exported or a subfolder entered, so searches do not
    // nest during the recursion.
    arc.FindClose(rec);
    for (const auto &path : files) {
        TMemoryStream out;
        // Only the export is guarded. An exception from the folder search leaves ReadAll, and the
        // caller then treats the archive as one that no longer opens.
        try {
            arc.ExportToStream(path, out);
        } catch (const std::exception &) {}
    }
    for (const auto &path : folders) {
        ReadAll(arc, path, depth + 1);
    }
}

// Runs one operation chosen by the next byte: 0 to 18 have cases and 19 falls to the default
// export. Exceptions go to the caller, which carries on with the same archive. password must match
// the archive after each step, since later opens use it.
void Step(std::unique_ptr<TArchiveFileSystem> &arc, Ops &ops, std::u16string &password)
{
    switch (ops.Byte() % 20) {
    case 0:
        Write(*arc, ops.Name(), 0, ops.Number(9000), kArcModeCreate);
        break;
    case 1:
        Write(*arc, ops.Name(), ops.Number(20000), ops.Number(9000), 2);
        break;
    case 2: {
        const int32_t h = arc->FileOpen(ops.Name(), 2);
        // Drawn before the handle is checked, so the step takes the same number of bytes whether
        // or not the open succeeded.
        const uint32_t size = ops.Number(30000);
        if (h >= 0) {
            arc->FileSetSize(h, size);
            arc->FileClose(h);
        }
        break;
    }
    case 3:
        arc->DeleteFile(ops.Name());
        break;
    case 4: {
        // Taken in its own statement so that the source name comes from the earlier byte; the
        // order in which call arguments are evaluated is not fixed.
        const std::u16string from = ops.Name();
        arc->CopyFile(from, ops.Name(), {});
        break;
    }
    case 5: {
        const std::u16string from = ops.Name();
        arc->MoveFile(from, ops.Name(), {});
        break;
    }
    case 6: {
        const std::u16string from = ops.Name();
        arc->RenameFile(from, ops.Name());
        break;
    }
    case 7:
        arc->CreateDir(ops.Name());
        break;
    case 8:
        arc->ForceDirectories(ops.Name());
        break;
    case 9:
        arc->RemoveDir(ops.Name());
        break;
    case 10: {
        std::u16string log;
        arc->Repair(log, (ops.Byte() & 1) != 0);
        break;
    }
    case 11: {
        const std::u16string next = ops.Password();
        // password follows only a reported success. After a refusal or an exception the old one
        // stays, and the archive must still open with it.
        if (arc->ChangeEncryption(next, u"question", u"answer")) {
            password = arc->GetEncrypted() ? next : std::u16string{};
        }
        break;
    }
    case 12: {
        const std::string out = ScratchFolder() + "/export";
        arc->ExportFolder(ops.Name(), Wide(out), (ops.Byte() & 1) != 0, omAlways);
        fs::remove_all(out);
        break;
    }
    case 13: {
        TMemoryStream image;
        arc->SaveToStream(image);
        arc->LoadFromStream(image);
        break;
    }
    case 14:
        arc->SetInMemory(!arc->InMemory());
        break;
    case 15:
        arc->DeleteFiles(ops.Mask(), faAnyFile, (ops.Byte() & 1) != 0);
        break;
    case 16: {
        const std::u16string mask = ops.Mask();
        // password is left alone here: the change is aimed at the files the mask selects, and the
        // final open still uses the archive's own password.
        arc->ChangeFilesEncryption(mask, u"", ops.Password(), u"", u"");
        break;
    }
    case 17:
        arc->SetCurrentDir(ops.Name());
        break;
    case 18: {
        const bool inMemory = arc->InMemory();
        // The archive leaves memory before it is destroyed, because Open starts from the file on
        // disk. The old object goes first so that two never share the file. If Open throws, arc
        // stays null, which the caller checks for.
        arc->SetInMemory(false);
        arc.reset();
        arc = Open(password, inMemory);
        break;
    }
    default: {
        TMemoryStream out;
        arc->ExportToStream(ops.Name(), out);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    WriteSeed();
    Ops ops(data, size);
    std::u16string password;
    // The seed has no password, so the empty one fits. This open is outside any try: a seed that
    // does not open ends the run.
    std::unique_ptr<TArchiveFileSystem> arc = Open(password, (ops.Byte() & 1) != 0);
    // The cap of 64 steps bounds the time a long input can take.
    for (int steps = 0; ops.More() && steps < 64; ++steps) {
        try {
            Step(arc, ops, password);
        } catch (const std::exception &) {
            // a refused operation; the archive must still be sound
        }
        if (!arc) {
            std::abort(); // a reopen failed: the archive no longer opens with its own password
        }
    }
    try {
        arc->SetInMemory(false);
    } catch (const std::exception &) {}
    // Destroyed even if leaving memory failed, so the check below sees only what reached the file.
    arc.reset();
    // Whatever happened, the archive opens again with the password it was left with.
    try {
        auto reopened = Open(password, false);
        ReadAll(*reopened, u"\\", 0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "the archive no longer opens: %s\n", e.what());
        // libFuzzer counts an abort as a crash and keeps the input that led to it.
        std::abort();
    }
    return 0;
}
