/*
 * Reads an archive back in full and checks its pages, so that its state after an operation can be
 * compared and printed. OpenWithAny supplies the archive object that ReadState and CheckPages take
 * by reference and leave open, while SideLeftovers needs only the directory around the file. Bad
 * passwords, unreadable files and broken page maps are caught where they arise and become a null
 * pointer, an entry with password -1 or a line of text, so one damaged item does not end the
 * check.
 */
#include "tests/archive/arc_fault_check.h"

#include "archive/filesystem/pending_names.h"
#include "archive/host/host_codepage.h"
#include "archive/host/side_files.h"
#include "archive/streams/arc_file_stream.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace arcfault {

std::unique_ptr<TArchiveFileSystem> OpenWithAny(const std::u16string &FileName,
                                                const std::vector<std::u16string> &Passwords, uint16_t Mode, int &Used,
                                                std::string &Why)
{
    Used = -1;
    Why.clear();
    for (size_t i = 0; i < Passwords.size(); ++i) {
        try {
            auto arc = std::make_unique<TArchiveFileSystem>(FileName, Mode, false, Passwords[i], u"", u"", arcNone,
                                                            4096, 8, -1);
            // Why still holds the messages of passwords refused before this one, so failure is
            // told by the null result and not by a filled Why.
            Used = static_cast<int>(i);
            return arc;
        } catch (const std::exception &e) {
            Why += std::string(Why.empty() ? "" : "; ") + e.what();
        }
    }
    return nullptr;
}

