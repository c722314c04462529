// The bulk operations that move whole folders between the disk and the archive and delete many stored
// files at once.
#include "archive/archive_file_system.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/host/disk_entries.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/streams/arc_file_stream.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Both separators are accepted in paths, so "a\b" and "a/b" split at the same place.
bool IsArcSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// "a\b\*.txt" -> folder "a\b\" and mask "*.txt"; the mask is "*.*" when the path ends at a folder.
void SplitArchiveMask(const std::u16string &Path, std::u16string &Folder, std::u16string &Mask)
{
    size_t cut = std::u16string::npos;
    for (size_t i = 0; i < Path.size(); ++i) {
        if (IsArcSeparator(Path[i])) {
            cut = i;
        }
    }
    // Everything up to and including the last separator goes to Folder, so a name can be appended
    // to it directly. A path without a separator is all mask, and Folder stays empty.
    Folder = cut == std::u16string::npos ? std::u16string() : Path.substr(0, cut + 1);
    Mask = cut == std::u16string::npos ? Path : Path.substr(cut + 1);
    if (Mask.empty()) {
        Mask = u"*.*";
    }
}

// Does for disk paths what SplitArchiveMask does for archive paths. The folder has to keep its
// trailing "/", because the scan and ImportEntry append relative folders and names to it without
// adding one.
void SplitDiskMask(const std::u16string &Path, std::u16string &Folder, std::u16string &Mask)
{
    Folder = ExtractFilePath(Path);
    Mask = ExtractFileName(Path);
    if (Mask.empty()) {
        Mask = u"*.*";
    }
}

std::u16string WithoutTrailingSeparator(std::u16string path)
{
    // Stops at one character, so a lone "\" survives as the root instead of turning into an empty
    // path.
    while (path.size() > 1 && IsArcSeparator(path.back())) {
        path.pop_back();
    }
    return path;
}

// The last component of an archive path ("" for the root).
std::u16string LastArchiveName(const std::u16string &path)
{
    // Trimming first makes "a\b\" yield "b" and not an empty name. For "\" the one separator is
    // kept, cut becomes 0, and the text after it is empty, which gives the root's "".
    const std::u16string trimmed = WithoutTrailingSeparator(path);
    size_t cut = std::u16string::npos;
    for (size_t i = 0; i < trimmed.size(); ++i) {
        if (IsArcSeparator(trimmed[i])) {
            cut = i;
        }
    }
    return cut == std::u16string::npos ? trimmed : trimmed.substr(cut + 1);
}

// Swaps separators only and checks no names; ExportEntry tests the components before it converts a
// folder.
std::u16string ArchiveToDisk(std::u16string path)
{
    for (auto &c : path) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    return path;
}

std::u16string DiskToArchive(std::u16string path)
{
    for (auto &c : path) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    return path;
}

