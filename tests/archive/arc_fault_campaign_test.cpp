// Every writing operation of the archive engine under faults: the process killed at a chosen change
// to a file, the disk full at a chosen growth (a device that refuses space past a budget, and a real
// tmpfs filled up to a chosen room). After each trial the archive opens under its own name with its
// password and holds exactly what it held before or what the operation was to make of it; opened for
// writing it clears what the trial left, accounts for every page, and takes one more file.
//
// Run with QUORVEL_EXHAUSTIVE=1 (the entry labelled exhaustive) for every point of every operation (the
// figures); without it each operation is tried at six points spread over its changes.
// QUORVEL_ARC_FAULT_SCENE=<name> runs one operation alone; QUORVEL_ARC_FAULT_KEEP=<folder> keeps what
// each lost trial left, for a closer look.
#include "archive/archive_file_system.h"
#include "archive/filesystem/unnamed_page_sweep.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"
#include "tests/archive/arc_fault_check.h"
#include "tests/archive/arc_fault_scenes.h"
#include "tests/archive/archive_test_util.h"
#include "tests/support/exhaustive.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

using namespace arcfault;

namespace {

namespace fs = std::filesystem;

// ---- the hook, as the child process sets it ----

enum class FaultMode { Count, Kill, Budget, Fail };

struct ChangeRecord {
    HostChange kind;
    int64_t added;   // space the change takes
    int64_t written; // bytes it writes or grows by

    bool operator==(const ChangeRecord &) const = default;
};

// Set in the child process before the operation; read only by the hook on the child's one thread.
struct HookState {
    FaultMode mode = FaultMode::Count;
    int64_t seen = 0;
    int64_t killAt = 0; // the change that kills (Kill) or fails with error (Fail)
    int error = EIO;
    int64_t budget = 0;
    int64_t used = 0;
    bool everyByte = false; // a volume that writes every change anew: overwrites need room too
    int logFd = -1;
};
HookState s_hook;

int Hook(HostChange kind, int64_t added, int64_t written)
{
    ++s_hook.seen;
    switch (s_hook.mode) {
    case FaultMode::Count: {
        const ChangeRecord record{kind, added, written};
        (void)!::write(s_hook.logFd, &record, sizeof record);
        return 0;
    }
    case FaultMode::Kill:
        if (s_hook.seen == s_hook.killAt) {
            ::raise(SIGKILL);
        }
        return 0;
    case FaultMode::Fail:
        return s_hook.seen == s_hook.killAt ? s_hook.error : 0;
    case FaultMode::Budget: {
        const int64_t need = s_hook.everyByte ? written : added;
        if (need > 0) {
            if (s_hook.used + need > s_hook.budget) {
                return ENOSPC;
            }
            s_hook.used += need;
        }
        return 0;
    }
    }
    return 0;
}

// How a child ended that raised: with the change made but the room of what it replaced (or removed) not
// given back (EChangedWithDamage), or with anything else.
constexpr int kDoneWithDamage = 2;
constexpr int kRaised = 1;

// Runs body in a child process and waits for it: 0 when it ran to its end, kRaised when it raised,
// kDoneWithDamage when it raised that its change is done with damage, 128 + the signal that ended it, -1
// when it could not be started or did not end in time.
int InChild(const std::function<void()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int code = 0;
        try {
            body();
        } catch (const EChangedWithDamage &) {
            code = kDoneWithDamage;
        } catch (...) {
            code = kRaised;
        }
        SetHostChangeHook(nullptr);
        ::_exit(code);
    }
    int status = 0;
    const bool ended = testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                              testsupport::kPatience, std::chrono::milliseconds(1));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// ---- what each scene starts from and may end in ----

struct Prepared {
    std::unique_ptr<testsupport::TempDir> templateDir;
    ArchiveState before;
    ArchiveState after;
    std::vector<ChangeRecord> changes; // every change the operation makes, in order
    // The moment every run of the operation takes for now: what it writes may depend on the time (an
    // access time is written only when it moved on by the clock's two seconds), and the trials are
    // judged against the changes counted once.
    int64_t clock = 0;
};

// The scene's operation on the archive in dir, at the scene's moment. In the child that runs it.
void Operate(const Scene &scene, const Prepared &p, const std::string &dir)
{
    FixHostClock(p.clock);
    scene.operate(dir);
}

