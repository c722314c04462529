// Readers and writers of one archive as separate processes: a reader that follows a file's pages keeps
// writers off until it is done (so it never gives bytes of a file that took those pages meanwhile), what
// holds an archive is named truthfully whoever holds it, and both tools name an archive they cannot read
// in one wording, the system's reason first.
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::HasFileIn;
using toolstest::Pattern;
using toolstest::ReadText;
using toolstest::RunningTool;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::ToolResult;
using toolstest::WriteText;

namespace {

const std::string kNobody[] = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

// A folder (reachable by other accounts) with big.bin and a.arc packed from it, with or without a password.
class ArchiveFolder
{
public:
    explicit ArchiveFolder(bool encrypted, size_t size = 3u << 20) : encrypted_(encrypted), big(Pattern(size, 21))
    {
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(dir / "src");
        WriteText(dir / "src/big.bin", big);
        WriteText(dir / "k.bin", Pattern(size, 22));
        const auto made = Arcpack({"create", "-q", archive, dir / "src"});
        EXPECT_EQ(made.status, 0) << made.err;
        fs::permissions(archive, fs::perms(0644));
    }
    std::vector<std::string> Args(std::vector<std::string> args, const std::string &program = ARCPACK_EXE) const
    {
        args.insert(args.begin(), program);
        if (encrypted_) {
            args.insert(args.end(), {"--password", "env:QV_PW"});
        }
        return args;
    }
    ToolIo Io() const
    {
        ToolIo io;
        io.env = {"QV_PW=pw"};
        return io;
    }
    ToolResult Arcpack(const std::vector<std::string> &args) const { return RunTool(Args(args), Io()); }

