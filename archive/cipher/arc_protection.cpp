/*
 * Links protections into reference-counted chains and drives buffers, streams, files and strings
 * through them. The string and file calls end in CodeStream, which brackets PumpStream with
 * CodeInit and CodeDone and passes each chunk to the virtual CodeBuf; CodeBuffer does the same for
 * one buffer in memory. The base versions of these three steps change no data themselves and only
 * hand the call to the next protection. A process-wide set of live addresses lets links and counts
 * be checked without reading an object that may be gone.
 */
#include "archive/cipher/arc_protection.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_string_format.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {

// The most one pass of PumpStream reads: 10000 bytes go through as 4096, 4096 and 1808 when the
// reads are filled.
constexpr int32_t kProtectChunkSize = 4096;

// Holds addresses only and never reads through them, so asking about a destroyed object is
// allowed. The mutex is not recursive: no code may call IsLiveProtection while holding it.
struct LiveSet {
    std::mutex lock;
    std::unordered_set<const void *> objects;
};

// Built on first use, so a static protection in another file can register whatever the order of
// static initialisation.
LiveSet &Live()
{
    static LiveSet *set = new LiveSet; // outlives every static protection's destructor
    return *set;
}

} // namespace

bool IsLiveProtection(const void *P)
{
    if (P == nullptr)
        return false;
    auto &live = Live();
    std::lock_guard guard(live.lock);
    return live.objects.count(P) != 0;
}

TProtection::TProtection(TProtection *AProtection)
{
    {
        // The object registers in a scope of its own because SetProtection takes the same lock
        // again through IsLiveProtection.
        auto &live = Live();
        std::lock_guard guard(live.lock);
        live.objects.insert(static_cast<const void *>(this));
    }
    SetProtection(AProtection);
}

TProtection::~TProtection()
{
    // The link is released before the lock is taken, since Release needs that lock and may run the
    // destructor of the next protection.
    SetProtection(nullptr);
    auto &live = Live();
    std::lock_guard guard(live.lock);
    live.objects.erase(static_cast<const void *>(this));
}

int32_t TProtection::AddRef()
{
    if (!IsLiveProtection(this))
        return 0;
    return ++FRefCount;
}

int32_t TProtection::Release()
{
    if (!IsLiveProtection(this))
        return 0;
    // The count is kept in a local because the object no longer exists after delete. Only a fall
    // to exactly 0 destroys it: releasing an object whose count is already 0 gives -1 and leaves
    // it alive.
    const int32_t count = --FRefCount;
    if (count == 0)
        delete this;
    return count;
}

TProtection *TProtection::GetProtection()
{
    // The dead link is cleared without Release, as there is no object left to count down.
    if (FProtection != nullptr && !IsLiveProtection(FProtection))
        FProtection = nullptr;
    return FProtection;
}

void TProtection::SetProtection(TProtection *Value)
{
    // Setting the same protection again must do nothing: releasing it first could destroy the very
    // object to be linked.
    if (Value == FProtection)
        return;
    // Each link is tested for life before its own link is read. The throw comes before any change,
    // so a refused Value leaves the old chain as it was.
    for (TProtection *p = Value; p != nullptr && IsLiveProtection(p); p = p->FProtection)
        if (p == this)
            throw EProtection("Circular Protection detected, Protection Object is invalid.");
    TProtection *old = GetProtection();
    // Cleared before the release, so nothing that runs in the old protection's destructor can
    // reach it through this object.
    FProtection = nullptr;
    if (old != nullptr)
        old->Release();
    // Tested after the release because destroying the old protection can destroy Value too, if
    // only the old one held it. The link then stays empty.
    if (Value != nullptr && IsLiveProtection(Value)) {
        FProtection = Value;
        Value->AddRef();
    }
}

void TProtection::CodeInit(TPAction Action)
{
    if (auto *next = GetProtection())
        next->CodeInit(Action);
}

void TProtection::CodeDone(TPAction Action)
{
    if (auto *next = GetProtection())
        next->CodeDone(Action);
}

void TProtection::CodeBuf(void *Buffer, int32_t Size, TPAction Action)
{
    if (auto *next = GetProtection())
        next->CodeBuf(Buffer, Size, Action);
}

int32_t TProtection::CodeBuffer(void *Buffer, int32_t BufferSize, TPAction Action)
{
    // Stands outside the try block: when CodeInit throws, CodeDone is not called. After a
    // successful start CodeDone runs on both ways out.
    CodeInit(Action);
    try {
        CodeBuf(Buffer, BufferSize, Action);
    } catch (...) {
        CodeDone(Action);
        throw;
    }
    CodeDone(Action);
    return BufferSize;
}

bool TProtection::StreamsToCode(TStream *Source, TStream *&Dest, int64_t &DataSize)
{
    if (Source == nullptr)
        return false;
    if (Dest == nullptr)
        Dest = Source;
    // Only a negative size rewinds Source; with a given size coding begins at the current
    // position.
    if (DataSize < 0) {
        DataSize = Source->GetSize();
        Source->SetPosition(0);
    }
    return true;
}

