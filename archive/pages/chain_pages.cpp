/*
 * Routes operations on the archive's bytes to one of two places: the held writes while FHeld
 * exists, or else the host file. ReadStraight and WriteStraight serve the straight path and turn
 * host exceptions into false for ReadAt and WriteAt. Hold starts the held state and StopHolding
 * ends it, carrying its failure count over into FFailedWrites.
 */
#include "archive/pages/chain_pages.h"

#include "archive/host/part_file_chain.h"

#include <exception>
#include <utility>

TChainPages::TChainPages(std::unique_ptr<TArcHugeFile> File) : FFile(std::move(File)) {}

// Defaulted here because the header only declares TArcHugeFile. FHeld, declared after FFile, is
// destroyed first, while the file it refers to still exists.
TChainPages::~TChainPages() = default;

bool TChainPages::ReadStraight(int64_t Offset, void *Buffer, int32_t Count)
{
    // The host file raises for positions past its end; to the page layer that is a short read.
    try {
        if (FFile->Seek(Offset, soBeginning) != Offset) {
            return false;
        }
        return FFile->Read(Buffer, Count) == Count;
    } catch (const Exception &) {
        return false;
    }
}

bool TChainPages::WriteStraight(int64_t Offset, const void *Buffer, int32_t Count)
{
    // A failure is not counted here: WriteAt counts each false it gets.
    try {
        if (FFile->Seek(Offset, soBeginning) != Offset) {
            return false;
        }
        return FFile->Write(Buffer, Count) == Count;
    } catch (const Exception &) {
        return false;
    }
}

bool TChainPages::WriteHeader(const void *Buffer, int32_t Count)
{
    if (FHeld) {
        if (!FHeld->WriteHeader(Buffer, Count)) {
            ++FFailedWrites;
            return false;
        }
        return true;
    }
    try {
        FFile->Seek(0, soBeginning);
        FFile->WriteBuffer(Buffer, Count);
    } catch (...) {
        ++FFailedWrites;
        throw;
    }
    return true;
}

bool TChainPages::Reserve(int64_t Size)
{
    if (FHeld) {
        FHeld->GrowTo(Size);
        return true;
    }
    try {
        // A file that is already long enough is left alone, so this never shortens it.
        if (FFile->GetSize() >= Size) {
            return true;
        }
        FFile->SetSize(Size);
        if (FFile->GetSize() == Size) {
            return true;
        }
    } catch (const std::exception &) {
        // counted below
    }
    ++FFailedWrites;
    return false;
}

bool TChainPages::Cut(int64_t Size)
{
    if (FHeld) {
        return FHeld->CutTo(Size);
    }
    FFile->SetSize(Size);
    return true;
}

int64_t TChainPages::Size() const { return FHeld ? FHeld->Size() : FFile->GetSize(); }

bool TChainPages::WriteBack()
{
    if (FHeld && !FHeld->WriteBack()) {
        ++FFailedWrites;
        return false;
    }
    return true;
}

void TChainPages::LoadFromStream(TStream &Stream)
{
    if (FHeld) {
        FHeld->Restart(); // the stream's image replaces every byte
    }
    FFile->LoadFromStream(Stream);
}

bool TChainPages::Delete()
{
    if (FHeld) {
        FHeld->Forget();
    }
    return FFile->DeleteFile();
}

void TChainPages::Hold(int32_t PageSize, int64_t BoundBytes)
{
    // A second call changes nothing, not even the sizes.
    if (!FHeld) {
        FHeld = std::make_unique<THeldWrites>(*FFile, PageSize, BoundBytes);
    }
}

void TChainPages::StopHolding()
{
    if (FHeld) {
        // Added before the reset, or FailedWrites would lose them and go down.
        FFailedWrites += FHeld->FailedSeals();
        FHeld.reset();
    }
}

int32_t TChainPages::FailedWrites() const { return FFailedWrites + (FHeld ? FHeld->FailedSeals() : 0); }
