/*
 * Forwards reading, writing and seeking to one inner stream, cStream, and refuses some changes
 * when the mode gives no write access. A new password or compression level goes through
 * ReplaceStored: it closes cStream, has a callback create an empty file under a pending name,
 * copies the content over, compares both files and swaps them. cStream is null while that runs, so
 * what a callback needs from it must be read beforehand. After a swap or a caught failure the
 * stream is opened again before an exception is raised.
 */
#include "archive/streams/arc_file_stream.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/stored_file_swap.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/stream_shared.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

TArcFileStream::TArcFileStream(ArchiveFiles *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                               const std::u16string &Password, const std::u16string &Question,
                               const std::u16string &Answer, TArcCompressionLevel compressLevel)
    : FMode(Mode), FFileName(FileName), FPassword(Password), bReadOnly(!HasWriteAccess(Mode))
{
    // Question, answer and level count only on creation; in other modes the arguments are dropped
    // and arcNone is passed.
    if (Mode == kArcModeCreate) {
        cStream = std::make_unique<TArcAdvancedFileStream>(ArchiveFileSystem, FileName, Mode, Password, Question,
                                                           Answer, compressLevel);
    } else {
        cStream = std::make_unique<TArcAdvancedFileStream>(ArchiveFileSystem, FileName, Mode, Password,
                                                           std::u16string{}, std::u16string{}, arcNone);
    }
    // A handler assigned after construction is missed by this copy, so the transfer methods copy
    // OnProgress again before they call cStream.
    cStream->OnProgress = OnProgress;
}

TArcFileStream::~TArcFileStream() { WipeBytes(FPassword.data(), FPassword.size() * sizeof(char16_t)); }

int64_t TArcFileStream::Read(void *Buffer, int64_t Count)
{
    cStream->OnProgress = OnProgress;
    return cStream->Read(Buffer, Count);
}

int64_t TArcFileStream::Write(const void *Buffer, int64_t Count)
{
    if (bReadOnly) {
        throw Exception("TArcFileStream.Write - file is in read only mode.");
    }
    cStream->OnProgress = OnProgress;
    return cStream->Write(Buffer, Count);
}

int64_t TArcFileStream::Seek(int64_t Offset, TSeekOrigin Origin) { return cStream->Seek(Offset, Origin); }

void TArcFileStream::SetSize(int64_t NewSize)
{
    if (bReadOnly) {
        throw Exception("TArcFileStream.SetSize - file is in read only mode.");
    }
    cStream->SetSize(NewSize);
}

void TArcFileStream::SaveToStream(TStream &Stream)
{
    cStream->OnProgress = OnProgress;
    cStream->SaveToStream(Stream);
}

void TArcFileStream::LoadFromStream(TStream &Stream)
{
    if (bReadOnly) {
        throw Exception("TArcFileStream.LoadFromStream - file is in read only mode.");
    }
    cStream->OnProgress = OnProgress;
    cStream->LoadFromStream(Stream);
}

void TArcFileStream::SaveToFile(const std::string &FileName)
{
    cStream->OnProgress = OnProgress;
    cStream->SaveToFile(FileName);
}

void TArcFileStream::LoadFromFile(const std::string &FileName)
{
    cStream->OnProgress = OnProgress;
    cStream->LoadFromFile(FileName);
}

void TArcFileStream::ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                                      const std::u16string &newAnswer)
{
    if (FMode == 0) {
        return;
    }
    // Read now, because ReplaceStored destroys cStream before it calls the lambda.
    const TArcCompressionLevel level = cStream->CompressionLevel();
    ReplaceStored("ChangeEncryption", newPassword, [&](ArchiveFiles *arc, const std::u16string &fresh) {
        // Exists only to create the empty file with its password, question and answer; it is
        // closed at once, and ReplaceStored reopens the file to fill it.
        TArcAdvancedFileStream created(arc, fresh, kArcModeCreate, newPassword, newQuestion, newAnswer, level);
    });
}