namespace {

bool ReadOne(TArchiveFileSystem &arc, const std::u16string &name, const std::u16string &password,
             std::vector<char> &bytes)
{
    try {
        TArcFileStream stream(&arc, name, 0, password, {}, {}, arcNone);
        TMemoryStream out;
        stream.SaveToStream(out);
        // Assigned only after the whole stream has been read, so a read that throws halfway leaves
        // the caller's vector as it was.
        bytes.assign(out.Data().begin(), out.Data().end());
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

ArchiveState ReadState(TArchiveFileSystem &Arc, const std::vector<std::u16string> &FilePasswords)
{
    // archivePassword stays -1 here, since this function is not told how the archive was opened;
    // the caller has to copy it from the Used of OpenWithAny.
    ArchiveState state;
    std::vector<std::u16string> walk{u"\\"};
    // A damaged tree could list itself without end; no scene holds more than a few dozen names.
    while (!walk.empty() && state.files.size() + state.folders.size() < 1000) {
        // Taking from the back walks depth first. The limit is tested only between folders, so a
        // folder once begun is listed through even if it passes 1000 names.
        const std::u16string folder = walk.back();
        walk.pop_back();
        // The root already ends in a backslash: "\" stays as it is, while "\d" becomes "\d\".
        const std::u16string prefix = folder == u"\\" ? folder : folder + u"\\";
        TSearchRec rec;
        for (int32_t r = Arc.FindFirst(prefix + u"*.*", faAnyFile, rec); r == 0; r = Arc.FindNext(rec)) {
            const std::u16string path = prefix + rec.Name;
            if ((rec.Attr & faDirectory) != 0) {
                state.folders.insert(path);
                walk.push_back(path);
                continue;
            }
            if (IsPendingStoredName(rec.Name)) {
                state.leftovers.insert(path);
                continue;
            }
            // Indexing creates the entry before any password is tried, so an unreadable file still
            // appears, with no bytes and password -1.
            StoredFile &file = state.files[path];
            for (size_t i = 0; i < FilePasswords.size() && file.password < 0; ++i) {
                if (Arc.IsPasswordValid(path, FilePasswords[i]) && ReadOne(Arc, path, FilePasswords[i], file.bytes)) {
                    file.password = static_cast<int>(i);
                }
            }
        }
        Arc.FindClose(rec);
    }
    return state;
}

std::string CheckPages(TArchiveFileSystem &Arc, int64_t &Leaked)
{
    TPageFileManager &pfm = *Arc.PFMHandle();
    TFreeSpaceManager &fsm = *Arc.FSMHandle();
    const int32_t total = pfm.Header().TOTALPageCount;
    // At least one element, and never a negative count turned into a huge size_t when the header
    // is damaged.
    std::vector<int> refs(static_cast<size_t>(std::max(total, 1)), 0);
    std::string wrong;
    const auto refer = [&](int32_t page, const std::string &what) {
        // Returns before refs is indexed. With a total of 10, pages 1 to 9 pass while 0 and 10 are
        // reported.
        if (page < 1 || page >= total) {
            wrong += what + " names page " + std::to_string(page) + " outside the archive; ";
            return;
        }
        // Testing for exactly 2 reports a shared page once, at its second reference; further
        // references add no message.
        if (++refs[static_cast<size_t>(page)] == 2) {
            wrong += what + " names page " + std::to_string(page) + ", which something else holds; ";
        }
        if (fsm.IsPageFree(page)) {
            wrong += what + " names page " + std::to_string(page) + ", which the free-space map calls free; ";
        }
    };
    for (int32_t i = 0; i < fsm.PFSPages().ItemCount; ++i) {
        refer(fsm.PFSPages()[i], "PFS");
    }
    for (int32_t i = 0; i < fsm.GAMPages().ItemCount; ++i) {
        refer(fsm.GAMPages()[i], "GAM");
        // The SGAM page is taken to follow its GAM page directly, so a GAM page 2 also claims page
        // 3.
        refer(fsm.GAMPages()[i] + 1, "SGAM");
    }
    for (int32_t i = 0; i < Arc.DMHandle()->Pages().ItemCount; ++i) {
        refer(Arc.DMHandle()->Pages()[i], "directory");
    }
    const TDIRArray &table = Arc.DMHandle()->Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement e = table.ReadItem(i);
        if (e.IsDeleted != 0 || e.IsFolder != 0 || e.FirstMapPageNo == -1) {
            continue;
        }
        const std::string name = "file " + StoredName(e);
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        try {
            Arc.UFMHandle()->GetMaps(e, mapPages, dataPages);
        } catch (const std::exception &error) {
            // The check goes on with the next file. The pages of this one stay unreferenced, so
            // those marked in use are counted in Leaked as well.
            wrong += name + ": " + error.what() + "; ";
            continue;
        }
        const std::vector<int32_t> maps(mapPages->Data(), mapPages->Data() + mapPages->ItemCount);
        const std::vector<int32_t> data(dataPages->Data(), dataPages->Data() + dataPages->ItemCount);
        for (const int32_t page : maps) {
            refer(page, name + " (map)");
        }
        for (const int32_t page : data) {
            refer(page, name);
        }
    }
    Leaked = 0;
    // Starts at 1 because refer never counts page 0, which would otherwise show as leaked whenever
    // it is in use.
    for (int32_t page = 1; page < total; ++page) {
        if (!fsm.IsPageFree(page) && refs[static_cast<size_t>(page)] == 0) {
            ++Leaked;
        }
    }
    return wrong;
}

std::vector<std::string> SideLeftovers(const std::string &FileName)
{
    const std::filesystem::path path(FileName);
    const std::string base = path.filename().string();
    std::vector<std::string> chain;
    for (const auto &part : ChainPartNames(Utf8ToUtf16(FileName))) {
        chain.push_back(std::filesystem::path(Utf16ToUtf8(part)).filename().string());
    }
    std::vector<std::string> found;
    std::error_code ec;
    // FileName needs a directory part: with a bare name parent_path is empty, the iterator fails
    // to open and the result is an empty list.
    for (const auto &entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        const bool beside = IsSideFileOf(Utf8ToUtf16(FileName), Utf8ToUtf16(entry.path().string()));
        // For "a.arc" this matches "a.arc1" as well as "a.arc.x"; the test against chain then
        // drops the names that are real parts.
        const bool part = name.size() > base.size() && name.compare(0, base.size(), base) == 0;
        if ((beside || part) && std::find(chain.begin(), chain.end(), name) == chain.end()) {
            found.push_back(name);
        }
    }
    return found;
}

// Gives sizes and not contents, so two states that differ only in file bytes print alike. A sample
// is "password #0: [\d] \keep.txt(3000 bytes, pw #0)".
std::string Describe(const ArchiveState &State)
{
    std::string text = "password #" + std::to_string(State.archivePassword) + ":";
    for (const auto &folder : State.folders) {
        text += " [" + Utf16ToUtf8(folder) + "]";
    }
    for (const auto &[name, file] : State.files) {
        text += " " + Utf16ToUtf8(name) + "(" + std::to_string(file.bytes.size()) + " bytes, pw #" +
            std::to_string(file.password) + ")";
    }
    for (const auto &name : State.leftovers) {
        text += " pending " + Utf16ToUtf8(name);
    }
    return text;
}

} // namespace arcfault