// The changes the operation makes on the archive in dir, in a child of their own, in order; code is how
// the child ended (InChild).
std::vector<ChangeRecord> CountChanges(const Scene &scene, const Prepared &p, const std::string &dir, int &code)
{
    std::vector<ChangeRecord> changes;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        throw std::runtime_error("no pipe");
    }
    code = InChild([&] {
        ::close(pipeFds[0]);
        s_hook = HookState{};
        s_hook.logFd = pipeFds[1];
        SetHostChangeHook(Hook);
        Operate(scene, p, dir);
    });
    ::close(pipeFds[1]);
    ChangeRecord record{};
    while (::read(pipeFds[0], &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
        changes.push_back(record);
    }
    ::close(pipeFds[0]);
    return changes;
}

ArchiveState StateOf(const Scene &scene, const std::string &dir)
{
    int used = -1;
    std::string why;
    auto arc = OpenWithAny(Utf8ToUtf16(dir + "/" + scene.target), scene.archivePasswords, 0, used, why);
    if (!arc) {
        throw std::runtime_error(scene.target + " does not open: " + why);
    }
    ArchiveState state = ReadState(*arc, FilePasswords());
    state.archivePassword = used;
    return state;
}

void CopyFolder(const std::string &from, const std::string &to)
{
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

const Prepared &PreparedScene(const Scene &scene)
{
    static std::map<std::string, Prepared> cache;
    auto found = cache.find(scene.name);
    if (found != cache.end()) {
        return found->second;
    }
    Prepared p;
    p.templateDir = std::make_unique<testsupport::TempDir>("quorvel-arcfault");
    const std::string base = p.templateDir->path() + "/template";
    fs::create_directories(base);
    scene.prepare(base);
    p.before = StateOf(scene, base);
    const std::string work = p.templateDir->path() + "/work";
    CopyFolder(base, work);
    // A minute after the archive was made: its times are all in the past.
    p.clock = static_cast<int64_t>(::time(nullptr)) + 60;
    // The changes are counted in a child of their own: the count is the same in every trial's child.
    int code = -1;
    p.changes = CountChanges(scene, p, work, code);
    if (code != 0) {
        throw std::runtime_error(std::string(scene.name) + " fails without faults (" + std::to_string(code) + ")");
    }
    p.after = StateOf(scene, work);
    return cache.emplace(scene.name, std::move(p)).first->second;
}

// ---- judging one trial ----

struct Verdict {
    char kind = 'L'; // 'O' old, 'N' new, 'L' lost
    std::string why;
    int64_t leaked = 0;
    bool unnamed = false; // before the next writer, pages were in use that nothing names
};

Verdict Judge(const Scene &scene, const Prepared &p, const std::string &dir)
{
    const std::string native = dir + "/" + scene.target;
    const std::u16string name = Utf8ToUtf16(native);
    int used = -1;
    std::string why;
    ArchiveState state;
    bool unnamed = false;
    {
        auto arc = OpenWithAny(name, scene.archivePasswords, 0, used, why);
        if (!arc) {
            return {'L', "does not open: " + why};
        }
        state = ReadState(*arc, FilePasswords());
        state.archivePassword = used;
        unnamed = MayHoldUnnamedPages(*arc);
    }
    const char kind = state == p.before ? 'O' : (state == p.after ? 'N' : 'L');
    if (kind == 'L') {
        return {'L', "holds " + Describe(state)};
    }
    Verdict verdict{kind, {}, 0, unnamed};
    {
        // Opened for writing, it clears what the trial left behind.
        auto arc = OpenWithAny(name, {scene.archivePasswords[static_cast<size_t>(used)]}, 2, used, why);
        if (!arc) {
            return {'L', "does not open for writing: " + why};
        }
        used = state.archivePassword;
        ArchiveState again = ReadState(*arc, FilePasswords());
        again.archivePassword = used;
        if (!again.leftovers.empty() || !(again == state)) {
            return {'L', "opened for writing, holds " + Describe(again)};
        }
        for (const auto &left : SideLeftovers(native)) {
            return {'L', "left beside the archive: " + left};
        }
        const std::string pages = CheckPages(*arc, verdict.leaked);
        if (!pages.empty()) {
            return {'L', pages};
        }
        StoreBytes(*arc, u"\\probe.bin", Pattern(3500, 99));
    }
    ArchiveState expected = state;
    expected.files[u"\\probe.bin"] = {Pattern(3500, 99), 0};
    ArchiveState probed;
    try {
        probed = StateOf(scene, dir);
    } catch (const std::exception &e) {
        return {'L', std::string("after one more file: ") + e.what()};
    }
    if (!(probed == expected)) {
        return {'L', "after one more file, holds " + Describe(probed)};
    }
    return verdict;
}

// Judge, keeping a copy of what a lost trial left (before it was judged) in QUORVEL_ARC_FAULT_KEEP when set.
Verdict JudgeKeeping(const Scene &scene, const Prepared &p, const std::string &dir, const std::string &point)
{
    const char *keep = std::getenv("QUORVEL_ARC_FAULT_KEEP");
    const std::string copy =
        keep != nullptr && *keep != '\0' ? std::string(keep) + "/" + scene.name + "-" + point : std::string();
    if (!copy.empty()) {
        CopyFolder(dir, copy);
    }
    const Verdict verdict = Judge(scene, p, dir);
    if (!copy.empty() && verdict.kind != 'L') {
        fs::remove_all(copy);
    }
    return verdict;
}

// ---- tallies ----

struct Tally {
    int trials = 0;
    int old = 0;
    int fresh = 0;
    int lost = 0;
    int64_t leaked = 0;
    std::vector<std::string> failures;

    void Add(const Verdict &v, const std::string &point)
    {
        ++trials;
        leaked += v.leaked;
        if (v.kind == 'O') {
            ++old;
        } else if (v.kind == 'N') {
            ++fresh;
        } else {
            ++lost;
            if (failures.size() < 5) {
                failures.push_back(point + ": " + v.why);
            }
        }
    }
};

// QUORVEL_ARC_FAULT_SCENE=name runs one operation alone.
std::vector<Scene> ChosenScenes()
{
    const char *only = std::getenv("QUORVEL_ARC_FAULT_SCENE");
    std::vector<Scene> chosen;
    for (const Scene &scene : Scenes()) {
        if (only == nullptr || *only == '\0' || scene.name == std::string(only)) {
            chosen.push_back(scene);
        }
    }
    return chosen;
}

// Every point, or six spread evenly over them (the first and the last among them).
template <typename T> std::vector<T> Chosen(const std::vector<T> &points)
{
    constexpr size_t kShort = 6;
    if (testsupport::Exhaustive() || points.size() <= kShort) {
        return points;
    }
    std::vector<T> chosen;
    for (size_t i = 0; i < kShort; ++i) {
        chosen.push_back(points[i * (points.size() - 1) / (kShort - 1)]);
    }
    return chosen;
}

void Report(const char *fault, const Scene &scene, const Tally &t)
{
    std::printf("%-8s %-24s trials %4d  old %4d  new %4d  lost %d  leaked pages %lld\n", fault, scene.name, t.trials,
                t.old, t.fresh, t.lost, static_cast<long long>(t.leaked));
    for (const auto &failure : t.failures) {
        ADD_FAILURE() << fault << " " << scene.name << " " << failure;
    }
    EXPECT_GT(t.trials, 0) << fault << " " << scene.name;
}

void ReportTotal(const char *fault, const Tally &total)
{
    std::printf("%-8s %-24s trials %4d  old %4d  new %4d  lost %d  leaked pages %lld\n", fault, "all", total.trials,
                total.old, total.fresh, total.lost, static_cast<long long>(total.leaked));
    std::fflush(stdout);
}

void AddTo(Tally &total, const Tally &t)
{
    total.trials += t.trials;
    total.old += t.old;
    total.fresh += t.fresh;
    total.lost += t.lost;
    total.leaked += t.leaked;
}

} // namespace

