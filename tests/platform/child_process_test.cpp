// A started program that leads a group of its own: its end reaches everything it started, also when it
// is stopped, ignores SIGTERM or has already gone, and it does not outlive the process that started it.
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "tests/support/subprocess.h"
#include "tests/support/tree_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

using testsupport::ProcessGroupMembers;
using testsupport::WaitUntil;

TEST(ChildProcessGroup, EndReachesTheWholeGroupInEveryState)
{
    struct Case {
        const char *name;
        std::string script; // run by sh; it starts helpers of its own
        int helpers;        // processes besides the leader once it has settled
        bool stop;          // SIGSTOP the leader before the end
        bool leaderGone;    // the leader ends by itself, leaving its helpers
    };
    const Case cases[] = {
        {"running", "sleep 600 & sleep 600 & wait", 2, false, false},
        {"stopped", "sleep 600 & wait", 1, true, false},
        {"ignores_sigterm", "trap '' TERM; sleep 600 & wait", 1, false, false},
        {"leader_already_gone", "sleep 600 & exit 0", 1, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int error = -1;
        const auto child = ChildProcess::SpawnGroupLeader({"sh", "-c", c.script}, &error);
        ASSERT_TRUE(child) << std::strerror(error);
        EXPECT_EQ(error, 0);
        const pid_t group = child->pid();
        ASSERT_TRUE(WaitUntil([&] {
            return ProcessGroupMembers(group).size() == size_t(c.helpers + (c.leaderGone ? 0 : 1));
        })) << ProcessGroupMembers(group).size();
        if (c.stop) {
            ::kill(group, SIGSTOP);
            EXPECT_TRUE(WaitUntil([&] { return child->Stopped(); }));
        } else {
            EXPECT_FALSE(child->Stopped());
        }
        if (c.leaderGone) {
            EXPECT_TRUE(child->WaitForExit(testsupport::kPatience));
        } else {
            EXPECT_TRUE(child->Running());
        }
        EXPECT_TRUE(child->EndGroup(200ms));
        EXPECT_FALSE(child->Running());
        EXPECT_TRUE(WaitUntil([&] { return ProcessGroupMembers(group).empty(); })) << ProcessGroupMembers(group).size();
    }
}

TEST(ChildProcessGroup, MissingProgramIsReported)
{
    int error = 0;
    EXPECT_FALSE(ChildProcess::SpawnGroupLeader({"/nonexistent/program"}, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(ChildProcess::SpawnGroupLeader({"no-such-program-on-the-path"}, &error));
    EXPECT_EQ(error, ENOENT);
}

// The process that started the group dies without a word (as on a crash): the leader goes with it.
TEST(ChildProcessGroup, LeaderDiesWithTheProcessThatStartedIt)
{
    UniqueFdPair report;
    ASSERT_TRUE(OpenPipe(report, 0));
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        report.first.reset();
        int error = 0;
        const auto child = ChildProcess::SpawnGroupLeader({"sleep", "600"}, &error);
        const pid_t pid = child ? child->pid() : -1;
        [[maybe_unused]] const ssize_t written = ::write(report.second.get(), &pid, sizeof pid);
        ::kill(::getpid(), SIGKILL);
    }
    report.second.reset();
    pid_t leader = -1;
    ASSERT_EQ(::read(report.first.get(), &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
    report.first.reset();
    ::waitpid(starter, nullptr, 0);
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(WaitUntil([&] { return ProcessGroupMembers(leader).empty(); }));
}

// A variable the caller sets stands in the leader's environment in place of ours, once; the rest of ours
// goes with it.
TEST(ChildProcessGroup, SetVariablesReplaceOurs)
{
    testsupport::TempDir dir("quorvel-child-env");
    const std::string out = dir / "env";
    ::setenv("QUORVEL_TEST_REPLACED", "ours", 1);
    ::setenv("QUORVEL_TEST_KEPT", "kept", 1);
    int error = 0;
    const auto child = ChildProcess::SpawnGroupLeader({"sh", "-c", "env > \"$0\"", out}, &error, {},
                                                      {"QUORVEL_TEST_REPLACED=theirs", "QUORVEL_TEST_ADDED=new"});
    ASSERT_TRUE(child) << std::strerror(error);
    ASSERT_TRUE(child->WaitForExit(testsupport::kPatience));
    ::unsetenv("QUORVEL_TEST_REPLACED");
    ::unsetenv("QUORVEL_TEST_KEPT");
    const std::string env = testsupport::ReadAll(out);
    EXPECT_NE(env.find("QUORVEL_TEST_REPLACED=theirs\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("QUORVEL_TEST_REPLACED=ours"), std::string::npos) << env;
    EXPECT_NE(env.find("QUORVEL_TEST_ADDED=new\n"), std::string::npos) << env;
    EXPECT_NE(env.find("QUORVEL_TEST_KEPT=kept\n"), std::string::npos) << env;
}