void TProtection::PumpStream(TStream *Source, TStream *Dest, int64_t DataSize, TPumpKind Kind,
                             const std::function<void(uint8_t *Chunk, int32_t Size)> &Code)
{
    // Without kept positions and without writing, Dest is not touched at all.
    const bool keepPositions = Kind != TPumpKind::ReadOnly;
    const bool writeBack = Kind == TPumpKind::WriteBack;
    std::vector<uint8_t> work(kProtectChunkSize);
    // Runs on the normal and the failing way out; progress of 0 of 0 marks the end, and the wipe
    // removes the last chunk's bytes.
    auto finish = [&] {
        DoProgress(this, 0, 0);
        WipeBytes(work.data(), work.size());
    };
    try {
        DoProgress(this, 0, DataSize);
        int64_t readPos = keepPositions ? Source->GetPosition() : 0;
        int64_t writePos = keepPositions ? Dest->GetPosition() : 0;
        int64_t done = 0;
        while (done < DataSize) {
            if (keepPositions)
                Source->SetPosition(readPos);
            const int64_t n = Source->Read(work.data(), std::min<int64_t>(kProtectChunkSize, DataSize - done));
            // Noted before the write, which moves the position when both streams are one. In
            // place, the first 4096 bytes are read, written back at the start, and reading resumes
            // at 4096.
            if (keepPositions)
                readPos = Source->GetPosition();
            // A stream that ends before DataSize bytes stops the loop without an error.
            if (n <= 0)
                break;
            Code(work.data(), static_cast<int32_t>(n));
            if (writeBack) {
                Dest->SetPosition(writePos);
                Dest->WriteBuffer(work.data(), n);
                writePos = Dest->GetPosition();
            }
            done += n;
            DoProgress(this, done, DataSize);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TProtection::CodeStream(TStream *Source, TStream *Dest, int64_t DataSize, TPAction Action)
{
    // Settles the streams before CodeInit, so a null Source returns without starting the chain.
    if (!StreamsToCode(Source, Dest, DataSize))
        return;
    CodeInit(Action);
    try {
        // A sum only reads; the other actions write each chunk back.
        PumpStream(Source, Dest, DataSize, Action == paCalc ? TPumpKind::ReadOnly : TPumpKind::WriteBack,
                   [&](uint8_t *chunk, int32_t n) { CodeBuf(chunk, n, Action); });
    } catch (...) {
        CodeDone(Action);
        throw;
    }
    CodeDone(Action);
}

CodeFiles OpenCodeFiles(const std::string &Source, const std::string &Dest, bool ReadOnly)
{
    CodeFiles files;
    // Names that differ only in ASCII case count as the same file and select coding in place.
    // Source is opened before Dest is created, so an exception from opening it leaves no new file
    // behind.
    if (!SameText(Source, Dest) && !TrimBlanks(Dest).empty()) {
        files.Source = std::make_unique<TFileStream>(Source, fmOpenRead);
        if (!ReadOnly)
            files.Dest = std::make_unique<TFileStream>(Dest, fmCreate);
    } else {
        files.Source = std::make_unique<TFileStream>(Source, ReadOnly ? fmOpenRead : fmOpenReadWrite);
    }
    return files;
}

void TProtection::CodeFile(const std::string &Source, const std::string &Dest, TPAction Action)
{
    CodeFiles files = OpenCodeFiles(Source, Dest, Action == paCalc);
    CodeStream(files.Source.get(), files.Target(), files.Source->GetSize(), Action);
}

std::string TProtection::CodeBytes(std::string_view Source, TPAction Action, int32_t AFormat)
{
    if (Source.empty())
        return {};
    // Decoding undoes the text format before the cipher step; the other actions apply the format
    // after it, at the end.
    const std::string bytes = Action == paDecode ? FormatToStr(Source, AFormat) : std::string(Source);
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // The size of -1 makes CodeStream rewind to the start of the bytes just written.
    CodeStream(&stream, &stream, -1, Action);
    const auto *coded = reinterpret_cast<const char *>(stream.Data().data());
    // The result must be copied out before the stream's memory is wiped.
    std::string result(coded, stream.Data().size());
    WipeBytes(stream.Memory(), stream.Data().size());
    if (Action == paDecode)
        return result;
    return StrToFormat(result, AFormat);
}

std::string TProtection::CodeString(std::u16string_view Source, TPAction Action, int32_t AFormat)
{
    if (Source.empty())
        return {};
    if (Action == paDecode) {
        // Encoded text is 8-bit: each character stands for its low byte.
        std::string text(Source.size(), '\0');
        std::transform(Source.begin(), Source.end(), text.begin(), [](char16_t c) { return static_cast<char>(c); });
        return CodeBytes(text, Action, AFormat);
    }
    // The other actions code the TextBytes form, so u"abcd" goes in as 61 00 62 00.
    return CodeBytes(TextBytes(Source), Action, AFormat);
}

// ClassName is virtual, so the tag is that of the object's actual class, and renaming a class
// changes its tag. The bytes follow the TextBytes rule: "TProtection" contributes 11 bytes, from
// its first six letters.
uint16_t TProtection::Identity() const
{
    const std::string_view name = ClassName();
    const std::u16string wide(name.begin(), name.end());
    const std::string bytes = TextBytes(wide);
    return static_cast<uint16_t>(~CRC16(IdentityBase, bytes.data(), static_cast<int32_t>(bytes.size())));
}