namespace {

bool NameFits(const std::string &name, const std::string &pattern)
{
    return !pattern.empty() && pattern.back() == '*' ? name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0
                                                     : name == pattern;
}

// Runs every scene at each of its points: Arm sets the hook up in the child for a point, Ended says
// whether the child's end (0 done, 1 raised, 2 done with damage, 128 + signal) is one the fault allows;
// Only, when given, names the scenes to run (a name, or a name's beginning followed by "*"). With Told,
// the end must also say what the archive holds: done only with the new content and every page in use
// named (the room of a file replaced given back), done with damage only with the new content, raised
// only with the old. The tally of all.
Tally RunTrials(const char *fault, const std::function<std::vector<int64_t>(const Prepared &)> &Points,
                const std::function<void(int64_t)> &Arm, const std::function<bool(int)> &Ended,
                const char *Only = nullptr, bool Told = false)
{
    Tally total;
    for (const Scene &scene : ChosenScenes()) {
        if (Only != nullptr && !NameFits(scene.name, Only)) {
            continue;
        }
        SCOPED_TRACE(scene.name);
        const Prepared &p = PreparedScene(scene);
        Tally tally;
        testsupport::TempDir trials("quorvel-arcfault");
        const std::string dir = trials.path() + "/t";
        for (const int64_t point : Chosen(Points(p))) {
            const std::string name = std::string(fault) + "-" + std::to_string(point);
            CopyFolder(p.templateDir->path() + "/template", dir);
            const int code = InChild([&] {
                s_hook = HookState{};
                Arm(point);
                SetHostChangeHook(Hook);
                Operate(scene, p, dir);
            });
            if (!Ended(code)) {
                tally.Add({'L', "the child ended with " + std::to_string(code)}, name);
                continue;
            }
            Verdict verdict = JudgeKeeping(scene, p, dir, name);
            if (Told && verdict.kind != 'L') {
                if (code == kRaised && verdict.kind == 'N') {
                    verdict = {'L', "raised, with the new content"};
                } else if (code != kRaised && verdict.kind == 'O') {
                    verdict = {'L',
                               code == 0 ? "done, with the old content" : "done with damage, with the old content"};
                } else if (code == 0 && verdict.unnamed) {
                    verdict = {'L',
                               "done without a word, with pages in use that nothing names (the room of the "
                               "file replaced was not given back)"};
                }
            }
            tally.Add(verdict, name);
        }
        Report(fault, scene, tally);
        AddTo(total, tally);
    }
    ReportTotal(fault, total);
    return total;
}

// Each budget lets the operation take exactly the room of the changes before one that needs more; a
// budget of 0 is a disk full from the start, which also tries the operations that need no room.
void RunOutOfRoom(const char *fault, bool everyByte)
{
    RunTrials(
        fault,
        [everyByte](const Prepared &p) {
            std::vector<int64_t> points{0};
            int64_t taken = 0;
            for (const ChangeRecord &change : p.changes) {
                const int64_t need = everyByte ? change.written : change.added;
                if (need > 0) {
                    if (points.back() != taken) {
                        points.push_back(taken);
                    }
                    taken += need;
                }
            }
            return points;
        },
        [everyByte](int64_t budget) {
            s_hook.mode = FaultMode::Budget;
            s_hook.budget = budget;
            s_hook.everyByte = everyByte;
        },
        [](int code) { return code == 0 || code == kRaised || code == kDoneWithDamage; });
}

// The changes of the operation (of one kind, when given), each counted from 1.
std::vector<int64_t> ChangesOf(const Prepared &p, const HostChange *kind)
{
    std::vector<int64_t> points;
    for (size_t i = 1; i <= p.changes.size(); ++i) {
        if (kind == nullptr || p.changes[i - 1].kind == *kind) {
            points.push_back(static_cast<int64_t>(i));
        }
    }
    return points;
}

// The change at the point fails with EIO, the others are done.
void FailAt(int64_t point)
{
    s_hook.mode = FaultMode::Fail;
    s_hook.killAt = point;
}

} // namespace

