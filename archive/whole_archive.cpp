// Operations on an archive as a whole: saving it to and loading it from streams and files, its control
// question, and the functions that work on an archive file by its name (self-extracting executables
// among them).
#include "archive/whole_archive.h"

#include "archive/archive_file_system.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/os_error.h"
#include "archive/host/side_files.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

constexpr int32_t kSfxCopyPiece = 1048576;

// The file header of an archive file, read without proving a password.
TSingleFileHeader ReadArchiveHeader(const std::u16string &FileName)
{
    TArcHugeFile file(FileName, true, false, false, -1);
    if (!file.Open(false, false)) {
        // A part the system would not open or read is no damage of the archive's: its reason is told.
        file.RaiseNotOpened(false);
    }
    TSingleFileHeader header{};
    file.Seek(0, soBeginning);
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
    return Utf8ToUtf16(std::string(text, strnlen(text, sizeof header.Question)));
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

} // namespace

// ---- streams and files ----

void TArchiveFileSystem::SaveToStream(TStream &Stream) { PFMHandle()->ArcFile()->SaveToStream(Stream); }

void TArchiveFileSystem::SaveToFile(const std::u16string &FileName)
{
    // Written beside the file it replaces, which stays whole until the copy is.
    TSideFileStream stream(FileName);
    SaveToStream(stream);
    stream.Commit();
}

void TArchiveFileSystem::LoadFromStream(TStream &Stream)
{
    if (ReadOnly()) {
        throw Exception("TArchiveFileSystem.LoadFromStream - file is in read only mode!");
    }
    InternalReopen(Stream);
}

void TArchiveFileSystem::LoadFromFile(const std::u16string &FileName)
{
    TFileStream stream(NativePathOf(FileName), fmOpenRead);
    LoadFromStream(stream);
}

// ---- the control question ----

std::u16string TArchiveFileSystem::PGetControlQuestion() const
{
    const TPasswordHeader &header = PFMHandle()->Header().PasswordHeader;
    if (PFMHandle()->Header().EncMethod != 0) {
        std::string question;
        DecryptQuestion(header, question);
        return Utf8ToUtf16(question);
    }
    return PlainQuestion(header);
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
        // A part from the middle of a chain opens as a chain too, but holds no archive of its own.
        const bool opened = file.Open(false, false) && file.BeginsAnArchive();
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
        throw Exception("MakeSFX - Cannot open file " + Utf16ToUtf8(StubName));
    }
    if (!HostFileExists(ArchiveName)) {
        throw Exception("MakeSFX - Cannot open file " + Utf16ToUtf8(ArchiveName));
    }
    // Writing the output over the stub (or the archive) would truncate what it is about to read.
    if (SameHostFile(OutputName, StubName) || SameHostFile(OutputName, ArchiveName)) {
        throw Exception("MakeSFX - Output file " + Utf16ToUtf8(OutputName) + " is one of the input files");
    }
    TArcHugeFile archive(ArchiveName, true, false, false, -1);
    if (!archive.Open(false, false)) {
        throw Exception("MakeSFX - Cannot open file " + Utf16ToUtf8(ArchiveName));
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
        (stubFile != nullptr && SameHostFile(OutputName, Utf8ToUtf16(stubFile->FileName())))) {
        throw Exception("MakeSFX2 - Output file " + Utf16ToUtf8(OutputName) + " is one of the input files");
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
    return Utf8ToUtf16(question);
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
        Password = Utf8ToUtf16(password);
    }
    WipeString(password);
    return answered;
}

std::u16string GetTemporaryDirectory() { return HostGetTempPath(); }
