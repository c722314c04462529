// Operations on an archive as a whole: streams and files, passwords, programs and libraries taken out
// of it, and the functions that work on an archive file by its name.
#include "archive/whole_archive.h"

#include "archive/host/disk_entries.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/host/side_files.h"
#include "archive/host/format_signatures.h"
#include "archive/filesystem/archive_file_system.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr int32_t kSfxCopyPiece = 1048576;

// "a \"b c\" d" -> a, b c, d: blanks separate, double quotes group, "" inside quotes is one quote.
std::vector<std::string> SplitParameters(const std::string &text)
{
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (inQuotes && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                ++i;
            } else {
                inQuotes = !inQuotes;
            }
            any = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (any) {
                args.push_back(current);
                current.clear();
                any = false;
            }
        } else {
            current += c;
            any = true;
        }
    }
    if (any) {
        args.push_back(current);
    }
    return args;
}

// The name part of an archive path.
std::u16string ArchiveFileName(const std::u16string &path)
{
    const size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// The file header of an archive file, read without proving a password.
TSingleFileHeader ReadArchiveHeader(const std::u16string &FileName)
{
    TArcHugeFile file(FileName, true, false, false, -1);
    if (!file.Open(false, false)) {
        throw Exception("File " + WideToAnsi(ExtractFileName(FileName)) + " has corrupted header.");
    }
    TSingleFileHeader header{};
    file.Seek(0, 0);
    file.ReadBuffer(&header, sizeof header);
    file.Close();
    if (!HasSignature(header.Signature, kArchiveHeaderSignature) || header.CRC != SingleFileHeaderCRC(header) ||
        !IsSaneHeader(header)) {
        throw Exception("TArchiveFileSystem.LoadHeader - Invalid archive file, header is corrupted.");
    }
    return header;
}

std::u16string PlainQuestion(const TPasswordHeader &header)
{
    const auto *text = reinterpret_cast<const char *>(header.Question);
    return AnsiToWide(std::string(text, strnlen(text, sizeof header.Question)));
}

// Whether two paths name the same file on disk (also through links); false when either is missing.
bool SameHostFile(const std::u16string &a, const std::u16string &b)
{
    struct stat x {};
    struct stat y {};
    return ::stat(NativePathOf(a).c_str(), &x) == 0 && ::stat(NativePathOf(b).c_str(), &y) == 0 &&
        x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void CopyStubInto(TStream &Stub, int64_t Count, TStream &Output)
{
    std::vector<char> buffer(kSfxCopyPiece);
    while (Count > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kSfxCopyPiece, Count));
        Stub.ReadBuffer(buffer.data(), n);
        Output.WriteBuffer(buffer.data(), n);
        Count -= n;
    }
}

// Removes an exported program or library and the private folder it was exported into.
void RemoveExported(const std::string &path)
{
    ::unlink(path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        ::rmdir(path.substr(0, slash).c_str());
    }
}

} // namespace

// ---- streams and files ----

void TArchiveFileSystem::SaveToStream(TStream &Stream) { FPFM->ArcFile()->SaveToStream(Stream); }

void TArchiveFileSystem::SaveToFile(const std::u16string &FileName)
{
    // Written beside the file it replaces, which stays whole until the copy is.
    TSideFileStream stream(FileName);
    SaveToStream(stream);
    stream.Commit();
}

void TArchiveFileSystem::LoadFromStream(TStream &Stream)
{
    if (FReadOnly) {
        throw Exception("TArchiveFileSystem.LoadFromStream - file is in read only mode!");
    }
    InternalReopen(Stream);
}

void TArchiveFileSystem::LoadFromFile(const std::u16string &FileName)
{
    TFileStream stream(NativePathOf(FileName), fmOpenRead);
    LoadFromStream(stream);
}

// ---- passwords ----