// The point is the change the child dies before, counted from 1.
TEST(ArcFaultCampaign, KilledAtAChosenChange)
{
    RunTrials(
        "kill", [](const Prepared &p) { return ChangesOf(p, nullptr); },
        [](int64_t point) {
            s_hook.mode = FaultMode::Kill;
            s_hook.killAt = point;
        },
        [](int code) { return code == 128 + SIGKILL; });
}

// A flush that the disk answers with EIO, at each flush an operation makes: the operation raises or is
// done (a flush at the close has nobody left to tell; a writer that must know flushes first), and either
// way the archive holds the old content or the new one.
TEST(ArcFaultCampaign, FlushFailedAtAChosenFlush)
{
    RunTrials(
        "eio-sync",
        [](const Prepared &p) {
            const HostChange sync = HostChange::Sync;
            return ChangesOf(p, &sync);
        },
        FailAt, [](int code) { return code == 0 || code == kRaised; });
}

namespace {

// Every change of the scenes that Only names failed in turn, with EIO and with ENOSPC (see RunTrials for
// Told); the tally of each.
std::vector<Tally> FailEachChange(const char *Only, bool Told)
{
    std::vector<Tally> tallies;
    for (const int error : {EIO, ENOSPC}) {
        SCOPED_TRACE(error == EIO ? "EIO" : "ENOSPC");
        tallies.push_back(RunTrials(
            error == EIO ? "eio" : "enospc", [](const Prepared &p) { return ChangesOf(p, nullptr); },
            [error](int64_t point) {
                FailAt(point);
                s_hook.error = error;
            },
            [](int code) { return code == 0 || code == kRaised || code == kDoneWithDamage; }, Only, Told));
    }
    return tallies;
}

} // namespace

