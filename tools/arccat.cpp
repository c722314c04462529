// arccat: prints one stored file of an archive (also one appended behind an executable) to stdout.
//
//   arccat ARCHIVE ARCHIVE-PATH [--password SRC] [--file-password SRC]
// SRC is env:NAME, file:PATH or stdin; secrets are never taken from the command line.

#include "archive/arc_file_stream.h"
#include "archive/archive_file_system.h"
#include "archive/host_codepage.h"
#include "tools/arc_tool_secret.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

// Writes what it is given to a file descriptor; positions are only counted.
class DescriptorStream : public TStream
{
public:
    explicit DescriptorStream(int fd) : FFd(fd) {}
    int64_t Read(void *, int64_t) override { return 0; }
    int64_t Write(const void *Buffer, int64_t Count) override
    {
        const auto *bytes = static_cast<const char *>(Buffer);
        int64_t done = 0;
        while (done < Count) {
            const ssize_t n = ::write(FFd, bytes + done, static_cast<size_t>(Count - done));
            if (n <= 0) {
                break;
            }
            done += n;
        }
        FPosition += done;
        FSize = std::max(FSize, FPosition);
        return done;
    }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override
    {
        FPosition = Origin == soBeginning ? Offset : Origin == soCurrent ? FPosition + Offset : FSize + Offset;
        return FPosition;
    }
    void SetSize(int64_t) override {}

private:
    int FFd;
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

} // namespace

int main(int argc, char **argv)
{
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const std::string passwordSource = TakeOption(args, "--password");
        const std::string filePasswordSource = TakeOption(args, "--file-password");
        if (args.size() != 2) {
            std::cerr << "usage: arccat ARCHIVE ARCHIVE-PATH [--password SRC] [--file-password SRC]\n"
                         "SRC: env:NAME, file:PATH or stdin\n";
            return 2;
        }
        const std::u16string password =
            passwordSource.empty() ? std::u16string{} : AnsiToWide(ReadSecret(passwordSource));
        const std::u16string filePassword =
            filePasswordSource.empty() ? std::u16string{} : AnsiToWide(ReadSecret(filePasswordSource));
        // Read from disk page run by page run: memory stays small whatever the size of the archive.
        TArchiveFileSystem arc(AnsiToWide(args[0]), 0, false, password, {}, {}, arcNone, 4096, 8, -1);
        const std::u16string path = ToolArchivePath(args[1]);
        DescriptorStream out(STDOUT_FILENO);
        if (filePassword.empty()) {
            arc.ExportToStream(path, out);
        } else {
            TArcFileStream stream(&arc, path, 0, filePassword, {}, {}, arcNone);
            stream.SaveToStream(out);
        }
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "arccat: " << e.what() << "\n";
        return 1;
    }
}