void TArcFileStream::SetCompressionLevel(TArcCompressionLevel Value)
{
    if (cStream->CompressionLevel() == Value || FMode == 0) {
        return;
    }
    // Refused while the file is untouched: its content could not be stored at that level anyway.
    if (!ArcCompressionLevelAvailable(Value)) {
        throw Exception("TArcFileStream.SetCompressionLevel - compression level " + std::to_string(Value) +
                        " is not available. File name = " + QuotedDoubled(FFileName));
    }
    ArchiveFiles *arc = cStream->ArcHandle();
    TPasswordHeader header{};
    // This object keeps no question or answer, so the file's password header is fetched here and
    // put on the fresh file, which is created with empty ones.
    if (!arc->GetPasswordHeader(FFileName, header)) {
        throw Exception(
            "TArcFileStream.SetCompressionLevel - can not retreive password header. Probably file does not exists.File "
            "name = \"" +
            Utf16ToUtf8(FFileName) + "\"");
    }
    try {
        ReplaceStored("SetCompressionLevel", FPassword, [&](ArchiveFiles *a, const std::u16string &fresh) {
            {
                // The inner scope closes the new file before its header is replaced; the content
                // is copied in only after that.
                TArcAdvancedFileStream created(a, fresh, kArcModeCreate, FPassword, {}, {}, Value);
            }
            a->SetPasswordHeader(fresh, header);
        });
    } catch (...) {
        // The header copy is wiped on this path too, which EReplacedWithDamage also takes although
        // the swap was made.
        WipeBytes(&header, sizeof header);
        throw;
    }
    WipeBytes(&header, sizeof header);
}

namespace {

// Whether two stored files read back the same bytes (plain or in blocks alike).
bool SameContent(ArchiveFiles *arc, const std::u16string &a, const std::u16string &passwordA, const std::u16string &b,
                 const std::u16string &passwordB)
{
    TArcAdvancedFileStream x(arc, a, 0, passwordA, {}, {}, arcNone);
    TArcAdvancedFileStream y(arc, b, 0, passwordB, {}, {}, arcNone);
    if (x.GetSize() != y.GetSize()) {
        return false;
    }
    std::vector<uint8_t> p(kArcCopyPiece);
    std::vector<uint8_t> q(kArcCopyPiece);
    bool same = true;
    for (int64_t left = x.GetSize(); left > 0 && same;) {
        // With a size of two and a half pieces, n is a full piece twice and then half a piece. A
        // short read from either file counts as a difference; two empty files skip the loop and
        // are the same.
        const int64_t n = std::min<int64_t>(kArcCopyPiece, left);
        same = x.Read(p.data(), n) == n && y.Read(q.data(), n) == n && std::memcmp(p.data(), q.data(), n) == 0;
        left -= n;
    }
    WipeBytes(p.data(), p.size());
    WipeBytes(q.data(), q.size());
    return same;
}

} // namespace

void TArcFileStream::ReplaceStored(const char *Method, const std::u16string &NewPassword,
                                   const std::function<void(ArchiveFiles *, const std::u16string &)> &Create)
{
    ArchiveFiles *arc = cStream->ArcHandle();
    cStream.reset();
    const uint32_t attributes = arc->FileGetAttr(FFileName);
    const std::u16string fresh = arc->PendingStoredName(FFileName);
    // Holds the reason for the step under way: it is set before each check that can fail without
    // raising, and a caught exception replaces it with its own text.
    std::string failure = "no free name beside the file";
    bool done = false;
    std::optional<EReplacedWithDamage> damage; // done, but the old content's room is not free yet
    if (!fresh.empty()) {
        try {
            Create(arc, fresh);
            arc->FileSetAttr(fresh, attributes);
            {
                // Both streams end with this scope, so SameContent opens the files anew after the
                // copying handles are gone.
                TArcAdvancedFileStream from(arc, FFileName, 0, FPassword, {}, {}, arcNone);
                TArcAdvancedFileStream to(arc, fresh, 1, NewPassword, {}, {}, arcNone);
                to.OnProgress = OnProgress;
                to.LoadFromStream(from);
            }
            failure = "the new copy differs from the file";
            if (SameContent(arc, FFileName, FPassword, fresh, NewPassword)) {
                failure = "the new copy could not take the file's place";
                done = SwapStoredFile(*arc, fresh, FFileName) >= 0;
            }
        } catch (const EReplacedWithDamage &e) {
            // The swap did happen here. Without done set, the code below would delete fresh, keep
            // the old password and report the file as unchanged.
            done = true;
            damage = e;
        } catch (const std::exception &e) {
            failure = e.what();
        }
        if (!done) {
            arc->DeleteFile(fresh);
        }
    }
    if (done) {
        FPassword = NewPassword;
    }
    // Runs after FPassword is updated, since it opens with that password, and before both throws,
    // so a caller who catches either one still has an open cStream.
    cStream = std::make_unique<TArcAdvancedFileStream>(arc, FFileName, FMode, FPassword, std::u16string{},
                                                       std::u16string{}, arcNone);
    if (!done) {
        throw Exception(std::string("TArcFileStream.") + Method + " - the file was left as it was: " + failure +
                        ". File name = " + QuotedDoubled(FFileName));
    }
    if (damage) {
        throw *damage;
    }
}