bool TArchiveFileSystem::ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                                          const std::u16string &newAnswer)
{
    if (FReadOnly) {
        return false;
    }
    if (newPassword != FPassword) {
        std::u16string log;
        return InternalRepair(log, false, true, newPassword, newQuestion, newAnswer);
    }
    // Without a password there is nothing a question could restore: no change.
    if (!GetEncrypted()) {
        return false;
    }
    DoOnProgress(0);
    TSingleFileHeader &header = FPFM->Header();
    // The new header must hold the key the pages are enciphered with, not a freshly drawn one.
    CreatePasswordHeaderForKey(header.PasswordHeader, FPassword, newQuestion, newAnswer, FPFM->ArchiveKey());
    FPFM->SaveSFHeader();
    DoOnProgress(100);
    return true;
}

bool TArchiveFileSystem::ChangeFilesEncryption(const std::u16string &FileMask, const std::u16string &oldPassword,
                                               const std::u16string &newPassword, const std::u16string &newQuestion,
                                               const std::u16string &newAnswer)
{
    bool result = false;
    bool failed = false;
    std::vector<std::u16string> names;
    TSearchRec rec;
    for (int32_t r = FindFirst(FileMask, 495, rec); r == 0; r = FindNext(rec)) {
        names.push_back(rec.Name);
    }
    FindClose(rec);
    for (const auto &name : names) {
        std::u16string password = oldPassword;
        bool skip = false;
        while (!IsPasswordValid(name, password) && !skip) {
            DoOnPassword(name, password, skip);
        }
        if (!skip) {
            // A file that cannot be stored anew stays as it was; the others still change.
            try {
                TArcFileStream stream(this, name, 2, password, {}, {}, arcNone);
                stream.ChangeEncryption(newPassword, newQuestion, newAnswer);
                result = true;
            } catch (const Exception &) {
                failed = true;
            }
        }
        WipeBytes(password.data(), password.size() * sizeof(char16_t));
    }
    return result && !failed;
}

std::u16string TArchiveFileSystem::PGetControlQuestion() const
{
    const TPasswordHeader &header = FPFM->Header().PasswordHeader;
    if (FPFM->Header().EncMethod != 0) {
        std::string question;
        DecryptQuestion(header, question);
        return AnsiToWide(question);
    }
    return PlainQuestion(header);
}

// ---- programs and libraries ----

std::u16string TArchiveFileSystem::ExportToTemporaryFolder(const std::u16string &FileName)
{
    if (!FileExists(FileName)) {
        return {};
    }
    // A folder of its own (mode 0700): in the shared temporary folder another user could have put a
    // program or a library of theirs under the expected name, or a link where the export writes.
    std::string folder = NativePathOf(GetTemporaryDirectory()) + "quorvel-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        return {};
    }
    const std::u16string temp = AnsiToWide(folder) + u"/";
    const std::u16string target = temp + ArchiveFileName(FileName);
    try {
        // Files only, and none that is hidden, a system file or a volume label.
        ExportFiles(FileName, temp, 0xFF00, false, omAlways);
    } catch (const std::exception &) {}
    if (!HostFileExists(target)) {
        RemoveExported(NativePathOf(target));
        return {};
    }
    return target;
}

bool TArchiveFileSystem::RunApplication(const std::u16string &FileName, const std::u16string &Parameters,
                                        const std::u16string &Directory, int32_t /*ShowCmd*/)
{
    const std::u16string target = ExportToTemporaryFolder(FileName);
    if (target.empty()) {
        return false;
    }
    const std::u16string temp = GetTemporaryDirectory();
    const std::string program = NativePathOf(target);
    ::chmod(program.c_str(), S_IRWXU);
    std::vector<std::string> args = SplitParameters(WideToAnsi(Parameters));
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string folder = NativePathOf(Directory.empty() ? temp : Directory);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        RemoveExported(program);
        return false;
    }
    // Nobody waits for the program; a thread of its own collects it when it ends and removes its copy.
    std::thread([pid, program] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        RemoveExported(program);
    }).detach();
    return true;
}

void *TArchiveFileSystem::LoadLibrary(const std::u16string &FileName)
{
    const std::u16string target = ExportToTemporaryFolder(FileName);
    if (target.empty()) {
        return nullptr;
    }
    const std::string library = NativePathOf(target);
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A loaded library stays mapped without its file.
    RemoveExported(library);
    return handle;
}

// ---- archive files by name ----