// Tests each component between separators. For "a\b\" it checks "a" and "b", then start reaches 4,
// the length, so the trailing separator adds no empty component. An empty path, the starting
// folder itself, passes.
bool IsPlainRelativeFolder(const std::u16string &relative)
{
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = start;
        while (end < relative.size() && !IsArcSeparator(relative[end])) {
            ++end;
        }
        if (!IsPlainElementName(std::u16string_view(relative).substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The folder an export writes into, with its trailing "/": DestPath (made with its parents) or the
// process's current folder, which stays as it is. Empty when it cannot be made or read.
std::u16string ExportBase(const std::u16string &DestPath)
{
    std::u16string base = DestPath.empty() ? DiskCurrentFolder() : AbsoluteDiskPath(DestPath);
    if (base.empty() || (!DestPath.empty() && !ForceDiskFolder(base))) {
        return {};
    }
    // Callers append entry names straight to the base, so it must end with a separator. The return
    // above has ruled out an empty string, for which back() would be undefined.
    if (base.back() != u'/') {
        base += u'/';
    }
    return base;
}

// Whole percent, rounded: 1 of 3 gives 33 and 2 of 3 gives 67. A total of zero counts as finished,
// which also avoids the division.
double Percent(long double done, long double total)
{
    return total <= 0 ? 100.0 : std::round(static_cast<double>(done / total * 100));
}

// The entries a bulk operation works through, in the order it takes them.
struct ScanList {
    // The two lists run in parallel: each push to one is paired with a push to the other, and one
    // index reads both.
    std::vector<std::u16string> Names;   // empty for a folder entry
    std::vector<std::u16string> Folders; // relative to the starting folder; a folder entry's ends with its separator
};

// Walks depth first and lists a folder before its contents, so the import creates it first, even
// if nothing in it matches. The mask applies to folders too: with "*.txt" a folder named "docs" is
// neither listed nor entered.
void ScanDiskFolder(const std::u16string &Root, const std::u16string &Relative, const std::u16string &Mask,
                    uint32_t Attr, bool bRecursive, ScanList &List)
{
    for (const DiskEntry &entry : ListDiskFolder(Root + Relative)) {
        // Skips an entry that has a bit within 0x1E which Attr lacks. Attributes 0x02 with Attr
        // 0x10 leave 0x02, so it is skipped; with Attr 0x12 nothing is left and it goes on to the
        // mask. Bits outside 0x1E exclude nothing.
        if ((entry.Attributes & 0x1E & ~Attr) != 0 || !IsStrMatchPattern(entry.Name, Mask, true)) {
            continue;
        }
        if ((entry.Attributes & faDirectory) != 0) {
            if (bRecursive) {
                const std::u16string folder = Relative + entry.Name + u"/";
                List.Names.emplace_back();
                List.Folders.push_back(folder);
                ScanDiskFolder(Root, folder, Mask, Attr, bRecursive, List);
            }
            continue;
        }
        List.Names.push_back(entry.Name);
        List.Folders.push_back(Relative);
    }
}

// Lists a folder's files first and its subfolders after them, unlike the disk scan, which takes
// entries as they come. Folders are not tested against the mask here, so "*.txt" can still reach
// text files in deeper folders that the search reports.
void ScanArchiveFolder(ArchiveFiles &Arc, const std::u16string &Root, const std::u16string &Relative,
                       const std::u16string &Mask, uint32_t Attr, bool bRecursive, ScanList &List)
{
    TSearchRec rec;
    // Subfolder names are held back until this search is closed, so the recursion never runs
    // inside an open search of its parent.
    std::vector<std::u16string> folders;
    for (int32_t r = Arc.FindFirst(Root + Relative + Mask, Attr, rec); r == 0; r = Arc.FindNext(rec)) {
        if (rec.Name == u"." || rec.Name == u"..") {
            continue;
        }
        if ((rec.Attr & faDirectory) != 0) {
            if (bRecursive) {
                folders.push_back(rec.Name);
            }
            continue;
        }
        if ((rec.Attr & 0x1E & ~Attr) == 0 && IsStrMatchPattern(rec.Name, Mask, true)) {
            List.Names.push_back(rec.Name);
            List.Folders.push_back(Relative);
        }
    }
    Arc.FindClose(rec);
    for (const auto &name : folders) {
        const std::u16string folder = Relative + name + u"\\";
        // The empty name marks a folder entry. ExportEntry creates the folder for it and stops
        // there, which is how empty folders reach the disk.
        List.Names.emplace_back();
        List.Folders.push_back(folder);
        // A name that a path cannot reach is listed (its export refuses it) but not walked into: its path
        // would lead back to a folder already on the way.
        if (IsPlainElementName(name)) {
            ScanArchiveFolder(Arc, Root, folder, Mask, Attr, bRecursive, List);
        }
    }
}

// Deletes as it searches, and empties a subfolder before removing it. The result counts files
// only: two files beside a subfolder holding three give 5, with the subfolder itself left out.
int32_t DeleteInFolder(ArchiveFiles &Arc, const std::u16string &Folder, const std::u16string &Mask, uint32_t Attr,
                       bool bRecursive)
{
    int32_t count = 0;
    TSearchRec rec;
    for (int32_t r = Arc.FindFirst(Folder + Mask, Attr, rec); r == 0; r = Arc.FindNext(rec)) {
        // Its path would name another element (a parent, the folder itself): left alone.
        if (!IsPlainElementName(rec.Name)) {
            continue;
        }
        if ((rec.Attr & faDirectory) != 0) {
            const std::u16string sub = Folder + rec.Name;
            if (bRecursive) {
                count += DeleteInFolder(Arc, sub + u"\\", Mask, Attr, bRecursive);
            }
            // The removal is tried even without bRecursive, when the contents have not been
            // touched. A refusal ends the whole run with an exception, and nothing here restores
            // what was already deleted.
            if (!Arc.RemoveDir(sub)) {
                Arc.FindClose(rec);
                throw Exception("TArchiveFileSystem.DeleteFiles - could not delete directory '" + Utf16ToUtf8(sub) +
                                "'");
            }
            continue;
        }
        if ((rec.Attr & 0x1E & ~Attr) == 0 && IsStrMatchPattern(rec.Name, Mask, true)) {
            ++count;
            Arc.DeleteFile(Folder + rec.Name);
        }
    }
    Arc.FindClose(rec);
    return count;
}

} // namespace

bool TArchiveFileSystem::MayOverwrite(TArcOverwriteMode OverwriteMode, const std::u16string &Existing,
                                      const std::u16string &Other)
{
    if (OverwriteMode == omNever) {
        return false;
    }
    // Under omPrompt the answer starts as false, so a prompt that leaves it unset keeps the
    // existing file. Callers pass the path that would be replaced first and the source second.
    bool overwrite = OverwriteMode != omPrompt;
    if (!overwrite) {
        DoOnOverwritePrompt(Existing, Other, overwrite);
    }
    return overwrite;
}

// ---- import ----

void TArchiveFileSystem::ImportEntry(const std::u16string &SourceFolder, const std::u16string &Name,
                                     const std::u16string &Relative, TArcOverwriteMode OverwriteMode, bool EncryptFiles)
{
    // The path is relative to the archive's current folder, which ImportFiles has set to the
    // destination. The folder is created before the name is looked at, so folder entries and files
    // share this step.
    const std::u16string folder = DiskToArchive(Relative);
    if (!folder.empty()) {
        ForceDirectories(WithoutTrailingSeparator(folder));
    }
    if (Name.empty()) {
        return;
    }
    const std::u16string archivePath = folder + Name;
    const std::u16string diskPath = SourceFolder + Relative + Name;
    if (FileExists(archivePath) && !MayOverwrite(OverwriteMode, archivePath, diskPath)) {
        return;
    }
    FCurrentFileName = archivePath;
    std::u16string password;
    if (EncryptFiles) {
        // Starts as true, so a handler that does not answer has the file stored as if EncryptFiles
        // were off. The password is asked for each file, after the overwrite decision, so files
        // that are kept cause no question.
        bool skip = true;
        DoOnPassword(diskPath, password, skip);
        if (skip) {
            password.clear();
        }
    }
    const DiskEntry info = DiskEntryOf(diskPath);
    {
        TArcFileStream stream(this, archivePath, kArcModeCreate, password, {}, {}, arcNone);
        stream.OnProgress = [this](void *sender, double percent) { DoOnFileProgress(sender, percent); };
        stream.LoadFromFile(NativePathOf(diskPath));
    }
    // The file takes its name when its stream closes.
    FileSetAttr(archivePath, info.Attributes);
    const int32_t handle = FileOpen(archivePath, 2, password);
    // If the file cannot be reopened, only its date is left unset; the entry still counts as
    // imported.
    if (handle >= 0) {
        FileSetDate(handle, info.DosAge);
        FileClose(handle);
    }
    WipeBytes(password.data(), password.size() * sizeof(char16_t));
}

int32_t TArchiveFileSystem::ImportFiles(const std::u16string &SourcePath, const std::u16string &DestPath, uint32_t Attr,
                                        bool bRecursive, TArcOverwriteMode OverwriteMode, bool EncryptFiles)
{
    int32_t result = 0;
    // The archive's current folder is switched to DestPath so that entries can use relative paths.
    // The early returns and the normal end put the remembered one back.
    const std::u16string remembered = GetCurrentDir();
    if (!DestPath.empty() && !(ForceDirectories(DestPath) && SetCurrentDir(DestPath))) {
        SetCurrentDir(remembered);
        return 0;
    }
    FCancel = false;
    FProgress = 0;
    DoOnProgress(0);
    std::u16string sourceFolder;
    std::u16string mask;
    SplitDiskMask(SourcePath, sourceFolder, mask);
    if (!sourceFolder.empty() && !DiskFolderExists(sourceFolder)) {
        SetCurrentDir(remembered);
        return 0;
    }
    ScanList list;
    ScanDiskFolder(sourceFolder, {}, mask, Attr, bRecursive, list);
    // The run starts with the scan: a cancel asked at 0% is not heeded.
    FCancel = false;
    FProgressMax = static_cast<long double>(list.Names.size());
    for (size_t i = 0; i < list.Names.size() && !FCancel; ++i) {
        // Counts entries started, including folders, files kept by the overwrite choice and the
        // one that fails. If the third of five fails, the result is 3 and progress goes to 60,
        // then to 100.
        result = static_cast<int32_t>(i + 1);
        try {
            ImportEntry(sourceFolder, list.Names[i], list.Folders[i], OverwriteMode, EncryptFiles);
        } catch (const std::exception &) {
            FCancel = true; // an entry that cannot be stored ends the run
        }
        FProgress = static_cast<long double>(i + 1);
        DoOnProgress(Percent(FProgress, FProgressMax));
    }
    DoOnProgress(100);
    if (!DestPath.empty()) {
        SetCurrentDir(remembered);
    }
    return result;
}

int32_t TArchiveFileSystem::ImportFolder(const std::u16string &SourcePath, const std::u16string &DestPath,
                                         bool bRecursive, TArcOverwriteMode OverwriteMode, bool EncryptFiles)
{
    std::u16string source = SourcePath;
    // Without the trailing "/", ExtractFileName gives the folder's own name, which becomes the new
    // archive folder. A lone "/" is left as it is.
    while (source.size() > 1 && source.back() == u'/') {
        source.pop_back();
    }
    if (!DiskFolderExists(source)) {
        return 0;
    }
    int32_t result = 0;
    const std::u16string remembered = GetCurrentDir();
    if (DestPath.empty() || (ForceDirectories(DestPath) && SetCurrentDir(DestPath))) {
        const std::u16string name = ExtractFileName(source);
        if ((DirectoryExists(name) || CreateDir(name)) && SetCurrentDir(name)) {
            // DestPath is empty because the new folder is already current, so the contents land
            // inside it.
            result = ImportFiles(source + u"/*.*", {}, faAnyFile, bRecursive, OverwriteMode, EncryptFiles);
        }
    }
    // Stands outside the conditions, so it also undoes a switch to DestPath when the named folder
    // then cannot be created or entered.
    SetCurrentDir(remembered);
    return result;
}

// ---- export ----

void TArchiveFileSystem::ExportEntry(const std::u16string &Base, const std::u16string &SourceFolder,
                                     const std::u16string &Name, const std::u16string &Relative,
                                     TArcOverwriteMode OverwriteMode)
{
    // These names come from the archive, so they are checked before the disk is touched: a
    // component such as ".." would lead out of Base.
    if (!IsPlainRelativeFolder(Relative) || (!Name.empty() && !IsPlainElementName(Name))) {
        throw Exception("Error in TArchiveFileSystem.ExportFiles - file '" + Utf16ToUtf8(Relative + Name) +
                        "' lies outside the target folder.");
    }
    const std::u16string folder = ArchiveToDisk(Relative);
    if (!ForceDiskFolder(Base + folder)) {
        throw Exception("Error in TArchiveFileSystem.ExportFiles - cannot create folder '" +
                        Utf16ToUtf8(Base + folder) + "'.");
    }
    if (Name.empty()) {
        return;
    }
    const std::u16string diskPath = folder + Name;
    const std::u16string fullPath = Base + diskPath;
    const std::u16string archivePath = SourceFolder + Relative + Name;
    if (DiskPathExists(fullPath) && !MayOverwrite(OverwriteMode, diskPath, archivePath)) {
        return;
    }
    FCurrentFileName = diskPath;
    TArcFileStream stream(this, archivePath, 0, Password(), {}, {}, arcNone);
    stream.OnProgress = [this](void *sender, double percent) { DoOnFileProgress(sender, percent); };
    // A folder bearing the file's name also passes the existence test above, and permission to
    // overwrite does not extend to replacing a folder.
    if (DiskFolderExists(fullPath)) {
        throw Exception("Error in TArchiveFileSystem.ExportFiles - file '" + Utf16ToUtf8(fullPath) +
                        "' cannot be overwritten.");
    }
    // The copy is written beside a disk file it replaces, which stays as it was until the copy is whole.
    stream.SaveToFile(NativePathOf(fullPath));
    // Set after the copy is written, because writing gives the file a new modification time.
    SetDiskFileTime(fullPath, FileAge(archivePath));
    SetDiskAttributes(fullPath, FileGetAttr(archivePath));
}

int32_t TArchiveFileSystem::ExportFiles(const std::u16string &SourcePath, const std::u16string &DestPath, uint32_t Attr,
                                        bool bRecursive, TArcOverwriteMode OverwriteMode)
{
    const std::u16string base = ExportBase(DestPath);
    if (base.empty()) {
        return 0;
    }
    FCancel = false;
    FProgress = 0;
    DoOnProgress(0);
    std::u16string sourceFolder;
    std::u16string mask;
    SplitArchiveMask(SourcePath, sourceFolder, mask);
    // The separator is trimmed for the lookup only; the scan still needs it to append names. An
    // empty folder skips the test and means the current archive folder.
    if (!sourceFolder.empty() && !DirectoryExists(WithoutTrailingSeparator(sourceFolder))) {
        return 0;
    }
    ScanList list;
    ScanArchiveFolder(*this, sourceFolder, {}, mask, Attr, bRecursive, list);
    // The run starts with the scan: a cancel asked at 0% is not heeded.
    FCancel = false;
    FProgressMax = static_cast<long double>(list.Names.size());
    int32_t result = 0;
    try {
        for (size_t i = 0; i < list.Names.size() && !FCancel; ++i) {
            result = static_cast<int32_t>(i + 1);
            ExportEntry(base, sourceFolder, list.Names[i], list.Folders[i], OverwriteMode);
            FProgress = static_cast<long double>(i + 1);
            DoOnProgress(Percent(FProgress, FProgressMax));
        }
    } catch (...) {
        // Listeners get their final 100 before the error goes on to the caller. The import
        // differs: it swallows the exception and stops.
        DoOnProgress(100);
        throw;
    }
    DoOnProgress(100);
    return result;
}

int32_t TArchiveFileSystem::ExportFolder(const std::u16string &SourcePath, const std::u16string &DestPath,
                                         bool bRecursive, TArcOverwriteMode OverwriteMode)
{
    if (!DirectoryExists(SourcePath)) {
        return 0;
    }
    const std::u16string base = ExportBase(DestPath);
    if (base.empty()) {
        return 0;
    }
    const std::u16string name = LastArchiveName(SourcePath);
    std::u16string target = base;
    // "a\b\" exported to "/out" gets the target "/out/b", since the paths from the scan do not
    // include "b". The root has no name, so its contents go straight into the base.
    if (!name.empty() && name != u"\\" && name != u"/") {
        if (!IsPlainElementName(name)) {
            return 0;
        }
        target = base + name;
        if (!ForceDiskFolder(target)) {
            return 0;
        }
    }
    return ExportFiles(WithoutTrailingSeparator(SourcePath) + u"\\*.*", target, faAnyFile, bRecursive, OverwriteMode);
}

// ---- deletion ----

int32_t TArchiveFileSystem::DeleteFiles(const std::u16string &Path, uint32_t Attr, bool bRecursive)
{
    std::u16string folder;
    std::u16string mask;
    // Trimming makes "a\b\" mean the element "b" in "a\", not everything inside it. To delete the
    // contents, the path has to end in a mask.
    SplitArchiveMask(WithoutTrailingSeparator(Path), folder, mask);
    FCancel = false;
    return DeleteInFolder(*this, folder, mask, Attr, bRecursive);
}

int32_t TArchiveFileSystem::DeleteFolder(const std::u16string &Dir)
{
    if (!DirectoryExists(Dir)) {
        return 0;
    }
    // An empty folder is removed but still returns 0, because the result counts deleted files.
    if (IsFolderEmpty(Dir)) {
        RemoveDir(Dir);
        return 0;
    }
    const std::u16string remembered = GetCurrentDir();
    // The mask is spelled out because DeleteFiles would take a bare folder path as a name to match
    // in its parent. The folder itself is removed afterwards, once its contents are gone.
    const int32_t result = DeleteFiles(WithoutTrailingSeparator(Dir) + u"\\*.*", faAnyFile, true);
    RemoveDir(Dir);
    SetCurrentDir(remembered);
    return result;
}