    testsupport::TempDir dir{"quorvel-arc-readers"};
    std::string archive = dir / "a.arc";

private:
    bool encrypted_;

public:
    std::string big;
};

// The read end of a pipe a tool writes its standard output into, drained only when the test says so: the
// tool stops at a full pipe, in the middle of its file.
class HeldPipe
{
public:
    explicit HeldPipe(const std::string &path) : path_(path)
    {
        EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~HeldPipe() { ::close(fd_); }
    HeldPipe(const HeldPipe &) = delete;
    HeldPipe &operator=(const HeldPipe &) = delete;
    // Whether the writer has written something (and so has its archive open).
    bool HasData() const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }
    // Everything up to the writer's end.
    std::string Drain() const
    {
        ::fcntl(fd_, F_SETFL, 0);
        std::string out;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                ADD_FAILURE() << "reading the pipe failed";
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// An add from standard input (a named pipe the test holds open) at work on the folder's archive: it holds
// the archive until Finish closes its input.
class WriterAtWork
{
public:
    explicit WriterAtWork(const ArchiveFolder &folder)
    {
        EXPECT_EQ(::mkfifo((folder.dir / "in").c_str(), 0600), 0);
        feed_ = ::open((folder.dir / "in").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(feed_, 0);
        ToolIo io = folder.Io();
        io.stdinFile = folder.dir / "in";
        io.stdoutFile = folder.dir / "writer.out";
        fs::create_directories(folder.dir / "tmp");
        io.env.push_back("TMPDIR=" + folder.dir / "tmp");
        tool_ = std::make_unique<RunningTool>(folder.Args({"add", "-q", folder.archive, "-", "fed.bin"}), io);
        // It keeps standard input in the temporary folder only once it holds the archive.
        const std::string tmp = folder.dir / "tmp";
        EXPECT_TRUE(testsupport::WaitUntil([&] { return tool_->Ended() || HasFileIn(tool_->Pid(), tmp); }));
    }
    ~WriterAtWork()
    {
        if (feed_ >= 0) {
            ::close(feed_);
        }
    }
    WriterAtWork(const WriterAtWork &) = delete;
    WriterAtWork &operator=(const WriterAtWork &) = delete;
    // Whether it is still at work (it ended, with its error shown, otherwise).
    bool Holds()
    {
        if (!tool_->Ended()) {
            return true;
        }
        ADD_FAILURE() << "the writer ended: " << tool_->Wait().err;
        return false;
    }
    ToolResult Finish()
    {
        ::close(feed_);
        feed_ = -1;
        return tool_->Wait();
    }

private:
    int feed_ = -1;
    std::unique_ptr<RunningTool> tool_;
};

void ExpectInUse(const ToolResult &r)
{
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("archive in use by another process"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("another writer"), std::string::npos) << r.err;
}

// A reader stopped mid-file at its output while a delete of its file and an add of one of the same size
// come: both are refused and change nothing, the reader ends 0 with its file's own bytes, and once it is
// done the same changes go through.
TEST(ArcpackReaders, AReaderMidFileKeepsWritersOffUntilItIsDone)
{
    struct Case {
        const char *name;
        bool encrypted;
        bool arccat; // arccat ARCHIVE big.bin, or arcpack extract ARCHIVE big.bin -
    };
    const Case kCases[] = {
        {"arccat_plain", false, true},
        {"arccat_encrypted", true, true},
        {"extract_to_stdout_plain", false, false},
        {"extract_to_stdout_encrypted", true, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ArchiveFolder folder(c.encrypted);
        HeldPipe pipe(folder.dir / "out");
        ToolIo io = folder.Io();
        io.stdoutFile = folder.dir / "out";
        const auto args = c.arccat ? folder.Args({folder.archive, "big.bin"}, ARCCAT_EXE)
                                   : folder.Args({"extract", "-q", folder.archive, "big.bin", "-"});
        RunningTool reader(args, io);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return pipe.HasData() || reader.Ended(); }));
        ASSERT_FALSE(reader.Ended()) << reader.Wait().err;
        const std::string before = ReadText(folder.archive);

        ExpectInUse(folder.Arcpack({"delete", folder.archive, "big.bin"}));
        ExpectInUse(folder.Arcpack({"add", folder.archive, folder.dir / "k.bin", "k.bin"}));
        EXPECT_TRUE(ReadText(folder.archive) == before) << "the archive changed under its reader";

        const std::string out = pipe.Drain();
        const ToolResult read = reader.Wait();
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_TRUE(out == folder.big) << "the reader gave " << out.size() << " bytes that are not its file's";

        EXPECT_EQ(folder.Arcpack({"delete", folder.archive, "big.bin"}).status, 0);
        EXPECT_EQ(folder.Arcpack({"add", folder.archive, folder.dir / "k.bin", "k.bin"}).status, 0);
        const ToolResult k = RunTool(folder.Args({folder.archive, "k.bin"}, ARCCAT_EXE), folder.Io());
        EXPECT_TRUE(k.status == 0 && k.out == ReadText(folder.dir / "k.bin")) << k.err;
    }
}

// A writer at work keeps readers off in turn: they are refused at once, named truthfully, and read once
// it is done.
TEST(ArcpackReaders, AWriterAtWorkKeepsReadersOff)
{
    ArchiveFolder folder(true, 100000);
    WriterAtWork writer(folder);
    ASSERT_TRUE(writer.Holds());
    for (const auto &args :
         {folder.Args({folder.archive, "big.bin"}, ARCCAT_EXE), folder.Args({"list", folder.archive}),
          folder.Args({"extract", folder.archive, "big.bin", "-"})}) {
        SCOPED_TRACE(args[1]);
        const ToolResult r = RunTool(args, folder.Io());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("cannot read " + folder.archive + ": archive in use by another process"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(writer.Finish().status, 0);
    const ToolResult r = RunTool(folder.Args({folder.archive, "big.bin"}, ARCCAT_EXE), folder.Io());
    EXPECT_TRUE(r.status == 0 && r.out == folder.big) << r.err;
}

// An append copies the archive's pages as they are on the disk: beside a writer at work it is refused
// at once (it would copy a state the archive never had), and once the writer is done it goes through.
TEST(ArcpackReaders, AnAppendReadsItsArchiveUnderTheReadersLock)
{
    ArchiveFolder folder(true, 100000);
    WriteText(folder.dir / "stub", Pattern(3000, 23));
    WriterAtWork writer(folder);
    ASSERT_TRUE(writer.Holds());
    const auto append = folder.Args({"append", "-q", folder.archive, folder.dir / "stub", folder.dir / "app"});
    const ToolResult r = RunTool(append, folder.Io());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot read " + folder.archive + ": archive in use by another process"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(folder.dir / "app"));
    EXPECT_EQ(writer.Finish().status, 0);
    const ToolResult again = RunTool(append, folder.Io());
    EXPECT_EQ(again.status, 0) << again.err;
    const ToolResult read = RunTool(folder.Args({folder.dir / "app", "big.bin"}, ARCCAT_EXE), folder.Io());
    EXPECT_TRUE(read.status == 0 && read.out == folder.big) << read.err;
}

// A named pipe (or a socket, a device) given as the archive is refused at once by every command, with
// what it is; nothing waits for a writer at its other end.
TEST(ArcpackReaders, ANamedPipeGivenAsTheArchiveIsRefusedAtOnce)
{
    ArchiveFolder folder(false, 1000);
    const std::string pipe = folder.dir / "pipe.arc";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    WriteText(folder.dir / "stub", Pattern(100, 24));
    const std::vector<std::vector<std::string>> kCommands = {
        {ARCPACK_EXE, "list", pipe},
        {ARCPACK_EXE, "extract", pipe, "big.bin", "-"},
        {ARCPACK_EXE, "add", pipe, folder.dir / "k.bin", "k.bin"},
        {ARCPACK_EXE, "delete", pipe, "big.bin"},
        {ARCPACK_EXE, "append", pipe, folder.dir / "stub", folder.dir / "app"},
        {ARCCAT_EXE, pipe, "big.bin"},
    };
    for (const auto &argv : kCommands) {
        SCOPED_TRACE(argv[1]);
        const ToolResult r = RunTool(argv);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(pipe + " is a named pipe, not an archive"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(folder.dir / "app"));
}

// Another account that can only read the archive holds it (as a reader at work, or with a lock on the
// file): every add and delete is refused, says that another process holds the archive (not a writer),
// and changes nothing; once it lets go they go through.
TEST(ArcpackReaders, AnotherAccountThatReadsTheArchiveIsNamedTruthfully)
{
    struct Case {
        const char *name;
        std::vector<std::string> holder; // after the setpriv prefix; "@" stands for the archive
        bool pipe;                       // ready once its output pipe has data, else once it wrote "held"
    };
    const Case kCases[] = {
        {"a_reader_mid_file", {ARCCAT_EXE, "@", "big.bin"}, true},
        {"a_lock_on_the_file", {"/usr/bin/flock", "--exclusive", "@", "/bin/sh", "-c", "echo held; exec cat"}, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ArchiveFolder folder(false, 1u << 20);
        std::vector<std::string> argv(std::begin(kNobody), std::end(kNobody));
        for (const auto &arg : c.holder) {
            argv.push_back(arg == "@" ? folder.archive : arg);
        }
        ASSERT_EQ(::mkfifo((folder.dir / "in").c_str(), 0666), 0);
        const int feed = ::open((folder.dir / "in").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed, 0);
        ToolIo io;
        io.stdinFile = folder.dir / "in";
        std::unique_ptr<HeldPipe> pipe;
        if (c.pipe) {
            pipe = std::make_unique<HeldPipe>(folder.dir / "out");
            io.stdoutFile = folder.dir / "out";
        } else {
            io.stdoutFile = folder.dir / "held";
        }
        RunningTool holder(argv, io);
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return holder.Ended() || (pipe ? pipe->HasData() : ReadText(folder.dir / "held") == "held\n"); }));
        ASSERT_FALSE(holder.Ended()) << holder.Wait().err;
        const std::string before = ReadText(folder.archive);
        ExpectInUse(folder.Arcpack({"add", folder.archive, folder.dir / "k.bin", "k.bin"}));
        ExpectInUse(folder.Arcpack({"delete", folder.archive, "big.bin"}));
        EXPECT_TRUE(ReadText(folder.archive) == before) << "the archive changed";
        ::close(feed);
        if (pipe) {
            EXPECT_TRUE(pipe->Drain() == folder.big);
        }
        EXPECT_EQ(holder.Wait().status, 0);
        EXPECT_EQ(folder.Arcpack({"delete", folder.archive, "big.bin"}).status, 0);
    }
}

// An archive a tool cannot read is named the same way by arcpack and arccat, the system's reason first:
// a file without read permission (for an account that is not root), a part of its chain likewise, a
// folder, and only a file that opens and holds no archive is "not an archive". Every command that reads
// an archive says so in the same words: list, extract, append and arccat.
TEST(ArcpackReaders, EveryToolNamesAnUnreadableArchiveAlike)
{
    ArchiveFolder folder(false, 1000);
    fs::copy_file(folder.archive, folder.dir / "closed.arc");
    fs::permissions(folder.dir / "closed.arc", fs::perms(0600));
    fs::create_directories(folder.dir / "folder.arc");
    WriteText(folder.dir / "text.arc", "not an archive at all\n");
    WriteText(folder.dir / "stub", Pattern(3000, 23));
    fs::permissions(folder.dir / "stub", fs::perms(0644));
    {
        TArchiveFileSystem parts(Utf8ToUtf16(folder.dir / "parts.arc"), kArcModeCreate, false, {}, {}, {}, arcNone,
                                 4096, 8, 16384);
        const std::string bytes = Pattern(40000, 24);
        const int32_t h = parts.FileOpen(u"\\big.bin", kArcModeCreate);
        ASSERT_GE(h, 0);
        ASSERT_EQ(parts.FileWrite(h, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        ASSERT_TRUE(parts.FileClose(h));
    }
    ASSERT_TRUE(fs::exists(folder.dir / "parts.arc1"));
    fs::permissions(folder.dir / "parts.arc", fs::perms(0644));
    fs::permissions(folder.dir / "parts.arc1", fs::perms(0600));
    struct Case {
        const char *name;
        std::string archive;
        bool asNobody;
        std::string message; // after "<tool>: "
    };
    const Case kCases[] = {
        {"no_read_permission", folder.dir / "closed.arc", true,
         "cannot open " + folder.dir / "closed.arc" + ": Permission denied"},
        {"no_read_permission_on_a_part", folder.dir / "parts.arc", true,
         "cannot open " + folder.dir / "parts.arc" + ": its part parts.arc1: Permission denied"},
        {"missing", folder.dir / "none.arc", false,
         "cannot open " + folder.dir / "none.arc" + ": No such file or directory"},
        {"a_folder", folder.dir / "folder.arc", false, folder.dir / "folder.arc" + " is a folder, not an archive"},
        {"not_an_archive", folder.dir / "text.arc", false,
         folder.dir / "text.arc" + " is not an archive (or its header is damaged)"},
    };
    for (const auto &c : kCases) {
        const std::vector<std::string> commands[] = {
            {ARCCAT_EXE, c.archive, "big.bin"},
            {ARCPACK_EXE, "extract", c.archive, "big.bin", "-"},
            {ARCPACK_EXE, "list", c.archive},
            {ARCPACK_EXE, "append", c.archive, folder.dir / "stub", folder.dir / "app"},
        };
        for (const auto &command : commands) {
            const bool arccat = command[0] == ARCCAT_EXE;
            SCOPED_TRACE(std::string(c.name) + " " + (arccat ? "arccat" : "arcpack " + command[1]));
            std::vector<std::string> argv;
            if (c.asNobody) {
                argv.assign(std::begin(kNobody), std::end(kNobody));
            }
            argv.insert(argv.end(), command.begin(), command.end());
            const ToolResult r = RunTool(argv);
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.err, std::string(arccat ? "arccat: " : "arcpack: ") + c.message + "\n");
            EXPECT_FALSE(fs::exists(folder.dir / "app"));
        }
    }
}

} // namespace