bool RenameArc(const std::u16string &FileName, const std::u16string &NewName)
{
    TArcHugeFile file(FileName, false, true, false, -1);
    file.Open(false, false);
    file.Close();
    return file.RenameFile(NewName);
}

bool CopyArc(const std::u16string &FileName, const std::u16string &NewName)
{
    TArcHugeFile file(FileName, false, true, false, -1);
    file.Open(false, false);
    file.Close();
    return file.CopyFile(NewName);
}

bool DeleteArc(const std::u16string &FileName)
{
    TArcHugeFile file(FileName, false, true, false, -1);
    file.Open(false, false);
    file.Close();
    return file.DeleteFile();
}

bool IsArcFile(const std::u16string &FileName)
{
    try {
        TArcHugeFile file(FileName, true, false, false, -1);
        const bool opened = file.Open(false, false);
        file.Close();
        return opened;
    } catch (const std::exception &) {
        return false;
    }
}

void MakeSFX(const std::u16string &ArchiveName, const std::u16string &StubName, const std::u16string &OutputName)
{
    if (StubName.empty()) {
        throw Exception("MakeSFX - SFXStub file name is blank");
    }
    if (!HostFileExists(StubName)) {
        throw Exception("MakeSFX - Cannot open file " + WideToAnsi(StubName));
    }
    if (!HostFileExists(ArchiveName)) {
        throw Exception("MakeSFX - Cannot open file " + WideToAnsi(ArchiveName));
    }
    // Writing the output over the stub (or the archive) would truncate what it is about to read.
    if (SameHostFile(OutputName, StubName) || SameHostFile(OutputName, ArchiveName)) {
        throw Exception("MakeSFX - Output file " + WideToAnsi(OutputName) + " is one of the input files");
    }
    TArcHugeFile archive(ArchiveName, true, false, false, -1);
    if (!archive.Open(false, false)) {
        throw Exception("MakeSFX - Cannot open file " + WideToAnsi(ArchiveName));
    }
    TFileStream stub(NativePathOf(StubName), fmOpenRead);
    TSideFileStream output(OutputName);
    CopyStubInto(stub, stub.GetSize(), output);
    archive.SaveToStream(output);
    archive.Close();
    // The output runs as the stub did.
    struct stat st {};
    if (::stat(NativePathOf(StubName).c_str(), &st) == 0) {
        ::chmod(NativePathOf(output.SideName()).c_str(), st.st_mode & 07777);
    }
    output.Commit();
}

void MakeSFX2(std::unique_ptr<TArchiveFileSystem> Arc, TStream &Stub, const std::u16string &OutputName)
{
    const auto *stubFile = dynamic_cast<const TFileStream *>(&Stub);
    if ((!Arc->InMemory() && SameHostFile(OutputName, Arc->FileName())) ||
        (stubFile != nullptr && SameHostFile(OutputName, AnsiToWide(stubFile->FileName())))) {
        throw Exception("MakeSFX2 - Output file " + WideToAnsi(OutputName) + " is one of the input files");
    }
    TSideFileStream output(OutputName);
    CopyStubInto(Stub, Stub.GetSize(), output);
    Arc->SaveToStream(output);
    output.Commit();
}

std::u16string GetControlQuestion(const std::u16string &FileName)
{
    const TSingleFileHeader header = ReadArchiveHeader(FileName);
    if (header.EncMethod == 0 || header.PasswordHeader.PassCRC == 0) {
        return {};
    }
    std::string question;
    DecryptQuestion(header.PasswordHeader, question);
    return AnsiToWide(question);
}

bool IsSingleFileEncrypted(const std::u16string &FileName) { return ReadArchiveHeader(FileName).EncMethod != 0; }

bool RestorePasswordByControlAnswer(const std::u16string &FileName, const std::u16string &Answer,
                                    std::u16string &Password)
{
    const TSingleFileHeader header = ReadArchiveHeader(FileName);
    if (header.EncMethod == 0) {
        return true;
    }
    std::string password;
    const bool answered = CheckAnswer(header.PasswordHeader, Answer, password);
    if (answered) {
        Password = AnsiToWide(password);
    }
    WipeString(password);
    return answered;
}

std::u16string GetTemporaryDirectory() { return HostGetTempPath(); }
