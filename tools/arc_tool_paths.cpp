#include "tools/arc_tool_paths.h"

#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Control characters (a line feed, a tab) would break a listing's lines and columns.
bool IsControl(unsigned byte) { return byte < 0x20 || byte == 0x7F; }

// The path with each \xHH of a byte that a listing writes that way (a control character, a byte from 0x80
// up) read back.
std::string UnescapeBytes(const std::string &path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 3 < path.size() && path[i + 1] == 'x') {
            const int high = HexDigit(path[i + 2]);
            const int low = HexDigit(path[i + 3]);
            if (high >= 0 && low >= 0 && (high >= 8 || IsControl(static_cast<unsigned>(high * 16 + low)))) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

bool Holds(TArchiveFileSystem &arc, const std::u16string &path)
{
    return arc.FileExists(path) || arc.DirectoryExists(path);
}

} // namespace

std::u16string ToolArchivePath(const std::string &path)
{
    std::u16string wide = Utf8ToUtf16Lossless(path);
    for (auto &c : wide) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    if (wide.empty() || wide.front() != u'\\') {
        wide.insert(wide.begin(), u'\\');
    }
    return wide;
}

std::string ListedPath(const std::u16string &path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        // A kept byte stands alone; the same value after a high surrogate is half of a character.
        const bool kept = i < path.size() && path[i] >= 0xDC80 && path[i] <= 0xDCFF &&
            (i == 0 || path[i - 1] < 0xD800 || path[i - 1] > 0xDBFF);
        const bool control = i < path.size() && IsControl(path[i]);
        if (i < path.size() && !kept && !control) {
            continue;
        }
        out += Utf16ToUtf8(std::u16string_view(path).substr(from, i - from));
        if (i < path.size()) {
            const unsigned byte = control ? path[i] : path[i] - 0xDC00u;
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
        from = i + 1;
    }
    return out;
}

std::u16string FindStoredPath(TArchiveFileSystem &arc, const std::string &path)
{
    const std::u16string typed = ToolArchivePath(path);
    if (Holds(arc, typed)) {
        return typed;
    }
    const std::string bytes = UnescapeBytes(path);
    if (bytes != path) {
        const std::u16string unescaped = ToolArchivePath(bytes);
        if (Holds(arc, unescaped)) {
            return unescaped;
        }
    }
    return typed;
}