// A deletion whose writes the disk answers with EIO or ENOSPC, one change at a time: the file is there as
// it was or gone, and the pages a deletion that took the name could not give back (its free-space map
// write failed) are given back when the archive is next opened for writing.
TEST(ArcFaultCampaign, DeleteFailedAtAChosenChange)
{
    for (const Tally &total : FailEachChange("delete", false)) {
        EXPECT_GT(total.fresh, 0) << "no failure came after the file was gone: the case is not reached";
        EXPECT_EQ(total.leaked, 0)
            << "pages that nothing names stayed marked in use after the next opening for writing";
    }
}

// A store (over a file, under a new name; plain and encrypted; in one file and in part files), and a copy
// over a file, whose change the disk answers with EIO or ENOSPC, at each change it makes (writes,
// growths, flushes, renames, deletions): it is done with the new file whole and the old one's room given
// back, or says it is done with that room not given back (a free-space map the disk refused), or raises
// with the old file whole, never otherwise; and once the next writer has opened the archive, no page is
// in use that nothing names.
TEST(ArcFaultCampaign, StoreFailedAtAChosenChange)
{
    for (const char *scenes : {"add_*", "copy_over"}) {
        SCOPED_TRACE(scenes);
        for (const Tally &total : FailEachChange(scenes, true)) {
            EXPECT_GT(total.old, 0);
            EXPECT_GT(total.fresh, 0);
            EXPECT_EQ(total.leaked, 0)
                << "pages that nothing names stayed marked in use after the next opening for writing";
        }
    }
}

TEST(ArcFaultCampaign, DiskFullAtAChosenGrowth) { RunOutOfRoom("full", false); }

// As on a file system that writes every change to a new place (btrfs, ZFS): a full disk refuses
// overwrites too.
TEST(ArcFaultCampaign, DiskFullAtAChosenWriteWhereEveryWriteNeedsRoom) { RunOutOfRoom("full-cow", true); }

