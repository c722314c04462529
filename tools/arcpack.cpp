// arcpack: makes, lists and changes a single-file archive, and appends one behind an executable.
//
//   arcpack create  ARCHIVE FOLDER [--page-size N] [--extent N]
//   arcpack list    ARCHIVE
//   arcpack add     ARCHIVE SOURCE-FILE ARCHIVE-PATH [--file-password SRC]
//   arcpack extract ARCHIVE ARCHIVE-PATH DEST-FILE [--file-password SRC]
//   arcpack delete  ARCHIVE ARCHIVE-PATH
//   arcpack append  ARCHIVE EXECUTABLE OUTPUT
// Every command but append takes --password SRC for the archive password (none: no password). SRC is
// env:NAME, file:PATH or stdin; secrets are never taken from the command line.

#include "archive/arc_file_stream.h"
#include "archive/arc_huge_file.h"
#include "archive/archive_file_system.h"
#include "archive/host_codepage.h"
#include "archive/host_files.h"
#include "tools/arc_tool_secret.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int Usage()
{
    std::cerr << "usage:\n"
                 "  arcpack create  ARCHIVE FOLDER [--page-size N] [--extent N] [--password SRC]\n"
                 "  arcpack list    ARCHIVE [--password SRC]\n"
                 "  arcpack add     ARCHIVE SOURCE-FILE ARCHIVE-PATH [--password SRC] [--file-password SRC]\n"
                 "  arcpack extract ARCHIVE ARCHIVE-PATH DEST-FILE [--password SRC] [--file-password SRC]\n"
                 "  arcpack delete  ARCHIVE ARCHIVE-PATH [--password SRC]\n"
                 "  arcpack append  ARCHIVE EXECUTABLE OUTPUT\n"
                 "SRC: env:NAME, file:PATH or stdin\n";
    return 2;
}

std::u16string Wide(const std::string &text) { return AnsiToWide(text); }

std::unique_ptr<TArchiveFileSystem> OpenArchive(const std::string &name, uint16_t mode, const std::u16string &password)
{
    return std::make_unique<TArchiveFileSystem>(Wide(name), mode, false, password, std::u16string{}, std::u16string{},
                                                arcNone, 4096, 8, -1);
}

// The caller opens the source before it makes anything in the archive. The engine gives the file its
// name only once it is whole: a copy that fails leaves the name as it was (an older file of that name
// included).
void StoreFile(TArchiveFileSystem &arc, TStream &input, const std::u16string &target, const std::u16string &password)
{
    TArcFileStream stream(&arc, target, kArcModeCreate, password, {}, {}, arcNone);
    stream.LoadFromStream(input);
}

void PackFolder(TArchiveFileSystem &arc, const fs::path &root)
{
    std::vector<fs::directory_entry> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(entry);
    }
    for (const auto &entry : entries) {
        const std::u16string target = ToolArchivePath(fs::relative(entry.path(), root).generic_string());
        if (entry.is_directory()) {
            if (!arc.ForceDirectories(target)) {
                throw std::runtime_error("cannot create folder " + WideToAnsi(target));
            }
        } else if (entry.is_regular_file()) {
            TFileStream input(entry.path().string(), fmOpenRead);
            StoreFile(arc, input, target, {});
        }
    }
}

void ListFolder(TArchiveFileSystem &arc, const std::u16string &folder)
{
    TSearchRec rec;
    std::vector<std::u16string> subfolders;
    for (int32_t r = arc.FindFirst(folder + u"\\*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
        const std::u16string path = (folder == u"\\" ? u"" : folder) + u"\\" + rec.Name;
        if ((rec.Attr & faDirectory) != 0) {
            std::cout << "<DIR>\t\t" << WideToAnsi(path) << "\n";
            // A name that no path reaches (an old archive's "..", say) is shown but not walked into: its path
            // would list a folder already on the way, for ever.
            if (IsPlainElementName(rec.Name)) {
                subfolders.push_back(path);
            }
        } else {
            std::cout << rec.Size << (arc.IsFileEncrypted(path) ? "\t*\t" : "\t\t") << WideToAnsi(path) << "\n";
        }
    }
    arc.FindClose(rec);
    for (const auto &sub : subfolders) {
        ListFolder(arc, sub);
    }
}

void Extract(TArchiveFileSystem &arc, const std::u16string &path, const std::string &dest,
             const std::u16string &filePassword)
{
    if (!arc.FileExists(path)) {
        throw std::runtime_error("no file " + WideToAnsi(path) + " in the archive");
    }
    TArcFileStream stream(&arc, path, 0, filePassword.empty() ? arc.Password() : filePassword, {}, {}, arcNone);
    stream.SaveToFile(dest);
}

// The output is read back the way the program reads its own archive: found right behind the executable,
// with every byte of the source. A copy that fails this is removed rather than shipped.
void VerifyAppended(TArcHugeFile &source, const std::string &output, int64_t stubSize)
{
    TArcHugeFile appended(Wide(output), true, false, false, -1);
    if (!appended.Open(false, false) || appended.StubSize() != stubSize) {
        throw std::runtime_error("the archive appended to " + output +
                                 " is not the one found there (does the executable already carry one?)");
    }
    if (appended.GetSize() != source.GetSize()) {
        throw std::runtime_error("the archive appended to " + output + " does not read back whole");
    }
    constexpr int32_t kPiece = 512 * 1024;
    std::vector<char> want(kPiece);
    std::vector<char> got(kPiece);
    source.Seek(0, 0);
    appended.Seek(0, 0);
    for (int64_t done = 0; done < source.GetSize();) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kPiece, source.GetSize() - done));
        if (source.Read(want.data(), n) != n || appended.Read(got.data(), n) != n ||
            !std::equal(want.begin(), want.begin() + n, got.begin())) {
            throw std::runtime_error("the archive appended to " + output + " does not read back whole");
        }
        done += n;
    }
}