namespace {

// A mount namespace of the process's own with a tmpfs of Size bytes at MountPoint; as root directly,
// otherwise inside a user namespace of its own.
bool EnterOwnTmpfs(const std::string &MountPoint, int64_t Size, std::string &why)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = std::string("unshare: ") + std::strerror(errno);
            return false;
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("private mounts: ") + std::strerror(errno);
        return false;
    }
    const std::string options = "size=" + std::to_string(Size);
    if (::mount("tmpfs", MountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why = std::string("mount tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int64_t FreeBytes(const std::string &path)
{
    struct statvfs sv {};
    return ::statvfs(path.c_str(), &sv) == 0 ? static_cast<int64_t>(sv.f_bavail) * sv.f_bsize : -1;
}

// Takes all but Room bytes of the volume that holds dir into one file.
bool LeaveRoom(const std::string &filler, int64_t Room)
{
    const int64_t fill = FreeBytes(fs::path(filler).parent_path()) - Room;
    if (fill <= 0) {
        return fill == 0;
    }
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::fallocate(fd, 0, 0, fill) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

} // namespace

TEST(ArcFaultCampaign, TmpfsFullAtAChosenRoom)
{
    constexpr int64_t kPage = 4096;
    Tally total;
    for (const Scene &scene : ChosenScenes()) {
        SCOPED_TRACE(scene.name);
        const Prepared &p = PreparedScene(scene);
        int64_t need = 0;
        for (const ChangeRecord &change : p.changes) {
            need += change.added;
        }
        // Room from none up to a little more than the operation takes, a page (tmpfs's unit) at a time.
        std::vector<int64_t> rooms;
        for (int64_t room = 0; room <= need + 2 * kPage; room += kPage) {
            rooms.push_back(room);
        }
        rooms = Chosen(rooms);
        testsupport::TempDir mount("quorvel-arcfault-tmpfs");
        const std::string dir = mount.path() + "/t";
        const std::string filler = mount.path() + "/filler";
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // One child mounts the tmpfs and runs every trial of the scene in it; its verdicts come back as
        // lines "<kind> <room> <why>".
        const int code = InChild([&] {
            ::close(pipeFds[0]);
            FILE *out = ::fdopen(pipeFds[1], "w");
            std::string why;
            if (!EnterOwnTmpfs(mount.path(), int64_t{64} << 20, why)) {
                std::fprintf(out, "X 0 0 %s\n", why.c_str());
                std::fclose(out);
                return;
            }
            for (const int64_t room : rooms) {
                fs::remove(filler);
                CopyFolder(p.templateDir->path() + "/template", dir);
                Verdict v;
                if (!LeaveRoom(filler, room)) {
                    v = {'L', "cannot fill the tmpfs", 0};
                } else {
                    try {
                        Operate(scene, p, dir);
                    } catch (const std::exception &) {
                        // a refusal is fine as long as the archive survives it
                    }
                    fs::remove(filler);
                    v = Judge(scene, p, dir);
                }
                std::fprintf(out, "%c %lld %lld %s\n", v.kind, static_cast<long long>(room),
                             static_cast<long long>(v.leaked), v.why.c_str());
                std::fflush(out);
            }
            std::fclose(out);
        });
        ::close(pipeFds[1]);
        Tally tally;
        FILE *in = ::fdopen(pipeFds[0], "r");
        char line[4096];
        while (std::fgets(line, sizeof line, in) != nullptr) {
            char kind = 0;
            long long room = 0;
            long long leaked = 0;
            int consumed = 0;
            if (std::sscanf(line, "%c %lld %lld %n", &kind, &room, &leaked, &consumed) < 3) {
                ADD_FAILURE() << scene.name << ": " << line;
                continue;
            }
            std::string why = line + consumed;
            if (!why.empty() && why.back() == '\n') {
                why.pop_back();
            }
            if (kind == 'X') {
                ADD_FAILURE() << "no tmpfs of our own: " << why;
                break;
            }
            tally.Add({kind, why, leaked}, "room " + std::to_string(room));
        }
        std::fclose(in);
        EXPECT_EQ(code, 0) << scene.name;
        Report("tmpfs", scene, tally);
        AddTo(total, tally);
    }
    ReportTotal("tmpfs", total);
}

// The trials are judged against the changes counted once, right after each archive was made: a later run
// of the operation makes the same changes, whatever the clock says by then.
TEST(ArcFaultCampaign, ARunLaterMakesTheChangesCounted)
{
    const std::vector<Scene> scenes = ChosenScenes();
    for (const Scene &scene : scenes) {
        PreparedScene(scene);
    }
    // The archives' own times are now two seconds (the stored times' step) behind the clock.
    const time_t prepared = ::time(nullptr);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ::time(nullptr) >= prepared + 2; }));
    testsupport::TempDir trials("quorvel-arcfault");
    const std::string dir = trials.path() + "/t";
    for (const Scene &scene : scenes) {
        const Prepared &p = PreparedScene(scene);
        CopyFolder(p.templateDir->path() + "/template", dir);
        int code = -1;
        const std::vector<ChangeRecord> changes = CountChanges(scene, p, dir, code);
        EXPECT_EQ(code, 0) << scene.name;
        EXPECT_TRUE(changes == p.changes)
            << scene.name << ": " << changes.size() << " changes, counted " << p.changes.size();
    }
}

// A new archive of many small files, made as arcpack create makes it (its writes held and written back
// at the end): every page it marks in use is named by something, read without opening it for writing.
TEST(ArcFaultCampaign, ANewArchiveOfSmallFilesTakesNoPageThatNothingNames)
{
    testsupport::TempDir dir("quorvel-arc-create");
    const std::u16string name = Utf8ToUtf16(dir.path() + "/a.arc");
    for (const std::u16string password : {u"", u"pw"}) {
        {
            TArchiveFileSystem arc(name, kArcModeCreate, false, password, {}, {}, arcNone, 4096, 8, -1);
            arc.HoldWrites(true);
            ASSERT_TRUE(arc.ForceDirectories(u"\\f"));
            for (int i = 0; i < 1000; ++i) {
                StoreBytes(arc, u"\\f\\" + Utf8ToUtf16(std::to_string(i) + ".txt"), Pattern(100 + i % 50, i));
            }
            arc.FlushFileBuffers(0);
        }
        TArchiveFileSystem arc(name, 0, false, password, {}, {}, arcNone, 4096, 8, -1);
        int64_t leaked = -1;
        EXPECT_EQ(CheckPages(arc, leaked), "");
        EXPECT_EQ(leaked, 0) << (password.empty() ? "plain" : "encrypted");
    }
}