void AppendBehind(const std::string &archive, const std::string &executable, const std::string &output)
{
    std::error_code error;
    if (fs::equivalent(output, executable, error) || fs::equivalent(output, archive, error)) {
        throw std::runtime_error("the output must be a new file, not " + output);
    }
    TArcHugeFile source(Wide(archive), true, false, false, -1);
    if (!source.Open(false, false)) {
        throw std::runtime_error(archive + " is no archive");
    }
    const auto stubSize = static_cast<int64_t>(fs::file_size(executable));
    // The part header written in front of the data keeps the archive's part size, which must hold the
    // executable too, or the pages past it cannot be found.
    if (stubSize + kPartHeaderSize + source.GetSize() > source.PartitionSize()) {
        throw std::runtime_error("the part size of " + archive + " (" + std::to_string(source.PartitionSize()) +
                                 " bytes) is too small to hold " + executable + " and the archive");
    }
    if (!HostCopyFile(Wide(executable), Wide(output), false)) {
        throw std::runtime_error("cannot copy " + executable + " to " + output);
    }
    try {
        {
            TFileStream out(output, fmOpenReadWrite);
            out.Seek(0, soEnd);
            source.SaveToStream(out);
        }
        VerifyAppended(source, output, stubSize);
    } catch (...) {
        fs::remove(output, error);
        throw;
    }
}

int Run(std::vector<std::string> args)
{
    const std::string passwordSource = TakeOption(args, "--password");
    const std::string filePasswordSource = TakeOption(args, "--file-password");
    const std::string pageSize = TakeOption(args, "--page-size");
    const std::string extent = TakeOption(args, "--extent");
    if (args.size() < 2) {
        return Usage();
    }
    // Both may come from stdin: the archive password is the first line, the file password the second.
    const std::u16string password = passwordSource.empty() ? std::u16string{} : Wide(ReadSecret(passwordSource));
    const std::u16string filePassword =
        filePasswordSource.empty() ? std::u16string{} : Wide(ReadSecret(filePasswordSource));
    const std::string &command = args[0];
    const std::string &archive = args[1];
    if (command == "create" && args.size() == 3) {
        TArchiveFileSystem arc(Wide(archive), kArcModeCreate, false, password, {}, {}, arcNone,
                               pageSize.empty() ? 4096 : std::stoi(pageSize), extent.empty() ? 8 : std::stoi(extent),
                               -1);
        PackFolder(arc, args[2]);
        return 0;
    }
    if (command == "list" && args.size() == 2) {
        auto arc = OpenArchive(archive, 0, password);
        ListFolder(*arc, u"\\");
        return 0;
    }
    if (command == "add" && args.size() == 4) {
        TFileStream input(args[2], fmOpenRead);
        auto arc = OpenArchive(archive, 2, password);
        const std::u16string target = ToolArchivePath(args[3]);
        if (!IsStorablePath(target)) {
            throw std::runtime_error("cannot store a file as " + args[3] +
                                     ": \".\", \"..\" and empty names are refused");
        }
        const size_t cut = target.find_last_of(u'\\');
        if (cut > 0 && !arc->ForceDirectories(target.substr(0, cut))) {
            throw std::runtime_error("cannot create the folder of " + args[3]);
        }
        StoreFile(*arc, input, target, filePassword);
        return 0;
    }
    if (command == "extract" && args.size() == 4) {
        auto arc = OpenArchive(archive, 0, password);
        Extract(*arc, ToolArchivePath(args[2]), args[3], filePassword);
        return 0;
    }
    if (command == "delete" && args.size() == 3) {
        auto arc = OpenArchive(archive, 2, password);
        const std::u16string target = ToolArchivePath(args[2]);
        if (!arc->DeleteFile(target) && !arc->RemoveDir(target)) {
            throw std::runtime_error("cannot delete " + args[2]);
        }
        return 0;
    }
    if (command == "append" && args.size() == 4) {
        AppendBehind(archive, args[2], args[3]);
        return 0;
    }
    return Usage();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &e) {
        std::cerr << "arcpack: " << e.what() << "\n";
        return 1;
    }
}
